// The statutory due-date rules and the calendar that joins them with the
// filed marks and today.
#include <algorithm>
#include <set>

#include "compliance/compliance.hpp"
#include "util/numbers.hpp"
#include "util/truthy.hpp"

namespace zandrel::compliance {

using namespace std::chrono;

namespace {

// Indexed by month - 1, so callers must first bring the month into 1..12, as `month_label` does
// through `ym`.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int year_of(Date d) { return int(d.year()); }
int month_of(Date d) { return int(unsigned(d.month())); }


// A settings key the rules must have: a missing one is a fault of the caller.
const Json& need(const Json& s, const char* key) {
    auto it = s.find(key);
    if (it == s.end()) throw std::out_of_range(std::string("compliance settings lack '") + key + "'");
    return *it;
}

// Collects the rows that fall inside the window.
class DueList {
public:
    // Both ends belong to the window. The row functions may offer dues outside it, since `add`
    // drops them; this lets the loops in `dues` run a little wide.
    DueList(Date start, Date end) : start_(start), end_(end) {}
    void add(const std::string& id, const char* kind, const std::string& title, Date due, const std::string& period,
             const std::string& note = "") {
        if (due < start_ || end_ < due) return;
        Json row = Json::object();
        row["id"] = id;
        row["kind"] = kind;
        row["title"] = title;
        row["due"] = util::to_iso(due);
        row["period"] = period;
        row["note"] = note;
        rows_.push_back(std::move(row));
    }
    // Sorted by (due, kind, title); the first row of each id kept.
    Json take() {
        // The key is a tuple of references into the row, so comparing copies no text. `add` stores
        // these three members as text, which get_ref requires; the ISO form makes text order the
        // same as date order.
        auto key = [](const Json& r) {
            return std::tie(r["due"].get_ref<const std::string&>(), r["kind"].get_ref<const std::string&>(),
                            r["title"].get_ref<const std::string&>());
        };
        // Stable, so rows equal in all three keys keep the order in which they were added, and
        // that decides which of two equal ids survives below.
        std::stable_sort(rows_.begin(), rows_.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
        Json out = Json::array();
        std::set<std::string> seen;
        // The id is copied into `seen` before the row is moved out. The rows are left moved-from,
        // so `take` is for one call at the end.
        for (auto& r : rows_)
            if (seen.insert(r["id"].get<std::string>()).second) out.push_back(std::move(r));
        return out;
    }

private:
    Date start_, end_;
    std::vector<Json> rows_;
};

// The settings in checked form, read once per `dues` call so that the row functions need no JSON
// lookups.
struct Rules {
    std::string gst, itr, state;
    bool tds, tcs, pf_esi, gstr9, advance_tax;
};

// Every key read through `need` must be present, even when its value switches the rule off; only
// "state" may be missing.
Rules rules_of(const Json& s, const std::string& state_hint) {
    Rules r;
    const Json& gst = need(s, "gst");
    const Json& itr = need(s, "itr");
    // A value that is not text becomes "", which matches none of the filing types, so no GST row
    // is produced.
    r.gst = gst.is_string() ? gst.get<std::string>() : "";
    r.itr = itr.is_string() ? itr.get<std::string>() : "";
    r.tds = util::truthy(need(s, "tds"));
    r.tcs = util::truthy(need(s, "tcs"));
    r.pf_esi = util::truthy(need(s, "pf_esi"));
    r.gstr9 = util::truthy(need(s, "gstr9"));
    r.advance_tax = util::truthy(need(s, "advance_tax"));
    const Json st = s.value("state", Json(""));
    const std::string own = st.is_string() ? st.get<std::string>() : "";
    // The company's own state wins over the hint. It is normalised here because `in_states_22`
    // expects normalised names.
    r.state = norm_state(own.empty() ? state_hint : own);
    return r;
}

// Rows 1 to 12: the dues of one period month.
void month_rows(DueList& out, const Rules& r, int py, int pm) {
    // `py` and `pm` name the month the dues are for, not the month they fall in; `pm` must already
    // be within 1..12.
    const std::string per = month_label(py, pm);
    const auto [q, qend] = quarter_of(pm);
    // The financial year begins in April: February 2025 belongs to 2024, giving "Q4 2024-25" as
    // the quarter's label.
    const int fy = pm >= 4 ? py : py - 1;
    // Appended, not joined: GCC 12 sees a bogus overflow in a text put before
    // a temporary one.
    std::string qn = "Q";
    qn += std::to_string(q);
    qn += ' ';
    qn += fy_label(fy);
    // These keys end up in the ids under which filed marks are stored, so changing their form
    // would detach existing marks. `mark_covers` also reads year and month back out of the GSTR-1
    // ids. For February 2025 they are "2025-02" and "2024-q4".
    const std::string mkey = std::to_string(py) + "-" + util::two_digits(pm);
    const std::string qkey = std::to_string(fy) + "-q" + std::to_string(q);
    // For December this asks for month 13, which `day_of` turns into January of the next year.
    auto next = [&](int day) { return day_of(py, pm + 1, day); };
    const bool quarter_end = pm == qend;

    if (r.gst == "monthly") {
        out.add("gstr1-" + mkey, "GST", "GSTR-1", gstr1_due(false, py, pm), per);
        out.add("gstr3b-" + mkey, "GST", "GSTR-3B + GST payment", next(20), per);
    }
    // The first two months of a quarter get a payment and an optional invoice row; the last month
    // gets the quarterly returns instead.
    if (r.gst == "qrmp" && !quarter_end) {
        out.add("pmt06-" + mkey, "GST", "GST payment (PMT-06)", next(25), per);
        out.add("iff-" + mkey, "GST", "IFF (B2B invoices, optional)", next(13), per);
    }
    if (r.gst == "qrmp" && quarter_end) {
        out.add("gstr1q-" + mkey, "GST", "GSTR-1 (quarterly)", gstr1_due(true, py, pm), qn);
        // The 22nd or the 24th is chosen by state. When neither the settings nor the hint gives
        // one, the note tells the user that the date depends on it.
        out.add("gstr3bq-" + mkey, "GST", "GSTR-3B (quarterly) + GST payment", next(in_states_22(r.state) ? 22 : 24),
                qn, r.state.empty() ? "Set your state in the settings: 22nd or 24th depends on the state" : "");
    }
    if (r.gst == "composition" && quarter_end) out.add("cmp08-" + mkey, "GST", "CMP-08 (composition tax)", next(18), qn);
    // Tax deducted in March has until 30 April; for other months the deposit is due on the 7th of
    // the next month.
    if (r.tds) out.add("tdspay-" + mkey, "TDS", "TDS deposit (challan 281)", pm == 3 ? day_of(py, 4, 30) : next(7), per);
    if (r.tcs) out.add("tcspay-" + mkey, "TCS", "TCS deposit", next(7), per);
    if (r.pf_esi) out.add("pfesi-" + mkey, "PF/ESI", "PF and ESI payment + return", next(15), per);
    if (quarter_end) {
        // Month of the quarterly return, counted from the calendar year of the quarter's last
        // month. The third quarter uses 13 so that the year rolls over: for December 2024 the TDS
        // return falls on 31 January 2025. The fourth, ending in March, falls in May of the same
        // year.
        const int rm = q == 1 ? 7 : q == 2 ? 10 : q == 3 ? 13 : 5;
        if (r.tds) out.add("tdsret-" + qkey, "TDS", "TDS return (24Q / 26Q)", day_of(py, rm, 31), qn);
        if (r.tcs) out.add("tcsret-" + qkey, "TCS", "TCS return (27EQ)", day_of(py, rm, 15), qn);
    }
}

// Rows 13 to 17: the yearly dues of the financial year that begins in F.
void year_rows(DueList& out, const Rules& r, int f) {
    // All dues below fall in calendar year f + 1, which the loop in `dues` relies on when it picks
    // the years to visit.
    const std::string key = std::to_string(f);
    const std::string period = "FY " + fy_label(f);
    if ((r.gst == "monthly" || r.gst == "qrmp") && r.gstr9)
        out.add("gstr9-" + key, "GST", "GSTR-9 annual return", day_of(f + 1, 12, 31), period,
                "Needed above Rs 2 crore turnover (optional below)");
    if (r.gst == "composition") out.add("gstr4-" + key, "GST", "GSTR-4 (composition annual)", day_of(f + 1, 4, 30), period);
    if (r.itr == "non_audit") out.add("itr-" + key, "Income tax", "Income tax return (no audit)", day_of(f + 1, 7, 31), period);
    // The audit and non-audit cases share the "itr-" id, so a filed mark stays attached to the
    // return when this setting is switched.
    if (r.itr == "audit") {
        out.add("taxaudit-" + key, "Income tax", "Tax audit report (3CA/3CB-3CD)", day_of(f + 1, 9, 30), period);
        out.add("itr-" + key, "Income tax", "Income tax return (audit case)", day_of(f + 1, 10, 31), period);
    }
}

// The number a stored remind_days compares as; a value that is no number
// (possible only in a hand-edited file) counts as the default.
double remind_days_of(const Json& s) {
    // Kept as a double so that a fractional number in the file is compared as written, not cut to
    // a whole one.
    const Json v = s.value("remind_days", Json());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) return v.get<double>();
    return kDefaults["remind_days"].get<double>();
}

}  // namespace

// ---- date functions --------------------------------------------------------------------

std::pair<int, int> ym(int year, int month) {
    // Whole years first, so a far month costs no loop.
    int shift = (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
    // Integer division rounds towards zero, hence the separate branch for months below 1. Month 13
    // gives shift 1 and January of the next year; month 0 gives shift -1 and December of the year
    // before; month -12 gives shift -2 and December two years back.
    return {year + shift, month - 12 * shift};
}

// Lets callers pass a month outside 1..12 and a day the month may not have: day 31 of February
// 2025 gives the 28th. A day below 1 becomes 1, so the result is a real calendar date.
Date day_of(int y, int m, int day) {
    const auto [yy, mm] = ym(y, m);
    const unsigned last = unsigned(year_month_day_last{year{yy}, month_day_last{month{unsigned(mm)}}}.day());
    return Date{year{yy}, month{unsigned(mm)}, std::chrono::day{std::min<unsigned>(unsigned(std::max(day, 1)), last)}};
}

std::string month_label(int y, int m) {
    const auto [yy, mm] = ym(y, m);
    return std::string(kMonths[mm - 1]) + " " + std::to_string(yy);
}

std::pair<int, int> quarter_of(int m) {
    // April counts as month 0 of the year. Adding 12 before the second remainder keeps January to
    // March from going negative: for January, -3 becomes 9, and 9 / 3 + 1 is quarter 4.
    const int q = (((m - 4) % 12 + 12) % 12) / 3 + 1;
    static const int ends[] = {6, 9, 12, 3};
    return {q, ends[q - 1]};
}

Date gstr1_due(bool quarterly, int year, int month) {
    if (!quarterly) return day_of(year, month + 1, 11);
    // A quarter never spans two calendar years (Jan-Mar is the fourth).
    const auto [yy, mm] = ym(year, month);
    // For October 2024 the quarter ends in month 12, so month 13 is requested and the result is 13
    // January 2025.
    return day_of(yy, quarter_of(mm).second + 1, 13);
}

std::string fy_label(int f) {
    // Keeps what follows the first two digits of the next year, zeros included: 1999 gives
    // "1999-00".
    const std::string next = std::to_string(f + 1);
    return std::to_string(f) + "-" + (next.size() > 2 ? next.substr(2) : "");
}

// ---- dues and the calendar ----------------------------------------------------------------

Json dues(const std::string& company, Date start, Date end, const Json& s, const std::string& state_hint) {
    // Given settings are used as they stand, without adding defaults, so a partial object makes
    // `rules_of` throw.
    const Json used = (s.is_null() || s.empty()) ? settings(company) : s;
    const Rules r = rules_of(used, state_hint);
    DueList out(start, end);
    // A reversed window gives an empty list, but only after the settings were read, so a missing
    // key still throws.
    if (end < start) return out.take();

    const int y = year_of(start), m = month_of(start);
    // Number of month steps from start to end: December 2024 to February 2025 gives 12 + 2 - 12 =
    // 2.
    const int n = 12 * (year_of(end) - y) + (month_of(end) - m);
    // Starts two months early because the March quarter's TDS and TCS returns fall in May, so a
    // window opening in May still needs March. The extra month at the end only adds rows that
    // `add` filters out.
    for (int k = -2; k <= n + 1; ++k) {
        const auto [py, pm] = ym(y, m + k);
        month_rows(out, r, py, pm);
    }
    // Visits the financial years whose closing calendar year lies within the window's years; a
    // window inside 2025 needs only f = 2024.
    for (int f = year_of(start) - 1; f + 1 <= year_of(end); ++f) year_rows(out, r, f);
    if (r.advance_tax)
        for (int yy = year_of(start) - 1; yy <= year_of(end) + 1; ++yy)
            for (const auto& [mm, pct] : {std::pair{6, 15}, {9, 45}, {12, 75}, {3, 100}}) {
                // The March instalment closes the year begun the April before: 15 March 2025
                // belongs to FY 2024-25, 15 June 2025 to FY 2025-26.
                const int f = mm >= 4 ? yy : yy - 1;
                out.add("advtax-" + std::to_string(yy) + "-" + util::two_digits(mm), "Income tax",
                        "Advance tax (" + std::to_string(pct) + "% of the year's tax)", day_of(yy, mm, 15),
                        "FY " + fy_label(f));
            }
    return out.take();
}

Json calendar(const std::string& company, util::sql::Db* con, int days_back, int days_ahead,
              std::optional<Date> today) {
    // Taken once, so the window and every days_left agree even if midnight passes during the call.
    const Date now = today.value_or(util::today_local());
    const Json s = settings(company);
    const Json st = s.value("state", Json(""));
    const std::string own = st.is_string() ? st.get<std::string>() : "";
    // The ledgers are queried only when the settings name no state and a connection was given.
    const std::string hint = (con && own.empty()) ? company_state(*con) : "";
    const Json marks = done_marks(company);
    const double remind = remind_days_of(s);

    // Passes on the settings already read, so the dues and the "settings" returned below come from
    // the same reading of the file.
    Json list = dues(company, util::add_days(now, -days_back), util::add_days(now, days_ahead), s, hint);
    for (auto& d : list) {
        // Dereferenced without a test because `DueList::add` wrote this text with to_iso.
        const auto due = util::parse_iso(d["due"].get<std::string>());
        // Negative once the due date has passed, zero on the day itself.
        const int left = util::days_between(now, *due);
        auto mark = marks.find(d["id"].get<std::string>());
        d["days_left"] = left;
        d["done"] = mark == marks.end() ? Json() : *mark;
        // A mark settles the status before any date is looked at, so a filed due is never late.
        // With remind_days at 3, a due 3 days away is "soon" and one 4 days away is "later"; at 0
        // nothing is "soon".
        d["status"] = mark != marks.end() ? "filed"
                      : left < 0         ? "late"
                      : left == 0        ? "today"
                      : left <= remind   ? "soon"
                                         : "later";
    }
    Json out = Json::object();
    out["company"] = company;
    out["settings"] = s;
    // The state as stored or guessed, not the normalised form the rules compare; "" when neither
    // source gave one.
    out["state_used"] = own.empty() ? hint : own;
    out["dues"] = std::move(list);
    return out;
}

}  // namespace zandrel::compliance
