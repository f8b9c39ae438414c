// Value conversion between Tally's texts and the system's values.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

namespace zandrel::tally {
namespace {

// Turns the texts Tally exchanges into numbers, units, ISO dates and flags, and ISO dates back
// into Tally's compact form. number_value and unit_of both rest on find_number, one taking the
// matched span and the other what follows it. tdate tries a fixed list of forms through try_form.
// Readers of Tally's answers report unusable text as zero or an empty string, whereas
// checked_tally_date, meant for dates going out, throws. The functions keep no state between
// calls.
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// The first match of -?\d[\d,]*\.?\d* : [start, end).
bool find_number(std::string_view s, size_t& start, size_t& end) {
    size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        if (!digit(s[i])) continue;
        // A minus counts only when it touches the first digit, so "- 5" reads as 5. For
        // "-1,250.50/Nos" the span is 0 to 9, that is "-1,250.50".
        start = (i > 0 && s[i - 1] == '-') ? i - 1 : i;
        size_t j = i + 1;
        while (j < n && (digit(s[j]) || s[j] == ',')) ++j;
        if (j < n && s[j] == '.') {
            ++j;
            while (j < n && digit(s[j])) ++j;
        }
        end = j;
        return true;
    }
    return false;
}

double parse_number_text(std::string_view m) {
    // Texts under 64 characters are copied to the stack without an allocation; longer ones go to
    // the string. Commas are dropped wherever they stand, so Indian grouping works too:
    // "1,25,000.50" becomes 125000.50.
    char buf[64];
    std::string big;
    size_t k = 0;
    bool fits = m.size() < sizeof(buf);
    if (!fits) big.reserve(m.size());
    for (char c : m) {
        if (c == ',') continue;
        if (fits) buf[k++] = c;
        else big += c;
    }
    const char* b = fits ? buf : big.data();
    const char* e = fits ? buf + k : big.data() + big.size();
    // "1." is a number; from_chars stops before a lone point, which is fine.
    double v = 0.0;
    auto r = std::from_chars(b, e, v);
    // from_chars leaves v untouched when the value is out of range, so strtod supplies the result
    // instead: infinity on overflow, or a value near zero on underflow.
    if (r.ec == std::errc::result_out_of_range) {
        std::string t(b, e);
        v = std::strtod(t.c_str(), nullptr);
    }
    return v;
}

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

bool valid_date(int y, int m, int d) {
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int dm = days[m - 1];
    // The Gregorian rule: 2000 is a leap year, 1900 is not.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) dm = 29;
    return d <= dm;
}

// Reads 1 or 2 digits (day, month) or exactly `exact` digits.
bool read_int(std::string_view s, size_t& i, int min_digits, int max_digits, int& out) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && digit(s[i]) && int(i - start) < max_digits) v = v * 10 + (s[i++] - '0');
    // On failure out is left unchanged, but i may have moved on; callers give up at that point, so
    // the position no longer matters.
    if (int(i - start) < min_digits) return false;
    out = v;
    return true;
}

// One strptime-like form: tokens 'd' day, 'm' month number, 'b' month name,
// 'Y' four-digit year, 'y' two-digit year; other characters literal.
std::string try_form(std::string_view s, std::string_view form) {
    size_t i = 0;
    int d = 0, m = 0, y = 0;
    for (char f : form) {
        switch (f) {
            case 'd':
                if (!read_int(s, i, 1, 2, d)) return {};
                break;
            case 'm':
                if (!read_int(s, i, 1, 2, m)) return {};
                break;
            case 'Y':
                if (!read_int(s, i, 4, 4, y)) return {};
                break;
            case 'y':
                if (!read_int(s, i, 2, 2, y)) return {};
                // The strptime pivot: 68 becomes 2068 and 69 becomes 1969.
                y += y <= 68 ? 2000 : 1900;
                break;
            case 'b': {
                // Just three letters are read, in either case. A full month name fails in the next
                // step, since "April" leaves an "i" where the form expects a dash.
                if (i + 3 > s.size()) return {};
                std::string mon = util::ascii_lower(s.substr(i, 3));
                m = 0;
                for (int k = 0; k < 12; ++k)
                    if (mon == kMonths[k]) m = k + 1;
                if (!m) return {};
                i += 3;
                break;
            }
            default:
                if (i >= s.size() || s[i] != f) return {};
                ++i;
        }
    }
    // The form must use up the whole text, so trailing characters reject it, and the date must
    // exist in the calendar.
    if (i != s.size() || !valid_date(y, m, d)) return {};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

}  // namespace

