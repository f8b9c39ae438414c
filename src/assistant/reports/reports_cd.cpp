// Cash-discount statement: one party's bills, credits applied oldest bill
// first, and the cash discount each receipt earns by the days it took.
#include <algorithm>
#include <cmath>

#include "assistant/reports/reports.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

using namespace report_detail;

// Walks company, then party, then "upto" in cd_settled.json. An absent file, unreadable JSON, a
// wrong type at any level and an empty string all come back as nullopt, so the caller has one "not
// settled" case to handle. The text is returned unchecked; cash_discount_statement checks that it
// is a date.
std::optional<std::string> cd_settled_get(const fs::path& data_dir, const std::string& company,
                                          const std::string& party) {
    auto bytes = util::read_file(data_dir / "cd_settled.json");
    if (!bytes) return std::nullopt;
    Json all = util::parse_or_discarded(*bytes);
    if (!all.is_object()) return std::nullopt;
    auto c = all.find(company);
    if (c == all.end() || !c->is_object()) return std::nullopt;
    auto p = c->find(party);
    if (p == c->end() || !p->is_object()) return std::nullopt;
    auto u = p->find("upto");
    if (u == p->end() || !u->is_string() || u->get<std::string>().empty()) return std::nullopt;
    return u->get<std::string>();
}

namespace {

// One debit to be cleared. amt stays as billed, while each allocation moves value from pend into
// rcpt (money) and cd (discount), so amt equals rcpt + cd + pend up to paisa rounding. parts gains
// one phrase per allocation.
struct Bill {
    std::string no;
    std::string date;
    double amt;
    double pend;
    double rcpt = 0.0;
    double cd = 0.0;
    std::vector<std::string> parts;
};

struct Credit {
    std::string date;
    double amt;
    // False for an opening credit balance and for Credit Note and Sales lines: these still reduce
    // bills but earn no discount.
    bool cd_ok;
};

}  // namespace

