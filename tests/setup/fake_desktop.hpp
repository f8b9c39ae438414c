#pragma once
// A desktop for the set-up's tests: it reports Windows, offers folders of a
// temporary folder as the drives C:, D: and E: (each made when asked for),
// answers the outside commands from a script the test gives (tasklist,
// PowerShell; a command without a script cannot be started), turns taskkill
// into the polite stop of the started program, and starts the fake tally.exe
// (tests/fakes/fake_tally_main.cpp) in place of any program it is asked to
// start, with the options the test gives before Tally's own arguments.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/desktop.hpp"

namespace zandrel::testing {

class FakeDesktop : public platform::Desktop {
public:
    using Script = std::function<platform::CapturedRun(const std::vector<std::string>& args)>;

    explicit FakeDesktop(std::filesystem::path root) : root_(std::move(root)) {}

    // ---- what a test sets --------------------------------------------------------------------
    bool windows = true;
    std::map<std::string, Script> scripts;          // by program name
    std::map<std::string, std::string> environment;  // env()
    std::vector<std::string> tally_options;           // fake_tally's options before Tally's arguments
    std::set<char> network_drives;                    // drives that are not disks of this PC

    // ---- what a test reads ------------------------------------------------------------------------
    struct Start {
        std::vector<std::string> cmd;
        bool hidden = false;
        int show_window = 0;
    };
    std::vector<Start> starts() const {
        std::lock_guard g(mu_);
        return starts_;
    }
    std::vector<std::vector<std::string>> runs() const {
        std::lock_guard g(mu_);
        return runs_;
    }

    // The folder that stands for a drive.
    std::filesystem::path drive(char letter) const { return root_ / std::string(1, letter); }

    static std::filesystem::path fake_tally_program() {
        const char* bin = std::getenv("KIVO_BIN_DIR");
        return std::filesystem::path(bin ? bin : ".") / "tests" / "fakes" / "fake_tally";
    }

    // ---- the seam ---------------------------------------------------------------------------------
    bool is_windows() override { return windows; }
    platform::CapturedRun run(const std::string& program, const std::vector<std::string>& args, double) override {
        std::vector<std::string> call{program};
        call.insert(call.end(), args.begin(), args.end());
        Script script;
        {
            std::lock_guard g(mu_);
            runs_.push_back(call);
            auto it = scripts.find(program);
            if (it != scripts.end()) script = it->second;
        }
        if (script) return script(args);
        if (program == "taskkill" && args.size() == 2 && args[0] == "/PID") {
            ::kill(static_cast<pid_t>(std::stol(args[1])), SIGTERM);
            return {0, "SUCCESS: Sent termination signal\r\n", ""};
        }
        throw std::system_error(ENOENT, std::generic_category(), "cannot find " + program);
    }
    std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& cmd, bool hidden,
                                                  int show_window) override {
        {
            std::lock_guard g(mu_);
            starts_.push_back({cmd, hidden, show_window});
        }
        std::vector<std::string> args = tally_options;
        args.insert(args.end(), cmd.begin() + 1, cmd.end());
        return platform::start_detached(fake_tally_program(), args, platform::StartOptions{});
    }
    std::optional<std::filesystem::path> drive_root(char letter) override {
        std::filesystem::create_directories(drive(letter));
        return drive(letter);
    }
    bool local_drive(char letter) override { return !network_drives.count(letter); }
    std::optional<std::string> env(const std::string& name) override {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    }

private:
    std::filesystem::path root_;
    mutable std::mutex mu_;
    std::vector<Start> starts_;
    std::vector<std::vector<std::string>> runs_;
};

// Puts the system's desktop back when the test ends.
struct DesktopRestore {
    ~DesktopRestore() { platform::set_desktop(nullptr); }
};

}  // namespace zandrel::testing
