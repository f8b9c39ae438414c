/*
 * Gives the browser-opening code its view of Windows: environment, registry, file system and
 * program start. Text arrives as narrow strings and is widened just before each system call. An
 * address can go out in two ways: start runs a given browser with it, and system_open leaves the
 * choice to the shell.
 */
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/browser_launcher.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

namespace {

std::optional<std::string> env(const char* name) {
    wchar_t buf[32768];
    std::wstring wname = widen(name);
    ::SetLastError(0);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf, 32768);
    // Zero is also the length of a variable that is set but empty. The last error, cleared before
    // the call, tells them apart: only a missing variable gives nullopt, an empty one gives an
    // empty string.
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n >= 32768) return std::nullopt;
    return narrow(std::wstring_view(buf, n));
}

class WindowsBrowserLauncher : public BrowserLauncher {
public:
    bool has_default_browser() override {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice", 0,
                            KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        wchar_t data[512];
        DWORD size = sizeof data;
        DWORD type = 0;
        LONG rc = ::RegQueryValueExW(key, L"ProgId", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        ::RegCloseKey(key);
        // size counts bytes, so two wide characters are 4: at least one character and the
        // terminator. A value too long for data makes the query fail and counts as no default.
        return rc == ERROR_SUCCESS && type == REG_SZ && size >= 2 * sizeof(wchar_t) && data[0] != L'\0';
    }
    std::vector<std::string> candidates() override { return windows_browser_candidates(env); }
    bool exists(const std::string& path) override {
        // With an error code, a path that cannot be examined counts as absent instead of throwing.
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(widen(path)), ec);
    }
    void start(const std::string& exe, const std::string& url) override {
        start_detached(std::filesystem::path(widen(exe)), {url});
    }
    bool system_open(const std::string& url) override {
        std::wstring w = widen(url);
        auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW reports success with a value above 32; lower ones are error codes, not a
        // handle.
        return rc > 32;
    }
};

}  // namespace

std::shared_ptr<BrowserLauncher> system_browser_launcher() { return std::make_shared<WindowsBrowserLauncher>(); }

}  // namespace zandrel::platform
#endif
