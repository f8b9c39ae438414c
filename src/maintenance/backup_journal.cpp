// A restore's members put in place, all or nothing across a kill too: a
// journal in the staging folder names every target and where its old and new
// content wait before the first live file changes, and the next start reads
// it and either finishes the restore or puts everything back.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "cctv/cctv.hpp"
#include "core/config.hpp"
#include "core/restore_lock.hpp"
#include "entries/attempts.hpp"
#include "maintenance/backup_detail.hpp"
#include "mobile/phone_entries.hpp"
#include "platform/files.hpp"
#include "posting/posting.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/parallel.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/zip.hpp"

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

}  // namespace

void after_step(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard g(hook_lock());
        hook = step_hook();
    }
    if (hook) hook(step);
}

namespace {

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

// SQLite copies no page size of another size into a database in WAL mode:
// such a live database leaves WAL mode first (its unit sets it again when it
// next opens it). Throws when another connection keeps it there.
void leave_wal_for_other_page_size(util::sql::Db& live, util::sql::Db& source) {
    auto number = [](util::sql::Db& db, const char* sql) {
        auto v = db.scalar(sql);
        return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : std::int64_t{0};
    };
    auto text = [](util::sql::Db& db, const char* sql) {
        auto v = db.scalar(sql);
        return v && std::holds_alternative<std::string>(*v) ? util::ascii_lower(std::get<std::string>(*v)) : std::string();
    };
    const std::int64_t ours = number(live, "PRAGMA page_size"), theirs = number(source, "PRAGMA page_size");
    if (ours == theirs || text(live, "PRAGMA journal_mode") != "wal") return;
    if (text(live, "PRAGMA journal_mode=DELETE") == "wal")
        throw util::sql::SqlError(SQLITE_READONLY, "its pages of " + std::to_string(theirs) + " bytes cannot go over the live database's pages of " +
                                                       std::to_string(ours) + " bytes while another connection keeps it in WAL mode");
}

// Puts the database image in `image` into the live database `target` through
// SQLite, so connections open on it see one committed change and no stale
// "-wal" is replayed over it.
void restore_database(const fs::path& image, const fs::path& target) {
    util::sql::Db source(image, util::sql::OpenOptions{.read_only = true, .wal = false});
    under_owner_lock(target, [&] {
        util::sql::Db live(target, util::sql::OpenOptions{.create = true, .wal = false});
        leave_wal_for_other_page_size(live, source);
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
        // A rename can reach the disk before the copy's bytes do.
        platform::flush_to_disk(near);
        platform::rename_over(near, to);
    }
}


// Removes a database file with its side files.
void remove_database_files(const fs::path& target) {
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
        fs::path p = target;
        p += side;
        std::error_code ec;
        fs::remove(p, ec);
    }
}

// Puts one member in. Taken again after a kill it picks up where it stopped:
// a file already moved aside is not moved again, one already in is left.
void put_in(const Replacement& r) {
    fs::create_directories(r.target.parent_path());
    if (r.database) {
        // SQLite cannot write into a file it cannot read: the damaged one goes
        // (its plain copy waits in the staging folder) and a new one is made.
        if (r.plain) remove_database_files(r.target);
        restore_database(r.staged, r.target);
        return;
    }
    if (!present(r.staged)) return;
    if (r.existed && !present(file_aside(r.target))) {
        platform::rename_over(r.target, file_aside(r.target));
        after_step("aside " + r.member);
    }
    move_onto(r.staged, r.target);
}

// Puts one target back as it was, from whatever point it had reached; what
// stops it, in words for the user ("" when it is back).
std::string put_back(const Replacement& r) {
    std::error_code ec;
    if (r.database) {
        if (r.existed) {
            if (!present(r.aside)) return r.member + " holds the backup's content: the copy of what it held before is missing";
            after_step("return " + r.member);
            if (r.plain) {
                // A copy, so the old bytes wait in the staging folder until
                // the putting back is over, a kill during it included.
                fs::path near = r.target;
                near += ".tmp";
                fs::copy_file(r.aside, near, fs::copy_options::overwrite_existing);
                platform::flush_to_disk(near);
                remove_database_files(r.target);
                platform::rename_over(near, r.target);
                return "";
            }
            restore_database(r.aside, r.target);
            return "";
        }
        // A database the restore made: no connection of the program had it,
        // so it goes with its side files.
        for (const char* side : {"", "-wal", "-shm", "-journal"}) {
            fs::path p = r.target;
            p += side;
            fs::remove(p, ec);
        }
    } else if (present(file_aside(r.target))) {
        // The backup's content goes back to its staged name first, so a kill
        // after the old content is back still finds it there and the next
        // start does not take the old content for the backup's.
        if (present(r.target) && !present(r.staged)) move_onto(r.target, r.staged);
        after_step("return " + r.member);
        platform::rename_over(file_aside(r.target), r.target);
    } else if (!r.existed) {
        fs::remove(r.target, ec);
    } else if (!present(r.staged)) {
        // Moved in, and what it replaced is gone: the target is the backup's.
        return r.member + " holds the backup's content: what it held before is missing";
    }
    return "";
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

// The journal goes once nothing it names is needed any more, and with it
// the staging folder's reason to stay.
// Whether the journal is gone: a drive that fails the removal leaves one
// that the next start follows, which a restore's answer must then say.
bool end_journal(const fs::path& staging) {
    std::error_code ec;
    fs::remove(staging / kJournal, ec);
    return !present(staging / kJournal);
}

// What a journal keeps for the user besides its steps: the safety backups
// made before it, and what the restore said of the backup as it read it (the
// settings it reset, the files it left out), which a start that finishes the
// restore after a kill says again.
struct Told {
    std::vector<std::string> safety;
    std::vector<std::string> notes;
};

void write_journal(const fs::path& staging, const std::vector<Replacement>& steps, const char* direction,
                   const Told& told) {
    Json members = Json::array();
    for (const auto& r : steps)
        members.push_back(Json{{"member", r.member},
                               {"staged", util::path_text(r.staged.filename())},
                               {"aside", util::path_text(r.aside.filename())},
                               {"database", r.database},
                               {"existed", r.existed},
                               {"plain", r.plain}});
    util::write_json_state(staging / kJournal, Json{{"direction", direction},
                                                    {"members", members},
                                                    {"safety", told.safety},
                                                    {"notes", told.notes}});
}

// A journal the start will not follow: it names a place or a file no
// restore writes, or is not a journal at all.
struct Unfollowable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file name the restore itself gives inside the staging folder: `prefix`
// and a number, nothing else (so no separator, "..", drive or root).
bool own_staging_name(const std::string& name, const char* prefix) {
    std::string_view p(prefix);
    if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// A staging file the journal names: a plain file there or nothing, never a
// link that would lead the restore to read another place.
fs::path staging_file(const fs::path& staging, const std::string& name) {
    fs::path p = staging / util::path_from_text(name);
    std::error_code ec;
    auto status = fs::symlink_status(p, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw Unfollowable("names " + name + ", which is not a file the restore wrote");
    return p;
}

const Json& field(const Json& m, const char* key, Json::value_t type) {
    auto it = m.find(key);
    if (it == m.end() || it->type() != type) throw Unfollowable(std::string("has an entry without its ") + key);
    return *it;
}

// The steps a journal names. Their targets are found again from the member
// names and every other place must be a file the restore wrote into the
// staging folder, so a journal can lead the start to no place outside the
// program's folders; one that tries is not followed (Unfollowable).
std::vector<Replacement> read_steps(const fs::path& staging, const Json& journal) {
    if (!journal.is_object()) throw Unfollowable("is not a record");
    std::vector<Replacement> steps;
    for (const auto& m : field(journal, "members", Json::value_t::array)) {
        if (!m.is_object()) throw Unfollowable("has an entry that is not a record");
        Replacement r;
        r.member = field(m, "member", Json::value_t::string).get<std::string>();
        r.target = restore_target(r.member);
        if (r.target.empty() || !own_member(r.member)) throw Unfollowable("names " + r.member + ", no file of Kivo AI's");
        std::string staged = field(m, "staged", Json::value_t::string).get<std::string>();
        std::string aside = field(m, "aside", Json::value_t::string).get<std::string>();
        r.database = field(m, "database", Json::value_t::boolean).get<bool>();
        r.existed = field(m, "existed", Json::value_t::boolean).get<bool>();
        if (!own_staging_name(staged, "m")) throw Unfollowable("names " + staged + " as the new content of " + r.member);
        if (!aside.empty() && !own_staging_name(aside, "aside"))
            throw Unfollowable("names " + aside + " as the old content of " + r.member);
        if (auto plain = m.find("plain"); plain != m.end()) {
            if (!plain->is_boolean()) throw Unfollowable("has an entry without its plain");
            r.plain = plain->get<bool>();
        }
        if (r.database != database_member(r.member) || (r.database && r.existed && aside.empty()) ||
            (r.plain && !(r.database && r.existed)))
            throw Unfollowable("does not say where the old content of " + r.member + " waits");
        r.staged = staging_file(staging, staged);
        if (!aside.empty()) r.aside = staging_file(staging, aside);
        steps.push_back(std::move(r));
    }
    return steps;
}

// A file a restore writes into its staging folder before its journal: a
// member's copy ("m3"), a database's copy aside ("aside0") with SQLite's side
// files, or a journal being written.
bool written_before_journal(const std::string& name) {
    if (name == std::string(kJournal) + ".tmp") return true;
    std::string base = name;
    for (const char* side : {"-journal", "-wal", "-shm"})
        if (base.ends_with(side)) base.resize(base.size() - std::string_view(side).size());
    return own_staging_name(base, "m") || own_staging_name(base, "aside");
}

// A staging folder without a journal: only what a restore writes there goes,
// since anything else was put there by someone else (a backup folder set
// there, say); the folder stays when such files are in it. What was done.
std::string clear_unjournalled(const fs::path& staging) {
    std::vector<std::string> others;
    bool own = false;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        std::string name = util::path_text(it->path().filename());
        if (fs::is_regular_file(it->symlink_status(e2)) && written_before_journal(name)) {
            own = fs::remove(it->path(), e2) || own;
            if (e2) others.push_back(name);
        } else {
            others.push_back(name);
        }
    }
    if (ec) others.push_back("(the folder could not be read: " + ec.message() + ")");
    if (others.empty()) {
        fs::remove(staging, ec);
        return "A restore was stopped before it changed anything; nothing was changed";
    }
    std::sort(others.begin(), others.end());
    constexpr std::size_t kNamed = 10;
    std::string named = util::join(std::vector<std::string>(others.begin(), others.begin() + std::min(others.size(), kNamed)), ", ");
    if (others.size() > kNamed) named += " and " + std::to_string(others.size() - kNamed) + " more";
    return std::string(own ? "A restore was stopped before it changed anything; nothing was changed, and its own files were removed. "
                           : "") +
           "The restore folder data/.restoring holds what no restore wrote (" + named +
           "), so it was left as it is - move those files out of the data folder before the next restore";
}

// Removes what the old content left once every member is in, in any order
// (the journal says done, so none of it is needed any more). A drive that
// trims freed blocks at once makes each removal wait on the disk, a few
// milliseconds; a few threads overlap those waits for thousands of files.
void remove_asides(const std::vector<Replacement>& steps) {
    util::for_each_index(steps.size(), util::kDiskThreads, [&](std::size_t i) {
        const Replacement& r = steps[i];
        std::error_code ec;
        if (!r.database && r.existed && fs::remove(file_aside(r.target), ec)) after_step("tidy " + r.member);
    });
}

// Where the old and the new content of a member that could not be put back
// stand now, in words for the user.
std::string standing(const Replacement& r) {
    const std::string aside = util::path_text(file_aside(r.target).filename());
    if (r.database)
        return r.member + " may hold the backup's content; what it held before is kept in data/" + kStagingFolder;
    if (present(file_aside(r.target)))
        return present(r.target) ? r.member + " holds the backup's content and what it held before waits beside it as " + aside
                                 : r.member + " is missing for now: what it held before waits beside it as " + aside +
                                       " and the backup's content in data/" + kStagingFolder;
    if (present(r.target)) return r.member + " holds the backup's content";
    return r.member + " is missing";
}

// What a restore that could not put everything back tells the user: what
// stopped it, what is old and what is new, and that the next start puts
// the rest back from the staging folder, which stays for it.
std::string partly_back(const std::string& what, const std::vector<std::string>& stuck,
                        const std::vector<std::string>& standings, const std::vector<std::string>& safety) {
    return "The restore stopped at " + what + " and could not put everything back: " + util::join(stuck, "; ") +
           ". Now " + util::join(standings, "; ") + "; every other file and database is as it was before the restore. " +
           "The restore's folder data/" + kStagingFolder + " is kept: once the cause is mended, start Kivo AI again and it "
           "puts these back (do not remove that folder before)" +
           (safety.empty() ? std::string("; no safety backup could be written before the restore")
                           : "; the safety backup " + safety.front() + " holds the data as it was too");
}

// Every target put back, the last first; what stopped those that would not
// go, and (when asked) where each of those stands now.
std::vector<std::string> put_all_back(const std::vector<Replacement>& steps, std::size_t reached,
                                      std::vector<std::string>* standings = nullptr) {
    std::vector<std::string> stuck;
    for (std::size_t i = reached; i-- > 0;) {
        try {
            std::string why = put_back(steps[i]);
            if (why.empty()) {
                after_step("back " + steps[i].member);
                continue;
            }
            stuck.push_back(why);
        } catch (const std::exception& e) {
            // Named to the caller; the other targets are still put back.
            stuck.push_back(steps[i].member + " could not be put back (" + e.what() + ")");
        }
        if (standings) standings->push_back(standing(steps[i]));
    }
    return stuck;
}

std::string what_failed(const Replacement* at, const std::string& error) {
    return (at ? at->member + ": " : std::string()) + error;
}

}  // namespace

fs::path file_aside(const fs::path& target) {
    fs::path p = target;
    p += ".before-restore.tmp";
    return p;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void set_step_hook(std::function<void(const std::string& step)> hook) {
    std::lock_guard g(hook_lock());
    step_hook() = std::move(hook);
}

// A system error's text ends with its code's own words, which a new error
// of the same code, made from that text, adds again.
std::string without_code(const std::system_error& e) {
    std::string said = e.what();
    const std::string code = ": " + e.code().message();
    if (said.ends_with(code)) said.resize(said.size() - code.size());
    return said;
}

std::string put_in_place(const fs::path& staging, const std::vector<Replacement>& steps,
                         const std::vector<std::string>& safety, const std::vector<std::string>& notes) {
    const Told told{safety, notes};
    try {
        write_journal(staging, steps, kForward, told);
    } catch (const std::exception& e) {
        // Whatever of it reached the disk goes, so that neither the staging
        // folder stays nor the next start finishes a restore said to have
        // changed nothing. A journal that will not go is followed by the
        // next start: the answer says so instead.
        if (!end_journal(staging)) {
            throw ValidationError(
                std::string("The restore stopped before it replaced any file (") + e.what() + "), but its record in data/" + kStagingFolder +
                " could not be removed, so the next start of Kivo AI finishes this restore: every file then holds the "
                "backup's content" +
                (safety.empty() ? std::string() : "; the safety backup " + safety.front() + " holds the data as it is now"));
        }
        refuse_unchanged();
    }
    after_step("journal");
    std::size_t reached = 0;
    // The steps whose targets may no longer hold what they held: those up to
    // the one that failed, that one too unless it left its target untouched.
    std::size_t changed = 0;
    auto undo = [&](const std::string& error) {
        std::string what = what_failed(reached < steps.size() ? &steps[reached] : nullptr, error);
        try {
            write_journal(staging, steps, kBack, told);
        } catch (const std::exception& e) {
            // Without a journal that says so, a step back would be finished
            // forward by the next start: nothing is put back now, and the
            // next start, which reads the journal as it stands, finishes the
            // restore (or puts everything back when a member still will not
            // go in).
            return "The restore stopped at " + what + ", and its record could not be turned to putting things back (" +
                   e.what() + "), so nothing was put back now. The restore's folder data/" + kStagingFolder +
                   " is kept: start Kivo AI again and it finishes the restore, or puts everything back when a file still "
                   "will not go in (do not remove that folder before)" +
                   (safety.empty() ? std::string("; no safety backup could be written before the restore")
                                   : "; the safety backup " + safety.front() + " holds the data as it was");
        }
        std::vector<std::string> standings;
        std::vector<std::string> stuck = put_all_back(steps, changed, &standings);
        // What could not be put back has its only other copy in the staging
        // folder: the journal stays with it, so the next start puts it back.
        if (!stuck.empty()) return partly_back(what, stuck, standings, safety);
        if (!end_journal(staging))
            return nothing_restored(what) + "; its record in data/" + kStagingFolder +
                   " could not be removed, so the next start says that it put back what the restore had changed";
        return nothing_restored(what);
    };
    try {
        for (; reached < steps.size(); ++reached) {
            const Replacement& r = steps[reached];
            // SQLite copies a database into its live file in one transaction
            // and rolls a failed copy back: the file still holds its old
            // content, and copying that back would need the very room (or
            // whatever else) the copy lacked.
            changed = r.database && !r.plain && r.existed ? reached : reached + 1;
            put_in(r);
            changed = reached + 1;
            after_step("in " + r.member);
        }
        carry_open_notes(steps);
        after_step("notes");
    } catch (const util::sql::SqlError& e) {
        throw util::sql::SqlError(e.code, undo(e.what()));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), undo(without_code(e)));
    } catch (const std::exception& e) {
        throw std::system_error(EIO, std::generic_category(), undo(e.what()));
    }
    // Only once the journal says every member is in may the old content go:
    // until then it is the only copy of what a putting back needs.
    try {
        write_journal(staging, steps, kDone, told);
        after_step("done");
    } catch (const std::exception& e) {
        // Every member is in, so the restore is done all the same. The old
        // content goes first: a kill before the staging folder goes then
        // finds a journal that only finishes it again.
        remove_asides(steps);
        end_journal(staging);
        return std::string("Every file holds the backup's content, but the restore's record that it had finished could "
                           "not be written (") + e.what() + ")";
    }
    // The journal that says "done" stays until the staging folder goes: a
    // kill before then is told as a restore that had finished, never as one
    // that changed nothing. The old content goes with it (remove_old_content).
    return "";
}

void remove_old_content(const std::vector<Replacement>& steps) { remove_asides(steps); }

std::string nothing_restored(const std::string& why) {
    static const std::string kSaid = "Nothing was restored - the restore changed nothing: ";
    return why.starts_with(kSaid) ? why : kSaid + why;
}

void refuse_unchanged() {
    try {
        throw;
    } catch (const ValidationError& e) {
        if (std::string_view(e.what()).starts_with("Not restored:")) throw;
        throw ValidationError(nothing_restored(e.what()));
    } catch (const util::zip::ZipError& e) {
        throw util::zip::ZipError(nothing_restored(e.what()));
    } catch (const util::sql::SqlError& e) {
        throw util::sql::SqlError(e.code, nothing_restored(e.what()));
    } catch (const std::system_error& e) {
        if (std::string_view(e.what()).starts_with("Not restored:")) throw;
        throw std::system_error(e.code(), nothing_restored(without_code(e)));
    } catch (const std::exception& e) {
        throw ValidationError(nothing_restored(e.what()));
    }
}

bool journal_stands(const fs::path& staging) { return present(staging / kJournal); }

void remove_staging(const fs::path& staging) {
    std::vector<fs::path> others;
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != kJournal) others.push_back(it->path());
    for (const auto& p : others) fs::remove_all(p, ec);
    after_step("emptied");
    fs::remove(staging / kJournal, ec);
    after_step("journal gone");
    fs::remove(staging, ec);
}

}  // namespace zandrel::backup::detail

