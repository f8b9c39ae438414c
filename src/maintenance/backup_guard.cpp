// The saves of the files a restore replaces, held off while a restore runs
// or waits for a start to finish it, and refused when they read their file
// before a restore replaced it.
#include <map>
#include <thread>

#include "core/config.hpp"
#include "core/restore_lock.hpp"
#include "maintenance/backup.hpp"
#include "maintenance/backup_detail.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zandrel::backup {

namespace {

// The member a live path of the data folder is restored from, or "" when
// no restore replaces it.
std::string member_of(const fs::path& path) {
    const fs::path data = config::data_dir().lexically_normal();
    const fs::path folder = path.lexically_normal().parent_path();
    const std::string name = util::path_text(path.filename());
    std::string member;
    if (folder == data)
        member = "data/" + name;
    else if (folder == data / "json_inbox")
        member = "data/json_inbox/" + name;
    return !member.empty() && own_member(member) ? member : "";
}

// The records of what went to Tally: their writes come after Tally took a
// voucher, so they are never refused, and a restore merges them in instead
// of rewinding them.
bool sent_to_tally_note(const std::string& member) {
    return member == "data/json_posted.json" || member == "data/entries_attempts.json";
}

// The log of every attempt sent to Tally: a line added to it is never
// refused either, but no restore merges it, so a line waits for a restore
// of this process too (its writers hold nothing a restore needs).
bool sent_to_tally_log(const std::string& member) { return member == "data/entries_log.jsonl"; }

// ---- the count of restores -------------------------------------------------------------------

// Kept in the data folder, so that a restore of another process counts too.
constexpr const char* kRestoreCount = ".restore.count";

fs::path count_file() { return config::data_dir() / kRestoreCount; }

// The mark the last restore of this data folder left: a new random one
// each time, so a mark removed or put back by hand never repeats the one a
// save noted ("" when there is none yet).
std::string restore_mark() { return util::trim(util::read_file(count_file()).value_or("")); }

// What this thread read of the files a restore replaces: each member with
// the count of restores noted just before its file was opened. A thread
// that reads many files without saving them (the inbox list) starts afresh
// now and then; a save reads its file again right before it writes it.
thread_local std::map<std::string, std::string> t_read_at;
constexpr std::size_t kReadsKept = 256;

void note_read(const fs::path& path) {
    if (config::restoring_on_this_thread()) return;
    try {
        const std::string member = member_of(path);
        if (member.empty() || sent_to_tally_note(member)) return;
        if (t_read_at.size() >= kReadsKept && !t_read_at.contains(member)) t_read_at.clear();
        t_read_at[member] = restore_mark();
    } catch (const std::exception& e) {
        // Without the note the save is held off only while a restore runs,
        // as every save was before the count was kept.
        console_log(std::string("[backup] could not note a read of ") + util::path_text(path.filename()) + ": " + e.what());
    }
}

// Whether this thread read `member` before a restore that has since
// replaced it; the note goes either way, so a save told to save again reads
// the file again.
bool read_before_a_restore(const std::string& member) {
    const auto it = t_read_at.find(member);
    if (it == t_read_at.end()) return false;
    const std::string at = it->second;
    t_read_at.erase(it);
    return at != restore_mark();
}

// ---- the guard --------------------------------------------------------------------------------

std::shared_ptr<void> hold_for_tally(const std::string& member) {
    // A restore of this process holds the posting records' own lock while
    // it replaces them: taking the restore lock here as well could leave
    // each waiting for the other.
    if (!sent_to_tally_log(member) && config::restoring_in_this_process()) return nullptr;
    std::shared_ptr<void> held;
    while (!(held = config::share_restore_lock(config::kSaveWaitsForLock))) {
    }
    return held;
}

std::shared_ptr<void> guard_save(const fs::path& path, util::SaveHold how) {
    if (config::restoring_on_this_thread()) return nullptr;
    const std::string member = member_of(path);
    if (member.empty()) return nullptr;
    if (sent_to_tally_note(member) || sent_to_tally_log(member)) return hold_for_tally(member);
    // A save that reads under its hold reads what it then writes over.
    if (how == util::SaveHold::read_and_write) t_read_at.erase(member);
    std::shared_ptr<void> held = config::share_restore_lock(config::kSaveWaitsForLock);
    if (!held) throw ValidationError(config::kRestoreRunning);
    // A staging folder that no restore holds is one the next start finishes
    // or puts back, over whatever is saved before then.
    if (detail::present(config::data_dir() / detail::kStagingFolder)) throw ValidationError(kRestoreWaits);
    // What it read before the restore would land over the restored file.
    if (how == util::SaveHold::write && read_before_a_restore(member)) throw ValidationError(config::kRestoreRunning);
    return held;
}

}  // namespace

void guard_saves() { util::set_save_guard(guard_save, note_read); }

namespace detail {

void count_restore_or_refuse() {
    try {
        util::write_atomic(count_file(), util::uuid4_hex() + "\n");
    } catch (const std::exception& e) {
        throw ValidationError(nothing_restored(std::string("its mark in the data folder could not be written (") + e.what() + ")"));
    }
}

void count_restore() noexcept {
    try {
        util::write_atomic(count_file(), util::uuid4_hex() + "\n");
    } catch (const std::exception& e) {
        console_log(std::string("[backup] the count of restores could not be written (") + e.what() +
                    "): a save that read a file before this restore is not refused");
    }
}

}  // namespace detail

}  // namespace zandrel::backup
