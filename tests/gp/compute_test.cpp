// The replay and the costing of sale lines, by the three methods.
#include <gtest/gtest.h>

#include "gp_books.hpp"

using namespace zandrel;
using namespace zandrel::gp;
using zandrel::testing::GpBooks;

namespace {

const char* const kWidget = "Widget";

struct Want {
    double cost;
    double cost_rate;
    double pending;
    std::string source;
};

void expect_line(const GpLine& l, const Want& w, const std::string& what) {
    EXPECT_DOUBLE_EQ(l.cost, w.cost) << what;
    EXPECT_DOUBLE_EQ(l.cost_rate, w.cost_rate) << what;
    EXPECT_DOUBLE_EQ(l.pending_qty, w.pending) << what;
    EXPECT_EQ(l.source, w.source) << what;
}

}  // namespace

// A sale draws the oldest lots first; each lot reads as one group in the source.
TEST(GpCompute, FifoDrawsOldestLotsFirst) {
    GpBooks b;
    b.buy("p1", "2024-04-01", "Mehta", kWidget, 6, 50, "P-1")
        .buy("p2", "2024-04-03", "Shah", kWidget, 10, 55, "P-2")
        .sell("s1", "2024-04-05", "Ravi", kWidget, 10, 70, "S-1")
        .sell("s2", "2024-04-06", "Ravi", kWidget, 3, 70, "S-2");
    auto r = b.run("2024-04-05", "2024-04-06");
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].key, "s1|Widget|1");
    expect_line(r.lines[0], {520.0, 52.0, 0.0, "6 x ₹50 (P-1 01-04-2024) + 4 x ₹55 (P-2 03-04-2024)"}, "s1");
    EXPECT_DOUBLE_EQ(r.lines[0].gp, 180.0);
    EXPECT_DOUBLE_EQ(*r.lines[0].gp_pct, 25.7);
    expect_line(r.lines[1], {165.0, 55.0, 0.0, "3 x ₹55 (P-2 03-04-2024)"}, "s2");
}

// Costs by each method for lines in several positions of an item's history.
TEST(GpCompute, EachMethodCostsTheSameHistory) {
    GpBooks b;
    b.opening("Bolt", 4, 50)  // 12.5 a unit
        .sell("b1", "2024-04-02", "Ravi", "Bolt", 2, 20, "S-1")
        .sell("n1", "2024-04-02", "Ravi", "Nut", 5, 10, "S-2")  // nothing bought before
        .buy("p1", "2024-04-03", "Mehta", kWidget, 3, 40, "P-1")
        .sell("w1", "2024-04-04", "Ravi", kWidget, 5, 60, "S-3")  // 2 still to come
        .buy("p2", "2024-04-10", "Mehta", kWidget, 10, 46, "P-2");
    struct Case {
        std::string method, key, to;
        Want want;
    } cases[] = {
        {"fifo", "b1|Bolt|1", "2024-04-30", {25.0, 12.5, 0.0, "2 x ₹12.5 (opening stock)"}},
        {"last", "b1|Bolt|1", "2024-04-30", {25.0, 12.5, 0.0, "last purchase ₹12.5 (opening stock)"}},
        {"avg", "b1|Bolt|1", "2024-04-30", {25.0, 12.5, 0.0, "average ₹12.5"}},
        {"fifo", "n1|Nut|1", "2024-04-30", {0.0, 0.0, 5.0, "5 without cost – no purchase in Tally yet"}},
        {"last", "n1|Nut|1", "2024-04-30", {0.0, 0.0, 5.0, "no purchase yet"}},
        {"avg", "n1|Nut|1", "2024-04-30", {0.0, 0.0, 0.0, "average ₹0"}},
        // Before the second purchase reaches the report, 2 are estimated at
        // the last rate; once it does, they are costed from it.
        {"fifo", "w1|Widget|1", "2024-04-09",
         {200.0, 40.0, 2.0, "3 x ₹40 (P-1 03-04-2024) + 2 x ₹40 estimated – purchase not in Tally yet"}},
        {"fifo", "w1|Widget|1", "2024-04-30", {212.0, 42.4, 0.0, "3 x ₹40 (P-1 03-04-2024) + 2 x ₹46 (P-2 10-04-2024)"}},
        {"last", "w1|Widget|1", "2024-04-30", {200.0, 40.0, 0.0, "last purchase ₹40 (P-1 03-04-2024)"}},
        {"avg", "w1|Widget|1", "2024-04-30", {200.0, 40.0, 0.0, "average ₹40"}},
        {"lifo", "w1|Widget|1", "2024-04-30", {212.0, 42.4, 0.0, "3 x ₹40 (P-1 03-04-2024) + 2 x ₹46 (P-2 10-04-2024)"}},
    };
    for (const auto& c : cases) {
        auto r = b.run("2024-04-01", c.to, c.method);
        EXPECT_EQ(r.method, c.method == "lifo" ? "fifo" : c.method);
        bool found = false;
        for (const auto& l : r.lines)
            if (l.key == c.key) {
                expect_line(l, c.want, c.method + " " + c.key + " to " + c.to);
                EXPECT_EQ(l.manual, std::nullopt);
                found = true;
            }
        EXPECT_TRUE(found) << c.key;
    }
}

