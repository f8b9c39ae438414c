// The set-up's command words: in this process over the fake desktop (a Tally
// folder offered as a drive), and as a copy of `runner` in a program folder
// of its own with HOME inside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/commands.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "platform/files.hpp"
#include "setup/commands.hpp"
#include "setup/installer.hpp"
#include "setup/open_env.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http.hpp"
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
    // Beside the launcher, the two batch files it calls.
    EXPECT_EQ(zandrel::util::read_file(env.dir / "prog" / "_runner.bat").value_or(""),
              zandrel::setup::runner_bat_text(zandrel::platform::executable_path().filename().string()));
    EXPECT_EQ(zandrel::util::read_file(env.dir / "prog" / "start_zandrel.bat").value_or(""),
              zandrel::setup::start_bat_text(8765));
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

// What the launcher expects of the two batch files: _runner.bat leaves the
// program's command line in RUN and ends with 0 (1 when the program is not
// there); start_zandrel.bat serves from its own folder with the arguments it
// was given, or opens the browser on a server already listening.
TEST(LauncherFiles, DoWhatTheLauncherExpects) {
    OpenEnv env;
    std::ofstream(env.dir / "prog" / "config.ini") << "[server]\nport = 8123\n";
    std::ostringstream out;
    std::istringstream in;
    zandrel::setup::Console con(out, in);
    zandrel::setup::shortcuts(con, false, false);
    const fs::path prog = env.dir / "prog";
    const std::string runner = zandrel::util::read_file(prog / "_runner.bat").value_or("");
    const std::string start = zandrel::util::read_file(prog / "start_zandrel.bat").value_or("");
    const std::string exe = zandrel::platform::executable_path().filename().string();
    for (const std::string* text : {&runner, &start}) {
        SCOPED_TRACE(*text);
        EXPECT_EQ(text->rfind("@echo off\r\nrem Kivo AI: ", 0), 0u);  // says what it is for at the top
        EXPECT_EQ(zandrel::util::replace_all(*text, "\r\n", "").find('\n'), std::string::npos);  // CR LF lines
        EXPECT_EQ(text->find(prog.string()), std::string::npos);  // finds its own folder
        size_t comments_end = text->find("\r\n", text->rfind("\r\nrem ") + 2);
        EXPECT_EQ(text->substr(0, comments_end).find('%'), std::string::npos);  // cmd expands it even in "rem"
    }
    EXPECT_NE(runner.find("\r\nif exist \"%~dp0" + exe + "\" goto found\r\n"), std::string::npos);
    EXPECT_NE(runner.find("\r\nexit /b 1\r\n:found\r\nset RUN=\"%~dp0" + exe + "\"\r\nexit /b 0\r\n"), std::string::npos);
    for (const char* line : {"\r\ncd /d \"%~dp0\"\r\ncall .\\_runner.bat\r\nif errorlevel 1 exit /b 1\r\n",
                             "\r\nnetstat -ano | findstr /C:\":8123 \" | findstr LISTENING >nul\r\nif not errorlevel 1 goto running\r\n",
                             "\r\n%RUN% serve %*\r\nif errorlevel 1 goto failed\r\nif not errorlevel 0 goto failed\r\nexit /b 0\r\n",
                             "\r\n:running\r\n", "\r\nif /i \"%~1\"==\"--no-browser\" exit /b 0\r\n%RUN% open\r\nexit /b 0\r\n"})
        EXPECT_NE(start.find(line), std::string::npos) << line;
    // A program file whose name holds "%" is named with it doubled.
    EXPECT_NE(zandrel::setup::runner_bat_text("Kivo 100%.exe").find("set RUN=\"%~dp0Kivo 100%%.exe\"\r\n"),
              std::string::npos);
}

