#pragma once
// What the backup's own files share: the run lock and the state writers.
#include <sqlite3.h>

#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <optional>
#include <string>

#include "maintenance/backup.hpp"
#include "platform/file_lock.hpp"

namespace zandrel::backup::detail {

// Held by backup_now for a whole run; nothing else takes it.
std::mutex& run_lock();
// Each replaces one value of the state whole.
void set_last(const std::string& when);
void set_last_error(const std::optional<std::string>& error);
void set_last_mtime(double when);
// What the start did about a restore a kill had cut short; kept in the data
// folder until the user has seen it (recovery_seen).
void set_recovery(const std::string& said);
// The file that keeps it, read by state() while this process holds none.
fs::path recovery_file();
// A finished restore's record of being done, `record`, now in the recovery
// file, stays there until the page has shown the restore's answer
// (answer_shown), so a kill or a closed page before then leaves it for the
// next start; this process's state() shows `earlier`, the note the record
// stands over, meanwhile, and answer_shown puts that back. `id` is given
// with the restore's answer: only the page that names it removes the record.
void await_answer_shown(const std::string& record, std::optional<std::string> earlier, const std::string& id);
// The note a new record of being done stands over: that of a record still
// waiting for its answer to be shown, else the recovery file's text.
std::optional<std::string> note_before_record();
// The lock that keeps restores and backups of one program folder apart,
// threads and processes alike: a restore holds it throughout, a backup run
// (not a restore's safety backup) for its whole run, the start while it
// settles a cut restore. nullptr when another holder has it; throws
// std::system_error when the lock file cannot be made.
std::unique_ptr<platform::FileLock> try_folder_lock();
inline constexpr const char* kBusy =
    "Another restore or backup of this program folder is running - try again when it has finished";
// "%Y-%m-%d %H:%M" (or another format) of the local time now.
std::string local_now(const char* fmt);

}  // namespace zandrel::backup::detail

namespace zandrel::backup::detail {
// What a restore asks of its safety backup: the archive it must not prune
// (the one chosen), the copies of databases it has taken already (source ->
// copy), stored instead of a fresh snapshot, and the fastest packing, since
// the user waits for it.
struct SafetyRun {
    std::string spare;
    std::map<fs::path, fs::path> copies;
};
// backup_now, or a restore's safety backup when `safety` is given:
// write_run, then publish_run.
BackupResult backup_run(const config::Config& cfg, const std::string& tag, const SafetyRun* safety = nullptr);
// One run's archives written into every backup folder, with nothing pruned
// and nothing recorded yet, so a restore that is refused while its safety
// backup is being written can take it back without a trace.
struct WrittenRun {
    BackupResult result;
    std::vector<std::string> folders;  // those written to
    double newest_before = 0;          // the files' newest time before any was read
};
WrittenRun write_run(const config::Config& cfg, const std::string& tag, const SafetyRun* safety);
// The run's old dated archives pruned (never `spare`), and the run recorded
// as the last backup.
void publish_run(const config::Config& cfg, const WrittenRun& run, const std::string& spare);
}  // namespace zandrel::backup::detail

namespace zandrel::backup::detail {
// Copies the whole database `from` into `to` with SQLite's online backup,
// waiting while writers hold the source. Throws util::sql::SqlError.
void copy_database(sqlite3* to, sqlite3* from);
}  // namespace zandrel::backup::detail

namespace zandrel::backup::detail {
// The data folder's sub-folder where a restore puts the archive's members
// until every one has been read and checked; no backup walks into it.
inline constexpr const char* kStagingFolder = ".restoring";
// A consistent copy of the database at `path` written into the new file
// `file` through SQLite's online backup (one committed state, memory bounded
// by SQLite's cache). Throws util::sql::SqlError.
void snapshot_into(const fs::path& path, const fs::path& file);
// Marks the first bytes of a database image taken from a WAL database as a
// rollback-journal file.
void mark_rollback_journal(std::string& head);
// The same mark on a copy that is a file of its own (no connection open on
// it). Throws std::system_error.
void mark_rollback_journal(const fs::path& copy);
}  // namespace zandrel::backup::detail

namespace zandrel::backup::detail {
// Checks the staged copy `staged` of archive member `member` as a save of it
// would be checked, mending it in place where a value is reset; false when it
// is left out. Each reset or omission adds a sentence for the user to `notes`.
bool check_staged(const std::string& member, const fs::path& staged, const config::Config& cfg,
                  std::vector<std::string>& notes);
// Whether archive member `member` is one of the program's databases (told by
// its name, whatever its bytes or the live file).
bool database_member(const std::string& member);
// The staged copy `staged` of database member `member` passes SQLite's
// integrity check and holds every table and column its unit reads; else
// ValidationError naming the member, and the whole restore is refused.
void check_database(const std::string& member, const fs::path& staged);
// Why check_database refuses `staged`, in words; "" when it passes.
std::string database_fault_of(const std::string& member, const fs::path& staged);
}  // namespace zandrel::backup::detail

