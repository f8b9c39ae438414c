// The auto-open pass against the fake tally.exe (a real child serving demo
// books through the Tally simulator), the Tally process operations over
// scripted command outputs, and the schedule's window.
#include <gtest/gtest.h>

#include <signal.h>

#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "setup/open_env.hpp"
#include "util/text.hpp"

namespace to = zandrel::tallyopen;
using zandrel::Json;
using zandrel::platform::CapturedRun;
using zandrel::testing::OpenEnv;

namespace {

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A local time of the given day and time of day.
std::time_t local_at(int day, int h, int m, int s) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

zandrel::fakes::Books demo_books() {
    zandrel::fakes::DemoOptions demo;
    demo.companies = 2;
    demo.vouchers = 60;
    demo.end_date = "2025-03-31";
    return zandrel::fakes::make_demo_books(demo);
}

}  // namespace

// ---- the process operations -------------------------------------------------------------------

TEST(TallyProcess, TasklistAndPowerShellAnswers) {
    OpenEnv env;
    const std::vector<std::pair<std::string, bool>> tasklists = {
        {"\r\nTALLY.EXE                     4312 Console                    1    210,444 K\r\n", true},
        {"tally.exe 1 Console 1 10 K", true},
        {"INFO: No tasks are running which match the specified criteria.\r\n", false},
    };
    for (const auto& [out, running] : tasklists) {
        env.desk->scripts["tasklist"] = [out = out](const std::vector<std::string>& args) {
            EXPECT_EQ(args, (std::vector<std::string>{"/FI", "IMAGENAME eq tally.exe", "/NH"}));
            return CapturedRun{0, out, ""};
        };
        EXPECT_EQ(to::tally_running(), running) << out;
    }
    env.desk->scripts.erase("tasklist");
    EXPECT_FALSE(to::tally_running());  // tasklist cannot be started

    std::string real = env.install_tally();
    std::string upper = real.substr(0, real.size() - 4) + ".EXE";
    std::filesystem::rename(real, upper);
    const std::vector<std::pair<std::string, std::string>> shells = {
        {"\r\n", ""},
        {"  " + upper + "\r\n", upper},           // capitals kept, the test ignores case
        {"C:\\Gone\\tally.exe\r\n", ""},          // no longer there
        {zandrel::util::path_text(env.dir.path()), ""},  // a folder without ".exe"
    };
    for (const auto& [out, path] : shells) {
        env.desk->scripts["powershell"] = [out = out](const std::vector<std::string>& args) {
            EXPECT_EQ(args.back(), "(Get-Process -Name tally -ErrorAction SilentlyContinue | Select-Object -First 1).Path");
            return CapturedRun{0, out, ""};
        };
        EXPECT_EQ(to::running_exe_path(), path) << out;
    }
    env.desk->windows = false;
    EXPECT_EQ(to::running_exe_path(), "");
    EXPECT_FALSE(to::tally_running());
}

TEST(TallyProcess, FindExePrefersTheRunningTallyThenTheUsualPlaces) {
    OpenEnv env;
    EXPECT_EQ(to::find_exe(), "");
    auto d_tally = env.desk->drive('D') / "TallyPrime";
    std::filesystem::create_directories(d_tally / "tally.exe");  // a folder counts: only existence is asked
    EXPECT_EQ(to::find_exe(), zandrel::util::path_text(d_tally / "tally.exe"));
    std::string c_tally = env.install_tally();
    EXPECT_EQ(to::find_exe(), c_tally);
    auto elsewhere = env.dir / "E-Apps" / "tally.exe";
    std::filesystem::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << "MZ";
    env.desk->scripts["powershell"] = [&](const std::vector<std::string>&) {
        return CapturedRun{0, zandrel::util::path_text(elsewhere) + "\r\n", ""};
    };
    EXPECT_EQ(to::find_exe(), zandrel::util::path_text(elsewhere));
    auto c = to::candidates();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[1], zandrel::util::path_text(env.desk->drive('C') / "Program Files" / "TallyPrime" / "tally.exe"));
    EXPECT_EQ(c[4], zandrel::util::path_text(env.desk->drive('C') / "Tally.ERP9" / "tally.exe"));
}