// Every path the set-up writes, for program folders named as Windows users
// name them: written so that it is read back as it is, or refused with the
// character named and the file left alone.
TEST(SetupFolders, EveryFileHoldsTheFolderLiterallyOrRefusesIt) {
    struct Case {
        std::string name;
        std::string refused;  // the character named in every refusal; empty: written
        bool in_tally_ini;    // tally.ini (Latin-1) holds it
    };
    const std::vector<Case> cases = {
        {"Kivo AI", "", true},
        {"Tom & Jerry", "", true},
        {"100% Kivo %USERNAME%", "", true},
        {"Up^Down", "", true},
        {"Wow!", "", true},
        {"Kivo (new)", "", true},
        {"O'Neil", "", true},
        {"Caf\xC3\xA9", "", true},
        {"\xE0\xAA\x95\xE0\xAA\xBF\xE0\xAA\xB5\xE0\xAB\x8B \xE0\xAA\xB9\xE0\xAA\xBF\xE0\xAA\xB8\xE0\xAA\xBE\xE0\xAA\xAC", "", false},
        {"K \"&calc&%USERNAME%^!' x", "'\"'", true},
        {"line\nbreak", "U+000A", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenEnv env;
        const fs::path base = env.dir / c.name;
        const std::string base_text = zandrel::util::path_text(base);
        fs::create_directories(base / "web");
        fs::create_directories(base / "tdl");
        zandrel::config::set_base_dir(base);
        std::ofstream(base / "config.ini") << "[tally]\nhost = 127.0.0.1\nport = " << env.port << "\n";
        const std::string tdl = "Set : X : \"C:\\Kivo_AI\\data\\tally_query.txt\"\n";
        std::ofstream(base / "tdl" / "Zandrel.tdl") << tdl;
        const fs::path tally = env.desk->drive('E') / "TallyPrime";
        fs::create_directories(tally);
        std::ofstream(tally / "tally.exe") << "MZ";
        // Tally's port as configured: nothing else is asked on the way.
        const std::string ini_was = "[Tally]\r\nServerPort=" + std::to_string(env.port) + "\r\n";
        std::ofstream(tally / "tally.ini") << ini_was;
        const fs::path startup = env.dir / "AppData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
        fs::create_directories(startup);
        env.desk->environment["APPDATA"] = zandrel::util::path_text(env.dir / "AppData");

        std::ostringstream out;
        std::istringstream in;
        zandrel::setup::Console con(out, in);
        EXPECT_EQ(zandrel::setup::auto_main(con), 0);
        const std::string said = out.str();
        const std::string tdl_now = zandrel::util::read_file(base / "tdl" / "Zandrel.tdl").value_or("");
        const std::string ini_now = zandrel::util::read_file(tally / "tally.ini").value_or("");
        const std::string tdl_path = zandrel::util::path_text(base / "tdl" / "Zandrel.tdl");

        if (!c.refused.empty()) {
            const std::string holds = " holds " + c.refused + ", which ";
            EXPECT_NE(said.find("TDL path: the path " + base_text + holds + "the Tally add-on"), std::string::npos) << said;
            EXPECT_NE(said.find("RESULT tally_ini=error:the path " + tdl_path + holds + "tally.ini"), std::string::npos)
                << said;
            EXPECT_NE(said.find("\nCould not create the launcher: the path " + base_text + "/"), std::string::npos) << said;
            EXPECT_NE(said.find(holds + "a Windows batch file cannot hold as it is; move the program to a folder whose "
                                "name has no " + c.refused + "\n"),
                      std::string::npos)
                << said;
            EXPECT_EQ(tdl_now, tdl);
            EXPECT_EQ(ini_now, ini_was);
            for (const char* f : {"Kivo_AI.bat", "_runner.bat", "start_zandrel.bat"}) EXPECT_FALSE(fs::exists(base / f)) << f;
            EXPECT_FALSE(fs::exists(startup / "Kivo AI.bat"));
            zandrel::config::set_base_dir({});
            continue;
        }
        // The add-on: its reference now starts with the folder, as it is.
        EXPECT_NE(tdl_now.find("\"" + base_text + "\\data\\tally_query.txt\""), std::string::npos) << tdl_now;
        // tally.ini: the add-on's path in Latin-1, or a refusal naming the letter.
        if (c.in_tally_ini) {
            std::string latin;
            for (char32_t cp : zandrel::util::to_u32(tdl_path)) latin += static_cast<char>(cp);
            EXPECT_NE(ini_now.find("TDL=" + latin + "\r\n"), std::string::npos) << ini_now;
            EXPECT_NE(said.find("RESULT tally_ini=restart\n"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("RESULT tally_ini=error:the path " + tdl_path + " holds '\xE0\xAA\x95' (U+0A95), which "
                                "tally.ini cannot hold as it is"),
                      std::string::npos)
                << said;
            EXPECT_EQ(ini_now, ini_was);
        }
        // The batch files beside the program never name its folder.
        EXPECT_EQ(zandrel::util::read_file(base / "Kivo_AI.bat").value_or(""), zandrel::setup::launcher_text(8765));
        for (const char* f : {"_runner.bat", "start_zandrel.bat"})
            EXPECT_EQ(zandrel::util::read_file(base / f).value_or("").find(base_text), std::string::npos) << f;
        // The Startup entry: the folder quoted, "%" doubled (cmd reads "%%" as
        // "%"), read as UTF-8 where the name goes beyond ASCII.
        const std::string entry = zandrel::util::read_file(startup / "Kivo AI.bat").value_or("");
        const bool ascii = std::all_of(c.name.begin(), c.name.end(), [](char ch) { return (ch & 0x80) == 0; });
        EXPECT_EQ(entry, std::string("@echo off\r\n") + (ascii ? "" : "chcp 65001 >nul\r\n") + "cd /d \"" +
                             zandrel::util::replace_all(base_text, "%", "%%") +
                             "\"\r\nstart \"Kivo AI Server\" /min cmd /c .\\start_zandrel.bat --no-browser\r\n");
        zandrel::config::set_base_dir({});
    }
}

// Step 4 of the dialogue with a Tally whose port takes the connection and
// closes it, and with one that never answers (Tally at its login screen):
// what could not be checked is said, and the dialogue goes on to its summary.
TEST(SetupCommands, InstallReachesItsSummaryWhateverTallyDoes) {
    using zandrel::testing::LoopbackHttp;
    for (auto mode : {LoopbackHttp::Reply::kClose, LoopbackHttp::Reply::kSilent}) {
        LoopbackHttp tally([mode](const LoopbackHttp::Request&) {
            LoopbackHttp::Reply r;
            r.mode = mode;
            return r;
        });
        OpenEnv env;
        std::ofstream(env.dir / "prog" / "config.ini") << "[tally]\nhost = 127.0.0.1\nport = " << tally.port() << "\n";
        env.dir.write("prog/tdl/Zandrel.tdl", "x\n");
        auto r = run_in_process(env, {"install"});
        SCOPED_TRACE(r.out);
        EXPECT_EQ(r.code, 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(tally.port());
        EXPECT_NE(r.out.find("\n4) Tally connection\n   ! " +
                             (mode == LoopbackHttp::Reply::kClose
                                  ? "The connection to Tally (" + url + ") broke off before its answer was complete."
                                  : "Tally (" + url + ") took the request but did not answer in time.")),
                  std::string::npos);
        EXPECT_NE(r.out.find("     Open Tally and load the company: F1 > Settings > Connectivity"), std::string::npos);
        EXPECT_NE(r.out.find("\n5) Shortcuts\n"), std::string::npos);
        EXPECT_NE(r.out.find("\n6) Load the TDL in Tally\n"), std::string::npos);
        EXPECT_TRUE(r.out.size() > 61 && r.out.compare(r.out.size() - 61, 61,
                                                       "OK Installation complete. Now run 'Kivo AI Start' (desktop).\n") == 0);
    }
}