namespace zandrel::backup {

namespace {

// The replaced files whose old content still waits beside them.
std::vector<std::string> waiting_asides() {
    std::vector<std::string> out;
    if (detail::present(detail::file_aside(config::base_dir() / "config.ini"))) out.push_back("config.ini");
    for (const fs::path& dir : {config::data_dir(), config::data_dir() / "json_inbox"}) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = util::path_text(it->path().filename());
            const std::string ending = ".before-restore.tmp";
            if (name.size() > ending.size() && name.ends_with(ending))
                out.push_back(util::path_text(fs::relative(dir, config::base_dir()) / name.substr(0, name.size() - ending.size())));
        }
    }
    return out;
}

// Moves the staging folder out of the way, kept whole for the user: its
// journal could not be followed, or something could not be put back. Its
// name in the data folder, or "" when it stays where it is.
std::string keep_staging(const fs::path& staging) {
    std::string name = "restore-left-" + detail::local_now("%Y-%m-%d_%H%M%S");
    std::error_code ec;
    fs::rename(staging, config::data_dir() / name, ec);
    return ec ? std::string() : "data/" + name;
}

std::string kept_where(const std::string& kept) {
    return kept.empty() ? " Its folder data/.restoring stays as it is; move it away before the next restore."
                        : " Its folder is kept as " + kept + ".";
}

