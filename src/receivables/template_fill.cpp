/*
 * Fills a template in one pass from left to right, copying plain text and replacing each braced
 * field. fill_template cuts a field into name, conversion and specification, looks the name up and
 * has parse_spec turn the specification into a Spec. A text value, or any converted value, then
 * goes through format_text and an unconverted integer through format_int; both finish in pad.
 * Parsing checks only the shape of a specification, while the two formatters reject what does not
 * suit their kind of value. The first error throws, so a partly filled text is never returned.
 */
#include "receivables/template_fill.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/text.hpp"

namespace zandrel::business {
namespace {

[[noreturn]] void value_error(const std::string& m) { throw TemplateError(TemplateError::Value, m); }

// One parsed specification. A zero character or -1 means the part was not given, which lets the
// formatters tell an absent precision from a precision of 0.
struct Spec {
    std::string fill = " ";
    char align = 0;  // '<', '>', '^', '='
    char sign = 0;
    bool alt = false;
    int width = -1;
    char grouping = 0;
    int precision = -1;
    char type = 0;
};

// Reads digits from i and moves i past them; -1 means there were none, which differs from a
// written 0.
int read_int(std::string_view s, size_t& i) {
    int v = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        // Checked after each digit, so v is at most 100000 before the next multiplication and the
        // int cannot overflow.
        if (v > 100000) value_error("Too many decimal digits in format string");
        ++i;
    }
    return i == start ? -1 : v;
}

bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

Spec parse_spec(std::string_view s) {
    Spec sp;
    size_t i = 0;
    // fill may be any code point followed by an alignment character
    if (!s.empty()) {
        // The lead byte gives the length of the first UTF-8 character, so a fill such as a
        // three-byte currency sign is taken whole and the alignment is looked for right after it.
        size_t cp_len = 1;
        unsigned char c0 = static_cast<unsigned char>(s[0]);
        if (c0 >= 0xF0) cp_len = 4;
        else if (c0 >= 0xE0) cp_len = 3;
        else if (c0 >= 0xC0) cp_len = 2;
        // The fill form is tried first: in ">>8" the first ">" is the fill and the second the
        // alignment, while "<5" falls to the branch below and keeps the blank fill.
        if (s.size() > cp_len && is_align(s[cp_len])) {
            sp.fill = std::string(s.substr(0, cp_len));
            sp.align = s[cp_len];
            i = cp_len + 1;
        } else if (is_align(s[0])) {
            sp.align = s[0];
            i = 1;
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = s[i++];
    if (i < s.size() && s[i] == '#') sp.alt = true, ++i;
    // A leading 0 means zeros between sign and digits, but an explicit alignment wins: "<05" still
    // pads with blanks on the right.
    if (i < s.size() && s[i] == '0') {
        if (!sp.align) sp.fill = '0', sp.align = '=';
        ++i;
    }
    sp.width = read_int(s, i);
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = s[i++];
    if (i < s.size() && s[i] == '.') {
        ++i;
        sp.precision = read_int(s, i);
        if (sp.precision < 0) value_error("Format specifier missing precision");
    }
    // Only the one type character may be left. Parts in the wrong order end up here too, such as
    // the width in ",10".
    if (s.size() - i > 1) value_error("Invalid format specifier '" + std::string(s) + "'");
    if (i < s.size()) sp.type = s[i];
    return sp;
}

// Widens body to the wanted width and never shortens it. sign_len is the number of leading bytes
// that "=" keeps in front of the fill.
std::string pad(const std::string& body, const Spec& sp, char default_align, size_t sign_len = 0) {
    size_t n = util::cp_count(body);
    if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) return body;
    size_t extra = static_cast<size_t>(sp.width) - n;
    auto rep = [&](size_t k) {
        std::string r;
        for (size_t j = 0; j < k; ++j) r += sp.fill;
        return r;
    };
    char a = sp.align ? sp.align : default_align;
    if (a == '<') return body + rep(extra);
    if (a == '>') return rep(extra) + body;
    // An odd remainder goes to the right: 5 extra places become 2 before and 3 after.
    if (a == '^') return rep(extra / 2) + body + rep(extra - extra / 2);
    // For -42 with "06" the body is "-42" and sign_len 1, so three zeros go after the sign:
    // "-00042".
    return body.substr(0, sign_len) + rep(extra) + body.substr(sign_len);  // '='
}

// Places a separator wherever the digits still to come are a multiple of `every`: "1234567" by 3
// gives "1,234,567". It expects bare digits, without sign or prefix.
std::string group(const std::string& digits, char sep, size_t every) {
    std::string out;
    size_t n = digits.size();
    for (size_t j = 0; j < n; ++j) {
        if (j && (n - j) % every == 0) out += sep;
        out += digits[j];
    }
    return out;
}

std::string format_text(const std::string& v, const Spec& sp) {
    if (sp.type && sp.type != 's') value_error(std::string("Unknown format code '") + sp.type + "' for object of type 'str'");
    if (sp.sign) value_error("Sign not allowed in string format specifier");
    if (sp.alt) value_error("Alternate form (#) not allowed in string format specifier");
    // This also rejects a zero-led width without an alignment, such as "05", because parse_spec
    // turns that into "=".
    if (sp.align == '=') value_error("'=' alignment not allowed in string format specifier");
    if (sp.grouping) value_error(std::string("Cannot specify '") + sp.grouping + "' with 's'.");
    // For text the precision is a maximum length, applied before padding: "abcdef" with "5.3"
    // becomes "abc" and two blanks.
    std::string body = sp.precision >= 0 ? util::cp_cut(v, static_cast<size_t>(sp.precision)) : v;
    return pad(body, sp, '<');
}

std::string format_int(std::int64_t v, const Spec& sp) {
    char t = sp.type ? sp.type : 'd';
    std::string digits;
    std::string prefix;
    bool neg = v < 0;
    // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude does
    // not fit the signed type.
    std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    switch (t) {
        case 'd': case 'n': case 'b': case 'o': case 'x': case 'X': case 'c': {
            if (sp.precision >= 0) value_error("Precision not allowed in integer format specifier");
            // A character is padded on the right by default, like text, and returns early because
            // sign, prefix and digits do not apply.
            if (t == 'c') {
                if (sp.sign) value_error("Sign not allowed with integer format specifier 'c'");
                if (v < 0 || v > 0x10FFFF) value_error("%c arg not in range(0x110000)");
                std::string s;
                util::append_utf8(s, static_cast<char32_t>(v));
                return pad(s, sp, '<');
            }
            if (t == 'n' && sp.grouping) value_error("Cannot specify ',' with 'n'.");
            // Commas are for decimal only; "_" also works for the other bases, where it groups by
            // 4 instead of 3.
            if (sp.grouping == ',' && t != 'd') value_error(std::string("Cannot specify ',' with '") + t + "'.");
            int base = t == 'b' ? 2 : t == 'o' ? 8 : (t == 'x' || t == 'X') ? 16 : 10;
            const char* dig = t == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            // The body runs at least once, so zero gives "0" and not an empty text.
            do {
                digits.insert(digits.begin(), dig[mag % base]);
                mag /= base;
            } while (mag);
            if (sp.grouping) digits = group(digits, sp.grouping, base == 10 ? 3 : 4);
            if (sp.alt && base != 10) prefix = std::string("0") + (t == 'b' ? "b" : t == 'o' ? "o" : t == 'X' ? "X" : "x");
            break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%': {
            double d = static_cast<double>(v) * (t == '%' ? 100.0 : 1.0);
            int prec = sp.precision >= 0 ? sp.precision : 6;
            // snprintf has no percent type, so "%" is printed as "f" after scaling by 100 and the
            // sign is appended below: 5 with ".0%" gives "500%".
            char fmt[8] = {'%', '.', '*', t == '%' ? 'f' : t, 0};
            char buf[512];
            std::snprintf(buf, sizeof buf, fmt, prec, std::abs(d));
            digits = buf;
            if (sp.grouping) {
                // Only the digits before the first other character are grouped, so "1234567.50"
                // becomes "1,234,567.50" and an exponent stays as it is.
                auto dot = digits.find_first_not_of("0123456789");
                std::string whole = digits.substr(0, dot);
                digits = group(whole, sp.grouping, 3) + (dot == std::string::npos ? "" : digits.substr(dot));
            }
            if (t == '%') digits += '%';
            break;
        }
        default:
            value_error(std::string("Unknown format code '") + t + "' for object of type 'int'");
    }
    std::string sign = neg ? "-" : sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "";
    // Sign and base prefix stay together ahead of "=" padding: 255 with "#06x" has the lead "0x"
    // and becomes "0x00ff".
    std::string lead = sign + prefix;
    return pad(lead + digits, sp, '>', lead.size());
}

// Turns a value into text for !s, !r or !a. An integer gives its plain decimal digits for all
// three; for text, !a is the !r form with each character above 0x7F escaped by the shortest of the
// three forms that holds it.
std::string convert(const TemplateValue& v, char conv) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (conv == 's') return *s;
        std::string r = util::py_repr(*s);
        if (conv == 'a') {
            std::string out;
            util::for_each_codepoint(r, [&](char32_t c) {
                char buf[16];
                if (c < 0x80) out += static_cast<char>(c);
                else if (c <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(c)), out += buf;
                else if (c <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c)), out += buf;
                else std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(c)), out += buf;
                return true;
            });
            return out;
        }
        return r;
    }
    return std::to_string(std::get<std::int64_t>(v));
}

}  // namespace

