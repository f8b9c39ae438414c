#pragma once
// Opens an address of the local web interface in a browser: the system's
// default-browser launch, except where no default browser is chosen (a fresh
// Windows profile), where an installed Chrome, Edge or Firefox found at its
// usual place is started directly with the address.
#include <string>

#include "platform/browser_launcher.hpp"

namespace zandrel::browser {

// True when a browser was started. Ordinary failures give false, never an
// error. Candidates are started only by absolute path.
bool open_url(const std::string& url);
bool open_url(const std::string& url, platform::BrowserLauncher& launcher);

}  // namespace zandrel::browser