DatasetPreview cash_discount_statement(Toolbox& tb, const OptText& party, const OptText& from_date,
                                       const OptText& to_date, double cd_percent, std::int64_t cd_days,
                                       double cd_drop_per_day, const OptText& as_of_arg,
                                       const OptText& settled_upto_arg) {
    // A rate of 100% or more would settle bills without money (and divide by
    // zero on the way); negative figures would add to a bill instead.
    if (!(cd_percent >= 0 && cd_percent < 100)) throw ToolError("cd_percent must be from 0 to below 100");
    if (cd_days < 0) throw ToolError("cd_days must not be negative");
    // The negated comparison also turns away NaN, for which every comparison is false; infinity
    // needs the separate test.
    if (!(cd_drop_per_day >= 0) || !std::isfinite(cd_drop_per_day))
        throw ToolError("cd_drop_per_day must not be negative");

    const std::string name = tb.resolve("ledger", party);
    if (given(from_date)) check_date(*from_date, false);
    if (given(to_date)) check_date(*to_date, false);
    // Unlike the from and to dates, which are only compared as text, this one goes into day
    // arithmetic, so it must be a real calendar date.
    if (given(as_of_arg)) check_date(*as_of_arg, true);
    std::optional<std::string> settled;
    if (given(settled_upto_arg)) {
        check_date(*settled_upto_arg, true);
        settled = *settled_upto_arg;
    } else {
        // The stored date is read only when the caller gave none, and a configured data folder
        // goes before the default one.
        fs::path dir = tb.cfg().data_dir.empty() ? store::data_dir() : tb.cfg().data_dir;
        settled = cd_settled_get(dir, tb.company(), name);
        // A stored date gets the same calendar check as a given one, because the note further down
        // dereferences its parsed form without testing it.
        if (settled) check_date(*settled, true);
    }
    const std::string as_of = given(as_of_arg) ? *as_of_arg : tb.today();
    // Sorts before any real date, since ISO dates in text form compare in calendar order.
    const std::string f = given(from_date) ? *from_date : "0000-01-01";
    const std::string t = given(to_date) ? *to_date : as_of;

    const double cd_days_d = static_cast<double>(cd_days);
    // Percent earned after the given days: full up to cd_days, then falling by cd_drop_per_day for
    // each extra day and stopping at 0. With 2%, 10 days and a drop of 0.1, day 15 gives 2 - 5 *
    // 0.1 = 1.5 and day 30 or later gives 0.
    auto rate = [&](int days) {
        if (days < 0) return cd_percent;
        return std::max(0.0, cd_percent - std::max(0.0, days - cd_days_d) * cd_drop_per_day);
    };

    std::vector<Bill> bills;
    std::vector<Credit> credits;

    double op = 0;
    auto opr = tb.q("SELECT opening FROM ledgers WHERE name=?", {name});
    if (!opr.rows.empty()) op = util::cell_number(opr.rows[0][0]);
    std::string start;
    // The opening balance is dated by open_on, or by books_from when there is no open_on row; an
    // empty result falls back to a date early enough to count as oldest.
    auto open_on = tb.q("SELECT value FROM meta WHERE key='open_on'");
    if (!open_on.rows.empty()) {
        start = text(open_on.rows[0][0]);
    } else {
        auto books = tb.q("SELECT value FROM meta WHERE key='books_from'");
        if (!books.rows.empty()) start = text(books.rows[0][0]);
    }
    if (start.empty()) start = "1900-01-01";
    // A debit opening balance becomes the first bill and a credit one the first credit, so both
    // are used ahead of the period's entries.
    if (op > 0.004)
        bills.push_back({"Opening", start, util::round_paisa(op), util::round_paisa(op), 0.0, 0.0, {}});
    else if (op < 0)
        credits.push_back({start, util::round_paisa(-op), false});

    // This ordering is what makes the allocation run oldest first: the loops below walk both
    // vectors as filled and never sort them.
    auto lines = tb.q(
        "SELECT date, vno, base_type, amount FROM v_ledger_entries WHERE ledger=? AND date<=? ORDER BY date, vno",
        {name, as_of});
    for (auto& r : lines.rows) {
        const double amount = util::cell_number(r[3]);
        // Debits on the party's ledger are bills and credits reduce them; amounts within 0.004 of
        // zero are less than half a paisa and are dropped.
        if (amount > 0.004) {
            std::string no = text(r[1]);
            bills.push_back({no.empty() ? "-" : no, text(r[0]), util::round_paisa(amount), util::round_paisa(amount), 0.0, 0.0, {}});
        } else if (amount < -0.004) {
            const std::string bt = text(r[2]);
            credits.push_back({text(r[0]), util::round_paisa(-amount), bt != "Credit Note" && bt != "Sales"});
        }
    }

    for (auto& c : credits) {
        double left = c.amt;
        for (auto& b : bills) {
            if (left <= 0.004) break;
            // The first pass takes only open bills dated on or before the credit, so days is never
            // negative here.
            if (b.pend <= 0.004 || b.date > c.date) continue;
            const int days = days_between(b.date, c.date);
            const double p = c.cd_ok ? rate(days) / 100 : 0.0;
            // Grosses the money up to the bill value it clears. At 2%, 500 clears 500 / 0.98 =
            // 510.20, split into 500.00 received and 10.20 discount; a 1000 bill then has 489.80
            // pending. The smaller of the two keeps a credit from clearing more than is pending.
            const double settle = p >= 1 ? b.pend : std::min(b.pend, left / (1 - p));
            const double used = util::round_paisa(settle * (1 - p));
            const double disc = util::round_paisa(settle * p);
            b.pend = util::round_paisa(b.pend - settle);
            b.rcpt = util::round_paisa(b.rcpt + used);
            b.cd = util::round_paisa(b.cd + disc);
            b.parts.push_back(util::grouped(used, 2) + " on " + c.date + " (" + std::to_string(days) + "d, CD " +
                              util::fixed(p * 100, 2) + "%)");
            left = util::round_paisa(left - used);
        }
        // Money left here has no open bill up to its own date, so it goes to later bills as an
        // advance, rupee for rupee and without discount.
        if (left > 0.004) {
            for (auto& b : bills) {
                if (left <= 0.004) break;
                if (b.pend <= 0.004) continue;
                const double used = std::min(b.pend, left);
                b.pend = util::round_paisa(b.pend - used);
                b.rcpt = util::round_paisa(b.rcpt + used);
                b.parts.push_back(util::grouped(used, 2) + " advance of " + c.date + " (no CD)");
                left = util::round_paisa(left - used);
            }
        }
    }

    const std::string done = "\xE2\x9C\x93 Hisab done";
    std::vector<Row> rows;
    for (auto& b : bills) {
        // The period limits only what is shown. Filtering before the allocation would let credits
        // that belong to older bills pay the ones in the period.
        if (b.date < f || b.date > t) continue;
        const int age = days_between(b.date, as_of);
        Json today_rate = b.pend > 0.004 ? Json(util::round_paisa(rate(age))) : Json(nullptr);
        std::string status;
        // The settled date is tested first, so a bill on or before it reads as done even with a
        // balance pending.
        if (settled && b.date <= *settled)
            status = done;
        else if (b.pend <= 0.004)
            status = "Paid";
        else if (b.rcpt > 0.004)
            status = "Part paid";
        else
            status = "Unpaid";
        rows.push_back({b.no, b.date, b.amt, b.rcpt, b.cd, b.pend, b.parts.empty() ? "-" : util::join(b.parts, "; "),
                        today_rate, status});
    }
    if (rows.empty()) throw ToolError("No bills found for " + name + " in this period");

    // The day count at which the discount ends is cd_days plus percent over drop: 10 + 2 / 0.1 =
    // 30. Without a drop the rate never ends and a dash stands there.
    std::string note = "CD rule: Rs " + util::general(cd_percent) + " per Rs 100 (" + util::general(cd_percent) +
                       "%) if paid within " + std::to_string(cd_days) + " days of the bill date, then " +
                       util::general(cd_drop_per_day * 100) + " paise per Rs 100 less for every extra day (0 after " +
                       (cd_drop_per_day != 0
                            ? util::plain_number(cd_days_d + util::round_half_even(cd_percent / cd_drop_per_day, 0))
                            : std::string("-")) +
                       " days). Receipts adjusted oldest bill first; receipt + CD settles the bill. Credit notes get "
                       "no CD.";
    if (settled) note += " Green rows = hisab done till " + util::to_dmy(*util::parse_iso(*settled)) + ".";

    auto& ds = tb.dataset("Bill-wise receipts & cash discount: " + name + " (as of " + as_of + ")",
                          {"Bill No", "Bill Date", "Bill Amount", "Receipt Amount (FIFO)", "CD (Auto)",
                           "Balance Amount", "Receipts adjusted", "CD % if paid today", "Status"},
                          std::move(rows), note,
                          std::vector<std::string>{"Bill Amount", "Receipt Amount (FIFO)", "CD (Auto)",
                                                   "Balance Amount"});
    // The map key must equal the status text exactly, hence the shared constant.
    ds.row_style = Json{{"col", "Status"}, {"map", Json{{done, "done"}}}};
    ds.extra["party"] = name;
    ds.extra["settled_upto"] = settled ? Json(*settled) : Json(nullptr);
    return tb.preview(ds);
}

}  // namespace zandrel::tools
