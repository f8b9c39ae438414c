// The sync engine end to end against the Tally simulator: the copy follows the
// books row for row through a first sync, quiet syncs, every kind of voucher
// change, a requested full check, periods that time out, two syncs at once and
// the fast read's trial.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "store/stage.hpp"
#include "sync_e2e/e2e_support.hpp"
#include "util/dates.hpp"
#include "util/json.hpp"

using namespace zandrel;
using zandrel::e2e::SyncEnv;
using zandrel::e2e::joined;

namespace {

// The first voucher (in entry order) that `pick` accepts.
const fakes::Voucher& find_voucher(const fakes::Company& c, const std::function<bool(const fakes::Voucher&)>& pick) {
    for (const auto& v : c.vouchers)
        if (pick(v)) return v;
    throw std::runtime_error("no such voucher in the demo books");
}

bool plain_two_line(const fakes::Voucher& v) {
    if (v.ledger_entries.size() != 2 || !v.inventory.empty() || v.cancelled || v.optional) return false;
    for (const auto& e : v.ledger_entries)
        if (!e.bills.empty() || !e.costs.empty()) return false;
    return true;
}

std::int64_t max_alter_id(const fakes::Company& c) {
    std::int64_t m = 0;
    for (const auto& v : c.vouchers) m = std::max(m, v.alter_id);
    return m;
}

}  // namespace

// A first sync fills the copy with exactly the books; a second one, with
// nothing changed in Tally, asks Tally for no voucher and no index at all.
TEST(SyncEndToEnd, FirstSyncCopiesTheBooksAndAQuietSyncReadsOnlyTheLastAlteredVoucher) {
    SyncEnv e({.seed = 11, .vouchers = 1500, .companies = 1, .first_year = 2023, .years = 2});
    const fakes::Company books = e.company();

    auto r = e.syncer->sync_all();
    ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].company, e.name);
    EXPECT_EQ(r.results[0].vouchers, 1504);  // and the stock journals of two years
    EXPECT_EQ(r.results[0].message.rfind(e.name + ": 1504 vouchers (all data), ", 0), 0u) << r.results[0].message;
    EXPECT_TRUE(e.logged("[sync] " + e.name + ": ALL DATA (" + books.books_from + " .. ")) << joined(e.lines());
    EXPECT_EQ(e.differences(), std::vector<std::string>{});

    EXPECT_EQ(e.meta("voucher_count"), "1504");
    EXPECT_EQ(e.meta("max_alter_id"), std::to_string(max_alter_id(books)));
    EXPECT_EQ(e.meta("alt_vch_id"), std::to_string(books.alt_vch_id));
    EXPECT_EQ(e.meta("data_version"), "4");
    EXPECT_EQ(e.meta("full_resume"), std::nullopt);
    // The copy's marks are its vouchers' own, whatever they were read from.
    {
        store::Db db = store::connect(e.name, true);
        const std::pair<const char*, const char*> marks[] = {
            {"max_alter_id", "SELECT IFNULL(MAX(alter_id), 0) FROM vouchers"},
            {"data_from", "SELECT IFNULL(MIN(date), '') FROM vouchers"},
            {"data_to", "SELECT IFNULL(MAX(date), '') FROM vouchers"},
            {"voucher_count", "SELECT COUNT(*) FROM vouchers"},
        };
        for (const auto& [key, sql] : marks)
            EXPECT_EQ(e.meta(key), util::sql::to_text(*db.scalar(sql))) << key;
    }
    // The stage goes behind the run; it is gone once that work is over.
    e.syncer->settle();
    EXPECT_FALSE(std::filesystem::exists(store::stage_path(store::db_path(e.name))));
    const auto last_full = e.meta("last_full_sync_ts");
    ASSERT_TRUE(last_full && !last_full->empty());

    e.sim.clear_requests();
    e.clear_lines();
    r = e.syncer->sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].vouchers, 0);
    EXPECT_EQ(r.results[0].message.rfind(e.name + ": 0 vouchers new/changed, ", 0), 0u) << r.results[0].message;
    EXPECT_TRUE(e.logged("[sync] " + e.name + ": incremental (")) << joined(e.lines());
    auto asked = e.sim.requests();
    EXPECT_FALSE(asked.empty());  // the company list at least
    // One voucher read: the vouchers behind the copy's highest alteration
    // id, which tell a Tally restored from its own backup.
    EXPECT_EQ(e2e::count_requests(asked, e2e::is_voucher_read), 1u);
    EXPECT_EQ(e2e::count_requests(asked, e2e::is_index_read), 0u);
    EXPECT_EQ(e.meta("last_full_sync_ts"), last_full);
    EXPECT_EQ(e.differences(), std::vector<std::string>{});
}