// ---- the pass with the fake tally.exe ------------------------------------------------------------

TEST(AutoOpenRun, OpensSyncsAndClosesTally) {
    OpenEnv env;
    std::string exe = env.install_tally();
    std::string args = env.args_file();
    env.write_settings({{"numbers", OpenEnv::numbers()}, {"wait_seconds", 60}});
    auto r = env.opener->run("test");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.step, "synced");
    EXPECT_EQ(r.message, "Synced \u2713");
    auto starts = env.desk->starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].cmd, (std::vector<std::string>{exe, "/NOGUI", "/LOAD:10000", "/LOAD:10001"}));
    EXPECT_TRUE(starts[0].hidden);
    EXPECT_EQ(lines_of(args), (std::vector<std::string>{"/NOGUI", "/LOAD:10000", "/LOAD:10001"}));
    EXPECT_TRUE(env.logged("Start (test)"));
    EXPECT_TRUE(env.logged("Companies open: " + OpenEnv::company(1) + ", " + OpenEnv::company(0)));  // sorted
    EXPECT_TRUE(env.logged("Tally closed"));
    auto copies = env.app->sync_engine()->synced_companies();
    EXPECT_EQ(copies.size(), 2u);
    // The polite stop went out as taskkill with the child's id.
    bool asked = false;
    for (const auto& call : env.desk->runs()) asked = asked || (call.size() == 3 && call[0] == "taskkill" && call[1] == "/PID");
    EXPECT_TRUE(asked);
    Json st = env.opener->state();
    EXPECT_FALSE(st["running"].get<bool>());
    EXPECT_EQ(st["last"]["reason"], "test");
    EXPECT_EQ(st["last"]["step"], "synced");
    EXPECT_EQ(st["last_ok"], st["last"]["at"]);
    EXPECT_EQ(st["log"].back()["kind"], "ok");
    EXPECT_TRUE(env.app->logged("[tally-open] Opening Tally: "));
    // Nothing of the fake Tally answers any more.
    EXPECT_FALSE(env.app->sync_engine()->tally().ping());
}

TEST(AutoOpenRun, EndsAsTheFakeTallyIsTold) {
    struct Case {
        const char* mode;
        Json extra;
        const char* step;
        std::string message_start;
        const char* closed;
    };
    const std::vector<Case> cases = {
        {"exit", {}, "exit", "Tally closed by itself right after opening - try without 'Hide Tally window'", "Tally already closed"},
        {"exit", {{"hidden", false}}, "exit", "Tally closed by itself right after opening - check the company numbers",
         "Tally already closed"},
        {"silent", {{"wait_seconds", 2}}, "port", "Tally did not answer on port ", "Tally closed"},
        {"none", {{"wait_seconds", 3}}, "company", "Tally opened but no company loaded", "Tally closed"},
        {"partial", {}, "synced", "Synced \u2713 - not loaded: " + OpenEnv::company(1), "Tally closed"},
        {"syncfail", {}, "sync", "Sync failed", "Tally closed"},
        // A failed pass closes the Tally it opened whatever the setting, or
        // the next pass would find it running and end "busy".
        {"syncfail", {{"close_after", false}}, "sync", "Sync failed", "Tally closed"},
    };
    for (const auto& c : cases) {
        OpenEnv env;
        env.install_tally();
        env.tally_mode(c.mode);
        Json s = {{"numbers", OpenEnv::numbers()}, {"wait_seconds", 60}};
        for (auto& [k, v] : c.extra.items()) s[k] = v;
        env.write_settings(s);
        auto r = env.opener->run();
        EXPECT_EQ(r.step, c.step) << c.mode << ": " << r.message;
        EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << c.mode << ": " << r.message;
        EXPECT_TRUE(env.logged(c.closed)) << c.mode;
        if (std::string(c.step) == "port") {
            EXPECT_EQ(r.message, "Tally did not answer on port " + std::to_string(env.port) +
                                     " in 2 seconds. If the company has a password it waits at the login screen; also "
                                     "check F1 > Settings > Connectivity (port, 'acts as Both'); or try without 'Hide "
                                     "Tally window'");
        }
        if (std::string(c.mode) == "partial") {
            EXPECT_TRUE(env.logged("Not loaded: " + OpenEnv::company(1) + " (wrong number, or Tally password)"));
        }
    }
}

