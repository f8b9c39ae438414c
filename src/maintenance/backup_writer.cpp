// One backup run: an archive of the file list into every backup folder,
// written under ".part" and renamed, then the old dated archives pruned.
#include <algorithm>
#include <fstream>
#include <system_error>

#include "core/config.hpp"
#include "core/secret.hpp"
#include "entries/attempts.hpp"
#include "maintenance/backup_detail.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/machine.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/regex.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"
#include "util/zip.hpp"

namespace zandrel::backup {

namespace {

constexpr size_t kPiece = 65536;

// Every line of `section` (any repeat of it) that the reader takes as `key`
// loses its value unless that is the protected form; `section` empty: any
// section.
std::string blank_in_section(const std::string& text, const std::string& section, const std::string& key) {
    std::string out;
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t stop = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(pos, stop - pos);
        if (auto heading = config::ini_section_of(line)) {
            current = *heading;
        } else if (section.empty() || current == section) {
            auto spelled = config::ini_key_of(line);
            if (spelled && util::lower(*spelled) == key) {
                size_t delim = line.find_first_of("=:");
                std::string value = util::trim(std::string_view(line).substr(delim + 1));
                if (!util::ascii_lower(value).starts_with("dpapi:")) line = line.substr(0, delim + 1);
            }
        }
        out += line;
        if (end != std::string::npos) out += '\n';
        pos = stop + 1;
    }
    return out;
}

// A file of the list that could not be read: its member is left out.
struct Unreadable {};

void add_text_member(util::zip::ZipWriter& zip, const std::string& member, const std::string& text, const std::tm& when) {
    zip.begin(member, text.size(), &when);
    zip.write(text);
    zip.end();
}

// The relay credential as an archive may hold it: only in its protected
// form, like the secrets of config.ini. A file that does not read as the
// identity record is left out whole.
std::string safe_relay_identity(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) throw Unreadable{};
    Json id = util::parse_or_discarded(*text);
    if (!id.is_object()) throw Unreadable{};
    if (id.contains("license") && !(id["license"].is_string() && secret::is_protected(id["license"].get<std::string>())))
        id.erase("license");
    return util::dump(id, util::kIndent1);
}

// Streams the file at `source` into the open member in pieces, so a large
// log or database copy never sits in memory whole; `first` mends the first
// piece before it goes in.
void stream_file(util::zip::ZipWriter& zip, const std::string& member, const fs::path& source, const std::tm& when,
                 void (*first)(std::string&) = nullptr) {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw Unreadable{};
    std::error_code ec;
    auto size = fs::file_size(source, ec);
    zip.begin(member, ec ? 0 : size, &when);
    // A small file (an inbox item) needs no full piece: one made and zeroed
    // per file would cost more than the file itself.
    std::string buf(ec ? kPiece : static_cast<size_t>(std::min<std::uintmax_t>(kPiece, size + 1)), '\0');
    bool at_start = true;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n <= 0) continue;
        std::string_view piece(buf.data(), static_cast<size_t>(n));
        if (at_start && first) {
            std::string head(piece);
            first(head);
            zip.write(head);
        } else {
            zip.write(piece);
        }
        at_start = false;
    }
    zip.end();
}