// The texts a journal keeps under `key` (none when it keeps them wrongly).
std::vector<std::string> texts_of(const Json& journal, const char* key) {
    std::vector<std::string> out;
    if (!journal.is_object()) return out;
    auto it = journal.find(key);
    if (it == journal.end() || !it->is_array()) return out;
    for (const auto& one : *it)
        if (one.is_string()) out.push_back(one.get<std::string>());
    return out;
}

std::vector<std::string> safety_list(const Json& journal) { return texts_of(journal, "safety"); }

detail::Told told_of(const Json& journal) { return {safety_list(journal), texts_of(journal, "notes")}; }

// A finished restore's outcome with what the restore said of the backup as
// it read it, which its own answer, cut off by the kill, never gave.
std::string with_notes(std::string said, const Json& journal) {
    // A restore gives a note per kind of thing it left out or reset, and
    // names at most eleven of the inbox's, so a journal with many more was
    // not written by one.
    constexpr std::size_t kMostNotes = 50;
    std::vector<std::string> notes = texts_of(journal, "notes");
    for (std::size_t i = 0; i < notes.size() && i < kMostNotes; ++i) said += ". " + notes[i];
    return said;
}

std::string safety_name(const Json& journal) {
    std::vector<std::string> safety = safety_list(journal);
    if (!safety.empty()) return "the safety backup " + safety.front();
    return "the safety backup made before it (its name holds \"before_restore\")";
}