TEST(AutoOpenRun, TheProgramClosingEndsTheWaitForTallyAndClosesWhatItOpened) {
    OpenEnv env;
    auto pass = env.silent_pass(600, "test");
    env.app->stop_signal()->set();
    // Ten minutes of waiting for an answer would keep the closing program
    // alive that long.
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(pass.get().step, "port");
    EXPECT_TRUE(env.logged("Tally closed"));
}

TEST(AutoOpenRun, ACompanyLoadingAfterThePartialTimeIsStillWaitedFor) {
    // Nothing loaded when the partial time (1 s here) has passed: the pass
    // waits on within its wait for the companies.
    OpenEnv env;
    env.install_tally();
    env.desk->tally_options.push_back("--load-after-ms");
    env.desk->tally_options.push_back("2500");
    env.write_settings({{"numbers", OpenEnv::numbers()}, {"wait_seconds", 60}});
    auto r = env.opener->run();
    EXPECT_EQ(r.step, "synced") << r.message;
    EXPECT_EQ(r.message, "Synced \u2713");
}

TEST(AutoOpenRun, AStubbornTallyIsEndedAfterTwentySeconds) {
    OpenEnv env;
    env.install_tally();
    env.tally_mode("stubborn");
    env.write_settings({{"numbers", OpenEnv::numbers()}, {"wait_seconds", 60}, {"hidden", false}});
    auto r = env.opener->run();
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(env.desk->starts().at(0).cmd.size(), 3u);  // no /NOGUI when shown
    EXPECT_FALSE(env.desk->starts().at(0).hidden);
    EXPECT_EQ(env.desk->starts().at(0).show_window, 7);
    EXPECT_TRUE(env.logged("Tally did not close in 20 seconds - it was ended"));
    EXPECT_TRUE(env.logged("Tally ended"));
}

TEST(AutoOpenRun, KeepsTallyOpenOnlyAfterASuccessWhenSetSo) {
    OpenEnv env;
    env.install_tally();
    auto pid_file = env.dir / "tally.pid";
    env.desk->tally_options.push_back("--pid-file");
    env.desk->tally_options.push_back(pid_file.string());
    env.write_settings({{"numbers", OpenEnv::numbers()}, {"wait_seconds", 60}, {"close_after", false}});
    auto r = env.opener->run();
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(env.logged("Tally kept open (setting)"));
    EXPECT_TRUE(env.app->sync_engine()->tally().ping());
    // Still open: the next pass only syncs and starts nothing.
    r = env.opener->run();
    EXPECT_EQ(r.message, "Synced (Tally was already open)");
    EXPECT_EQ(env.desk->starts().size(), 1u);
    // The kept Tally is stopped by the test (it answers the polite stop).
    std::ifstream pid_in(pid_file);
    long pid = 0;
    pid_in >> pid;
    ASSERT_GT(pid, 1);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
}

TEST(AutoOpenRun, RefusalsBeforeAnythingIsStarted) {
    OpenEnv env;
    env.write_settings({{"numbers", OpenEnv::numbers()}});
    EXPECT_EQ(env.opener->run().step, "exe");  // nothing installed
    env.write_settings({{"numbers", OpenEnv::numbers()}, {"exe", "C:\\Nowhere\\tally.exe"}});
    env.install_tally();
    EXPECT_EQ(env.opener->run().step, "exe");  // a configured path is not replaced by a search
    env.write_settings({});
    EXPECT_EQ(env.opener->run().message, "No company number set - add it on the Settings page");
    env.desk->scripts["tasklist"] = [](const std::vector<std::string>&) { return CapturedRun{0, "tally.exe 9 x", ""}; };
    auto r = env.opener->run();
    EXPECT_EQ(r.step, "busy-tally");
    env.desk->windows = false;
    r = env.opener->run();
    EXPECT_EQ(r.step, "windows");
    EXPECT_EQ(r.message, "Tally auto-open works only on Windows");
    EXPECT_TRUE(env.desk->starts().empty());
    // A hand-edited wait that is no number: an unexpected error, and Tally closed.
    env.desk->windows = true;
    env.desk->scripts.erase("tasklist");
    env.write_settings({{"numbers", OpenEnv::numbers()}, {"wait_seconds", "soon"}});
    r = env.opener->run();
    EXPECT_EQ(r.step, "error");
    EXPECT_EQ(r.message.rfind("Unexpected error: ", 0), 0u);
    EXPECT_TRUE(env.logged("Tally closed") || env.logged("Tally already closed"));
    EXPECT_EQ(env.opener->state()["last_ok"], nullptr);
}

