#ifdef _WIN32
#include <windows.h>

#include "platform/system_library.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

void* open_system_library(const std::string& file_name, std::string& error) {
    if (file_name.empty() || file_name.find_first_of("/\\:") != std::string::npos) {
        error = "'" + file_name + "' is not the file name of a library";
        return nullptr;
    }
    // System32 only: the default search starts with the program's folder
    // and may reach the current one, where anyone could leave a DLL.
    HMODULE library = ::LoadLibraryExW(widen(file_name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) error = file_name + ": cannot be loaded (Windows error " + std::to_string(::GetLastError()) + ")";
    return reinterpret_cast<void*>(library);
}

void* library_symbol(void* library, const char* symbol) noexcept {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), symbol));
}

}  // namespace zandrel::platform
#endif
