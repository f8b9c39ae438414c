/*
 * Turns bytes received over HTTP into UTF-8 strings and builds the value of a download's file name
 * header. Bodies have two entry points: decode_body works out the encoding and falls back step by
 * step, while decode_json_body takes UTF-8 or UTF-16 with a byte order mark and throws
 * ValidationError for the rest. Both go through utf16_to_utf8, whose `strict` flag chooses between
 * throwing and writing U+FFFD. Query strings are split by parse_query first and decoded by
 * form_unquote after. Nothing here changes between calls, so the functions need no order.
 */
#include "web/http_text.hpp"

#include <cstdint>

#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::web {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The -1 for a character that is no hex digit is what form_unquote tests to leave a malformed
// escape as it stands.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string strip_leading_bom(std::string s) {
    static const std::string bom = "\xEF\xBB\xBF";
    // Moves on only after a full match, so `i` never passes the end, where compare would throw.
    // Two marks before "a" give i = 6 and leave "a".
    size_t i = 0;
    while (s.compare(i, bom.size(), bom) == 0) i += bom.size();
    return i ? s.substr(i) : s;
}

}  // namespace

// Positions in the error texts count bytes of `b`, so they start after a byte order mark the
// caller has cut off.
std::string utf16_to_utf8(std::string_view b, bool le, bool strict) {
    std::string out;
    out.reserve(b.size());
    size_t n = b.size() / 2;
    // Builds the number from single bytes, so the result depends on `le` and not on the byte order
    // of the machine.
    auto unit = [&](size_t i) -> uint16_t {
        auto lo = static_cast<unsigned char>(b[2 * i + (le ? 0 : 1)]);
        auto hi = static_cast<unsigned char>(b[2 * i + (le ? 1 : 0)]);
        return static_cast<uint16_t>(hi << 8 | lo);
    };
    const char* codec = le ? "'utf-16-le' codec" : "'utf-16-be' codec";
    for (size_t i = 0; i < n; ++i) {
        uint16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                uint16_t v = unit(i + 1);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    // Each half of the pair carries 10 bits: D83D DE00 gives 0x10000 + (0x3D <<
                    // 10) + 0x200 = U+1F600. The extra step of `i` keeps the low half from being
                    // read again as a lone one.
                    util::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
                    ++i;
                    continue;
                }
            }
            if (strict)
                throw ValidationError(std::string(codec) + " can't decode bytes in position " +
                                      std::to_string(2 * i) + "-" + std::to_string(2 * i + 1) +
                                      ": illegal UTF-16 surrogate");
            // Only the high half is used up here; the unit after it is decoded on its own in the
            // next turn, so a normal character there is kept.
            util::append_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            if (strict)
                throw ValidationError(std::string(codec) + " can't decode bytes in position " +
                                      std::to_string(2 * i) + "-" + std::to_string(2 * i + 1) +
                                      ": illegal encoding");
            util::append_utf8(out, kReplacement);
        } else {
            util::append_utf8(out, u);
        }
    }
    // `n` was rounded down, so an odd last byte has not been looked at yet.
    if (b.size() % 2) {
        if (strict)
            throw ValidationError(std::string(codec) + " can't decode byte in position " +
                                  std::to_string(b.size() - 1) + ": truncated data");
        util::append_utf8(out, kReplacement);
    }
    return out;
}

std::optional<std::string> cp1252_to_utf8(std::string_view bytes, bool replace) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // Outside 0x80..0x9F the byte value is the code point itself; inside, the table decides,
        // so 0x80 becomes U+20AC.
        if (c < 0x80 || c >= 0xA0) {
            util::append_utf8(out, c);
        } else {
            char32_t cp = kCp1252High[c - 0x80];
            if (cp == 0) {
                if (!replace) return std::nullopt;
                cp = kReplacement;
            }
            util::append_utf8(out, cp);
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Cannot fail, as each byte is its own code point: 0xE9 becomes U+00E9, two bytes in UTF-8.
    for (unsigned char c : bytes) util::append_utf8(out, c);
    return out;
}

std::string decode_body(std::string_view raw) {
    if (raw.size() >= 2) {
        auto b0 = static_cast<unsigned char>(raw[0]), b1 = static_cast<unsigned char>(raw[1]);
        if (b0 == 0xFF && b1 == 0xFE) return utf16_to_utf8(raw.substr(2), true, true);
        if (b0 == 0xFE && b1 == 0xFF) return utf16_to_utf8(raw.substr(2), false, true);
    }
    if (!raw.empty()) {
        // Must come before the UTF-8 check: NUL is valid UTF-8, so UTF-16 text without a mark
        // would pass there with its zeros kept. In "h\0i\0" 2 zeros exceed 4 / 4 = 1, and the zero
        // in second place means little endian. This being a guess, bad units are replaced and not
        // refused.
        size_t zeros = 0;
        for (char c : raw)
            if (c == 0) ++zeros;
        if (zeros > raw.size() / 4) {
            bool le = raw.size() >= 2 && raw[1] == 0;
            return utf16_to_utf8(raw, le, false);
        }
    }
    if (util::valid_utf8(raw)) return strip_leading_bom(std::string(raw));
    // An unassigned byte such as 0x81 yields nullopt, which leaves the text to Latin-1.
    if (auto s = cp1252_to_utf8(raw)) return strip_leading_bom(*s);
    return strip_leading_bom(latin1_to_utf8(raw));
}

