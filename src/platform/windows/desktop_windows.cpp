/*
 * Implements the Desktop interface with Windows calls for running commands, starting programs,
 * looking at drives and reading the environment. run and start hand over to run_captured and
 * start_detached, and the class keeps no state, so separate objects from system_desktop behave
 * alike.
 */
#ifdef _WIN32
#include <windows.h>

#include <system_error>

#include "platform/desktop.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

namespace {

class WindowsDesktop : public Desktop {
public:
    bool is_windows() override { return true; }
    CapturedRun run(const std::string& program, const std::vector<std::string>& args, double timeout_seconds) override {
        return run_captured(program, args, timeout_seconds);
    }
    // The first element is the program, and its folder becomes the working folder; the rest are
    // arguments. start_detached refuses a path that is not absolute, so a bare name throws instead
    // of being searched for.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& cmd, bool hidden, int show_window) override {
        if (cmd.empty()) throw std::system_error(ERROR_BAD_PATHNAME, std::system_category(), "nothing to start");
        StartOptions opts;
        std::filesystem::path exe(widen(cmd.front()));
        if (exe.has_parent_path()) opts.working_dir = exe.parent_path();
        // A hidden Tally gets a record without flags: its own /NOGUI decides.
        if (!hidden) opts.show_window = show_window;
        return start_detached(exe, std::vector<std::string>(cmd.begin() + 1, cmd.end()), opts);
    }
    // Only composes the root, 'D' giving "D:\", without checking that such a drive exists.
    std::optional<std::filesystem::path> drive_root(char letter) override {
        std::wstring root;
        root += static_cast<wchar_t>(letter);
        root += L":\\";
        return std::filesystem::path(root);
    }
    bool local_drive(char letter) override {
        std::wstring root;
        root += static_cast<wchar_t>(letter);
        root += L":\\";
        return ::GetDriveTypeW(root.c_str()) == DRIVE_FIXED;
    }
    std::optional<std::string> env(const std::string& name) override {
        std::wstring w = widen(name);
        DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // The first call counts the terminator and the second does not: for "abc" n is 4 and then
        // 3, so the resize drops the trailing null.
        std::wstring buf(n, L'\0');
        n = ::GetEnvironmentVariableW(w.c_str(), buf.data(), n);
        buf.resize(n);
        return narrow(buf);
    }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<WindowsDesktop>(); }

}  // namespace zandrel::platform
#endif
