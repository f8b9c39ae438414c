// The archives of the backup folders, newest first, and the restore of one:
// every member that is one of the program's own files read into a staging
// folder and checked, then a safety backup, then the members put in place
// (backup_journal.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/restore_lock.hpp"
#include "maintenance/backup_detail.hpp"
#include "platform/files.hpp"
#include "posting/posting.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/parallel.hpp"
#include "util/regex.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/zip.hpp"

namespace zandrel::backup {

namespace {

std::string time_text(double epoch_seconds) {
    auto tp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(epoch_seconds)));
    return util::local_time_text("%Y-%m-%d %H:%M", tp);
}

bool under(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Where links in the data folder lead, asked of the file system once per
// folder: an archive of thousands of inbox items has them all in one.
struct RealFolders {
    fs::path root = [] {
        std::error_code ec;
        return fs::weakly_canonical(config::data_dir(), ec);
    }();
    std::map<fs::path, fs::path> known;
    // The real place of `target`, through every link; empty when it cannot be told.
    fs::path real(const fs::path& target) {
        std::error_code ec;
        // A link itself is followed afresh wherever it leads.
        if (fs::is_symlink(fs::symlink_status(target, ec))) return fs::weakly_canonical(target, ec);
        auto [at, fresh] = known.try_emplace(target.parent_path());
        if (fresh) at->second = fs::weakly_canonical(target.parent_path(), ec);
        return at->second.empty() ? fs::path() : at->second / target.filename();
    }
};

fs::path target_in(const std::string& member, bool has_nul, RealFolders& folders);

std::mutex& bound_lock() {
    static std::mutex m;
    return m;
}
std::optional<std::uint64_t>& bound_override() {
    static std::optional<std::uint64_t> v;
    return v;
}

// No data folder of a shop grows near this; an archive that unpacks to more
// is not one of its backups.
constexpr std::uint64_t kLargestDataFolder = 16ull << 30;
// Deflate packs a real file (records, logs, databases) well under this; a
// member that claims more, beyond a few megabytes, is a bomb.
constexpr double kMostPlausibleRatio = 400;
constexpr std::uint64_t kRatioFloor = 8ull << 20;
// A file takes whole blocks of its drive, however small it is.
constexpr std::uint64_t kBlock = 4096;
// Room kept to spare beyond what a restore writes: the journal, the notes
// and the drive's own bookkeeping. Small, so that a small restore still goes
// ahead on a nearly full drive.
constexpr std::uint64_t kSpareRoom = 1ull << 20;

std::uint64_t in_blocks(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// What a restore writes on the data folder's drive, each in whole blocks.
struct Written {
    std::uint64_t staged = 0;     // its members unpacked there
    std::uint64_t set_aside = 0;  // copies of the live databases it replaces (a file goes aside by a rename)
    // SQLite puts a database into its live file in one transaction: the
    // file's rollback journal (or log) holds as much as the larger of the old
    // and the new database while it runs, one database at a time, and the
    // file keeps whatever it grew by.
    std::uint64_t largest_journal = 0;
    std::uint64_t growth = 0;

    void add_database(std::uint64_t live, std::uint64_t incoming) {
        // A new file has nothing of its own to keep in a journal.
        if (live > 0) largest_journal = std::max(largest_journal, std::max(live, incoming));
        if (incoming > live) growth += incoming - live;
    }
};

// The room a restore needs on the data folder's drive: what it writes, with
// a sixteenth more and kSpareRoom to spare.
std::uint64_t room_needed(const Written& w) {
    const std::uint64_t written = w.staged + w.set_aside + w.largest_journal + w.growth;
    return written + written / 16 + kSpareRoom;
}

// The room the data folder's drive has for a restore: its free space.
std::uint64_t room_on_drive() {
    {
        std::lock_guard g(bound_lock());
        if (bound_override()) return *bound_override();
    }
    std::error_code ec;
    auto space = fs::space(config::data_dir(), ec);
    if (ec) return kLargestDataFolder;
    return space.available;
}

// Rounded up, without the overflow adding first would give a claim near 2^64.
std::string megabytes(std::uint64_t bytes) {
    return std::to_string((bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0 ? 1 : 0)) + " MB";
}

// Below this, figures of room are said in KB: "needs 2 MB, has 1 MB" would
// hide that a few bytes are missing.
constexpr std::uint64_t kFiguresInKilobytes = 10ull << 20;

// A drive's free space as a person reads it: never more than there is.
std::string free_text(std::uint64_t bytes) {
    if (bytes < kFiguresInKilobytes) return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes >> 20) + " MB";
}

// What a restore needs, rounded up, beside what the drive has.
std::string needed_text(std::uint64_t bytes) {
    if (bytes < kFiguresInKilobytes) return std::to_string((bytes + 1023) / 1024) + " KB";
    return megabytes(bytes);
}

// Names the members left out: the first few, then how many more.
std::string left_out_note(const std::string& why, const std::vector<std::string>& names) {
    constexpr std::size_t kNamed = 10;
    std::vector<std::string> named(names.begin(), names.begin() + std::min(names.size(), kNamed));
    std::string note = why + util::join(named, ", ");
    if (names.size() > kNamed) note += " and " + std::to_string(names.size() - kNamed) + " more";
    return note;
}

// The staging folder of one restore, emptied when made and removed on every
// way out but one: when its journal still stands, something could not be put
// back and the folder holds its only other copy, for the next start. Only a
// holder of the folder lock makes one, so no other restore's staging is ever
// taken for a leftover.
struct Staging {
    fs::path dir = config::data_dir() / detail::kStagingFolder;
    Staging() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
    }
    ~Staging() {
        if (!finished && detail::journal_stands(dir)) return;
        // The old content goes before the journal that names it.
        if (finished) detail::remove_old_content(steps);
        detail::remove_staging(dir);
    }
    // Every member is in: the journal left says "done" and goes last.
    bool finished = false;
    // What was put in, whose old content waits beside it until then.
    std::vector<detail::Replacement> steps;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
};

