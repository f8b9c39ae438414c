#pragma once
// The characters an XML 1.0 document can carry. Tally reads its imports as
// XML: one character outside this set fails the whole request as "not
// well-formed", so every text bound for Tally is tested with this first.
#include <optional>
#include <string_view>

#include "util/text.hpp"

namespace zandrel::util {

// Whether an XML 1.0 document can hold the character: no control
// characters but tab and line breaks, no U+FFFE, U+FFFF or surrogates.
inline bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether a text may run over several lines: a narration or an address may
// hold tabs and line breaks; a name, number or reference is one line.
enum class TextLines { one, many };

// The first character that a text sent to Tally may not hold: what XML cannot
// carry, every other control character (DEL and U+0080 to U+009F), and in a
// one-line text tab and line breaks too; U+FFFD for bytes that are no UTF-8.
// None when all may go.
inline std::optional<char32_t> first_unfit_tally_char(std::string_view s, TextLines lines) {
    if (!valid_utf8(s)) return U'\uFFFD';
    std::optional<char32_t> found;
    for_each_codepoint(s, [&](char32_t c) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool line_space = lines == TextLines::many && (c == 0x9 || c == 0xA || c == 0xD);
        const bool fit = is_xml_char(c) && (!control || line_space);
        if (!fit) found = c;
        return fit;
    });
    return found;
}

}  // namespace zandrel::util
