// What a backup holds and how each file is read: the walk of the data
// folder, the newest time, the database test and snapshot, the record files.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <set>
#include <thread>

#include "core/config.hpp"
#include "maintenance/backup_detail.hpp"
#include "platform/files.hpp"
#include "util/files.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace zandrel::backup {

namespace {

const std::vector<std::string>& skip_endings() {
    static const std::vector<std::string> v = {".db", ".db-wal", ".db-shm", ".db-journal", ".tmp"};
    return v;
}
bool skipped_name(const std::string& name) {
    if (name == "last_tally_request.txt" || name == "tally_query.txt") return true;
    if (name == "mobile_entries.db") return false;
    std::string lower = util::ascii_lower(name);
    for (const auto& e : skip_endings())
        if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return true;
    return false;
}

// The posting inbox: one JSON file per item the program received.
constexpr const char* kInbox = "data/json_inbox/";

// The database a side file belongs to ("x.sqlite" of "x.sqlite-wal"), or "".
std::string side_file_base(const std::string& name) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) return name.substr(0, name.size() - n);
    }
    return {};
}

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, SqliteCloser>;

Handle open_raw(const std::string& name, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Handle h(db);
    if (rc != SQLITE_OK)
        throw util::sql::SqlError(rc, "cannot open " + name + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    return h;
}

}  // namespace

namespace detail {

// Copies every page of `from` into `to` in one step, under one read lock of
// the source (so the copy is one committed state and is never restarted by a
// write in between), retrying while a writer holds either side.
void copy_database(sqlite3* to, sqlite3* from) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (!b) throw util::sql::SqlError(sqlite3_errcode(to), sqlite3_errmsg(to));
    int rc = SQLITE_OK;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        rc = sqlite3_backup_step(b, -1);
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else if (rc != SQLITE_OK && rc != SQLITE_DONE)
            break;
    } while (rc != SQLITE_DONE && std::chrono::steady_clock::now() < give_up);
    int fin = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw util::sql::SqlError(rc, std::string("database copy failed: ") + sqlite3_errstr(rc));
    if (fin != SQLITE_OK) throw util::sql::SqlError(fin, sqlite3_errmsg(to));
}

}  // namespace detail

bool is_database(const fs::path& path) {
    try {
        Handle db = open_raw(util::path_text(path), SQLITE_OPEN_READONLY);
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods)
            return false;
        // Through SQLite's own file handle: a second descriptor opened and
        // closed here would drop the locks SQLite holds on the file.
        char head[16] = {0};
        if (file->pMethods->xRead(file, head, sizeof head, 0) != SQLITE_OK) return false;
        return std::memcmp(head, "SQLite format 3\0", 16) == 0;
    } catch (const util::sql::SqlError&) {
        return false;
    }
}

const std::vector<std::string>& own_files() {
    static const std::vector<std::string> names = {
        "auto_reminders.json",  "auto_reminders.sqlite", "bill_item_map.json",    "ca_link.json",
        "cctv.sqlite",          "cctv_settings.json",    "cd_settled.json",       "companies_removed.json",
        "compliance.json",      "confirmations.sqlite",  "daily_report_done.json", "entries_attempts.json",
        "entries_log.jsonl",    "gp_links.json",         "json_map.json",         "json_posted.json",
        "mobile_entries.db",    "mobile_settings.json",  "notify_state.json",     "party_mobiles.json",
        "quotations.sqlite",    "quote_settings.json",   "relay_identity.json",   "reminder_template.txt",
        "reminders_sent.json",  "saved_reports.json",    "sources.json",          "sync_start.json",
        "tally_autoopen.json",  "tally_bad_response.xml", "udf_probe_summary.txt", "usage.json",
        "usage_log.jsonl"};
    return names;
}

bool own_member(const std::string& member) {
    if (member == "config.ini") return true;
    if (!member.starts_with("data/")) return false;
    if (member.starts_with(kInbox)) {
        std::string item = member.substr(std::strlen(kInbox));
        return item.size() > 5 && item.ends_with(".json") && item.find('/') == std::string::npos;
    }
    const auto& names = own_files();
    return std::find(names.begin(), names.end(), member.substr(5)) != names.end();
}

FileList list_files() {
    FileList out;
    const fs::path data = config::data_dir();
    // Folders still to walk, each with its member prefix; depth first, a
    // folder's own files before its sub-folders, sub-folders in listing order.
    std::vector<std::pair<fs::path, std::string>> todo{{data, "data/"}};
    while (!todo.empty()) {
        auto [dir, prefix] = std::move(todo.back());
        todo.pop_back();
        std::vector<std::string> files;
        std::vector<std::string> subs;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        bool failed = false;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                failed = true;
                break;
            }
            std::string name = util::path_text(it->path().filename());
            std::error_code te;
            if (it->is_directory(te)) {
                // A link to a folder counts as a folder and is not entered.
                // Only the folders that hold files of the program's are entered.
                if (!it->is_symlink(te) && prefix + name + "/" == kInbox) subs.push_back(name);
            } else {
                files.push_back(name);
            }
        }
        if (failed) continue;
        std::set<std::string> present(files.begin(), files.end());
        for (const auto& name : files) {
            if (skipped_name(name) || !own_member(prefix + name)) continue;
            std::string base = side_file_base(name);
            if (!base.empty() && present.count(base) && is_database(dir / util::path_from_text(base))) continue;
            out.push_back({dir / util::path_from_text(name), prefix + name});
        }
        for (auto s = subs.rbegin(); s != subs.rend(); ++s) todo.emplace_back(dir / util::path_from_text(*s), prefix + *s + "/");
    }
    fs::path ini = config::base_dir() / "config.ini";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(ini, ec))) out.push_back({ini, "config.ini"});
    return out;
}

