#pragma once
// The calendar fields of a moment, in the local time zone or in UTC, without
// the shared buffer of std::localtime (which another thread may overwrite).
// Header-only, so the lowest layer (util) can use it too.
#include <ctime>

namespace zandrel::platform {

inline std::tm local_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::localtime_s(&tm, &t);
#else
    ::localtime_r(&t, &tm);
#endif
    return tm;
}

inline std::tm utc_tm(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::gmtime_s(&tm, &t);
#else
    ::gmtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace zandrel::platform
