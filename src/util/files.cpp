/*
 * Reads and replaces small state files, appends to logs and takes stamps that tell whether a file
 * changed. Whole-file saves go through write_atomic, which asks the installed guard for a hold,
 * writes a sibling ".tmp" file, renames it over the target and then raises the local write
 * counter. Reads tell the installed watch first, and a JSON state that cannot be parsed is renamed
 * out of the way. The guard and watch share one mutex-protected slot and are called from copies
 * after the mutex is released.
 */
#include "util/files.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/files.hpp"
#include "util/dates.hpp"

namespace zandrel::util {

// u8string() gives char8_t, a type of its own in C++20, so the bytes are copied one for one into a
// plain string.
std::string path_text(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path path_from_text(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {
struct Watchers {
    std::mutex lock;
    SaveGuard guard;
    ReadWatch read;
};
Watchers& watchers() {
    static Watchers w;
    return w;
}
ReadWatch read_watch() {
    std::lock_guard g(watchers().lock);
    return watchers().read;
}
// The guard is copied in its own scope so that the mutex is free when it runs: a guard that reads
// a file comes back to this non-recursive mutex and would otherwise deadlock.
std::shared_ptr<void> guard_of(const fs::path& path, SaveHold how) {
    SaveGuard guard;
    {
        std::lock_guard g(watchers().lock);
        guard = watchers().guard;
    }
    return guard ? guard(path, how) : nullptr;
}
}  // namespace

void set_save_guard(SaveGuard guard, ReadWatch watch) {
    std::lock_guard g(watchers().lock);
    watchers().guard = std::move(guard);
    watchers().read = std::move(watch);
}

// A write_atomic made while this pointer is kept asks the guard again for the same path, so a
// guard must be able to grant the nested hold.
std::shared_ptr<void> hold_for_save(const fs::path& path) { return guard_of(path, SaveHold::read_and_write); }

std::optional<std::string> read_file(const fs::path& path) {
    // Told before the file is opened: what it then reads is at least as new
    // as what the watch noted.
    if (const ReadWatch watch = read_watch()) watch(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // An empty file gives an empty string, not nullopt: inserting no characters sets the fail bit
    // on ss, not on in.
    return ss.str();
}

void write_atomic(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
    // Taken outside the try, so a refusal leaves without touching any ".tmp", and the hold
    // outlasts both the rename and the clean-up.
    const std::shared_ptr<void> held = guard_of(path, SaveHold::write);
    fs::path tmp = path;
    tmp += ".tmp";
    try {
        platform::write_file_durably(tmp, bytes, mode);
        platform::rename_over(tmp, path);
        note_local_write();
    } catch (...) {
        // The target is untouched; the half-made copy goes.
        std::error_code ec;
        // The error code form keeps a failed removal from replacing the exception being rethrown.
        fs::remove(tmp, ec);
        throw;
    }
}

void append_to_log(const fs::path& path, std::string_view bytes, bool durable) {
    const std::shared_ptr<void> held = guard_of(path, SaveHold::append);
    platform::append_to_file(path, bytes, durable);
}

void write_json_state(const fs::path& path, const Json& value) { write_atomic(path, dump(value, kIndent1)); }

fs::path keep_aside(const fs::path& path) {
    const std::string stamp = ".bad-" + local_time_text("%Y%m%d-%H%M%S");
    fs::path bad = path;
    bad += stamp;
    std::error_code ec;
    for (int i = 2; fs::exists(bad, ec); ++i) {
        // Rebuilt from path each round so suffixes do not pile up: a second file in the same
        // second ends in "-2", a third in "-3".
        bad = path;
        bad += stamp + "-" + std::to_string(i);
    }
    fs::rename(path, bad);
    return bad;
}

std::optional<Json> read_json_state(const fs::path& path, const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto text = read_file(path);
    Json v = text ? parse_or_discarded(*text) : Json(Json::value_t::discarded);
    if (!v.is_discarded()) return v;
    fs::path bad = path;
    bad += ".bad";
    if (fs::exists(bad, ec)) {
        bad = path;
        bad += ".bad-" + local_time_text("%Y%m%d-%H%M%S");
    }
    fs::rename(path, bad, ec);
    if (log) log("kept an unreadable " + path.filename().string() + " aside as " + bad.filename().string());
    return std::nullopt;
}

namespace {
std::atomic<std::uint64_t> g_local_writes{0};
}  // namespace

std::uint64_t local_writes() noexcept { return g_local_writes.load(std::memory_order_acquire); }
void note_local_write() noexcept { g_local_writes.fetch_add(1, std::memory_order_acq_rel); }

FileStamp file_stamp(const fs::path& path) noexcept {
    // One question to the file system: the status record asks this of a
    // dozen files on every call.
    auto got = platform::size_and_write(path);
    if (!got) return {};
    FileStamp out;
    out.present = true;
    out.size = got->size;
    out.written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(got->written_ns)));
    return out;
}

std::string stamps_text(const std::vector<fs::path>& files) {
    std::string out;
    for (const auto& f : files) {
        const FileStamp s = file_stamp(f);
        // Paths are not in the text, so only texts of the same list in the same order compare: a
        // 12-byte file and an absent one give "12@<ticks>;-;".
        out += s.present ? std::to_string(s.size) + "@" + std::to_string(s.written.time_since_epoch().count()) : "-";
        out += ';';
    }
    return out;
}

bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken) {
    return !stamp.present || stamp.written + std::chrono::seconds(2) <= taken;
}

}  // namespace zandrel::util
