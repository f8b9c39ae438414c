#pragma once
// The companies the user removed from this PC. The list lives only in the
// file "companies_removed.json" of the data folder and is read afresh on every
// call, so a removal made by the Settings screen counts for the very next sync.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "util/json.hpp"

namespace zandrel::companies {

namespace fs = std::filesystem;

// The list file in `data_dir` (the program's data folder by default).
fs::path list_file(const fs::path& data_dir);
fs::path list_file();

// The names on the list, in file order. A missing, unreadable or damaged file,
// or one that holds anything but an array, counts as an empty list: a broken
// list must never stop a sync.
std::vector<std::string> removed(const fs::path& data_dir);
std::vector<std::string> removed();

// True when `name`, trimmed and lower-cased, equals an entry lower-cased.
bool is_removed(std::string_view name, const std::vector<std::string>& list);
bool is_removed(std::string_view name, const fs::path& data_dir);
bool is_removed(std::string_view name);

// ---- removing a company and adding it back ---------------------------------
//
// Who may call: the settings save, on a web connection thread.
// Locks: `remove` takes the sync lock first (waiting at most `sync_wait`),
// then the list's own lock; `add_back` takes only the list's lock, so the two
// orders never cross. Readers of the list take no lock: the file is replaced
// whole by a rename.
// Errors: ValidationError with the user's message; a refusal of update_ini
// or a failure to write a file passes through unchanged.

// What removing and adding back need of the running program.
struct Env {
    config::Config& cfg;
    std::timed_mutex& sync_lock;
    fs::path data_dir;
    // The files of a company's local copy, deleted in this order (the
    // database, its "-wal" and its "-shm").
    std::function<std::vector<fs::path>(const std::string&)> copy_files;
    // Waits for work still running on the company's copy after its last
    // sync (its checkpoint), so the files are not deleted under it; unset:
    // nothing runs behind a sync.
    std::function<void(const std::string&)> settle_copy;
    // Forgets the change watch's pictures and marks of the company.
    std::function<void(const std::string&)> forget_watch;
    // Asks for a sync one second later that reads everything (returns at once).
    std::function<void()> sync_soon;
    std::chrono::milliseconds sync_wait{20000};
};

// Deletes the company's copy, drops it from the configured companies, puts
// it on the list and forgets its change-watch pictures; it is then never
// synced until added back. {"ok": true, "message": "Removed ✓ ..."}.
// ValidationError "Choose the company", "A sync is running - try again in a
// minute" (the sync lock was not free within `sync_wait`; nothing changed),
// "The company's data is in use right now - close other Kivo AI pages and
// try again".
Json remove(Env& env, std::string_view name);

// Takes the company off the list, appends it to a non-empty configured list
// that lacks it, and asks for a sync, which reads it from an empty copy.
// {"ok": true, "message": "Added back ✓ ..."}. ValidationError "That company
// is not in the removed list"; a name holding a comma cannot join a
// non-empty configured list (config.ini would read it back as two names) and
// is refused before anything changes.
Json add_back(Env& env, std::string_view name);

namespace detail {
// The list as the file holds it: "[", one name per line indented by one
// blank with "," after all but the last, "]"; "[]" when empty.
std::string list_text(const std::vector<std::string>& names);
}  // namespace detail

}  // namespace zandrel::companies
