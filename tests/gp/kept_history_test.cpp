// Reports that go on from a kept cost state at a month start give exactly the
// figures of a replay of the whole history, whatever the period, method,
// filters, links and changes to the copy.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "gp_books.hpp"

using namespace zandrel;
using namespace zandrel::gp;
using zandrel::testing::GpBooks;

namespace {

const char* const kItems[] = {"Bolt", "Nut", "Widget", "Gear"};
const char* const kCustomers[] = {"Ravi", "Asha", "Kiran"};
const char* const kSuppliers[] = {"Mehta", "Shah"};

// Months of trade from January 2024 (half a year unless given) in random
// order of entry: purchases, sales (some below
// cost, some more than the stock), returns both ways, stock journals,
// vouchers of two lines, lines without quantity and cancelled sales, with
// opening stock of two items.
void random_books(GpBooks& b, unsigned seed, int rows = 400, int months = 6) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    b.opening("Bolt", 40, 1800).opening("Gear", 5.5, 410.25);
    for (int n = 0; n < rows; ++n) {
        char date[32];
        const int month = pick(months);
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2024 + month / 12, 1 + month % 12, 1 + pick(28));
        const std::string guid = "g" + std::to_string(n);
        const std::string item = kItems[pick(4)];
        const std::string customer = kCustomers[pick(3)], supplier = kSuppliers[pick(2)];
        const double qty = 1 + pick(12) + (pick(4) == 0 ? 0.5 : 0.0);
        const double cost = 40 + pick(2000) / 100.0;
        const int kind = pick(100);
        if (kind < 25) {
            b.buy(guid, date, supplier, item, qty, cost);
        } else if (kind < 65) {
            b.sell(guid, date, customer, item, qty, 30 + pick(6000) / 100.0);
            if (pick(8) == 0) b.sell(guid, date, customer, item, 1 + pick(3), 70);  // a second line of the item
        } else if (kind < 73) {
            b.line(guid, date, "Credit Note", customer, item, 1 + pick(3), (1 + pick(3)) * 55.0, "in");
        } else if (kind < 80) {
            b.line(guid, date, "Debit Note", supplier, item, 1 + pick(4), 50 * qty, "out");
        } else if (kind < 85) {
            b.line(guid, date, "Stock Journal", "", item, qty, pick(2) ? qty * cost : 0.0, pick(2) ? "in" : "out");
        } else if (kind < 88) {
            b.line(guid, date, "Sales", customer, item, 0, 0, "out");
        } else if (kind < 91) {
            b.line(guid, date, "Sales", customer, item, qty, qty * 90, "out", {}, true);
        } else {
            b.buy(guid, date, supplier, item, 20 + qty, cost - 5);
        }
    }
}

struct Period {
    std::string from, to;
};

const Period kPeriods[] = {
    {"2024-03-01", "2024-03-31"},  // a month
    {"2024-03-15", "2024-04-10"},  // starting mid-month, across a month start
    {"2024-05-20", "2024-05-20"},  // one day
    {"2024-02-29", "2024-03-01"},  // the last day of a month and the first of the next
    {"2024-01-01", "2024-06-30"},  // the whole history
    {"2024-06-28", "2024-07-31"},  // past the last movement
    {"2023-12-01", "2024-02-15"},  // from before the first movement
    {"2024-08-01", "2024-08-31"},  // nothing in it
};

struct Filter {
    std::string item, party;
};

const Filter kFilters[] = {{"", ""}, {"Widget", ""}, {"", "Asha"}, {"Bolt", "Ravi"}};

GpResult report(GpBooks& b, const Period& p, const std::string& method, const Filter& f, const Json& links,
                const std::string& copy_state) {
    ComputeArgs a;
    a.from = p.from;
    a.to = p.to;
    a.method = method;
    a.item = f.item;
    a.party = f.party;
    a.links = links;
    a.copy_state = copy_state;
    return compute(b.con, a);
}

// Every period, method and filter: the report from the kept states equals
// the whole replay to the last figure and text.
void expect_same_as_whole_replay(GpBooks& b, const std::string& copy_state, const Json& links,
                                 const std::string& what) {
    for (const auto& p : kPeriods)
        for (const char* method : {"fifo", "last", "avg"})
            for (const auto& f : kFilters) {
                const std::string whole = to_json(report(b, p, method, f, links, "")).dump();
                const std::string kept = to_json(report(b, p, method, f, links, copy_state)).dump();
                ASSERT_EQ(kept, whole) << what << ": " << p.from << " to " << p.to << ", " << method << ", item '"
                                       << f.item << "', party '" << f.party << "'";
            }
}

}  // namespace

