// Answer bytes to clean text: decoding whatever encoding Tally chose, removal
// of characters XML forbids, flattening of namespace prefixes.
#include <cstring>
#include <string>
#include <string_view>

#include "tally/tally_client.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::tally {
namespace {

// Windows code page 1252 for 0x80..0x9F; 0 marks the five undefined bytes.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char32_t cp1252(unsigned char b) {
    if (b < 0x80 || b >= 0xA0) return b;
    char32_t c = kCp1252High[b - 0x80];
    return c ? c : 0xFFFD;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts
// there (the Unicode Standard's table of well-formed byte sequences).
inline size_t utf8_seq_len(const unsigned char* s, size_t n, size_t i) {
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Offset of the first byte that is not part of well-formed UTF-8, or n.
size_t first_invalid_utf8(std::string_view sv, size_t from) {
    auto* s = reinterpret_cast<const unsigned char*>(sv.data());
    size_t n = sv.size(), i = from;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        size_t len = utf8_seq_len(s, n, i);
        if (!len) return i;
        i += len;
    }
    return n;
}

// UTF-8 with the code page 1252 fallback: every byte that is not part of a
// well-formed sequence becomes its code page 1252 character.
std::string decode_utf8_cp1252(std::string raw, size_t skip) {
    size_t bad = first_invalid_utf8(raw, skip);
    if (bad == raw.size()) {
        if (skip) raw.erase(0, skip);
        return raw;
    }
    auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    size_t n = raw.size();
    std::string out;
    out.reserve(n + n / 8);
    out.append(raw, skip, bad - skip);
    size_t i = bad;
    while (i < n) {
        size_t len = utf8_seq_len(s, n, i);
        if (len) {
            out.append(raw, i, len);
            i += len;
        } else {
            util::append_utf8(out, cp1252(s[i]));
            ++i;
        }
    }
    return out;
}

std::string decode_utf16(std::string_view raw, bool little) {
    std::string out;
    out.reserve(raw.size() / 2 + raw.size() / 4);
    size_t n = raw.size();
    auto unit = [&](size_t i) -> char32_t {
        unsigned char a = raw[i], b = raw[i + 1];
        return little ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
    };
    size_t i = 0;
    while (i + 1 < n) {
        char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                char32_t v = unit(i);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            util::append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            util::append_utf8(out, 0xFFFD);
        } else {
            util::append_utf8(out, u);
        }
    }
    if (i < n) util::append_utf8(out, 0xFFFD);  // a trailing odd byte
    return out;
}

// ---- cleaning --------------------------------------------------------------

bool hexdig(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexval(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Length of a character reference to a code point XML 1.0 forbids at s[i]
// ("&#..."), or 0. References to 9, 10 and 13 are allowed.
size_t bad_charref_len(std::string_view s, size_t i) {
    size_t j = i + 2, n = s.size();
    bool hex = false;
    if (j < n && (s[j] == 'x' || s[j] == 'X')) {
        hex = true;
        ++j;
    }
    size_t digits_start = j;
    while (j < n && (hex ? hexdig(s[j]) : (s[j] >= '0' && s[j] <= '9'))) ++j;
    if (j == digits_start || j >= n || s[j] != ';') return 0;
    size_t k = digits_start;
    while (k + 1 < j && s[k] == '0') ++k;  // keep one digit at least
    if (j - k > 2) return 0;
    int v = 0;
    for (size_t m = k; m < j; ++m) v = v * (hex ? 16 : 10) + hexval(s[m]);
    bool bad = v <= 8 || v == 11 || v == 12 || (v >= 14 && v <= 31);
    return bad ? j + 1 - i : 0;
}

inline bool is_bad_char(unsigned char c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F); }

// End (one past ">") of a tag at s[i] == '<' that holds ":" or "xmlns"
// before the next "<" or ">", or 0 when none matches there.
size_t ns_tag_end(std::string_view s, size_t i) {
    size_t n = s.size();
    if (i + 1 < n && (s[i + 1] == '!' || s[i + 1] == '?')) return 0;
    // The look-ahead: a colon or "xmlns" before the next < or >.
    bool found = false;
    for (size_t j = i + 1; j < n && s[j] != '<' && s[j] != '>'; ++j) {
        if (s[j] == ':' || (s[j] == 'x' && s.compare(j, 5, "xmlns") == 0)) {
            found = true;
            break;
        }
    }
    if (!found) return 0;
    size_t j = i + 1;
    bool any = false;
    while (j < n) {
        char c = s[j];
        if (c == '"' || c == '\'') {
            size_t close = s.find(c, j + 1);
            if (close == std::string_view::npos) return 0;
            j = close + 1;
            any = true;
        } else if (c == '<') {
            return 0;
        } else if (c == '>') {
            return any ? j + 1 : 0;
        } else {
            ++j;
            any = true;
        }
    }
    return 0;
}

inline bool name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c >= 0x80;
}
inline bool space_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c >= 0x80; }

