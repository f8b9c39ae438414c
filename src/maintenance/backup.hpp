#pragma once
// Backups of the user's own records: dated ZIP archives of the data folder's
// files (never the company copies) and of config.ini, written into one or
// more backup folders on demand, a few seconds after the user changes
// records ("backup" threads), and every 600 s when a file changed (the
// "auto-backup" thread); old dated archives are pruned, and a listed archive
// is restored after a safety backup.
//
// Who may call: the web routes (listing, backup now, restore), the settings
// screen (folders, writable), the application start-up (start_auto) and the
// hook behind the saved-report and cash-discount routes (soon).
//
// Databases: every SQLite database of the file list (told by its header, not
// by its name) is stored as a consistent snapshot taken through SQLite, and
// its "-journal", "-wal" and "-shm" files are left out. A restored database
// goes back through SQLite's backup API under the lock of the unit that owns
// it, so a live connection never sees a file renamed under it. No file of a
// database is opened outside SQLite.
//
// Threads and locks: `backup_now` holds the module's one backup lock for a
// whole run, so backups run one after another; `restore` takes it only for
// its safety backup. The state record and the folder cache have small locks
// of their own and are read and replaced whole. Nothing else is shared.
//
// Archives: the day's automatic archive of a PC replaces that day's earlier
// one; every other archive (one made by hand, the safety backup of a
// restore, each named to the second) takes a name no file has, with "_2",
// "_3", ... when its own is taken, so none ever replaces another. The relay credential goes into an archive only in its
// protected form, as config.ini's secrets do.
//
// Restore: all or nothing, across a kill too. Only the program's own files
// come back; any other member is left out unread and named in the answer.
// Every member is read whole into a staging folder of the data folder, its
// CRC checked, within a bound of size and of packing ratio, and what it
// brings back passes the checks a save would make (see backup_checks.cpp):
// what fails is reset or left out and named in the answer. Only then are the
// databases it replaces copied aside, the safety backup made (storing those
// copies, packed for speed; one that cannot be written is named in the
// answer, and the restore goes on), a journal written into the staging folder and
// the members put in place (a file whose bytes the live file holds already is
// left as it is); when one will not go in, every database and file already
// replaced is put back and the error says the restore changed nothing. When
// one cannot be put back either, the journal and the staging folder stay, the
// error says what holds the old content and what the new, and the next start
// puts it back. A kill in between leaves the journal, and the next start
// finishes the restore or puts it back (`finish_cut_restore`).
//
// Errors: a member that cannot be read is left out of its archive; a folder
// that cannot be written is named in `error`; any other failure (a config.ini
// that is not UTF-8) ends the run and reaches the caller. `restore` raises
// ValidationError "Backup file not found" for a path the listing does not
// show, for an archive that unpacks beyond the bounds and for one that needs
// more room than the data folder's drive has (both figures named), std::system_error
// for the file system, util::zip::ZipError for a damaged archive (naming the
// member), util::sql::SqlError for a database that will not go in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/stop_event.hpp"