// States kept by the warm-up and states kept by the reports themselves on
// their way (a cold copy state) serve every later report alike.
TEST(GpKeptHistory, SameFiguresAsTheWholeReplay) {
    for (unsigned seed : {1u, 7u, 42u}) {
        GpBooks b;
        random_books(b, seed);
        const std::string warmed = "warmed-" + std::to_string(seed);
        warm_up(b.con, warmed);
        expect_same_as_whole_replay(b, warmed, Json::object(), "after the warm-up, seed " + std::to_string(seed));
        expect_same_as_whole_replay(b, "cold-" + std::to_string(seed), Json::object(),
                                    "kept on the way, seed " + std::to_string(seed));
    }
}

// A change to the copy comes with a new copy state, and the reports follow
// it; links that fit make the whole replay run, links that no longer fit
// leave the kept states in use.
TEST(GpKeptHistory, ChangesToTheCopyAndTheLinks) {
    GpBooks b;
    random_books(b, 5);
    warm_up(b.con, "changes-1");
    expect_same_as_whole_replay(b, "changes-1", Json::object(), "before the change");

    // A purchase and a sale early in the history change every later cost.
    b.buy("late-entered", "2024-01-03", "Shah", "Widget", 30, 12.5).sell("s-new", "2024-02-02", "Ravi", "Nut", 7, 99);
    warm_up(b.con, "changes-2");
    expect_same_as_whole_replay(b, "changes-2", Json::object(), "after the change");

    // A link on a sale in March that takes the oldest purchase of its item.
    std::string sale_key, lot_key;
    for (const auto& l : b.run("2024-03-01", "2024-03-31").lines)
        if (!l.is_return && l.item == "Widget") {
            sale_key = l.key;
            break;
        }
    auto lot = b.con.prepare(
        "SELECT guid FROM inventory_entries WHERE base_type = 'Purchase' AND item = 'Widget' ORDER BY date LIMIT 1");
    ASSERT_TRUE(lot.step());
    lot_key = lot.col_text(0) + "|Widget|1";
    ASSERT_FALSE(sale_key.empty());
    const Json fits = {{sale_key, {{"alloc", Json::array({{{"lot", lot_key}, {"qty", 1}}})}, {"qty", 1}}}};
    const Json stale = {{"gone|Widget|1", {{"alloc", Json::array({{{"lot", lot_key}, {"qty", 1}}})}, {"qty", 1}}}};
    expect_same_as_whole_replay(b, "changes-2", fits, "with a link that fits");
    expect_same_as_whole_replay(b, "changes-2", stale, "with a link that no longer fits");
    expect_same_as_whole_replay(b, "changes-2", Json::object(), "the link removed again");
}

// A report from a kept state replays only its own months: with the earlier
// months gone from the copy but the copy state kept, it still gives the
// figures of the books it was kept for (which only a kept state can know),
// while under a new copy state it follows the copy as it is.
TEST(GpKeptHistory, OnlyThePeriodsMonthsAreReplayed) {
    GpBooks b;
    b.buy("p1", "2024-01-10", "Mehta", "Widget", 10, 20, "P-1")
        .sell("s1", "2024-02-05", "Ravi", "Widget", 4, 30, "S-1")
        .buy("p2", "2024-02-20", "Shah", "Widget", 10, 25, "P-2")
        .sell("s2", "2024-03-01", "Ravi", "Widget", 8, 40, "S-2");
    warm_up(b.con, "trimmed-1");
    const Period march{"2024-03-01", "2024-03-31"};
    const GpResult before = report(b, march, "fifo", {}, Json::object(), "trimmed-1");
    ASSERT_EQ(before.lines.size(), 1u);
    EXPECT_EQ(before.lines[0].source, "6 x ₹20 (P-1 10-01-2024) + 2 x ₹25 (P-2 20-02-2024)");

    b.con.exec("DELETE FROM inventory_entries WHERE date < '2024-03-01'");
    EXPECT_EQ(to_json(report(b, march, "fifo", {}, Json::object(), "trimmed-1")).dump(), to_json(before).dump());
    const GpResult now = report(b, march, "fifo", {}, Json::object(), "trimmed-2");
    ASSERT_EQ(now.lines.size(), 1u);
    EXPECT_EQ(now.lines[0].source, "8 without cost – no purchase in Tally yet");
}

