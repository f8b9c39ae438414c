/*
 * Works out, for one company and one day, which parties get a payment reminder and which are
 * passed over, with a reason for each. plan_company loads the limits and hands the open bills,
 * grouped by party in party_bills, to plan_party one party at a time. There a fixed order of
 * checks ends in a row on either the send or the skip list: stage_for picks the stage from the
 * most overdue bill, held_by_history looks at earlier reminders, and message fills the stage's
 * template. The limits, prepared statements and both lists travel in one PlanRun.
 */
#include <algorithm>
#include <cmath>

#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "reminders/autoremind.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {

// Turns text into a date or throws, with what naming the field in the error. Nothing in the
// planning catches it, so one unreadable date stops the whole company's plan rather than dropping
// a party silently.
util::Date iso(const std::string& t, const char* what) {
    auto d = util::parse_iso(t);
    if (!d) throw ValidationError(std::string(what) + " '" + t + "' is not a date like 2026-05-31");
    return *d;
}

// Reads a column as a whole number whatever type SQLite stored. Null gives 0, which the
// credit-days choice in party_bills reads as not set. Fractions are cut toward zero, so 45.9 gives
// 45 and -1.5 gives -1; text that is no finite number throws.
std::int64_t whole_of(const util::sql::Stmt& st, int i, const char* what) {
    if (st.is_null(i)) return 0;
    auto v = st.col_value(i);
    if (auto p = std::get_if<std::int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<std::int64_t>(std::trunc(*p));
    auto d = util::parse_double(util::trim(st.col_text(i)));
    if (!d || !std::isfinite(*d)) throw ValidationError(std::string(what) + " '" + st.col_text(i) + "' is not a number");
    return static_cast<std::int64_t>(std::trunc(*d));
}


// The ledger balance caps what is asked: advances and on-account receipts
// already cover part of the bills.
double capped(double sum, double balance) { return util::round_paisa(std::max(0.0, std::min(sum, balance))); }

// A trailing "-CUST-X-123" is the books' customer code, not part of the name
// a customer is greeted by.
std::string greeting(const std::string& party) {
    // Worked on as code points, so the fixed offsets below count characters and cannot split a
    // multi-byte letter.
    std::u32string t = util::to_u32(party);
    size_t end = t.size();
    if (end && t[end - 1] == U'\n') --end;  // "$" also matches before a final line feed
    size_t i = end;
    while (i > 0 && util::decimal_digit_value(t[i - 1]) >= 0) --i;
    std::u32string name = t;
    // Needs at least one digit at the end and eight characters before the digits. For
    // "Acme-CUST-X-123" end is 15 and i is 12, so head is the eight characters from 4, "-CUST-X-",
    // and "Acme" is left. A name that merely ends in digits stays whole.
    if (i < end && i >= 8) {
        const std::u32string head = t.substr(i - 8, 8);
        if (head.compare(0, 6, U"-CUST-") == 0 && head[6] >= U'A' && head[6] <= U'Z' && head[7] == U'-')
            name = t.substr(0, i - 8) + t.substr(end);
    }
    return util::trim(util::from_u32(name));
}

}  // namespace