// Each change Tally can make to vouchers reaches the copy with the next sync,
// and the summary names what the run did.
TEST(SyncEndToEnd, EveryKindOfVoucherChangeReachesTheCopy) {
    SyncEnv e({.seed = 12, .vouchers = 900, .companies = 1, .first_year = 2023, .years = 2});
    auto r = e.syncer->sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(e.differences(), std::vector<std::string>{});

    const fakes::Company books = e.company();
    const std::string two_line = find_voucher(books, plain_two_line).guid;
    const std::string other = find_voucher(books, [&](const fakes::Voucher& v) {
                                  return v.guid != two_line && !v.cancelled && !v.narration.empty();
                              }).guid;
    const fakes::Voucher stocked = find_voucher(books, [](const fakes::Voucher& v) { return !v.inventory.empty(); });
    const std::string with_bills = find_voucher(books, [&](const fakes::Voucher& v) {
                                       if (v.cancelled || v.guid == stocked.guid) return false;
                                       for (const auto& le : v.ledger_entries)
                                           if (!le.bills.empty()) return true;
                                       return false;
                                   }).guid;
    const std::string late = find_voucher(books, [&](const fakes::Voucher& v) {
                                 return v.date >= "2024-06-01" && v.guid != two_line && v.guid != other &&
                                        v.guid != stocked.guid && v.guid != with_bills;
                             }).guid;
    const std::string doomed = find_voucher(books, [&](const fakes::Voucher& v) {
                                   return v.date >= "2023-07-01" && v.guid != two_line && v.guid != other &&
                                          v.guid != stocked.guid && v.guid != with_bills && v.guid != late;
                               }).guid;

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string summary;  // what follows "<name>: " in the summary
    };
    const std::vector<Step> steps = {
        {"alter a narration and the amounts of another voucher",
         [&] {
             e.sim.alter_voucher(e.name, other, [](fakes::Voucher& v) { v.narration = "altered in Tally ✓"; });
             e.sim.alter_voucher(e.name, two_line, [](fakes::Voucher& v) {
                 v.ledger_entries[0].amount += 12345;
                 v.ledger_entries[1].amount -= 12345;
             });
         },
         "2 vouchers new/changed, "},
        {"add a plain voucher and one with stock lines",
         [&] {
             const fakes::Company now = e.company();
             fakes::Voucher a = *now.find_voucher(two_line);
             a.guid.clear();
             a.master_id = 0;
             a.vno = "E2E-1";
             a.date = "2024-11-15";
             a.narration = "entered after the first sync";
             e.sim.add_voucher(e.name, a);
             fakes::Voucher b = stocked;
             b.guid.clear();
             b.master_id = 0;
             b.vno = "E2E-2";
             b.date = "2023-04-02";
             e.sim.add_voucher(e.name, b);
         },
         "2 vouchers new/changed, "},
        {"cancel a voucher with bills", [&] { e.sim.cancel_voucher(e.name, with_bills); }, "1 voucher new/changed, "},
        {"back-date a voucher by more than a year",
         [&] { e.sim.backdate_voucher(e.name, late, "2023-05-10"); },
         "1 voucher new/changed, "},
        {"delete a voucher", [&] { e.sim.delete_voucher(e.name, doomed); }, "0 vouchers new/changed, 1 deleted, "},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        e.clear_lines();
        r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_EQ(r.results[0].message.rfind(e.name + ": " + step.summary, 0), 0u) << r.results[0].message;
        EXPECT_EQ(e.differences(), std::vector<std::string>{});
        const fakes::Company now = e.company();
        EXPECT_EQ(e.meta("voucher_count"), std::to_string(now.vouchers.size()));
        EXPECT_EQ(e.meta("alt_vch_id"), std::to_string(now.alt_vch_id));
    }
    // The deletion was found by Tally's count, without the whole check.
    EXPECT_TRUE(e.logged("1 deleted voucher(s) removed, 0 voucher(s) re-read")) << joined(e.lines());
    EXPECT_FALSE(e.logged(": check - ")) << joined(e.lines());
}

