// Ledger-based reports: ledger statement, group summary, profit and loss and
// trial balance. Sums come from SQLite; rounding happens here, ties to even,
// because SQLite's ROUND is neither exact nor ties-to-even.

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "assistant/reports/reports.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"

namespace zandrel::tools {

using namespace report_detail;
using util::sql::Value;

namespace {

// The SQL function statement_particulars(guid, ledger) on a connection while
// this lives: the particulars of a line of `ledger` in the voucher `guid` as
// the warm-up's picks give them, or null where the picks do not tell (the
// statement then asks its own lookup, which gives what it always gave).
class ParticularsFunction {
public:
    ParticularsFunction(util::sql::Db& con, std::shared_ptr<const Toolbox::Particulars> picks)
        : con_(con), picks_(std::move(picks)) {
        if (sqlite3_create_function_v2(con_.handle(), kName, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                       const_cast<Toolbox::Particulars*>(picks_.get()), &call,
                                       nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(kName) + ": " + sqlite3_errmsg(con_.handle()));
    }
    ~ParticularsFunction() {
        sqlite3_create_function_v2(con_.handle(), kName, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
    }
    ParticularsFunction(const ParticularsFunction&) = delete;
    ParticularsFunction& operator=(const ParticularsFunction&) = delete;

private:
    static constexpr const char* kName = "statement_particulars";
    static std::string_view view(sqlite3_value* v) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
    }
    static void call(sqlite3_context* ctx, int, sqlite3_value** argv) {
        if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
            sqlite3_result_null(ctx);
            return;
        }
        const auto& picks = *static_cast<const Toolbox::Particulars*>(sqlite3_user_data(ctx));
        const auto name = picks.of(view(argv[0]), view(argv[1]));
        // None: asked of the lookup, which answers null as it always did.
        if (!name || name->empty()) sqlite3_result_null(ctx);
        // The kept texts outlive the statement.
        else sqlite3_result_text(ctx, name->data(), static_cast<int>(name->size()), SQLITE_STATIC);
    }