// An item bought at one rate and never returned costs the same whichever way.
TEST(GpCompute, OneRateCostsAlikeByEveryMethod) {
    GpBooks b;
    b.opening(kWidget, 5, 150)
        .buy("p1", "2024-04-01", "Mehta", kWidget, 10, 30)
        .sell("s1", "2024-04-02", "Ravi", kWidget, 7, 45)
        .buy("p2", "2024-04-03", "Shah", kWidget, 4, 30)
        .sell("s2", "2024-04-04", "Asha", kWidget, 9.5, 41)
        .sell("s3", "2024-04-05", "Asha", kWidget, 2.5, 44);
    auto fifo = b.run("2024-04-01", "2024-04-30", "fifo");
    for (const char* method : {"last", "avg"}) {
        auto other = b.run("2024-04-01", "2024-04-30", method);
        ASSERT_EQ(other.lines.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(other.lines[i].cost, fifo.lines[i].cost) << method << i;
            EXPECT_DOUBLE_EQ(other.lines[i].cost_rate, 30.0) << method << i;
        }
        EXPECT_DOUBLE_EQ(other.totals.gp, fifo.totals.gp) << method;
    }
}

// Goods back from a customer come in at what the customer's latest sale of
// the item cost, and report negative whatever the method.
TEST(GpCompute, SalesReturnAtItsSaleCost) {
    GpBooks b;
    b.buy("p1", "2024-04-01", "Mehta", kWidget, 10, 30)
        .buy("p2", "2024-04-02", "Mehta", kWidget, 10, 35)
        .sell("s1", "2024-04-03", "Ravi", kWidget, 5, 45)
        .sell("s2", "2024-04-03", "Asha", kWidget, 8, 50)
        .line("r1", "2024-04-05", "Credit Note", "Ravi", kWidget, 2, 80, "in", "CN-1")
        .sell("s3", "2024-04-06", "Kiran", kWidget, 8, 50);
    for (const char* method : {"fifo", "last", "avg"}) {
        auto r = b.run("2024-04-05", "2024-04-05", method);
        ASSERT_EQ(r.lines.size(), 1u) << method;
        const GpLine& l = r.lines[0];
        EXPECT_TRUE(l.is_return);
        EXPECT_DOUBLE_EQ(l.qty, -2.0);
        EXPECT_DOUBLE_EQ(l.sales, -80.0);
        EXPECT_DOUBLE_EQ(l.cost, -60.0) << method;
        EXPECT_DOUBLE_EQ(l.gp, -20.0);
        EXPECT_DOUBLE_EQ(*l.gp_pct, 25.0);
        EXPECT_DOUBLE_EQ(l.sale_rate, 40.0);
        EXPECT_DOUBLE_EQ(l.cost_rate, 30.0);
        EXPECT_EQ(l.manual, std::nullopt);
        EXPECT_EQ(l.source, "2 x ₹30 (return CN-1 05-04-2024)");
    }
    // The returned goods are the newest lot: a later sale takes them after
    // what is left of the purchases.
    auto r = b.run("2024-04-06", "2024-04-06");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].source, "7 x ₹35 (p2 02-04-2024) + 1 x ₹30 (return CN-1 05-04-2024)");
}

