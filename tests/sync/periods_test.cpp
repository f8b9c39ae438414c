/*
 * Checks the pure helpers a sync plans and reports with, on fixed inputs and without a Tally. Date
 * ranges are cut into consecutive periods with both ends inclusive, and labels and digit grouping
 * are compared as exact text. The last test sorts failures into late answers and failed
 * connections, then checks the day at which a period is halved.
 */
#include "sync/periods.hpp"

#include <gtest/gtest.h>

#include "tally/tally_client.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"

using namespace zandrel;
using sync::Period;

TEST(SyncPeriods, YearsCutAtTheFinancialYear) {
    // A year runs from 1 April to 31 March; the first and last pieces are clipped to the dates
    // asked for.
    EXPECT_EQ(sync::years("2023-04-01", "2025-06-30"),
              (std::vector<Period>{{"2023-04-01", "2024-03-31"}, {"2024-04-01", "2025-03-31"}, {"2025-04-01", "2025-06-30"}}));
    EXPECT_EQ(sync::years("2024-02-10", "2024-05-05"),
              (std::vector<Period>{{"2024-02-10", "2024-03-31"}, {"2024-04-01", "2024-05-05"}}));
    EXPECT_EQ(sync::years("2024-05-05", "2024-05-05"), (std::vector<Period>{{"2024-05-05", "2024-05-05"}}));
    // A start after the end gives no periods rather than a reversed one.
    EXPECT_TRUE(sync::years("2024-05-06", "2024-05-05").empty());
}

TEST(SyncPeriods, MonthRanges) {
    // February ends on the 29th here because 2024 is a leap year.
    EXPECT_EQ(sync::month_ranges("2024-01-15", "2024-03-10"),
              (std::vector<Period>{{"2024-01-15", "2024-01-31"}, {"2024-02-01", "2024-02-29"}, {"2024-03-01", "2024-03-10"}}));
    EXPECT_EQ(sync::month_ranges("2024-12-20", "2025-01-02"),
              (std::vector<Period>{{"2024-12-20", "2024-12-31"}, {"2025-01-01", "2025-01-02"}}));
    EXPECT_EQ(sync::month_ranges("2024-12-20", "2024-12-20"), (std::vector<Period>{{"2024-12-20", "2024-12-20"}}));
}

TEST(SyncPeriods, LabelsAndCounts) {
    // The label takes its year from the end date alone, so 15 Dec 2024 to 10 Jan 2025 shows only
    // 2025.
    struct Case {
        const char *a, *b, *want;
    } cases[] = {{"2024-04-05", "2024-04-05", "05 Apr 2024"},
                 {"2024-04-01", "2024-04-30", "01-30 Apr 2024"},
                 {"2024-12-15", "2025-01-10", "15 Dec - 10 Jan 2025"},
                 {"2024-04-01", "2025-03-31", "01 Apr - 31 Mar 2025"},
                 {"2024-04-01", "2024-05-15", "01 Apr - 15 May 2024"}};
    for (const auto& c : cases) EXPECT_EQ(sync::drange(c.a, c.b), c.want) << c.a;
    EXPECT_EQ(util::indian_truncated(0), "0");
    EXPECT_EQ(util::indian_truncated(999), "999");
    EXPECT_EQ(util::indian_truncated(1000), "1,000");
    EXPECT_EQ(util::indian_truncated(100000), "1,00,000");
    // The last three digits form one group and those before them go in pairs; a fraction is cut,
    // not rounded, so 12345.9 below gives 12,345.
    EXPECT_EQ(util::indian_truncated(123456789), "12,34,56,789");
    EXPECT_EQ(util::indian_truncated(12345.9), "12,345");
}

TEST(SyncPeriods, TimeOutsAndConnectionFailures) {
    tally::TallyTimeout answer_late;
    // This and the refused error share one type, so only the message text tells them apart.
    TallyError connect_late("Could not connect to Tally (http://localhost:9000). [timed out]");
    TallyError refused("Could not connect to Tally (http://localhost:9000). [Connection refused]");
    TallyError line("Tally error: Could not find Report");
    tally::TallyConnectionLost reset("connection reset");
    EXPECT_TRUE(sync::timed_out(answer_late));
    EXPECT_TRUE(sync::timed_out(connect_late));
    EXPECT_FALSE(sync::timed_out(refused));
    EXPECT_FALSE(sync::timed_out(line));
    EXPECT_TRUE(sync::connection_failure(refused));
    EXPECT_TRUE(sync::connection_failure(connect_late));
    EXPECT_FALSE(sync::connection_failure(answer_late));
    // Only a late answer splits a period; a Tally that cannot be reached fails at once.
    EXPECT_TRUE(sync::answer_timed_out(answer_late));
    EXPECT_FALSE(sync::answer_timed_out(connect_late));
    EXPECT_FALSE(sync::answer_timed_out(refused));
    EXPECT_FALSE(sync::answer_timed_out(reset));
    // Half the distance between the dates, rounded down: 364 days give 182, which is 30 September;
    // one day gives 0, the first day itself.
    EXPECT_EQ(sync::mid_day("2024-04-01", "2025-03-31"), "2024-09-30");
    EXPECT_EQ(sync::mid_day("2024-04-01", "2024-04-02"), "2024-04-01");
    EXPECT_EQ(sync::mid_day("2024-04-01", "2024-04-03"), "2024-04-02");
}
