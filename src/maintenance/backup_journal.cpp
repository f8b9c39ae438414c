// A restore's members put in place, all or nothing across a kill too: a
// journal in the staging folder names every target and where its old and new
// content wait before the first live file changes, and the next start reads
// it and either finishes the restore or puts everything back.
#include <functional>
#include <mutex>
#include <system_error>

#include "cctv/cctv.hpp"
#include "core/config.hpp"
#include "entries/attempts.hpp"
#include "maintenance/backup_detail.hpp"
#include "mobile/phone_entries.hpp"
#include "platform/files.hpp"
#include "posting/posting.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace zandrel::backup::detail {

namespace {

constexpr const char* kJournal = "journal.json";
// Which way the steps go: in, back out, or all in (only the leftovers of the
// old content remain to be removed).
constexpr const char* kForward = "forward";
constexpr const char* kBack = "back";
constexpr const char* kDone = "done";

std::mutex& hook_lock() {
    static std::mutex m;
    return m;
}
std::function<void(const std::string&)>& step_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void after_step(const std::string& member) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard g(hook_lock());
        hook = step_hook();
    }
    if (hook) hook(member);
}

// Runs `work` under the lock of the unit that owns the database file `target`
// (the phone entries, the change watch), so none of its read-and-write steps
// straddles the restore. Other databases rely on SQLite's own locking.
void under_owner_lock(const fs::path& target, const std::function<void()>& work) {
    std::error_code ec;
    fs::path t = fs::weakly_canonical(target, ec);
    auto same = [&](const fs::path& p) {
        std::error_code e2;
        return fs::weakly_canonical(p, e2) == t;
    };
    if (same(mobile::db_file())) {
        std::lock_guard<std::mutex> g(mobile::store_lock());
        work();
    } else if (same(cctv::db_file())) {
        std::lock_guard<std::recursive_mutex> g(cctv::module_lock());
        work();
    } else {
        work();
    }
}

// Puts the database image in `image` into the live database `target` through
// SQLite, so connections open on it see one committed change and no stale
// "-wal" is replayed over it.
void restore_database(const fs::path& image, const fs::path& target) {
    util::sql::Db source(image, util::sql::OpenOptions{.read_only = true, .wal = false});
    under_owner_lock(target, [&] {
        util::sql::Db live(target, util::sql::OpenOptions{.create = true, .wal = false});
        copy_database(live.handle(), source.handle());
    });
}

// Moves `from` onto `to` in one step; across drives (a data folder kept apart
// from the program folder) through a copy beside `to` that is then renamed.
void move_onto(const fs::path& from, const fs::path& to) {
    try {
        platform::rename_over(from, to);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::cross_device_link) throw;
        fs::path near = to;
        near += ".tmp";
        fs::copy_file(from, near, fs::copy_options::overwrite_existing);
        platform::rename_over(near, to);
    }
}

// Where a replaced file waits until every member is in.
fs::path file_aside(const fs::path& target) {
    fs::path p = target;
    p += ".before-restore.tmp";
    return p;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Puts one member in. Taken again after a kill it picks up where it stopped:
// a file already moved aside is not moved again, one already in is left.
void put_in(const Replacement& r) {
    fs::create_directories(r.target.parent_path());
    if (r.database) {
        restore_database(r.staged, r.target);
        return;
    }
    if (!present(r.staged)) return;
    if (r.existed && !present(file_aside(r.target))) platform::rename_over(r.target, file_aside(r.target));
    move_onto(r.staged, r.target);
}

// Puts one target back as it was, from whatever point it had reached.
void put_back(const Replacement& r) {
    std::error_code ec;
    if (r.database) {
        if (r.existed) {
            restore_database(r.aside, r.target);
            return;
        }
        // A database the restore made: no connection of the program had it,
        // so it goes with its side files.
        for (const char* side : {"", "-wal", "-shm", "-journal"}) {
            fs::path p = r.target;
            p += side;
            fs::remove(p, ec);
        }
    } else if (present(file_aside(r.target))) {
        platform::rename_over(file_aside(r.target), r.target);
    } else if (!r.existed) {
        fs::remove(r.target, ec);
    }
}

// The open and posted attempt notes and the posted references of the old
// content go into the restored files before the restore counts as done: a
// note or record the archive lacks would let its voucher go to Tally twice,
// and after a kill no process holds it in memory.
void carry_open_notes(const std::vector<Replacement>& steps) {
    for (const auto& r : steps)
        if (!r.database && r.target.filename() == entries::attempts::kNotesFile)
            entries::attempts::carry_open_notes(present(file_aside(r.target)) ? file_aside(r.target) : fs::path(), r.target);
        else if (!r.database && r.target.filename() == posting::kPostedFile)
            posting::carry_posted(present(file_aside(r.target)) ? file_aside(r.target) : fs::path(), r.target);
}

// ---- the journal ----------------------------------------------------------------------

void write_journal(const fs::path& staging, const std::vector<Replacement>& steps, const char* direction) {
    Json members = Json::array();
    for (const auto& r : steps)
        members.push_back(Json{{"member", r.member},
                               {"staged", util::path_text(r.staged.filename())},
                               {"aside", util::path_text(r.aside.filename())},
                               {"database", r.database},
                               {"existed", r.existed}});
    util::write_json_state(staging / kJournal, Json{{"direction", direction}, {"members", members}});
}

// The steps a journal names, their targets found again from the member
// names (so a journal can name no place outside the program's folders).
std::vector<Replacement> read_steps(const fs::path& staging, const Json& journal) {
    std::vector<Replacement> steps;
    for (const auto& m : journal.value("members", Json::array())) {
        Replacement r;
        r.member = m.value("member", "");
        r.target = restore_target(r.member);
        if (r.target.empty() || !own_member(r.member)) throw std::runtime_error("the restore journal names " + r.member);
        r.staged = staging / util::path_from_text(m.value("staged", ""));
        std::string aside = m.value("aside", "");
        if (!aside.empty()) r.aside = staging / util::path_from_text(aside);
        r.database = m.value("database", false);
        r.existed = m.value("existed", false);
        steps.push_back(std::move(r));
    }
    return steps;
}

// Removes what the old content left once every member is in.
void remove_asides(const std::vector<Replacement>& steps) {
    for (const auto& r : steps) {
        std::error_code ec;
        if (!r.database && r.existed) fs::remove(file_aside(r.target), ec);
    }
}

// Every target put back, the last first; the names of those that would not go.
std::vector<std::string> put_all_back(const std::vector<Replacement>& steps, std::size_t reached) {
    std::vector<std::string> stuck;
    for (std::size_t i = reached; i-- > 0;) {
        try {
            put_back(steps[i]);
        } catch (const std::exception&) {
            // Named to the caller; the other targets are still put back.
            stuck.push_back(util::path_text(steps[i].target.filename()));
        }
    }
    return stuck;
}

std::string what_failed(const Replacement* at, const std::string& error) {
    return (at ? at->member + ": " : std::string()) + error;
}

}  // namespace

