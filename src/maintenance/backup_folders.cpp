// Where backups go: the configured folders that can be written, else
// "Kivo_AI_Backup" on another drive than the program's, else the program
// folder's "backup" with a warning; the PC label; the module's state.
#include <atomic>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "maintenance/backup_detail.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/machine.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::backup {

namespace {

std::mutex& state_mu() {
    static std::mutex m;
    return m;
}
BackupState& state_value() {
    static BackupState s;
    return s;
}
// A finished restore's record of being done while its answer waits to be
// shown by the page (under state_mu): the record's text in the recovery file
// and the note it stands over, which comes back once the page has shown it.
struct AwaitedAnswer {
    std::string record;
    std::optional<std::string> earlier;
    std::string id;  // given with the restore's answer, by which its page says it showed that answer
};
std::optional<AwaitedAnswer>& awaited() {
    static std::optional<AwaitedAnswer> a;
    return a;
}

struct CachedChoice {
    std::string key;
    double at = 0;
    FolderChoice choice;
};
std::mutex& cache_mu() {
    static std::mutex m;
    return m;
}
std::optional<CachedChoice>& cache() {
    static std::optional<CachedChoice> c;
    return c;
}

std::vector<std::string> wanted_folders(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& piece : util::split(text, ",")) {
        std::string f = util::trim(piece);
        if (!f.empty()) out.push_back(f);
    }
    return out;
}

}  // namespace

namespace detail {

std::mutex& run_lock() {
    static std::mutex m;
    return m;
}
void set_last(const std::string& when) {
    std::lock_guard<std::mutex> g(state_mu());
    state_value().last = when;
}
void set_last_error(const std::optional<std::string>& error) {
    std::lock_guard<std::mutex> g(state_mu());
    state_value().last_error = error;
}
void set_last_mtime(double when) {
    std::lock_guard<std::mutex> g(state_mu());
    state_value().last_mtime = when;
}
// What a start did about a cut restore waits in this file until the user has
// seen it in the web app: the start that did it may be a command that shows
// no page, and the next start has nothing of its own to say.
fs::path recovery_file() { return config::data_dir() / "restore_recovery.txt"; }

std::atomic<std::uint64_t>& recovery_counter() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

void set_recovery(const std::string& said) {
    {
        std::lock_guard<std::mutex> g(state_mu());
        state_value().recovery = said;
    }
    recovery_counter().fetch_add(1, std::memory_order_acq_rel);
    try {
        util::write_atomic(recovery_file(), said);
    } catch (const std::system_error& e) {
        console_log(std::string("[backup] what the restore's recovery did could not be kept: ") + e.what());
    }
}

std::optional<std::string> note_before_record() {
    {
        std::lock_guard<std::mutex> g(state_mu());
        if (awaited()) return awaited()->earlier;
    }
    return util::read_file(recovery_file());
}

void await_answer_shown(const std::string& record, std::optional<std::string> earlier, const std::string& id) {
    std::lock_guard<std::mutex> g(state_mu());
    awaited() = AwaitedAnswer{record, std::move(earlier), id};
}


std::unique_ptr<platform::FileLock> try_folder_lock() {
    std::error_code ec;
    fs::create_directories(config::data_dir(), ec);
    return platform::FileLock::try_take(config::data_dir() / ".backup.lock");
}
std::string local_now(const char* fmt) { return util::local_time_text(fmt, util::now()); }

}  // namespace detail

BackupState state() {
    BackupState s;
    std::optional<AwaitedAnswer> answer;
    {
        std::lock_guard<std::mutex> g(state_mu());
        s = state_value();
        answer = awaited();
    }
    if (!s.recovery) s.recovery = util::read_file(detail::recovery_file());
    // A record of this process's own restore is for the next start: here
    // its answer is on the page, or on its way there.
    if (answer && s.recovery == answer->record) s.recovery = answer->earlier;
    return s;
}

void recovery_seen() {
    bool answer_awaited = false;
    {
        std::lock_guard<std::mutex> g(state_mu());
        state_value().recovery.reset();
        if (awaited()) {
            awaited()->earlier.reset();
            answer_awaited = true;
        }
    }
    // The file then holds the restore's record, which stays until its answer is shown.
    if (!answer_awaited) {
        std::error_code ec;
        fs::remove(detail::recovery_file(), ec);
    }
    detail::recovery_counter().fetch_add(1, std::memory_order_acq_rel);
}

