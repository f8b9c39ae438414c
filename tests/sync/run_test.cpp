// Batched reading, the full read that goes on after an interruption, the
// check of stored vouchers and the company run's modes, over a scripted Tally.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "store/stage.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "sync_env.hpp"

using namespace zandrel;
using namespace zandrel::testing;
using sync::Syncer;

namespace {

// A clock that the scripted Tally moves on: every voucher read "takes"
// `read_seconds`.
struct Ticking {
    std::shared_ptr<double> now = std::make_shared<double>(1'000'000);
    explicit Ticking(Env& e, std::function<double(const FakeTally::Read&)> read_seconds) {
        auto t = now;
        util::clock() = [t] {
            return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(*t)));
        };
        e.tally->before_read = [t, read_seconds](const FakeTally::Read& r) {
            if (r.kind == "normal" || r.kind == "fast") *t += read_seconds(r);
        };
    }
};

// `n` vouchers on one day.
std::vector<tally::VoucherRecord> on_day(const std::string& date, int n, const std::string& prefix) {
    std::vector<tally::VoucherRecord> out;
    for (int i = 0; i < n; ++i)
        out.push_back(voucher(prefix + std::to_string(i), date, "Sales", "Ravi", {line("Ravi", 10), line("Sales", -10)}));
    return out;
}

sync::DayCounts counts_of(const std::vector<tally::VoucherRecord>& book) {
    sync::DayCounts c;
    for (const auto& v : book) ++c[v.date];
    return c;
}

std::int64_t count(store::Db& db, const std::string& sql) { return std::get<std::int64_t>(*db.scalar(sql)); }

// guid|alter|date of every stored voucher, and the rows of each voucher table per guid.
std::vector<std::string> stored(store::Db& db) {
    std::vector<std::string> out;
    auto st = db.prepare(
        "SELECT v.guid || '|' || v.alter_id || '|' || v.date || '|' || "
        "(SELECT COUNT(*) FROM ledger_entries e WHERE e.guid = v.guid) FROM vouchers v ORDER BY v.guid");
    while (st.step()) out.push_back(st.col_text(0));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> expected(const std::vector<tally::VoucherRecord>& book) {
    std::vector<std::string> out;
    for (const auto& v : book)
        out.push_back(v.guid + "|" + std::to_string(v.alter_id) + "|" + v.date + "|" +
                      std::to_string(v.ledger_entries.size()));
    std::sort(out.begin(), out.end());
    return out;
}

// A company "Demo" with a voucher a day from `from`, over plain reads.
tally::TallyCompanyRecord daily_company(Env& e, const std::string& from, int n) {
    e.cfg.fast_sync = "off";
    auto& t = *e.tally;
    t.book = daily_book(from, n);
    t.ledger_list = {{.name = "Ravi", .parent = "Sundry Debtors"}, {.name = "Sales", .parent = "Sales Accounts"}};
    t.vtypes = {{.name = "Sales", .parent = "Sales"}};
    return {.name = "Demo", .books_from = from, .alt_vch_id = n, .alt_mst_id = 1};
}

void add_masters(store::Db& con) {
    con.exec("INSERT OR IGNORE INTO ledgers (name) VALUES ('Ravi'), ('Sales')");
    con.exec("INSERT OR IGNORE INTO voucher_types (name, base_type) VALUES ('Sales', 'Sales')");
    store::commit(con);
}

}  // namespace

TEST(Batches, TheTargetFollowsTheMeasuredTime) {
    struct Case {
        std::int64_t stored;
        double took;
        std::int64_t want;
    } cases[] = {{150, 70, 100}, {150000, 4, 200000}, {2000, 30, 2000}, {2000, 10, 2000}, {2000, 60, 2000},
                 {2000, 9.9, 4000}, {2000, 61, 1000}, {0, 1, 4000}};
    for (const auto& c : cases) {
        Env e;
        e.cfg.fast_sync = "off";
        e.tally->book = on_day("2024-04-02", 100, "g");
        Ticking clock(e, [&](const FakeTally::Read&) { return c.took; });
        store::Db con = store::connect("Demo");
        if (c.stored) store::set_meta(con, "batch_target", c.stored);
        store::commit(con);
        std::vector<sync::DateRange> ranges{{"2024-04-01", "2024-04-03"}};
        int writes = 0;
        auto n = e.syncer->batches(con, "Demo", counts_of(e.tally->book), ranges,
                                   [&](auto&, auto&, auto& vs) { writes += static_cast<int>(vs.size()); });
        EXPECT_EQ(n, 100);
        EXPECT_EQ(writes, 100);
        store::Db fresh = store::connect("Demo", true);
        EXPECT_EQ(store::get_meta(fresh, "batch_target"), std::to_string(c.want)) << c.stored << " " << c.took;
        EXPECT_TRUE(e.logged("[sync]   2024-04-01 .. 2024-04-03: 100 vouchers (" + util::fixed(c.took, 0) + "s)"));
        EXPECT_EQ(ranges.size(), 1u);
    }
}

TEST(Batches, RateExpectedTimeAndProgress) {
    Env e;
    e.cfg.fast_sync = "off";
    e.tally->book = on_day("2024-04-01", 1000, "a");
    auto more = on_day("2024-04-02", 2000, "b");
    e.tally->book.insert(e.tally->book.end(), more.begin(), more.end());
    std::vector<std::string> seen;
    Ticking clock(e, [](const FakeTally::Read&) { return 12.3; });
    auto tick = e.tally->before_read;
    e.tally->before_read = [&](const FakeTally::Read& r) {
        auto s = e.syncer->status();
        seen.push_back(s.message + " #" + std::to_string(s.batch->no.value_or(0)) + " " +
                       (s.batch->expect ? util::fixed(*s.batch->expect, 1) : "-"));
        tick(r);
    };
    store::Db con = store::connect("Demo");
    store::set_meta(con, "batch_target", std::int64_t{1000});
    store::commit(con);
    e.syncer->batches(con, "Demo", counts_of(e.tally->book), {{"2024-04-01", "2024-04-02"}}, [](auto&, auto&, auto&) {},
                      5000);
    EXPECT_EQ(seen, (std::vector<std::string>{"Demo: entries 5,000 of 8,000 #1 -", "Demo: entries 6,000 of 8,000 #2 24.6"}));
    EXPECT_EQ(store::get_meta(con, "batch_rate"), "0.00615");  // 12.3 s for the 2000 of the second batch
    auto s = e.syncer->status();
    EXPECT_EQ(s.done, 8000);
    EXPECT_EQ(s.total, 8000);

    // No ranges: one progress report, nothing read.
    e.tally->reads.clear();
    EXPECT_EQ(e.syncer->batches(con, "Demo", {}, {}, [](auto&, auto&, auto&) { FAIL(); }, 7), 0);
    EXPECT_TRUE(e.tally->reads.empty());
    EXPECT_EQ(e.syncer->status().done, 7);
    EXPECT_EQ(e.syncer->status().total, 7);
}

