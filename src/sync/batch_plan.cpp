/*
 * Cuts the next voucher batch off the front range by walking it day by day and summing the listed
 * counts.
 */
#include "sync/batch_plan.hpp"

#include <stdexcept>

#include "util/dates.hpp"

namespace zandrel::sync {

namespace {
std::int64_t count_of(const DayCounts& counts, const std::string& day) {
    auto it = counts.find(day);
    return it == counts.end() ? 0 : it->second;
}

util::Date date_of(const std::string& text) {
    auto d = util::parse_iso(text);
    if (!d) throw std::invalid_argument("not an ISO date: '" + text + "'");
    return *d;
}
}  // namespace

PlannedBatch plan(const DayCounts& counts, std::deque<DateRange>& ranges, std::int64_t target) {
    if (ranges.empty()) throw std::invalid_argument("no date range left to plan");
    // Copies, not references: the front entry is popped or overwritten below while `b` is still
    // needed.
    const auto [a, b] = ranges.front();
    const util::Date d = date_of(a);
    const util::Date end = date_of(b);
    util::Date e = d;
    // The first day is looked up by the range's own text.
    std::int64_t n = count_of(counts, a);
    while (e < end) {
        const util::Date next = util::add_days(e, 1);
        const std::int64_t k = count_of(counts, util::to_iso(next));
        // With target 100 and days of 0, 250 and 0, the batch takes the first two and stops at
        // 250, since even an empty day then exceeds the target.
        if (n != 0 && n + k > target) break;
        e = next;
        n += k;
    }
    if (e >= end)
        ranges.pop_front();
    else
        ranges.front() = {util::to_iso(util::add_days(e, 1)), b};
    return {util::to_iso(d), util::to_iso(e), n};
}

}  // namespace zandrel::sync