double newest(const FileList& files) {
    double best = 0.0;
    for (const auto& f : files) {
        // Rewritten by the services on their own (the phone notifier every
        // ten minutes): a change there is no change of the user's.
        if (f.member == "data/notify_state.json") continue;
        if (auto t = platform::modified_seconds(f.source)) best = std::max(best, *t);
        // A database's last commits may still be in its log beside it (the
        // command line's sync leaves the change watch's log for the next
        // program to fold in); the log is not a member of its own.
        if (auto t = platform::modified_seconds(fs::path(f.source).concat("-wal"))) best = std::max(best, *t);
    }
    return best;
}

namespace detail {

void snapshot_into(const fs::path& path, const fs::path& file) {
    Handle source = open_raw(util::path_text(path), SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(source.get(), 10000);
    std::error_code ec;
    fs::remove(file, ec);
    Handle copy = open_raw(util::path_text(file), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // A scratch file read once and deleted: no journal and no waits for the
    // disk, the copy's pages pass through SQLite's cache and no further.
    sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    copy_database(copy.get(), source.get());
}

void mark_rollback_journal(std::string& head) {
    // A copy of a WAL database still says WAL in its header; the image is
    // whole, so it is marked as a plain rollback-journal file, which opens
    // anywhere without a "-wal" or "-shm" beside it.
    if (head.size() >= 20 && head.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0 && head[18] == 2 &&
        head[19] == 2)
        head[18] = head[19] = 1;
}

void mark_rollback_journal(const fs::path& copy) {
    std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
    std::string head(20, '\0');
    if (!f || !f.read(head.data(), static_cast<std::streamsize>(head.size())))
        throw std::system_error(EIO, std::generic_category(), "cannot read " + util::path_text(copy));
    std::string before = head;
    mark_rollback_journal(head);
    if (head == before) return;
    f.seekp(18);
    if (!f.write(head.data() + 18, 2))
        throw std::system_error(EIO, std::generic_category(), "cannot write " + util::path_text(copy));
}

}  // namespace detail

std::string db_snapshot(const fs::path& path) {
    Handle source = open_raw(util::path_text(path), SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(source.get(), 10000);
    Handle memory = open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
    detail::copy_database(memory.get(), source.get());
    source.reset();
    sqlite3_int64 size = 0;
    unsigned char* image = sqlite3_serialize(memory.get(), "main", &size, 0);
    if (!image) throw util::sql::SqlError(SQLITE_NOMEM, "cannot serialise the copy of " + util::path_text(path));
    std::string bytes(reinterpret_cast<const char*>(image), static_cast<size_t>(size));
    sqlite3_free(image);
    detail::mark_rollback_journal(bytes);
    return bytes;
}

namespace {

// Whether the change watch's store holds an event the user marked reviewed:
// the store itself fills with what the watch sees, the marks are the user's.
bool has_review_marks(const fs::path& store) {
    std::error_code ec;
    if (!fs::exists(store, ec)) return false;
    try {
        Handle db = open_raw(util::path_text(store), SQLITE_OPEN_READONLY);
        sqlite3_busy_timeout(db.get(), 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.get(), "SELECT 1 FROM events WHERE seen=1 LIMIT 1", -1, &st, nullptr) != SQLITE_OK)
            return false;
        bool found = sqlite3_step(st) == SQLITE_ROW;
        sqlite3_finalize(st);
        return found;
    } catch (const util::sql::SqlError&) {
        return false;  // a store that will not open holds no mark we can see
    }
}

}  // namespace

const std::vector<std::string>& record_files() {
    static const std::vector<std::string> names = {
        "cd_settled.json",   "saved_reports.json",   "entries_log.jsonl", "reminders_sent.json",
        "quotations.sqlite", "compliance.json",      "gp_links.json",     "confirmations.sqlite",
        "mobile_entries.db", "party_mobiles.json"};
    return names;
}

bool has_records() {
    const fs::path data = config::data_dir();
    for (const auto& name : record_files()) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(data / name, ec))) return true;
    }
    return has_review_marks(data / "cctv.sqlite");
}

std::vector<std::string> tidy_leftover_temp_files() {
    std::vector<std::string> removed;
    // A restore or backup running in another process writes such files of
    // its own; the start leaves them to it.
    std::unique_ptr<platform::FileLock> lock;
    try {
        lock = detail::try_folder_lock();
    } catch (const std::system_error&) {
        return removed;  // no lock file: nothing is known to be idle
    }
    if (!lock) return removed;
    const fs::path data = config::data_dir();
    // A save of a program already running beside this start (the server,
    // while a scheduled `runner sync` starts) writes its ".tmp" without the
    // folder lock, and renames it within moments: only one left alone for
    // longer than any save takes is a kill's leftover.
    const auto before = fs::file_time_type::clock::now() - kLeftoverTempAge;
    auto tidy = [&](const fs::path& dir, const std::string& name, const std::string& member) {
        fs::path tmp = dir / util::path_from_text(name + ".tmp");
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(tmp, ec))) return;
        const auto written = fs::last_write_time(tmp, ec);
        if (ec || written > before) return;
        if (fs::remove(tmp, ec)) removed.push_back(member + ".tmp");
    };
    for (const auto& name : own_files()) tidy(data, name, "data/" + name);
    tidy(data, "restore_recovery.txt", "data/restore_recovery.txt");
    std::error_code ec;
    const fs::path inbox = data / "json_inbox";
    for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = util::path_text(it->path().filename());
        const std::string item = name.ends_with(".tmp") ? name.substr(0, name.size() - 4) : std::string();
        if (own_member(kInbox + item)) tidy(inbox, item, kInbox + item);
    }
    return removed;
}

}  // namespace zandrel::backup