// A journal that is damaged or names other places: nothing it names is
// touched, and the user is told what stands where.
std::string left_unfollowed(const fs::path& staging, const std::string& why, const Json& journal) {
    std::string said = "A restore was cut short and its journal " + why +
                       ", so it was neither finished nor put back and nothing it names was touched.";
    std::vector<std::string> waiting = waiting_asides();
    if (!waiting.empty())
        said += " These files hold the backup's content and what they held before waits beside each as "
                "<name>.before-restore.tmp: " + util::join(waiting, ", ") + ".";
    said += " The databases may hold the backup's content or the old." + kept_where(keep_staging(staging)) +
            " To be sure of your data, restore " + safety_name(journal) + " or this backup again";
    return said;
}

// Why a staged member of a journal fails the checks a restore runs before
// it writes its journal ("" when each passes): a journal is only a file in
// the data folder, and what it names goes in only as a restore would let it.
std::string staged_fault(const std::vector<detail::Replacement>& steps) {
    std::optional<config::Config> present;
    for (const auto& r : steps) {
        if (!detail::present(r.staged)) continue;  // already in
        if (r.database) {
            std::string fault = detail::database_fault_of(r.member, r.staged);
            if (!fault.empty()) return r.member + ": " + fault;
            continue;
        }
        if (!present) present.emplace(config::base_dir() / "config.ini", [](const std::string&) {});
        std::vector<std::string> notes;
        if (!detail::check_staged(r.member, r.staged, *present, notes))
            return notes.empty() ? r.member + " is left out" : util::join(notes, "; ");
    }
    return "";
}