std::string fill_template(std::string_view tpl, const TemplateValues& values) {
    std::string out;
    size_t i = 0, n = tpl.size();
    while (i < n) {
        char c = tpl[i];
        if (c == '}') {
            if (i + 1 < n && tpl[i + 1] == '}') {
                out += '}';
                i += 2;
                continue;
            }
            value_error("Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && tpl[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        // A field up to its closing brace; braces inside it are not allowed.
        size_t j = i + 1;
        while (j < n && tpl[j] != '}') {
            if (tpl[j] == '{') value_error("Nested fields are not allowed in a template");
            ++j;
        }
        // A brace at the very end of the template gets a different message from a field that was
        // begun but not closed.
        if (j >= n) value_error(i + 1 >= n ? "Single '{' encountered in format string" : "expected '}' before end of string");
        std::string_view field = tpl.substr(i + 1, j - i - 1);
        i = j + 1;
        // The first "!" or ":" ends the name, so either character may still occur later, inside
        // the specification.
        size_t cut = field.find_first_of("!:");
        std::string_view name = field.substr(0, cut);
        char conv = 0;
        std::string_view spec;
        if (cut != std::string_view::npos) {
            if (field[cut] == '!') {
                if (cut + 1 >= field.size()) value_error("end of string while looking for conversion specifier");
                conv = field[cut + 1];
                if (cut + 2 < field.size() && field[cut + 2] != ':') value_error("expected ':' after conversion specifier");
                if (conv != 's' && conv != 'r' && conv != 'a')
                    value_error(std::string("Unknown conversion specifier ") + conv);
                // In "name!r:>10" the cut is at "!", the conversion one further and the colon two
                // further, so the specification ">10" starts at cut + 3.
                if (cut + 2 < field.size()) spec = field.substr(cut + 3);
            } else {
                spec = field.substr(cut + 1);
            }
        }
        // Empty and all-digit names are refused before the lookup, so a value stored under a name
        // like "0" cannot be reached.
        if (name.empty() || name.find_first_not_of("0123456789") == std::string_view::npos) {
            std::string idx = name.empty() ? "0" : std::string(name);
            throw TemplateError(TemplateError::Index,
                                "Replacement index " + idx + " out of range for positional args tuple");
        }
        size_t sub = name.find_first_of(".[");
        std::string key(name.substr(0, sub));
        const TemplateValue* value = nullptr;
        // The loop does not stop at a match, so the last of several entries with the same name
        // wins.
        for (const auto& [k, v] : values)
            if (k == key) value = &v;
        if (!value) throw TemplateError(TemplateError::Key, util::py_repr(key));
        // Checked after the lookup: "x.y" reports a Key error when x is unknown and this Value
        // error when x is known.
        if (sub != std::string_view::npos)
            value_error("Only plain names are allowed in a template field: {" + std::string(name) + "}");
        Spec sp = parse_spec(spec);
        // A conversion makes even an integer text, so it then follows the text rules: "{n!s:,}" is
        // refused where "{n:,}" is accepted.
        if (conv) {
            out += format_text(convert(*value, conv), sp);
        } else if (const auto* s = std::get_if<std::string>(value)) {
            out += format_text(*s, sp);
        } else {
            out += format_int(std::get<std::int64_t>(*value), sp);
        }
    }
    return out;
}

}  // namespace zandrel::business