void set_step_hook(std::function<void(const std::string& member)> hook) {
    std::lock_guard g(hook_lock());
    step_hook() = std::move(hook);
}

void put_in_place(const fs::path& staging, const std::vector<Replacement>& steps,
                  const std::vector<std::string>& safety) {
    write_journal(staging, steps, kForward);
    std::size_t reached = 0;
    auto undo = [&](const std::string& error) {
        std::string what = what_failed(reached < steps.size() ? &steps[reached] : nullptr, error);
        try {
            write_journal(staging, steps, kBack);
        } catch (const std::exception&) {
            // The putting back goes on: only a kill during it would then
            // finish the restore at the next start instead.
        }
        std::vector<std::string> stuck = put_all_back(steps, std::min(reached + 1, steps.size()));
        if (stuck.empty()) return "Nothing was restored - the restore changed nothing: " + what;
        return "The restore stopped at " + what + "; " + util::join(stuck, ", ") + " could not be put back" +
               (safety.empty() ? std::string() : " - the safety backup " + safety.front() + " holds the data as it was");
    };
    try {
        for (; reached < steps.size(); ++reached) {
            put_in(steps[reached]);
            after_step(steps[reached].member);
        }
        carry_open_notes(steps);
    } catch (const util::sql::SqlError& e) {
        throw util::sql::SqlError(e.code, undo(e.what()));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), undo(e.what()));
    } catch (const std::exception& e) {
        throw std::system_error(EIO, std::generic_category(), undo(e.what()));
    }
    write_journal(staging, steps, kDone);
    remove_asides(steps);
}

}  // namespace zandrel::backup::detail

namespace zandrel::backup {

namespace {

// Finishes or puts back the restore whose journal is in `staging`; what was
// done, for the user.
std::string settle(const fs::path& staging) {
    auto journal = util::read_json_state(staging / detail::kJournal);
    if (!journal) return "A restore was stopped before it changed anything; nothing was changed";
    std::vector<detail::Replacement> steps = detail::read_steps(staging, *journal);
    std::string direction = journal->value("direction", "");
    if (direction == detail::kDone) {
        detail::remove_asides(steps);
        return "A restore was stopped as it tidied up; it had finished";
    }
    if (direction == detail::kForward) {
        try {
            for (const auto& r : steps) detail::put_in(r);
            detail::carry_open_notes(steps);
            detail::write_journal(staging, steps, detail::kDone);
            detail::remove_asides(steps);
            return "A restore was stopped half-way; it has now been finished";
        } catch (const std::exception&) {
            // A member that will not go in now: everything goes back instead.
            detail::write_journal(staging, steps, detail::kBack);
        }
    }
    std::vector<std::string> stuck = detail::put_all_back(steps, steps.size());
    if (!stuck.empty())
        throw std::runtime_error("A restore was stopped half-way and " + util::join(stuck, ", ") +
                                 " could not be put back; the safety backup holds the data as it was");
    return "A restore was stopped half-way; everything it had changed has been put back";
}

}  // namespace

std::optional<std::string> finish_cut_restore(const LogFn& log) {
    const fs::path staging = config::data_dir() / detail::kStagingFolder;
    if (!detail::present(staging)) return std::nullopt;
    std::string said;
    try {
        said = settle(staging);
        std::error_code ec;
        fs::remove_all(staging, ec);
    } catch (const std::exception& e) {
        // The journal stays, so the next start tries again.
        said = e.what();
    }
    detail::set_recovery(said);
    if (log) log("[backup] " + said);
    return said;
}

}  // namespace zandrel::backup
