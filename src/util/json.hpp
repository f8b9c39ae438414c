#pragma once
// JSON values keep their keys in insertion order; one writer turns them into
// text in each style the system uses.
#include <nlohmann/json.hpp>
#include <string>

namespace zandrel {
using Json = nlohmann::ordered_json;
}

namespace zandrel::util {

struct JsonStyle {
    int indent = -1;          // -1: one line; otherwise spaces per level
    bool ensure_ascii = false;  // escape non-ASCII as \uXXXX
    bool spaced = true;       // one-line form with ", " and ": " separators
};

inline constexpr JsonStyle kCompact{-1, false, true};       // {"a": 1, "b": 2}
inline constexpr JsonStyle kCompactAscii{-1, true, true};
inline constexpr JsonStyle kTight{-1, false, false};        // {"a":1,"b":2}
inline constexpr JsonStyle kIndent1{1, false, true};        // state files
inline constexpr JsonStyle kIndent2{2, false, true};

std::string dump(const Json& v, JsonStyle style = kCompact);

// Parses text; nullopt-like: returns a discarded value on any error.
Json parse_or_discarded(std::string_view text);

}  // namespace zandrel::util
