/*
 * Handles UTF-8 text and the encodings built on it. The functions that need code points step
 * through the bytes with decode_one, which moves on by at least one byte even on bad input, so
 * their loops end. Those that build text from code points write it with append_utf8. Escaping,
 * base64 and hex work on plain bytes instead. Apart from the random generator kept per thread,
 * nothing is shared between calls.
 */
#include "util/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <random>

namespace zandrel::util {

namespace {

// Decodes one code point at s[i]; advances i. Invalid bytes give U+FFFD and
// advance by one.
char32_t decode_one(std::string_view s, size_t& i) {
    utf8proc_int32_t cp = 0;
    // The caller keeps i below s.size(). The remaining length is passed so that a sequence cut off
    // at the end counts as invalid instead of being read past the view.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<size_t>(n);
    return static_cast<char32_t>(cp);
}

size_t trim_front(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // The decoding moves a copy, so i still stands at the start of the first code point that
        // is no space.
        size_t j = i;
        char32_t cp = decode_one(s, j);
        if (!is_space_cp(cp)) break;
        i = j;
    }
    return i;
}

// The result is a byte offset: 0 when the text is all blank, and for "a b " it is 3, since the
// inner blank is passed over once b is seen. An invalid byte decodes to U+FFFD, which is no space,
// so it is kept.
size_t trim_back(std::string_view s) {
    // Walk forward remembering the end of the last non-space code point.
    size_t i = 0, end = 0;
    while (i < s.size()) {
        char32_t cp = decode_one(s, i);
        if (!is_space_cp(cp)) end = i;
    }
    return end;
}

// Applies f to each code point. ASCII takes a short path that writes one byte, so f must map ASCII
// to ASCII. The reserved size is only a first guess, as a mapped character may take a different
// number of bytes.
template <typename F>
std::string map_cp(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(f(c));
            ++i;
            continue;
        }
        size_t start = i;
        char32_t cp = decode_one(s, i);
        // A genuine U+FFFD in the text is three bytes long, so a step of one byte can only mean an
        // invalid byte.
        if (cp == 0xFFFD && i == start + 1) {
            out += s[start];  // keep invalid bytes as they are
            continue;
        }
        append_utf8(out, f(cp));
    }
    return out;
}

}  // namespace

bool is_space_cp(char32_t cp) {
    switch (cp) {
        case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
        case 0x1c: case 0x1d: case 0x1e: case 0x1f: case 0x85: case 0xa0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
            return true;
        default:
            // U+200B, the zero width space, lies just past this range and is not trimmed.
            return cp >= 0x2000 && cp <= 0x200a;
    }
}

std::string trim(std::string_view s) {
    size_t b = trim_front(s);
    std::string_view rest = s.substr(b);
    // The back is measured on what the front trim left, so an all-blank text gives an empty rest
    // and an empty result.
    return std::string(rest.substr(0, trim_back(rest)));
}
std::string ltrim(std::string_view s) { return std::string(s.substr(trim_front(s))); }
std::string rtrim(std::string_view s) { return std::string(s.substr(0, trim_back(s))); }

std::string lower(std::string_view s) {
    return map_cp(s, [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}
std::string upper(std::string_view s) {
    return map_cp(s, [](char32_t c) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))); });
}
// Bytes of multi-byte characters are all 0x80 or above, so they pass unchanged and the length
// stays the same.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
// Folding can lengthen a text: "ß" becomes "ss", which lower would leave alone. The library
// allocates the result with malloc, so it is copied and then released with free.
std::string casefold(std::string_view s) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), &out,
                          static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
    // Invalid UTF-8 makes the mapping fail with nothing to release; lower copes with such bytes
    // and keeps them.
    if (n < 0) return lower(s);
    std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    free(out);
    return r;
}
bool iequals(std::string_view a, std::string_view b) { return casefold(a) == casefold(b); }

