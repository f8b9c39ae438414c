/*
 * Keeps the process-wide launcher in one shared holder and works out Windows paths as plain text.
 * The candidate list reads its folders through the lookup it is given and joins them with
 * windows_join, so the path functions never touch the disk.
 */
#include "platform/browser_launcher.hpp"

#include "platform/installed.hpp"

namespace zandrel::platform {

namespace {
Installed<BrowserLauncher> g_browser_launcher{system_browser_launcher};
}  // namespace

std::shared_ptr<BrowserLauncher> browser_launcher() { return g_browser_launcher.get(); }

void set_browser_launcher(std::shared_ptr<BrowserLauncher> launcher) { g_browser_launcher.set(std::move(launcher)); }

std::string windows_join(const std::string& folder, const std::string& rel) {
    if (folder.empty()) return rel;
    char last = folder.back();
    // A bare drive gets no backslash: "D:" and "a.exe" give "D:a.exe", which Windows reads from
    // the current folder of that drive.
    if (last == '\\' || last == '/' || (folder.size() == 2 && last == ':')) return folder + rel;
    return folder + "\\" + rel;
}

std::vector<std::string> windows_browser_candidates(const GetEnv& getenv) {
    auto env = [&](const char* name, const char* fallback) {
        auto v = getenv(name);
        return v ? *v : std::string(fallback);
    };
    const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";
    const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
    const std::string firefox = "Mozilla Firefox\\firefox.exe";
    std::string pf = env("ProgramFiles", "C:\\Program Files");
    std::string pf86 = env("ProgramFiles(x86)", "C:\\Program Files (x86)");
    // When this is unset the folder is empty, so windows_join leaves that candidate a relative
    // path.
    std::string local = env("LOCALAPPDATA", "");
    return {
        windows_join(pf, chrome),  windows_join(pf86, chrome), windows_join(local, chrome),
        windows_join(pf86, edge),  windows_join(pf, edge),     windows_join(pf, firefox),
        windows_join(pf86, firefox),
    };
}

bool is_absolute_windows_path(const std::string& path) {
    // The separator after the colon is required: "C:a.exe" is not absolute, and neither is
    // "\a.exe" with its single separator.
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

}  // namespace zandrel::platform