// "sync --full" on a sound copy runs the check: lost or stale rows of the copy
// are read again month by month, and only those months.
TEST(SyncEndToEnd, AFullSyncOfASoundCopyChecksAndRepairsIt) {
    SyncEnv e({.seed = 13, .vouchers = 1200, .companies = 1, .first_year = 2023, .years = 2});
    auto r = e.syncer->sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    const fakes::Company books = e.company();
    const auto first_full = e.meta("last_full_sync_ts");

    // The copy loses one voucher and holds a stale alteration id for another,
    // both in months of the first year.
    const fakes::Voucher& lost = find_voucher(books, [](const fakes::Voucher& v) { return v.date.starts_with("2023-06"); });
    const fakes::Voucher& stale = find_voucher(books, [](const fakes::Voucher& v) { return v.date.starts_with("2023-09"); });
    std::int64_t in_months = 0;
    for (const auto& v : books.vouchers)
        if (v.date.starts_with("2023-06") || v.date.starts_with("2023-09")) ++in_months;
    {
        store::Db db = store::connect(e.name, false);
        store::delete_vouchers(db, {lost.guid});
        auto st = db.prepare("UPDATE vouchers SET alter_id = alter_id - 1, narration = 'stale' WHERE guid = ?");
        st.bind(1, stale.guid);
        st.run();
        store::commit(db);
    }
    ASSERT_EQ(e.differences().size(), 3u);  // missing, alter id, narration

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later epoch second for the check's stamp
    e.clear_lines();
    e.sim.clear_requests();
    r = e.syncer->sync_all(true);
    ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(e.logged("[sync] " + e.name + ": check + incremental (")) << joined(e.lines());
    EXPECT_TRUE(e.logged("[sync] " + e.name + ": check - 0 deleted voucher(s) removed, " + std::to_string(in_months) +
                         " voucher(s) re-read"))
        << joined(e.lines());
    EXPECT_EQ(r.results[0].vouchers, in_months);
    EXPECT_EQ(r.results[0].message.rfind(e.name + ": " + std::to_string(in_months) + " vouchers re-read, ", 0), 0u)
        << r.results[0].message;
    EXPECT_EQ(e.differences(), std::vector<std::string>{});
    EXPECT_GT(e2e::count_requests(e.sim.requests(), e2e::is_index_read), 0u);
    auto renewed = e.meta("last_full_sync_ts");
    ASSERT_TRUE(renewed && first_full);
    EXPECT_GT(std::stod(*renewed), std::stod(*first_full));
}

// A period whose answer never comes is read in halves until the halves are
// answered; the copy still holds every voucher. The books cover the current
// financial year, so the period read does not grow with the date of the run.
TEST(SyncEndToEnd, APeriodThatTimesOutIsSplitAndStillReadWhole) {
    auto today = util::today_local();
    int fy = static_cast<int>(today.year()) - (static_cast<unsigned>(today.month()) < 4 ? 1 : 0);
    fakes::Behaviour slow;
    slow.max_period_days = 200;
    SyncEnv e({.seed = 14, .vouchers = 600, .companies = 1, .first_year = fy, .years = 1}, 1.5, slow);

    auto r = e.syncer->sync_all();
    ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
    EXPECT_TRUE(e.logged("[sync] " + e.name + ": Tally took too long for ")) << joined(e.lines());
    EXPECT_TRUE(e.logged(" - reading it in two parts")) << joined(e.lines());
    EXPECT_EQ(r.results.at(0).vouchers, 602);  // and the year's two stock journals
    EXPECT_EQ(e.differences(), std::vector<std::string>{});
    EXPECT_EQ(e.client->timeout(), 1.5);  // the doubled time-out was put back
}

