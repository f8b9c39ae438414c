// The change watch behind the sync engine, against the Tally simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "cctv/sync_hook.hpp"
#include "cctv_env.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;

namespace {

// The financial year that holds today starts in this year.
int fy_now() {
    auto t = util::today_local();
    return static_cast<int>(t.year()) - (static_cast<unsigned>(t.month()) < 4 ? 1 : 0);
}

std::string days_ago(int n) { return util::to_iso(util::add_days(util::today_local(), -n)); }

struct WatchEnv {
    TempDir t;
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 3, .vouchers = 300, .first_year = fy_now() - 1})};
    std::shared_ptr<tally::TallyClient> client = std::make_shared<tally::TallyClient>(sim.url(), 20);
    sync::SyncSettings cfg;
    std::mutex mu;  // the watch logs from a thread of its own
    std::vector<std::string> lines;
    sync::Syncer syncer{[this] { return cfg; },
                        [this](const std::string& l) {
                            std::lock_guard lk(mu);
                            lines.push_back(l);
                        },
                        sync::client_api(client), client};
    std::string name = sim.books().companies[0].name;

    WatchEnv() {
        store::set_data_dir(t.path());
        cctv::set_data_dir(t.path());
        cctv::install_sync_hook();
    }
    ~WatchEnv() {
        sync::Syncer::set_watch_hook({});
        sync::Syncer::set_stage_hook({});
        sync::Syncer::set_vouchers_hook({});
        sync::Syncer::set_start_hook({});
        store::set_data_dir({});
        cctv::set_data_dir({});
    }
    // `check`: the check of stored vouchers that finds deletions.
    void sync(bool check = false) {
        auto r = syncer.sync_all(check);
        ASSERT_TRUE(r.ok) << r.message;
        syncer.settle();  // for the watch's log lines
    }
    bool logged(const std::string& part) {
        std::lock_guard lk(mu);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // A voucher of the books held in the copy (dated up to today), chosen by a test.
    fakes::Voucher pick(const std::function<bool(const fakes::Voucher&)>& ok, int skip = 0) {
        const auto today = util::to_iso(util::today_local());
        const fakes::Books books = sim.books();
        for (const auto& v : books.companies[0].vouchers)
            if (v.date <= today && !v.cancelled && !v.optional && ok(v) && skip-- == 0) return v;
        throw std::runtime_error("no such voucher in the demo books");
    }
    Json events_by_guid(const std::string& guid) {
        Json out = Json::array();
        for (const auto& e : cctv::events({.days = 0}))
            if (e["guid"] == guid) out.push_back(e);
        return out;
    }
};

}  // namespace

