#pragma once
// What the Tally-side set-up and the auto-open of Tally need of the desktop
// they run on: whether it is Windows, short outside commands with their
// output (tasklist, PowerShell, taskkill, the icon-cache tool), starting a
// program kept in hand with Windows' start-up record, the drive roots, and
// the environment (user folders). The commands and their texts are built by
// the callers; this is only the OS side, so tests swap in a fake that reports
// Windows, offers temporary folders as drives and scripts the commands.
//
// Threads: the process-wide instance may be used from any thread; the
// system's implementation keeps no state.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace zandrel::platform {

class Desktop {
public:
    virtual ~Desktop() = default;
    // True on Windows: the set-up's Windows branches run.
    virtual bool is_windows() = 0;
    // A short command with its output: run_captured (process.hpp).
    virtual CapturedRun run(const std::string& program, const std::vector<std::string>& args, double timeout_seconds) = 0;
    // Starts cmd[0] with the rest as its arguments and keeps it: the working
    // folder is the folder of cmd[0] when it has one; on Windows a shown
    // program gets the show-window value `show_window` in its start-up
    // record, a hidden one a record without flags. Throws std::system_error.
    virtual std::unique_ptr<ChildProcess> start(const std::vector<std::string>& cmd, bool hidden, int show_window) = 0;
    // The root folder of drive `letter` ("D:\"), or nullopt where there are
    // no drive letters (POSIX).
    virtual std::optional<std::filesystem::path> drive_root(char letter) = 0;
    // Whether drive `letter` is a disk of this PC (not a network drive, a
    // CD or a RAM disk). Where no stand-in says otherwise, every drive that
    // has a root counts.
    virtual bool local_drive(char letter) { return drive_root(letter).has_value(); }
    // An environment variable; nullopt when it is not set.
    virtual std::optional<std::string> env(const std::string& name) = 0;
};

// The process-wide desktop (the system's unless replaced). Thread-safe.
std::shared_ptr<Desktop> desktop();
void set_desktop(std::shared_ptr<Desktop> d);
std::shared_ptr<Desktop> system_desktop();  // posix/ or windows/

}  // namespace zandrel::platform