// What a finished restore says of itself once its journal is gone, kept
// until its answer has been shown (or, with no one to answer, until it
// returns): a kill, or a page closed before the answer came, leaves it for
// the next start to show, where nothing else would tell that the restore was
// done. An earlier note not yet seen is put back in its place.
class DoneRecord {
public:
    // `for_page`: the restore's answer goes to a page, and the record stays
    // until the page has shown it, however the answer fares on its way.
    explicit DoneRecord(bool for_page) : earlier_(detail::note_before_record()), for_page_(for_page) {}
    ~DoneRecord() { drop(); }
    void drop() {
        if (!kept_) return;
        kept_ = false;
        try {
            if (earlier_)
                util::write_atomic(detail::recovery_file(), *earlier_);
            else
                fs::remove(detail::recovery_file());
        } catch (const std::exception& e) {
            console_log(std::string("[backup] the restore's own record of being done could not be removed: ") + e.what());
        }
    }
    // Writes the record of `result`, which then carries the id its page
    // names when it has shown the answer. What the answer must add when the
    // record could not be written ("" when it was).
    std::string keep(RestoreResult& result) {
        std::string said = "A restore had finished, but Kivo AI or its page was closed before the answer was shown (" +
                           std::to_string(result.files) + " file" + (result.files == 1 ? "" : "s") + " restored)";
        for (const auto& note : result.notes) said += ". " + note;
        // Known as this process's own before it is on disk, so that no page
        // of this process is shown it first as a note of a start.
        if (for_page_) {
            result.shown_id = util::uuid4_hex();
            detail::await_answer_shown(said, earlier_, result.shown_id);
        }
        try {
            util::write_atomic(detail::recovery_file(), said);
            kept_ = !for_page_;
            return "";
        } catch (const std::exception& e) {
            // The restore is done and its answer says so; the user must know
            // too that a kill or a closed page before this answer is seen
            // leaves nothing to tell of it.
            console_log(std::string("[backup] the restore's record of being done could not be written: ") + e.what());
            return std::string("The restore's own record that it had finished could not be written (") + e.what() +
                   "), so if Kivo AI or this page closes before this answer is seen, the next start will not say that "
                   "the restore was done";
        }
    }
    DoneRecord(const DoneRecord&) = delete;
    DoneRecord& operator=(const DoneRecord&) = delete;

private:
    std::optional<std::string> earlier_;
    bool for_page_;
    bool kept_ = false;
};

struct StagedMember {
    std::string member;
    std::size_t index = 0;  // its place in the archive's directory
    fs::path target;
    fs::path file;  // the member's bytes, read whole and checked
    bool database = false;
    bool unchanged = false;  // a file whose bytes the live file holds already: nothing to put in
};

// What the archive's directory says will be restored, and what is left out.
struct Plan {
    std::vector<StagedMember> members;
    std::vector<std::string> foreign;  // no file of the program's
    std::vector<std::string> outside;  // names that would lead out of the data folder
    // The room SQLite needs as it puts the databases in (0 when none):
    // asked again after the safety backup, which may go to the same drive.
    std::uint64_t put_in_room = 0;
};