// Removes a scratch file on every way out.
struct ScratchFile {
    fs::path path;
    ~ScratchFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

void add_file_member(util::zip::ZipWriter& zip, const FileEntry& entry, const std::tm& when, const fs::path& scratch,
                     const detail::SafetyRun* safety) {
    if (entry.member == "config.ini") {
        std::string text;
        try {
            text = safe_config(entry.source);
        } catch (const std::system_error&) {
            throw Unreadable{};
        }
        add_text_member(zip, entry.member, text, when);
        return;
    }
    if (entry.member == "data/relay_identity.json") {
        add_text_member(zip, entry.member, safe_relay_identity(entry.source), when);
        return;
    }
    std::string lower = util::ascii_lower(util::path_text(entry.source));
    // The posting inbox holds only the JSON items the program received, and
    // no connection ever opens one: asking SQLite about each of thousands of
    // them would cost more than the archive itself.
    const bool inbox_item = entry.member.starts_with("data/json_inbox/");
    if (lower.ends_with(".db") || (!inbox_item && is_database(entry.source))) {
        if (safety) {
            // A restore's copy of a database it will replace, taken a moment
            // ago and already marked: stored as it is, and kept for the restore.
            auto copy = safety->copies.find(entry.source);
            if (copy != safety->copies.end()) {
                stream_file(zip, entry.member, copy->second, when);
                return;
            }
        }
        // The copy goes through a scratch file beside the archive and is
        // streamed from there: a large store never sits in memory whole.
        ScratchFile copy{scratch};
        try {
            detail::snapshot_into(entry.source, copy.path);
        } catch (const util::sql::SqlError&) {
            throw Unreadable{};
        } catch (const std::system_error&) {
            throw Unreadable{};
        }
        stream_file(zip, entry.member, copy.path, when, detail::mark_rollback_journal);
        return;
    }
    stream_file(zip, entry.member, entry.source, when);
}

std::string backup_info(const std::string& made) {
    return "Kivo AI backup\n"
           "PC: " + platform::network_name() + "\n"
           "Made: " + made + "\n"
           "Program folder: " + util::path_text(config::base_dir()) + "\n"
           "Restore: open Kivo AI, go to Settings, card Backup and Update, choose this backup and press Restore\n";
}

// Puts the finished `part` under `target`. The day's archive replaces the
// day's earlier one; every other archive (a safety backup) takes a name no
// archive has yet - the name itself, else "_2", "_3", ... before ".zip" - so
// it never replaces one the user may still need.
fs::path put_in_place(const fs::path& part, const fs::path& target, bool replace) {
    if (replace) {
        platform::rename_over(part, target);
        return target;
    }
    std::string stem = util::path_text(target.stem());
    for (int n = 1; n <= 999; ++n) {
        fs::path name = n == 1 ? target : target.parent_path() / util::path_from_text(stem + "_" + std::to_string(n) + ".zip");
        if (platform::rename_no_replace(part, name)) return name;
    }
    throw std::system_error(EEXIST, std::generic_category(), "no free name for " + util::path_text(target));
}

// One archive into `dir`; the path written. File-system failures reach the
// caller; a member that cannot be read is left out.
std::string write_archive(const std::string& dir, const std::string& name, const FileList& files, bool replace,
                          const detail::SafetyRun* safety) {
    fs::path target = util::path_from_text(dir) / util::path_from_text(name);
    fs::path part = target;
    part += ".part";
    fs::path scratch = target;
    scratch += ".part-db";
    try {
        {
            util::zip::ZipWriter zip(part);
            // The user waits for a safety backup before the restore goes on;
            // packing a little larger is the better trade there.
            if (safety) zip.set_level(1);
            std::tm when = platform::local_tm(std::chrono::system_clock::to_time_t(util::now()));
            for (const auto& entry : files) {
                try {
                    add_file_member(zip, entry, when, scratch, safety);
                } catch (const Unreadable&) {
                    // The file vanished, is locked or would not copy: this member
                    // only is left out, as the archive's reader expects.
                }
            }
            std::string made = detail::local_now("%Y-%m-%d %H:%M:%S");
            add_text_member(zip, "BACKUP_INFO.txt", backup_info(made), when);
            zip.finish();
        }
        // On the disk before it takes its name: a restore's journal, written
        // next, names this archive as the copy of the data as it was.
        platform::flush_to_disk(part);
    } catch (...) {
        // A cut archive is of no use to anyone, and on a full drive it holds
        // the very room the next run needs; the failure itself goes on up.
        std::error_code ec;
        fs::remove(part, ec);
        fs::remove(scratch, ec);
        throw;
    }
    try {
        return util::path_text(put_in_place(part, target, replace));
    } catch (...) {
        // The archive is whole but has no name to go under: it goes too.
        std::error_code ec;
        fs::remove(part, ec);
        throw;
    }
}

}  // namespace

Json BackupResult::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["files"] = files;
    j["saved_to"] = saved_to;
    j["error"] = error ? Json(*error) : Json(nullptr);
    j["warning"] = warning;
    return j;
}

std::string archive_name(const std::string& tag) {
    std::string when = tag.empty() ? util::to_iso(util::today_local()) : tag;
    return std::string(kPrefix) + pc_label() + "_" + when + ".zip";
}

