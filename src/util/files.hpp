#pragma once
// Small state files: written to "<name>.tmp" and renamed over the target, so a
// crash never leaves a half-written file. A file that exists but cannot be read
// is kept aside, never overwritten with an empty state.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zandrel::util {

namespace fs = std::filesystem;

// A path as UTF-8 text, for everything that leaves the process (messages,
// logs, JSON, SQLite's file names), and a path from such text. On Windows
// path::string() would go through the ANSI code page and lose every letter
// outside it (a Gujarati user name in the profile folder).
std::string path_text(const fs::path& path);
fs::path path_from_text(std::string_view utf8);

// The whole file, or nullopt when it is missing or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Writes bytes to path + ".tmp", flushes it to disk and renames it over path.
// Throws std::system_error on failure (the target is then untouched).
// With `mode`, the new file gets exactly that mode (not masked by the umask).
void write_atomic(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);

// JSON state: UTF-8, non-ASCII kept, indent 1, written atomically.
void write_json_state(const fs::path& path, const Json& value);

// Renames a damaged file to "<name>.bad-<local time>" (with "-2", "-3", ...
// when that exists) so that nothing is written over it; gives the new path.
// Throws std::system_error when the rename fails.
fs::path keep_aside(const fs::path& path);

// Reads a JSON state file. Missing: nullopt. Present but unreadable or not
// JSON: the file is renamed to "<name>.bad" (or "<name>.bad-<time>" when that
// exists), `log` is told, and nullopt is returned.
std::optional<Json> read_json_state(const fs::path& path, const std::function<void(const std::string&)>& log = {});

}  // namespace zandrel::util
