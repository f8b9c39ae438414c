#ifndef _WIN32
#include <cstdlib>
#include <system_error>

#include "platform/browser_launcher.hpp"
#include "platform/process.hpp"

namespace zandrel::platform {

namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// A graphical session this program may open a window in.
bool has_desktop() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

// The desktop's own opener (xdg-open) decides which browser shows the page.
class PosixBrowserLauncher : public BrowserLauncher {
public:
    bool has_default_browser() override { return true; }
    std::vector<std::string> candidates() override { return {}; }
    bool exists(const std::string& path) override {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    }
    void start(const std::string& exe, const std::string& url) override { start_detached(exe, {url}); }
    bool system_open(const std::string& url) override {
        // Without a desktop there is no browser to show the page, and
        // xdg-open would only print a line for each text browser it looks for.
        if (!has_desktop()) return false;
        auto opener = find_program("xdg-open");
        if (!opener) return false;
        try {
            start_detached(*opener, {url});
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
};

}  // namespace

std::shared_ptr<BrowserLauncher> system_browser_launcher() { return std::make_shared<PosixBrowserLauncher>(); }

}  // namespace zandrel::platform
#endif
