#pragma once
// Logging is one console line per event with a bracketed tag ("[sync] ...").
#include <functional>
#include <string>

namespace zandrel {
using LogFn = std::function<void(const std::string&)>;
// Prints one line on standard output, whole, even from several threads.
void console_log(const std::string& line);
}  // namespace zandrel
