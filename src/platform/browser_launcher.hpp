#pragma once
// What opening an address in a browser needs of the operating system. The
// order of the steps lives in core/browser; this is only the OS side.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::platform {

class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    // Windows: the user has chosen a default browser for http links (the
    // UserChoice ProgId is set and not empty). POSIX: always true - the
    // desktop's opener decides.
    virtual bool has_default_browser() = 0;
    // The executable paths to try when there is no default browser.
    virtual std::vector<std::string> candidates() = 0;
    // The path exists, as a file or a folder.
    virtual bool exists(const std::string& path) = 0;
    // Starts exe with the address as its one argument; throws std::system_error.
    virtual void start(const std::string& exe, const std::string& url) = 0;
    // The system's default-browser launch; true when a browser was started.
    virtual bool system_open(const std::string& url) = 0;
};

// The process-wide launcher (the system's unless replaced). Thread-safe.
std::shared_ptr<BrowserLauncher> browser_launcher();
void set_browser_launcher(std::shared_ptr<BrowserLauncher> launcher);
std::shared_ptr<BrowserLauncher> system_browser_launcher();  // posix/ or windows/

using GetEnv = std::function<std::optional<std::string>(const char* name)>;

// The seven places where Chrome, Edge and Firefox are looked for on Windows,
// in order, built from ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA (a
// variable that is set is used even when empty).
std::vector<std::string> windows_browser_candidates(const GetEnv& getenv);
// Joins by the Windows rules: a backslash between, unless the folder is empty
// or already ends in a separator.
std::string windows_join(const std::string& folder, const std::string& rel);
// "C:\...", "C:/..." or "\\server\...".
bool is_absolute_windows_path(const std::string& path);

}  // namespace zandrel::platform
