// Trade reports: sales and purchase analysis, outstanding bills, stock summary.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "assistant/reports/reports.hpp"
#include "store/bills.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

using namespace report_detail;
using util::sql::Value;

// ---- sales and purchase ------------------------------------------------------------

DatasetPreview sales_purchase(Toolbox& tb, const OptText& kind_arg, const OptText& from_date, const OptText& to_date,
                              const OptText& group_by_arg, const OptText& party, const OptText& item,
                              std::optional<std::int64_t> top_n) {
    const auto [f, t] = tb.dates(from_date, to_date);
    const std::string kind = or_default(kind_arg, "sales");
    const std::string group_by = or_default(group_by_arg, "party");
    const bool sales = kind == "sales";
    const std::string base = sales ? "Sales" : "Purchase";
    const std::string ret = sales ? "Credit Note" : "Debit Note";
    const std::string accounts = sales ? "Sales Accounts" : "Purchase Accounts";
    const char* sign = sales ? "-1" : "1";

    std::optional<std::string> party_name, item_name;
    if (given(party)) party_name = tb.resolve("ledger", party);
    if (given(item)) item_name = tb.resolve("item", item);

    // The grouping in words ("voucher type"), as the answer table shows it.
    std::string title = title_case(kind) + " by " + util::replace_all(group_by, "_", " ") + " (" + f + " to " + t + ")";
    if (party_name) title += " - " + *party_name;
    if (item_name) title += " - " + *item_name;
    const std::string note = ret + " (returns) have been subtracted";

    std::vector<Row> rows;
    std::vector<std::string> columns;
    std::optional<std::vector<std::string>> total_cols;
    if (group_by == "item" || group_by == "item_group" || item_name) {
        static const std::map<std::string, std::string> keys{
            {"item", "item"},  {"item_group", "item_group"}, {"party", "party"},
            {"month", "substr(date,1,7)"}, {"day", "date"},  {"voucher", "vno"},
        };
        auto k = keys.find(group_by);
        const std::string key = k == keys.end() ? "item" : k->second;
        std::vector<std::string> conds{"base_type IN (?,?)", "date BETWEEN ? AND ?"};
        std::vector<Value> params{base, base, base, ret, f, t};
        if (party_name) {
            conds.emplace_back("party=?");
            params.emplace_back(*party_name);
        }
        if (item_name) {
            conds.emplace_back("item=?");
            params.emplace_back(*item_name);
        }
        auto res = tb.q("SELECT " + key +
                            " AS k, SUM(CASE WHEN base_type=? THEN 1 ELSE -1 END*qty), MAX(unit),"
                            " SUM(CASE WHEN base_type=? THEN 1 ELSE -1 END*amount), COUNT(DISTINCT guid)"
                            " FROM v_inventory_entries WHERE " +
                            util::join(conds, " AND ") + " GROUP BY k ORDER BY k",
                        params);
        for (auto& r : res.rows) {
            Json qty = round_real(r[1], 3), value = round_real(r[3], 2);
            Json rate = util::cell_number(qty) != 0 ? Json(util::round_half_even(util::cell_number(value) / util::cell_number(qty), 2)) : Json(0);
            rows.push_back({r[0], qty, r[2], value, rate, r[4]});
        }
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return util::cell_number(a[3]) > util::cell_number(b[3]); });
        columns = {group_by, "net_qty", "unit", "net_value", "avg_rate", "vouchers"};
        total_cols = std::vector<std::string>{"net_value", "vouchers"};
    } else {
        static const std::map<std::string, std::string> keys{
            {"party", "v.party"},
            {"month", "substr(v.date,1,7)"},
            {"day", "v.date"},
            {"voucher", "v.vno || ' | ' || v.date || ' | ' || v.party"},
            {"party_group", "pl.parent"},
            {"state", "pl.state"},
            {"voucher_type", "v.vtype"},
        };
        auto k = keys.find(group_by);
        const std::string key = k == keys.end() ? "v.party" : k->second;
        std::vector<std::string> conds{"v.base_type IN (?,?)", "v.date BETWEEN ? AND ?", "v.cancelled=0",
                                       "v.optional=0"};
        std::vector<Value> params{base, accounts, base, ret, base, ret, f, t};
        if (party_name) {
            conds.emplace_back("v.party=?");
            params.emplace_back(*party_name);
        }
        auto res = tb.q("SELECT " + key +
                            " AS k,"
                            " SUM(CASE WHEN v.base_type=? THEN 1 ELSE -1 END * v.amount),"
                            " SUM(" + std::string(sign) +
                            " * COALESCE((SELECT SUM(e.amount) FROM ledger_entries e JOIN ledgers l ON l.name=e.ledger"
                            " WHERE e.guid=v.guid AND l.parent IN (SELECT group_name FROM group_tree WHERE ancestor=?)),0)),"
                            " SUM(CASE WHEN v.base_type=? THEN 1 ELSE 0 END), SUM(CASE WHEN v.base_type=? THEN 1 ELSE 0 END)"
                            " FROM vouchers v LEFT JOIN ledgers pl ON pl.name=v.party WHERE " +
                            util::join(conds, " AND ") + " GROUP BY k ORDER BY k",
                        params);
        for (auto& r : res.rows) rows.push_back({r[0], round_real(r[1], 2), round_real(r[2], 2), r[3], r[4]});
        // Periods run in calendar order (the query's order); every other
        // grouping puts the largest taxable value first.
        if (group_by != "month" && group_by != "day")
            std::stable_sort(rows.begin(), rows.end(),
                             [](const Row& a, const Row& b) { return util::cell_number(a[2]) > util::cell_number(b[2]); });
        columns = {group_by, "invoice_value_incl_tax", "taxable_value", kind + "_vouchers", "return_vouchers"};
    }
    if (top_n) cut(rows, *top_n);

    auto& ds = tb.dataset(title, std::move(columns), std::move(rows), note, std::move(total_cols));
    tb.suggest_tally("VOUCHERREGISTER", Json{{"voucher_type", base}, {"from_date", f}, {"to_date", t}});
    return tb.preview(ds);
}

