#pragma once
// The bound on the texts a settings save keeps. No real name, address, note
// or message template comes near it; a longer value is a mistake or an
// attack, and once kept it would travel back whole with every read of the
// settings and into every backup.
#include <cstddef>

#include "util/json.hpp"

namespace zandrel::util {

constexpr std::size_t kMaxSettingChars = 4000;

// Throws ValidationError naming the first text in `value` (by its path of
// keys and positions: "notes", "parties[2].name") that holds more than
// `max_chars` characters. Walks without recursion; changes nothing.
void check_text_bounds(const Json& value, std::size_t max_chars = kMaxSettingChars);

}  // namespace zandrel::util