TEST(CctvWithSync, EveryKindOfChangeWithItsUser) {
    WatchEnv e;
    e.sync();
    EXPECT_TRUE(e.logged("starting picture of "));
    EXPECT_TRUE(cctv::events({.days = 0}).empty());

    auto any = [](const fakes::Voucher&) { return true; };
    const fakes::Voucher gone = e.pick(any, 3);
    const fakes::Voucher altered = e.pick([](const fakes::Voucher& v) { return v.ledger_entries.size() >= 2; }, 7);
    const fakes::Voucher cancelled = e.pick(any, 11);
    const fakes::Voucher sale = e.pick([](const fakes::Voucher& v) { return v.vtype == "Sales" && !v.inventory.empty(); });
    e.sim.delete_voucher(e.name, gone.guid);
    e.sim.alter_voucher(e.name, altered.guid, [](fakes::Voucher& v) {
        v.reference = "CHANGED-REF";
        v.altered_by = "Kiran";
    });
    e.sim.cancel_voucher(e.name, cancelled.guid);
    fakes::Voucher late = sale;
    late.guid.clear();
    late.master_id = 0;
    late.vno = "LATE-1";
    late.date = days_ago(10);
    late.entered_by = "Ramesh";
    std::string late_guid = e.sim.add_voucher(e.name, late);
    fakes::Voucher cheap = sale;
    cheap.guid.clear();
    cheap.master_id = 0;
    cheap.vno = "CHEAP-1";
    cheap.date = days_ago(0);
    cheap.entered_by = "सुनीता";
    for (auto& line : cheap.inventory) line.rate = 0.5;
    std::string cheap_guid = e.sim.add_voucher(e.name, cheap);
    e.sync(true);

    Json ev = e.events_by_guid(gone.guid);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "deleted");
    EXPECT_EQ(ev[0]["risk"], "high");
    EXPECT_EQ(ev[0]["title"], gone.vtype + " " + gone.vno + " DELETED");
    EXPECT_TRUE(ev[0]["by_user"].is_null());  // who deleted it is only in Tally's Edit Log

    ev = e.events_by_guid(altered.guid);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "changed");
    EXPECT_EQ(ev[0]["risk"], "low");
    EXPECT_EQ(ev[0]["details"].back(), "Reference: " + (altered.reference.empty() ? "-" : altered.reference) +
                                           " → CHANGED-REF");
    EXPECT_EQ(ev[0]["by_user"], altered.entered_by);  // only EnteredBy is read by default

    ev = e.events_by_guid(cancelled.guid);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "cancelled");
    EXPECT_EQ(ev[0]["risk"], "high");
    EXPECT_EQ(ev[0]["title"], cancelled.vtype + " " + cancelled.vno + " CANCELLED" +
                                  (cancelled.date < days_ago(3) ? " (old entry)" : ""));

    ev = e.events_by_guid(late_guid);
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev.back()["kind"], "backdated");
    EXPECT_EQ(ev.back()["risk"], "medium");
    EXPECT_EQ(ev.back()["title"], "Sales LATE-1 entered 10 days back");
    EXPECT_EQ(ev.back()["by_user"], "Ramesh");

    ev = e.events_by_guid(cheap_guid);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "below_cost");
    EXPECT_EQ(ev[0]["risk"], "medium");
    EXPECT_EQ(ev[0]["by_user"], "सुनीता");
    auto names = cctv::users();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const std::string& n : {altered.entered_by, std::string("Ramesh"), std::string("सुनीता")})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

    // The altering user, once the watch reads that field too.
    cctv::save_settings({{"user_fields", {{"entered", "EnteredBy"}, {"altered", "AlteredBy"}}}});
    e.sim.alter_voucher(e.name, altered.guid, [](fakes::Voucher& v) {
        v.reference = "AGAIN";
        v.altered_by = "Kiran";
    });
    e.sync();
    ev = e.events_by_guid(altered.guid);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["by_user"], "Kiran");

    // A Tally that refuses the user fields: the events stay, the names are missing.
    fakes::Behaviour b;
    b.refused_methods = {"EnteredBy"};
    e.sim.set_behaviour(b);
    e.sim.alter_voucher(e.name, altered.guid, [](fakes::Voucher& v) { v.reference = "THIRD"; });
    e.sync();
    EXPECT_TRUE(e.logged("[cctv] " + e.name + ": user names not read ("));
    ev = e.events_by_guid(altered.guid);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_TRUE(ev[0]["by_user"].is_null());

    // Nothing changed: nothing recorded.
    const size_t before = cctv::events({.days = 0}).size();
    e.sync();
    EXPECT_EQ(cctv::events({.days = 0}).size(), before);
}

