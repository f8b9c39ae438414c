// The self-update against the update server fake: the server address, who
// may install, the check's outcomes and cache, and the download with its
// checks ending in the fake set-up started with "--update" or in an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakes/update_server_fake.hpp"
#include "maintenance/backup_env.hpp"
#include "maintenance/updater.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel {
namespace {

namespace fs = std::filesystem;
using testing::UpdateServerFake;

// Takes the folder named by KIVO_BIN_DIR, or the current folder when that is not set, and expects
// the built program under tests/fakes. Nothing checks here that it exists: setup_bytes turns a
// missing file into an empty string, and the tests that need it stop on that.
fs::path fake_setup_program() {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    fs::path dir = bin ? fs::path(bin) : fs::current_path();
    return dir / "tests" / "fakes" / "fake_setup";
}

// The updater keeps its state, build stamp and public key for the whole process, so each test that
// uses this fixture starts from a reset updater and hands a reset one on. The configuration and
// the temporary folder come from BackupEnv; the server fake is a member, so it lives until the
// destructor body has finished.
struct UpdateEnv : testing::BackupEnv {
    UpdateServerFake server;
    UpdateEnv() {
        updater::reset();
        updater::set_build_stamp("20240301.1200");
        updater::set_public_key(server.public_key());
        // The extra path and query must be dropped by the updater: the fake counts requests on
        // "/api/version", and the download link is expected right after the bare server address.
        cfg->ai_proxy_url = server.url() + "/relay/path?x=1";
        // The downloaded set-up and the mark it leaves when run both land in this folder, and some
        // tests write an older file there before any download.
        fs::create_directories(dir / "tmp");
    }
    ~UpdateEnv() {
        // Waiting comes first: a download still running would go on using the server and the
        // folder, and both are destroyed right after this body. Only then is it sound to reset the
        // state and give back the stamp and key.
        updater::wait_idle(30);
        updater::reset();
        updater::set_build_stamp(std::nullopt);
        updater::set_public_key(std::nullopt);
    }
    fs::path setup_file() const { return dir / "tmp" / updater::kSetupName; }
    // The fake set-up writes this file when it runs, so its presence shows that the program was
    // really started, and its text shows with what argument and in which folder.
    fs::path ran_file() const { return dir / "tmp" / (std::string(updater::kSetupName) + ".ran"); }
    // The fake set-up's bytes with the trailer, as the server offers them.
    std::string setup_bytes() const {
        // An unreadable program gives an empty string instead of a failed dereference; callers
        // assert on it before they use the bytes.
        auto bytes = util::read_file(fake_setup_program());
        if (!bytes) return {};
        return *bytes + testing::kSetupTrailer;
    }
    // Waits up to 60 seconds for the background download to end. A timeout is reported as a failed
    // expectation, but the status is still returned, so the caller's own checks show where it
    // stopped.
    updater::UpdateStatus finish() {
        EXPECT_TRUE(updater::wait_idle(60));
        return updater::status();
    }
};

TEST(UpdaterCheck, ServerAddressAndWhoMayInstall) {
    struct Case {
        std::string url, portal;
    } cases[] = {
        {"", ""},
        {"relay.example.com/api", ""},
        {"HTTPS://Relay.Example.com:8443/api/x?y#z", "https://Relay.Example.com:8443"},
        {"http://user@host/p", "http://user@host"},
        {"  https://h  ", "https://h"},
        {"https:///nohost", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::portal_of(c.url), c.portal) << c.url;

    testing::BackupEnv env;
    EXPECT_TRUE(updater::can_install());  // the seam puts the install folder at this program folder
    platform::MachineOverride m = platform::current_machine_override();
    // The install folder must be the program folder itself. A trailing slash or a "." part makes
    // no difference, but a folder below it or the one above it does not count.
    for (auto [install, ok] : std::vector<std::pair<fs::path, bool>>{
             {env.dir.path() / "", true},
             {env.dir.path() / "." / "", true},
             {env.dir.path() / "sub", false},
             {env.dir.path().parent_path(), false},
         }) {
        // The lambda takes its own copy because the override stays in force after this turn of the
        // loop, when the loop variable is gone.
        m.install_folder = [install = install] { return install; };
        platform::override_machine(m);
        EXPECT_EQ(updater::can_install(), ok) << install;
    }
}

// Follows one stored answer through time, then forces a fresh question for each kind of reply, and
// last shows the two settings that keep the updater from asking at all. The request counter tells
// a stored answer from a new one.
TEST(UpdaterCheck, OutcomesAndTheHourOfReuse) {
    UpdateEnv env;
    // A fixed clock makes the age of the stored answer exact; it moves only where the test moves
    // it.
    testing::set_local_clock(2024, 3, 31, 10, 0, 0);
    auto check = [&](bool force = false) { return updater::check(*env.cfg, force); };

    env.server.set_version({{"ok", true}, {"build", "20240402.0900"}, {"date", "2024-04-02"}, {"notes", "Faster sync"}});
    Json c = check();
    std::vector<std::string> keys;
    for (auto& [k, v] : c.items()) keys.push_back(k);
    // Comparing vectors fixes the order of the fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "available", "current", "version", "can_install", "latest", "date",
                                              "notes", "download"}));
    EXPECT_EQ(c["available"], true);
    EXPECT_EQ(c["current"], "20240301.1200");
    // The reply carries no version, so this one is the running program's own and not that of the
    // offered build.
    EXPECT_EQ(c["version"], "1.3");
    EXPECT_EQ(c["latest"], "20240402.0900");
    EXPECT_EQ(c["notes"], "Faster sync");
    EXPECT_EQ(c["download"], env.server.url() + "/download");
    EXPECT_EQ(env.server.count("/api/version"), 1u);

    // Within the hour the stored answer serves, however the server changed.
    env.server.set_version({{"ok", true}, {"build", "20240301.1200"}});
    // This is 3599 seconds after the first check, the last second in which the stored answer is
    // still used. The server already offers the running build, so a true "available" can only come
    // from the store.
    util::clock() = [t = testing::local_time(2024, 3, 31, 10, 59, 59)] { return t; };
    EXPECT_EQ(check()["available"], true);
    EXPECT_EQ(env.server.count("/api/version"), 1u);
    testing::set_local_clock(2024, 3, 31, 11, 0, 0);  // exactly 3600 s: asked again
    EXPECT_EQ(check()["available"], false);
    EXPECT_EQ(env.server.count("/api/version"), 2u);

    // Nine keys is the full answer listed above; five is the short one. A server that says "ok":
    // false still gives a successful check with nothing available, whatever build it names, while
    // status 500 makes the check itself fail.
    struct Case {
        const char* what;
        Json reply;
        int status;
        bool ok, available;
        size_t keys;
    } cases[] = {
        {"ok false", {{"ok", false}, {"build", "29990101.0000"}}, 200, true, false, 5},
        {"no build", {{"ok", true}}, 200, true, false, 9},
        {"same build", {{"ok", true}, {"build", "20240301.1200"}}, 200, true, false, 9},
        {"older build", {{"ok", true}, {"build", "20240101.0000"}}, 200, true, false, 9},
        {"newer build", {{"ok", true}, {"build", "20240301.1201"}}, 200, true, true, 9},
        {"server error", {{"ok", true}, {"build", "29990101.0000"}}, 500, false, false, 5},
    };
    for (const auto& k : cases) {
        env.server.set_version(k.reply, k.status);
        // The clock stands still here, so without force each case would get the answer stored at
        // 11:00 and the new reply would never be fetched.
        Json r = check(true);
        EXPECT_EQ(r["ok"], k.ok) << k.what;
        EXPECT_EQ(r["available"], k.available) << k.what;
        EXPECT_EQ(r.size(), k.keys) << k.what;
        // With no build in the reply the "latest" key is still present and holds null, so the
        // number of keys stays at nine.
        if (k.keys == 9 && !k.reply.contains("build")) {
            EXPECT_TRUE(r["latest"].is_null());
        }
    }
    // A failed forced check leaves the older answer for unforced calls.
    EXPECT_EQ(check()["ok"], true);

    // No build stamp or no address: nothing is asked.
    size_t asked = env.server.count("/api/version");
    // Both checks below are forced, so an unchanged request count cannot be put down to the stored
    // answer.
    updater::set_build_stamp("");
    EXPECT_EQ(check(true)["available"], false);
    updater::set_build_stamp("20240301.1200");
    env.cfg->ai_proxy_url = "";
    EXPECT_EQ(check(true).size(), 5u);
    EXPECT_EQ(env.server.count("/api/version"), asked);
}

