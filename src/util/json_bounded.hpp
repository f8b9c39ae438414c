#pragma once
// JSON within bounds: text from outside (requests, pulled exports, relay and
// AI answers, state files) is read with a bound on its nesting, and text
// written to disk can be held to a size. Below the bound nothing that walks a
// value by recursion (this writer, nlohmann's copy, compare and dump) can run
// out of stack; util::dump itself refuses a value nested deeper
// (std::length_error), and util::parse_or_discarded reads a text nested
// deeper as discarded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zandrel::util {

// The deepest nesting of arrays and objects read or written; far above any
// real payload.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses JSON text from outside. Throws Json::parse_error when the text is
// no JSON, holds a number too large for a double, or nests arrays and
// objects deeper than kMaxJsonDepth (the message then says "nested deeper
// than 512 levels").
Json parse_json(std::string_view text);

// As dump, but nullopt as soon as the text would pass `max_bytes`, before
// more than that is built (a value can grow many times over when indented).
std::optional<std::string> dump_within(const Json& v, JsonStyle style, std::size_t max_bytes);

// How many of the array `list`'s rows from `from` on, at most `count`, fit in
// `max_bytes` of text as `style` writes them, each with the separator after
// it: a long list is cut there, so an answer stays within what its reader
// can take. The first of them counts whatever its size, so a list that has
// rows left never gives none.
std::size_t rows_within(const Json& list, std::size_t from, std::size_t count, std::size_t max_bytes,
                        JsonStyle style = kCompact);

}  // namespace zandrel::util