// The members that will be restored, with their targets. Refuses, before a
// byte is written, an archive that holds a name (or a target) twice, since
// which copy it means cannot be told, that holds a link, whose members claim
// more than may be unpacked, or that pack implausibly well. A member that is
// no file of the program's, or whose name would lead out of the data
// folder, is left out unread and named.
Plan plan(util::zip::ZipReader& zip) {
    Plan out;
    RealFolders folders;
    std::set<std::string> names;
    std::set<fs::path> targets;
    std::uint64_t total = 0;
    Written written;
    for (std::size_t index = 0; zip.next(); ++index) {
        const std::string& name = zip.name();
        if (!names.insert(name).second)
            throw ValidationError("Not restored: the backup holds " + name +
                                  " twice, so which copy it means cannot be told; nothing was changed");
        if (zip.is_link())
            throw ValidationError("Not restored: " + name +
                                  " in the backup is a link to another file, which no backup of Kivo AI holds; nothing was changed");
        // The note every archive carries for the person who opens it.
        if (name == "BACKUP_INFO.txt" || name == "data/") continue;
        const bool folder = !name.empty() && name.back() == '/';
        fs::path target = target_in(folder ? name.substr(0, name.size() - 1) : name, zip.name_has_nul(), folders);
        if (target.empty() || (!folder && !own_member(name))) {
            const bool leads_out = zip.name_has_nul() || name.starts_with("/") || name.find("..") != std::string::npos ||
                                   name.find_first_of(":\\") != std::string::npos || name.find("//") != std::string::npos ||
                                   (target.empty() && name.starts_with("data/"));
            (leads_out ? out.outside : out.foreign).push_back(zip.name_has_nul() ? name + "..." : name);
            continue;
        }
        if (folder) continue;  // a folder entry brings nothing of its own
        if (!targets.insert(target).second)
            throw ValidationError("Not restored: the backup holds " + name +
                                  " twice, so which copy it means cannot be told; nothing was changed");
        std::uint64_t size = zip.declared_size(), packed = zip.declared_packed_size();
        if (size > kRatioFloor && static_cast<double>(size) > kMostPlausibleRatio * static_cast<double>(packed))
            throw ValidationError("Not restored: " + name + " unpacks to " + megabytes(size) + " from " +
                                  std::to_string(packed / 1024) + " KB, which no backup does");
        // Compared with what is left of the bound, never added first: a zip64
        // claim near 2^64 would wrap the sum round to a small figure.
        if (size > kLargestDataFolder - total)
            throw ValidationError("Not restored: the backup unpacks to more than " + megabytes(kLargestDataFolder) +
                                  ", more than any data folder of Kivo AI holds; nothing was changed");
        total += size;
        written.staged += in_blocks(size);
        const bool database = detail::database_member(name);
        if (database) {
            std::error_code ec;
            auto live = fs::file_size(target, ec);
            if (ec) live = 0;
            written.set_aside += in_blocks(live);
            written.add_database(in_blocks(live), in_blocks(size));
        }
        out.members.push_back({name, index, target, {}, database});
    }
    if (written.largest_journal + written.growth > 0)
        out.put_in_room = room_needed(Written{.largest_journal = written.largest_journal, .growth = written.growth});
    const std::uint64_t needed = room_needed(written), room = room_on_drive();
    if (needed > room)
        throw ValidationError("Not restored: the restore needs " + needed_text(needed) +
                              " free on the data folder's drive (the backup's files unpacked, copies of the databases it "
                              "replaces, SQLite's journal as it puts them in and a little to spare), and the drive has " +
                              free_text(room) + " free; nothing was changed");
    return out;
}

constexpr const char* kInboxMembers = "data/json_inbox/";

// The inbox items left out, each with its reason, the first few only: an
// archive may hold thousands of them.
void add_inbox_notes(const std::vector<std::string>& inbox, std::vector<std::string>& notes) {
    constexpr std::size_t kNamed = 10;
    notes.insert(notes.end(), inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(std::min(inbox.size(), kNamed)));
    if (inbox.size() == kNamed + 1) notes.push_back("1 more Inbox item was left out, not one the Inbox could have kept");
    if (inbox.size() > kNamed + 1)
        notes.push_back(std::to_string(inbox.size() - kNamed) + " more Inbox items were left out, each not one the Inbox could have kept");
}

// Refuses a restore while the old content of a file still waits beside it
// from one that was cut short: this restore would take that copy for its
// own and remove it at its end, though it is the only one.
void refuse_over_waiting_content() {
    std::vector<std::string> waiting = detail::waiting_asides();
    if (waiting.empty()) return;
    throw ValidationError(left_out_note(
        "Not restored: a restore that was cut short left what these files held before beside them as "
        "<name>.before-restore.tmp, while the databases may already hold that restore's content, so putting them "
        "back would mix old and new - move them out of the program folder, then restore again (the safety backup "
        "whose name holds \"before_restore\" brings back the data as it was before that restore): ",
        waiting));
}

