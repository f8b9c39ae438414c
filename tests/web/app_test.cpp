// The application object: company choice, addresses, the sync policy, the
// question with its answer cache, and the "ask" command's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "assistant/alerts/alerts.hpp"
#include "cctv/cctv.hpp"
#include "core/config.hpp"
#include "mobile/phone_entries.hpp"
#include "assistant/tools/toolbox.hpp"
#include "store/db.hpp"
#include "store/sources.hpp"
#include "support/free_port.hpp"
#include "support/messages_fake.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

using namespace zandrel;
using zandrel::testing::MessagesFake;
using zandrel::testing::TempDir;
using Call = MessagesFake::ToolCall;

namespace {

// A Tally that answers a ping (or not) and holds no company.
struct StubTally : sync::TallyApi {
    // Both counters are atomic because the App pings from threads of its own, such as the
    // auto-sync loop, while the test thread reads the count or changes the answer.
    std::atomic<bool> up{true};
    std::atomic<int> pings{0};
    double timeout() const override { return 5; }
    void set_timeout(double) override {}
    void set_on_bytes(tally::BytesCallback) override {}
    bool ping() override {
        // Counted before the answer is given, so a ping that Tally refuses counts too; the sync
        // policy tests rely on that to tell "asked and refused" from "not asked".
        ++pings;
        return up;
    }
    std::vector<tally::TallyCompanyRecord> companies() override { return {}; }
    std::vector<tally::GroupRecord> groups(const std::string&) override { return {}; }
    std::vector<tally::LedgerRecord> ledgers(const std::string&, const std::string&, bool) override { return {}; }
    tally::PartyDetailsMap party_details(const std::string&) override { return {}; }
    // As an optional, {} means no value at all, not a record with empty fields; bills_on below
    // works the same way.
    std::optional<tally::CompanyInfoRecord> company_info(const std::string&) override { return {}; }
    std::vector<tally::VoucherTypeRecord> voucher_types(const std::string&) override { return {}; }
    std::vector<tally::StockGroupRecord> stock_groups(const std::string&) override { return {}; }
    std::vector<tally::StockItemRecord> stock_items(const std::string&, const std::string&) override { return {}; }
    std::vector<tally::CostCategoryRecord> cost_categories(const std::string&) override { return {}; }
    std::vector<tally::CostCentreRecord> cost_centres(const std::string&) override { return {}; }
    std::vector<tally::VoucherRecord> vouchers(const std::string&, const std::string&, const std::string&,
                                               std::optional<std::int64_t>) override { return {}; }
    std::vector<tally::VoucherRecord> vouchers_fast(const std::string&, const std::string&, const std::string&,
                                                    std::optional<std::int64_t>) override { return {}; }
    std::vector<tally::VoucherIndexRow> voucher_index(const std::string&, const std::string&, const std::string&,
                                                      bool) override { return {}; }
    std::map<std::string, double> ledger_closings(const std::string&, const std::vector<std::string>&,
                                                  const std::string&) override { return {}; }
    tally::BalancesOn balances_on(const std::string&, const std::string&, const std::string&) override { return {}; }
    std::optional<std::vector<tally::OpeningBillRecord>> bills_on(const std::string&, const std::string&,
                                                                 const std::string&) override { return {}; }
};

// A Syncer whose run takes `run_for` seconds and counts itself.
struct SlowSyncer : sync::Syncer {
    // Atomic, as a run may be on a background thread while the test thread reads runs or sets
    // run_for for the next one.
    std::atomic<int> runs{0};
    std::atomic<double> run_for{0};
    // The Tally passed in is the one Env keeps, so a ping made through the syncer shows up in the
    // count that the test reads.
    SlowSyncer(std::shared_ptr<StubTally> t, LogFn log)
        : sync::Syncer([] { return sync::SyncSettings{}; }, std::move(log), std::move(t)) {}
    // This step of a sync run serves as the counter. The count goes up before the sleep, so it
    // tells how many runs have begun, not how many have ended. With no company to return the run
    // has nothing to copy, yet it still ends as a good sync: QuickSyncPolicy sees last_ok set
    // after it.
    std::vector<tally::TallyCompanyRecord> target_companies() override {
        ++runs;
        std::this_thread::sleep_for(std::chrono::duration<double>(run_for.load()));
        return {};
    }
};

// Makes a company copy without a sync: a new database at the path the store derives from the
// company name, holding the name and, unless synced is false, a voucher count of 0. The data
// folder must be set first, and a test that needs a copy makes it before asking the App about it.
void make_copy(const std::filesystem::path& dir, const std::string& company, bool synced = true) {
    auto path = store::db_path_in(dir, company);
    store::create_database(path);
    auto db = store::connect_path(path, false);
    store::begin(db);
    store::set_meta(db, "company", company);
    if (synced) store::set_meta(db, "voucher_count", "0");
    store::commit(db);
}

// The order of the members matters, since they are destroyed in reverse. The App goes before the
// syncer, the log lines, their mutex and the config, which its threads and log callback may still
// use; then the folders are set back, and the temporary folder goes last. A new member that the
// App uses belongs above app.
struct Env {
    TempDir dir;
    // The folders go back to the defaults when the test ends (after the App).
    zandrel::testing::AtExit folders_back{[] {
        // These folders are settings of the whole process, so without this step a later test would
        // start out pointing at a temporary folder that has been removed.
        store::set_data_dir({});
        usage::set_data_dir({});
        config::set_base_dir({});
    }};
    std::unique_ptr<config::Config> cfg;
    std::shared_ptr<StubTally> tally = std::make_shared<StubTally>();
    std::shared_ptr<SlowSyncer> syncer;
    // Guards lines, which the App's and the syncer's threads append to while the test reads.
    std::mutex log_mu;
    std::vector<std::string> lines;
    std::unique_ptr<web::App> app;
    MessagesFake fake;

