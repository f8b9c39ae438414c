#pragma once
// The characters an XML 1.0 document can carry. Tally reads its imports as
// XML: one character outside this set fails the whole request as "not
// well-formed", so every text bound for Tally is tested with this first.
#include <optional>
#include <string_view>

#include "util/text.hpp"

namespace zandrel::util {

// The first character that an XML 1.0 document cannot hold (control
// characters but tab and line breaks, U+FFFE, U+FFFF), U+FFFD for bytes that
// are no UTF-8, or none when all of `s` can be written.
inline std::optional<char32_t> first_non_xml_char(std::string_view s) {
    if (!valid_utf8(s)) return U'\uFFFD';
    std::optional<char32_t> found;
    for_each_codepoint(s, [&](char32_t c) {
        bool fit = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                   (c >= 0x10000 && c <= 0x10FFFF);
        if (!fit) found = c;
        return fit;
    });
    return found;
}

}  // namespace zandrel::util