// Whether the rewriting of a matched tag can change it at all: a namespace
// declaration, or a colon that may stand in a prefixed tag or attribute name.
// Errs on the side of "may" (non-ASCII bytes count as both letters and
// spaces), so that only plainly unchanged tags skip the patterns.
bool tag_may_change(std::string_view t) {
    if (t.find("xmlns") != std::string_view::npos) return true;
    for (size_t c = t.find(':'); c != std::string_view::npos; c = t.find(':', c + 1)) {
        size_t j = c;
        while (j > 0 && name_byte(static_cast<unsigned char>(t[j - 1]))) --j;
        if (j == c) continue;  // no name before the colon
        // A prefixed element name at the start: "<p:" or "</p:".
        if (j == 1 || (j == 2 && t[1] == '/')) return true;
        // A prefixed attribute name: white space, name, colon, name, blanks, "=".
        if (!space_byte(static_cast<unsigned char>(t[j - 1]))) continue;
        size_t k = c + 1;
        while (k < t.size() && name_byte(static_cast<unsigned char>(t[k]))) ++k;
        if (k == c + 1) continue;
        while (k < t.size() && space_byte(static_cast<unsigned char>(t[k]))) ++k;
        if (k < t.size() && t[k] == '=') return true;
    }
    return false;
}

const util::Regex& xmlns_re() {
    static const util::Regex re(R"(\s+xmlns(?::[\w.\-]+)?\s*=\s*("[^"]*"|'[^']*'))", util::Regex::kUnicodeClasses);
    return re;
}
const util::Regex& pfx_tag_re() {
    static const util::Regex re(R"(^<(/?)([A-Za-z_][\w.\-]*):)", util::Regex::kUnicodeClasses);
    return re;
}
const util::Regex& pfx_attr_re() {
    static const util::Regex re(R"((\s)([A-Za-z_][\w.\-]*):([A-Za-z_][\w.\-]*)(\s*=))", util::Regex::kUnicodeClasses);
    return re;
}

}  // namespace

std::string fix_tag(std::string_view tag) {
    std::string t = xmlns_re().replace(tag, "");
    if (auto m = pfx_tag_re().search(t)) {
        std::string rep = "<" + m->str(1) + m->str(2) + "_";
        t = rep + t.substr(m->end());
    }
    return pfx_attr_re().replace(t, "$1$2_$3$4");
}

std::string decode_reply(std::string raw) {
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    size_t n = raw.size();
    if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) return decode_utf8_cp1252(std::move(raw), 3);
    if (n >= 2 && s[0] == 0xFF && s[1] == 0xFE) return decode_utf16(std::string_view(raw).substr(2), true);
    if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF) return decode_utf16(std::string_view(raw).substr(2), false);
    size_t head = n < 4000 ? n : 4000;
    if (head >= 4) {
        size_t even = 0, odd = 0;
        for (size_t i = 0; i < head; ++i)
            if (s[i] == 0) (i % 2 ? odd : even)++;
        double half = double(head / 2);
        std::string_view cut(raw.data(), n - (n % 2));
        if (odd > 0.3 * half && even < 0.05 * half) return decode_utf16(cut, true);
        if (even > 0.3 * half && odd < 0.05 * half) return decode_utf16(cut, false);
    }
    return decode_utf8_cp1252(std::move(raw), 0);
}

std::string clean_xml(std::string text) {
    // 1. Byte-order marks at the start.
    size_t lead = 0;
    while (text.compare(lead, 3, "\xEF\xBB\xBF") == 0) lead += 3;
    if (lead) text.erase(0, lead);

    // 2. Character references to forbidden code points.
    if (text.find("&#") != std::string::npos) {
        std::string out;
        out.reserve(text.size());
        size_t last = 0, pos = 0;
        while ((pos = text.find("&#", pos)) != std::string::npos) {
            size_t len = bad_charref_len(text, pos);
            if (len) {
                out.append(text, last, pos - last);
                last = pos + len;
                pos = last;
            } else {
                pos += 1;
            }
        }
        if (last) {
            out.append(text, last, std::string::npos);
            text.swap(out);
        }
    }

    // 3. Raw control characters XML forbids (removed in place).
    {
        auto* p = text.data();
        size_t n = text.size(), w = 0;
        size_t r = 0;
        while (r < n && !is_bad_char(static_cast<unsigned char>(p[r]))) ++r;
        if (r < n) {
            w = r;
            for (; r < n; ++r)
                if (!is_bad_char(static_cast<unsigned char>(p[r]))) p[w++] = p[r];
            text.resize(w);
        }
    }

    // 4. Namespace prefixes and declarations inside tags.
    if (text.find(':') == std::string::npos && text.find("xmlns") == std::string::npos) return text;
    std::string out;
    size_t last = 0, pos = 0;
    bool changed = false;
    while ((pos = text.find('<', pos)) != std::string::npos) {
        size_t end = ns_tag_end(text, pos);
        if (!end) {
            ++pos;
            continue;
        }
        std::string_view tag = std::string_view(text).substr(pos, end - pos);
        if (!tag_may_change(tag)) {
            pos = end;
            continue;
        }
        std::string fixed = fix_tag(tag);
        if (fixed == tag) {
            pos = end;
            continue;
        }
        if (!changed) {
            out.reserve(text.size());
            changed = true;
        }
        out.append(text, last, pos - last);
        out += fixed;
        last = pos = end;
    }
    if (!changed) return text;
    out.append(text, last, std::string::npos);
    return out;
}

}  // namespace zandrel::tally