// A voucher deleted beside other changes is found by the plain sync that
// reads those changes, and the watch records it as one the check finds.
TEST(CctvWithSync, ADeletionAmongChangesIsRecordedAfterAPlainSync) {
    WatchEnv e;
    e.sync();
    auto any = [](const fakes::Voucher&) { return true; };
    const fakes::Voucher gone = e.pick(any, 3);
    const fakes::Voucher altered = e.pick([](const fakes::Voucher& v) { return v.ledger_entries.size() >= 2; }, 7);
    const fakes::Voucher cancelled = e.pick(any, 11);
    e.sim.delete_voucher(e.name, gone.guid);
    e.sim.alter_voucher(e.name, altered.guid, [](fakes::Voucher& v) { v.reference = "CHANGED-REF"; });
    e.sim.cancel_voucher(e.name, cancelled.guid);
    e.sync();
    const std::pair<std::string, std::string> wanted[] = {
        {gone.guid, "deleted"}, {altered.guid, "changed"}, {cancelled.guid, "cancelled"}};
    for (const auto& [guid, kind] : wanted) {
        Json ev = e.events_by_guid(guid);
        ASSERT_EQ(ev.size(), 1u) << kind;
        EXPECT_EQ(ev[0]["kind"], kind);
    }
}

TEST(CctvWithSync, NamesFromATallyThatAnswersLateStillFollowTheEvents) {
    WatchEnv e;
    e.sync();
    const fakes::Voucher v = e.pick([](const fakes::Voucher&) { return true; }, 5);
    e.sim.alter_voucher(e.name, v.guid, [](fakes::Voucher& x) {
        x.reference = "LATE-NAMES";
        x.entered_by = "Meena";
    });
    // The names come well after the events are written: they go in on their own.
    fakes::Behaviour slow;
    slow.delay_ms = 500;
    e.sim.set_behaviour(slow);
    e.sync();
    Json ev = e.events_by_guid(v.guid);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["kind"], "changed");
    EXPECT_EQ(ev[0]["by_user"], "Meena");

    // The copy was marked as seen with them: the next run compares nothing again.
    e.sim.set_behaviour(fakes::Behaviour{});
    const size_t before = cctv::events({.days = 0}).size();
    e.sync();
    EXPECT_EQ(cctv::events({.days = 0}).size(), before);
    EXPECT_EQ(e.events_by_guid(v.guid)[0]["by_user"], "Meena");
}

TEST(CctvWithSync, CheckUsersStoresTheFieldsTallyFills) {
    WatchEnv e;
    e.sync();
    store::Db ro = store::connect(e.name, true);
    Json r = cctv::check_users(*e.client, e.name, ro);
    EXPECT_EQ(r["ok"], true);
    EXPECT_TRUE(r["found"].contains("EnteredBy"));
    EXPECT_TRUE(r["found"].contains("AlteredBy"));
    EXPECT_EQ(r["message"].get<std::string>().rfind("User names found ✓ EnteredBy: ", 0), 0u);
    EXPECT_EQ(cctv::settings()["user_fields"], Json({{"entered", "EnteredBy"}, {"altered", "AlteredBy"}}));

    // Nothing found: the settings stay as they were.
    cctv::save_settings({{"user_fields", {{"entered", "CreatedBy"}, {"altered", ""}}}});
    fakes::Behaviour b;
    b.refused_methods = {"EnteredBy", "AlteredBy", "LastAlteredBy", "ModifiedBy", "UpdatedBy", "CreatedBy"};
    e.sim.set_behaviour(b);
    r = cctv::check_users(*e.client, e.name, ro);
    EXPECT_TRUE(r["found"].empty());
    EXPECT_EQ(r["message"].get<std::string>().rfind("Tally gave no user names.", 0), 0u);
    EXPECT_EQ(cctv::settings()["user_fields"]["entered"], "CreatedBy");

    // The client itself asks for no field that is not a plain name.
    EXPECT_THROW(e.client->voucher_users(e.name, {"g"}, "2024-01-01", "2024-01-02", {"EnteredBy</FETCH>"}),
                 ValidationError);
    EXPECT_THROW(e.client->probe_user_fields(e.name, "2024-01-01", "2024-01-02", {"A B"}), ValidationError);
}