TEST(Batches, ABatchTallyListedButSentEmptyFailsAfterTheEarlierOnesAreCommitted) {
    Env e;
    e.cfg.fast_sync = "off";
    e.tally->book = on_day("2024-04-01", 1, "a");
    auto counts = counts_of(e.tally->book);
    counts["2024-04-03"] = 500;  // listed, never sent
    store::Db con = store::connect("Demo");
    store::set_meta(con, "batch_target", std::int64_t{100});
    store::commit(con);
    int calls = 0;
    try {
        e.syncer->batches(con, "Demo", counts, {{"2024-04-01", "2024-04-05"}}, [&](auto&, auto&, auto&) { ++calls; });
        FAIL();
    } catch (const TallyError& err) {
        EXPECT_STREQ(err.what(), "Tally sent no entries for 2024-04-03 .. 2024-04-03 (it listed 500) - please press Sync again");
    }
    EXPECT_EQ(calls, 1);
    store::Db fresh = store::connect("Demo", true);
    EXPECT_EQ(store::get_meta(fresh, "batch_target"), "200");
}

TEST(Batches, AFastAnswerThatCannotBeReadIsReadAgainNormallyWithTheBatchAskedAfterIt) {
    Env e;
    for (int d = 1; d <= 8; ++d) {
        auto day = on_day("2024-04-0" + std::to_string(d), 100, "d" + std::to_string(d) + "-");
        e.tally->book.insert(e.tally->book.end(), day.begin(), day.end());
    }
    // Batches of 100, 200, 400 and the rest: days 1, 2-3, 4-7 and 8.
    e.tally->unreadable_fast = [](const std::string& a) { return a == "2024-04-02"; };
    store::Db con = store::connect("Demo");
    store::set_meta(con, "batch_target", std::int64_t{100});
    store::set_meta(con, "fast_sync", "ok:1:same data as the normal read (3 vouchers)");
    store::commit(con);
    std::vector<std::string> written;
    std::map<std::string, int> times;
    auto n = e.syncer->batches(con, "Demo", counts_of(e.tally->book), {{"2024-04-01", "2024-04-08"}},
                               [&](auto& a, auto& b, auto& vs) {
                                   written.push_back(a.substr(8) + "-" + b.substr(8));
                                   for (const auto& v : vs) ++times[v.guid];
                               });
    EXPECT_EQ(n, 800);
    EXPECT_EQ(written, (std::vector<std::string>{"01-01", "02-03", "04-07", "08-08"}));
    EXPECT_EQ(times.size(), 800u);
    for (const auto& [g, k] : times) EXPECT_EQ(k, 1) << g;
    // Tally still gets one request at a time; the fast answer for days 4-7,
    // asked before the one for days 2-3 was read, is dropped.
    std::vector<std::string> kinds;
    for (const auto& r : e.tally->reads) kinds.push_back(r.kind + " " + r.a.substr(8) + "-" + r.b.substr(8));
    EXPECT_EQ(kinds, (std::vector<std::string>{"fast 01-01", "fast 02-03", "fast 04-07", "normal 02-03", "normal 04-07",
                                               "normal 08-08"}));
    EXPECT_EQ(Syncer::fast_state(con), std::make_pair(std::string("off"), std::string("error: fast read: bad row")));
    EXPECT_TRUE(e.logged("[sync] Demo: fast read failed - normal read from now on (fast read: bad row)"));
}

