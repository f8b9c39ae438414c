// The saves of the files a restore replaces, held off while a restore runs
// or waits for a start to finish it.
#include <thread>

#include "core/config.hpp"
#include "core/restore_lock.hpp"
#include "maintenance/backup.hpp"
#include "maintenance/backup_detail.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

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

std::shared_ptr<void> guard_save(const fs::path& path) {
    if (config::restoring_on_this_thread()) return nullptr;
    const std::string member = member_of(path);
    if (member.empty()) return nullptr;
    if (sent_to_tally_note(member)) {
        // A restore of this process holds the posting records' own lock
        // while it replaces them: taking the restore lock here as well could
        // leave each waiting for the other.
        if (config::restoring_in_this_process()) return nullptr;
        std::shared_ptr<void> held;
        while (!(held = config::share_restore_lock(config::kSaveWaitsForLock))) {
        }
        return held;
    }
    std::shared_ptr<void> held = config::share_restore_lock(config::kSaveWaitsForLock);
    if (!held) throw ValidationError(config::kRestoreRunning);
    // A staging folder that no restore holds is one the next start finishes
    // or puts back, over whatever is saved before then.
    if (detail::present(config::data_dir() / detail::kStagingFolder)) throw ValidationError(kRestoreWaits);
    return held;
}

}  // namespace

void guard_saves() { util::set_save_guard(guard_save); }

}  // namespace zandrel::backup