namespace {

// A held watch's release, given before anything waits for the watch however
// a test ends.
struct Let {
    std::promise<void>& p;
    bool done = false;
    void go() {
        if (!done) p.set_value();
        done = true;
    }
    ~Let() { go(); }
};

// What the watch has recorded and holds, without the times of the runs.
struct Watched {
    std::vector<std::string> events;
    std::vector<std::string> pictures;  // GUID and alteration id
    bool operator==(const Watched&) const = default;
};

Watched watched() {
    Watched w;
    for (const auto& e : cctv::events({.days = 0}))
        w.events.push_back(util::dump(Json{e["kind"], e["risk"], e["guid"], e["title"], e["details"], e["by_user"]}));
    std::sort(w.events.begin(), w.events.end());
    util::sql::Db con = cctv::detail::db();
    auto st = con.prepare("SELECT guid, alter_id, data FROM snap ORDER BY guid");
    while (st.step())
        w.pictures.push_back(st.col_text(0) + " " + (st.is_null(1) ? "-" : std::to_string(st.col_int(1))) + " " +
                             st.col_text(2));
    return w;
}

// Rounds of random changes in Tally, each followed by a sync; the watch is
// handed the run's changed vouchers or, with `listed` false, left to compare
// every voucher. With `early`, it reads its pictures of the run's vouchers
// while the run writes them.
Watched random_rounds(bool listed, bool early, unsigned seed) {
    WatchEnv e;
    if (!early) sync::Syncer::set_vouchers_hook({});
    sync::Syncer::set_watch_hook([listed](sync::Syncer& s, const std::string& name,
                                          const store::RunVouchers* changed) -> sync::Syncer::WatchWork {
        std::optional<store::RunVouchers> run;
        if (listed && changed) run = *changed;
        return [&s, name, run](util::sql::Db& copy, const std::function<void()>&) {
            cctv::observe(name, copy, std::nullopt, s.log, s.client.get(), run ? &*run : nullptr);
        };
    });
    e.sync();
    std::mt19937 rng(seed);
    const fakes::Books books = e.sim.books();
    const auto& all = books.companies[0].vouchers;
    auto any = [&] { return all[rng() % all.size()]; };
    for (int round = 0; round < 6; ++round) {
        for (int k = 0; k < 12; ++k) {
            const fakes::Voucher v = any();
            try {
                switch (rng() % 6) {
                    case 0:
                    case 1:
                        e.sim.alter_voucher(e.name, v.guid, [&](fakes::Voucher& x) {
                            x.reference = "R" + std::to_string(round) + "-" + std::to_string(k);
                            if (!x.ledger_entries.empty()) x.narration += " changed";
                        });
                        break;
                    case 2:
                        e.sim.backdate_voucher(e.name, v.guid, days_ago(40 + k));
                        break;
                    case 3:
                        e.sim.cancel_voucher(e.name, v.guid);
                        break;
                    case 4:
                        e.sim.delete_voucher(e.name, v.guid);
                        break;
                    default: {
                        fakes::Voucher n = v;
                        n.guid.clear();
                        n.master_id = 0;
                        n.vno = "NEW-" + std::to_string(round) + "-" + std::to_string(k);
                        n.date = days_ago(static_cast<int>(rng() % 60));
                        e.sim.add_voucher(e.name, n);
                    }
                }
            } catch (const std::exception&) {
                // A voucher already deleted in an earlier round.
            }
        }
        // Deletions are found by the check, every third round.
        e.sync(round % 3 == 2);
    }
    return watched();
}

}  // namespace

// The run's own list of changed vouchers stands in for comparing every
// voucher, and pictures read while the run writes for reading them after:
// the same events and the same pictures, round after round.
TEST(CctvWithSync, TheRunsChangedVouchersGiveWhatTheWholeComparisonGives) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const Watched whole = random_rounds(false, false, seed);
        EXPECT_FALSE(whole.events.empty());
        for (bool early : {false, true}) {
            const Watched listed = random_rounds(true, early, seed);
            EXPECT_EQ(listed.events, whole.events) << "seed " << seed << (early ? ", read early" : "");
            EXPECT_EQ(listed.pictures, whole.pictures) << "seed " << seed << (early ? ", read early" : "");
        }
    }
}

