#pragma once
// The name a thread shows in a debugger, `top -H` or a crash dump, so that a
// busy or stuck background service can be told apart from the others.
#include <string>

namespace zandrel::platform {

// Names the calling thread. POSIX keeps the first 15 bytes; failures are
// ignored (a name is only a help). posix/ or windows/.
void name_this_thread(const std::string& name) noexcept;

}  // namespace zandrel::platform
