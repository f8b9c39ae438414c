#pragma once
// A shared library of the system loaded while the program runs, for a library
// that only some commands need: the program then starts without mapping it
// and everything it depends on.
//
// Only a bare file name is accepted ("libcurl.so.4"), looked for where the
// system keeps its libraries: never a folder, and on Windows never the
// program's or the current folder, so no file placed beside the program or
// named by input can be loaded in its place.
//
// Threads: any thread. A library once opened stays loaded for the life of
// the process (nothing holds on to it to close it), so the addresses found in
// it stay valid.
#include <string>

namespace zandrel::platform {

// Opens the library `file_name`. Gives its handle, or nullptr with `error`
// set to the reason (not found, does not load, or a name that has a folder
// in it). Never throws but for memory. posix/ or windows/.
void* open_system_library(const std::string& file_name, std::string& error);

// The address of the function `symbol` in a library from
// open_system_library, or nullptr when it has none. Never throws.
void* library_symbol(void* library, const char* symbol) noexcept;

}  // namespace zandrel::platform