// Gives one piece more than there are separators, empty ones included: "a,,b" at "," gives "a", ""
// and "b", and an empty text gives one empty piece. An empty separator would match everywhere
// without advancing, so the whole text comes back as one piece.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + sep.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    size_t p = 0;
    while ((p = s.find(from, p)) != std::string::npos) {
        s.replace(p, from.size(), to);
        // Stepping over the inserted text keeps it from being searched again; replacing "a" by
        // "aa" would otherwise never end.
        p += to.size();
    }
    return s;
}

std::string squeeze_space(std::string_view s) {
    std::string out;
    bool pending = false;
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = decode_one(s, i);
        if (is_space_cp(cp)) {
            pending = true;
            continue;
        }
        // The blank is written only once a later word arrives and something stands before it,
        // which drops blanks at both ends: "  a \t b " becomes "a b".
        if (pending && !out.empty()) out += ' ';
        pending = false;
        append_utf8(out, cp);
    }
    return out;
}

// Asks the library directly because decode_one gives U+FFFD both for a bad byte and for a real
// U+FFFD in the text.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

// An invalid byte grows from one byte to the three of U+FFFD, so the result can be longer than the
// space reserved.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) append_utf8(out, decode_one(s, i));
    return out;
}

// An invalid byte counts as one code point, in step with cp_cut and to_u32.
size_t cp_count(std::string_view s) {
    size_t n = 0, i = 0;
    while (i < s.size()) {
        decode_one(s, i);
        ++n;
    }
    return n;
}

// The result is a byte-for-byte prefix, with invalid bytes left as they are. When n exceeds the
// length, the whole text is returned.
std::string cp_cut(std::string_view s, size_t n) {
    size_t i = 0, k = 0;
    while (i < s.size() && k < n) {
        decode_one(s, i);
        ++k;
    }
    return std::string(s.substr(0, i));
}

// With n = 8, "hello big world" is walked as far as "hello b"; the last blank run began at byte 5,
// so the result is "hello…". With n = 10 the walk ends right after "big" and a blank follows, so
// "big" is kept and the result is exactly ten code points long.
std::string cut_at_word(std::string_view s, size_t n) {
    if (cp_count(s) <= n) return std::string(s);
    if (n == 0) return {};
    // Walk the first n - 1 code points (room for the ellipsis), remembering
    // where the last run of blanks before a word began.
    size_t i = 0, k = 0, word_end = 0;
    bool in_blank = false;
    while (i < s.size() && k < n - 1) {
        const size_t at = i;
        const bool blank = is_space_cp(decode_one(s, i));
        // Only the first blank of a run sets the mark, so no blanks are left before the ellipsis.
        // A run at the very start is ignored, as no word stands before it.
        if (blank && !in_blank && at > 0) word_end = at;
        in_blank = blank;
        ++k;
    }
    // The code point after the cut: a blank there means the cut falls
    // between words already.
    size_t next = i;
    // When the walk ended inside a blank run, the mark already stands at the run's start and must
    // stay there.
    if (i < s.size() && is_space_cp(decode_one(s, next))) word_end = in_blank ? word_end : i;
    std::string out(s.substr(0, word_end > 0 ? word_end : i));
    out += "\u2026";
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is always room enough.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) out += decode_one(s, i);
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The lead byte tells the length and each following byte carries six bits: U+20AC is written as E2
// 82 AC. Values above U+10FFFF have no encoding and are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        append_utf8(out, 0xFFFD);
    }
}

void for_each_codepoint(std::string_view s, const std::function<bool(char32_t)>& f) {
    size_t i = 0;
    while (i < s.size())
        if (!f(decode_one(s, i))) return;
}

// The library gives only the category, so the value comes from the distance to the start of the
// unbroken stretch of digits around cp.
int decimal_digit_value(char32_t cp) {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    auto nd = [](char32_t c) {
        return c <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
    };
    if (!nd(cp)) return -1;
    // Decimal digits stand in runs of ten starting with zero.
    char32_t start = cp;
    while (start > 0 && nd(start - 1)) --start;
    // Several runs can touch, hence the remainder: U+1D7D9 lies 11 places after U+1D7CE, where
    // five runs begin, and so has the value 1.
    return static_cast<int>((cp - start) % 10);
}