// Returns an object keyed by party, each entry holding contacts, ledger balance and a list of open
// bills with due date and days overdue. pstate matters here only for a party's own credit days.
Json party_bills(util::sql::Db& con, const std::string& company, const Json& s, const Json& pstate,
                 const std::string& as_of) {
    (void)company;
    std::vector<std::string> groups;
    if (s.contains("groups") && member(s, "groups").is_array())
        for (const auto& g : member(s, "groups")) groups.push_back(python_text_if_truthy(g));
    if (groups.empty()) groups.push_back("Sundry Debtors");
    // The join leaves out bills whose party has no ledger. Groups are matched through an IN
    // subquery, so a ledger under two of the chosen groups still gives each bill once. Bills with
    // 0.50 or less pending do not count as open.
    std::string sql =
        "SELECT b.party, b.bill_name, b.bill_date, b.credit_days, b.pending_amount,\n"
        "l.credit_days AS led_days, l.mobile, l.email, l.closing AS led_balance\n"
        "FROM v_bills b JOIN ledgers l ON l.name=b.party\n"
        "WHERE l.parent IN (SELECT group_name FROM group_tree WHERE ancestor IN (";
    // One placeholder per group, so three groups give "?,?,?"; the names themselves are bound
    // below and never become part of the SQL text.
    for (size_t i = 0; i < groups.size(); ++i) sql += i ? ",?" : "?";
    sql += "))\nAND b.pending_amount > 0.5";
    auto st = con.prepare(sql);
    for (size_t i = 0; i < groups.size(); ++i) st.bind(static_cast<int>(i + 1), groups[i]);

    const util::Date day = iso(as_of, "Plan day");
    const std::int64_t default_days = static_cast<std::int64_t>(std::trunc(finite_number_or_zero(s.value("default_credit_days", Json(30)))));
    Json out = Json::object();
    while (st.step()) {
        std::string party = st.col_text(0);
        std::string bill_date = st.is_null(2) ? "" : st.col_text(2);
        // A bill without a date is taken as raised on the plan day, so with 30 days' credit its
        // overdue_days is -30.
        if (bill_date.empty()) bill_date = as_of;
        std::int64_t days;
        std::int64_t own = whole_of(st, 3, "Credit days");
        const Json* ov = pstate.contains(party) ? &pstate[party] : nullptr;
        // Credit days come from the first source that has them: the bill, the party's saved state,
        // the ledger, then the default. On the bill and the ledger 0 means not set, but a 0 saved
        // for the party is kept and makes its bills due on the bill date.
        if (own != 0) days = own;
        else if (ov && ov->contains("credit_days") && !member(*ov, "credit_days").is_null())
            days = static_cast<std::int64_t>(std::trunc(finite_number_or_zero(member(*ov, "credit_days"))));
        else if (std::int64_t led = whole_of(st, 5, "Credit days"); led != 0) days = led;
        else days = default_days;
        util::Date due = util::add_days(iso(bill_date, "Bill date"), static_cast<int>(days));
        // The party's first row creates the entry; later rows only add bills, since the ledger
        // columns repeat on each row. The query has no ORDER BY, so the order of the bills here
        // means nothing and counted_bills sorts them later.
        if (!out.contains(party)) {
            Json entry = Json::object();
            entry["party"] = party;
            entry["mobile"] = st.is_null(6) ? "" : st.col_text(6);
            entry["email"] = st.is_null(7) ? "" : st.col_text(7);
            // A null balance becomes 0, which caps the amount asked to 0, so such a party ends on
            // the skip list.
            entry["balance"] = st.is_null(8) ? 0.0 : util::round_paisa(st.col_double(8));
            entry["bills"] = Json::array();
            out[party] = std::move(entry);
        }
        Json due_bill = Json::object();
        due_bill["bill"] = st.col_text(1);
        due_bill["bill_date"] = bill_date;
        due_bill["due_date"] = util::to_iso(due);
        // Positive once the due day has passed, negative before it: due 2026-05-31 and planned for
        // 2026-06-10 gives 10.
        due_bill["overdue_days"] = util::days_between(due, day);
        due_bill["amount"] = util::round_paisa(st.col_double(4));
        out[party]["bills"].push_back(std::move(due_bill));
    }
    return out;
}

// Picks the stage for a party whose most overdue bill is od days late, with the key it is recorded
// under, or nothing when no stage has been reached. The stage is returned as a copy.
std::optional<std::pair<Json, std::string>> stage_for(const Json& s, std::int64_t od) {
    std::vector<const Json*> regular;
    const Json* rep = nullptr;
    for (const auto& st : member(s, "stages")) {
        if (st.contains("day") && truthy(member(st, "on"))) regular.push_back(&st);
        if (!rep && st.value("key", Json()) == "rep" && truthy(member(st, "on"))) rep = &st;
    }
    // Stable, because the last match wins below: of two stages with the same day, the one listed
    // later in the settings is used.
    std::stable_sort(regular.begin(), regular.end(),
                     [](const Json* a, const Json* b) { return finite_number_or_zero(member(*a, "day")) < finite_number_or_zero(member(*b, "day")); });
    // The repeat stage counts from the last regular stage, so without a regular one it never
    // applies.
    if (!regular.empty() && rep) {
        auto last = static_cast<std::int64_t>(finite_number_or_zero(member(*regular.back(), "day")));
        // At least 1, as the value is a divisor below.
        auto every = std::max<std::int64_t>(1, static_cast<std::int64_t>(finite_number_or_zero(member(*rep, "every"))));
        // With the last stage on day 30 and a repeat every 15, day 44 still gives the day-30
        // stage, day 45 gives "rep1" and day 62 gives "rep2" (32 / 15). The number makes each
        // round a new key, so held_by_history does not take it for one already handled.
        if (od >= last + every) return std::pair{*rep, "rep" + std::to_string((od - last) / every)};
    }
    const Json* pick = nullptr;
    // The list is in day order, so the last stage that is not later than od remains.
    for (const Json* st : regular)
        if (finite_number_or_zero(member(*st, "day")) <= static_cast<double>(od)) pick = st;
    if (!pick) return std::nullopt;
    return std::pair{*pick, python_text_if_truthy(member(*pick, "key"))};
}