// ---- outstanding -------------------------------------------------------------------


namespace {

// The parties of a side (or the one party) with the side's sign applied:
// name, group and balance, those over half a rupee either way.
std::string party_ledgers_sql(const std::optional<std::string>& party_name, const char* columns) {
    std::string sql = std::string("SELECT ") + columns +
                      " FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?) ";
    if (party_name) sql += "AND name=? ";
    return sql;
}

// Today's balances, as Tally last gave them.
std::vector<Row> closing_balances(Toolbox& tb, const std::string& side_group,
                                  const std::optional<std::string>& party_name, std::int64_t sign) {
    std::vector<Value> params{side_group};
    if (party_name) params.emplace_back(*party_name);
    std::vector<Row> rows;
    for (auto& r : tb.q(party_ledgers_sql(party_name, "name, parent, closing") + "AND ABS(closing)>0.5", params).rows)
        rows.push_back({r[0], r[1], round_num(mul(r[2], sign), 2)});
    return rows;
}

// The balances at the end of `as_of`: the opening balance and every posted
// line dated on or before that day. Today's closing balance would show
// payments made after the day asked about.
std::vector<Row> balances_on(Toolbox& tb, const std::string& side_group, const std::optional<std::string>& party_name,
                             const std::string& as_of, std::int64_t sign) {
    std::vector<Value> params{side_group};
    if (party_name) params.emplace_back(*party_name);
    PostedCheck posted(tb.posted_guids());
    auto lines = tb.con().prepare("SELECT guid, amount FROM ledger_entries WHERE ledger=? AND date<=?");
    std::vector<Row> rows;
    for (auto& r : tb.q(party_ledgers_sql(party_name, "name, parent, opening"), params).rows) {
        if (!r[0].is_string()) continue;
        util::ExactSum sum;
        if (r[2].is_number()) sum.add(util::cell_number(r[2]));
        lines.reset();
        lines.bind(1, r[0].get<std::string>()).bind(2, as_of);
        while (lines.step())
            if (!lines.is_null(0) && !lines.is_null(1) && posted(lines.col_view(0))) sum.add(lines.col_double(1));
        const double balance = util::round_half_even(sum.value() * static_cast<double>(sign), 2);
        if (std::fabs(balance) > 0.5) rows.push_back({r[0], r[1], balance});
    }
    return rows;
}

// Each pending bill's day, age and overdue days.
struct Aged {
    std::uint32_t day = 0;  // the number of its day's text in BillAges
    util::Date due_day;
    int age = 0;
    int overdue = 0;
    double pending = 0;
};

// Ages the pending bills on the as-of day, the side's sign applied. A bill
// without a day is taken as raised on the as-of day. Bills share few days:
// each day's text is kept once, numbered, with its date.
class BillAges {
public:
    BillAges(const std::string& as_of, std::int64_t sign)
        : as_of_(as_of), as_of_day_(*util::parse_iso(as_of)), sign_(sign) {}