// Accepts the letter categories and the three number categories, so "²" and Roman numeral signs
// count, while combining marks and the underscore do not.
bool is_alnum_cp(char32_t cp) {
    if (cp > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string py_repr(std::string_view s) {
    bool has_sq = s.find('\'') != std::string_view::npos;
    bool has_dq = s.find('"') != std::string_view::npos;
    // A text holding both kinds of quote stays in single quotes, and its single quotes are escaped
    // below.
    char q = (has_sq && !has_dq) ? '"' : '\'';
    std::string out(1, q);
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp = decode_one(s, i);
        char buf[16];
        if (cp == '\\') out += "\\\\";
        else if (cp == static_cast<char32_t>(q)) { out += '\\'; out += q; }
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x20 || cp == 0x7f) { std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp)); out += buf; }
        else if (cp >= 0x80 && cp < 0xa0) { std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp)); out += buf; }
        else append_utf8(out, cp);
    }
    out += q;
    return out;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each. One byte left over gives two characters and
// "==", two give three characters and "=": "M" becomes "TQ==" and "Ma" becomes "TWE=".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    while (i + 2 < bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += kB64[v & 63];
        i += 3;
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += '=';
    }
    return out;
}

// Padding is required: "TQ==" gives "M", but "TQ" is refused. When the result is false, out may
// already hold the bytes decoded up to that point.
bool base64_decode(std::string_view text, std::string& out) {
    // As a lenient decoder does: characters outside the alphabet are skipped,
    // then the remaining length and padding must be right.
    std::string clean;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
            clean += c;
    out.clear();
    unsigned acc = 0;
    int bits = 0;
    // Characters in the current group of four, padding included; one data character carries only
    // six bits, too few for a byte, so padding cannot come before the second.
    size_t quad = 0;
    size_t pad = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
        char c = clean[i];
        if (c == '=') {
            // Padding may only finish the current group.
            if (quad < 2) return false;
            ++pad;
            ++quad;
            if (quad == 4) {
                // Anything after a completed padded group is an error.
                if (i + 1 != clean.size()) return false;
                return true;
            }
            continue;
        }
        if (pad) return false;
        int v = static_cast<int>(std::string_view(kB64).find(c));
        // Old bits simply shift out of the top of acc; only the lowest `bits` bits are still
        // waiting to be written.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
        quad = (quad + 1) % 4;
    }
    if (pad) return false;  // padding that did not finish a group
    return quad == 0;
}

std::string hex_lower(std::string_view bytes) {
    static const char h[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned loop variable matters: a negative char shifted right would give an index
    // outside the table.
    for (unsigned char c : bytes) {
        out += h[c >> 4];
        out += h[c & 15];
    }
    return out;
}

std::string uuid4_hex() {
    // One generator per thread needs no lock and is seeded once, on the thread's first call.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        std::uint64_t v = rng();
        for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    // The upper half of byte 6 is the version, so the 13th digit is 4. The top two bits of byte 8
    // are the variant 10, so the 17th digit is 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(b), 16));
}

// Each input character is looked at once, so the "&" of a reference just written is not escaped
// again. Text that is already escaped is escaped once more: "&lt;" becomes "&amp;lt;".
std::string escape_markup(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '>': out += "&gt;"; break;
            case '<': out += "&lt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&#x27;"; break;
            default: o += c;
        }
    }
    return o;
}

std::string counted(long long n, std::string_view one, std::string_view many) {
    std::string out = std::to_string(n) + " ";
    // Minus one takes the singular as well: "-1 day".
    if (n == 1 || n == -1) return out.append(one);
    if (!many.empty()) return out.append(many);
    return out.append(one).append("s");
}

}  // namespace zandrel::util
