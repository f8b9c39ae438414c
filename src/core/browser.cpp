#include "core/browser.hpp"

#include <system_error>

namespace zandrel::browser {

bool open_url(const std::string& url, platform::BrowserLauncher& launcher) {
    try {
        if (!launcher.has_default_browser()) {
            for (const std::string& exe : launcher.candidates()) {
                // A relative candidate (an unset folder variable) would start
                // whatever the working folder holds under that name.
                if (!platform::is_absolute_windows_path(exe) && (exe.empty() || exe[0] != '/')) continue;
                if (!launcher.exists(exe)) continue;
                try {
                    launcher.start(exe, url);
                    return true;
                } catch (const std::system_error&) {
                    // not startable (a folder, access denied): the next one
                }
            }
        }
        return launcher.system_open(url);
    } catch (const std::exception&) {
        return false;
    }
}

bool open_url(const std::string& url) { return open_url(url, *platform::browser_launcher()); }

}  // namespace zandrel::browser
