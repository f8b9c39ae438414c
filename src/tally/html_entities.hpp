#pragma once
// The HTML named character references (generated: html_entities.cpp) and the
// replacement table for numeric references to U+0080..U+009F.
#include <cstddef>

namespace zandrel::tally::detail {

struct HtmlEntity {
    const char* name;   // without the semicolon
    const char* value;  // UTF-8
    bool legacy;        // also accepted without a semicolon
};
// Sorted by name (byte order).
extern const HtmlEntity kHtmlEntities[];
extern const std::size_t kHtmlEntityCount;

struct CharRefReplacement {
    char32_t from;
    char32_t to;
};
extern const CharRefReplacement kCharRefReplacements[];
extern const std::size_t kCharRefReplacementCount;

}  // namespace zandrel::tally::detail