// What a start did about a cut restore, and whether its staging folder has
// served and goes. The folder goes only once that is recorded: a kill in
// between then finds the journal again, and the next start says it again.
struct Settled {
    std::string said;
    bool tidy = false;
};

// Finishes or puts back the restore whose journal is in `staging`; what was
// done, for the user.
Settled settle(const fs::path& staging) {
    const fs::path file = staging / detail::kJournal;
    if (!detail::present(file)) return {detail::clear_unjournalled(staging)};
    Json journal(Json::value_t::discarded);
    std::vector<detail::Replacement> steps;
    std::string direction;
    try {
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        if (ec || size > (64u << 20)) throw detail::Unfollowable("cannot be read");
        auto text = util::read_file(file);
        if (text) journal = util::parse_or_discarded(*text);
        if (journal.is_discarded()) throw detail::Unfollowable("is damaged");
        steps = detail::read_steps(staging, journal);
        direction = detail::field(journal, "direction", Json::value_t::string).get<std::string>();
        if (direction != detail::kForward && direction != detail::kBack && direction != detail::kDone)
            throw detail::Unfollowable("does not say which way it was going");
    } catch (const detail::Unfollowable& e) {
        return {left_unfollowed(staging, e.what(), journal)};
    }
    const detail::Told told = told_of(journal);
    std::string unchecked;
    if (direction == detail::kForward) unchecked = staged_fault(steps);
    if (!unchecked.empty()) {
        detail::write_journal(staging, steps, detail::kBack, told);
        std::vector<std::string> stuck = detail::put_all_back(steps, steps.size());
        std::string said = "A restore was stopped half-way and what it was bringing in does not pass the restore's checks (" +
                           unchecked + "), so it was not finished: ";
        if (stuck.empty()) return {said + "what it had changed was put back", true};
        return {said + "it could not be put back whole: " + util::join(stuck, "; ") + "." +
                kept_where(keep_staging(staging)) + " To have your data as it was, restore " + safety_name(journal)};
    }
    if (direction == detail::kDone) {
        detail::remove_asides(steps);
        return {with_notes("A restore was stopped as it tidied up; it had finished", journal), true};
    }
    if (direction == detail::kForward) {
        try {
            for (const auto& r : steps) detail::put_in(r);
            detail::carry_open_notes(steps);
            detail::write_journal(staging, steps, detail::kDone, told);
            detail::remove_asides(steps);
            return {with_notes("A restore was stopped half-way; it has now been finished", journal), true};
        } catch (const std::exception&) {
            // A member that will not go in now: everything goes back instead.
            detail::write_journal(staging, steps, detail::kBack, told);
        }
    }
    std::vector<std::string> stuck = detail::put_all_back(steps, steps.size());
    if (stuck.empty()) return {"A restore was stopped half-way; everything it had changed has been put back", true};
    return {"A restore was stopped half-way and could not be put back whole: " + util::join(stuck, "; ") +
            ". Everything else is as it was before it." + kept_where(keep_staging(staging)) +
            " To have your data as it was, restore " + safety_name(journal)};
}

}  // namespace