void answer_shown(const std::optional<std::string>& id) {
    std::optional<AwaitedAnswer> answer;
    {
        std::lock_guard<std::mutex> g(state_mu());
        // Another page's word, or that of a page from before answers were
        // named, may come before the restore's own page has shown its answer:
        // only the page that names the answer takes its record. A record
        // left so is told once more at the next start, which is true.
        if (!awaited() || !id || *id != awaited()->id) return;
        answer.swap(awaited());
    }
    if (!answer) return;
    try {
        // Only the record goes: a start or a restore since may have written
        // a note of its own over it.
        if (util::read_file(detail::recovery_file()) != answer->record) return;
        if (answer->earlier)
            util::write_atomic(detail::recovery_file(), *answer->earlier);
        else
            fs::remove(detail::recovery_file());
    } catch (const std::exception& e) {
        // Kept, the record is said once more at the next start: the user
        // hears of the restore twice, never not at all.
        console_log(std::string("[backup] the restore's record of being done could not be removed: ") + e.what());
    }
}

std::uint64_t recovery_changes() { return detail::recovery_counter().load(std::memory_order_acquire); }

bool could_write(const std::string& folder) {
    if (folder.find('\0') != std::string::npos) throw std::invalid_argument("a folder name holds a NUL character");
    try {
        // The nearest folder that exists decides: a missing one would be
        // made inside it.
        fs::path dir = fs::absolute(util::path_from_text(folder));
        std::error_code ec;
        while (!fs::exists(dir, ec)) {
            if (!dir.has_relative_path()) return false;
            dir = dir.parent_path();
        }
        return fs::is_directory(dir, ec) && platform::is_writable(dir);
    } catch (const std::system_error&) {
        return false;
    }
}

void reset_state() {
    {
        std::lock_guard<std::mutex> g(state_mu());
        state_value() = BackupState{};
        awaited().reset();
    }
    forget_folder_choice();
}

std::string pc_label_of(const std::string& network_name) {
    std::string out;
    for (char c : network_name) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) out += c;
        if (out.size() == 30) break;
    }
    return out.empty() ? "PC" : out;
}

std::string pc_label() { return pc_label_of(platform::network_name()); }

bool writable(const std::string& folder) {
    // A text that is no path at all (a NUL inside) is the caller's fault, not
    // an unwritable folder.
    if (folder.find('\0') != std::string::npos) throw std::invalid_argument("a folder name holds a NUL character");
    try {
        fs::path dir = util::path_from_text(folder);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return false;
        fs::path probe = dir / ".kivo_test";
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (!out || !(out << "ok") || !out.flush()) return false;
        }
        fs::remove(probe, ec);
        return !ec;
    } catch (const std::system_error&) {
        return false;
    }
}

FolderChoice choose_folders(const config::Config& cfg) {
    std::vector<std::string> wanted = wanted_folders(cfg.backup_folder.get());
    std::string warning;
    if (!wanted.empty()) {
        std::vector<std::string> usable, failed;
        // A folder inside the data folder (one set before the settings
        // refused it) would lose its archives to the next restore.
        for (const auto& w : wanted)
            if (!appsettings::inside_data_folder(w) && writable(w)) usable.push_back(w);
        for (const auto& w : wanted)
            if (std::find(usable.begin(), usable.end(), w) == usable.end()) failed.push_back(w);
        if (!failed.empty()) warning = "Cannot write to: " + util::join(failed, ", ");
        if (!usable.empty()) return {usable, warning};
    }
    std::string program_drive = platform::drive_of(fs::absolute(config::base_dir()));
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        std::string drive = std::string(1, letter) + ":";
        if (drive == program_drive) continue;
        auto root = platform::drive_root(letter);
        std::error_code ec;
        if (!root || !fs::is_directory(*root, ec)) continue;
        std::string candidate = util::path_text(*root / "Kivo_AI_Backup");
        if (writable(candidate)) return {{candidate}, warning};
    }
    std::string fallback = util::path_text(config::base_dir() / "backup");
    writable(fallback);
    return {{fallback}, warning.empty() ? kSameDriveWarning : warning + " " + kSameDriveWarning};
}

FolderChoice folders(const config::Config& cfg) {
    std::string key = cfg.backup_folder.get();
    {
        std::lock_guard<std::mutex> g(cache_mu());
        auto& c = cache();
        if (c && c->key == key && util::now_seconds() - c->at < kFolderCacheSeconds) return c->choice;
    }
    FolderChoice choice = choose_folders(cfg);
    std::lock_guard<std::mutex> g(cache_mu());
    cache() = CachedChoice{key, util::now_seconds(), choice};
    return choice;
}

void forget_folder_choice() {
    std::lock_guard<std::mutex> g(cache_mu());
    cache().reset();
}

}  // namespace zandrel::backup