namespace {

// MAX without GROUP BY returns one row even when nothing matches, so a party with no receipt shows
// up as a null, not as a missing row.
constexpr const char* kLastReceiptSql =
    "SELECT MAX(date) FROM v_ledger_entries WHERE ledger=? AND credit>0 AND base_type='Receipt'";

// The last receipt through a statement prepared once for many parties.
std::optional<std::string> last_receipt_with(util::sql::Stmt& st, const std::string& party) {
    // The statement may still be standing on the previous party's row, so it is reset before new
    // values are bound.
    st.reset();
    st.args(party);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    std::string t = st.col_text(0);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

// For a caller with a single party: prepares the statement for this one call, while plan_party
// keeps one for the whole run.
std::optional<std::string> last_receipt(util::sql::Db& con, const std::string& party) {
    auto st = con.prepare(kLastReceiptSql);
    return last_receipt_with(st, party);
}

// Builds the subject and text from the stage's templates. bills are the ones the stage counts,
// amount is what is asked for them after the balance cap, and total is the same for all the
// party's open bills.
std::pair<std::string, std::string> message(const Json& s, const Json& stg, const std::string& company,
                                            const std::string& party, const Json& bills, double amount,
                                            double total, std::int64_t od) {
    std::vector<std::string> lines;
    double sum = 0;
    size_t n = 0;
    for (const auto& b : bills) {
        // Summed over every bill, also those past the twelve listed, because the advance line
        // below is worked out from the full sum.
        sum += finite_number_or_zero(member(b, "amount"));
        if (n++ < 12)
            lines.push_back("\u2022 " + python_text_if_truthy(member(b, "bill")) + " (" + dmy(member(b, "bill_date")) + ", due " +
                            dmy(member(b, "due_date")) + ") : \u20b9" + util::indian_signed(finite_number_or_zero(member(b, "amount")), 0));
    }
    if (bills.size() > 12) lines.push_back("\u2022 ...and " + std::to_string(bills.size() - 12) + " more bill(s)");
    // The part of the listed bills that the balance cap took off. Bills of 10,000 with an amount
    // of 7,500 give a line of -2,500, so the list adds up to the amount asked. Up to 0.50 is
    // treated as rounding.
    double advance = util::round_paisa(sum - amount);
    if (advance > 0.5)
        lines.push_back("\u2022 Less advance / on-account payment from you: -\u20b9" + util::indian_signed(advance, 0));

    const Json* oldest = nullptr;
    std::string earliest_due;
    for (const auto& b : bills) {
        if (!oldest || finite_number_or_zero(member(b, "overdue_days")) > finite_number_or_zero(member(*oldest, "overdue_days"))) oldest = &b;
        // ISO dates sort the same as text and as dates, so a plain string comparison finds the
        // earliest.
        std::string due = python_text_if_truthy(member(b, "due_date"));
        if (earliest_due.empty() || due < earliest_due) earliest_due = due;
    }
    std::int64_t oldest_days = 0;
    if (oldest) oldest_days = util::days_between(iso(python_text_if_truthy(member(*oldest, "bill_date")), "Bill date"), util::today_local());

    std::string footer = util::trim(python_text_if_truthy(s.value("footer", Json(""))));
    // overdue_days is held at 0 for a stage that runs before the due day. The footer brings its
    // own line feed only when there is one, so an empty footer adds no blank line.
    business::TemplateValues vals = {
        {"party", greeting(party)},
        {"company", company},
        {"amount", util::indian_signed(amount, 0)},
        {"total", util::indian_signed(total, 0)},
        {"bill_count", static_cast<std::int64_t>(bills.size())},
        {"oldest_days", oldest_days},
        {"overdue_days", std::max<std::int64_t>(od, 0)},
        {"due_date", dmy(Json(earliest_due))},
        {"bill_lines", util::join(lines, "\n")},
        {"footer", footer.empty() ? std::string() : "\n" + footer},
    };
    std::string subject = business::fill_template(python_text_if_truthy(member(stg, "subject")), vals);
    std::string text = util::trim(business::fill_template(python_text_if_truthy(member(stg, "text")), vals));
    return {subject, text};
}

namespace {

// One company's plan: the settings' limits, the statements asked once per
// party, and the two lists being made.
struct PlanRun {
    // Parsing the plan day here makes a bad day fail before any bill is read.
    PlanRun(util::sql::Db& con_, const std::string& company_, const Json& s_,
            const std::string& as_of_)
        : con(con_), company(company_), s(s_), as_of(as_of_), d0(iso(as_of_, "Plan day")) {}

    // The references below are borrowed from plan_company, so what they refer to must outlive the
    // run.
    util::sql::Db& con;
    const std::string& company;
    const Json& s;
    const std::string& as_of;
    const util::Date d0;
    Json local_mob;
    double min_amount = 0;
    // hold and gap are in days, and 0 switches that check off.
    std::int64_t hold = 0, gap = 0, max_month = 0;
    double alert_from = 0;
    // Asked once per party: prepared once for all of them.
    std::optional<util::sql::Stmt> receipt_st;
    // Belongs to the reminder store, a different database from con, and must be filled before the
    // first party is planned; receipt_st is filled on first use.
    std::optional<util::sql::Stmt> history_st;
    Json send = Json::array(), skip = Json::array();
};

// The bills the stage counts (overdue by at least its day, 1 unless the
// stage starts on or before the due day), oldest bill first.
Json counted_bills(const Json& p, const Json& stg) {
    // A stage on day 7 counts each bill at least 1 day late, not just those 7 days late. A stage
    // on day -3 also takes in bills due within the next three days. A repeat stage without a day
    // uses 1.
    std::int64_t thr = 1;
    if (stg.contains("day") && finite_number_or_zero(member(stg, "day")) <= 0) thr = static_cast<std::int64_t>(finite_number_or_zero(member(stg, "day")));
    Json counted = Json::array();
    for (const auto& b : member(p, "bills"))
        if (member(b, "overdue_days").get<std::int64_t>() >= thr) counted.push_back(b);
    std::stable_sort(counted.begin(), counted.end(), [](const Json& a, const Json& b) {
        return member(a, "bill_date").get<std::string>() < member(b, "bill_date").get<std::string>();
    });
    return counted;
}

// Why the reminders already sent hold this one back ("" when they do not):
// this stage already sent or decided for the same oldest bill, the last one
// within the gap, or the month's limit reached.
std::string held_by_history(PlanRun& run, const std::string& party, const Json& stg, const std::string& key,
                            const std::string& anchor) {
    // Read afresh for each party. Any status counts for the stage-and-anchor match, so a reminder
    // that was turned down is not offered again, while the gap and the monthly limit look only at
    // approved and done ones.
    const Json hist = history_with(*run.history_st, run.company, party);
    bool handled = false;
    for (const auto& h : hist)
        handled = handled || (python_text_if_truthy(member(h, "stage")) == key && python_text_if_truthy(member(h, "anchor")) == anchor);
    if (handled) return python_text_if_truthy(member(stg, "label")) + " already sent / decided";
    std::vector<std::string> sent;
    for (const auto& h : hist) {
        std::string status = python_text_if_truthy(member(h, "status"));
        // Ten characters keep the date of a timestamp and drop its time.
        if (status == "approved" || status == "done") sent.push_back(util::cp_cut(python_text_if_truthy(member(h, "decided_at")), 10));
    }
    std::sort(sent.begin(), sent.end());
    // After the sort the newest day is last. With a gap of 5 and a last reminder on 2026-06-01,
    // 2026-06-05 is still held (4 days) and 2026-06-06 is not.
    if (!sent.empty() && run.gap != 0 && util::days_between(iso(sent.back(), "Reminder day"), run.d0) < run.gap)
        return "Last reminder on " + dmy(Json(sent.back())) + " - gap of " + std::to_string(run.gap) +
               " days (next time)";
    std::int64_t recent = 0;
    // A reminder 29 days old still counts; one 30 days old has dropped out.
    for (const auto& day : sent)
        if (util::days_between(iso(day, "Reminder day"), run.d0) < 30) ++recent;
    if (recent >= run.max_month)
        return "Already " + std::to_string(recent) + " reminders in the last 30 days (limit " +
               std::to_string(run.max_month) + ")";
    return "";
}

// What a party's reminder is about: its stage, the bills it counts and the
// amounts.
struct Reminder {
    // References to plan_party's own variables, so a Reminder must not be kept beyond that call.
    const Json& stg;
    const std::string& key;
    const Json& counted;
    const std::string& anchor;
    std::int64_t od;
    double amount, total;
};

// The row of a reminder to send: the party's addresses (its own settings
// first, then the local mobile list, then Tally's), the message and what
// is missing for the stage's channel.
Json send_row(PlanRun& run, const std::string& party, const Json& p, const Json& ps, const Reminder& rm) {
    const Json& stg = rm.stg;
    std::string email_text = python_text_if_truthy(member(ps, "email"));
    if (email_text.empty()) email_text = python_text_if_truthy(member(p, "email"));
    std::string mobile_src = python_text_if_truthy(member(ps, "mobile"));
    if (mobile_src.empty() && run.local_mob.contains(party)) mobile_src = python_text_if_truthy(run.local_mob[party]);
    if (mobile_src.empty()) mobile_src = python_text_if_truthy(member(p, "mobile"));
    const std::string mobile = business::clean_mobile(mobile_src);
    const auto addrs = emails(Json(email_text));
    const std::string channel = python_text_if_truthy(member(stg, "channel"));
    // A channel is wanted only when the stage asks for it and the party has an address for it.
    const int want_email = (channel == "email" || channel == "both") && !addrs.empty() ? 1 : 0;
    const int want_wa = (channel == "whatsapp" || channel == "both") && !mobile.empty() ? 1 : 0;
    std::string missing;
    // Filled only when no channel at all is left. A "both" stage for a party with just an email
    // goes out by email and reports nothing missing.
    if (!want_email && !want_wa)
        missing = channel == "email" ? "email" : channel == "whatsapp" ? "mobile number" : "mobile number and email";

    auto [subject, text] = message(run.s, stg, run.company, party, rm.counted, rm.amount, rm.total, rm.od);
    Json r = Json::object();
    r["company"] = run.company;
    r["party"] = party;
    r["stage"] = rm.key;
    r["stage_label"] = member(stg, "label");
    r["anchor"] = rm.anchor;
    r["overdue_days"] = rm.od;
    r["amount"] = rm.amount;
    r["total"] = rm.total;
    r["bills"] = rm.counted;
    r["subject"] = subject;
    r["message"] = text;
    r["email"] = util::join(addrs, ", ");
    r["mobile"] = mobile;
    r["want_email"] = want_email;
    r["want_wa"] = want_wa;
    r["statement"] = truthy(stg.value("statement", Json(false))) ? 1 : 0;
    // Depends on the days overdue alone, not on the stage; owner_summary lists these parties for a
    // personal talk.
    r["alert"] = static_cast<double>(rm.od) >= run.alert_from ? 1 : 0;
    r["missing"] = missing;
    return r;
}

// One party's reminder, or why none goes today, added to the run's lists.
void plan_party(PlanRun& run, const std::string& party, const Json& p, const Json& ps) {
    double sum_all = 0;
    // Starts below any real value so that a party with nothing due yet keeps its negative number.
    // Starting at 0 would make a bill due in three days look due today.
    std::int64_t od = INT64_MIN;
    for (const auto& b : member(p, "bills")) {
        sum_all += finite_number_or_zero(member(b, "amount"));
        od = std::max<std::int64_t>(od, member(b, "overdue_days").get<std::int64_t>());
    }
    const double balance = finite_number_or_zero(member(p, "balance"));
    const double total = capped(sum_all, balance);
    // Returns nothing, so "return no(...)" both records the reason and ends the party. The checks
    // run in order and the first that applies is the one reported.
    auto no = [&](const std::string& reason, double amt) {
        run.skip.push_back(Json{{"company", run.company}, {"party", party}, {"reason", reason}, {"amount", amt}});
    };
    const std::string note = python_text_if_truthy(member(ps, "note"));
    const std::string note_part = note.empty() ? "" : " (" + note + ")";

    if (truthy(member(ps, "paused"))) return no("Paused for this party" + note_part, total);
    const std::string snooze = python_text_if_truthy(member(ps, "snooze_until"));
    // The snooze day itself is still quiet; reminders resume the day after. Both sides are ISO
    // text, so they compare as dates.
    if (!snooze.empty() && snooze >= run.as_of)
        return no("Promise / snooze till " + dmy(Json(snooze)) + note_part, total);
    auto chosen = stage_for(run.s, od);
    if (!chosen) return no("No stage today (not due yet)", total);
    const Json& stg = chosen->first;
    const std::string& key = chosen->second;

    const Json counted = counted_bills(p, stg);
    double sum_counted = 0;
    for (const auto& b : counted) sum_counted += finite_number_or_zero(member(b, "amount"));
    const double amount = capped(sum_counted, balance);

    // The floor of 1 holds even with a minimum of 0. It also stops a party with no counted bill,
    // which the use of oldest further down relies on.
    if (amount < std::max(run.min_amount, 1.0))
        return no("Amount \u20b9" + util::indian_signed(amount, 0) + " is below the minimum \u20b9" +
                      util::indian_signed(run.min_amount, 0),
                  amount);
    if (run.hold != 0) {
        // Prepared when the first party gets this far, so a company with no such party never
        // prepares it.
        if (!run.receipt_st) run.receipt_st.emplace(run.con.prepare(kLastReceiptSql));
        if (auto lr = last_receipt_with(*run.receipt_st, party)) {
            // With a hold of 3, a receipt on 2026-06-01 holds back 2026-06-03 (2 days) but not
            // 2026-06-04.
            if (util::days_between(iso(*lr, "Receipt date"), run.d0) < run.hold)
                return no("Payment received on " + dmy(Json(*lr)) + " - on hold", amount);
        }
    }
    // The anchor ties a reminder to the most overdue counted bill. Once that bill is paid the
    // anchor changes, and the same stage can go out for the next one. On a tie the earlier bill
    // date wins, as counted is sorted by it.
    const Json* oldest = nullptr;
    for (const auto& b : counted)
        if (!oldest || member(b, "overdue_days").get<std::int64_t>() > member(*oldest, "overdue_days").get<std::int64_t>())
            oldest = &b;
    // Only reachable with a bill counted: rule 4 skips an amount of 0.
    const std::string anchor = python_text_if_truthy(member(*oldest, "bill")) + "|" + python_text_if_truthy(member(*oldest, "bill_date"));
    if (std::string why = held_by_history(run, party, stg, key, anchor); !why.empty()) return no(why, amount);

    run.send.push_back(send_row(run, party, p, ps, Reminder{stg, key, counted, anchor, od, amount, total}));
}

}  // namespace

Json plan_company(util::sql::Db& con, util::sql::Db& qcon, const std::string& company, const Json& s,
                  const std::string& as_of_in) {
    // Declared before run, which keeps a reference to it.
    const std::string as_of = as_of_in.empty() ? today_text() : as_of_in;
    PlanRun run(con, company, s, as_of);
    const Json pstate = party_states(company);
    Json mobiles = business::load_mobiles();
    run.local_mob = mobiles.contains(company) && mobiles[company].is_object() ? mobiles[company] : Json::object();

    run.min_amount = finite_number_or_zero(member(s, "min_amount"));
    run.hold = static_cast<std::int64_t>(finite_number_or_zero(member(s, "hold_after_payment")));
    run.gap = static_cast<std::int64_t>(finite_number_or_zero(member(s, "gap_days")));
    run.max_month = static_cast<std::int64_t>(finite_number_or_zero(member(s, "max_per_month")));
    run.alert_from = finite_number_or_zero(member(s, "alert_from_day"));

    Json dues = party_bills(con, company, s, pstate, as_of);
    std::vector<std::string> names;
    for (const auto& [name, p] : dues.items()) names.push_back(name);
    // Gives both lists a steady order by party name, whatever order the Json object keeps its keys
    // in.
    std::sort(names.begin(), names.end());

    run.history_st.emplace(qcon.prepare(kHistorySql));
    // Stands for a party with no saved state, and lives outside the loop so plan_party can take it
    // by reference.
    const Json empty = Json::object();
    for (const auto& party : names)
        plan_party(run, party, dues[party], pstate.contains(party) ? pstate[party] : empty);
    return Json{{"send", run.send}, {"skip", run.skip}};
}

}  // namespace zandrel::autoremind