namespace zandrel::backup {

namespace fs = std::filesystem;

inline constexpr const char* kPrefix = "Kivo_AI_backup_";
inline constexpr double kFolderCacheSeconds = 120;
inline constexpr const char* kSameDriveWarning =
    "Backup is on the same drive as the program - if this drive is formatted the backup is lost too. "
    "Choose another drive, a pen drive or a Google Drive / OneDrive folder in Settings > Backup and Update > "
    "Backup folders.";

// ---- folders ----------------------------------------------------------------------------

// The PC label of archive names: the network name without anything but ASCII
// letters, digits, "_" and "-", cut to 30; "PC" when nothing is left.
std::string pc_label();
std::string pc_label_of(const std::string& network_name);

// Whether folder `folder` exists or can be made and a test file written in
// it. False for every file-system failure; never throws for one.
bool writable(const std::string& folder);
// Whether folder `folder` could be written, asked of the file system without
// making or writing anything: the folder, or the nearest of its parents that
// exists, is a folder this user may write into. The restore's check of a
// configured folder, which must leave no trace when it is refused.
bool could_write(const std::string& folder);

// What the settings rules (core/appsettings.hpp) need of the units above
// them: this writability test, the reminders' mobile number and e-mail list
// readers. The Settings saves and the restore both check with these.
appsettings::SettingTests setting_tests();

// Where archives go: the folders (never empty) and a warning for the user
// ("" when none). `folders` reuses a choice for 120 s per configured text.
struct FolderChoice {
    std::vector<std::string> folders;
    std::string warning;
};
FolderChoice folders(const config::Config& cfg);
FolderChoice choose_folders(const config::Config& cfg);
// Tests: forgets the cached choice.
void forget_folder_choice();

// ---- contents ---------------------------------------------------------------------------

struct FileEntry {
    fs::path source;
    std::string member;  // "data/..." or "config.ini"
};
using FileList = std::vector<FileEntry>;

// The names of the files the program itself keeps directly in its data
// folder; with the posting inbox's items and config.ini they are all a
// backup holds and all a restore brings back.
const std::vector<std::string>& own_files();
// Whether an archive member name ("data/...", "config.ini") is one of those.
bool own_member(const std::string& member);
// The files of a backup: the program's own files of the data folder, walked
// top-down (a folder's files before its sub-folders, skipped names and
// endings left out, and the side files of SQLite databases), then config.ini.
FileList list_files();
// The newest modification time of the entries (epoch seconds); 0 for none.
double newest(const FileList& files);
// Whether the file at `path` is an SQLite database (its header read through
// SQLite). False when it cannot be opened.
bool is_database(const fs::path& path);
// A consistent image of the database at `path`, taken through SQLite's
// online backup. Throws util::sql::SqlError or std::system_error.
std::string db_snapshot(const fs::path& path);
// The data folder's files that hold the user's own records.
const std::vector<std::string>& record_files();
// Whether one of the user's record files exists in the data folder, or the
// change watch's store holds an event the user marked reviewed.
bool has_records();

// ---- writer -----------------------------------------------------------------------------

struct BackupResult {
    bool ok = false;
    std::size_t files = 0;
    std::vector<std::string> saved_to;
    std::optional<std::string> error;
    std::string warning;
    Json to_json() const;
};

// One backup run (see above); `tag` replaces the date in the archive name.
BackupResult backup_now(const config::Config& cfg, const std::string& tag = "");
// A backup the user asked for ("Back up now"): an archive of its own, named
// with the time and the date ("by_hand_HHMMSS_YYYY-MM-DD"), which no later
// backup replaces and which the kept days remove like the day's archives.
BackupResult backup_by_hand(const config::Config& cfg);
// The archive name for `tag` ("" for today's date).
std::string archive_name(const std::string& tag);
// config.ini as stored in an archive: every plain secret blanked, protected
// ("dpapi:") values kept. Throws std::system_error when it cannot be read and
// ValidationError when it is not UTF-8.
std::string safe_config(const fs::path& path);
std::string safe_config_text(std::string text);
// Deletes the dated archives of `dir` older than the kept days (3 at least,
// 30 for 0), except `spare` (a file name). Listing errors reach the caller.
void prune(const fs::path& dir, int keep_days, const std::string& spare = "");

// ---- state ------------------------------------------------------------------------------

struct BackupState {
    std::optional<std::string> last;        // "%Y-%m-%d %H:%M" of the last run that wrote
    std::optional<std::string> last_error;  // folder errors of the last run
    double last_mtime = 0;                  // newest file time the last written run held
    std::optional<std::string> recovery;    // what this start did about a restore a kill cut short
};
BackupState state();
// The user has seen `recovery` in the web app: it is not shown again.
void recovery_seen();
// The page has shown the answer of a restore (given to `restore`'s
// `answer`): the record that restore kept of being done goes, and the note
// it stood over comes back. Until then a next start shows that record. `id`
// is the answer's `shown_id`; another one, or none, leaves the record.
void answer_shown(const std::optional<std::string>& id);
// Counts the changes of `recovery` in this process, so that a status kept
// between requests knows when it no longer stands.
std::uint64_t recovery_changes();
// Tests: the state of a fresh start.
void reset_state();

// ---- listing and restore ----------------------------------------------------------------

struct ArchiveEntry {
    std::string name, path, folder;
    std::uint64_t size = 0;
    std::string time;  // "%Y-%m-%d %H:%M"
};
struct BackupListing {
    std::vector<std::string> folders;
    std::string warning;
    std::optional<std::string> last, last_error;
    std::vector<ArchiveEntry> items;  // newest first
    bool has_records = false;
    Json to_json() const;
};
BackupListing listing(const config::Config& cfg);

// What a restore did: the files put in place, what it left out or reset and
// why (and what the user must do), the safety backups it wrote.
struct RestoreResult {
    int files = 0;
    std::vector<std::string> notes;
    std::vector<std::string> safety;
    // Names the record of being done kept for a page's answer (answer_shown).
    std::string shown_id;
};
// Restores the listed archive at `path`, all or nothing: every member is
// read, checked and staged, then a safety backup of the present state is
// made under a name of its own, then the members go in. See Errors above.
// `answer`, when given, is called with the outcome once every member is in,
// before the old content of the replaced files is removed, which the restore
// still does (holding the folder) before it returns the same outcome. The
// restore's record of being done then stays until answer_shown; without
// `answer` it goes when the restore returns.
RestoreResult restore(const config::Config& cfg, const std::string& path,
                      const std::function<void(const RestoreResult&)>& answer = {});
// At the program's start, before anything reads the data folder: a restore a
// kill cut short is finished when every member can go in, else everything it
// changed is put back; its staging folder goes. What was done is logged as
// "[backup] ...", kept in the state (`recovery`) and returned; nullopt when
// no restore was cut short. When something cannot be put back the staging
// folder stays for the next start, and the answer says so. Never throws.
std::optional<std::string> finish_cut_restore(const LogFn& log);
// At the program's start, once a cut restore is settled: the "<name>.tmp"
// files a kill left beside the program's own state files (those of the
// data folder, the inbox items and the restore's recovery note) are
// removed, unless a restore or backup of another process holds the folder
// or the file was written less than kLeftoverTempAge ago. Only those names
// are touched. Returns the members removed. Never throws.
inline constexpr std::chrono::minutes kLeftoverTempAge{10};
std::vector<std::string> tidy_leftover_temp_files();
// The saves of the files a restore replaces (through util::write_atomic):
// while a restore runs, in this process or another, each is refused with
// config::kRestoreRunning after a short wait, and while a restore waits for
// the next start to finish it or put it back (its staging folder stays),
// with kRestoreWaits; a save under way holds a restore off until it is
// written. A save that read its file (util::read_file, on the same thread)
// before a restore replaced it, here or in another process, is refused with
// config::kRestoreRunning when it writes, so that it never lands the old
// content over the restored file: a count of restores kept in the data
// folder tells it. A save that reads and writes under util::hold_for_save
// waits for the restore and changes the restored file. The records of what
// went to Tally are never refused: they wait for a restore of another
// process, and a restore of this one merges them; a line of the attempts'
// log waits for a restore of this process too. Lines of the other logs a
// restore replaces (util::append_to_log) are held off like saves.
// Installed once at a start, after a cut restore is settled.
inline constexpr const char* kRestoreWaits =
    "A restore waits to be finished - start Kivo AI again first, then make this change (the next start finishes "
    "the restore and would put its files over anything saved before it)";
void guard_saves();
// Tests: the room the data folder's drive has for a restore (nullopt: its
// free space). A restore needs its members unpacked, in whole 4 KB blocks,
// and a copy of each live database it replaces, a sixteenth more and 1 MB.
void set_restore_bound(std::optional<std::uint64_t> bytes);
// Whether a member name may be restored, and where to ("" when skipped).
fs::path restore_target(const std::string& member, bool has_nul = false);

// ---- automatic backups ------------------------------------------------------------------

// A backup `delay` seconds from now on a new thread "backup"; returns at once.
void soon(const config::Config& cfg, double delay = 3);
// Starts the thread "auto-backup": a check 20 s after start and then every
// 600 s, backing up when the user has records and a file is newer than the
// last written backup. Ends when `stop` is set.
void start_auto(const config::Config& cfg, std::shared_ptr<util::StopEvent> stop, LogFn log = {});
// One check of the automatic loop (public for tests): logs as the loop does.
void auto_check(const config::Config& cfg, const LogFn& log);

}  // namespace zandrel::backup