    Aged age_of(const store::PendingBillView& b) {
        Aged a;
        a.pending = util::round_half_even(b.pending * static_cast<double>(sign_), 2);
        const std::string_view text = b.date && !b.date->empty() ? *b.date : std::string_view(as_of_);
        a.day = static_cast<std::uint32_t>(day_text_.intern(text));
        if (a.day == day_of_.size()) {
            const auto bill_day = util::parse_iso(std::string(text));
            if (!bill_day) throw std::runtime_error("not a date in the company copy: '" + std::string(text) + "'");
            day_of_.push_back(*bill_day);
        }
        const util::Date bill_day = day_of_[a.day];
        a.age = util::days_between(bill_day, as_of_day_);
        a.due_day = util::add_days(bill_day, static_cast<int>(b.credit_days.value_or(0)));
        a.overdue = std::max(0, util::days_between(a.due_day, as_of_day_));
        return a;
    }
    auto day_text(std::uint32_t day) const { return day_text_.text(day); }

private:
    const std::string& as_of_;
    const util::Date as_of_day_;
    const std::int64_t sign_;
    util::StringSet day_text_;
    std::vector<util::Date> day_of_;  // by the number of its text
};

// Bill-wise: a party's bills by the day they were raised (the same day
// keeps the bill-name order), parties in byte order as they come. Each
// bill is kept in a few numbers as it comes, its name in one shared
// buffer; the table's rows are made from them at the end.
class BillLines {
public:
    explicit BillLines(const BillAges& ages) : ages_(ages) {}

    void add(const store::PendingBillView& b, const Aged& a) {
        if (lines_.empty()) lines_.reserve(b.count);
        if (line_party_.empty() || line_party_.back() != b.party) {
            if (run_from_ < lines_.size()) flush_run();
            line_party_.emplace_back(b.party);
        }
        Line l;
        l.party = static_cast<std::uint32_t>(line_party_.size() - 1);
        auto due = due_of_.find(a.due_day);
        if (due == due_of_.end()) {
            due = due_of_.emplace(a.due_day, static_cast<std::uint32_t>(due_text_.size())).first;
            due_text_.push_back(util::to_iso(a.due_day));
        }
        l.due = due->second;
        if (b.bill) {
            l.named = true;
            l.name_at = names_.size();
            l.name_size = static_cast<std::uint32_t>(b.bill->size());
            names_.append(*b.bill);
        }
        l.a = a;
        lines_.push_back(l);
    }

    // The table's rows, once every bill came; the lines are let go.
    std::vector<Row> take_rows() {
        if (run_from_ < lines_.size()) flush_run();
        // Cells of a large table are made on a few threads: each row is its own.
        std::vector<Row> bill_rows(lines_.size());
        in_parallel(lines_.size(), [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                const Line& l = lines_[i];
                Row r;
                r.reserve(7);
                r.emplace_back(line_party_[l.party]);
                r.emplace_back(l.named ? Json(names_.substr(l.name_at, l.name_size)) : Json(nullptr));
                r.emplace_back(std::string(ages_.day_text(l.a.day)));
                r.emplace_back(due_text_[l.due]);
                r.emplace_back(l.a.age);
                r.emplace_back(l.a.overdue);
                r.emplace_back(l.a.pending);
                bill_rows[i] = std::move(r);
            }
        });
        std::vector<Line>().swap(lines_);
        return bill_rows;
    }

private:
    struct Line {
        std::uint32_t party;  // in `line_party_`
        std::uint32_t due;    // in `due_text_`
        std::size_t name_at = 0;
        std::uint32_t name_size = 0;
        bool named = false;
        Aged a;
    };
    void flush_run() {
        std::stable_sort(lines_.begin() + static_cast<std::ptrdiff_t>(run_from_), lines_.end(),
                         [&](const Line& x, const Line& y) { return ages_.day_text(x.a.day) < ages_.day_text(y.a.day); });
        run_from_ = lines_.size();
    }

    const BillAges& ages_;
    std::vector<Line> lines_;
    std::vector<std::string> line_party_;
    std::string names_;
    std::vector<std::string> due_text_;
    std::map<util::Date, std::uint32_t> due_of_;  // due days, each written once
    std::size_t run_from_ = 0;                    // the first line of the current party
};

// Ageing: each party's pending sum in age buckets and its oldest bill.
class PartyAgeing {
public:
    void add(const store::PendingBillView& b, const Aged& a) {
        std::size_t i;
        if (!parties_.empty() && parties_.back().party == b.party) {
            i = parties_.size() - 1;
        } else if (auto it = at_.find(b.party); it != at_.end()) {
            i = it->second;
        } else {
            i = parties_.size();
            at_.emplace(std::string(b.party), i);
            parties_.push_back(Ageing{std::string(b.party), {}, {}, {}, {}, {}, 0});
        }
        Ageing& g = parties_[i];
        (a.age <= 30 ? g.b30 : a.age <= 60 ? g.b60 : a.age <= 90 ? g.b90 : g.above).add(a.pending);
        g.total.add(a.pending);
        g.oldest = std::max<std::int64_t>(g.oldest, a.age);
    }

