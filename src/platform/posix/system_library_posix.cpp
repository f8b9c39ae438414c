#ifndef _WIN32
#include <dlfcn.h>

#include "platform/system_library.hpp"

namespace zandrel::platform {

void* open_system_library(const std::string& file_name, std::string& error) {
    // With a slash dlopen takes the name as a path, relative ones from the
    // current folder: only the system's search is allowed here.
    if (file_name.empty() || file_name.find('/') != std::string::npos) {
        error = "'" + file_name + "' is not the file name of a library";
        return nullptr;
    }
    // Every symbol is bound now, so a library that does not fit fails here
    // with a message, never later with a crash in the middle of a call.
    void* library = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        error = why ? why : file_name + ": cannot be loaded";
    }
    return library;
}

void* library_symbol(void* library, const char* symbol) noexcept {
    if (!library) return nullptr;
    return ::dlsym(library, symbol);
}

}  // namespace zandrel::platform
#endif