    util::sql::Db& con_;
    std::shared_ptr<const Toolbox::Particulars> picks_;
};

}  // namespace


DatasetPreview ledger_statement(Toolbox& tb, const OptText& ledger, const OptText& from_date, const OptText& to_date) {
    const std::string name = tb.resolve("ledger", ledger);
    const auto [f, t] = tb.dates(from_date, to_date);

    Json opening = 0;
    auto op = tb.q("SELECT opening FROM ledgers WHERE name=?", {name});
    if (!op.rows.empty() && op.rows[0][0].is_number() && util::cell_number(op.rows[0][0]) != 0) opening = op.rows[0][0];
    // The lines before the period through the ledger's index, each one's
    // voucher looked up in the posted set instead of its row in the table.
    // With the warm-up's month sums only the period's own month is walked: a
    // date below the period either has a month below the period's or the
    // same month text, and then lies between that text and the period's start.
    Json before = 0;
    {
        PostedCheck posted(tb.posted_guids());
        util::ExactSum sum;
        bool any = false;
        const auto months = tb.ledger_months();
        const std::string month = f.substr(0, 7);
        if (months)
            if (auto it = months->find(name); it != months->end())
                for (const auto& m : it->second) {
                    if (m.month >= month) break;
                    sum.add(m.sum);
                    any = any || m.lines > 0;
                }
        auto st = tb.con().prepare(months ? "SELECT guid, amount FROM ledger_entries WHERE ledger=? AND date>=? AND date<?"
                                          : "SELECT guid, amount FROM ledger_entries WHERE ledger=? AND date<?");
        st.bind(1, name);
        if (months) st.bind(2, month).bind(3, f);
        else st.bind(2, f);
        while (st.step()) {
            if (st.is_null(0) || st.is_null(1) || !posted(st.col_view(0))) continue;
            sum.add(st.col_double(1));
            any = true;
        }
        if (any) before = sum.value();
    }
    Json balance = round_num(add(opening, before), 2);

    std::vector<Row> rows;
    rows.push_back({f, "", "", "Opening Balance", "", 0, 0, balance});
    // The particulars (the voucher's other ledger with the largest amount) come
    // from a correlated lookup on the guid index, in the same statement, so a
    // busy ledger costs one query rather than one per line. After a warm-up
    // its picks answer first and the lookup runs only where they do not tell:
    // the rows, their values and so their order stay those of the lookup.
    const auto picks = tb.particulars();
    std::optional<ParticularsFunction> kept_picks;
    if (picks) kept_picks.emplace(tb.con(), picks);
    const std::string lookup =
        "(SELECT o.ledger FROM ledger_entries o WHERE o.guid=e.guid AND o.ledger<>?1 ORDER BY ABS(o.amount) DESC LIMIT 1)";
    auto lines = tb.con().prepare(
        "SELECT e.date, e.vtype, e.vno, e.debit, e.credit, e.narration, " +
        (picks ? "COALESCE(statement_particulars(e.guid, ?1), " + lookup + ")" : lookup) +
        " FROM v_ledger_entries e WHERE e.ledger=?1 AND e.date BETWEEN ?2 AND ?3"
        " ORDER BY e.date, e.vno");
    lines.bind(1, name).bind(2, f).bind(3, t);
    // Each cell made once, straight into its row from the column (a busy
    // ledger has a hundred thousand rows, and each text copied on the way
    // costs an allocation).
    auto cell = [&](int i) -> Json {
        switch (sqlite3_column_type(lines.handle(), i)) {
            case SQLITE_NULL: return nullptr;
            case SQLITE_INTEGER: return lines.col_int(i);
            case SQLITE_FLOAT: return lines.col_double(i);
            default: return Json(lines.col_view(i));
        }
    };
    // The text form of a cell, as text() gives it.
    auto text_cell = [&](int i) -> Json {
        switch (sqlite3_column_type(lines.handle(), i)) {
            case SQLITE_NULL: return Json(std::string());
            case SQLITE_INTEGER:
            case SQLITE_FLOAT: return text(cell(i));
            default: return Json(lines.col_view(i));
        }
    };
    while (lines.step()) {
        Json debit = cell(3), credit = cell(4);
        balance = round_num(sub(add(balance, debit), credit), 2);
        Row r;
        r.reserve(8);
        r.push_back(cell(0));
        r.push_back(cell(1));
        r.push_back(cell(2));
        r.push_back(text_cell(6));
        r.push_back(text_cell(5));
        r.push_back(std::move(debit));
        r.push_back(std::move(credit));
        r.push_back(balance);
        rows.push_back(std::move(r));
    }
    rows.push_back({t, "", "", "Closing Balance", "", 0, 0, balance});

    auto& ds = tb.dataset("Ledger: " + name + " (" + f + " to " + t + ")",
                          {"date", "voucher_type", "voucher_no", "particulars", "narration", "debit", "credit",
                           "balance_dr_plus"},
                          std::move(rows), "balance: + = Debit (Dr), - = Credit (Cr)");
    tb.suggest_tally("LEDGER", Json{{"ledger", name}, {"from_date", f}, {"to_date", t}});
    return tb.preview(ds);
}

DatasetPreview group_summary(Toolbox& tb, const OptText& group, const OptText& from_date, const OptText& to_date) {
    const std::string name = tb.resolve("group", group);
    const auto [f, t] = tb.dates(from_date, to_date);

    // One pass over the group's posted lines (the three figures of a ledger
    // summed together) instead of three correlated sums per ledger.
    struct Sums {
        util::ExactSum pre, debit, credit;
    };
    TextMap<Sums> sums;
    {
        PostedCheck posted(tb.posted_guids());
        // A group that holds a good share of all lines is read in one pass
        // over the table: that costs less than a lookup per line through the
        // ledger index. A small group goes through the index.
        const char* in_group =
            "ledger IN (SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?1))";
        const double group_lines = util::cell_number(tb.q(std::string("SELECT COUNT(*) FROM ledger_entries WHERE ") + in_group,
                                            {name}).rows.at(0).at(0));
        const double all_lines = util::cell_number(tb.q("SELECT IFNULL(MAX(rowid), 0) FROM ledger_entries").rows.at(0).at(0));
        // The group's ledgers, each with its sums: a line finds both in one look.
        TextMap<Sums*> members;
        const bool scan = group_lines * 4 > all_lines;
        if (scan) {
            auto m = tb.con().prepare(
                "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?1)");
            m.bind(1, name);
            while (m.step())
                if (!m.is_null(0)) members.emplace(m.col_text(0), nullptr);
        }
        auto st = tb.con().prepare(
            scan ? std::string("SELECT guid, ledger, date, amount FROM ledger_entries NOT INDEXED WHERE date<=max(?2,?3)")
                 : std::string("SELECT guid, ledger, date, amount FROM ledger_entries WHERE ") + in_group +
                       " AND date<=max(?2,?3)");
        if (!scan) st.bind(1, name);
        st.bind(2, f).bind(3, t);
        while (st.step()) {
            Sums* s = nullptr;
            if (scan) {
                if (st.is_null(1)) continue;
                auto m = members.find(st.col_view(1));
                if (m == members.end()) continue;
                if (st.is_null(0) || !posted(st.col_view(0))) continue;
                if (st.is_null(3)) continue;
                if (!m->second) m->second = &text_slot(sums, m->first);
                s = m->second;
            } else {
                if (st.is_null(0) || !posted(st.col_view(0))) continue;
                if (st.is_null(3)) continue;
                s = &text_slot(sums, st.col_view(1));
            }
            const std::string_view date = st.col_view(2);
            const double amount = st.col_double(3);
            if (date < f) s->pre.add(amount);
            if (date >= f && date <= t) {
                if (amount > 0) s->debit.add(amount);
                if (amount < 0) s->credit.add(-amount);
            }
        }
    }
    auto ledgers = tb.q(
        "SELECT name, parent, opening FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?)"
        " ORDER BY name",
        {name});

    std::vector<Row> rows;
    for (auto& r : ledgers.rows) {
        auto s = sums.find(text(r[0]));
        const bool any = s != sums.end();
        const double opening = util::round_half_even(util::cell_number(r[2]) + (any ? s->second.pre.value() : 0.0), 2);
        const double debit = util::round_half_even(any ? s->second.debit.value() : 0.0, 2);
        const double credit = util::round_half_even(any ? s->second.credit.value() : 0.0, 2);
        const double closing = util::round_half_even(opening + debit - credit, 2);
        if (!(nonzero(opening) || nonzero(debit) || nonzero(credit) || nonzero(closing))) continue;
        rows.push_back({r[0], r[1], opening, debit, credit, closing});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return std::fabs(util::cell_number(a[5])) > std::fabs(util::cell_number(b[5])); });