// A file member no larger than this that is as large as its live file is
// read into memory and compared with it first.
constexpr std::uint64_t kComparedBytes = 1u << 20;

// Whether the member `m` may be compared with its live file: a plain file
// (no database, whose image differs from the live one anyway) of the same
// size, small enough to hold in memory.
bool comparable(const StagedMember& m, std::uint64_t claimed) {
    if (m.database || claimed > kComparedBytes) return false;
    std::error_code ec;
    auto status = fs::symlink_status(m.target, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    auto size = fs::file_size(m.target, ec);
    return !ec && size == claimed;
}

// Whether the live file at `target` holds exactly `bytes`. A restore of an
// archive much like the data folder (the usual case, with thousands of inbox
// items) then journals and puts in only what differs.
bool live_holds(const fs::path& target, const std::string& bytes) {
    // The restore's own look, on a reader thread of its: no save's read to
    // note (thousands of inbox items are compared).
    const config::RestoreRun restoring;
    try {
        auto live = util::read_file(target);
        return live && *live == bytes;
    } catch (const std::exception&) {
        return false;  // a live file that cannot be read is replaced like any other
    }
}

// Writes `piece` on to the staging file `out`; std::system_error when it
// will not take it.
void stage_piece(std::ofstream& out, std::string_view piece, const fs::path& file) {
    if (!out.write(piece.data(), static_cast<std::streamsize>(piece.size())))
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + util::path_text(file));
}

// Reads the planned member `m` (the current member of `zip`) into the
// staging folder as `file`; the CRC is checked at its end and it may hold no
// more than the directory said. A database must pass its check
// (check_database) whatever is on disk.
void stage_member(util::zip::ZipReader& zip, StagedMember& m, const fs::path& file) {
    std::uint64_t claimed = zip.declared_size(), written = 0;
    const bool compared = comparable(m, claimed);
    std::string bytes;  // the whole member, when it is compared with its live file
    auto take = [&](std::string_view piece) {
        written += piece.size();
        if (written > claimed) throw util::zip::ZipError("Bad zip file: " + m.member + " holds more than its directory says");
    };
    if (compared) {
        zip.read([&](std::string_view piece) {
            take(piece);
            bytes.append(piece);
        });
        if (live_holds(m.target, bytes)) {
            m.unchanged = true;
            return;
        }
    }
    m.file = file;
    std::ofstream out(m.file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno ? errno : EACCES, std::generic_category(), "cannot write " + util::path_text(m.file));
    if (compared)
        stage_piece(out, bytes, m.file);
    else
        zip.read([&](std::string_view piece) {
            take(piece);
            stage_piece(out, piece, m.file);
        });
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + util::path_text(m.file));
    if (m.database) {
        try {
            detail::mark_rollback_journal(m.file);
        } catch (const std::system_error&) {
            // Too short to be a database: the check below says so.
        }
        detail::check_database(m.member, m.file);
    }
}

// How many runs of members are staged side by side: an archive of thousands
// of inbox items spends its time making small files, each waiting on the
// file system, and unpacking them; a few readers of the archive overlap that.
constexpr std::size_t kStagingRuns = 4;
// Below this many members a run is not worth a reader of its own.
constexpr std::size_t kMembersPerRun = 256;

// What the archive's directory says will be restored (plan).
Plan plan_archive(const fs::path& archive) {
    util::zip::ZipReader directory(archive);
    return plan(directory);
}

// Reads every planned member into the staging folder (stage_member), in a
// few runs of consecutive members, each through a reader of its own.
void stage_archive(const fs::path& archive, std::vector<StagedMember>& members, const fs::path& staging) {
    const std::size_t runs = std::clamp<std::size_t>(members.size() / kMembersPerRun, 1, kStagingRuns);
    // A run that fails stops the others at their next member.
    std::atomic<bool> failed{false};
    util::for_each_index(runs, static_cast<unsigned>(runs), [&](std::size_t run) {
        const std::size_t first = members.size() * run / runs, last = members.size() * (run + 1) / runs;
        // A walk of the directory in its order: looking each member up by
        // name would read the directory from its start once per member.
        util::zip::ZipReader zip(archive);
        std::size_t at = 0;
        try {
            for (std::size_t i = first; i < last && !failed; ++i) {
                StagedMember& m = members[i];
                bool found = false;
                while (!found && zip.next()) found = at++ == m.index;
                if (!found) throw util::zip::ZipError("Bad zip file: cannot find " + m.member);
                stage_member(zip, m, staging / ("m" + std::to_string(i)));
            }
        } catch (...) {
            failed = true;
            throw;
        }
    });
}