namespace detail {

std::optional<std::string> settle_cut_restore(const LogFn& log) {
    const fs::path staging = config::data_dir() / kStagingFolder;
    if (!present(staging)) return std::nullopt;
    // What it writes of the files it settles is its own, not a save.
    const config::RestoreRun settling;
    // An empty folder is all a restore leaves when it is stopped as it
    // begins, or once its journal has gone with every file it staged: there
    // is nothing to settle and nothing true to say of what it did.
    std::error_code empty_ec;
    if (fs::is_directory(fs::symlink_status(staging, empty_ec)) && fs::is_empty(staging, empty_ec) && !empty_ec) {
        fs::remove(staging, empty_ec);
        if (!present(staging)) return std::nullopt;
    }
    std::string said;
    bool tidy = false;
    try {
        std::error_code ec;
        const bool link = fs::is_symlink(fs::symlink_status(staging, ec));
        fs::path real = fs::weakly_canonical(staging, ec);
        const bool elsewhere = link || ec || real != fs::weakly_canonical(config::data_dir(), ec) / kStagingFolder;
        if (elsewhere) {
            // No restore makes its folder a link: what it leads to is no
            // file of the program's, so only the link itself goes.
            fs::remove(staging, ec);
            said = "The restore folder data/.restoring led to another place, so nothing there was read or changed; " +
                   std::string(present(staging) ? "it stays as it is - remove it before the next restore"
                                                : "the link was removed");
        } else {
            Settled settled = settle(staging);
            said = settled.said;
            tidy = settled.tidy;
        }
    } catch (const std::exception& e) {
        said = "A restore was cut short and the start could not settle it (" + std::string(e.what()) +
               "); its folder data/.restoring stays for the next start";
    }
    set_recovery(said);
    // Before the staging folder goes, which until then refuses every save.
    count_restore();
    after_step("recorded");
    if (tidy) {
        remove_staging(staging);
        after_step("staging gone");
    }
    if (log) log("[backup] " + said);
    return said;
}

std::vector<std::string> waiting_asides() { return backup::waiting_asides(); }

}  // namespace detail

std::optional<std::string> finish_cut_restore(const LogFn& log) {
    if (!detail::present(config::data_dir() / detail::kStagingFolder)) return std::nullopt;
    // A restore running in another process of this folder owns its staging.
    std::unique_ptr<platform::FileLock> lock;
    try {
        lock = detail::try_folder_lock();
    } catch (const std::system_error& e) {
        if (log) log(std::string("[backup] ") + e.what());
        return std::nullopt;
    }
    if (!lock) return std::nullopt;
    return detail::settle_cut_restore(log);
}

}  // namespace zandrel::backup
