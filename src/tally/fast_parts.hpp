#pragma once
// The fast read of a large answer in parts, each on a thread of its own.
#include <cstddef>
#include <string_view>
#include <vector>

#include "tally/records.hpp"

namespace zandrel::tally::detail {

// What parse_fast reads from `text`, read in parts of at least `part_bytes`
// (at most four of them), each starting at a voucher.
std::vector<VoucherRecord> parse_fast_in_parts(std::string_view text, std::size_t part_bytes);

}  // namespace zandrel::tally::detail
