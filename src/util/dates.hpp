#pragma once
// Dates: ISO YYYY-MM-DD inside and in JSON, DD-MM-YYYY for people, YYYYMMDD
// for Tally. The clock is injectable where "today" decides behaviour.
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::util {

using Date = std::chrono::year_month_day;

// Strict: exactly YYYY-MM-DD with a real calendar day.
std::optional<Date> parse_iso(std::string_view s);
// Exactly YYYYMMDD with a real calendar day.
std::optional<Date> parse_yyyymmdd(std::string_view s);
std::string to_iso(Date d);
std::string to_dmy(Date d);       // 31-03-2025
std::string to_tally(Date d);     // 20250331
Date add_days(Date d, int days);
int days_between(Date from, Date to);  // to - from
Date add_months_clamped(Date d, int months);

// Wall-clock now, replaceable for tests (seconds since the epoch).
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock& clock();
std::chrono::system_clock::time_point now();
// now() as seconds since the epoch.
double now_seconds();
Date today_local();
// Local time as text with a strftime format.
std::string local_time_text(const char* fmt, std::chrono::system_clock::time_point t);
// A local date and time "YYYY-MM-DD HH:MM:SS" (the form the copies keep their
// last sync in) as seconds since 1970; nullopt when the text is not one, or
// has more after it.
std::optional<std::time_t> parse_local_datetime(const std::string& text);
// The calendar fields of `t` on the local clock.
std::tm local_tm(std::chrono::system_clock::time_point t);
std::string local_time_text(const char* fmt);
// now() on the local clock as "YYYY-MM-DDTHH:MM:SS", the stamp the services
// keep in their records.
std::string now_text();
// now() on the local clock as "YYYY-MM-DD HH:MM:SS".
std::string local_datetime_now();
// today_local() as YYYY-MM-DD.
std::string today_iso();

}  // namespace zandrel::util
