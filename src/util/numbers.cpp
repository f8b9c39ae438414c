#include "util/numbers.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utf8proc.h>

#include "util/text.hpp"

namespace zandrel::util {

namespace {
// What stands in place of an amount that is not finite (an infinity or NaN
// from a division by zero upstream): a dash, so no page or message shows
// "Infinity" cut into digit groups ("I,nf,in,ity") or a figure that is not one.
constexpr const char* kNoAmount = "\u2014";
constexpr const char* kRupee = "\u20b9";
}  // namespace

std::string two_digits(int n) { return (n >= 0 && n < 10 ? "0" : "") + std::to_string(n); }

std::string fixed(double x, int n) {
    if (!std::isfinite(x)) return shortest(x);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", n, x);
    return buf;
}

double round_half_even(double x, int n) {
    if (!std::isfinite(x)) return x;
    // The common case without formatting text: scaled by 10^n, a value
    // below 2^40 is off its true value by less than 2^-13, so one that lies
    // more than a thousandth away from a tie rounds to the nearest whole
    // number, and that number divided by 10^n is the double the text route
    // reads back (division rounds correctly, as the reading does).
    static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (n >= 0 && n <= 8) {
        const double y = x * kPow10[n];
        if (std::fabs(y) < 1099511627776.0) {
            const double f = y - std::floor(y);
            if (std::fabs(f - 0.5) > 1e-3) {
                const double r = std::nearbyint(y) / kPow10[n];
                return r == 0.0 ? 0.0 : r;
            }
        }
    }
    // glibc's printf rounds the exact binary value with ties to even; that is
    // exactly the rounding money wants, so format and read back.
    std::string s = fixed(x, n);
    double r = std::strtod(s.c_str(), nullptr);
    if (r == 0.0) r = 0.0;  // no negative zero
    return r;
}

double round_paisa(double x) { return round_half_even(x, 2); }

std::int64_t paise(double x) {
    // Past 2^53 / 100 a hundredfold double no longer holds every whole paisa.
    if (!std::isfinite(x) || std::fabs(x) > 9e13) throw std::invalid_argument("not an amount of money: " + shortest(x));
    return std::llround(round_paisa(x) * 100);
}

std::int64_t paise_apart(double a, double b) {
    const std::int64_t gap = paise(a) - paise(b);
    return gap < 0 ? -gap : gap;
}

std::string shortest(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    // Find the shortest significant digits that round-trip, then lay them out
    // as Python's repr does: exponent form below 1e-4 and from 1e16.
    char digits[64];
    auto res = std::to_chars(digits, digits + sizeof digits, x, std::chars_format::scientific);
    std::string sci(digits, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp10 = std::atoi(sci.c_str() + epos + 1);
    std::string ds;
    for (char c : mant)
        if (c != '.') ds += c;
    while (ds.size() > 1 && ds.back() == '0') ds.pop_back();
    std::string out = neg ? "-" : "";
    if (exp10 < -4 || exp10 >= 16) {
        out += ds.substr(0, 1);
        if (ds.size() > 1) out += '.' + ds.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += eb;
    } else if (exp10 < 0) {
        out += "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + ds;
    } else {
        size_t intlen = static_cast<size_t>(exp10) + 1;
        if (ds.size() <= intlen) {
            out += ds + std::string(intlen - ds.size(), '0') + ".0";
        } else {
            out += ds.substr(0, intlen) + "." + ds.substr(intlen);
        }
    }
    return out;
}

std::string plain_number(double x) {
    if (std::isfinite(x) && std::floor(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    return shortest(x);
}

std::string general(double x, int precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, x);
    return buf;
}

std::string group_indian_digits(std::string_view d) {
    // The words fixed() writes for infinities and NaN are not digits to group.
    if (d.find_first_not_of("0123456789") != std::string_view::npos) return kNoAmount;
    if (d.size() <= 3) return std::string(d);
    std::string head(d.substr(0, d.size() - 3));
    std::string out;
    size_t first = head.size() % 2;
    if (first) out += head.substr(0, first);
    for (size_t i = first; i < head.size(); i += 2) {
        if (!out.empty()) out += ',';
        out += head.substr(i, 2);
    }
    return out + "," + std::string(d.substr(d.size() - 3));
}

std::string indian(double x, int decimals) {
    if (!std::isfinite(x)) return kNoAmount;
    std::string s = fixed(round_half_even(x, decimals), decimals);
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.erase(0, 1);
    auto dot = s.find('.');
    std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot);
    std::string out = group_indian_digits(whole) + frac;
    bool zero = out.find_first_not_of("0.,") == std::string::npos;
    return (neg && !zero ? "-" : "") + out;
}

std::string indian_signed(double x, int decimals) {
    if (!std::isfinite(x)) return kNoAmount;
    return (x < 0 ? "-" : "") + indian(std::fabs(x), decimals);
}

std::string indian_truncated(double x) { return indian(std::trunc(x), 0); }

std::string rupees_whole(double x) {
    if (!std::isfinite(x)) return std::string(kRupee) + kNoAmount;
    return (x < 0 ? "-" : "") + std::string(kRupee) + indian(std::fabs(x), 0);
}

std::string rupees(double x) {
    if (!std::isfinite(x)) return std::string(kRupee) + kNoAmount;
    const std::string figure = indian(std::fabs(x), 2);
    const bool zero = figure.find_first_not_of("0.,") == std::string::npos;
    std::string out = x < 0 && !zero ? "-" : "";
    out += kRupee;
    out += figure;
    return out;
}

std::string grouped(double x, int decimals) {
    std::string s = fixed(x, decimals);
    // Infinity and NaN stay whole words: their letters are not digits.
    if (!std::isfinite(x)) return s;
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.erase(0, 1);
    auto dot = s.find('.');
    std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
    std::string out;
    for (size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    if (dot != std::string::npos) out += s.substr(dot);
    return (neg ? "-" : "") + out;
}

std::optional<std::uint64_t> parse_unsigned_any_script(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool any = false;
    for_each_codepoint(t, [&](char32_t cp) {
        int d = decimal_digit_value(cp);
        if (d < 0) { any = false; return false; }
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 10) { any = false; return false; }
        v = v * 10 + static_cast<std::uint64_t>(d);
        any = true;
        return true;
    });
    if (!any) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    const char* b = t.data();
    if (*b == '+') ++b;
    double v = 0;
    auto res = std::from_chars(b, t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

void ExactSum::add(double v) {
    double t = sum_ + v;
    if (std::fabs(sum_) >= std::fabs(v))
        comp_ += (sum_ - t) + v;
    else
        comp_ += (v - t) + sum_;
    sum_ = t;
}

}  // namespace zandrel::util