// Only the run's vouchers are looked at while the pictures matched the copy;
// once an observation has not seen the copy as it was, every voucher is
// compared again.
TEST(CctvWithSync, TheChangedVouchersAloneOnlyWhileThePicturesMatchedTheCopy) {
    WatchEnv e;
    e.sync();
    auto any = [](const fakes::Voucher&) { return true; };
    const fakes::Voucher hidden = e.pick(any, 5), first = e.pick(any, 9), second = e.pick(any, 13);
    auto pictured = [&](const std::string& guid) {
        util::sql::Db con = cctv::detail::db();
        return con.prepare("SELECT 1 FROM snap WHERE guid=?").args(guid).step();
    };
    {
        util::sql::Db con = cctv::detail::db();
        con.prepare("DELETE FROM snap WHERE guid=?").args(hidden.guid).run();
    }
    e.sim.alter_voucher(e.name, first.guid, [](fakes::Voucher& v) { v.reference = "ONE"; });
    e.sync();
    EXPECT_EQ(e.events_by_guid(first.guid).size(), 1u);
    EXPECT_FALSE(pictured(hidden.guid));  // not among the run's vouchers

    // An observation that did not see the copy as the run found it.
    {
        util::sql::Db con = cctv::detail::db();
        cctv::detail::meta(con, e.name, "copy_seen", "elsewhere");
    }
    e.sim.alter_voucher(e.name, second.guid, [](fakes::Voucher& v) { v.reference = "TWO"; });
    e.sync();
    EXPECT_EQ(e.events_by_guid(second.guid).size(), 1u);
    EXPECT_TRUE(pictured(hidden.guid));
}

// The watch runs behind the run: the run answers before it is over, the
// readers of the events wait for it, and so does the next run of the company,
// which would otherwise change the copy under it.
TEST(CctvWithSync, TheWatchRunsBehindTheRunAndWhatWaitsForIt) {
    WatchEnv e;
    e.sync();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<Json> read;
    std::future<sync::SyncResult> second;
    // Let go before anything waits for the watch, however the test ends.
    Let let{release};
    const auto real = sync::Syncer::watch_hook();
    sync::Syncer::set_watch_hook([real, released](sync::Syncer& s, const std::string& name,
                                                  const store::RunVouchers* changed) -> sync::Syncer::WatchWork {
        auto work = real(s, name, changed);
        return [work, released](util::sql::Db& copy, const std::function<void()>& read_done) {
            released.wait();
            work(copy, read_done);
        };
    });
    const fakes::Voucher v = e.pick([](const fakes::Voucher&) { return true; }, 4);
    e.sim.alter_voucher(e.name, v.guid, [](fakes::Voucher& x) { x.reference = "ONE"; });
    auto first = e.syncer.sync_all();
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_FALSE(e.logged("new event(s)"));

    read = std::async(std::launch::async, [] { return cctv::events({.days = 0}); });
    e.sim.alter_voucher(e.name, v.guid, [](fakes::Voucher& x) { x.reference = "TWO"; });
    second = std::async(std::launch::async, [&] { return e.syncer.sync_all(); });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    let.go();
    // What the held watch recorded (and the second run's, should the reader
    // wake only after that one was announced).
    Json seen = read.get();
    ASSERT_FALSE(seen.empty());
    for (const auto& ev : seen) EXPECT_EQ(ev["guid"], v.guid);
    ASSERT_TRUE(second.get().ok);
    e.syncer.settle();
    // Each run's watch saw the copy as its own run left it.
    EXPECT_EQ(e.events_by_guid(v.guid).size(), 2u);
}