    // The order counts: the base folder is set before config::data_dir() is asked for, and
    // config.ini is written before Config reads it. The ini text is added after the [ai] section,
    // so it may give more keys for that section or open one of its own, as AutoSyncLoop does with
    // [sync].
    explicit Env(const std::string& ini = "") {
        config::set_base_dir(dir.path());
        dir.write("config.ini", "[ai]\napi_key = sk-app\nmodel = claude-sonnet-5\nmodel_fast = claude-haiku-4-5\n" + ini);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        store::set_data_dir(config::data_dir());
        usage::set_data_dir(config::data_dir());
        // The callback holds a pointer to this Env, so an Env must stay where it was built for as
        // long as the App or the syncer can log.
        LogFn log = [this](const std::string& l) {
            std::lock_guard lk(log_mu);
            lines.push_back(l);
        };
        // The syncer and the App share one log, so a test that searches it sees the lines of both.
        syncer = std::make_shared<SlowSyncer>(tally, log);
        app = std::make_unique<web::App>(*cfg, log, syncer);
        // Questions go to the local fake instead of the real service, and the agent's pauses are
        // replaced with nothing, so a retry does not slow the test down.
        app->agent->set_api_url(fake.url());
        app->agent->set_sleep([](double) {});
    }
    // Gives back a copy made under the lock, so the caller can walk through it while other threads
    // go on logging.
    std::vector<std::string> log() {
        std::lock_guard lk(log_mu);
        return lines;
    }
    // Waits until the syncer has run n times (at most 5 s).
    bool wait_runs(int n) {
        for (int i = 0; i < 500 && syncer->runs < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reads the count again, so running out of time gives false. True means that the nth run
        // has begun; it may still be inside its sleep.
        return syncer->runs >= n;
    }
};

// Uses the steady clock, so it measures real time even while a test has replaced util::clock().
double secs_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(App, PickCompany) {
    Env env;
    make_copy(config::data_dir(), "ACME Traders");
    make_copy(config::data_dir(), "Zeta Ltd");
    struct Case {
        std::vector<std::string> configured;
        std::string wish;
        std::string chosen;
    };
    // A wish matches whole names, ignoring case and outer spaces: "  acme traders " finds "ACME
    // Traders", but "zeta" does not find "Zeta Ltd". Without a match the first configured company
    // is taken if it has a copy. In the last case that is "Omega", which has none, and the choice
    // is "ACME Traders" although "Zeta Ltd" is configured second.
    const std::vector<Case> cases = {
        {{}, "  acme traders ", "ACME Traders"},
        {{}, "zeta", "ACME Traders"},
        {{}, "ZETA LTD", "Zeta Ltd"},
        {{"zeta ltd", "ACME Traders"}, "", "Zeta Ltd"},
        {{"zeta ltd", "ACME Traders"}, "Omega", "Zeta Ltd"},
        {{"Omega", "Zeta Ltd"}, "", "ACME Traders"},
    };
    for (const auto& c : cases) {
        // Changed in place after the App was built: the App looks at the setting again at each
        // choice.
        env.cfg->companies = c.configured;
        EXPECT_EQ(env.app->pick_company(c.wish), c.chosen) << c.wish;
    }
    // con gives the name in its stored spelling along with the open copy; the name inside the copy
    // shows that the right file was opened.
    auto [name, db] = env.app->con("zeta ltd");
    EXPECT_EQ(name, "Zeta Ltd");
    EXPECT_EQ(store::get_meta(db, "company", ""), "Zeta Ltd");
}

// The change watch's alert is among the bookkeeping alerts of any App, not
// only of the server's.
TEST(App, ChangeWatchAlertReachesTheChecks) {
    Env env;
    make_copy(config::data_dir(), "ACME Traders");
    {
        // The inner block ends this connection to the change watch's store before the checks run.
        auto con = cctv::detail::db();
        cctv::VoucherPicture p;
        p.date = "2024-06-01";
        p.vtype = "Sales";
        p.vno = "7";
        p.party = "Ravi";
        p.amount = 1500;
        cctv::detail::event(con, "ACME Traders", "deleted", "high", "g7", &p, "Sales 7 deleted", {"x"},
                            cctv::detail::now_text());
    }
    auto con = store::connect("ACME Traders", true);
    // Called directly with a connection, with no server started; building the App in Env is the
    // only preparation for the watch's check to be among those run.
    auto rep = alerts::run_all(con, "ACME Traders");
    auto watch = std::find_if(rep.alerts.begin(), rep.alerts.end(), [](const auto& a) { return a.id == "cctv"; });
    // If the alert is missing, the failure prints the errors the run collected, which tells a
    // check that broke from one that was not there.
    ASSERT_NE(watch, rep.alerts.end()) << Json(rep.errors).dump();
    // The event was stored as "high"; the alert made from it is "critical".
    EXPECT_EQ(watch->severity, "critical");
    EXPECT_EQ(watch->count, 1);
    EXPECT_EQ(watch->link, std::optional<std::string>("/cctv"));
    ASSERT_EQ(watch->rows.size(), 1u);
    EXPECT_EQ(watch->rows[0][2], "Ravi");
}

TEST(App, NoCopyAtAll) {
    Env env;
    try {
        env.app->pick_company("anything");
        FAIL();
    } catch (const AgentError& e) {
        EXPECT_EQ(std::string(e.what()), "No data has been synced yet. Please run Sync first (Tally must be open).");
    }
}

TEST(App, DamagedOrUnreadableCopyIsSaidNeverAnsweredFromAnother) {
    Env env;
    make_copy(config::data_dir(), "ACME Traders");
    make_copy(config::data_dir(), "Zeta Ltd");
    // The file stays under its own name but is no longer a database, so the copy is found and then
    // cannot be read, which differs from a company that has no copy.
    util::write_atomic(store::db_path("Zeta Ltd"), std::string(8192, 'z'));
    // Turns both outcomes into one string. The "chosen " prefix keeps a company that was picked
    // from being taken for an error message.
    auto error_of = [&](const std::string& wish) {
        try {
            return "chosen " + env.app->pick_company(wish);
        } catch (const AgentError& e) {
            return std::string(e.what());
        }
    };
    std::string msg = error_of("zeta ltd");
    // The message repeats the wish as it was typed, while the path further on is that of the
    // stored file. Searching with rfind from position 0 tests only the start, as the reason in
    // brackets can vary.
    EXPECT_EQ(msg.rfind("The copy of 'zeta ltd' is damaged (", 0), 0u) << msg;
    EXPECT_NE(msg.find(store::db_path("Zeta Ltd").string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("To rebuild it, close Kivo AI, move that file out of the folder"), std::string::npos) << msg;
    // The default company from the settings is told about as well.
    env.cfg->companies = std::vector<std::string>{"Zeta Ltd"};
    EXPECT_EQ(error_of("").rfind("The copy of 'Zeta Ltd' is damaged", 0), 0u);
    // With the damaged company still configured, a question without a wish would go on reporting
    // it.
    env.cfg->companies = std::vector<std::string>{};
    // Other companies still answer.
    EXPECT_EQ(error_of("acme traders"), "chosen ACME Traders");

    // With no readable copy at all, the question says which copy cannot be
    // read and where, not that nothing was synced.
    std::filesystem::remove(store::db_path("ACME Traders"));
    std::filesystem::remove(store::db_path("Zeta Ltd"));
    std::filesystem::create_directory(store::db_path("Only Co"));  // opens as no database file
    msg = error_of("");
    // The message gives the file's name rather than the company's: "Only Co" is stored as
    // Only_Co.db.
    EXPECT_EQ(msg.rfind("The company copy Only_Co.db cannot be written or read (", 0), 0u) << msg;
    EXPECT_NE(msg.find(config::data_dir().string()), std::string::npos) << msg;
    std::filesystem::remove(store::db_path("Only Co"));
    // The phone entry store lies in the same folder as a ".db" of its own:
    // it is no company copy, so before the first sync nothing is said about it.
    mobile::set_data_dir(config::data_dir());
    // Opening the store creates its file in the data folder; the check below that the file exists
    // keeps the test from passing merely because there was nothing to overlook.
    mobile::open_store();
    mobile::set_data_dir({});
    ASSERT_TRUE(std::filesystem::exists(config::data_dir() / "mobile_entries.db"));
    EXPECT_EQ(error_of(""), "No data has been synced yet. Please run Sync first (Tally must be open).");
    // A data folder that cannot be written says so and where. (A folder in
    // the way of the write check stands in for a read-only folder: the tests
    // may run as root, whom file modes do not stop.)
    std::filesystem::create_directories(config::data_dir() / ".kivo-write-check.tmp");
    // The folder holds no company copy here either, so the failed write check is what replaces the
    // "No data has been synced yet" message.
    msg = error_of("");
    EXPECT_EQ(msg.rfind("No company copy can be made: the data folder " + config::data_dir().string() + " cannot be written (", 0), 0u)
        << msg;
    std::filesystem::remove(config::data_dir() / ".kivo-write-check.tmp");
}

TEST(App, PortalUrlAndLocalHosts) {
    Env env;
    const std::vector<std::pair<std::string, std::string>> portals = {
        {"", ""},
        {"https://relay.example.com:8443/v1/messages?x=1", "https://relay.example.com:8443"},
        {"relay.example.com/v1/messages", ""},
        {"HTTP://Relay.example.com/x", "http://Relay.example.com"},
        {"https:/nohost", ""},
    };
    for (const auto& [in, out] : portals) {
        env.cfg->ai_proxy_url = in;
        EXPECT_EQ(env.app->portal_url(), out) << in;
    }
    const std::vector<std::pair<std::string, bool>> hosts = {
        {" LOCALHOST ", true}, {"", true},        {"192.168.1.20", true}, {"10.0.0.5", true},
        {"8.8.8.8", false},    {"tally.lan", false}, {"192.168.1.20:9000", false}, {"100.64.1.1", false},
        {"::1", true},         {"fe80::1", true},  {"2606:4700::1", false}, {"::ffff:192.168.0.1", true},
        {"::ffff:8.8.8.8", false}, {"192.0.0.9", false}, {"172.31.255.255", true}, {"172.32.0.1", false},
    };
    for (const auto& [h, local] : hosts) EXPECT_EQ(web::App::is_local(h), local) << h;
}

TEST(App, QuickSyncPolicy) {
    Env env;
    zandrel::testing::ClockRestore clock_back;
    util::Clock real = util::clock();
    // A run of 1 s outlasts the 0.3 s that the question may wait, so returning in under 0.9 s
    // shows that the question did not wait for the sync to end.
    env.syncer->run_for = 1.0;

    // Never synced: a sync starts; the question waits at most `wait`.
    auto t0 = std::chrono::steady_clock::now();
    env.app->quick_sync(90, 0.3);
    EXPECT_LT(secs_since(t0), 0.9);
    ASSERT_TRUE(env.wait_runs(1));
    // While it runs, another request starts nothing.
    env.app->quick_sync(90, 0.3);
    // Waits up to 2 s for the run to end. Only then does a count of 1 prove that the second
    // request neither started a run nor left one waiting.
    for (int i = 0; i < 200 && env.syncer->status().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(env.syncer->status().running);
    EXPECT_EQ(env.syncer->runs, 1);
    EXPECT_GT(env.syncer->status().last_ok, 0);

    // 60 s later: fresh enough; 90 s later: a new sync.
    env.syncer->run_for = 0;
    // Read from the real clock shortly after the sync ended, so the ages tested are slightly more
    // than 60 and 91 s. Each stays on its own side of the 90 s limit.
    auto base = real();
    util::clock() = [base] { return base + std::chrono::seconds(60); };
    env.app->quick_sync();
    EXPECT_EQ(env.syncer->runs, 1);
    util::clock() = [base] { return base + std::chrono::seconds(91); };
    env.app->quick_sync();
    EXPECT_TRUE(env.wait_runs(2));

    // Tally closed: no sync, nothing logged, status untouched.
    util::clock() = [base] { return base + std::chrono::seconds(500); };
    env.tally->up = false;
    int pings = env.tally->pings;
    env.app->quick_sync();
    // At 500 s a sync is due, so Tally is asked, exactly once; its refusal is what keeps the run
    // count at 2.
    EXPECT_EQ(env.tally->pings, pings + 1);
    EXPECT_EQ(env.syncer->runs, 2);
    // Goes through the whole log, so the earlier syncs of this test must not have written such a
    // line either.
    for (const auto& l : env.log()) EXPECT_EQ(l.rfind("[sync] ", 0), std::string::npos) << l;
}

TEST(App, BackgroundSyncPolicy) {
    Env env;
    zandrel::testing::ClockRestore clock_back;
    util::Clock real = util::clock();
    // Runs the sync on the calling thread, which is why the count can be checked straight away.
    env.app->sync_quiet();
    ASSERT_EQ(env.syncer->runs, 1);
    // The moment the sync ended, as the syncer keeps it (not the time this
    // line runs, which on a busy machine can be well after it).
    const auto base = std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::duration<double>(env.syncer->status().last_ok)));
    // Just under 60 s after the last good sync: an unforced request does nothing.
    util::clock() = [base] { return base + std::chrono::seconds(60) - std::chrono::milliseconds(1); };
    env.app->background_sync(0.05, false);
    // That nothing happens can only be shown by waiting: 300 ms is six times the 50 ms delay given
    // to the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(env.syncer->runs, 1);
    // Forced: syncs a moment later whatever the age.
    env.app->background_sync(0.05, true);
    EXPECT_EQ(env.syncer->runs, 1);  // returns at once
    EXPECT_TRUE(env.wait_runs(2));
    // 61 s: an unforced one runs.
    util::clock() = [base] { return base + std::chrono::seconds(200); };
    // The forced run came later than base. Even if its end was stamped with the replaced clock, at
    // about 60 s, the jump to 200 s leaves some 140 s, well past the limit.
    env.app->background_sync(0.05, false);
    EXPECT_TRUE(env.wait_runs(3));
}

TEST(App, AutoSyncLoop) {
    Env env("[sync]\ninterval_minutes = 0\n");
    // The loop wakes every 50 ms, so each pause of 200 ms below covers about four wakes.
    env.app->auto_sync_wake = 0.05;
    env.tally->up = false;
    env.app->start_auto_sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(env.tally->pings, 0);  // switched off: Tally is never asked
    // Changed while the loop runs; it picks up the new interval at a later wake without being
    // started again.
    env.cfg->sync_interval = 10;
    for (int i = 0; i < 100 && env.tally->pings == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(env.tally->pings, 1);  // once per interval, not at every wake
    // Unlike quick_sync, which leaves the status alone when Tally is closed, the loop records the
    // failure.
    EXPECT_EQ(env.syncer->status().last_error, "Tally offline");
    // Tells the loop to stop before Env is taken down; the 100 ms that follow are two wake
    // lengths, time for the loop to notice.
    env.app->stop_event->set();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Warm-ups run on threads of their own, are waited for when the App goes,
// leave the copy's posted set for the first question, and say a copy that
// cannot be warmed once, whatever the number of tries.
TEST(App, WarmUpFillsTheCopiesAndSaysAFailureOnce) {
    Env env;
    make_copy(config::data_dir(), "ACME Traders");
    {
        auto db = store::connect_path(store::db_path("ACME Traders"), false);
        store::begin(db);
        store::set_meta(db, "vouchers_written", "1");
        store::commit(db);
    }
    // Sets kept by earlier tests in the same process would make a build unnecessary. The build
    // counter itself is not reset, so the checks compare it with its value at this point.
    tools::Toolbox::drop_kept();
    const std::size_t built = tools::Toolbox::posted_builds();
    auto said = [&] {
        int n = 0;
        for (const auto& l : env.log()) n += l.rfind("[warm-up] No Such Co: ", 0) == 0;
        return n;
    };
    // The two calls overlap on "No Such Co", so its warm-up is requested twice while one log line
    // is expected.
    env.app->warm_up({"ACME Traders", "No Such Co"});
    env.app->warm_up(std::vector<std::string>{"No Such Co"});
    // Waits up to 5 s for both results, the logged failure and the finished build, as either may
    // come first.
    for (int i = 0; i < 500 && (said() == 0 || tools::Toolbox::posted_builds() == built); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Destroying the App waits for the warm-up threads, so the counts below are final and a second
    // failure line could not arrive after the check.
    env.app.reset();
    EXPECT_EQ(said(), 1);
    for (const auto& l : env.log()) EXPECT_EQ(l.find("ACME"), std::string::npos) << l;
    EXPECT_EQ(tools::Toolbox::posted_builds(), built + 1);
    // Plays the part of the first question: it gets the posted set, empty because the copy has no
    // vouchers, and the unchanged build count shows that the kept set was used.
    tools::Toolbox tb(tools::ToolboxSettings{}, "ACME Traders");
    EXPECT_EQ(tb.posted_guids().size(), 0u);
    EXPECT_EQ(tools::Toolbox::posted_builds(), built + 1);
    tb.close();
    tools::Toolbox::drop_kept();
}

TEST(App, AskCompletesAndCachesAnswers) {
    Env env;
    make_copy(config::data_dir(), "Acme Co");
    // Fast run: two unknown tools, so a retry; strong run: one tool, then text.
    env.fake.push(MessagesFake::tool_use({{"a", "_x", Json::object()}, {"b", "_y", Json::object()}}, "claude-haiku-4-5"));
    env.fake.push(MessagesFake::text("fast"));
    env.fake.push(MessagesFake::tool_use({{"c", "data_info", Json::object()}}));
    env.fake.push(MessagesFake::text("**Done**"));
    Json res = env.app->ask("Top debtors?");
    EXPECT_EQ(res["answer"], "Done");
    std::vector<std::string> keys;
    // The order of the keys is compared as well, so adding, dropping or moving a key in the answer
    // fails here.
    for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "answer", "datasets", "tally_action", "links", "drafts", "steps",
                                              "company", "usage", "timing", "rid", "question"}));
    EXPECT_TRUE(util::Regex("^[0-9a-f]{10}$").search(res["rid"].get<std::string>()));
    EXPECT_EQ(res["question"], "Top debtors?");
    EXPECT_EQ(res["company"], "Acme Co");
    for (const char* k : {"sync", "ai", "total"}) EXPECT_TRUE(res["timing"][k].is_number()) << k;
    auto lines = env.log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ask] (Acme Co) Top debtors?"), lines.end());
    // The 3 steps in the line are the tool calls of both runs: _x and _y in the fast one and
    // data_info in the strong one.
    bool done = false;
    for (const auto& l : lines)
        if (util::Regex(R"(^\[ask\] done in \d+\.\ds  \(Tally sync \d+\.\ds, AI \d+\.\ds, 3 steps\)$)").search(l)) done = true;
    EXPECT_TRUE(done);
    EXPECT_EQ(env.app->result(res["rid"].get<std::string>()).value(), res);