    auto& ds = tb.dataset("Group Summary: " + name + " (" + f + " to " + t + ")",
                          {"ledger", "sub_group", "opening", "debit", "credit", "closing"}, std::move(rows),
                          "+ = Debit, - = Credit");
    tb.suggest_tally("GROUPSUMMARY", Json{{"group", name}, {"from_date", f}, {"to_date", t}});
    return tb.preview(ds);
}

DatasetPreview profit_and_loss(Toolbox& tb, const OptText& from_date, const OptText& to_date, const OptText& by) {
    const auto [f, t] = tb.dates(from_date, to_date);
    // The head is one of two fixed column names, never the caller's text.
    const std::string key = or_default(by, "group") == "group" ? "l.primary_group" : "l.name";
    auto res = tb.q("SELECT l.nature, " + key +
                        " AS k, SUM(e.amount) FROM v_ledger_entries e JOIN ledgers l ON l.name=e.ledger"
                        " WHERE l.nature IN ('Income','Expense') AND e.date BETWEEN ? AND ?"
                        " GROUP BY l.nature, k ORDER BY l.nature DESC, k",
                    {f, t});
    for (auto& r : res.rows) r[2] = round_real(r[2], 2);
    // Income before expense; within each, by the rounded sum ascending.
    std::stable_sort(res.rows.begin(), res.rows.end(), [](const Row& a, const Row& b) {
        const std::string na = text(a[0]), nb = text(b[0]);
        if (na != nb) return na > nb;
        return util::cell_number(a[2]) < util::cell_number(b[2]);
    });

    std::vector<Row> rows;
    Json income = 0, expense = 0;
    for (auto& r : res.rows) {
        const bool is_income = text(r[0]) == "Income";
        Json amount = round_num(is_income ? neg(r[2]) : r[2], 2);
        rows.push_back({r[0], r[1], amount});
        if (is_income)
            income = add(income, amount);
        else
            expense = add(expense, amount);
    }
    rows.push_back({"Result", "Net Profit (without stock adjustment)", round_num(sub(income, expense), 2)});

    auto& ds = tb.dataset("Profit & Loss (" + f + " to " + t + ")", {"nature", "head", "amount"}, std::move(rows),
                          "Opening/closing stock adjustment is NOT included. For exact P&L open Tally's P&L report.",
                          std::vector<std::string>{});
    tb.suggest_tally("PROFITLOSS", Json{{"from_date", f}, {"to_date", t}});
    return tb.preview(ds);
}

