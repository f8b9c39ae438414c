// The set-up's command words: in this process over the fake desktop (a Tally
// folder offered as a drive), and as a copy of `runner` in a program folder
// of its own with HOME inside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/commands.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "setup/commands.hpp"
#include "setup/installer.hpp"
#include "setup/open_env.hpp"
#include "support/free_port.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

extern char** environ;

namespace fs = std::filesystem;
using zandrel::platform::CapturedRun;
using zandrel::testing::OpenEnv;

namespace {

zandrel::commands::Table setup_table() {
    zandrel::commands::Table t;
    t.set("install", zandrel::setup::install_handler);
    t.set("tallytdl", zandrel::setup::tallytdl_handler);
    t.set("shortcut", zandrel::setup::shortcut_handler);
    return t;
}

struct Ran {
    int code;
    std::string out;
};

Ran run_in_process(OpenEnv& env, const std::vector<std::string>& args, const std::string& input = "") {
    std::ostringstream out, err;
    std::istringstream in(input);
    int code = zandrel::commands::run_with(args, setup_table(), out, err, in, env.dir / "prog" / "config.ini", false);
    return {code, out.str() + err.str()};
}

// `runner` of this build, linked into a program folder of its own and run
// there with HOME inside that folder and standard input from the null
// device; no shell.
class RunnerCopy {
public:
    explicit RunnerCopy(int tally_port) {
        fs::create_directories(folder() / "web");
        fs::create_directories(folder() / "home" / "Desktop");
        fs::create_directories(folder() / "tdl");
        const char* bin = std::getenv("KIVO_BIN_DIR");
        fs::create_symlink(fs::absolute(fs::path(bin ? bin : ".") / "runner"), folder() / "runner");
        std::ofstream(folder() / "config.ini") << "[tally]\nhost = 127.0.0.1\nport = " << tally_port << "\n";
        std::ofstream(folder() / "tdl" / "Zandrel.tdl") << "Set : X : \"C:\\Kivo_AI\\data\\tally_query.txt\"\n";
    }
    fs::path folder() const { return dir_.path(); }

    Ran run(const std::vector<std::string>& args) {
        std::vector<std::string> argv_s{(folder() / "runner").string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char** e = environ; e && *e; ++e) {
            std::string kv = *e;
            if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0 || kv.rfind("APPDATA=", 0) == 0 ||
                kv.rfind("ANTHROPIC_API_KEY=", 0) == 0)
                continue;
            env_s.push_back(kv);
        }
        const std::string home = (folder() / "home").string();
        env_s.push_back("HOME=" + home);
        env_s.push_back("XDG_CONFIG_HOME=" + home + "/.config");
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = (folder() / "out.txt").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, folder().c_str());
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, zandrel::util::read_file(out).value_or("")};
    }

private:
    zandrel::testing::TempDir dir_;
};

// The lines that begin with STEP or RESULT, in order.
std::vector<std::string> marked(const std::string& out) {
    std::vector<std::string> lines;
    for (const auto& l : zandrel::util::split(out, "\n"))
        if (l.rfind("STEP ", 0) == 0 || l.rfind("RESULT ", 0) == 0) lines.push_back(l);
    return lines;
}

}  // namespace

