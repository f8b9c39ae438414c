// Tally's process: is it running, where is it, start it, close it. Every
// outside command runs without a shell, without a window and with a fixed
// time limit; its failure is never reported upward - the answer becomes
// "not running" or "not found", or the close goes on with its next step.
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/desktop.hpp"
#include "setup/tallyopen.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::tallyopen {

namespace {

bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(util::path_from_text(path), ec);
}

bool ends_with_exe(const std::string& path) {
    std::string lower = util::ascii_lower(path);
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0;
}

}  // namespace

bool is_windows() { return platform::desktop()->is_windows(); }

std::vector<std::string> candidates() {
    // Drive, then the folders below its root.
    struct Place {
        char drive;
        std::vector<const char*> parts;
    };
    static const std::vector<Place> places = {{'C', {"TallyPrime", "tally.exe"}},
                                              {'C', {"Program Files", "TallyPrime", "tally.exe"}},
                                              {'C', {"Program Files (x86)", "TallyPrime", "tally.exe"}},
                                              {'D', {"TallyPrime", "tally.exe"}},
                                              {'C', {"Tally.ERP9", "tally.exe"}}};
    auto desk = platform::desktop();
    std::vector<std::string> out;
    for (const auto& p : places) {
        auto root = desk->drive_root(p.drive);
        if (!root) continue;
        fs::path path = *root;
        for (const char* part : p.parts) path /= part;
        out.push_back(util::path_text(path));
    }
    return out;
}

bool tally_running() {
    auto desk = platform::desktop();
    if (!desk->is_windows()) return false;
    try {
        auto r = desk->run("tasklist", {"/FI", "IMAGENAME eq tally.exe", "/NH"}, 15);
        return util::ascii_lower(r.out).find("tally.exe") != std::string::npos;
    } catch (const std::exception&) {
        return false;  // tasklist missing or stuck: nothing to tell, the pass goes on
    }
}

std::string running_exe_path() {
    auto desk = platform::desktop();
    if (!desk->is_windows()) return "";
    try {
        auto r = desk->run("powershell",
                           {"-NoProfile", "-Command",
                            "(Get-Process -Name tally -ErrorAction SilentlyContinue | Select-Object -First 1).Path"},
                           20);
        std::string path = util::trim(r.out);
        if (ends_with_exe(path) && exists(path)) return path;
    } catch (const std::exception&) {
        // PowerShell missing or stuck: no running Tally is known.
    }
    return "";
}

std::string find_exe() {
    std::string running = running_exe_path();
    if (!running.empty()) return running;
    for (const auto& c : candidates())
        if (exists(c)) return c;
    return "";
}

std::unique_ptr<platform::ChildProcess> start_tally(const std::vector<std::string>& cmd, bool hidden) {
    // Shown: minimised and without taking the focus (SW_SHOWMINNOACTIVE).
    return platform::desktop()->start(cmd, hidden, 7);
}

std::string close_tally(platform::ChildProcess& proc, const std::function<void(const std::string&)>& log,
                        int wait_seconds) {
    if (proc.poll()) return "already closed";
    auto desk = platform::desktop();
    if (desk->is_windows()) {
        try {
            desk->run("taskkill", {"/PID", std::to_string(proc.pid())}, 15);
        } catch (const std::exception&) {
            // The wait and the forced stop below still follow.
        }
    } else {
        proc.terminate();
    }
    for (int i = 0; i < wait_seconds; ++i) {
        if (proc.poll()) return "closed";
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    proc.kill();
    log("Tally did not close in " + std::to_string(wait_seconds) + " seconds - it was ended");
    return "ended";
}

}  // namespace zandrel::tallyopen