TEST(CctvWithSync, AProcessThatEndsWithItsSyncLeavesTheWatchsLogAndTheNextSyncFoldsItIn) {
    WatchEnv e;
    e.sync();
    const std::filesystem::path wal = cctv::db_file().string() + "-wal";
    auto log_bytes = [&wal] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(wal, ec);
        return ec ? 0 : n;
    };
    EXPECT_EQ(log_bytes(), 0u);

    e.syncer.own_process = true;
    const fakes::Voucher v = e.pick([](const fakes::Voucher&) { return true; }, 5);
    e.sim.alter_voucher(e.name, v.guid, [](fakes::Voucher& x) { x.reference = "LEFT"; });
    e.sync();
    EXPECT_TRUE(e.logged("new event(s)"));
    EXPECT_GT(log_bytes(), 0u) << "the process waited for the watch's store to be folded in";

    // The next sync folds it in as it starts (its own commits are left in
    // turn), and what the log held is whole in the file alone.
    auto events_in_file_alone = [&](const char* name) {
        const std::filesystem::path alone = std::filesystem::path(e.t.path()) / name;
        std::filesystem::copy_file(cctv::db_file(), alone);
        util::sql::Db db(alone, util::sql::OpenOptions{.read_only = true});
        return util::sql::to_text(*db.scalar("SELECT COUNT(*) FROM events WHERE guid=?", {v.guid}));
    };
    EXPECT_EQ(events_in_file_alone("alone1.sqlite"), "0");
    e.sync();
    EXPECT_EQ(events_in_file_alone("alone2.sqlite"), "1");
    EXPECT_EQ(e.events_by_guid(v.guid).size(), 1u);

    // A sync whose process goes on folds its commits in behind them.
    e.syncer.own_process = false;
    e.sync();
    EXPECT_EQ(log_bytes(), 0u);
}

TEST(CctvWithSync, TheCopysLogIsFoldedInOnceTheWatchHasReadItWhileTheWatchStillWrites) {
    WatchEnv e;
    e.sync();
    std::promise<void> copy_read, release;
    std::shared_future<void> released = release.get_future().share();
    Let let{release};
    const auto real = sync::Syncer::watch_hook();
    sync::Syncer::set_watch_hook([real, released, &copy_read](sync::Syncer& s, const std::string& name,
                                                              const store::RunVouchers* changed) {
        auto work = real(s, name, changed);
        return sync::Syncer::WatchWork([work, released, &copy_read](util::sql::Db& copy,
                                                                    const std::function<void()>& read_done) {
            // The watch's own writing is held once it has read the copy.
            work(copy, [&] {
                read_done();
                copy_read.set_value();
                released.wait();
            });
        });
    });
    // Found before the run: finding the file opens the copy to read whose it
    // is, and a reader that closes after the checkpoint's connection leaves
    // the log behind.
    const std::filesystem::path wal = store::db_path(e.name).string() + "-wal";
    const fakes::Voucher v = e.pick([](const fakes::Voucher&) { return true; }, 6);
    e.sim.alter_voucher(e.name, v.guid, [](fakes::Voucher& x) { x.reference = "HELD"; });
    ASSERT_TRUE(e.syncer.sync_all().ok);
    ASSERT_EQ(copy_read.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The log's frames are folded in at once; the file goes (a reader may
    // leave an empty one) only when the last writing connection closes.
    auto log_bytes = [&wal] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(wal, ec);
        return ec ? 0 : n;
    };
    for (int i = 0; i < 400 && log_bytes() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log_bytes(), 0u) << "the copy's log waits for the watch's writing";
    // Settling still waits for the whole watch.
    auto settled = std::async(std::launch::async, [&] { e.syncer.settle(); });
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    let.go();
    settled.get();
    EXPECT_EQ(e.events_by_guid(v.guid).size(), 1u);
    EXPECT_EQ(log_bytes(), 0u);
}
