/*
 * Runs a fixed list of checks over the company copy and gathers what they find into one ranked
 * report. checks_of lists the checks as closures, outcome_of runs each one and turns an exception
 * into an error text, and run_all drops empty findings, then sorts and counts the rest. The checks
 * marked copy_only can be run beforehand by fill_copy_checks and reused by run_all through a
 * CopyChecks, which pairs them by position alone. The two overdue checks share one reminder list
 * per run, and two hooks kept in process-wide slots add alerts from other services.
 */
#include "assistant/alerts/alerts.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "receivables/business.hpp"
#include "util/dates.hpp"
#include "util/hook_slot.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"

namespace zandrel::alerts {

// These subqueries carry their own brackets so that they can be joined straight after IN. They
// select by ancestor, so ledgers in nested subgroups are found too; a ledger directly under the
// named group matches only if group_tree lists that group as its own ancestor.
const char* const kCashGroups = "(SELECT group_name FROM group_tree WHERE ancestor='Cash-in-Hand')";
const char* const kBankGroups = "(SELECT group_name FROM group_tree WHERE ancestor IN ('Bank Accounts','Bank OD A/c'))";
const char* const kDebtorGroups = "(SELECT group_name FROM group_tree WHERE ancestor='Sundry Debtors')";
const char* const kCreditorGroups = "(SELECT group_name FROM group_tree WHERE ancestor='Sundry Creditors')";
const char* const kTaxGroups = "(SELECT group_name FROM group_tree WHERE ancestor='Duties & Taxes')";

namespace {


// The lowest rank sorts first. Any severity other than the two named ones ranks with "info", and
// run_all counts it there as well.
int rank(const std::string& severity) {
    if (severity == "critical") return 0;
    if (severity == "warn") return 1;
    return 2;
}

// 10000 -> "10,000", 150000.5 -> "150,000.5": plain thousands grouping.
std::string thousands(double x) {
    // Below 1e15 a double still holds whole numbers exactly, so no digits are lost by printing
    // without decimals.
    if (std::isfinite(x) && std::floor(x) == x && std::fabs(x) < 1e15) return util::grouped(x, 0);
    std::string s = util::shortest(x);
    auto dot = s.find_first_of(".eE");
    // Text without a decimal point, or with an exponent before any point, is returned ungrouped;
    // infinity and NaN leave here too.
    if (dot == std::string::npos || s[dot] != '.') return s;
    // Only the whole part is grouped; the decimals are copied from the shortest text and so are
    // not rounded.
    return util::grouped(std::trunc(x), 0) + s.substr(dot);
}

Json reminder_list(util::sql::Db& con, const std::string& company, const std::optional<std::string>& as_of,
                   const store::KeptLines& kept = {}) {
    // The 30 is also written into the title and the /reminders?days=30 link of the overdue alerts,
    // so these have to change together.
    return business::overdue_parties(con, company, 30, 1, as_of, kept);
}

}  // namespace

// count can be larger than the number of rows, since make_alert may cut the rows. A missing link
// is written as null, so the key is present either way.
Json AlertRecord::to_json() const {
    Json r = Json::array();
    for (const auto& row : rows) r.push_back(Json(row));
    return Json{{"id", id},           {"severity", severity}, {"title", title}, {"detail", detail},
                {"count", count},     {"columns", columns},   {"rows", r},
                {"link", link ? Json(*link) : Json()}};
}

Json AlertReport::counts() const { return Json{{"critical", critical}, {"warn", warn}, {"info", info}}; }

Json AlertReport::to_json() const {
    Json a = Json::array();
    for (const auto& x : alerts) a.push_back(x.to_json());
    return Json{{"company", company}, {"date", date},       {"fy_from", fy_from},
                {"alerts", a},        {"counts", counts()}, {"errors", errors}};
}

// Values are bound in the order of the question marks in the SQL. Each row holds the columns in
// the order selected, and callers index them by position, so a changed SELECT list needs matching
// column titles and indexes. The full result is held in memory.
std::vector<Row> q(util::sql::Db& con, const std::string& sql, const std::vector<util::sql::Value>& p) {
    auto st = con.prepare(sql);
    st.bind_all(p);
    std::vector<Row> out;
    int n = st.column_count();
    while (st.step()) {
        Row r;
        r.reserve(n);
        for (int i = 0; i < n; ++i) r.push_back(util::sql::to_json(st.col_value(i)));
        out.push_back(std::move(r));
    }
    return out;
}

AlertRecord make_alert(std::string aid, std::string severity, std::string title, std::string detail,
                       std::vector<std::string> columns, std::vector<Row> rows, std::optional<std::string> link,
                       std::optional<std::size_t> limit) {
    AlertRecord a;
    a.id = std::move(aid);
    a.severity = std::move(severity);
    a.title = std::move(title);
    a.detail = std::move(detail);
    a.columns = std::move(columns);
    // The count is taken before the cut: 75 rows with a limit of 50 give count 75 and 50 rows.
    // Without a limit all rows stay.
    a.count = static_cast<std::int64_t>(rows.size());
    if (limit && rows.size() > *limit) rows.resize(*limit);
    a.rows = std::move(rows);
    a.link = std::move(link);
    return a;
}

// ---- vouchers and stock ----------------------------------------------------------

AlertRecord duplicate_vouchers(util::sql::Db& con, const std::string& f, const std::string& t) {
    // Vouchers match only when type, date, party and amount are all equal: two receipts of 5,000
    // from one party on one day give one row with times 2 and both numbers. Parties that are cash
    // or bank ledgers are left out, as repeated equal cash sales would otherwise be reported as
    // duplicates.
    std::string sql = std::string(
        "SELECT vtype, date, party, amount, COUNT(*), GROUP_CONCAT(vno, ', ') "
        "FROM vouchers WHERE cancelled=0 AND optional=0 AND party<>'' AND amount>0 "
        "AND party NOT IN (SELECT name FROM ledgers WHERE parent IN ") + kCashGroups + " OR parent IN " + kBankGroups +
        ") "
        "AND base_type IN ('Sales','Purchase','Receipt','Payment','Credit Note','Debit Note') "
        "AND date BETWEEN ? AND ? "
        "GROUP BY vtype, date, party, amount HAVING COUNT(*) > 1 ORDER BY amount DESC";
    return make_alert("duplicate", "warn", "Possible duplicate entries",
                      "More than one entry on the same day, for the same party, same amount and same voucher type.",
                      {"voucher type", "date", "party", "amount", "times", "voucher no"}, q(con, sql, {f, t}));
}

AlertRecord duplicate_supplier_bill(util::sql::Db& con, const std::string& f, const std::string& t) {
    // The bill number is compared trimmed and in upper case, so " inv-7" and "INV-7" from one
    // supplier are the same bill. The party is part of the group, so two suppliers may use the
    // same number. The date is not, so entries months apart within the period still meet.
    std::string sql =
        "SELECT party, reference, COUNT(*), GROUP_CONCAT(vno || ' (' || date || ')', ', ') "
        "FROM vouchers WHERE base_type='Purchase' AND cancelled=0 AND optional=0 "
        "AND TRIM(COALESCE(reference,''))<>'' AND date BETWEEN ? AND ? "
        "GROUP BY party, UPPER(TRIM(reference)) HAVING COUNT(*) > 1";
    return make_alert("dup_supplier_bill", "critical", "Same supplier bill number used twice",
                      "The same supplier bill/reference number is in more than one purchase entry - risk of double "
                      "payment.",
                      {"supplier", "bill no", "times", "entries"}, q(con, sql, {f, t}));
}

AlertRecord future_dated(util::sql::Db& con, const std::string& today) {
    // A voucher dated today is not listed, as the comparison is strict. run_all passes the day of
    // the report, so a report for an earlier day also lists what was entered for the days after
    // it.
    return make_alert(
        "future_date", "warn", "Future-dated entries",
        "Vouchers dated after today - the date may have been entered wrongly.",
        {"date", "voucher type", "voucher no", "party", "amount"},
        q(con, "SELECT date, vtype, vno, party, amount FROM vouchers WHERE date > ? AND cancelled=0 ORDER BY date",
          {today}));
}

AlertRecord sales_without_gst(util::sql::Db& con, const std::string& f, const std::string& t) {
    // A sale is listed when it passes both NOT EXISTS tests: no line of the voucher is on a ledger
    // in a tax group, and no line is on a ledger whose name contains one of the four words. The
    // words match anywhere in the name and in either case, so a line on "Sales - Exempt" takes the
    // voucher off the list.
    std::string sql = std::string(
        "SELECT v.date, v.vno, v.party, v.amount FROM vouchers v "
        "WHERE v.base_type='Sales' AND v.cancelled=0 AND v.optional=0 AND v.date BETWEEN ? AND ? "
        "AND NOT EXISTS (SELECT 1 FROM ledger_entries e JOIN ledgers l ON l.name=e.ledger "
        "WHERE e.guid=v.guid AND l.parent IN ") + kTaxGroups + ") "
        "AND NOT EXISTS (SELECT 1 FROM ledger_entries e WHERE e.guid=v.guid AND "
        "(LOWER(e.ledger) LIKE '%exempt%' OR LOWER(e.ledger) LIKE '%nil%' "
        "OR LOWER(e.ledger) LIKE '%export%' OR LOWER(e.ledger) LIKE '%free%')) "
        "ORDER BY v.amount DESC";
    return make_alert("sales_no_gst", "info", "Sales without GST",
                      "These sales have no GST/tax ledger (sales with exempt/nil/export ledgers are excluded). Please "
                      "check.",
                      {"date", "voucher no", "party", "amount"}, q(con, sql, {f, t}));
}

AlertRecord negative_stock(util::sql::Db& con) {
    // Uses the closing quantity stored in the copy, so no period applies; the most negative item
    // comes first.
    return make_alert(
        "negative_stock", "warn", "Negative stock",
        "Goods seem sold without a purchase/production entry - a purchase or stock journal is missing.",
        {"item", "group", "qty", "unit"},
        q(con, "SELECT name, parent, closing_qty, unit FROM stock_items WHERE closing_qty < 0 ORDER BY closing_qty"));
}

// ---- parties, cash and credit --------------------------------------------------------

AlertRecord cash_negative(util::sql::Db& con, const std::string& f, const std::string& t) {
    // Keeps a running balance for each cash ledger: the opening, plus everything before the
    // period, plus each day's total. The balance is tested after a whole day, so a dip that is
    // made good on the same day does not show.
    std::vector<Row> out;
    auto ledgers = q(con, std::string("SELECT name, opening FROM ledgers WHERE parent IN ") + kCashGroups);
    for (const auto& l : ledgers) {
        if (!l[0].is_string()) continue;
        std::string name = l[0].get<std::string>();
        double bal = util::number_or_zero(l[1]);
        // Strictly before f, because the query for the days starts on f itself; with <= the first
        // day would count twice.
        auto before = q(con, "SELECT COALESCE(SUM(amount),0) FROM v_ledger_entries WHERE ledger=? AND date<?", {name, f});
        if (!before.empty()) bal += util::number_or_zero(before[0][0]);
        auto days = q(con,
                      "SELECT date, SUM(amount) FROM v_ledger_entries WHERE ledger=? AND date BETWEEN ? AND ? "
                      "GROUP BY date ORDER BY date",
                      {name, f, t});
        std::optional<Json> first_day, low_day;
        double low = 0;
        for (const auto& d : days) {
            bal += util::number_or_zero(d[1]);
            // The half-rupee margin keeps leftovers of floating-point sums and small paise
            // differences from raising a critical alert: -0.40 passes, -0.60 is reported.
            if (!(bal < -0.5)) continue;
            double rounded = util::round_paisa(bal);
            // Example: a balance of 4,000 and day totals of -4,500, +200 and -900 give -500, -300
            // and -1,200. The first day is the first negative one, the second changes nothing, and
            // the third becomes the lowest day with -1,200.
            if (!first_day) {
                first_day = d[0];
                low_day = d[0];
                low = rounded;
            } else if (bal < low) {
                low_day = d[0];
                low = rounded;
            }
        }
        // A ledger gives one row at most, and none if no day ended below the margin.
        if (first_day) out.push_back(Row{l[0], *first_day, *low_day, low});
    }
    return make_alert("cash_negative", "critical", "Cash balance went negative",
                      "Cash can never be negative - a receipt entry is missing or a payment has the wrong date.",
                      {"cash_ledger", "first negative on", "lowest day", "lowest balance"}, std::move(out));
}

namespace {

// Cash moved in one direction against the other ledgers of the same vouchers,
// per day and ledger. `out` true: cash paid (a credit on cash against debits
// elsewhere); false: cash received. Each other line counts once and never for
// more than the voucher's cash in that direction.
std::vector<Row> cash_against(util::sql::Db& con, bool out, const std::string& f, const std::string& t, double limit) {
    // On cash, a negative amount is money paid out and a positive one money received; the lines on
    // the other side of the voucher have the opposite sign.
    std::string cash_sign = out ? "amount < 0" : "amount > 0";
    std::string other_sign = out ? "o.amount > 0" : "o.amount < 0";
    // The voucher's cash in this direction as a positive amount, and the
    // other line's amount as a positive amount.
    std::string cash_amt = out ? "-SUM(amount)" : "SUM(amount)";
    std::string line_amt = out ? "o.amount" : "-o.amount";
    // MIN with two arguments is SQLite's per-row minimum, not the aggregate, so the cap applies to
    // each line before SUM adds them. Example: rent of 17,000 paid with 12,000 cash and 5,000 by
    // bank counts as 12,000.
    std::string counted = "MIN(" + line_amt + ", c.cash)";
    // The first part, c, gives one row per voucher with its cash in this direction; the join then
    // brings in that voucher's other lines. Grouping cash by guid first matters: a voucher with
    // two cash lines would otherwise join, and count, each other line twice. Cash and bank ledgers
    // are left out as counterparties, so a cash deposit into a bank is not a payment to a party.
    std::string sql = std::string("WITH c AS (SELECT guid, ") + cash_amt +
                      " AS cash FROM v_ledger_entries WHERE ledger IN (SELECT name FROM ledgers WHERE parent IN " +
                      kCashGroups + ") AND " + cash_sign + " AND date BETWEEN ? AND ? GROUP BY guid) " +
                      "SELECT o.date, o.ledger, ROUND(SUM(" + counted + "),2), GROUP_CONCAT(DISTINCT o.vno) " +
                      "FROM c JOIN v_ledger_entries o ON o.guid=c.guid WHERE " + other_sign +
                      " AND o.ledger NOT IN (SELECT name FROM ledgers WHERE parent IN " + kCashGroups +
                      " OR parent IN " + kBankGroups + ") GROUP BY o.date, o.ledger HAVING SUM(" + counted + ") " + (out ? ">" : ">=") +
                      " ? ORDER BY 3 DESC";
    // The two dates belong to the inner query and the limit to HAVING, which is the order of the
    // marks in the text. Paying out must exceed the limit, while receiving is listed from the
    // limit itself: 10,000 paid against a limit of 10,000 is left out, 200,000 received against
    // 200,000 is listed.
    return q(con, sql, {f, t, limit});
}

}  // namespace

AlertRecord cash_payment_limit(util::sql::Db& con, const std::string& f, const std::string& t, double limit) {
    // Smaller vouchers add up over the day: two cash payments of 6,000 to one ledger make 12,000,
    // which is above a limit of 10,000, and both voucher numbers are shown.
    return make_alert("cash_40a3", "warn", "Cash payment above ₹" + thousands(limit) + " to one party in a day",
                      "Income Tax sec 40A(3): cash expenses above ₹10,000 are not allowed as a deduction.",
                      {"date", "party / expense", "cash amount", "voucher no"}, cash_against(con, true, f, t, limit));
}

AlertRecord cash_receipt_limit(util::sql::Db& con, const std::string& f, const std::string& t, double limit) {
    return make_alert("cash_269st", "critical", "Cash receipt of ₹2 lakh or more in a day",
                      "Income Tax sec 269ST: receiving ₹2 lakh or more in cash is not allowed (penalty can be equal "
                      "to the amount).",
                      {"date", "party", "cash amount", "voucher no"}, cash_against(con, false, f, t, limit));
}

AlertRecord credit_limit_crossed(util::sql::Db& con) {
    bool has = false;
    for (const auto& r : q(con, "PRAGMA table_info(ledgers)"))
        if (r.size() > 1 && r[1].is_string() && r[1].get<std::string>() == "credit_limit") has = true;
    // An alert without rows has count 0 and is dropped by run_all, so such a copy shows neither an
    // alert nor an error.
    if (!has) return make_alert("credit_limit", "critical", "Credit limit crossed", "", {}, {});
    std::vector<Row> out;
    // A limit of null or 0 means that none is set, and the party is passed over. A balance equal
    // to the limit is not over it.
    for (const auto& r : q(con, std::string("SELECT name, closing, credit_limit FROM ledgers WHERE parent IN ") +
                                    kDebtorGroups +
                                    " AND COALESCE(credit_limit,0) > 0 AND closing > credit_limit "
                                    "ORDER BY closing - credit_limit DESC")) {
        double bal = util::number_or_zero(r[1]), lim = util::number_or_zero(r[2]);
        // Example: a balance of 125,000 with a limit of 100,000 gives 25,000 in the last column.
        out.push_back(Row{r[0], util::round_paisa(bal), util::round_paisa(lim), util::round_paisa(bal - lim)});
    }
    return make_alert("credit_limit", "critical", "Credit limit crossed",
                      "The balance of these parties is more than the credit limit set in the ledger master.",
                      {"party", "balance", "credit_limit", "over limit by"}, std::move(out));
}

namespace {

AlertRecord overdue_beyond_from(const Json& list) {
    std::vector<Row> out;
    for (const auto& p : list)
        out.push_back(Row{p["party"], p["overdue_amount"], p["overdue_bills"], p["oldest_days"]});
    return make_alert("overdue", "warn", "Bills overdue by 30+ days after due date",
                      "No payment received even 30 days after the credit days ended (amount up to ledger balance).",
                      {"party", "overdue amount", "bills", "oldest (days)"}, std::move(out),
                      std::string("/reminders?days=30"));
}

AlertRecord without_mobile_from(const Json& list) {
    std::vector<Row> out;
    for (const auto& p : list) {
        auto m = p.find("mobile");
        // An absent key, a null and an empty text all mean that there is no number; hence find, as
        // the key may be absent.
        bool none = m == p.end() || m->is_null() || (m->is_string() && m->get<std::string>().empty());
        if (none) out.push_back(Row{p["party"], p["overdue_amount"]});
    }
    return make_alert("no_mobile", "info", "Overdue parties without mobile number",
                      "WhatsApp reminders cannot be sent to them - add the number in the Tally ledger or on the "
                      "Reminders screen.",
                      {"party", "overdue amount"}, std::move(out), std::string("/reminders?days=30"));
}

}  // namespace

AlertRecord overdue_beyond_credit_days(util::sql::Db& con, const std::string& company,
                                       const std::optional<std::string>& as_of) {
    // Called on its own, this check and the next each build their own reminder list, without kept
    // lines. run_all goes through the two functions above instead, so that one list serves both.
    return overdue_beyond_from(reminder_list(con, company, as_of));
}

AlertRecord overdue_without_mobile(util::sql::Db& con, const std::string& company,
                                   const std::optional<std::string>& as_of) {
    return without_mobile_from(reminder_list(con, company, as_of));
}

AlertRecord party_without_gstin(util::sql::Db& con, const std::string& f, const std::string& t) {
    // The join keeps only parties with at least one sale or purchase in the period, so unused
    // ledgers without a GSTIN are not listed. Ledgers with "cash" in the name are skipped, as they
    // stand for no registered party. The largest total comes first.
    std::string sql = std::string(
        "SELECT l.name, l.parent, COUNT(v.guid), ROUND(SUM(v.amount),2) FROM ledgers l "
        "JOIN vouchers v ON v.party=l.name AND v.base_type IN ('Sales','Purchase') AND v.cancelled=0 "
        "AND v.date BETWEEN ? AND ? "
        "WHERE (l.parent IN ") + kDebtorGroups + " OR l.parent IN " + kCreditorGroups +
        ") AND TRIM(COALESCE(l.gstin,''))='' "
        "AND LOWER(l.name) NOT LIKE '%cash%' "
        "GROUP BY l.name ORDER BY 4 DESC";
    return make_alert("no_gstin", "info", "Party GSTIN missing",
                      "These parties have sales/purchases this year but the GSTIN in the ledger is empty (fine if "
                      "B2C).",
                      {"party", "group", "vouchers", "amount"}, q(con, sql, {f, t}));
}

// ---- the other services' alerts ---------------------------------------------------

namespace {
// Made on first use, so a hook can be set during program start without depending on the order in
// which static objects are built.
util::HookSlot<ComplianceHook>& compliance_slot() {
    static util::HookSlot<ComplianceHook> slot;
    return slot;
}
util::HookSlot<CctvHook>& cctv_slot() {
    static util::HookSlot<CctvHook> slot;
    return slot;
}
}  // namespace

void set_compliance_hook(ComplianceHook hook) { compliance_slot().set(std::move(hook)); }
void set_cctv_hook(CctvHook hook) { cctv_slot().set(std::move(hook)); }
// The hook is returned by value, so a caller goes on with its own copy even if another hook is set
// meanwhile.
ComplianceHook compliance_hook() { return compliance_slot().get(); }
CctvHook cctv_hook() { return cctv_slot().get(); }

// ---- the run of every check -----------------------------------------------------------

namespace {

struct Check {
    bool copy_only;  // reads nothing but the copy
    // An empty result means that there is nothing to report; run_all treats it like an alert with
    // count 0.
    std::function<std::optional<AlertRecord>()> run;
};

// The checks of one run for the year from `f` to the day `t`, in the order
// they run. `reminders`: the overdue checks' list.
std::vector<Check> checks_of(util::sql::Db& con, const std::string& company, const std::string& f, const std::string& t,
                             const std::function<const Json&()>& reminders) {
    // The order carries meaning twice. Kept outcomes are matched to the copy_only checks by
    // position, so adding, removing or moving one makes a CopyChecks filled with the old order
    // invalid. Alerts of equal severity and count also keep this order in the report. The closures
    // hold con by reference and must not outlive it.
    return {
        {true, [&con, f, t] { return cash_negative(con, f, t); }},
        {true, [&con, f, t] { return cash_receipt_limit(con, f, t); }},
        {true, [&con, f, t] { return duplicate_supplier_bill(con, f, t); }},
        {true, [&con] { return credit_limit_crossed(con); }},
        {true, [&con, f, t] { return cash_payment_limit(con, f, t); }},
        {true, [&con, f, t] { return duplicate_vouchers(con, f, t); }},
        {true, [&con] { return negative_stock(con); }},
        {false, [reminders] { return overdue_beyond_from(reminders()); }},
        {true, [&con, t] { return future_dated(con, t); }},
        {true, [&con, f, t] { return sales_without_gst(con, f, t); }},
        {true, [&con, f, t] { return party_without_gstin(con, f, t); }},
        {false, [reminders] { return without_mobile_from(reminders()); }},
        {false,
         [company]() -> std::optional<AlertRecord> {
             // The hook is looked up when the check runs, not when the list is made; with none set
             // the check reports nothing.
             const auto h = cctv_hook();
             return h ? h(company) : std::nullopt;
         }},
        {false,
         [&con, company]() -> std::optional<AlertRecord> {
             const auto h = compliance_hook();
             return h ? h(con, company) : std::nullopt;
         }},
    };
}

// One failing check must not end the run, so no exception leaves this function; the outcome then
// has an error and no record.
CopyChecks::Outcome outcome_of(const Check& check) {
    CopyChecks::Outcome o;
    try {
        o.record = check.run();
    } catch (const std::exception& e) {
        o.error = e.what();
    } catch (...) {
        // An empty text still counts as a failure, because run_all asks whether error is set, not
        // what it says.
        o.error = "";
    }
    return o;
}

// The year's first day and the day itself, as ISO dates.
std::pair<std::string, std::string> period_of(const std::optional<std::string>& day, int fy_start_month) {
    // A missing or empty day means today. With a year that starts in April, 15 August 2024 gives
    // 2024-04-01 and 2024-08-15.
    util::Date d = (day && !day->empty()) ? business::iso_date(*day) : util::today_local();
    return {tools::fy_bounds(d, fy_start_month).first, util::to_iso(d)};
}

}  // namespace

// Nothing here notes the company or the dates the outcomes belong to, so the caller must hand them
// to a run_all with the same company, day and start month. Failed checks are kept as well, and
// their errors appear again in that report.
void fill_copy_checks(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day,
                      int fy_start_month, CopyChecks& copy) {
    const auto [f, t] = period_of(day, fy_start_month);
    const Json none;
    copy.outcomes.clear();
    // The reminder function only fills the parameter: the checks that would call it are not
    // copy_only and are not run here.
    for (const auto& check : checks_of(con, company, f, t, [&none]() -> const Json& { return none; }))
        if (check.copy_only) copy.outcomes.push_back(outcome_of(check));
    copy.filled = true;
}

AlertReport run_all(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day,
                    int fy_start_month, const store::KeptLines& kept, CopyChecks* copy) {
    const auto [f, t] = period_of(day, fy_start_month);

    // The two overdue checks read one reminder list, made once for both (a
    // failure to make it fails each of them on its own).
    std::optional<Json> reminders;
    auto reminder_list_once = [&]() -> const Json& {
        // If making the list throws, reminders stays unset and the second overdue check tries
        // again. The list is made for t, so it fits the report's date even when no day was given.
        if (!reminders) reminders = reminder_list(con, company, t, kept);
        return *reminders;
    };

    AlertReport rep;
    rep.company = company;
    rep.date = t;
    rep.fy_from = f;
    // Three cases follow: without a copy every check runs; with a filled one the copy_only
    // outcomes are taken from it; with an unfilled one they are run and stored in it for a later
    // run.
    const bool take = copy && copy->filled;
    // Clears what an interrupted earlier run may have left, which would otherwise shift every
    // position.
    if (copy && !take) copy->outcomes.clear();
    std::size_t taken = 0;
    for (const auto& check : checks_of(con, company, f, t, reminder_list_once)) {
        CopyChecks::Outcome o;
        if (take && check.copy_only) {
            // Kept from a run over the same copy that filled them all.
            if (taken >= copy->outcomes.size()) throw std::logic_error("the kept alert checks do not match the checks");
            // taken moves on only for copy_only checks, so the third of them gets the third kept
            // outcome. It is copied, not moved, so that the same CopyChecks can serve further
            // runs.
            o = copy->outcomes[taken++];
        } else {
            o = outcome_of(check);
            // This has to come before the record is moved into the report below, or an emptied
            // alert would be kept.
            if (copy && !take && check.copy_only) copy->outcomes.push_back(o);
        }
        // A failed check adds its error text and no alert; one that found nothing leaves no trace
        // in the report.
        if (o.error) rep.errors.push_back(*o.error);
        else if (o.record && o.record->count != 0) rep.alerts.push_back(std::move(*o.record));
    }
    // Set only after the loop has ended, so a run broken off by an exception does not pass its
    // part of the outcomes off as complete.
    if (copy) copy->filled = true;
    // Severity decides first, then the larger count: warn 9, critical 2 and warn 12 come out as
    // critical 2, warn 12, warn 9. The stable sort leaves ties in the order of the checks.
    std::stable_sort(rep.alerts.begin(), rep.alerts.end(), [](const AlertRecord& a, const AlertRecord& b) {
        int ra = rank(a.severity), rb = rank(b.severity);
        if (ra != rb) return ra < rb;
        return a.count > b.count;
    });
    for (const auto& a : rep.alerts) {
        // Each alert adds one to its severity, however many rows it has: a warning with 40 rows
        // raises warn by 1.
        int r = rank(a.severity);
        (r == 0 ? rep.critical : r == 1 ? rep.warn : rep.info) += 1;
    }
    return rep;
}

}  // namespace zandrel::alerts