// The start runs the version check by itself, so no check call is needed before it. Both refusals
// come back in the answer of start.
TEST(UpdaterStart, RefusesOutsideTheInstallFolderOrWithoutANewerBuild) {
    UpdateEnv env;
    env.server.set_version({{"ok", true}, {"build", "20240301.1200"}});
    Json r = updater::start(*env.cfg);
    EXPECT_EQ(r, (Json{{"ok", false}, {"error", "You already have the newest Kivo AI."}}));

    platform::MachineOverride m = platform::current_machine_override();
    m.install_folder = [&] { return env.dir.path() / "elsewhere"; };
    platform::override_machine(m);
    // Counted after the first start, which did ask the server. The equal count below shows that
    // the folder is judged before any request goes out.
    size_t asked = env.server.count("/api/version");
    r = updater::start(*env.cfg);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "This copy of Kivo AI is not in " + (env.dir.path() / "elsewhere").string() +
                              " - download the new setup from the website.");
    EXPECT_EQ(env.server.count("/api/version"), asked);
    // A refusal is not a failed download: it leaves the state at "idle" and not at "error".
    EXPECT_EQ(updater::status().state, "idle");
}

TEST(UpdaterStart, DownloadsWithRisingProgressChecksAndStartsTheSetUp) {
    UpdateEnv env;
    std::string setup = env.setup_bytes();
    ASSERT_FALSE(setup.empty()) << "build the fake_setup target";
    // The download reports its progress once per 64 KiB piece, and the built
    // set-up may be smaller than one piece (an optimised build): bytes after
    // the program, which it never reads, make twenty pieces in any build.
    const std::size_t piece = 65536;
    // The padding goes in front of the trailer because the trailer must remain the last bytes, or
    // the download is taken as incomplete. Twenty pieces of 65536 bytes add 1310720 bytes, so one
    // piece is at most 5 percent of the whole.
    setup.insert(setup.size() - std::string(testing::kSetupTrailer).size(), 20 * piece, '\0');
    env.server.set_version({{"ok", true}, {"build", "20250101.0000"}});
    env.server.set_setup(setup);
    // Sending piece by piece at a slowed pace gives the polling loop below time to see values
    // between 0 and 100.
    env.server.set_pace(piece, 3);

    Json r = updater::start(*env.cfg);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r.size(), 4u);
    // A second start while it runs starts nothing new.
    Json again = updater::start(*env.cfg);
    EXPECT_EQ(again["ok"], true);
    std::vector<int> seen;
    while (updater::status().state == "downloading") {
        // The status is read a second time here, so the last value may already belong to the state
        // after "downloading". That does no harm, since progress must not fall in either case.
        seen.push_back(updater::status().pct);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    updater::UpdateStatus s = env.finish();
    EXPECT_EQ(s.state, "installing") << s.error;
    EXPECT_EQ(s.pct, 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // At least one value strictly between the ends is needed; a download that jumped from 0 to 100
    // would pass the sorting check alone.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }));
    // One request for two starts proves that the second start joined the running download.
    EXPECT_EQ(env.server.count("/setup"), 1u);

    // The set-up is a process of its own, so "installing" can be reached before it has written its
    // file. The loop gives it 500 turns of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(env.ran_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto ran = util::read_file(env.ran_file());
    ASSERT_TRUE(ran.has_value());
    // The set-up gets "--update" as its argument and runs with the download folder as its working
    // folder.
    EXPECT_EQ(*ran, "--update\ncwd=" + (env.dir.path() / "tmp").string() + "\n");
    EXPECT_EQ(*util::read_file(env.setup_file()), setup);
    // The file has to be executable to be started, and the group and others get no rights on it.
    EXPECT_EQ(fs::status(env.setup_file()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Installing stays so; start answers the state.
    EXPECT_EQ(updater::start(*env.cfg)["state"], "installing");
}

// One environment serves all cases, so each turn clears the traces of the one before. The failures
// differ in where they are noticed: in the server's status, in the completeness of the file, or in
// its signature.
TEST(UpdaterStart, EveryBadSetUpOrSignatureEndsInAnErrorAndNothingRuns) {
    UpdateEnv env;
    std::string setup = env.setup_bytes();
    ASSERT_FALSE(setup.empty()) << "build the fake_setup target";
    env.server.set_version({{"ok", true}, {"build", "20250101.0000"}});
    const std::string prefix = "Update could not be downloaded: ";
    struct Case {
        const char* what;
        UpdateServerFake::Setup mode;
        std::string signature;  // "" keeps the right one
        std::string error;      // "" for installing
    } cases[] = {
        {"short", UpdateServerFake::Setup::kShort, "", prefix + "the download is incomplete - please try again"},
        {"wrong trailer", UpdateServerFake::Setup::kWrongTrailer, "", prefix + "the download is incomplete - please try again"},
        {"404", UpdateServerFake::Setup::kNotFound, "", prefix + "the server answered 404"},
        {"500", UpdateServerFake::Setup::kServerError, "", prefix + "the server answered 500"},
        {"bad signature", UpdateServerFake::Setup::kGood, std::string(64, 'x'), prefix + "the signature does not match"},
        {"base64 junk", UpdateServerFake::Setup::kGood, "not base64 at all", prefix + "the signature does not match"},
        // An older set-up, signed as it was then, offered as the newer build.
        {"signed for another build", UpdateServerFake::Setup::kGood, env.server.sign(setup, "20240101.0000"),
         prefix + "the signature does not match"},
        {"no length", UpdateServerFake::Setup::kNoLength, "", "installing"},
        {"redirect", UpdateServerFake::Setup::kRedirect, "", "installing"},
    };
    for (const auto& c : cases) {
        // A mark left by an earlier case would look like a run in this one. The older file is put
        // back so that the end of the loop can tell whether the download touched it.
        fs::remove(env.ran_file());
        util::write_atomic(env.setup_file(), "an older file");
        env.server.set_setup(setup, c.mode);
        // The signature must be set after the set-up, because set_setup brings back the right one.
        // The "no length" case relies on that: it follows a case with a wrong signature and still
        // has to install.
        if (!c.signature.empty()) env.server.set_signature(c.signature);
        // Start answers ok even for the bad cases, since it only begins the download; what goes
        // wrong is found later in the status.
        ASSERT_EQ(updater::start(*env.cfg)["ok"], true) << c.what;
        updater::UpdateStatus s = env.finish();
        if (c.error == "installing") {
            EXPECT_EQ(s.state, "installing") << c.what << ": " << s.error;
            for (int i = 0; i < 500 && !fs::exists(env.ran_file()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(fs::exists(env.ran_file())) << c.what;
            updater::reset();  // so the next case may start again
            continue;
        }
        EXPECT_EQ(s.state, "error") << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(s.error.rfind(prefix, 0), 0u) << c.what << ": " << s.error;
        } else {
            EXPECT_EQ(s.error, c.error) << c.what;
        }
        // Absence cannot be waited for, so a wrongly started set-up gets 50 ms to leave its mark.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(fs::exists(env.ran_file())) << c.what;
        // On an error status the file from before must still be there unchanged, so the answer's
        // status is judged before anything replaces the file.
        if (c.mode == UpdateServerFake::Setup::kNotFound || c.mode == UpdateServerFake::Setup::kServerError) {
            EXPECT_EQ(*util::read_file(env.setup_file()), "an older file") << c.what;
        }
    }
    // A start after an error downloads afresh from 0 with the error cleared.
    env.server.set_setup(setup, UpdateServerFake::Setup::kNotFound);
    ASSERT_EQ(updater::start(*env.cfg)["ok"], true);
    // The 404 has to end in "error" first, as a start during a running download would begin
    // nothing new.
    env.finish();
    env.server.set_setup(setup, UpdateServerFake::Setup::kGood);
    fs::remove(env.ran_file());
    Json r = updater::start(*env.cfg);
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(env.finish().state, "installing");
    // The set-up runs in the test's folder: it ends before the folder goes.
    for (int i = 0; i < 500 && !fs::exists(env.ran_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(env.ran_file()));
}

TEST(UpdaterSignature, OnlyTheFixedKeyAndTheOfferedBuildVerify) {
    testing::TempDir dir;
    // Two fakes give two different keys, so a signature can be sound in itself and still come from
    // the wrong signer.
    UpdateServerFake a, b;
    fs::path f = dir.write("setup.exe", "payload KIVOZIP1");
    const std::string build = "20250101.0000";
    std::string sig = a.sign("payload KIVOZIP1", build);
    EXPECT_TRUE(updater::signature_matches(f, build, sig, a.public_key()));
    // The signature is accepted as raw bytes and as base64 text, and a line end after the text
    // does not matter.
    EXPECT_TRUE(updater::signature_matches(f, build, util::base64_encode(sig) + "\n", a.public_key()));
    EXPECT_FALSE(updater::signature_matches(f, build, sig, b.public_key()));
    // An empty key refuses the file; it does not switch the check off.
    EXPECT_FALSE(updater::signature_matches(f, build, sig, ""));
    EXPECT_FALSE(updater::signature_matches(f, build, b.sign("payload KIVOZIP1", build), a.public_key()));
    // The signature binds the build: the same file offered as another build fails.
    for (const char* other : {"20250101.0001", "20250101.000", "", "20250101.0000 "})
        EXPECT_FALSE(updater::signature_matches(f, other, sig, a.public_key())) << other;
    // The same path now holds a text that differs in its last character, so the check has to read
    // the file's current content each time.
    dir.write("setup.exe", "payload KIVOZIP2");
    EXPECT_FALSE(updater::signature_matches(f, build, sig, a.public_key()));
}

// Builds compare as numbers part by part, never as text: "9" is not after
// "20261216.0059", and a build that is not dotted digits is never offered.
TEST(UpdaterCheck, BuildsCompareAsNumbers) {
    // Leading zeros carry no weight: "059" and "0059" are both 59, so neither is newer. If the
    // shared parts are equal, the longer build is newer, as "20261216.0059.1" shows. Parts may
    // exceed any built-in integer, such as the one of 23 digits. Letters, signs, blanks or empty
    // parts make an offer void, and with an empty current build nothing is newer.
    struct Case {
        const char* offered;
        const char* current;
        bool newer;
    } cases[] = {
        {"9", "20261216.0059", false},
        {"20261216.0100", "20261216.0059", true},
        {"20261216.0059", "20261216.0059", false},
        {"20261216.059", "20261216.0059", false},
        {"20261216.0058", "20261216.0059", false},
        {"20261217.0000", "20261216.2359", true},
        {"020261216.0060", "20261216.0059", true},
        {"20261216.0059.1", "20261216.0059", true},
        {"20261216", "20261216.0001", false},
        {"100000000.0000", "99999999.9999", true},
        {"99999999999999999999999.0", "20261216.0059", true},
        {"20261216.0059", "9", true},
        {"", "20261216.0059", false},
        {"20261217.01a0", "20261216.0059", false},
        {"20261217..0100", "20261216.0059", false},
        {"-20261217.0100", "20261216.0059", false},
        {" 20261217.0100", "20261216.0059", false},
        {"20261217.0100", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::is_newer_build(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;

    // What was seen: an answer of build "9" offered against a later build.
    UpdateEnv env;
    // Replaces the older stamp that UpdateEnv sets, against which a build from 2026 would count as
    // newer in any case.
    updater::set_build_stamp("20261216.0059");
    env.server.set_version({{"ok", true}, {"build", "9"}});
    EXPECT_EQ(updater::check(*env.cfg, true)["available"], false);
    EXPECT_EQ(updater::start(*env.cfg), (Json{{"ok", false}, {"error", "You already have the newest Kivo AI."}}));
    env.server.set_version({{"ok", true}, {"build", "20261216.0100"}});
    EXPECT_EQ(updater::check(*env.cfg, true)["available"], true);
}

}  // namespace
}  // namespace zandrel
