// The archives of the backup folders, newest first, and the restore of one:
// a safety backup first, then every member that belongs under the data
// folder (or is config.ini) written in, databases through SQLite.
#include <algorithm>
#include <fstream>
#include <functional>
#include <system_error>

#include "cctv/cctv.hpp"
#include "core/config.hpp"
#include "maintenance/backup_detail.hpp"
#include "mobile/phone_entries.hpp"
#include "platform/files.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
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

// Streams the current member into `tmp`; the first 16 bytes are kept in `head`.
void extract(util::zip::ZipReader& zip, const fs::path& tmp, std::string& head) {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno ? errno : EACCES, std::generic_category(), "cannot write " + util::path_text(tmp));
    zip.read([&](std::string_view piece) {
        if (head.size() < 16) head.append(piece.substr(0, std::min(piece.size(), 16 - head.size())));
        if (!out.write(piece.data(), static_cast<std::streamsize>(piece.size())))
            throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + util::path_text(tmp));
    });
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + util::path_text(tmp));
}

// Puts the database image in `tmp` into the live database `target` through
// SQLite, so connections open on it see one committed change and no stale
// "-wal" is replayed over it.
void restore_database(const fs::path& tmp, const fs::path& target) {
    {
        util::sql::Db source(tmp, util::sql::OpenOptions{.read_only = true, .wal = false});
        under_owner_lock(target, [&] {
            util::sql::Db live(target, util::sql::OpenOptions{.create = true, .wal = false});
            detail::copy_database(live.handle(), source.handle());
        });
    }
    std::error_code ec;
    fs::remove(tmp, ec);
}

// The secrets config.ini may hold: section, key and the present stored form.
struct StoredSecret {
    const char* section;
    const char* key;
    std::string present;
};

// Whether `text` gives `key` a value: in any section for smtp_password (as
// the restore has always looked), else in `section`.
bool holds_value(const std::string& text, const StoredSecret& s) {
    if (std::string(s.key) == "smtp_password") {
        static const util::Regex line(R"((?mi)^[ \t]*smtp_password[ \t]*=[ \t]*(\S[^\r\n]*)?$)");
        auto m = line.search(text);
        return m && m->groups.size() > 1 && m->groups[1].has_value();
    }
    std::string current;
    for (const auto& raw : util::split(text, "\n")) {
        std::string line = util::trim(raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = util::ascii_lower(util::trim(std::string_view(line).substr(1, line.size() - 2)));
            continue;
        }
        size_t eq = line.find('=');
        if (current != s.section || eq == std::string::npos) continue;
        if (util::ascii_lower(util::trim(std::string_view(line).substr(0, eq))) == s.key)
            return !util::trim(std::string_view(line).substr(eq + 1)).empty();
    }
    return false;
}

// A restored config.ini lacking a secret the running one has gets the stored
// form of it back, so a restore never silently drops a password or key.
void keep_secrets(const fs::path& ini, const std::vector<StoredSecret>& secrets) {
    std::optional<std::string> text;
    for (const auto& s : secrets) {
        if (s.present.empty()) continue;
        if (!text) {
            text = util::read_file(ini);
            if (!text) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + util::path_text(ini));
            if (!util::valid_utf8(*text)) throw ValidationError("The restored config.ini is not valid UTF-8 text");
            if (text->starts_with("\xEF\xBB\xBF")) text->erase(0, 3);
        }
        if (!holds_value(*text, s)) config::update_ini(ini, s.section, {{s.key, s.present}});
    }
}

void write_plain(const fs::path& tmp, const fs::path& target) {
    platform::rename_over(tmp, target);
}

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
    std::error_code ec;
    fs::path real = fs::weakly_canonical(target, ec);
    fs::path root = fs::weakly_canonical(data, ec);
    if (ec || !under(real, root)) return {};
    return target;
}

int restore(const config::Config& cfg, const std::string& path) {
    BackupListing list = listing(cfg);
    bool known = std::any_of(list.items.begin(), list.items.end(), [&](const ArchiveEntry& a) { return a.path == path; });
    if (!known) throw ValidationError("Backup file not found");

    // The safety backup never prunes the archive about to be read.
    std::string chosen = util::path_text(util::path_from_text(path).filename());
    detail::backup_run(cfg, "before_restore_" + detail::local_now("%Y-%m-%d_%H%M"), chosen);

    std::vector<StoredSecret> secrets = {
        {"daily_report", "smtp_password", cfg.smtp_password_raw.get()},
        {"ai", "api_key", cfg.api_key_raw.get()},
        {"json_post", "token", cfg.json_token_raw.get()},
    };
    int count = 0;
    util::zip::ZipReader zip(util::path_from_text(path));
    while (zip.next()) {
        fs::path target = restore_target(zip.name(), zip.name_has_nul());
        if (target.empty()) continue;
        fs::create_directories(target.parent_path());
        fs::path tmp = target;
        tmp += ".tmp";
        std::string head;
        extract(zip, tmp, head);
        bool database = head == std::string("SQLite format 3\0", 16) ||
                        (fs::exists(target) && zip.name() != "config.ini" && is_database(target));
        if (database) restore_database(tmp, target);
        else write_plain(tmp, target);
        ++count;
        if (zip.name() == "config.ini") keep_secrets(target, secrets);
    }
    return count;
}

}  // namespace zandrel::backup