// The month a state stands at is the boundary: a report from the first of a
// month goes on from that month's state, one from the day before from the
// month before; both equal the whole replay.
TEST(GpKeptHistory, TheMonthStartIsTheBoundary) {
    GpBooks b;
    b.buy("p1", "2024-01-31", "Mehta", "Widget", 10, 20, "P-1")
        .sell("s1", "2024-01-31", "Ravi", "Widget", 3, 30, "S-1")
        .buy("p2", "2024-02-01", "Shah", "Widget", 10, 25, "P-2")
        .sell("s2", "2024-02-01", "Ravi", "Widget", 9, 40, "S-2");
    warm_up(b.con, "boundary");
    for (const Period& p : {Period{"2024-02-01", "2024-02-01"}, Period{"2024-01-31", "2024-02-01"}}) {
        const std::string whole = to_json(report(b, p, "fifo", {}, Json::object(), "")).dump();
        EXPECT_EQ(to_json(report(b, p, "fifo", {}, Json::object(), "boundary")).dump(), whole) << p.from;
    }
    // Without the January rows the state of February 1 still holds their lot;
    // a report from January 31 replays January again and finds nothing there.
    b.con.exec("DELETE FROM inventory_entries WHERE date = '2024-01-31'");
    const GpResult feb = report(b, {"2024-02-01", "2024-02-01"}, "fifo", {}, Json::object(), "boundary");
    ASSERT_EQ(feb.lines.size(), 1u);
    EXPECT_EQ(feb.lines[0].source, "7 x ₹20 (P-1 31-01-2024) + 2 x ₹25 (P-2 01-02-2024)");
    const GpResult from_jan = report(b, {"2024-01-31", "2024-02-01"}, "fifo", {}, Json::object(), "boundary");
    ASSERT_EQ(from_jan.lines.size(), 1u);
    EXPECT_EQ(from_jan.lines[0].source, "9 x ₹25 (P-2 01-02-2024)");
}

// Only the latest months of a long history are kept: a period before them
// replays the whole history and still gives its figures.
TEST(GpKeptHistory, ALongHistory) {
    GpBooks b;
    random_books(b, 11, 500, 26);
    warm_up(b.con, "long");
    for (const Period& p : {Period{"2024-02-01", "2024-02-29"}, Period{"2024-11-10", "2025-01-05"},
                            Period{"2025-02-01", "2025-02-28"}}) {
        for (const char* method : {"fifo", "avg"}) {
            const std::string whole = to_json(report(b, p, method, {}, Json::object(), "")).dump();
            EXPECT_EQ(to_json(report(b, p, method, {}, Json::object(), "long")).dump(), whole) << p.from << method;
        }
    }
}

// A report asked while the warm-up is still replaying, each on its own
// connection, gives the figures of the whole replay.
TEST(GpKeptHistory, AReportDuringTheWarmUp) {
    GpBooks b;
    random_books(b, 3);
    std::vector<std::string> whole;
    for (const auto& p : kPeriods) whole.push_back(to_json(report(b, p, "fifo", {}, Json::object(), "")).dump());
    util::sql::Db other = store::connect_path(b.dir / "copy.db", true);
    std::thread warming([&] { warm_up(other, "racing"); });
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < std::size(kPeriods); ++i)
            EXPECT_EQ(to_json(report(b, kPeriods[i], "fifo", {}, Json::object(), "racing")).dump(), whole[i])
                << kPeriods[i].from << " round " << round;
    warming.join();
}

// The state a copy's history is kept under follows the marks the sync moves
// when it writes, and stays when the copy's log is checkpointed into it.
TEST(GpKeptHistory, TheStateItIsKeptUnder) {
    GpBooks b;
    b.buy("p1", "2024-01-10", "Mehta", "Widget", 10, 20);
    const std::string before = history_state(b.con);
    b.con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(history_state(b.con), before);
    for (const char* mark : {"vouchers_written", "masters_written", "last_sync"}) {
        const std::string was = history_state(b.con);
        store::bump_meta(b.con, mark);
        store::commit(b.con);
        EXPECT_NE(history_state(b.con), was) << mark;
    }
}