// What the check of one staged inbox item found.
struct InboxCheck {
    bool passes = false;
    std::vector<std::string> notes;
};

// The bytes of inbox items checked at once. An item is read and parsed
// whole, and its parse takes many times its text (a list of small numbers,
// sixteen bytes an element), so thousands of small items share the threads
// while a large one is checked beside few others, and one past the budget
// alone: what a restore holds then is bounded by its largest item, however
// many the archive has.
constexpr std::uint64_t kInboxBytesAtOnce = 16ull << 20;

// A share of kInboxBytesAtOnce, waited for until it is free and given back
// when the holder ends.
class InboxBudget {
public:
    class Share {
    public:
        Share(InboxBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(std::min(bytes, kInboxBytesAtOnce)) {
            std::unique_lock<std::mutex> hold(budget_.mu_);
            budget_.freed_.wait(hold, [&] { return budget_.left_ >= bytes_; });
            budget_.left_ -= bytes_;
        }
        ~Share() {
            {
                std::lock_guard<std::mutex> hold(budget_.mu_);
                budget_.left_ += bytes_;
            }
            budget_.freed_.notify_all();
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

    private:
        InboxBudget& budget_;
        std::uint64_t bytes_;
    };

private:
    std::mutex mu_;
    std::condition_variable freed_;
    std::uint64_t left_ = kInboxBytesAtOnce;
};

// The staged inbox items among `members` checked as the inbox checks a
// delivery, each on its own (it reads only its own staged file), so a few
// threads share thousands of them within the byte budget above; the others
// are left to the caller.
std::vector<InboxCheck> check_inbox_items(const std::vector<StagedMember>& members, const config::Config& cfg) {
    std::vector<InboxCheck> out(members.size());
    InboxBudget budget;
    util::for_each_index(members.size(), util::kDiskThreads, [&](std::size_t i) {
        const StagedMember& m = members[i];
        if (m.unchanged || !m.member.starts_with(kInboxMembers)) return;
        std::error_code ec;
        const std::uint64_t size = fs::file_size(m.file, ec);
        InboxBudget::Share share(budget, ec ? kInboxBytesAtOnce : size);
        out[i].passes = detail::check_staged(m.member, m.file, cfg, out[i].notes);
    });
    return out;
}

// The databases the restore will replace, each copied aside first through
// SQLite (one committed state, marked as a plain file), so a failure later
// can put it back. The safety backup stores these same copies.
// A live database SQLite cannot read (damaged, cut, or no database at all)
// is copied as plain bytes instead and named in `plain`: it has no WAL worth
// keeping, and a restore is what it needs.
std::map<fs::path, fs::path> copy_aside(const std::vector<StagedMember>& members, const fs::path& staging,
                                        std::map<fs::path, std::string>& plain) {
    std::map<fs::path, fs::path> copies;
    for (size_t i = 0; i < members.size(); ++i) {
        const StagedMember& m = members[i];
        std::error_code ec;
        if (!m.database || !fs::is_regular_file(m.target, ec)) continue;
        fs::path copy = staging / ("aside" + std::to_string(i));
        try {
            detail::snapshot_into(m.target, copy);
        } catch (const util::sql::SqlError& e) {
            if ((e.code & 0xff) != SQLITE_NOTADB && (e.code & 0xff) != SQLITE_CORRUPT)
                throw util::sql::SqlError(e.code, detail::nothing_restored(m.member + " could not be copied aside first: " +
                                                                            e.what()));
            for (const char* side : {"", "-journal", "-wal", "-shm"}) {
                fs::path p = copy;
                p += side;
                fs::remove(p, ec);
            }
            fs::copy_file(m.target, copy);
            copies[m.target] = copy;
            plain[m.target] = m.member + " could not be read as a database (" + e.what() +
                              "), so it was replaced as a plain file; the safety backup holds it as it was";
            continue;
        }
        detail::mark_rollback_journal(copy);
        copies[m.target] = copy;
    }
    return copies;
}

// The members in the order they go in: the databases first (each one
// committed change through SQLite), then the files, each with where its old
// content waits.
std::vector<detail::Replacement> replacements(const std::vector<StagedMember>& members,
                                              const std::map<fs::path, fs::path>& copies,
                                              const std::map<fs::path, std::string>& plain) {
    std::vector<detail::Replacement> steps;
    for (bool databases : {true, false}) {
        for (const auto& m : members) {
            if (m.database != databases || m.unchanged) continue;
            detail::Replacement r{m.member, m.target, m.file, {}, m.database, false};
            if (m.database) {
                auto copy = copies.find(m.target);
                if (copy != copies.end()) r.aside = copy->second;
                r.existed = copy != copies.end();
                r.plain = plain.count(m.target) > 0;
            } else {
                std::error_code ec;
                r.existed = fs::exists(fs::symlink_status(m.target, ec));
            }
            steps.push_back(std::move(r));
        }
    }
    return steps;
}

// A restore's safety backup written on a thread of its own while the
// archive is staged. keep() waits for it and records it as a backup run;
// a restore that ends any other way waits for it too and removes what it
// wrote, so a refused restore leaves no safety backup behind.
class SafetyWrite {
public:
    SafetyWrite(const config::Config& cfg, std::string tag, const detail::SafetyRun& run)
        : cfg_(cfg), tag_(std::move(tag)), run_(run) {
        try {
            thread_ = std::thread([this] { write(); });
        } catch (const std::system_error&) {
            write();  // no thread to be had: written here, before the staging
        }
    }
    ~SafetyWrite() {
        wait();
        if (kept_ || !written_) return;
        for (const auto& archive : written_->result.saved_to) {
            std::error_code ec;
            fs::remove(util::path_from_text(archive), ec);
        }
    }
    BackupResult keep() {
        wait();
        if (failure_) std::rethrow_exception(failure_);
        kept_ = true;
        std::lock_guard<std::mutex> hold(detail::run_lock());
        detail::publish_run(cfg_, *written_, run_.spare);
        return written_->result;
    }
    SafetyWrite(const SafetyWrite&) = delete;
    SafetyWrite& operator=(const SafetyWrite&) = delete;

private:
    void write() {
        try {
            std::lock_guard<std::mutex> hold(detail::run_lock());
            written_ = detail::write_run(cfg_, tag_, &run_);
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    void wait() {
        if (thread_.joinable()) thread_.join();
    }
    const config::Config& cfg_;
    std::string tag_;
    const detail::SafetyRun& run_;
    std::optional<detail::WrittenRun> written_;
    std::exception_ptr failure_;
    bool kept_ = false;
    std::thread thread_;
};

}  // namespace

Json BackupListing::to_json() const {
    Json j = Json::object();
    j["folders"] = folders;
    j["warning"] = warning;
    j["last"] = last ? Json(*last) : Json(nullptr);
    j["last_error"] = last_error ? Json(*last_error) : Json(nullptr);
    Json list = Json::array();
    for (const auto& a : items) {
        Json e = Json::object();
        e["name"] = a.name;
        e["path"] = a.path;
        e["folder"] = a.folder;
        e["size"] = a.size;
        e["time"] = a.time;
        list.push_back(std::move(e));
    }
    j["items"] = std::move(list);
    j["has_records"] = has_records;
    return j;
}

BackupListing listing(const config::Config& cfg) {
    BackupListing out;
    FolderChoice choice = folders(cfg);
    out.folders = choice.folders;
    out.warning = choice.warning;
    for (const auto& folder : choice.folders) {
        try {
            fs::path dir = util::path_from_text(folder);
            for (const auto& entry : fs::directory_iterator(dir)) {
                std::string name = util::path_text(entry.path().filename());
                if (!name.starts_with(kPrefix) || !name.ends_with(".zip")) continue;
                fs::path p = dir / entry.path().filename();
                auto mtime = platform::modified_seconds(p);
                if (!mtime) break;  // vanished: the rest of this folder is left out
                std::uint64_t size = fs::file_size(p);
                out.items.push_back({name, util::path_text(p), folder, size, time_text(*mtime)});
            }
        } catch (const std::system_error&) {
            // A folder that cannot be read shows nothing more; the next follows.
        }
    }
    std::stable_sort(out.items.begin(), out.items.end(),
                     [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.time > b.time; });
    BackupState s = state();
    out.last = s.last;
    out.last_error = s.last_error;
    out.has_records = has_records();
    return out;
}

fs::path restore_target(const std::string& member, bool has_nul) {
    RealFolders folders;
    return target_in(member, has_nul, folders);
}

namespace {

fs::path target_in(const std::string& member, bool has_nul, RealFolders& folders) {
    if (has_nul || member.empty() || member.back() == '/') return {};
    if (member == "config.ini") return config::base_dir() / "config.ini";
    if (!member.starts_with("data/")) return {};
    const fs::path data = config::data_dir();
    fs::path target = data;
    for (const auto& part : util::split(member.substr(5), "/")) {
        // Anything that could step out of the data folder or name another
        // drive or root is refused, like "..".
        if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string(":\\\0", 3)) != std::string::npos)
            return {};
        target /= util::path_from_text(part);
    }
    // Through links already in the data folder, the file must still land in it.
    fs::path real = folders.real(target);
    if (real.empty() || folders.root.empty() || !under(real, folders.root)) return {};
    return target;
}

}  // namespace

namespace {

// The restore's turn of the count of restores (detail::count_restore): once
// armed, taken at now() or, when the restore ends early, as it ends.
class RestoreCounted {
public:
    RestoreCounted() = default;
    ~RestoreCounted() { now(); }
    RestoreCounted(const RestoreCounted&) = delete;
    RestoreCounted& operator=(const RestoreCounted&) = delete;
    void arm() { armed_ = true; }
    void now() {
        if (armed_) detail::count_restore();
        armed_ = false;
    }

private:
    bool armed_ = false;
};

RestoreResult restore_listed(const config::Config& cfg, const std::string& path,
                             const std::function<void(const RestoreResult&)>& answer, RestoreCounted& counted,
                             bool& replacing);

}  // namespace

RestoreResult restore(const config::Config& cfg, const std::string& path,
                      const std::function<void(const RestoreResult&)>& answer) {
    // One restore or backup of the program folder at a time: a second one,
    // from this process or another, is refused at once.
    std::unique_ptr<platform::FileLock> lock = detail::try_folder_lock();
    if (!lock) throw ValidationError(detail::kBusy);
    // What this thread writes of the files it replaces is the restore's own.
    const config::RestoreRun restoring;
    // A save of a file the restore replaces holds this one only while it
    // writes; once the restore has it, saves are refused until it ends.
    std::unique_ptr<platform::FileLock> settings_held;
    for (int tries = 0; !(settings_held = config::try_restore_lock()); ++tries) {
        if (tries == 50) throw ValidationError(detail::kBusy);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Counted before the lock goes, whichever way the restore ends once it
    // may have replaced a file.
    RestoreCounted counted;
    BackupListing list = listing(cfg);
    bool known = std::any_of(list.items.begin(), list.items.end(), [&](const ArchiveEntry& a) { return a.path == path; });
    if (!known) throw ValidationError("Backup file not found");
    bool replacing = false;
    try {
        return restore_listed(cfg, path, answer, counted, replacing);
    } catch (...) {
        // Until the first file goes in, whatever stopped the restore, the
        // user must hear that the data is as it was.
        if (!replacing) detail::refuse_unchanged();
        throw;
    }
}

namespace {

// The restore of a listed archive, for a caller that holds the folder and
// the settings; `replacing` is set once a file may be replaced.
RestoreResult restore_listed(const config::Config& cfg, const std::string& path,
                             const std::function<void(const RestoreResult&)>& answer, RestoreCounted& counted,
                             bool& replacing) {
    // Every member is read, checked and staged before anything live changes:
    // a damaged, cut or oversized archive ends here with nothing changed.
    RestoreResult result;
    // A restore a kill cut short is settled first: its staging folder holds
    // the only record of what it had changed.
    if (auto earlier = detail::settle_cut_restore({})) {
        if (detail::present(config::data_dir() / detail::kStagingFolder))
            throw std::system_error(EBUSY, std::generic_category(), "Not restored: " + *earlier);
        result.notes.push_back(*earlier);
    }
    refuse_over_waiting_content();
    // What this restore says of the backup starts here.
    const std::size_t first_own_note = result.notes.size();
    DoneRecord done(static_cast<bool>(answer));
    Staging staging;
    const fs::path archive = util::path_from_text(path);
    Plan staged = plan_archive(archive);
    if (staged.members.empty() && staged.outside.empty() && staged.foreign.empty())
        throw ValidationError("Not restored: this backup holds nothing to restore (no file of Kivo AI's); nothing was changed");

    // The safety backup is written while the archive is read and checked:
    // under a name of its own, so it can never take the place of the archive
    // being restored, and it never prunes that archive either. The databases
    // the restore would replace are copied aside first and stored as copied.
    // A restore refused before anything is replaced takes it back unseen.
    std::map<fs::path, std::string> plain;
    detail::SafetyRun run{util::path_text(archive.filename()), copy_aside(staged.members, staging.dir, plain)};
    SafetyWrite safety_write(cfg, "before_restore_" + detail::local_now("%Y-%m-%d_%H%M%S"), run);

    stage_archive(archive, staged.members, staging.dir);
    if (!staged.outside.empty())
        result.notes.push_back(left_out_note("Left out as names that would lead outside the data folder: ", staged.outside));
    if (!staged.foreign.empty())
        result.notes.push_back(left_out_note("Left out as no file of Kivo AI's: ", staged.foreign));
    // A member its live file holds already changes nothing: it is neither
    // checked again nor put in, and counts as restored.
    std::vector<StagedMember> kept;
    std::vector<std::string> inbox_notes;
    const std::vector<InboxCheck> inbox = check_inbox_items(staged.members, cfg);
    for (std::size_t i = 0; i < staged.members.size(); ++i) {
        StagedMember& m = staged.members[i];
        bool passes = m.unchanged;
        if (!passes && m.member.starts_with(kInboxMembers)) {
            passes = inbox[i].passes;
            inbox_notes.insert(inbox_notes.end(), inbox[i].notes.begin(), inbox[i].notes.end());
        } else if (!passes) {
            passes = detail::check_staged(m.member, m.file, cfg, result.notes);
        }
        if (passes) kept.push_back(std::move(m));
    }
    add_inbox_notes(inbox_notes, result.notes);

    // Whole on the disk before anything is replaced.
    BackupResult safety = safety_write.keep();
    result.safety = safety.saved_to;
    // The restore goes on without it, but the user must know that the data
    // as it was is then kept nowhere (or in fewer places than asked).
    if (safety.error) {
        result.notes.push_back(safety.saved_to.empty()
                                   ? "No safety backup could be written before the restore (" + *safety.error +
                                         "), so the data as it was before is not kept anywhere"
                                   : "The safety backup could not be written to " + *safety.error + "; it was written to " +
                                         util::join(safety.saved_to, ", "));
    }

    // The safety backup may have taken the room the databases need to go in.
    if (const std::uint64_t room = room_on_drive(); room < staged.put_in_room)
        throw ValidationError(detail::nothing_restored(
            "putting the backup's databases in needs " + needed_text(staged.put_in_room) +
            " free on the data folder's drive, and after the safety backup it has " + free_text(room) + " free" +
            (safety.saved_to.empty() ? std::string() : " (the safety backup " + safety.saved_to.front() + " is kept)")));

    // Attempts whose outcome Tally has not told stay open, and what is known
    // to be in Tally stays known, whatever the archive holds: a rewound note
    // or register would let such a voucher go to Tally twice.
    std::string after_all_in;
    bool all_in = false;
    std::vector<std::string> said_of_backup(result.notes.begin() + static_cast<std::ptrdiff_t>(first_own_note), result.notes.end());
    for (const auto& [target, note] : plain) said_of_backup.push_back(note);
    staging.steps = replacements(kept, run.copies, plain);
    // Marked before anything is replaced too: a save that reads while the
    // files go in notes this mark, which the one at the end moves on.
    detail::after_step("checked");
    detail::count_restore_or_refuse();
    counted.arm();
    replacing = true;
    try {
        for (auto& line : posting::keep_known_across([&] {
                 after_all_in = detail::put_in_place(staging.dir, staging.steps, safety.saved_to, said_of_backup);
                 all_in = true;
                 staging.finished = true;
             }))
            result.notes.push_back(std::move(line));
    } catch (const std::exception& e) {
        // Once every member is in, the restore is done: the notes were
        // carried into the restored files before that, so a failing write of
        // them afterwards loses nothing the files need.
        if (!all_in) throw;
        result.notes.push_back(std::string("Every file holds the backup's content, but the notes of entries sent to "
                                           "Tally could not be written again afterwards (") + e.what() + ")");
    }
    // A save that read its file before the files went in is refused from
    // here on, also while the old content is still being removed.
    counted.now();
    if (!after_all_in.empty()) result.notes.push_back(after_all_in);
    for (const auto& [target, note] : plain) result.notes.push_back(note);
    result.files = static_cast<int>(kept.size());
    if (all_in) {
        if (std::string unkept = done.keep(result); !unkept.empty()) result.notes.push_back(std::move(unkept));
    }
    // The user hears the outcome first: the old content left beside
    // thousands of replaced files takes a while to remove on a drive that
    // trims freed blocks at once, and the restore is done without it. The
    // folder stays held until it has gone; a kill before then leaves the
    // journal that says "done", and the next start removes the rest. The
    // record of being done stays until the page has shown the answer: bytes
    // handed to the socket may never reach a page that was closed.
    if (answer) answer(result);
    return result;
}

}  // namespace

void set_restore_bound(std::optional<std::uint64_t> bytes) {
    std::lock_guard g(bound_lock());
    bound_override() = bytes;
}

}  // namespace zandrel::backup
