#ifdef _WIN32
#include <windows.h>

#include "platform/thread_name.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

void name_this_thread(const std::string& name) noexcept {
    // SetThreadDescription came with Windows 10 1607: looked up, not linked,
    // so the program still starts where it is missing.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    try {
        set(::GetCurrentThread(), widen(name).c_str());
    } catch (...) {
        // Only a name for debuggers: a text that cannot be widened is skipped.
    }
}

}  // namespace zandrel::platform
#endif
