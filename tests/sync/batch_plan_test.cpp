/*
 * Checks how sync::plan cuts one batch of days off the front of a list of date ranges, given the
 * number of vouchers on each day and a target size. The call both returns the batch and shortens
 * the list, so the tests compare the two together: first single calls from a table, then repeated
 * calls until the list is empty, then input that must be refused.
 */
#include "sync/batch_plan.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace zandrel;
using sync::DateRange;
using sync::DayCounts;
using sync::PlannedBatch;

namespace {

using Ranges = std::deque<DateRange>;

TEST(BatchPlan, OneBatchOffTheFront) {
    struct Case {
        const char* what;
        DayCounts counts;
        Ranges ranges;
        std::int64_t target;
        PlannedBatch batch;
        Ranges left;
    };
    // In the first case 60 + 40 = 100 meets the target of 100 and the next day would make 101, so
    // the batch ends on 2024-04-02 and the range left starts on 2024-04-03. In the sixth, 3 + 8 =
    // 11 is over 10, so the batch stops on the empty day before 2024-04-05.
    const std::vector<Case> cases = {
        {"stops before going over, exactly the target is fine",
         {{"2024-04-01", 60}, {"2024-04-02", 40}, {"2024-04-03", 1}},
         {{"2024-04-01", "2024-04-10"}}, 100,
         {"2024-04-01", "2024-04-02", 100}, {{"2024-04-03", "2024-04-10"}}},
        {"empty days then one day over the target: a batch of its own",
         {{"2024-04-02", 5000}, {"2024-04-03", 1}},
         {{"2024-04-01", "2024-04-10"}}, 2000,
         {"2024-04-01", "2024-04-02", 5000}, {{"2024-04-03", "2024-04-10"}}},
        {"one-day range is removed",
         {{"2024-04-05", 7}},
         {{"2024-04-05", "2024-04-05"}, {"2024-05-01", "2024-05-02"}}, 1,
         {"2024-04-05", "2024-04-05", 7}, {{"2024-05-01", "2024-05-02"}}},
        {"nothing listed: the whole range with 0",
         {{"2024-06-01", 9}},
         {{"2024-04-01", "2024-04-30"}}, 10,
         {"2024-04-01", "2024-04-30", 0}, {}},
        {"never reaches into the next range",
         {{"2024-04-01", 1}, {"2024-04-02", 1}, {"2024-04-20", 1}},
         {{"2024-04-01", "2024-04-02"}, {"2024-04-20", "2024-04-21"}}, 100,
         {"2024-04-01", "2024-04-02", 2}, {{"2024-04-20", "2024-04-21"}}},
        {"empty days after a listed day ride along while within the target",
         {{"2024-04-01", 3}, {"2024-04-05", 8}},
         {{"2024-04-01", "2024-04-10"}}, 10,
         {"2024-04-01", "2024-04-04", 3}, {{"2024-04-05", "2024-04-10"}}},
        {"across a month and a leap day",
         {{"2024-02-28", 1}, {"2024-02-29", 1}, {"2024-03-01", 1}, {"2024-03-02", 5}},
         {{"2024-02-28", "2024-03-05"}}, 4,
         {"2024-02-28", "2024-03-01", 3}, {{"2024-03-02", "2024-03-05"}}},
    };
    for (const auto& c : cases) {
        Ranges ranges = c.ranges;
        EXPECT_EQ(sync::plan(c.counts, ranges, c.target), c.batch) << c.what;
        EXPECT_EQ(ranges, c.left) << c.what;
    }
}

TEST(BatchPlan, RepeatedCallsCoverEveryDayOnceAndEmptyTheList) {
    DayCounts counts;
    std::int64_t total = 0;
    for (int d = 1; d <= 30; ++d) {
        // Day 1 gives 37 % 11 = 4; days 11 and 22 give 0.
        std::int64_t k = (d * 37) % 11;  // 0..10, some empty days
        if (d == 17) k = 500;            // one day far over the target
        char day[11];
        std::snprintf(day, sizeof day, "2024-04-%02d", d);
        counts[day] = k;
        total += k;
    }
    Ranges ranges = {{"2024-04-01", "2024-04-15"}, {"2024-04-16", "2024-04-30"}};
    std::vector<PlannedBatch> batches;
    while (!ranges.empty()) {
        // Thirty days need at most thirty batches, so this ends the loop if a call ever fails to
        // shorten the list.
        ASSERT_LT(batches.size(), 40u);
        batches.push_back(sync::plan(counts, ranges, 12));
    }
    std::int64_t sum = 0;
    std::string expect_from = "2024-04-01";
    for (const auto& b : batches) {
        EXPECT_EQ(b.from, expect_from);
        EXPECT_LE(b.from, b.to);
        // Over the target only as empty days plus the one day that is over it.
        EXPECT_TRUE(b.n <= 12 || counts[b.to] == b.n) << b.from << ".." << b.to;
        // ISO dates compare as text in date order; no batch may cross from the first range into
        // the second.
        EXPECT_FALSE(b.from <= "2024-04-15" && b.to > "2024-04-15");
        sum += b.n;
        // The batch must start the day after the last one ended: "2024-04-15" gives 15, so
        // 2024-04-16 is expected. All days lie in April, so no month has to roll over.
        int next = std::stoi(b.to.substr(8)) + 1;
        char day[32];
        std::snprintf(day, sizeof day, "2024-04-%02d", next);
        expect_from = day;
    }
    EXPECT_EQ(batches.back().to, "2024-04-30");
    EXPECT_EQ(sum, total);
}

TEST(BatchPlan, RefusesWhatItCannotPlan) {
    Ranges none;
    EXPECT_THROW(sync::plan({}, none, 10), std::invalid_argument);
    Ranges bad = {{"2024-13-01", "2024-13-05"}};
    EXPECT_THROW(sync::plan({}, bad, 10), std::invalid_argument);
    EXPECT_EQ(bad.size(), 1u);  // left as it was
}

}  // namespace
