/*
 * Turns local calendar fields into time points and can freeze util::clock() at one of them.
 */
#include <ctime>

#include "support/restore.hpp"

namespace zandrel::testing {

std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to mktime to decide whether daylight saving applies then.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

void set_local_clock(int y, int mo, int d, int h, int mi, int s) {
    const auto t = local_time(y, mo, d, h, mi, s);
    util::clock() = [t] { return t; };
}

}  // namespace zandrel::testing