std::string decode_json_body(std::string_view raw) {
    if (raw.size() >= 2) {
        auto b0 = static_cast<unsigned char>(raw[0]), b1 = static_cast<unsigned char>(raw[1]);
        if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
            try {
                return utf16_to_utf8(raw.substr(2), b0 == 0xFF, true);
            } catch (const ValidationError& e) {
                throw ValidationError(std::string("JSON is not valid: ") + e.what());
            }
        }
    }
    // Removes one mark only, unlike strip_leading_bom; a second one stays in the text.
    if (raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    if (!util::valid_utf8(raw))
        throw ValidationError("The request is not UTF-8 text: send it encoded as UTF-8");
    return std::string(raw);
}

std::string form_unquote(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 &&
                   hexval(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 0x41, "A". A "%" without two hex digits after it, as in
            // "100%", is copied unchanged.
            bytes += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Checked only once all escapes are decoded, since one character may be spread over several:
    // "%C3%A9" is a single letter.
    return util::valid_utf8(bytes) ? bytes : util::sanitize_utf8(bytes);
}

Query parse_query(std::string_view query) {
    Query q;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view part = query.substr(pos, amp - pos);
        // For the last part `amp` is the size, so `pos` goes one past it and ends the loop.
        pos = amp + 1;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view value = part.substr(eq + 1);
        // Skipped before the name is stored, so "a=&a=2" gives a = 2.
        if (value.empty()) continue;
        std::string name = form_unquote(part.substr(0, eq));
        // try_emplace keeps the first value of a repeated name: "a=1&a=2" gives 1. Decoding after
        // the split lets "%26" and "%3D" stand inside a value.
        q.try_emplace(std::move(name), form_unquote(value));
    }
    return q;
}

bool is_json_media_type(std::string_view ct) {
    size_t semi = ct.find(';');
    std::string essence = util::ascii_lower(util::trim(ct.substr(0, semi == std::string_view::npos ? ct.size() : semi)));
    if (essence == "application/json") return true;
    // The prefix has 12 characters and the suffix 5, so more than 17 demands something between
    // them: "application/problem+json" passes, "application/+json" does not. The search from 12 on
    // refuses a second slash.
    return essence.size() > 17 && essence.rfind("application/", 0) == 0 &&
           essence.compare(essence.size() - 5, 5, "+json") == 0 && essence.find('/', 12) == std::string::npos;
}

// Sends the name twice: an ASCII form for clients that know only `filename`, and the exact one
// percent-encoded in `filename*`. "../é.txt" is cleaned to "_é.txt", then gives "__.txt" and
// "_%C3%A9.txt".
std::string content_disposition(std::string_view disposition, std::string_view filename) {
    // The exact name, less what could steer a path or break the header.
    std::u32string cps = util::to_u32(filename);
    std::u32string clean;
    for (char32_t c : cps) {
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) continue;
        if (c == '/' || c == '\\') c = '_';
        clean += c;
    }
    // No name that is only dots or blanks (".", "..").
    size_t b = 0, e = clean.size();
    while (b < e && (clean[b] == ' ' || clean[b] == '.')) ++b;
    while (e > b && clean[e - 1] == ' ') --e;
    clean = clean.substr(b, e - b);
    if (clean.empty()) clean = U"download";
    std::string exact = util::from_u32(clean);

    std::string ascii;
    // A quote would end the quoted string early. Backslash, its escape character, has already
    // become "_" above.
    for (char32_t c : clean) {
        if (c < 0x80 && c != '"' && c != '%' && c != ';') ascii += static_cast<char>(c);
        else ascii += '_';
    }
    static const char* hex = "0123456789ABCDEF";
    std::string pct;
    // Goes over UTF-8 bytes, not characters, and unsigned, so that c >> 4 stays within 0..15 as an
    // index into `hex`.
    for (unsigned char c : exact) {
        bool attr = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        switch (c) {
            case '!': case '#': case '$': case '&': case '+': case '-': case '.':
            case '^': case '_': case '`': case '|': case '~':
                attr = true;
                break;
            default:
                break;
        }
        if (attr) {
            pct += static_cast<char>(c);
        } else {
            pct += '%';
            pct += hex[c >> 4];
            pct += hex[c & 15];
        }
    }
    std::string disp(disposition.empty() ? "attachment" : disposition);
    return disp + "; filename=\"" + ascii + "\"; filename*=UTF-8''" + pct;
}

}  // namespace zandrel::web
