/*
 * Cuts ISO date ranges into back-to-back slices, words ranges for display and sorts exceptions
 * into kinds of failure. Date text is parsed by one strict helper, so a malformed date throws
 * ValidationError instead of giving a wrong slice. The exception tests go by type and by message
 * wording, so rewording an error can change how it is classed.
 */
#include "sync/periods.hpp"

#include <cmath>

#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::sync {

using namespace std::chrono;

namespace {
util::Date asked_date(const std::string& s) {
    auto d = util::parse_iso(s);
    if (!d) throw ValidationError("not a date: '" + s + "'");
    return *d;
}
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
std::string dmy_text(util::Date d, bool with_year) {
    std::string s = util::two_digits(static_cast<int>(static_cast<unsigned>(d.day()))) + " " + kMonths[static_cast<unsigned>(d.month()) - 1];
    if (with_year) s += ' ' + std::to_string(static_cast<int>(d.year()));
    return s;
}
}  // namespace

std::vector<Period> years(const std::string& a, const std::string& b) {
    std::vector<Period> out;
    util::Date d = asked_date(a), end = asked_date(b);
    // A start after the end gives no slices.
    while (sys_days(d) <= sys_days(end)) {
        int y = static_cast<int>(d.year());
        // January to March belong to the year begun the April before: 2024-02-10 gives y = 2023,
        // so its slice ends 2024-03-31.
        if (static_cast<unsigned>(d.month()) < 4) --y;
        util::Date e{year{y + 1}, March, day{31}};
        if (sys_days(e) > sys_days(end)) e = end;
        out.emplace_back(util::to_iso(d), util::to_iso(e));
        d = util::add_days(e, 1);
    }
    return out;
}

std::vector<Period> month_ranges(const std::string& start, const std::string& end) {
    std::vector<Period> out;
    util::Date s0 = asked_date(start), end_d = asked_date(end);
    util::Date d{s0.year(), s0.month(), day{1}};
    while (sys_days(d) <= sys_days(end_d)) {
        // Day 28 exists in every month, and four days later is always the next month: 28 Jan gives
        // 1 Feb, 28 Feb 2023 gives 4 Mar.
        util::Date next = util::add_days(util::Date{d.year(), d.month(), day{28}}, 4);
        next = util::Date{next.year(), next.month(), day{1}};
        // d starts at the 1st, which may lie before the asked start; only the first slice needs
        // this.
        util::Date first = sys_days(d) < sys_days(s0) ? s0 : d;
        util::Date last = util::add_days(next, -1);
        if (sys_days(last) > sys_days(end_d)) last = end_d;
        out.emplace_back(util::to_iso(first), util::to_iso(last));
        d = next;
    }
    return out;
}

std::string drange(const std::string& a, const std::string& b) {
    util::Date da = asked_date(a), db = asked_date(b);
    if (a == b) return dmy_text(da, true);
    if (da.year() == db.year() && da.month() == db.month())
        return util::two_digits(static_cast<int>(static_cast<unsigned>(da.day()))) + "-" + dmy_text(db, true);
    return dmy_text(da, false) + " - " + dmy_text(db, true);
}

bool timed_out(const std::exception& e) {
    if (dynamic_cast<const tally::TallyTimeout*>(&e)) return true;
    return util::ascii_lower(e.what()).find("timed out") != std::string::npos;
}

bool connection_failure(const std::exception& e) {
    return dynamic_cast<const TallyError*>(&e) && std::string_view(e.what()).rfind("Could not connect", 0) == 0;
}

bool refused_by_tally(const std::exception& e) {
    return dynamic_cast<const TallyError*>(&e) && std::string_view(e.what()).rfind("Tally error: ", 0) == 0;
}

bool answer_timed_out(const std::exception& e) {
    if (dynamic_cast<const tally::TallyTimeout*>(&e)) return true;
    // Tested before the wording, since a connect failure's text may also hold "timed out".
    if (connection_failure(e) || dynamic_cast<const tally::TallyConnectionLost*>(&e)) return false;
    return timed_out(e);
}

std::string next_day(const std::string& iso) { return util::to_iso(util::add_days(asked_date(iso), 1)); }

std::string mid_day(const std::string& a, const std::string& b) {
    util::Date d0 = asked_date(a), d1 = asked_date(b);
    int n = util::days_between(d0, d1);
    // For a < b the result falls before b, so a..mid and next_day(mid)..b both hold a day: 1 to 4
    // April has n = 3 and gives 2 April.
    return util::to_iso(util::add_days(d0, n / 2));
}

}  // namespace zandrel::sync
