#pragma once
// Cutting a read into batches of about a target number of vouchers, from the
// per-date counts of Tally's voucher index.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace zandrel::sync {

// ISO date ("YYYY-MM-DD") -> vouchers the index lists that day; absent = 0.
using DayCounts = std::unordered_map<std::string, std::int64_t>;
// (from, to), both days included, from never after to.
using DateRange = std::pair<std::string, std::string>;

struct PlannedBatch {
    std::string from;  // first day
    std::string to;    // last day
    std::int64_t n = 0;  // vouchers listed from `from` to `to`
    bool operator==(const PlannedBatch&) const = default;
};

// The next batch off the front of `ranges`, which it shortens by what the
// batch covers. A batch never crosses the end of a range and takes at least
// one day, so repeated calls always empty the list. Days are added while the
// count stays within `target`; until a day lists anything the limit does not
// apply, so a single day over the target is a batch of its own.
// `ranges` must not be empty and must hold valid ISO dates
// (std::invalid_argument otherwise).
PlannedBatch plan(const DayCounts& counts, std::deque<DateRange>& ranges, std::int64_t target);

}  // namespace zandrel::sync