TEST(Refresh, OnlyChangedMonthsAreReadAgain) {
    Env e;
    e.cfg.fast_sync = "off";
    auto book = std::vector<tally::VoucherRecord>{
        voucher("apr1", "2024-04-05", "Sales", "Ravi", {line("Ravi", 10), line("Sales", -10)}, {}, 1),
        voucher("apr2", "2024-04-20", "Sales", "Ravi", {line("Ravi", 20), line("Sales", -20)}, {}, 2),
        voucher("may1", "2024-05-10", "Sales", "Ravi", {line("Ravi", 30), line("Sales", -30)}, {}, 3),
        voucher("jun1", "2024-06-10", "Sales", "Ravi", {line("Ravi", 40), line("Sales", -40)}, {}, 4),
        voucher("aug1", "2024-08-10", "Sales", "Ravi", {line("Ravi", 50), line("Sales", -50)}, {}, 5),
    };
    store::Db con = store::connect("Demo");
    add_masters(con);
    store::store_vouchers(con, book);
    store::commit(con);
    e.tally->book = book;

    auto voucher_reads = [&] {
        std::vector<std::string> out;
        for (const auto& r : e.tally->reads)
            if (r.kind == "normal" || r.kind == "fast") out.push_back(r.a + ".." + r.b);
        return out;
    };
    // Nothing changed: only the index is read.
    EXPECT_EQ(e.syncer->refresh(con, "Demo", "2024-04-01", "2024-09-30"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_TRUE(voucher_reads().empty());

    // Deleted in Tally: gone from every table, its month not read on its account.
    // Altered in April, moved from June to May: one range April-May.
    // New in August: August alone.
    e.tally->book.erase(e.tally->book.begin() + 1);  // apr2
    e.tally->book[0].alter_id = 9;
    e.tally->book[0].narration = "altered";
    e.tally->book[2].date = "2024-05-20";  // jun1 moved to May
    e.tally->book[2].alter_id = 10;
    e.tally->book.push_back(voucher("aug2", "2024-08-11", "Sales", "Ravi", {line("Ravi", 60), line("Sales", -60)}, {}, 11));
    e.tally->reads.clear();
    auto [removed, reread] = e.syncer->refresh(con, "Demo", "2024-04-01", "2024-09-30");
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(reread, 5);  // April 1 + May 2, August 2
    EXPECT_EQ(voucher_reads(), (std::vector<std::string>{"2024-04-01..2024-05-31", "2024-08-01..2024-08-31"}));
    EXPECT_EQ(stored(con), expected(e.tally->book));
    EXPECT_EQ(count(con, "SELECT COUNT(*) FROM ledger_entries WHERE guid='apr2'"), 0);
    EXPECT_EQ(count(con, "SELECT COUNT(*) FROM ledger_entries WHERE guid='jun1'"), 2);

    // An entry naming a ledger the masters do not hold makes its month stale;
    // another letter case does not.
    con.exec("UPDATE ledger_entries SET ledger='SALES' WHERE guid='may1'");
    con.exec("UPDATE ledger_entries SET ledger='Nobody' WHERE guid='aug1' AND ledger='Sales'");
    con.exec("INSERT INTO vouchers (guid, date, vtype) VALUES ('old', '2023-01-05', 'Gone type')");
    store::commit(con);
    EXPECT_EQ(Syncer::stale_months(con), (std::set<std::string>{"2023-01", "2024-08"}));
    e.tally->reads.clear();
    e.syncer->refresh(con, "Demo", "2024-04-01", "2024-09-30");
    EXPECT_EQ(voucher_reads(), std::vector<std::string>{"2024-08-01..2024-08-31"});  // 2023-01 lies outside
    con.exec("DELETE FROM ledgers");
    store::commit(con);
    EXPECT_TRUE(Syncer::stale_months(con).empty());

    // Tally lists nothing while the copy holds vouchers and counts some:
    // nothing is removed.
    auto before = stored(con);
    e.tally->index_edit = [](std::vector<tally::VoucherIndexRow>& rows, const std::string&, const std::string&) {
        rows.clear();
    };
    try {
        e.syncer->refresh(con, "Demo", "2024-04-01", "2024-09-30");
        FAIL();
    } catch (const TallyError& err) {
        EXPECT_STREQ(err.what(), "Tally listed no vouchers but Kivo AI has some - nothing removed. Please press Sync again.");
    }
    EXPECT_EQ(stored(con), before);

    // It lists and counts none: the company was emptied, and so is the copy.
    e.tally->index_edit = nullptr;
    e.tally->book.clear();
    EXPECT_EQ(e.syncer->refresh(con, "Demo", "2024-04-01", "2024-09-30").first, 5);
    EXPECT_EQ(count(con, "SELECT COUNT(*) FROM vouchers WHERE date BETWEEN '2024-04-01' AND '2024-09-30'"), 0);
}

// A re-sync with nothing changed in Tally asks for the vouchers above the 32
// the copy holds with the highest alteration ids (every voucher when it holds
// no more), and for nothing else: the comparison that shows a Tally restored
// from its backup stays one small answer.
TEST(CompanyRun, AQuietReSyncAsksForTheCopysLast32VouchersOnly) {
    struct Case {
        int vouchers;        // ids 1 .. vouchers
        std::int64_t above;  // what the re-sync asks above
    };
    const Case cases[] = {{31, 0}, {32, 0}, {33, 1}, {40, 8}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.vouchers);
        Env e;
        auto info = daily_company(e, "2024-04-01", k.vouchers);
        e.syncer->sync_company(info);
        e.tally->vouchers_above.clear();
        e.lines.clear();
        e.syncer->sync_company(info);
        EXPECT_EQ(e.tally->vouchers_above, std::vector<std::int64_t>{k.above});
        EXPECT_FALSE(e.logged("reading all vouchers again"));
    }
}

// What a quiet re-sync asks beyond the count and the copy's last vouchers:
// Tally's counts of the days the copy's runs removed vouchers from, in one
// answer, and nothing when there are none. The days stay across the whole
// check (`sync --full` too), and past 64 of them the oldest are let go; a
// copy that an earlier version left holding "more" days than it kept runs the
// whole check once and keeps none. A copy without the mark of this version's
// read (one an earlier version wrote) is read again in full once.
TEST(CompanyRun, AQuietReSyncAsksForTheDaysOfTheCopysRemovedVouchersWhenItKeepsAny) {
    struct Case {
        const char* what;
        int removed;             // the oldest vouchers, one a day, deleted in Tally and synced
        bool full;               // a `sync --full` after that
        bool unmarked;           // the mark of this version's read taken from the copy
        const char* held;        // the removed days written in the copy by hand before the quiet re-sync
        int day_counts;          // asked by the quiet re-sync
        bool check;              // it runs the whole check
        bool reads_all;          // it reads every voucher again
        const char* first_kept;  // the oldest day kept after it ("" for none)
    };
    const Case cases[] = {
        {"nothing removed", 0, false, false, nullptr, 0, false, false, ""},
        {"one voucher removed", 1, false, false, nullptr, 1, false, false, "2024-04-01"},
        {"vouchers of 64 days removed", 64, false, false, nullptr, 1, false, false, "2024-04-01"},
        {"vouchers of 65 days removed", 65, false, false, nullptr, 1, false, false, "2024-04-02"},
        {"one voucher removed, then sync --full", 1, true, false, nullptr, 1, false, false, "2024-04-01"},
        {"more days than kept, left by an earlier version", 0, false, false, "more", 0, true, false, ""},
        {"a copy an earlier version wrote", 0, false, true, nullptr, 0, true, true, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Env e;
        auto info = daily_company(e, "2024-04-01", 120);
        e.syncer->sync_company(info);
        if (k.removed > 0) {
            std::erase_if(e.tally->book, [&k](const tally::VoucherRecord& v) { return v.alter_id <= k.removed; });
            info.alt_vch_id += 1;
            e.syncer->sync_company(info);
        }
        if (k.full) e.syncer->sync_company(info, true);
        if (k.unmarked || k.held) {
            store::Db db = store::connect("Demo", false);
            if (k.unmarked) db.exec("DELETE FROM meta WHERE key = 'narrations_as_kept'");
            if (k.held) store::set_meta(db, "removed_days", k.held);
            store::commit(db);
        }
        e.tally->day_counts_asked = 0;
        e.tally->vouchers_above.clear();
        e.lines.clear();
        e.syncer->sync_company(info);
        EXPECT_EQ(e.tally->day_counts_asked, k.day_counts);
        EXPECT_EQ(e.logged("check + incremental"), k.check);
        EXPECT_EQ(std::count(e.tally->vouchers_above.begin(), e.tally->vouchers_above.end(), 0) > 0, k.reads_all);
        EXPECT_FALSE(e.logged("a backup restored in Tally?"));
        {
            store::Db db = store::connect("Demo", true);
            EXPECT_EQ(stored(db), expected(e.tally->book));
            auto days = util::split(store::get_meta(db, "removed_days").value_or(""), ",");
            std::erase(days, std::string());
            EXPECT_EQ(days.empty() ? std::string() : days.front(), k.first_kept);
            EXPECT_EQ(days.size(), static_cast<std::size_t>(std::min(k.removed, 64)));
        }

        // The sync after it is quiet again, asking for the days it keeps.
        e.tally->day_counts_asked = 0;
        e.tally->vouchers_above.clear();
        e.lines.clear();
        e.syncer->sync_company(info);
        EXPECT_EQ(e.tally->day_counts_asked, k.removed == 0 ? 0 : 1);
        EXPECT_EQ(e.tally->vouchers_above, std::vector<std::int64_t>{120 - 32});
        EXPECT_FALSE(e.logged("check + incremental"));
    }
}

// The count path's guards: the count asked at every re-sync finds the months
// that differ, but an empty month index is taken only when Tally counts the
// month empty too, and a count of none leaves the decision to the whole check.
TEST(CompanyRun, TheCountPathTakesOnlyWhatTallyConfirms) {
    struct Case {
        const char* what;
        std::function<void(FakeTally&)> change;  // what Tally changes (and how it misanswers)
        bool fails;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a month whose index comes back empty while Tally counts vouchers in it",
         [](FakeTally& t) {
             std::erase_if(t.book, [](const tally::VoucherRecord& v) { return v.date == "2024-05-10"; });
             t.index_edit = [](std::vector<tally::VoucherIndexRow>& rows, const std::string& a, const std::string&) {
                 if (a.starts_with("2024-05")) rows.clear();
             };
         },
         true, ""},
        {"a count of none while the index lists vouchers",
         [](FakeTally& t) {
             std::erase_if(t.book, [](const tally::VoucherRecord& v) { return v.date == "2024-05-10"; });
             t.count_edit = [](std::int64_t, const std::string&, const std::string&) { return std::int64_t{0}; };
         },
         false, "[sync] Demo: check - 1 deleted voucher(s) removed, 0 voucher(s) re-read"},
        {"a month Tally really emptied beside a voucher changed in another",
         [](FakeTally& t) {
             std::erase_if(t.book, [](const tally::VoucherRecord& v) { return v.date.starts_with("2024-05"); });
             for (auto& v : t.book)
                 if (v.date == "2024-06-03") v.alter_id = 200;
         },
         false, "[sync] Demo: Tally counts 60 vouchers, the copy 91 - 31 deleted voucher(s) removed, 0 voucher(s) re-read"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Env e;
        auto info = daily_company(e, "2024-04-01", 91);
        e.syncer->sync_company(info);
        const auto before = expected(e.tally->book);
        k.change(*e.tally);
        info.alt_vch_id = 300;
        e.lines.clear();
        if (k.fails) {
            try {
                e.syncer->sync_company(info);
                ADD_FAILURE() << "the sync went on";
            } catch (const TallyError& err) {
                EXPECT_STREQ(err.what(),
                             "Tally listed no vouchers but Kivo AI has some - nothing removed. Please press Sync again.");
            }
            store::Db db = store::connect("Demo", true);
            EXPECT_EQ(stored(db), before);
            continue;
        }
        e.syncer->sync_company(info);
        EXPECT_TRUE(e.logged(k.logged)) << ::testing::PrintToString(e.lines);
        store::Db db = store::connect("Demo", true);
        EXPECT_EQ(stored(db), expected(e.tally->book));
    }
}

// A deletion with nothing else changed, in a Tally that does not raise its
// alteration id for it: Tally's count of the period and its counts of each
// day, one request each, find the month that differs. Days Tally cannot give,
// or that do not add up to its count, leave the decision to the whole check;
// a month its days count empty is emptied only when its own count says so
// too.
TEST(CompanyRun, ALoneDeletionIsFoundFromTheDaysTallyCountsInOneRequest) {
    auto without = [](const std::string& prefix) {
        return [prefix](FakeTally& t) {
            std::erase_if(t.book, [&](const tally::VoucherRecord& v) { return v.date.starts_with(prefix); });
        };
    };
    struct Case {
        const char* what;
        std::function<void(FakeTally&)> change;  // what Tally changes (and how it misanswers)
        bool fails;
        std::string logged;  // or the error, when it fails
        int counts, day_counts;  // asked of Tally
    };
    const std::vector<Case> cases = {
        {"a lone deletion", without("2024-05-10"), false,
         "[sync] Demo: Tally counts 90 vouchers, the copy 91 - 1 deleted voucher(s) removed, 0 voucher(s) re-read", 1, 1},
        {"a month emptied, confirmed by its own count", without("2024-05"), false,
         "[sync] Demo: Tally counts 60 vouchers, the copy 91 - 31 deleted voucher(s) removed, 0 voucher(s) re-read", 2, 1},
        {"a month its days count empty while its own count holds vouchers",
         [&](FakeTally& t) {
             without("2024-05")(t);
             t.count_edit = [](std::int64_t n, const std::string& a, const std::string&) {
                 return a == "2024-05-01" ? std::int64_t{31} : n;
             };
         },
         true,
         "Tally listed no vouchers but Kivo AI has some - nothing removed. Please press Sync again.",
         2, 1},
        {"days that do not add up to the period's count",
         [&](FakeTally& t) {
             without("2024-05-10")(t);
             t.day_count_edit = [](std::map<std::string, std::int64_t>& days) { days.erase("2024-06-01"); };
         },
         false, "[sync] Demo: Tally's counts of the days make 89, of the period 90 - checking all vouchers", 1, 1},
        {"a day outside the period",
         [&](FakeTally& t) {
             without("2024-05-10")(t);
             t.day_count_edit = [](std::map<std::string, std::int64_t>& days) {
                 days.erase("2024-06-01");
                 days["2001-01-01"] = 1;
             };
         },
         false, "[sync] Demo: check - 1 deleted voucher(s) removed, 0 voucher(s) re-read", 1, 1},
        {"days that add up but name another month's day for the deleted voucher",
         [&](FakeTally& t) {
             without("2024-05-10")(t);
             t.day_count_edit = [](std::map<std::string, std::int64_t>& days) {
                 days["2024-05-10"] = 1;
                 days.erase("2024-06-15");
             };
         },
         false, "[sync] Demo: check - 1 deleted voucher(s) removed, 0 voucher(s) re-read", 1, 1},
        {"a voucher moved onto the deleted one's day between the count and the day counts",
         [&](FakeTally& t) {
             without("2024-05-10")(t);
             t.day_count_edit = [&t](std::map<std::string, std::int64_t>& days) {
                 for (auto& v : t.book)
                     if (v.date == "2024-06-20") {
                         v.date = "2024-05-10";
                         v.alter_id = 92;
                     }
                 t.company_list = {{.name = "Demo", .books_from = "2024-04-01", .alt_vch_id = 92, .alt_mst_id = 1}};
                 days.erase("2024-06-20");
                 days["2024-05-10"] = 1;
             };
         },
         false, "[sync] Demo: Tally's vouchers changed during the sync - checking all vouchers", 1, 1},
        {"days Tally will not count",
         [&](FakeTally& t) {
             without("2024-05-10")(t);
             t.day_count_edit = [](std::map<std::string, std::int64_t>&) {
                 throw TallyError("voucher count: '?' is no count");
             };
         },
         false, "[sync] Demo: no day counts from Tally (voucher count: '?' is no count) - checking all vouchers", 1, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Env e;
        auto info = daily_company(e, "2024-04-01", 91);
        e.syncer->sync_company(info);
        const auto before = expected(e.tally->book);
        k.change(*e.tally);
        e.lines.clear();
        e.tally->counts_asked = 0;
        e.tally->day_counts_asked = 0;
        if (k.fails) {
            try {
                e.syncer->sync_company(info);
                ADD_FAILURE() << "the sync went on";
            } catch (const TallyError& err) {
                EXPECT_STREQ(err.what(), k.logged.c_str());
            }
            store::Db db = store::connect("Demo", true);
            EXPECT_EQ(stored(db), before);
        } else {
            e.syncer->sync_company(info);
            EXPECT_TRUE(e.logged(k.logged)) << ::testing::PrintToString(e.lines);
            store::Db db = store::connect("Demo", true);
            EXPECT_EQ(stored(db), expected(e.tally->book));
        }
        EXPECT_EQ(e.tally->counts_asked, k.counts);
        EXPECT_EQ(e.tally->day_counts_asked, k.day_counts);
    }
}

// A lone deletion is looked for in Tally's index of the days that differ, not
// of their months: a stretch of days Tally counts nothing on reaches out to
// the nearest day of its own month that Tally counts vouchers on (the one of
// fewer vouchers), so its answer lists something and needs no count of its
// own. An index that lists on some day otherwise than Tally counts there
// removes nothing on its word: the whole check decides.
TEST(CompanyRun, ALoneDeletionIsLookedForInTheIndexOfTheDaysThatDiffer) {
    auto without = [](std::vector<std::string> dates) {
        return [dates](FakeTally& t) {
            std::erase_if(t.book, [&](const tally::VoucherRecord& v) {
                return std::find(dates.begin(), dates.end(), v.date) != dates.end();
            });
        };
    };
    struct Case {
        const char* what;
        std::function<void(FakeTally&)> before;  // Tally's books before the first sync (may be empty)
        std::function<void(FakeTally&)> change;  // what Tally changes (and how it misanswers)
        std::vector<std::string> indexes;        // the index reads of the second sync (before the whole check's)
        std::string logged;
        bool checked = false;                    // the whole check runs after them
    };
    const std::string found = "[sync] Demo: Tally counts 90 vouchers, the copy 91 - 1 deleted voucher(s) removed";
    const std::vector<Case> cases = {
        {"a day in the middle of a month", nullptr, without({"2024-05-10"}), {"2024-05-10..2024-05-11"}, found},
        {"the last day of a month reaches back, not into the next month", nullptr, without({"2024-05-31"}),
         {"2024-05-30..2024-05-31"}, found},
        {"the first day of a month reaches forward, not into the month before",
         [](FakeTally& t) {
             t.book.push_back(voucher("extra", "2024-05-02", "Sales", "Ravi", {line("Ravi", 5), line("Sales", -5)}, {}, 1));
         },
         without({"2024-05-01"}), {"2024-05-01..2024-05-02"},
         "[sync] Demo: Tally counts 91 vouchers, the copy 92 - 1 deleted voucher(s) removed"},
        {"the neighbouring day of fewer vouchers",
         [](FakeTally& t) {
             t.book.push_back(voucher("extra", "2024-05-11", "Sales", "Ravi", {line("Ravi", 5), line("Sales", -5)}, {}, 1));
         },
         without({"2024-05-10"}), {"2024-05-09..2024-05-10"},
         "[sync] Demo: Tally counts 91 vouchers, the copy 92 - 1 deleted voucher(s) removed"},
        {"two deletions a day apart, asked together", nullptr, without({"2024-05-10", "2024-05-12"}),
         {"2024-05-10..2024-05-13"},
         "[sync] Demo: Tally counts 89 vouchers, the copy 91 - 2 deleted voucher(s) removed"},
        {"deletions in two months, asked apart", nullptr, without({"2024-04-20", "2024-06-05"}),
         {"2024-04-20..2024-04-21", "2024-06-05..2024-06-06"},
         "[sync] Demo: Tally counts 89 vouchers, the copy 91 - 2 deleted voucher(s) removed"},
        // Each stretch is a request of its own up to eight; past that, those
        // of one month are asked together.
        {"eight stretches, asked apart", nullptr,
         without({"2024-04-02", "2024-04-05", "2024-04-08", "2024-04-11", "2024-05-02", "2024-05-05", "2024-05-08",
                  "2024-05-11"}),
         {"2024-04-02..2024-04-03", "2024-04-05..2024-04-06", "2024-04-08..2024-04-09", "2024-04-11..2024-04-12",
          "2024-05-02..2024-05-03", "2024-05-05..2024-05-06", "2024-05-08..2024-05-09", "2024-05-11..2024-05-12"},
         "[sync] Demo: Tally counts 83 vouchers, the copy 91 - 8 deleted voucher(s) removed"},
        {"nine stretches, asked a month at a time", nullptr,
         without({"2024-04-02", "2024-04-05", "2024-04-08", "2024-04-11", "2024-05-02", "2024-05-05", "2024-05-08",
                  "2024-05-11", "2024-05-14"}),
         {"2024-04-02..2024-04-11", "2024-05-02..2024-05-14"},
         "[sync] Demo: Tally counts 82 vouchers, the copy 91 - 9 deleted voucher(s) removed"},
        {"an index of the days that lists less than Tally counts",
         [](FakeTally& t) {
             t.index_edit = [](std::vector<tally::VoucherIndexRow>& rows, const std::string& a, const std::string&) {
                 if (a != "2024-04-01")
                     std::erase_if(rows, [](const tally::VoucherIndexRow& r) { return r.date == "2024-05-11"; });
             };
         },
         without({"2024-05-10", "2024-05-12"}), {"2024-05-10..2024-05-13"},
         "[sync] Demo: Tally's index of 2024-05-10 .. 2024-05-13 does not agree with its counts of the days - "
         "checking all vouchers",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Env e;
        auto info = daily_company(e, "2024-04-01", 91);
        if (k.before) k.before(*e.tally);
        e.syncer->sync_company(info);
        k.change(*e.tally);
        e.lines.clear();
        e.tally->reads.clear();
        e.tally->counts_asked = 0;
        e.syncer->sync_company(info);
        EXPECT_TRUE(e.logged(k.logged)) << ::testing::PrintToString(e.lines);
        std::vector<std::string> indexes;
        for (const auto& r : e.tally->reads)
            if (r.kind.starts_with("index")) indexes.push_back(r.a + ".." + r.b);
        // The whole check reads the index of every year up to today.
        if (k.checked && indexes.size() > k.indexes.size()) {
            EXPECT_EQ(indexes[k.indexes.size()].substr(0, 12), "2024-04-01..");
            indexes.resize(k.indexes.size());
        }
        EXPECT_EQ(indexes, k.indexes);
        EXPECT_EQ(e.logged("[sync] Demo: check - "), k.checked);
        EXPECT_EQ(e.tally->counts_asked, 1);
        store::Db db = store::connect("Demo", true);
        EXPECT_EQ(stored(db), expected(e.tally->book));
    }
}

TEST(ReadAll, AnInterruptedFullReadGoesOnWhereItStoppedAndChecksWhatItHad) {
    Env e;
    e.cfg.fast_sync = "off";
    e.tally->book = daily_book("2024-04-01", 60);
    store::Db con = store::connect("Demo");
    add_masters(con);
    store::set_meta(con, "batch_target", std::int64_t{100});
    store::commit(con);
    {
        // Stage some old data that must survive the failed read untouched.
        store::store_vouchers(con, {voucher("kept", "2024-04-03", "Sales", "Ravi", {line("Ravi", 1), line("Sales", -1)})});
        store::commit(con);
    }
    // One batch in the stage, then Tally fails.
    store::set_meta(con, "batch_target", std::int64_t{20});
    store::commit(con);
    int normal = 0;
    e.tally->before_read = [&](const FakeTally::Read& r) {
        if (r.kind == "normal" && ++normal == 2) throw TallyError("Could not connect to Tally");
    };
    EXPECT_THROW(e.syncer->read_all(con, "Demo", "2024-04-01", "2024-05-30"), TallyError);
    const auto stage = store::stage_path(store::db_path("Demo"));
    EXPECT_TRUE(std::filesystem::exists(stage));
    auto rec = store::read_resume(con);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->done, "2024-04-20");
    EXPECT_EQ(stored(con).size(), 1u);  // the copy still holds its old vouchers

    // Tally changes a staged voucher and deletes another before the next read.
    e.tally->before_read = nullptr;
    e.tally->book[2].alter_id = 99;
    e.tally->book.erase(e.tally->book.begin() + 5);
    e.lines.clear();
    auto n = e.syncer->read_all(con, "Demo", "2024-04-01", "2024-05-30");
    EXPECT_TRUE(e.logged("[sync] Demo: going on from 2024-04-20 (the last sync stopped there)"));
    EXPECT_EQ(n, 40 + 29);  // the rest, then April (less the deleted one) again for the changed voucher
    EXPECT_EQ(stored(con), expected(e.tally->book));
    EXPECT_EQ(count(con, "SELECT COUNT(*) FROM (SELECT guid FROM ledger_entries GROUP BY guid, ledger HAVING COUNT(*) > 1)"), 0);
    EXPECT_FALSE(std::filesystem::exists(stage));
    EXPECT_FALSE(store::get_meta(con, "full_resume"));

    // A record for another start: a fresh read, no check.
    store::set_meta(con, "full_resume", store::resume_text("2024-01-01", "2024-04-30"));
    store::commit(con);
    std::filesystem::copy_file(store::db_path("Demo"), stage);
    e.lines.clear();
    e.tally->reads.clear();
    EXPECT_EQ(e.syncer->read_all(con, "Demo", "2024-04-01", "2024-05-30"), 59);
    EXPECT_FALSE(e.logged("going on from"));
    EXPECT_EQ(stored(con), expected(e.tally->book));
}

TEST(CompanyRun, ModesSummariesAndBookkeeping) {
    Env e;
    e.cfg.fast_sync = "off";
    auto& t = *e.tally;
    t.book = daily_book("2024-04-01", 30);
    t.ledger_list = {{.name = "Ravi", .parent = "Sundry Debtors"},
                     {.name = "Sales", .parent = "Sales Accounts"},
                     {.name = "Cash", .parent = "Cash-in-Hand"}};
    t.vtypes = {{.name = "Sales", .parent = "Sales"}};
    tally::TallyCompanyRecord info{.name = "Demo", .books_from = "2024-04-01", .alt_vch_id = 30, .alt_mst_id = 5};

    // No copy yet: all data, every ledger new but no signed change shown.
    auto r = e.syncer->sync_company(info);
    EXPECT_EQ(r.vouchers, 30);
    EXPECT_EQ(r.ledgers, 3);
    EXPECT_EQ(r.new_ledgers, 3);
    EXPECT_EQ(r.message.rfind("Demo: 30 vouchers (all data), 3 ledgers - ", 0), 0u) << r.message;
    EXPECT_TRUE(e.logged("[sync] Demo: ALL DATA (2024-04-01 .. " + util::to_iso(util::today_local()) + ")"));
    EXPECT_TRUE(e.logged("[sync] Demo: masters done ("));
    {
        store::Db db = store::connect("Demo", true);
        EXPECT_EQ(store::get_meta(db, "alt_vch_id"), "30");
        EXPECT_EQ(store::get_meta(db, "max_alter_id"), "30");
        EXPECT_EQ(store::get_meta(db, "voucher_count"), "30");
        EXPECT_EQ(store::get_meta(db, "sync_start"), "2024-04-01");
        EXPECT_EQ(store::get_meta(db, "data_version"), "4");
    }

    // Nothing changed: no master is read, and of the vouchers only the one
    // behind the copy's highest alteration id (the sign of a Tally restored
    // from its own backup), in one answer over the period.
    t.reads.clear();
    e.lines.clear();
    r = e.syncer->sync_company(info);
    ASSERT_EQ(t.reads.size(), 1u);
    EXPECT_EQ(t.reads[0].a, "2024-04-01");
    EXPECT_EQ(t.reads[0].b, util::to_iso(util::today_local()));
    EXPECT_EQ(r.message.rfind("Demo: 0 vouchers new/changed, 3 ledgers - ", 0), 0u) << r.message;

    // One voucher altered: the singular, read above the stored highest id.
    t.book[3].alter_id = 31;
    info.alt_vch_id = 31;
    r = e.syncer->sync_company(info);
    EXPECT_EQ(r.message.rfind("Demo: 1 voucher new/changed, 3 ledgers - ", 0), 0u) << r.message;

    // A voucher deleted and an unused ledger gone: the id moved with nothing
    // above the highest, and Tally's count finds the month in the same run.
    t.book.erase(t.book.begin() + 7);
    t.ledger_list.pop_back();
    info.alt_vch_id = 32;
    info.alt_mst_id = 6;
    r = e.syncer->sync_company(info);
    EXPECT_EQ(r.message.rfind("Demo: 0 vouchers new/changed, 1 deleted, 2 ledgers (-1) - ", 0), 0u) << r.message;
    EXPECT_EQ(r.new_ledgers, -1);
    EXPECT_TRUE(e.logged("[sync] Demo: Tally counts 29 vouchers, the copy 30 - 1 deleted voucher(s) removed, "
                         "0 voucher(s) re-read"));

    // "full" on a sound copy: a check with the heavy masters read.
    e.lines.clear();
    r = e.syncer->sync_company(info, true);
    EXPECT_TRUE(e.logged("[sync] Demo: check + incremental (2024-04-01 .. "));
    EXPECT_TRUE(e.logged("[sync] Demo: masters done ("));
    EXPECT_NE(r.message.find(" re-read, "), std::string::npos) << r.message;

    // The change watch fails: logged, the run still answers.
    e.syncer->change_watch = [](const std::string&, store::Db&) { throw std::runtime_error("watch broke"); };
    r = e.syncer->sync_company(info);
    e.syncer->settle();
    EXPECT_TRUE(e.logged("[cctv] Demo: watch broke"));
    EXPECT_EQ(r.company, "Demo");

    // A failure in the voucher phase: the batch is cleared and the stored keys stay.
    t.book[0].alter_id = 40;
    info.alt_vch_id = 40;
    t.before_read = [](const FakeTally::Read&) { throw TallyError("Tally error: down"); };
    EXPECT_THROW(e.syncer->sync_company(info), TallyError);
    EXPECT_FALSE(e.syncer->status().batch);
    store::Db db = store::connect("Demo", true);
    EXPECT_EQ(store::get_meta(db, "alt_vch_id"), "32");
}

TEST(CompanyRun, PeriodEndsAndMissingBooksStart) {
    Env e;
    e.cfg.fast_sync = "off";
    auto& t = *e.tally;
    t.ledger_list = {{.name = "Ravi"}};
    std::string later = util::to_iso(util::add_days(util::today_local(), 40));
    tally::TallyCompanyRecord info{.name = "Demo", .last_voucher_date = later};
    auto r = e.syncer->sync_company(info);
    std::string books = std::to_string(static_cast<int>(util::today_local().year()) - 1) + "-04-01";
    EXPECT_TRUE(e.logged("[sync] Demo: ALL DATA (" + books + " .. " + later + ")"));
    store::Db db = store::connect("Demo", true);
    EXPECT_EQ(store::get_meta(db, "books_from"), "");
    EXPECT_EQ(store::get_meta(db, "starting_from"), "");
    EXPECT_EQ(store::get_meta(db, "sync_start"), books);
    EXPECT_EQ(r.message.rfind("Demo: 0 vouchers (all data), 1 ledgers - ", 0), 0u) << r.message;
}

namespace {

// Every ledger's stored closing, by name.
std::map<std::string, std::optional<double>> closings_of(store::Db& db) {
    std::map<std::string, std::optional<double>> out;
    for (auto& [n, c] : store::read_closings(db)) out[n] = c;
    return out;
}

}  // namespace

// After each run the closings the run left are exactly those a whole
// recomputation gives, though only the changed lines moved them: random
// alters, deletes, cancellations and their undoing, type changes, back-dated
// and new entries and changed openings, over many runs, some of them large.
TEST(CompanyRun, ClosingsMovedByTheChangedLinesEqualTheWholeRecomputation) {
    Env e;
    e.cfg.fast_sync = "off";
    auto& t = *e.tally;
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto paise = [&](int max) { return static_cast<double>(1 + pick(max)) / 100.0; };
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back("L" + std::to_string(i));
        t.ledger_list.push_back({.name = names.back(), .parent = i % 2 ? "Sundry Debtors" : "Sales Accounts",
                                 .opening = static_cast<double>(pick(100000)) / 100.0});
    }
    t.vtypes = {{.name = "Sales", .parent = "Sales"}, {.name = "Memo", .parent = "Memorandum"}};
    std::int64_t alter = 0;
    auto make = [&](const std::string& date) {
        std::vector<tally::VoucherLedgerEntry> lines;
        double total = 0;
        for (int k = 0, n = 1 + pick(3); k < n; ++k) {
            double a = paise(5000000);
            total += a;
            lines.push_back(line(names[pick(12)], a));
        }
        lines.push_back(line(names[pick(12)], -util::round_half_even(total, 2)));
        const auto id = ++alter;
        return voucher("g" + std::to_string(id), date, pick(8) ? "Sales" : "Memo", names[1], lines, {}, id);
    };
    auto day = [&](int from, int span) {
        return util::to_iso(util::add_days(*util::parse_iso("2024-04-01"), from + pick(span)));
    };
    for (int i = 0; i < 300; ++i) t.book.push_back(make(day(0, 300)));
    tally::TallyCompanyRecord info{.name = "Demo", .books_from = "2024-04-01", .alt_vch_id = alter, .alt_mst_id = 1};
    // Tally's closings agree with the sums, so the copy computes its own.
    auto tally_closings = [&] {
        std::map<std::string, double> sum;
        for (const auto& v : t.book)
            if (v.vtype == "Sales" && !v.cancelled && !v.optional)
                for (const auto& le : v.ledger_entries) sum[le.ledger] += le.amount;
        for (auto& l : t.ledger_list) l.closing = util::round_half_even(l.opening + sum[l.name], 2);
    };
    tally_closings();
    e.syncer->sync_company(info);
    {
        store::Db db = store::connect("Demo", true);
        ASSERT_EQ(store::get_meta(db, "closing_calc"), "ok");
    }
    for (int round = 0; round < 30; ++round) {
        // Now and then more than one voucher in ten changes, where one pass
        // over all lines is cheaper than reading the changed ones.
        int changes = round % 5 == 3 ? 40 + pick(20) : pick(4);
        for (int c = 0; c < changes; ++c) {
            switch (pick(7)) {
                case 0:  // altered amounts
                case 1: {
                    auto& v = t.book[pick(static_cast<int>(t.book.size()))];
                    auto fresh = make(v.date);
                    fresh.guid = v.guid;
                    v = fresh;
                    break;
                }
                case 2:  // deleted
                    if (t.book.size() > 10) t.book.erase(t.book.begin() + pick(static_cast<int>(t.book.size())));
                    break;
                case 3:  // back-dated
                    t.book.push_back(make(day(0, 30)));
                    break;
                case 4: {  // cancelled or made optional
                    auto& v = t.book[pick(static_cast<int>(t.book.size()))];
                    (pick(2) ? v.cancelled : v.optional) = true;
                    v.alter_id = ++alter;
                    break;
                }
                case 5: {  // posted again, or moved to a type that does not post
                    auto& v = t.book[pick(static_cast<int>(t.book.size()))];
                    if (v.cancelled || v.optional) v.cancelled = v.optional = false;
                    else v.vtype = v.vtype == "Sales" ? "Memo" : "Sales";
                    v.alter_id = ++alter;
                    break;
                }
                default:  // an opening changed in Tally
                    t.ledger_list[pick(12)].opening = static_cast<double>(pick(100000)) / 100.0;
                    ++info.alt_mst_id;
            }
        }
        info.alt_vch_id = ++alter;
        if (round % 7 == 6) set_clock(util::now_seconds() + 2 * 86400.0);  // the daily check now and then
        tally_closings();
        e.syncer->sync_company(info);

        store::Db con = store::connect("Demo");
        auto incremental = closings_of(con);
        store::begin(con);
        e.syncer->closings(con, "Demo", "2025-03-31", std::nullopt);
        auto whole = closings_of(con);
        store::rollback(con);
        ASSERT_EQ(incremental, whole) << "round " << round;
    }
}

// A run that fails after its masters, deletions and some vouchers were
// written leaves the copy exactly as it was: closings, vouchers and the
// stored voucher count together.
TEST(CompanyRun, AFailedRunChangesNothingAReaderSees) {
    Env e;
    auto& t = *e.tally;
    tally::TallyCompanyRecord info = daily_company(e, "2024-04-01", 40);
    e.syncer->sync_company(info);
    auto snapshot = [] {
        store::Db db = store::connect("Demo", true);
        auto rows = stored(db);
        for (auto& [n, c] : closings_of(db)) rows.push_back(n + "=" + (c ? util::shortest(*c) : "null"));
        rows.push_back(store::get_meta(db, "voucher_count").value_or("-"));
        rows.push_back(store::get_meta(db, "alt_vch_id").value_or("-"));
        return rows;
    };
    const auto before = snapshot();

    // A check run: a voucher deleted, one altered, a ledger's opening moved;
    // Tally fails on the check's index, after the new entries were written.
    t.book.erase(t.book.begin() + 3);
    t.book[35].alter_id = 99;
    t.book[1].alter_id = 98;
    t.ledger_list[0].opening = 500;
    info.alt_vch_id = 99;
    info.alt_mst_id = 2;
    t.before_read = [&](const FakeTally::Read& r) {
        if (r.kind == "index") throw TallyError("Tally error: down");
    };
    EXPECT_THROW(e.syncer->sync_company(info, true), TallyError);
    EXPECT_EQ(snapshot(), before);

    // Run again, it gives the copy the uninterrupted run gives.
    t.before_read = nullptr;
    e.syncer->sync_company(info, true);
    store::Db db = store::connect("Demo", true);
    EXPECT_EQ(stored(db), expected(t.book));
    EXPECT_EQ(store::get_meta(db, "voucher_count"), "39");
}

TEST(CompanyRun, TheCheckpointGoesOnBehindTheSummaryAndBeforeTheNextWrite) {
    Env e;
    auto& t = *e.tally;
    // Enough lines that the log of the first run is long to fold in.
    tally::TallyCompanyRecord info = daily_company(e, "2022-04-01", 1500);
    auto r = e.syncer->sync_company(info);
    EXPECT_EQ(r.vouchers, 1500);
    {
        // A reader while the checkpoint may still run sees the whole commit.
        store::Db db = store::connect("Demo", true);
        EXPECT_EQ(stored(db), expected(t.book));
    }

    // A run of the same company straight after, that moves vouchers again,
    // and a reader beside it all along.
    t.book[10].alter_id = 1501;
    t.book.erase(t.book.begin() + 20);
    info.alt_vch_id = 1501;
    std::atomic<bool> reading{true};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (reading) {
            store::Db db = store::connect("Demo", true);
            const auto n = count(db, "SELECT COUNT(*) FROM vouchers");
            if (n != 1500 && n != 1499) ++bad;
        }
    });
    r = e.syncer->sync_company(info, true);
    e.syncer->sync_company(info);
    reading = false;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_NE(r.message.find("1 deleted"), std::string::npos) << r.message;

    // The syncer's end waits for the last checkpoint: the file alone, without
    // its log, holds every commit.
    e.syncer.reset();
    std::filesystem::copy_file(store::db_path("Demo"), e.t / "alone.db");
    store::Db alone(e.t / "alone.db", util::sql::OpenOptions{.read_only = true});
    EXPECT_EQ(stored(alone), expected(t.book));
}