// The replay's order and keys: receipts of a date come first, rows without
// quantity keep their number, cancelled vouchers and other issues do not
// report, a supplier's return leaves that supplier's lots.
TEST(GpCompute, ReplayOrderKeysAndOtherMovements) {
    GpBooks b;
    b.sell("s1", "2024-04-02", "Ravi", kWidget, 4, 60)            // entered before the purchase
        .buy("p1", "2024-04-02", "Mehta", kWidget, 5, 40)
        .line("s2", "2024-04-03", "Sales", "Ravi", kWidget, 0, 0, "out")  // quantity 0: skipped
        .line("s2", "2024-04-03", "Sales", "Ravi", kWidget, 1, 70, "out")
        .buy("p2", "2024-04-03", "Shah", kWidget, 3, 42)
        .buy("p3", "2024-04-03", "Mehta", kWidget, 3, 44)
        .line("dn", "2024-04-04", "Debit Note", "Mehta", kWidget, 2, 88, "out")  // back to Mehta: from P3
        .line("sj", "2024-04-04", "Stock Journal", "", kWidget, 2, 84, "out")    // a consumption: from P2
        .line("x1", "2024-04-05", "Sales", "Ravi", kWidget, 9, 900, "out", "X-1", true)  // cancelled
        .sell("s3", "2024-04-06", "Ravi", kWidget, 2, 60);
    auto r = b.run("2024-04-01", "2024-04-30");
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].source, "4 x ₹40 (p1 02-04-2024)");
    EXPECT_EQ(r.lines[1].key, "s2|Widget|2");
    EXPECT_EQ(r.lines[1].source, "1 x ₹40 (p1 02-04-2024)");
    EXPECT_EQ(r.lines[2].source, "1 x ₹42 (p2 03-04-2024) + 1 x ₹44 (p3 03-04-2024)");
    EXPECT_EQ(r.totals.bills, 3);
}

// A supplier's return leaves that supplier's lot even when another's is newer;
// goods back from a customer without an earlier sale come in at the oldest
// open lot's rate.
TEST(GpCompute, ReturnsFindTheirLotAndRate) {
    GpBooks b;
    b.buy("p1", "2024-04-01", "Mehta", kWidget, 5, 40)
        .buy("p2", "2024-04-02", "Shah", kWidget, 5, 42)
        .line("dn", "2024-04-03", "Debit Note", "Mehta", kWidget, 2, 80, "out")
        .line("cn", "2024-04-04", "Credit Note", "Walk-in", kWidget, 1, 99, "in", "CN-1")
        .sell("s1", "2024-04-05", "Ravi", kWidget, 8, 60);
    auto r = b.run("2024-04-04", "2024-04-05");
    ASSERT_EQ(r.lines.size(), 2u);
    expect_line(r.lines[0], {-40.0, 40.0, 0.0, "1 x ₹40 (return CN-1 04-04-2024)"}, "cn");
    expect_line(r.lines[1], {330.0, 41.25, 0.0, "3 x ₹40 (p1 01-04-2024) + 5 x ₹42 (p2 02-04-2024)"}, "s1");
}

// Selling more than was held empties the average: the next purchase sets
// it afresh. A line still waiting for stock is estimated at the last
// purchase rate, not at the average.
TEST(GpCompute, StockOutsAndEstimates) {
    GpBooks out;
    out.buy("p1", "2024-04-01", "Mehta", kWidget, 10, 10)
        .sell("s1", "2024-04-02", "Ravi", kWidget, 12, 15)
        .buy("p2", "2024-04-03", "Mehta", kWidget, 5, 20)
        .sell("s2", "2024-04-04", "Ravi", kWidget, 1, 30);
    expect_line(out.sale("s2|Widget|1", Json::object(), "avg"), {20.0, 20.0, 0.0, "average ₹20"}, "avg after a stock-out");

    GpBooks wait;
    wait.buy("p1", "2024-04-01", "Mehta", kWidget, 10, 10)
        .buy("p2", "2024-04-02", "Mehta", kWidget, 10, 20)
        .sell("s1", "2024-04-03", "Ravi", kWidget, 25, 30);
    expect_line(wait.sale("s1|Widget|1"),
                {400.0, 16.0, 5.0,
                 "10 x ₹10 (p1 01-04-2024) + 10 x ₹20 (p2 02-04-2024) + 5 x ₹20 estimated – purchase not in Tally yet"},
                "the waiting part");
}