// A settings file saved before the rule on Tally's program, or edited by
// hand, names a program that a save would refuse: the pass starts nothing
// and says why, in its log and its last result.
TEST(AutoOpenRun, StartsOnlyAProgramThatASaveWouldTake) {
    OpenEnv env;
    auto file_at = [](const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "MZ";
        return zandrel::util::path_text(p);
    };
    const std::string c_root = zandrel::util::path_text(env.desk->drive('C'));
    env.install_tally();
    env.desk->network_drives = {'Z'};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {file_at(env.desk->drive('C') / "Windows" / "System32" / "cmd.exe"),
         "Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe"},
        {file_at(env.desk->drive('Z') / "share" / "tally.exe"),
         "Tally path must be on a disk of this PC (not a network share), e.g. C:\\TallyPrime\\tally.exe"},
        {c_root + "/TallyPrime/../TallyPrime/tally.exe",
         "Tally path must be a full path without . or .., e.g. C:\\TallyPrime\\tally.exe"},
    };
    for (const auto& [exe, why] : cases) {
        env.write_settings({{"numbers", OpenEnv::numbers()}, {"exe", exe}});
        auto r = env.opener->run();
        EXPECT_EQ(r.step, "exe") << exe;
        EXPECT_EQ(r.message, "Tally was not started: " + why) << exe;
        EXPECT_TRUE(env.logged(r.message)) << exe;
        EXPECT_EQ(env.opener->state()["last"]["message"], r.message) << exe;
    }
    EXPECT_TRUE(env.desk->starts().empty());
}

TEST(AutoOpenRun, WhenTallyAlreadyAnswersItOnlySyncsAndReportsTheSync) {
    OpenEnv env;
    zandrel::fakes::TallySimulator sim(demo_books(), static_cast<std::uint16_t>(env.port));
    env.desk->windows = false;  // also where Tally cannot be opened
    auto r = env.opener->run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Synced (Tally was already open)");
    EXPECT_TRUE(env.logged("Tally is already open - only syncing (nothing is closed)"));
    EXPECT_TRUE(env.desk->starts().empty());
    std::string first_ok = env.opener->state()["last_ok"];

    // Another sync under way still counts as synced.
    {
        std::unique_lock hold(env.app->sync_engine()->lock);
        r = env.opener->run();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.step, "synced");
    }
    // Any other failed sync is the pass's failure, with the sync's message.
    zandrel::fakes::Behaviour broken;
    broken.mode = zandrel::fakes::Mode::LineError;
    broken.fail_after = 1;  // the ping answers, the sync does not
    sim.set_behaviour(broken);
    r = env.opener->run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.step, "sync");
    EXPECT_FALSE(r.message.empty());
    EXPECT_NE(env.opener->state()["last_ok"], nullptr);
    EXPECT_EQ(env.opener->state()["last"]["ok"], false);
    (void)first_ok;
}

TEST(AutoOpenRun, APassDuringAnotherIsBusyAndChangesNothing) {
    OpenEnv env;
    auto first = env.silent_pass(3, "first");
    auto r = env.opener->run("second");
    EXPECT_EQ(r.step, "busy");
    EXPECT_EQ(r.message, "Already running - please wait");
    EXPECT_FALSE(env.opener->ensure("payment reminders"));  // not enabled: nothing at all
    EXPECT_EQ(first.get().step, "port");
    EXPECT_EQ(env.opener->state()["last"]["reason"], "first");
    EXPECT_EQ(env.desk->starts().size(), 1u);
}