TEST(CompanyRun, AProcessThatEndsWithItsSyncLeavesTheCopysLogForTheNextRunToFoldInAsItStarts) {
    Env e;
    auto& t = *e.tally;
    tally::TallyCompanyRecord info = daily_company(e, "2024-04-01", 200);
    e.syncer->sync_company(info);
    e.syncer->settle();
    const std::filesystem::path file = store::db_path("Demo"), wal = file.string() + "-wal";
    auto vouchers_in_file_alone = [&](const char* name) {
        std::filesystem::copy_file(file, e.t / name);
        store::Db alone(e.t / name, util::sql::OpenOptions{.read_only = true});
        return stored(alone);
    };

    e.syncer->own_process = true;
    t.book[10].alter_id = 201;
    info.alt_vch_id = 201;
    const auto before = expected(daily_book("2024-04-01", 200));
    EXPECT_EQ(e.syncer->sync_company(info).vouchers, 1);
    e.syncer->settle();
    // The run's commit is whole to a reader, and left in the log.
    ASSERT_TRUE(std::filesystem::exists(wal));
    {
        store::Db db = store::connect("Demo", true);
        EXPECT_EQ(stored(db), expected(t.book));
    }
    EXPECT_EQ(vouchers_in_file_alone("alone1.db"), before) << "the process waited for the copy's log to be folded in";

    // The next run folds it in as it starts.
    e.syncer->sync_company(info);
    e.syncer->settle();
    EXPECT_EQ(vouchers_in_file_alone("alone2.db"), expected(t.book));
}