std::string escape(std::string_view s) { return util::escape_markup(s); }

std::string escape_attr(std::string_view s) {
    std::string out = escape(s);
    // Quotes matter only inside an attribute value, so they are handled on top of the ordinary
    // escaping, and text without them is returned directly.
    if (out.find('"') == std::string::npos) return out;
    return util::replace_all(std::move(out), "\"", "&quot;");
}

double number_value(std::string_view s) {
    size_t a, b;
    if (!find_number(s, a, b)) return 0.0;
    return parse_number_text(s.substr(a, b - a));
}

std::int64_t whole_number_value(std::string_view s) {
    double v = number_value(s);
    if (!std::isfinite(v)) return 0;
    // The bounds lie just inside the 64-bit limits, about 9.22e18, because casting a double beyond
    // them is undefined behaviour. Values past a bound saturate, and the fraction is cut toward
    // zero: -2.7 gives -2.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(std::trunc(v));
}

std::string unit_of(std::string_view s) {
    std::string t = util::trim(s);
    if (t.empty()) return {};
    size_t a, b;
    if (!find_number(t, a, b)) return {};
    std::string rest = util::trim(std::string_view(t).substr(b));
    // The part from an equals sign on is an equivalent in another unit: "10 Box = 120 Nos" gives
    // "Box", and "12.50/Nos" gives "Nos" once the slash is skipped. Text without a number has no
    // unit.
    size_t eq = rest.find('=');
    if (eq != std::string::npos) rest.resize(eq);
    rest = util::trim(rest);
    size_t k = 0;
    while (k < rest.size() && rest[k] == '/') ++k;
    return util::trim(std::string_view(rest).substr(k));
}

std::string tdate(std::string_view s) {
    std::string t = util::trim(s);
    if (t.empty()) return {};
    if (t.size() == 8) {
        bool all = true;
        for (char c : t) all = all && digit(c);
        if (all) return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
    }
    // The first form that fits wins, and day comes before month: "05-04-2024" is 5 April.
    // "5-Apr-24" fails the four-digit year and is caught by the second form as 2024-04-05.
    for (std::string_view form : {"d-b-Y", "d-b-y", "d-m-Y", "Y-m-d", "d/m/Y"}) {
        std::string r = try_form(t, form);
        if (!r.empty()) return r;
    }
    return {};
}

std::string to_tally_date(std::string_view s) { return util::replace_all(std::string(s), "-", ""); }

std::string checked_tally_date(std::string_view s) {
    // Empty input passes through as empty, so a caller can leave a date out without an exception.
    if (s.empty()) return {};
    std::string t = to_tally_date(s);
    // The original text is checked as well as the stripped one, so dashes are accepted only in the
    // ISO places: "2024-03-05" and "20240305" pass, "2024-3-05" does not.
    bool ok = t.size() == 8 && (s.size() == 8 || (s.size() == 10 && s[4] == '-' && s[7] == '-'));
    for (char c : t) ok = ok && digit(c);
    if (ok) ok = util::parse_yyyymmdd(t).has_value();
    if (!ok) throw ValidationError("Invalid date '" + std::string(s) + "': expected YYYY-MM-DD");
    return t;
}

bool is_field_name(std::string_view s) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Accepts 1 to 40 ASCII characters starting with a letter; dots, spaces and markup characters
    // are refused.
    if (s.empty() || s.size() > 40 || !letter(s[0])) return false;
    for (char c : s)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

bool yes(std::string_view s) { return util::ascii_lower(util::trim(s)) == "yes"; }

std::string txt(const XmlElement* el, std::string_view tag, std::string_view def) {
    if (!el) return std::string(def);
    const XmlElement* c = el->child(tag);
    // The default covers a missing element, a missing child and empty text. Text of spaces alone
    // is trimmed to an empty string and does not bring in the default.
    if (!c || c->text.empty()) return std::string(def);
    return util::trim(c->text);
}

std::string typed_txt(const XmlElement* el, std::string_view tag) {
    // Unlike txt, the text is returned untrimmed, so leading and trailing spaces survive.
    const XmlElement* c = el ? el->child(tag) : nullptr;
    return c ? c->text : std::string();
}

std::string name_of(const XmlElement& el) {
    // A non-empty NAME attribute takes precedence; an empty one falls through to the NAME child.
    for (const auto& [k, v] : el.attrs)
        if (k == "NAME" && !v.empty()) return v;
    return txt(&el, "NAME");
}

}  // namespace zandrel::tally
