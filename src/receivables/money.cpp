/*
 * Prepares phone numbers, link text and dates for the receivables messages. A raw number is
 * reduced to its digits by clean_mobile, and wa_link joins such a number and a quoted text into a
 * chat link.
 */
#include <cmath>
#include <cstdio>

#include "receivables/business.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::business {

std::string clean_mobile(std::string_view m) {
    if (m.empty()) return "";
    // Only the first of several numbers is used; the digits are taken from the part before the
    // first separator.
    auto cut = m.find_first_of(",/;");
    std::string_view head = m.substr(0, cut);
    std::string d;
    util::for_each_codepoint(head, [&](char32_t c) {
        int v = util::decimal_digit_value(c);
        if (v >= 0) d += static_cast<char>('0' + v);
        return true;
    });
    // Ten digits gain the country code 91, and eleven with a leading 0 swap the 0 for it. Other
    // lengths from ten up stay as they are; fewer than ten give an empty string.
    if (d.size() == 10) return "91" + d;
    if (d.size() == 11 && d[0] == '0') return "91" + d.substr(1);
    if (d.size() == 12 && d.rfind("91", 0) == 0) return d;
    if (d.size() >= 10) return d;
    return "";
}

std::string clean_mobile(const Json& m) {
    if (m.is_null()) return "";
    if (m.is_string()) return clean_mobile(m.get<std::string>());
    if (m.is_number_integer()) {
        // A stored 0 means no number.
        if (m.get<long long>() == 0) return "";
        return clean_mobile(m.dump());
    }
    if (m.is_number()) {
        double d = m.get<double>();
        if (d == 0) return "";
        return clean_mobile(util::shortest(d));
    }
    if (m.is_boolean()) return "";
    return clean_mobile(m.dump());
}

std::string url_quote(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // Works byte by byte: 0xE2 becomes %E2, the high half first.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string wa_link(std::string_view mobile, std::string_view text) {
    return std::string(kWaBase) + std::string(mobile) + "?text=" + url_quote(text);
}

util::Date iso_date(std::string_view s) {
    auto d = util::parse_iso(s);
    if (!d) throw ValueError("Invalid isoformat string: " + util::py_repr(s));
    return *d;
}

std::pair<util::Date, util::Date> fy_range(util::Date d, int start_month) {
    using namespace std::chrono;
    int y = static_cast<int>(d.year());
    // With start month 4, 10 February 2025 belongs to the year from 1 April 2024 to 31 March 2025.
    if (static_cast<int>(static_cast<unsigned>(d.month())) < start_month) --y;
    year_month_day start{year{y}, month{static_cast<unsigned>(start_month)}, day{1}};
    year_month_day next{year{y + 1}, month{static_cast<unsigned>(start_month)}, day{1}};
    return {start, util::add_days(next, -1)};
}

}  // namespace zandrel::business