namespace zandrel::backup::detail {
// One member of a restore going in: the live target, its new content in the
// staging folder and, for a database that was there, its old content copied
// aside there.
struct Replacement {
    std::string member;
    fs::path target;
    fs::path staged;
    fs::path aside;
    bool database = false;
    bool existed = false;  // the target was there before the restore
    // A database SQLite could not read: its old content is a plain copy of
    // its bytes, and it goes and comes back as a file.
    bool plain = false;
};
// Puts the members in place in their order, all or nothing: a journal in
// `staging` names them before the first live file changes (read at the next
// start when a kill comes between). When one will not go in, every target is
// put back and the error says the restore changed nothing, or names what
// could not be put back, where its old and new content stand, and the first
// of `safety`; the journal then stays in `staging` for the next start
// (journal_stands). Each replaced file's old content waits beside it until
// all are in, and after, until remove_old_content. Once all are in the
// restore is done: its journal says so and stays until remove_staging; a
// failure after that (the journal's last write) is a note, given back (""
// when none). The journal
// keeps `notes` (what the restore said of the backup as it read it), which a
// start that finishes the restore after a kill says again.
std::string put_in_place(const fs::path& staging, const std::vector<Replacement>& steps,
                         const std::vector<std::string>& safety, const std::vector<std::string>& notes);
// Removes the old content left beside the replaced files of `steps` once
// the journal says every member is in; before remove_staging.
void remove_old_content(const std::vector<Replacement>& steps);
// Whether the staging folder's journal is still there: after a restore that
// did not finish, put_in_place leaves it only when something could not be
// put back, and then the folder must stay for the next start.
bool journal_stands(const fs::path& staging);
// Removes the staging folder of a restore that finished, or changed
// nothing, its journal last: a kill part-way leaves that journal or an empty
// folder, never staged files without the journal that tells what they were.
void remove_staging(const fs::path& staging);
// Where a replaced file's old content waits beside it until all are in.
fs::path file_aside(const fs::path& target);
// Whether anything (a link too) is at `p`.
bool present(const fs::path& p);
// The members ("data/x.json", "config.ini") whose old content still waits
// beside them from a restore that was cut short.
std::vector<std::string> waiting_asides();
// finish_cut_restore for a caller that holds the folder lock already.
std::optional<std::string> settle_cut_restore(const LogFn& log);
// Leaves a new mark of a restore in the data folder, by which a save that
// read its file before a restore and writes after it is refused
// (guard_saves). Called by a restore that may have replaced files, before
// it lets the restore lock go, and by a start that settled a cut one. A
// mark that cannot be written is logged. Never throws.
void count_restore() noexcept;
// The same before a restore replaces anything: a mark that cannot be
// written refuses the restore (ValidationError), as its saves could not
// be told apart afterwards.
void count_restore_or_refuse();
// What a restore that stopped before it replaced anything says, whatever
// stopped it: the user must know that the data is as it was. `why` comes
// after "Nothing was restored - the restore changed nothing: " (once).
std::string nothing_restored(const std::string& why);
// Rethrows the exception in flight, of the same kind, with its text as
// nothing_restored says it; a check's own refusal ("Not restored: ...",
// which says what it changed) is rethrown as it is, and any other error
// becomes a ValidationError. Only inside a catch block, before the restore
// has replaced anything.
[[noreturn]] void refuse_unchanged();
// Tests: "checked" once every member is staged and checked and the safety
// backup is written, before the restore's mark and its journal; then at
// each step of putting the members in: "journal" once the
// journal is written, "aside <member>" once a file's old content is beside
// it, "in <member>" once a member is in, "notes" once the open attempt notes
// are carried over, "done" once the journal says all are in, "tidy <member>"
// once a file's old content is removed; while putting back, "return <member>"
// just before its old content goes back (a hook that throws there stands for
// a putting back that fails) and "back <member>" once it is back; at a start
// that settles a cut restore, "recorded" once what it did is kept and
// "staging gone" once the staging folder has gone after it; "emptied" once
// the staging folder holds only its journal as it goes, "journal gone" once
// that journal has gone too.
void set_step_hook(std::function<void(const std::string& step)> hook);
// Calls the hook of set_step_hook with `step`.
void after_step(const std::string& step);
}  // namespace zandrel::backup::detail