TEST(SetupCommands, TallytdlRegistersInTheTallyTheDesktopOffers) {
    OpenEnv env;
    auto r = run_in_process(env, {"tallytdl"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "RESULT tally_ini=not_found\n");

    auto folder = env.desk->drive('E') / "TallyPrime";
    fs::create_directories(folder);
    std::ofstream(folder / "tally.exe") << "MZ";
    std::ofstream(folder / "tally.ini") << "[Tally]\r\n";
    r = run_in_process(env, {"tallytdl"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "RESULT tally_ini=added\n");
    std::string ini = zandrel::util::read_file(folder / "tally.ini").value_or("");
    EXPECT_NE(ini.find("TDL=" + zandrel::util::path_text(env.dir / "prog" / "tdl" / "Zandrel.tdl") + "\r\n"),
              std::string::npos)
        << ini;
    r = run_in_process(env, {"tallytdl"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "RESULT tally_ini=present\n");
}

TEST(SetupCommands, ShortcutMakesTheLauncherAndTheWindowsShortcuts) {
    OpenEnv env;
    auto desktop = env.dir / "Users" / "O'Neil" / "Desktop";
    auto programs = env.dir / "AppData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    fs::create_directories(desktop);
    fs::create_directories(programs / "Startup");
    std::ofstream(desktop / "Kivo AI.url") << "old";
    std::ofstream(desktop / "Kivo AI Start.bat") << "old";
    env.desk->environment["APPDATA"] = zandrel::util::path_text(env.dir / "AppData");
    std::vector<std::string> commands;
    env.desk->scripts["powershell"] = [&](const std::vector<std::string>& args) {
        if (args.back() == "[Environment]::GetFolderPath('Desktop')")
            return CapturedRun{0, zandrel::util::path_text(desktop) + "\r\n", ""};
        commands.push_back(args.back());
        // The shortcut named in the command is made, as WScript.Shell would.
        std::string cmd = args.back();
        size_t a = cmd.find("CreateShortcut('") + 16, b = cmd.find("');$s.TargetPath");
        std::ofstream(zandrel::util::replace_all(cmd.substr(a, b - a), "''", "'")) << "lnk";
        return CapturedRun{0, "", ""};
    };
    auto r = run_in_process(env, {"shortcut"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "'Kivo AI' icon on the Desktop (" + zandrel::util::path_text(desktop) + ")\n");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_NE(commands[0].find("'" + zandrel::util::replace_all(zandrel::util::path_text(desktop), "'", "''") +
                               "/Kivo AI.lnk'"),
              std::string::npos)
        << commands[0];
    EXPECT_NE(commands[1].find(";$s.Description='Kivo AI';"), std::string::npos);
    EXPECT_TRUE(fs::exists(programs / "Kivo AI.lnk"));
    EXPECT_FALSE(fs::exists(desktop / "Kivo AI.url"));
    EXPECT_FALSE(fs::exists(desktop / "Kivo AI Start.bat"));
    EXPECT_FALSE(fs::exists(programs / "Startup" / "Kivo AI.bat"));  // the word never asks, never starts with Windows
    EXPECT_EQ(zandrel::util::read_file(env.dir / "prog" / "Kivo_AI.bat").value_or(""), zandrel::setup::launcher_text(8765));
    // The icon cache was asked to refresh.
    size_t icon_runs = 0;
    for (const auto& call : env.desk->runs()) icon_runs += call[0] == "ie4uinit.exe";
    EXPECT_EQ(icon_runs, 2u);

    // PowerShell that makes no shortcut: the browser link instead.
    env.desk->scripts["powershell"] = [&](const std::vector<std::string>& args) {
        if (args.back() == "[Environment]::GetFolderPath('Desktop')")
            return CapturedRun{0, zandrel::util::path_text(desktop), ""};
        return CapturedRun{1, "", "denied"};
    };
    fs::remove(desktop / "Kivo AI.lnk");
    r = run_in_process(env, {"shortcut"});
    EXPECT_EQ(r.out, "'Kivo AI' browser link on the Desktop (start the server with start_zandrel.bat)\n");
    EXPECT_EQ(zandrel::util::read_file(desktop / "Kivo AI.url").value_or(""),
              zandrel::setup::internet_shortcut_text(
                  8765, zandrel::util::path_text(env.dir / "prog" / "web" / "kivo.ico"), "\r\n"));
}

TEST(SetupCommands, RunnerTallytdlHereFindsNoTally) {
    RunnerCopy copy(zandrel::testing::free_port());
    auto r = copy.run({"tallytdl"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "RESULT tally_ini=not_found\n");
}

TEST(SetupCommands, RunnerInstallAutoReportsStepsAndResults) {
    zandrel::fakes::DemoOptions demo;
    demo.vouchers = 20;
    demo.end_date = "2025-03-31";
    zandrel::fakes::TallySimulator sim(zandrel::fakes::make_demo_books(demo));
    RunnerCopy online(sim.port());
    auto r = online.run({"install", "--auto"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(marked(r.out), (std::vector<std::string>{"STEP Setting up Kivo AI...", "STEP Finding Tally...",
                                                       "RESULT tally_ini=not_found", "RESULT tally=ok",
                                                       "STEP Making the Desktop icon...", "STEP Done"}))
        << r.out;
    EXPECT_NE(r.out.find("tally.ini: not found -> not_found\n"), std::string::npos);
    EXPECT_NE(r.out.find("Tally companies: " + zandrel::fakes::demo_company_name(0) + "\n"), std::string::npos);
    // Elsewhere than Windows there is no .lnk: the browser link on the Desktop.
    EXPECT_TRUE(fs::exists(online.folder() / "home" / "Desktop" / "Kivo AI.url"));
    EXPECT_NE(r.out.find("Could not set up auto-start: "), std::string::npos);
    // The add-on's reference now names this folder.
    std::string tdl = zandrel::util::read_file(online.folder() / "tdl" / "Zandrel.tdl").value_or("");
    EXPECT_NE(tdl.find(zandrel::util::path_text(online.folder()) + "\\data\\tally_query.txt"), std::string::npos) << tdl;

    RunnerCopy offline(zandrel::testing::free_port());
    r = offline.run({"install", "--auto"});
    EXPECT_EQ(r.code, 0) << r.out;
    auto lines = marked(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[3], "RESULT tally=off");
    EXPECT_NE(r.out.find("\nTally: "), std::string::npos);
}

TEST(SetupCommands, RunnerInstallWithoutInputReachesItsSummary) {
    RunnerCopy copy(zandrel::testing::free_port());
    auto r = copy.run({"install"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("  Kivo AI v1.3 - Installation\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n2) TDL path\n   OK 1 path(s) fixed for this folder\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   ! AI not set yet - Reminders / MIS / Alerts / Entry form will still work\n"), std::string::npos);
    EXPECT_NE(r.out.find("     Open Tally and load the company: F1 > Settings > Connectivity"), std::string::npos);
    EXPECT_NE(r.out.find("   Start Kivo AI server automatically when Windows starts? (yes/no) [yes]: "), std::string::npos);
    EXPECT_TRUE(r.out.size() > 60 && r.out.compare(r.out.size() - 61, 61,
                                                   "OK Installation complete. Now run 'Kivo AI Start' (desktop).\n") == 0)
        << r.out;
}

TEST(SetupCommands, InstallStoresATypedKeyOnlyProtected) {
    OpenEnv env;
    std::ofstream(env.dir / "prog" / "config.ini") << "[tally]\nhost = 127.0.0.1\nport = " << env.port << "\n";
    env.dir.write("prog/tdl/Zandrel.tdl", "x\n");
    const std::string key = "sk-ant-api03-test-key";
    // The key file of the protection goes to this test's folder.
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    std::string saved_xdg = old_xdg ? old_xdg : "";
    zandrel::testing::AtExit put_back([&] {
        if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
    });
    ::setenv("XDG_CONFIG_HOME", (env.dir / "xdg").c_str(), 1);
    // A key from the environment would answer step 3 before it asks.
    const char* old_key = std::getenv("ANTHROPIC_API_KEY");
    std::string saved_key = old_key ? old_key : "";
    zandrel::testing::AtExit put_key_back([&] {
        if (old_key) ::setenv("ANTHROPIC_API_KEY", saved_key.c_str(), 1);
    });
    ::unsetenv("ANTHROPIC_API_KEY");
    auto r = run_in_process(env, {"install"}, key + "\n\nno\n");
    EXPECT_EQ(r.code, 0) << r.out;
    std::string ini = zandrel::util::read_file(env.dir / "prog" / "config.ini").value_or("");
    EXPECT_EQ(ini.find(key), std::string::npos) << ini;
    if (ini.find("api_key = dpapi:") == std::string::npos) {
        // No protection on this PC: nothing stored, and the user is told.
        EXPECT_NE(r.out.find("cannot be stored protected"), std::string::npos) << r.out;
    } else {
        EXPECT_NE(r.out.find("   OK api_key saved\n"), std::string::npos);
        zandrel::config::Config cfg(env.dir / "prog" / "config.ini");
        EXPECT_EQ(cfg.api_key.get(), key);
    }
}