// ---- the schedule -------------------------------------------------------------------------------

TEST(AutoOpenSchedule, ATimeIsDueFromItsMinuteForOneHour) {
    OpenEnv env;
    env.desk->windows = false;  // a run ends at once with "windows"
    EXPECT_EQ(env.opener->tick(local_at(5, 9, 45, 0)), "off");
    env.write_settings({{"enabled", true}, {"numbers", OpenEnv::numbers()}});
    struct Case {
        int h, m, s;
        const char* result;
    };
    for (const auto& c : std::vector<Case>{{9, 44, 59, "not due"}, {9, 45, 0, "ran"}, {10, 44, 59, "ran"}, {10, 45, 0, "not due"}}) {
        to::TallyOpener fresh(*env.app);
        EXPECT_EQ(fresh.tick(local_at(5, c.h, c.m, c.s)), c.result) << c.h << ":" << c.m << ":" << c.s;
    }
    // Taken for the day, due again the next day in its hour.
    EXPECT_EQ(env.opener->tick(local_at(5, 9, 50, 0)), "ran");
    EXPECT_EQ(env.opener->tick(local_at(5, 9, 51, 0)), "not due");
    EXPECT_EQ(env.opener->tick(local_at(6, 9, 46, 0)), "ran");
    EXPECT_EQ(env.opener->tick(local_at(6, 11, 0, 0)), "not due");  // slept through 09:45
    EXPECT_EQ(env.opener->state()["last"]["reason"], "sync time 09:45");

    // Two due at once: one run, named by the later.
    env.write_settings({{"enabled", true}, {"numbers", OpenEnv::numbers()}, {"times", {"09:45", "10:00"}}});
    to::TallyOpener both(*env.app);
    EXPECT_EQ(both.tick(local_at(7, 10, 5, 0)), "ran");
    EXPECT_EQ(both.state()["last"]["reason"], "sync time 10:00");
    EXPECT_EQ(both.tick(local_at(7, 10, 6, 0)), "not due");

    // Tally already answering: the time is taken, nothing runs.
    env.write_settings({{"enabled", true}, {"numbers", OpenEnv::numbers()}, {"times", {"13:00"}}});
    zandrel::fakes::TallySimulator sim(demo_books(), static_cast<std::uint16_t>(env.port));
    to::TallyOpener open(*env.app);
    EXPECT_EQ(open.tick(local_at(8, 13, 0, 0)), "tally open");
    EXPECT_EQ(open.state()["last"], nullptr);
    EXPECT_EQ(open.tick(local_at(8, 13, 1, 0)), "not due");

    // A hand-edited file with no list of times fails the tick.
    env.write_settings({{"enabled", true}, {"times", 945}});
    EXPECT_THROW(open.tick(local_at(8, 13, 2, 0)), std::runtime_error);
}

TEST(AutoOpenView, ShowsSettingsStateAndWhatWasFound) {
    OpenEnv env;
    std::string exe = env.install_tally();
    Json v = env.opener->view();
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["settings"], to::defaults());
    EXPECT_EQ(v["state"].dump(), R"({"running":false,"log":[],"last":null,"last_ok":null})");
    EXPECT_EQ(v["companies"], Json::array());
    EXPECT_EQ(v["windows"], true);
    EXPECT_EQ(v["found_exe"], exe);
    EXPECT_EQ(v["tally_online"], false);
    // The search is remembered: a Tally removed now is still shown.
    std::filesystem::remove(exe);
    EXPECT_EQ(env.opener->view()["found_exe"], exe);
    // With a configured path nothing is searched.
    env.write_settings({{"exe", "C:\\Tally\\tally.exe"}});
    size_t runs = env.desk->runs().size();
    env.opener->found_max_age = 0;
    EXPECT_EQ(env.opener->view()["found_exe"], "");
    EXPECT_EQ(env.desk->runs().size(), runs);
}