// Only one sync runs at a time: of two started together, one does the work
// and the other is turned away at once.
TEST(SyncEndToEnd, TwoSyncsStartedTogetherOneRunsTheOtherIsTurnedAway) {
    fakes::Behaviour slow;
    slow.delay_ms = 100;
    SyncEnv e({.seed = 15, .vouchers = 120, .companies = 1, .first_year = 2023, .years = 2}, 30, slow);

    std::latch go(3);
    sync::SyncResult a, b;
    std::thread ta([&] {
        go.arrive_and_wait();
        a = e.syncer->sync_all();
    });
    std::thread tb([&] {
        go.arrive_and_wait();
        b = e.syncer->sync_all();
    });
    go.arrive_and_wait();
    ta.join();
    tb.join();

    const sync::SyncResult& ran = a.ok ? a : b;
    const sync::SyncResult& turned = a.ok ? b : a;
    ASSERT_TRUE(ran.ok) << a.message << " / " << b.message;
    EXPECT_FALSE(turned.ok);
    EXPECT_EQ(turned.message, "Sync is already running");
    EXPECT_TRUE(turned.results.empty());
    EXPECT_EQ(ran.results.size(), 1u);
    EXPECT_FALSE(e.syncer->status().running);
    EXPECT_EQ(e.syncer->status().pct, 100);
    EXPECT_EQ(e.differences(), std::vector<std::string>{});
}

// The fast read is proven against the normal read on the first sync: used
// when the two agree, switched off with the difference noted when they do not.
// Later syncs follow that verdict, and the copy always holds the books.
TEST(SyncEndToEnd, TheFastReadIsUsedOnlyWhenItMatchesTheNormalRead) {
    struct Case {
        fakes::FastSkew skew;
        const char* state;     // meta fast_sync starts with this
        const char* log_part;  // a line holds "<name>" + this
        bool fast_later;       // a later sync reads through the fast report
    };
    const Case cases[] = {
        {fakes::FastSkew::None, "ok:", ": fast read ON - same data", true},
        {fakes::FastSkew::Amount, "off:", ": fast read not used - ", false},
        {fakes::FastSkew::MissingVoucher, "off:", ": fast read not used - ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state + std::string(" ") + c.log_part);
        fakes::Behaviour b;
        b.fast_skew = c.skew;
        SyncEnv e({.seed = 16, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}, 30, b);

        auto r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        EXPECT_EQ(e.differences(), std::vector<std::string>{});
        auto state = e.meta("fast_sync").value_or("");
        EXPECT_EQ(state.rfind(c.state, 0), 0u) << state;
        const auto lines = e.lines();
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(e.name + c.log_part) != std::string::npos;
        });
        ASSERT_NE(line, lines.end()) << joined(lines);
        if (c.skew != fakes::FastSkew::None) {
            // meta: "off:<version>:<note>"; the note is the difference the log line shows.
            auto second = state.find(':', 4);
            ASSERT_NE(second, std::string::npos) << state;
            std::string note = state.substr(second + 1);
            ASSERT_FALSE(note.empty());
            std::string shown = line->substr(line->find(c.log_part) + std::string(c.log_part).size());
            EXPECT_EQ(shown.substr(0, std::min<std::size_t>(note.size(), 300)), note.substr(0, 300));
        }

        // A later change is read by the chosen read, and the copy still holds the books.
        const fakes::Company books = e.company();
        e.sim.alter_voucher(e.name, find_voucher(books, plain_two_line).guid, [](fakes::Voucher& v) {
            v.ledger_entries[0].amount += 500;
            v.ledger_entries[1].amount -= 500;
        });
        e.sim.clear_requests();
        r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message;
        auto asked = e.sim.requests();
        if (c.fast_later) {
            EXPECT_GT(e2e::count_requests(asked, e2e::is_fast_voucher_read), 0u);
            EXPECT_EQ(e2e::count_requests(asked, e2e::is_collection_voucher_read), 0u);
        } else {
            EXPECT_EQ(e2e::count_requests(asked, e2e::is_fast_voucher_read), 0u);
            EXPECT_GT(e2e::count_requests(asked, e2e::is_collection_voucher_read), 0u);
        }
        EXPECT_EQ(e.differences(), std::vector<std::string>{});
    }
}