std::string safe_config_text(std::string text) {
    if (!util::valid_utf8(text)) throw ValidationError("config.ini is not valid UTF-8 text");
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            lf += text[i];
        }
    }
    // Every line the reader takes a secret from, found as the reader finds
    // it ([DEFAULT], "%(name)s" references, lines indented under a key),
    // keeps only a protected value; then any plain e-mail password line
    // of any section.
    auto plain_blanked = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (value && util::ascii_lower(*value).starts_with("dpapi:")) return std::nullopt;
        return "";
    };
    std::string out = config::detail::joined_text(lf, config::detail::edit_secrets(lf, plain_blanked, false), false);
    return blank_in_section(out, "", "smtp_password");
}

std::string safe_config(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + util::path_text(path));
    return safe_config_text(std::move(*text));
}

void prune(const fs::path& dir, int keep_days, const std::string& spare) {
    int days = keep_days == 0 ? 30 : std::max(keep_days, 3);
    std::string cutoff = util::to_iso(util::add_days(util::today_local(), -days));
    static const util::Regex dated(R"(^Kivo_AI_backup_.*_(\d{4}-\d{2}-\d{2})\.zip$)", util::Regex::kNone);
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = util::path_text(entry.path().filename());
        if (name == spare) continue;
        auto m = dated.search(name);
        if (!m || m->str(1) >= cutoff) continue;
        std::error_code ec;
        fs::remove(entry.path(), ec);  // one that will not go stays until the next run
    }
}

BackupResult backup_now(const config::Config& cfg, const std::string& tag) {
    return detail::backup_run(cfg, tag);
}

BackupResult backup_by_hand(const config::Config& cfg) {
    // The date last, so the kept days find it as they find the day's archive.
    return detail::backup_run(cfg, "by_hand_" + detail::local_now("%H%M%S_%Y-%m-%d"));
}

namespace detail {

WrittenRun write_run(const config::Config& cfg, const std::string& tag, const SafetyRun* safety) {
    try {
        // The attempt notes file alone then holds every open note.
        entries::attempts::fold();
    } catch (const std::exception& e) {
        console_log(std::string("[backup] the attempt notes could not be written whole first: ") + e.what());
    }
    FileList files = list_files();
    WrittenRun run;
    // The times of the files as they are before any is read: a file written
    // while the archives are made is then newer, and the next check takes it.
    run.newest_before = newest(files);
    FolderChoice choice = folders(cfg);
    std::string name = archive_name(tag);
    std::vector<std::string> errors;
    for (const auto& dir : choice.folders) {
        try {
            run.result.saved_to.push_back(write_archive(dir, name, files, tag.empty(), safety));
            run.folders.push_back(dir);
        } catch (const std::system_error& e) {
            errors.push_back(dir + ": " + e.code().message());
        }
    }
    run.result.ok = !run.result.saved_to.empty();
    run.result.files = files.size();
    if (!errors.empty()) run.result.error = util::join(errors, "; ");
    run.result.warning = choice.warning;
    return run;
}

void publish_run(const config::Config& cfg, const WrittenRun& run, const std::string& spare) {
    const int keep = cfg.backup_keep_days.get();
    for (const auto& dir : run.folders) {
        try {
            prune(util::path_from_text(dir), keep, spare);
        } catch (const std::system_error&) {
            // A folder that cannot be listed keeps its old archives until the next run.
        }
    }
    if (run.result.ok) set_last(local_now("%Y-%m-%d %H:%M"));
    set_last_error(run.result.error);
    if (run.result.ok) set_last_mtime(run.newest_before);
}

BackupResult backup_run(const config::Config& cfg, const std::string& tag, const SafetyRun* safety) {
    std::lock_guard<std::mutex> hold(run_lock());
    // A restore's safety backup runs under the restore's own hold of the lock.
    std::unique_ptr<platform::FileLock> folder_lock;
    if (!safety) {
        folder_lock = try_folder_lock();
        if (!folder_lock) return BackupResult{false, 0, {}, std::string(kBusy), ""};
    }
    WrittenRun run = write_run(cfg, tag, safety);
    publish_run(cfg, run, safety ? safety->spare : std::string());
    return run.result;
}

}  // namespace detail

}  // namespace zandrel::backup
