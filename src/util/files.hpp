#pragma once
// Small state files: written to "<name>.tmp" and renamed over the target, so a
// crash never leaves a half-written file. A file that exists but cannot be read
// is kept aside, never overwritten with an empty state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// A save whose guard (below) refuses it throws what the guard threw.
void write_atomic(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode = std::nullopt);

// What every write_atomic holds from before its "<name>.tmp" is made until
// the rename is done: a unit above this one (a restore, which replaces these
// files whole) decides, for the file written, what must be held, and may
// throw to refuse the save. `how` says what the hold is for: a whole file
// written now (write_atomic), a line added (append_to_log), or a save that
// is about to read the file and write it under one hold (hold_for_save).
// The guard is called outside any lock of this unit; nullptr (the default,
// and what it returns for files it does not watch) holds nothing. Installed
// once at a start, before any save.
enum class SaveHold { write, append, read_and_write };
using SaveGuard = std::function<std::shared_ptr<void>(const fs::path& path, SaveHold how)>;
// What read_file tells that unit before it opens a file, so that a save
// which read its file before a restore replaced it and writes after can be
// told from one that read the restored file. Installed with the guard (an
// empty watch, the default, is told nothing); called outside any lock of
// this unit and never throws.
using ReadWatch = std::function<void(const fs::path& path)>;
void set_save_guard(SaveGuard guard, ReadWatch watch = {});

// The hold write_atomic takes for `path`, for a save that must read and
// write under it (one whose read may not meet a file half-way through being
// replaced): held until the returned pointer goes, nullptr when nothing is
// held. Throws what the guard throws to refuse the save.
std::shared_ptr<void> hold_for_save(const fs::path& path);

// Appends `bytes` to the log at `path` (made when missing) in one write,
// under the hold a write_atomic of `path` takes: a log a restore replaces is
// not written beside it. `durable`: on the disk before it returns. Throws
// std::system_error, or what the guard throws to refuse the line.
void append_to_log(const fs::path& path, std::string_view bytes, bool durable = false);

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

// What a file looks like from outside: whether it is there, its size and
// when it was last written (a folder: when an entry was added, removed or
// renamed). An unchanged stamp stands for unchanged content, except for a
// write in the same tick of the file system's clock as the look: a stamp is
// `settled` once it was taken well after the file's last write.
struct FileStamp {
    bool present = false;
    std::uintmax_t size = 0;
    std::chrono::system_clock::time_point written{};
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// Never throws: a path that cannot be asked is absent.
FileStamp file_stamp(const fs::path& path) noexcept;
// How many writes this program has made to its files (each write_atomic and
// each committed change of a copy counts): a reader that keeps what it read
// from files knows this program changed nothing while the count stands.
std::uint64_t local_writes() noexcept;
void note_local_write() noexcept;
// Whether `stamp`, taken at `taken`, would show any later write: the file
// was last written two seconds or more before (the coarsest clock of the
// usual file systems).
bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken);
// The stamps of these files as one text (whether each is there, its size and
// the time of its last write), to tell later whether any of them changed.
std::string stamps_text(const std::vector<fs::path>& files);

}  // namespace zandrel::util