    // A row a party, the largest total first.
    std::vector<Row> rows() const {
        std::vector<Row> out;
        out.reserve(parties_.size());
        for (const auto& g : parties_)
            out.push_back({g.party, g.total.value(), g.b30.value(), g.b60.value(), g.b90.value(), g.above.value(),
                           g.oldest});
        std::stable_sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return util::cell_number(a[1]) > util::cell_number(b[1]); });
        return out;
    }

private:
    // A bucket no bill fell into stays the whole number 0.
    struct Bucket {
        double sum = 0;
        bool any = false;
        void add(double v) {
            sum += v;
            any = true;
        }
        Json value() const { return any ? Json(util::round_half_even(sum, 2)) : Json(0); }
    };
    struct Ageing {
        std::string party;
        Bucket total, b30, b60, b90, above;
        std::int64_t oldest = 0;
    };
    // Parties in the order their first bill came (the bills come by party).
    std::vector<Ageing> parties_;
    TextMap<std::size_t> at_;
};

// The ledgers under the debtors' (creditors') group.
TextSet side_members(Toolbox& tb, const std::string& side_group) {
    TextSet members;
    auto m = tb.con().prepare(
        "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?)");
    m.bind(1, side_group);
    while (m.step())
        if (!m.is_null(0)) members.insert(m.col_text(0));
    return members;
}

// Hands each pending bill of the wanted parties to `take`: those pending on
// the as-of day when one was asked for, else those pending now. True when
// the books are kept bill-wise. `pending_count` is the count of bills `take`
// was given, which `take` keeps.
bool read_pending_bills(Toolbox& tb, bool as_of_asked, const std::function<bool(std::string_view)>& wanted,
                        const std::string& as_of, const std::function<void(const store::PendingBillView&)>& take,
                        const std::size_t& pending_count) {
    // From the lines the warm-up kept when it has read them for the copy as
    // it is, else from the copy.
    const store::KeptLines kept = tb.kept_lines();
    auto pending = [&](const std::optional<std::string>& upto,
                       const std::function<void(const store::PendingBillView&)>& to) {
        store::for_each_pending_bill(tb.con(), kept, wanted, upto, to);
    };
    bool bill_wise;
    if (as_of_asked) {
        // The bills pending on that day: raised on or before it, less what was
        // allocated against them on or before it. A later bill is not yet
        // there; a bill paid later was still open.
        pending(as_of, take);
        // Bill-wise books with nothing pending on that day show no bills
        // rather than today's ledger balances.
        bill_wise = pending_count > 0;
        if (!bill_wise) pending(std::nullopt, [&](const store::PendingBillView&) { bill_wise = true; });
    } else {
        pending(std::nullopt, take);
        bill_wise = pending_count > 0;
    }
    return bill_wise;
}

}  // namespace