DatasetPreview trial_balance(Toolbox& tb, const OptText& as_of, const OptText& by) {
    // A date of another form would be compared as text with the lines' ISO
    // dates and give a plausible but wrong balance: refuse it.
    std::string d;
    if (given(as_of)) {
        check_date(*as_of, true);
        d = *as_of;
    } else {
        d = tb.today();
    }
    const std::string by_text = or_default(by, "group");
    const std::string key = by_text == "group" ? "l.primary_group" : "l.name";
    // Every posted line up to the date counts, so the sums are one sequential
    // pass over the lines, skipping those of vouchers that are not posted
    // (cancelled, optional, or without a voucher row, as in v_ledger_entries).
    PostedCheck posted(tb.posted_guids());
    TextMap<util::ExactSum> sums;
    {
        auto st = tb.con().prepare("SELECT guid, ledger, amount FROM ledger_entries NOT INDEXED WHERE date<=?");
        st.bind(1, d);
        while (st.step()) {
            if (st.is_null(0) || !posted(st.col_view(0))) continue;
            if (st.is_null(1) || st.is_null(2)) continue;
            text_slot(sums, st.col_view(1)).add(st.col_double(2));
        }
    }
    // Heads by nature then name, both in byte order, a missing value first.
    using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Head {
        Json name;
        Json nature;
        util::ExactSum balance;
    };
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, Head> heads;
    std::map<std::optional<std::string>, Key> nature_of;  // a head keeps the nature of its first ledger
    auto ledgers = tb.q("SELECT " + key + ", nature, opening, name FROM ledgers l");
    for (auto& r : ledgers.rows) {
        std::optional<std::string> k;
        if (!r[0].is_null()) k = text(r[0]);
        auto found = nature_of.find(k);
        if (found == nature_of.end()) {
            std::optional<std::string> nat;
            if (!r[1].is_null()) nat = text(r[1]);
            found = nature_of.emplace(k, Key{nat, k}).first;
            heads[found->second] = Head{r[0], r[1], {}};
        }
        Head& h = heads[found->second];
        double bal = util::cell_number(r[2]);
        auto s = sums.find(text(r[3]));
        if (s != sums.end()) bal += s->second.value();
        h.balance.add(bal);
    }

    std::vector<Row> rows;
    for (auto& [k, h] : heads) {
        double b = util::round_half_even(h.balance.value(), 2);
        if (!nonzero(b)) continue;
        rows.push_back({h.name, h.nature, b > 0 ? Json(b) : Json(0), b < 0 ? Json(-b) : Json(0)});
    }
    auto& ds = tb.dataset("Trial Balance as on " + d, {by_text, "nature", "debit", "credit"}, std::move(rows));
    tb.suggest_tally("TRIALBALANCE", Json{{"to_date", d}});
    return tb.preview(ds);
}

}  // namespace zandrel::tools
