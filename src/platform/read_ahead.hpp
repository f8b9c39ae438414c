#pragma once
// A hint to the OS that a file is about to be read whole, so that its pages
// are brought into the system's cache ahead of the reader (read ahead by the
// kernel) instead of one fault or one small read at a time.
#include <filesystem>

namespace zandrel::platform {

// Opens and closes a descriptor of its own: never for a SQLite file (its
// database, -wal or -shm) that this process may hold open, since on POSIX
// closing any descriptor of a file drops every lock the process holds on it
// (the toolbox reads a copy ahead through SQLite's own file).
//
// Asks the OS to start reading the whole regular file at `path` into its
// cache and returns at once, before the reading is done. Only a hint: true
// when it was given, false when there is no such file (or a folder, or it
// cannot be opened); reading the file works the same either way. Never
// throws. posix/ or windows/.
bool hint_whole_file_read(const std::filesystem::path& path) noexcept;

}  // namespace zandrel::platform