DatasetPreview outstanding(Toolbox& tb, const OptText& kind_arg, const OptText& party, const OptText& as_of_arg,
                           bool detail, bool overdue_only) {
    const std::string kind = or_default(kind_arg, "receivable");
    const bool receivable = kind == "receivable";
    const std::string side_group = receivable ? "Sundry Debtors" : "Sundry Creditors";
    const std::int64_t sign = receivable ? 1 : -1;
    // Ages are counted from this date: refuse anything that is not a day.
    std::string as_of;
    if (given(as_of_arg)) {
        check_date(*as_of_arg, true);
        as_of = *as_of_arg;
    } else {
        as_of = tb.today();
    }

    std::optional<std::string> party_name;
    if (given(party)) party_name = tb.resolve("ledger", party);

    // The one party, or every ledger under the debtors' (creditors') group.
    TextSet members;
    if (!party_name) members = side_members(tb, side_group);
    auto wanted = [&](std::string_view p) { return party_name ? p == *party_name : members.count(p) > 0; };

    // The pending bills come one at a time, by party then bill name: the
    // ageing sums them as they come, the bill-wise table keeps a few numbers
    // of each.
    BillAges ages(as_of, sign);
    const bool by_bill = detail || party_name.has_value();
    std::size_t pending_count = 0;
    BillLines lines(ages);
    PartyAgeing parties;
    auto take = [&](const store::PendingBillView& b) {
        ++pending_count;
        Aged a = ages.age_of(b);
        if (overdue_only && a.overdue <= 0) return;
        if (by_bill) lines.add(b, a);
        else parties.add(b, a);
    };
    const bool bill_wise = read_pending_bills(tb, given(as_of_arg), wanted, as_of, take, pending_count);
    std::vector<Row> bill_rows = lines.take_rows();

    const std::string kind_title = title_case(kind);
    DatasetRecord* ds = nullptr;
    if (bill_wise) {
        if (by_bill) {
            std::string title = kind_title + " bills";
            if (party_name) title += " - " + *party_name;
            ds = &tb.dataset(title, {"party", "bill_no", "bill_date", "due_date", "age_days", "overdue_days", "pending"},
                             std::move(bill_rows), "pending +: amount still to receive/pay (minus if advance)");
        } else {
            ds = &tb.dataset(kind_title + " outstanding (ageing as on " + as_of + ")",
                             {"party", "total_pending", "0_30_days", "31_60_days", "61_90_days", "above_90_days",
                              "oldest_bill_days"},
                             parties.rows());
        }
    } else {
        std::vector<Row> rows = given(as_of_arg) ? balances_on(tb, side_group, party_name, as_of, sign)
                                                 : closing_balances(tb, side_group, party_name, sign);
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return util::cell_number(a[2]) > util::cell_number(b[2]); });
        ds = &tb.dataset(kind_title + " (party balances)", {"party", "group", "balance"}, std::move(rows),
                         "Bill-wise data not found (bill-wise off in Tally?), so ledger balance is shown");
    }

    if (party_name)
        tb.suggest_tally("LEDGEROUTSTANDING", Json{{"ledger", *party_name}});
    else
        tb.suggest_tally(receivable ? "BILLSRECEIVABLE" : "BILLSPAYABLE", Json::object());
    return tb.preview(*ds);
}

// ---- stock summary -----------------------------------------------------------------

DatasetPreview stock_summary(Toolbox& tb, const OptText& item, const OptText& stock_group, const OptText& from_date,
                             const OptText& to_date) {
    const auto [f, t] = tb.dates(from_date, to_date);
    std::vector<std::string> conds;
    std::vector<Value> params{f, t, f, t};
    std::optional<std::string> item_name, group_name;
    if (given(item)) {
        item_name = tb.resolve("item", item);
        conds.emplace_back("s.name=?");
        params.emplace_back(*item_name);
    }
    if (given(stock_group)) {
        group_name = tb.resolve("stock_group", stock_group);
        // The group and every group under it, as Tally's own summary shows it.
        conds.emplace_back(
            "s.parent IN (WITH RECURSIVE sub(name) AS (SELECT ? UNION SELECT g.name FROM stock_groups g"
            " JOIN sub ON g.parent = sub.name) SELECT name FROM sub)");
        params.emplace_back(*group_name);
    }
    std::string sql =
        "SELECT s.name, s.parent, s.unit,"
        " COALESCE((SELECT SUM(qty) FROM v_inventory_entries i WHERE i.item=s.name AND direction='in'"
        " AND date BETWEEN ? AND ?),0),"
        " COALESCE((SELECT SUM(qty) FROM v_inventory_entries i WHERE i.item=s.name AND direction='out'"
        " AND date BETWEEN ? AND ?),0),"
        " s.closing_qty, s.closing_rate, s.closing_value FROM stock_items s ";
    if (!conds.empty()) sql += "WHERE " + util::join(conds, " AND ");
    sql += " ORDER BY s.closing_value DESC, s.name";
    auto res = tb.q(sql, params);
    for (auto& r : res.rows) {
        r[3] = round_real(r[3], 3);
        r[4] = round_real(r[4], 3);
    }
    const std::string last_sync = tb.meta("last_sync", "");
    auto& ds = tb.dataset("Stock Summary (inward/outward " + f + " to " + t + "; closing = latest in Tally)",
                          {"item", "group", "unit", "inward_qty", "outward_qty", "closing_qty", "closing_rate",
                           "closing_value"},
                          std::move(res.rows), "Closing qty/value is as per last sync (" + last_sync + ")",
                          std::vector<std::string>{"closing_value"});
    if (item_name)
        tb.suggest_tally("STOCKITEM", Json{{"item", *item_name}, {"from_date", f}, {"to_date", t}});
    else if (group_name)
        tb.suggest_tally("STOCKGROUP", Json{{"stock_group", *group_name}, {"from_date", f}, {"to_date", t}});
    else
        tb.suggest_tally("STOCKSUMMARY", Json{{"from_date", f}, {"to_date", t}});
    return tb.preview(ds);
}

}  // namespace zandrel::tools