    // The 201st answer pushes out the first.
    std::string first = res["rid"].get<std::string>();
    // From here on the fake gives the same answer to each request, so the 200 questions need no
    // queued replies.
    env.fake.set_responder([](const MessagesFake::Request&) { return MessagesFake::text("ok"); });
    std::string second;
    // With the answer above this makes 201. The limit of 200 drops that first one, while the
    // answer to q0, the second, is still there.
    for (int i = 0; i < 200; ++i) {
        Json r = env.app->ask('q' + std::to_string(i), "", "", "tally");
        if (i == 0) second = r["rid"].get<std::string>();
    }
    EXPECT_EQ(env.app->result_count(), 200u);
    EXPECT_FALSE(env.app->result(first).has_value());
    EXPECT_TRUE(env.app->result(second).has_value());

    // Large answers are bounded in bytes too: the oldest go, the newest stays.
    Json wide = {{"answer", std::string(10u << 20, 'x')}};
    // Stores the answers directly, without a question. Eight of 10 MiB make 80 MiB, more than the
    // byte limit, though far below the limit of 200 answers.
    for (int i = 0; i < 8; ++i) env.app->keep_result('w' + std::to_string(i), wide);
    EXPECT_LE(env.app->result_bytes(), web::App::kMaxResultBytes);
    EXPECT_FALSE(env.app->result("w0").has_value());
    EXPECT_TRUE(env.app->result("w7").has_value());
    // An answer larger than the whole limit is still kept, as the newest one stays; the others
    // make way and it is left alone.
    env.app->keep_result("huge", Json{{"answer", std::string(web::App::kMaxResultBytes + 10, 'y')}});
    EXPECT_EQ(env.app->result_count(), 1u);
    EXPECT_TRUE(env.app->result("huge").has_value());
}

TEST(App, AskOnlyForTallyOutsideTallyMode) {
    Env env;
    make_copy(config::data_dir(), "Acme Co");
    Json reg = Json{{"active", "softx"},
                    {"sources", Json::array({Json{{"id", "tally"}, {"type", "tally"}, {"name", "TallyPrime"}},
                                             Json{{"id", "softx"}, {"type", "webapp"}, {"name", "SoftX"}, {"url", "http://127.0.0.1:1"}}})}};
    sources::save_registry(reg);
    // Makes sure the registry took effect; otherwise the refusal below would be tested against the
    // wrong software.
    ASSERT_EQ(sources::active()["type"], "webapp");
    try {
        env.app->ask("hi");
        FAIL();
    } catch (const AgentError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Kivo AI for SoftX is coming soon. For now, select TallyPrime under 'Software' at the top.");
    }
    // The refusal comes before any work: no sync was started and the question was not logged.
    EXPECT_EQ(env.syncer->runs, 0);
    EXPECT_TRUE(env.log().empty());
    env.fake.push(MessagesFake::text("from Tally"));
    // The last argument names the software for this one question and wins over the active one in
    // the registry.
    EXPECT_EQ(env.app->ask("hi", "", "", "tally")["answer"], "from Tally");
}

TEST(AskCommand, PrintsAnswerDatasetsAndTallyReport) {
    Json rows = Json::array();
    for (int i = 1; i <= 40; ++i) rows.push_back(Json::array({"Party " + std::to_string(i), i * 1.5, nullptr, i}));
    Json res = Json{{"ok", true},
                    {"answer", "Two tables."},
                    {"datasets", Json::array({Json{{"title", "Parties"}, {"columns", {"party", "amount", "note", "n"}}, {"rows", rows}},
                                              Json{{"title", "Empty"}, {"columns", {"a"}}, {"rows", Json::array()}}})},
                    {"tally_action", Json{{"report", "LEDGER"}, {"tally_report", "Ledger Vouchers"}, {"explicit", true}, {"ledger", "Acme"}}}};
    std::ostringstream out;
    web::print_answer(res, out);
    auto lines = util::split(out.str(), "\n");
    // The 25 pieces are: blank, answer, blank, heading, columns and 15 rows (20), then heading and
    // columns of the empty table, a blank, the report line, and the empty piece after the last
    // line break.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Two tables.");
    EXPECT_EQ(lines[2], "");
    // The heading gives the full number of rows, 40, although only the first 15 are printed.
    EXPECT_EQ(lines[3], "== Parties (40 rows)");
    EXPECT_EQ(lines[4], "party | amount | note | n");
    // The null in the third column prints as nothing between its bars, so the columns still line
    // up with the heading.
    EXPECT_EQ(lines[5], "Party 1 | 1.5 |  | 1");
    EXPECT_EQ(lines[19], "Party 15 | 22.5 |  | 15");
    EXPECT_EQ(lines[20], "== Empty (0 rows)");
    EXPECT_EQ(lines[21], "a");
    EXPECT_EQ(lines[22], "");
    EXPECT_EQ(lines[23], R"(Tally report: {"report": "LEDGER", "tally_report": "Ledger Vouchers", "explicit": true, "ledger": "Acme"})");

    std::ostringstream plain;
    res["tally_action"] = nullptr;
    res["datasets"] = Json::array();
    web::print_answer(res, plain);
    EXPECT_EQ(plain.str(), "\nTwo tables.\n\n");
}

TEST(AskCommand, RunsAQuestionThroughTheRelay) {
    TempDir dir;
    zandrel::testing::AtExit folders_back{[] {
        store::set_data_dir({});
        usage::set_data_dir({});
        config::set_base_dir({});
    }};
    MessagesFake fake;
    // Nothing listens on this port, so Tally cannot be reached and the question has to be answered
    // from the copy made below.
    int closed_port = zandrel::testing::free_port();
    config::set_base_dir(dir.path());
    // The key is left empty and the proxy address points at the fake, so the question takes the
    // way through the relay; the last check confirms that no x-api-key header was sent.
    dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(closed_port) +
                                "\ntimeout = 2\n[ai]\napi_key =\nproxy_url = " + fake.url() + "\nmodel = claude-sonnet-5\n");
    config::Config cfg(dir / "config.ini", [](const std::string&) {});
    store::set_data_dir(config::data_dir());
    usage::set_data_dir(config::data_dir());
    make_copy(config::data_dir(), "Acme Co");
    fake.push(MessagesFake::tool_use({{"t", "run_sql", Json{{"sql", "SELECT 1 AS one, 'x' AS two"}, {"title", "One"}}}}));
    fake.push(MessagesFake::text("# One\nThe **answer** is one."));

    std::ostringstream out;
    // The command line below holds the word "ask" alone, so the question is read from this input.
    std::istringstream in("What is one?\n");
    std::ostringstream err;
    commands::Context ctx{{"ask"}, cfg, out, err, in};
    ctx.exit_on_interrupt = false;
    EXPECT_EQ(web::ask_word(ctx), 0);
    // The prompt has no line break of its own; the one after it is the blank start of the printed
    // answer. The heading and bold marks are gone from the text.
    EXPECT_EQ(out.str(), "Question: \nOne\nThe answer is one.\n\n== One (1 rows)\none | two\n1 | x\n");
    auto reqs = fake.requests();
    // One request was answered with the tool call, the other carried its result back and got the
    // text.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].json()["messages"][0]["content"], "What is one?");
    EXPECT_EQ(reqs[0].header("x-zandrel-question").size(), 32u);
    EXPECT_FALSE(reqs[0].has_header("x-api-key"));
}
