/*
 * Parses, formats and calculates calendar dates, and tells the current time through one shared
 * clock function. The two date parsers accept a single exact form each and give nullopt for a
 * wrong shape or a day that does not exist. now() calls whatever function clock() holds, and
 * today's date and the current time texts are derived from now(), so exchanging that function
 * moves them all together.
 */
#include "util/dates.hpp"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "platform/local_time.hpp"

namespace zandrel::util {

using namespace std::chrono;

namespace {
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
std::optional<Date> make(int y, unsigned m, unsigned d) {
    Date r{year{y}, month{m}, day{d}};
    // Rejects days the month lacks: 2023-02-29 gives nullopt, 2024-02-29 a date.
    if (!r.ok()) return std::nullopt;
    return r;
}
}  // namespace

std::optional<Date> parse_iso(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    // Digits are checked before std::stoi, which would take "+1" as 1 and throw on letters.
    if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return std::nullopt;
    return make(std::stoi(std::string(s.substr(0, 4))), static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2)))),
                static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2)))));
}

std::optional<Date> parse_yyyymmdd(std::string_view s) {
    if (s.size() != 8 || !all_digits(s)) return std::nullopt;
    return make(std::stoi(std::string(s.substr(0, 4))), static_cast<unsigned>(std::stoi(std::string(s.substr(4, 2)))),
                static_cast<unsigned>(std::stoi(std::string(s.substr(6, 2)))));
}

std::string to_iso(Date d) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return b;
}
std::string to_dmy(Date d) {
    char b[16];
    std::snprintf(b, sizeof b, "%02u-%02u-%04d", unsigned(d.day()), unsigned(d.month()), int(d.year()));
    return b;
}
std::string to_tally(Date d) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d%02u%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return b;
}

// Counting in whole days carries over months and years: 2024-02-28 plus 2 is 2024-03-01. A
// negative n goes back.
Date add_days(Date d, int n) { return Date{sys_days{d} + days{n}}; }

// Negative when `to` lies before `from`, and 0 for the same day.
int days_between(Date from, Date to) { return static_cast<int>((sys_days{to} - sys_days{from}).count()); }

Date add_months_clamped(Date d, int n) {
    // Only year and month are moved, then the day is capped at the new month's last: 2024-01-31
    // plus 1 month is 2024-02-29. Adding in steps can differ from adding at once, as a capped day
    // stays capped.
    year_month ym = year_month{d.year(), d.month()} + months{n};
    auto last = year_month_day_last{ym.year(), month_day_last{ym.month()}}.day();
    return Date{ym.year(), ym.month(), d.day() > last ? last : d.day()};
}

Clock& clock() {
    static Clock c = [] { return system_clock::now(); };
    return c;
}
system_clock::time_point now() { return clock()(); }
double now_seconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

std::optional<std::time_t> parse_local_datetime(const std::string& text) {
    // get_time takes a text that ends early as whole: the form is checked
    // character by character first.
    static constexpr std::string_view form = "dddd-dd-dd dd:dd:dd";
    if (text.size() != form.size()) return std::nullopt;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == 'd' ? !digit : text[i] != form[i]) return std::nullopt;
    }
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    // -1 lets mktime work out whether daylight saving applies at that time; the 0 from the
    // initialiser would claim that it does not.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

std::tm local_tm(system_clock::time_point t) { return platform::local_tm(system_clock::to_time_t(t)); }

Date today_local() {
    std::tm tm = local_tm(now());
    // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    return Date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)}, day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string local_time_text(const char* fmt, system_clock::time_point tp) {
    std::tm tm = local_tm(tp);
    char b[256];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty text; the
    // buffer's contents are then unspecified, so the length decides what is copied.
    size_t n = std::strftime(b, sizeof b, fmt, &tm);
    return std::string(b, n);
}
std::string local_time_text(const char* fmt) { return local_time_text(fmt, now()); }

std::string now_text() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

std::string local_datetime_now() { return local_time_text("%Y-%m-%d %H:%M:%S"); }

std::string today_iso() { return to_iso(today_local()); }

}  // namespace zandrel::util
