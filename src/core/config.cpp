#include "core/config.hpp"
#include "util/source_dir.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/restore_lock.hpp"
#include "core/secret.hpp"
#include "platform/files.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

// The executable defines the stamp in a file generated at each build; the
// library only refers to it, so a program built without it sees no stamp.
extern "C" {
__attribute__((weak)) extern const char kivo_build_stamp[];
}

namespace zandrel::config {

namespace {

void emit(const LogFn& out, const std::string& line) {
    if (out)
        out(line);
    else
        console_log(line);
}

// ---- folders ---------------------------------------------------------------

struct Folders {
    std::mutex m;
    bool settled = false;
    fs::path base;
};

Folders& folders() {
    static Folders f;
    return f;
}

fs::path executable_dir() { return platform::executable_path().parent_path(); }

fs::path source_dir() { return util::build_source_dir(); }

fs::path argv0_dir(const char* argv0) {
    fs::path c1;
    if (argv0 && *argv0) {
        std::error_code ec;
        // argv is UTF-8 on both systems (the Windows manifest asks for it).
        fs::path abs = fs::absolute(util::path_from_text(argv0), ec);
        if (!ec) c1 = abs.parent_path();
    }
    return c1;
}

fs::path settled_base() {
    Folders& f = folders();
    std::lock_guard<std::mutex> g(f.m);
    if (!f.settled) {
        // A test program, never settled by the program entry, finds the pages
        // of the tree it was built from.
        f.base = choose_base_dir({fs::path{}, executable_dir(), fs::path{}, source_dir()});
        f.settled = true;
    }
    return f.base;
}

}  // namespace

std::string build() {
    // Read through a volatile pointer: the compiler may not assume that a
    // weak symbol is there.
    const char* volatile stamp = kivo_build_stamp;
    return stamp ? std::string(stamp) : std::string();
}

bool compiled() { return true; }

namespace {

// The program folder as it is shown and joined: absolute, without "." or ".."
// steps ("../runner" gives the folder above, not ".../data/..").
fs::path normal_folder(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) abs = dir;
    fs::path canon = fs::weakly_canonical(abs, ec);
    fs::path out = ec ? abs.lexically_normal() : canon;
    // "/x/" and "/x" are one folder; keep the form without the trailing "/".
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

fs::path choose_raw(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (c.empty()) continue;
        std::error_code ec;
        if (fs::is_directory(c / "web", ec)) return c;
    }
    if (!candidates.empty() && !candidates[0].empty()) return candidates[0];
    for (const auto& c : candidates)
        if (!c.empty()) return c;
    return fs::current_path();
}

}  // namespace

fs::path choose_base_dir(const std::vector<fs::path>& candidates) { return normal_folder(choose_raw(candidates)); }

void init_folders(const char* argv0) {
    // The program's folder is where the program stands, never the folder it
    // happened to be compiled in: a copy elsewhere would otherwise read and
    // write the settings and books of that build tree without a word.
    fs::path base = choose_base_dir({argv0_dir(argv0), executable_dir()});
    Folders& f = folders();
    std::lock_guard<std::mutex> g(f.m);
    f.base = std::move(base);
    f.settled = true;
}

void set_base_dir(const fs::path& dir) {
    Folders& f = folders();
    fs::path normal = normal_folder(dir);
    std::lock_guard<std::mutex> g(f.m);
    f.base = std::move(normal);
    f.settled = true;
}

fs::path base_dir() { return settled_base(); }
fs::path data_dir() { return settled_base() / "data"; }
fs::path web_dir() { return settled_base() / "web"; }

std::string ai_setup_hint() {
    // No relay address is set for this installation, so the one thing a user
    // can fill in is their own key.
    return "AI is not set up - in config.ini [ai] put: api_key = your Anthropic API key "
           "(or set ANTHROPIC_API_KEY)";
}

std::string version_line() {
    // Appended piece by piece: GCC 12 misreads a chain of temporaries here
    // (a false -Warray-bounds).
    std::string line = "Kivo AI ";
    line += kVersion;
    line += compiled() ? " (compiled)" : " (source)";
    line += "  folder: ";
    line += util::path_text(base_dir());
    return line;
}

// ---- readers ---------------------------------------------------------------

std::string read_text(const IniFile& ini, const std::string& section, const std::string& key, const std::string& def) {
    auto v = ini.get(section, key);
    if (!v || v->empty()) return util::trim(def);
    return util::trim(*v);
}

int read_number(const IniFile& ini, const std::string& section, const std::string& key, int def, const LogFn& out) {
    std::string text = read_text(ini, section, key, std::to_string(def));
    auto v = util::parse_unsigned_any_script(text);
    if (v && *v <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(*v);
    emit(out, "  !! config.ini [" + section + "] " + key + " = " + util::py_repr(text) + " is not a number - using " +
                  std::to_string(def));
    return def;
}

bool read_yes(const IniFile& ini, const std::string& section, const std::string& key, bool def) {
    std::string t = util::lower(read_text(ini, section, key, def ? "yes" : "no"));
    return t == "1" || t == "yes" || t == "true" || t == "haan" || t == "on";
}

// ---- Config ----------------------------------------------------------------

namespace {

// A stored secret: raw as stored, clear text, and the reason when a protected
// value does not read back (the clear text is then empty).
struct SecretRead {
    std::string raw, clear, error;
};

SecretRead read_secret(const IniFile& ini, const std::string& section, const std::string& key, const std::string& label) {
    SecretRead r;
    r.raw = read_text(ini, section, key);
    try {
        r.clear = secret::unprotect(r.raw);
    } catch (const secret::SecretError& e) {
        r.clear.clear();
        r.error = label + e.what();
    }
    return r;
}

}  // namespace

Config::Config(const fs::path& p, const LogFn& out) {
    path = p.empty() ? base_dir() / "config.ini" : p;
    repaired = repair(path, out);
    IniFile ini = IniFile::read(path);
    auto g = [&](const char* s, const char* k, const char* d = "") { return read_text(ini, s, k, d); };
    auto number = [&](const char* s, const char* k, int d) { return read_number(ini, s, k, d, out); };
    auto yes = [&](const char* s, const char* k, bool d) { return read_yes(ini, s, k, d); };
    // A port outside 1 to 65535 would be bound or shown as some other port:
    // it is a bad number like any other.
    auto port = [&](const char* s, const char* k, int d) {
        int p = number(s, k, d);
        if (p >= 1 && p <= 65535) return p;
        emit(out, std::string("  !! config.ini [") + s + "] " + k + " = " + util::py_repr(std::to_string(p)) +
                      " is not a port (1 to 65535) - using " + std::to_string(d));
        return d;
    };

    tally_host = g("tally", "host", "localhost");
    tally_port = port("tally", "port", 9000);
    {
        std::vector<std::string> list;
        for (const auto& piece : util::split(g("tally", "company"), ",")) {
            std::string t = util::trim(piece);
            if (!t.empty()) list.push_back(t);
        }
        companies = list;
    }
    int fy = number("tally", "fy_start_month", 4);
    if (fy < 1 || fy > 12) {
        // A month outside the calendar would make every financial-year date
        // wrong; say so and keep April.
        emit(out, "  !! config.ini [tally] fy_start_month = " + util::py_repr(std::to_string(fy)) +
                      " is not a month (1 to 12) - using 4");
        fy = 4;
    }
    fy_start_month = fy;
    tally_timeout = number("tally", "timeout", 180);

    sync_interval = number("sync", "interval_minutes", 10);
    full_sync_hours = number("sync", "full_sync_hours", 24);
    sync_from = g("sync", "from_date");
    fast_sync = util::lower(g("sync", "fast_sync", "auto"));

    {
        SecretRead key = read_secret(ini, "ai", "api_key", "AI API key: ");
        api_key_raw = key.raw;
        api_key_error = key.error;
        std::string clear = key.clear;
        if (key.raw.empty()) {
            const char* env = std::getenv("ANTHROPIC_API_KEY");
            clear = env ? env : "";
        }
        api_key = clear;
    }
    model = g("ai", "model", "claude-sonnet-5");
    max_tokens = number("ai", "max_tokens", 4096);
    preview_rows = number("ai", "preview_rows", 40);
    model_fast = g("ai", "model_fast", "claude-haiku-4-5-20251001");
    {
        std::string t = util::lower(g("ai", "smart_routing", "yes"));
        smart_routing = t == "1" || t == "yes" || t == "true" || t == "on";
    }
    ai_proxy_url = g("ai", "proxy_url");
    reply_language = g("ai", "reply_language", "simple English");

    server_host = g("server", "host", "127.0.0.1");
    server_port = port("server", "port", 8765);

    reminder_days = number("reminders", "min_overdue_days", 30);

    daily_enabled = yes("daily_report", "enabled", true);
    daily_time = g("daily_report", "time", "09:00");
    daily_open_browser = yes("daily_report", "open_browser", true);
    owner_whatsapp = g("daily_report", "owner_whatsapp");
    email_to = g("daily_report", "email_to");
    smtp_host = g("daily_report", "smtp_host");
    smtp_port = port("daily_report", "smtp_port", 587);
    smtp_user = g("daily_report", "smtp_user");
    {
        SecretRead pw = read_secret(ini, "daily_report", "smtp_password", "Email password: ");
        smtp_password_raw = pw.raw;
        smtp_password_error = pw.error;
        smtp_password = pw.clear;
    }

    entries_enabled = yes("entries", "enabled", true);

    {
        SecretRead tok = read_secret(ini, "json_post", "token", "Inbox token: ");
        json_token_raw = tok.raw;
        json_token_error = tok.error;
        json_token = tok.clear;
    }
    json_auto_post = yes("json_post", "auto_post", false);

    backup_folder = g("backup", "folder");
    backup_keep_days = number("backup", "keep_days", 30);

    {
        std::string q = g("tdl", "query_file");
        tdl_query_file = q.empty() ? util::path_text(data_dir() / "tally_query.txt") : q;
    }

    fs::create_directories(data_dir());
}

std::string Config::tally_url() const {
    return "http://" + tally_host.get() + ":" + std::to_string(tally_port.get());
}

// ---- files -----------------------------------------------------------------

namespace detail {

std::mutex& ini_write_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string> read_text_file(const fs::path& path) { return util::read_file(path); }

void replace_file(const fs::path& path, std::string_view bytes, const fs::path& mode_from) {
    // config.ini holds protected secrets and the relay's pairing: the user's
    // alone, whatever mode an older file had.
    unsigned mode = 0600;
    if (!mode_from.empty()) mode = platform::permission_bits(mode_from).value_or(mode);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        // A file the user made read-only stays as it is: renaming over it
        // would get round the protection.
        if (!platform::is_writable(path))
            throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                    "cannot write " + util::path_text(path));
        if (mode_from.empty()) mode = platform::permission_bits(path).value_or(mode);
    }
    util::write_atomic(path, bytes, static_cast<unsigned>(mode & 0700));
}

}  // namespace detail

// ---- repair of a glued section header ---------------------------------------

namespace {

// `text` with each lost line break before one of the program's own section
// headers put back; nothing when there is none.
std::optional<std::string> mend_glued_headers(const std::string& text) {
    static const util::Regex glued("^([^;\\r\\n\\[][^\\r\\n]*?\\S)[ \\t]*(\\[[A-Za-z_]+\\])[ \\t]*$",
                                   util::Regex::kUnicodeClasses);
    static const std::set<std::string> own(program_sections().begin(), program_sections().end());
    std::vector<std::string> lines = util::split(text, "\n");
    bool changed = false;
    for (auto& line : lines) {
        auto m = glued.search(line);
        if (!m) continue;
        const std::string& header = m->str(2);
        // Only a header of the program's own sections is taken for a lost line
        // break: "name = Alpha [Main]" is a value.
        if (!own.count(header.substr(1, header.size() - 2))) continue;
        line = m->str(1) + "\n\n" + header;
        changed = true;
    }
    if (!changed) return std::nullopt;
    return util::join(lines, "\n");
}

}  // namespace

bool repair(const fs::path& path, const LogFn& out) {
    // A first look without the restore's hold-off, so a start with a sound
    // file never waits on it.
    auto first = detail::read_text_file(path);
    if (!first || !mend_glued_headers(decode_text(*first))) return false;
    try {
        std::shared_ptr<void> no_restore = detail::hold_off_restore(path);
        std::lock_guard<std::mutex> g(detail::ini_write_mutex());
        // Read again under the hold-off: a restore that ran since the first
        // look brought another file, and the old text must not land over it.
        auto bytes = detail::read_text_file(path);
        if (!bytes) return false;
        const std::string text = decode_text(*bytes);
        auto mended = mend_glued_headers(text);
        if (!mended) return false;
        fs::path bak = path;
        bak += ".bak";
#ifdef _WIN32
        detail::replace_file(bak, util::replace_all(text, "\n", "\r\n"), path);
#else
        detail::replace_file(bak, text, path);
#endif
        detail::replace_file(path, util::replace_all(util::replace_all(*mended, "\r\n", "\n"), "\n", "\r\n"));
    } catch (const std::system_error&) {
        return true;
    } catch (const ValidationError&) {
        // The restore may bring another file; the next start looks again.
        emit(out, "  config.ini: a missing line break was left for the next start, as a restore is running");
        return true;
    }
    emit(out, "  OK config.ini: a missing line break was fixed (old file kept as config.ini.bak)");
    return true;
}

// ---- update_ini --------------------------------------------------------------

namespace {

// The white space that opens a line, as written.
std::string leading_space(const std::string& l) {
    std::string t = util::ltrim(l);
    return l.substr(0, l.size() - t.size());
}

std::vector<std::string> texts_of(const std::vector<detail::EditedLine>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

std::vector<detail::EditedLine> as_kept(std::vector<std::string> lines) {
    std::vector<detail::EditedLine> out;
    out.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) out.push_back({std::move(lines[i]), i});
    return out;
}

}  // namespace

std::vector<detail::EditedLine> detail::edit_ini(const std::string& old_text, const std::string& section,
                                                 const IniValues& values) {
    static const util::Regex comment_after_space("\\s;", util::Regex::kUnicodeClasses);

    std::vector<EditedLine> lines = as_kept(util::split(old_text, "\n"));
    if (lines.empty()) lines.push_back({"", std::nullopt});

    std::vector<std::pair<std::string, std::string>> clean;
    for (const auto& [key, value] : values) {
        std::string v = value.value_or("");
        for (char& c : v)
            if (c == '\r' || c == '\n') c = ' ';
        v = util::trim(v);
        if (comment_after_space.search(v) || (!v.empty() && v[0] == ';'))
            throw ValidationError("'" + key + "' cannot contain ' ;' (config.ini would read it as a comment)");
        clean.emplace_back(key, util::replace_all(v, "%", "%%"));
    }
    auto find_clean = [&](const std::string& lk) -> const std::string* {
        for (const auto& [k, v] : clean)
            if (k == lk) return &v;
        return nullptr;
    };

    // Headings and keys are found as the reader finds them, so every line it
    // would take as the key ("=" or ":", any case, any repeat of the section)
    // is the one rewritten, and a line indented under a key is part of that
    // key's value whatever it looks like.
    IniLayout layout = ini_layout(old_text);
    const std::string want = section == "DEFAULT" ? section : util::lower(section);
    std::optional<size_t> last_header;
    size_t last_end = lines.size();
    for (size_t h = 0; h < layout.headings.size(); ++h) {
        if (layout.headings[h].first != want) continue;
        last_header = layout.headings[h].second;
        last_end = h + 1 < layout.headings.size() ? layout.headings[h + 1].second : lines.size();
    }

    if (!last_header) {
        while (!lines.empty() && util::trim(lines.back().text).empty()) lines.pop_back();
        lines.push_back({"", std::nullopt});
        lines.push_back({"[" + section + "]", std::nullopt});
        for (const auto& [k, v] : clean) lines.push_back({k + " = " + v, std::nullopt});
        lines.push_back({"", std::nullopt});
        return lines;
    }

    // The reader joins a repeated section into one and lets the last line of a
    // repeated key win. So the line that is read is the last one: it takes the
    // new value, and every earlier copy goes, lest a later edit by hand or a
    // reader of another dialect bring the old value back. A key's line takes
    // its continuation lines with it, or they would join the new value on
    // reading. The rewritten line keeps its indentation: the lines below it
    // were read against it, and an indented one would otherwise become part
    // of the new value.
    std::map<std::string, std::vector<const IniEntry*>> found;  // lower-cased key -> its lines, in file order
    for (const IniEntry& e : layout.entries)
        if (e.section == want && find_clean(e.key)) found[e.key].push_back(&e);

    std::vector<char> drop(lines.size(), 0);
    std::set<std::string> done;
    for (auto& [lk, spans] : found) {
        for (size_t n = 0; n < spans.size(); ++n) {
            const IniEntry& sp = *spans[n];
            bool keep = n + 1 == spans.size();
            for (size_t i = keep ? sp.first + 1 : sp.first; i <= sp.last; ++i) drop[i] = 1;
            if (keep) lines[sp.first].text = leading_space(lines[sp.first].text) + sp.spelled + " = " + *find_clean(lk);
        }
        done.insert(lk);
    }

    // Missing keys go to the end of the last appearance of the section, before
    // the blank lines that part it from what follows, indented as the heading
    // that follows (which stood no deeper than the line before it, so the
    // heading stays one and the new line continues nothing).
    std::string indent = last_end < lines.size() ? leading_space(lines[last_end].text) : std::string();
    std::vector<EditedLine> add;
    for (const auto& [k, v] : clean)
        if (!done.count(k)) add.push_back({indent + k + " = " + v, std::nullopt});
    size_t ins = last_end;
    while (ins > *last_header + 1 && util::trim(lines[ins - 1].text).empty()) --ins;

    std::vector<EditedLine> out;
    out.reserve(lines.size() + add.size());
    for (size_t i = 0; i <= lines.size(); ++i) {
        if (i == ins) out.insert(out.end(), add.begin(), add.end());
        if (i < lines.size() && !drop[i]) out.push_back(std::move(lines[i]));
    }
    return out;
}

std::vector<std::string> edit_ini_lines(const std::string& old_text, const std::string& section, const IniValues& values) {
    return texts_of(detail::edit_ini(old_text, section, values));
}

std::string detail::joined_text(std::string_view old_bytes, const std::vector<EditedLine>& lines, bool crlf) {
    if (old_bytes.substr(0, 3) == "\xEF\xBB\xBF") old_bytes.remove_prefix(3);
    // The end of each old line, split as decode_text splits them.
    std::vector<std::string_view> ends;
    for (size_t i = 0; i < old_bytes.size(); ++i) {
        if (old_bytes[i] == '\n') {
            ends.push_back(old_bytes.substr(i, 1));
        } else if (old_bytes[i] == '\r') {
            bool pair = i + 1 < old_bytes.size() && old_bytes[i + 1] == '\n';
            ends.push_back(old_bytes.substr(i, pair ? 2 : 1));
            if (pair) ++i;
        }
    }
    std::string out;
    std::string_view above = ends.empty() ? std::string_view("\n") : ends.front();
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].text;
        if (i + 1 == lines.size()) break;
        std::string_view end = above;
        if (lines[i].from && *lines[i].from < ends.size()) end = ends[*lines[i].from];
        out += crlf ? std::string_view("\r\n") : end;
        above = end;
    }
    return out;
}

namespace {

void write_edited(const fs::path& path, std::string_view old_bytes, const std::vector<detail::EditedLine>& lines,
                  bool final_break = false) {
    std::string text = detail::joined_text(old_bytes, lines, platform::kCrLfTextFiles);
    if (final_break && (text.empty() || (text.back() != '\n' && text.back() != '\r'))) {
        std::vector<detail::EditedLine> with_break = lines;
        with_break.push_back({"", std::nullopt});
        text = detail::joined_text(old_bytes, with_break, platform::kCrLfTextFiles);
    }
    detail::replace_file(path, text);
}

}  // namespace

std::unique_ptr<platform::FileLock> try_restore_lock() {
    return platform::FileLock::try_take(data_dir() / ".restore.lock");
}

namespace {

// The one hold of the restore lock that the saves of this process share.
struct SharedRestoreHold {
    std::mutex lock;
    std::size_t holders = 0;
    std::unique_ptr<platform::FileLock> file;
};
SharedRestoreHold& shared_hold() {
    static SharedRestoreHold h;
    return h;
}

thread_local int t_restore_runs = 0;
std::atomic<int> g_restore_runs{0};

}  // namespace

std::shared_ptr<void> share_restore_lock(std::chrono::milliseconds wait) {
    SharedRestoreHold& h = shared_hold();
    const auto give_up = std::chrono::steady_clock::now() + wait;
    for (;;) {
        {
            std::lock_guard g(h.lock);
            if (h.holders == 0) h.file = try_restore_lock();
            if (h.file) {
                ++h.holders;
                return std::shared_ptr<void>(&h, [](SharedRestoreHold* held) {
                    std::lock_guard release(held->lock);
                    if (--held->holders == 0) held->file.reset();
                });
            }
        }
        if (std::chrono::steady_clock::now() >= give_up) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

RestoreRun::RestoreRun() {
    ++t_restore_runs;
    g_restore_runs.fetch_add(1, std::memory_order_acq_rel);
}
RestoreRun::~RestoreRun() {
    --t_restore_runs;
    g_restore_runs.fetch_sub(1, std::memory_order_acq_rel);
}
bool restoring_on_this_thread() { return t_restore_runs > 0; }
bool restoring_in_this_process() { return g_restore_runs.load(std::memory_order_acquire) > 0; }

std::shared_ptr<void> detail::hold_off_restore(const fs::path& path) {
    // Only the live file waits on a restore: the restore's own check writes
    // its staged copy while it holds the lock.
    std::error_code same_ec;
    if (!fs::is_directory(data_dir(), same_ec) ||
        fs::weakly_canonical(path, same_ec) != fs::weakly_canonical(base_dir() / "config.ini", same_ec))
        return nullptr;
    // Another process's save holds the lock only for the moments it writes.
    std::shared_ptr<void> no_restore = share_restore_lock(kSaveWaitsForLock);
    if (!no_restore) throw ValidationError(kRestoreRunning);
    return no_restore;
}

void update_ini(const fs::path& path, const std::string& section, const IniValues& values) {
    std::shared_ptr<void> no_restore = detail::hold_off_restore(path);
    std::lock_guard<std::mutex> g(detail::ini_write_mutex());
    std::error_code ec;
    std::string old_bytes;
    if (fs::exists(path, ec)) {
        auto bytes = detail::read_text_file(path);
        if (!bytes) throw std::system_error(EACCES, std::generic_category(), "cannot read " + util::path_text(path));
        old_bytes = std::move(*bytes);
    }
    std::string old_text = decode_text(old_bytes);
    std::vector<detail::EditedLine> lines = detail::edit_ini(old_text, section, values);
    if (!old_text.empty()) {
        fs::path bak = path;
        bak += ".bak";
        detail::replace_file(bak, old_text, path);
    }
    write_edited(path, old_bytes, lines);
}

void set_cfg(const fs::path& path, const std::string& section, const IniValues& values) {
    // A restore may be about to put its own config.ini in: a write read from
    // the old file would land over the restored one, or be lost under it.
    std::shared_ptr<void> no_restore = detail::hold_off_restore(path);
    std::lock_guard<std::mutex> g(detail::ini_write_mutex());
    auto old_bytes = detail::read_text_file(path);
    if (!old_bytes) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + util::path_text(path.filename()));
    // The same line edit as update_ini, so the key lands where the reader
    // takes it; no backup is kept of a change this small.
    write_edited(path, *old_bytes, detail::edit_ini(decode_text(*old_bytes), section, values), true);
}

void set_cfg(const fs::path& path, const std::string& section, const std::string& key, const std::string& value) {
    set_cfg(path, section, IniValues{{key, value}});
}

// ---- secrets -------------------------------------------------------------------

const std::vector<SecretSetting>& secret_settings() {
    static const std::vector<SecretSetting> s = {
        {"daily_report", "smtp_password"}, {"ai", "api_key"}, {"json_post", "token"}};
    return s;
}

namespace {

// The names a value refers to through "%(name)s", lower-cased as the reader
// looks them up.
std::vector<std::string> references_in(const std::string& value) {
    std::vector<std::string> names;
    for (size_t p = value.find('%'); p != std::string::npos; p = value.find('%', p)) {
        if (p + 1 < value.size() && value[p + 1] == '%') {
            p += 2;
            continue;
        }
        if (p + 1 < value.size() && value[p + 1] == '(') {
            size_t close = value.find(')', p + 2);
            if (close != std::string::npos && close > p + 2 && close + 1 < value.size() && value[close + 1] == 's') {
                names.push_back(util::lower(value.substr(p + 2, close - p - 2)));
                p = close + 2;
                continue;
            }
        }
        ++p;
    }
    return names;
}

// The secrets edit over one text: what becomes of each line.
class SecretEdit {
public:
    SecretEdit(const std::string& text, const SecretStore& store, bool drop_shadowed)
        : lines_(util::split(text, "\n")), layout_(ini_layout(text)), store_(store), drop_shadowed_(drop_shadowed) {
        try {
            ini_ = IniFile::parse(text);
        } catch (const IniError&) {
            // Left unread: the values are then unknown to `store`.
        }
        for (const auto& [name, line] : layout_.headings) present_.insert(name);
        stored_.resize(lines_.size());
        drop_.assign(lines_.size(), 0);
    }

    std::vector<detail::EditedLine> run() {
        for (const SecretSetting& s : secret_settings()) {
            const IniEntry* taken = take(s.section, s.key);
            for (const char* in : {s.section, "DEFAULT"}) {
                std::vector<const IniEntry*> copies;
                for (const IniEntry& e : layout_.entries)
                    if (e.section == in && e.key == s.key) copies.push_back(&e);
                for (size_t n = 0; n < copies.size(); ++n) {
                    const IniEntry& e = *copies[n];
                    bool last = n + 1 == copies.size();
                    if (!last && drop_shadowed_) {
                        for (size_t i = e.first; i <= e.last; ++i) drop_[i] = 1;
                        continue;
                    }
                    // The section the reader reads this line for: the
                    // secret's own when it takes it, else the line's own.
                    std::string context = &e == taken ? std::string(s.section) : e.section;
                    std::optional<std::string> value;
                    if (last) value = value_of(context, s.key);
                    else if (raw(e).find('%') == std::string::npos) value = raw(e);
                    if (value && value->empty()) continue;
                    auto put = store_(value);
                    if (!put) continue;
                    set(e, *put);
                    std::set<size_t> seen{e.first};
                    blank_reached(raw(e), context, 0, seen);
                }
            }
        }
        std::vector<detail::EditedLine> out;
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (drop_[i]) continue;
            out.push_back({stored_[i] ? *stored_[i] : lines_[i], i});
        }
        return out;
    }

private:
    std::vector<std::string> lines_;
    IniLayout layout_;
    const SecretStore& store_;
    bool drop_shadowed_;
    std::optional<IniFile> ini_;
    std::set<std::string> present_;
    std::vector<std::optional<std::string>> stored_;  // a line's new text
    std::vector<char> drop_;
    std::set<size_t> rewritten_;  // key lines given a secret's stored text

    static std::string raw(const IniEntry& e) { return util::rtrim(util::join(e.value_lines, "\n")); }

    const IniEntry* last_of(const std::string& section, const std::string& key) const {
        const IniEntry* found = nullptr;
        for (const IniEntry& e : layout_.entries)
            if (e.section == section && e.key == key) found = &e;
        return found;
    }
    // The line the reader takes `key` of `section` from: the section's own,
    // else DEFAULT's for a section that is there.
    const IniEntry* take(const std::string& section, const std::string& key) const {
        if (const IniEntry* e = last_of(section, key)) return e;
        if (section == "DEFAULT" || present_.count(section)) return last_of("DEFAULT", key);
        return nullptr;
    }
    std::optional<std::string> value_of(const std::string& section, const std::string& key) const {
        if (!ini_) return std::nullopt;
        try {
            return util::trim(ini_->get(section, key).value_or(""));
        } catch (const IniError&) {
            return std::nullopt;
        }
    }

    void set(const IniEntry& e, const std::string& text) {
        const std::string& line = lines_[e.first];
        if (text.empty())
            stored_[e.first] = line.substr(0, line.find_first_of("=:") + 1);
        else
            stored_[e.first] = leading_space(line) + e.spelled + " = " + text;
        for (size_t i = e.first + 1; i <= e.last; ++i) drop_[i] = 1;
        rewritten_.insert(e.first);
    }

    // Every line the value reaches through its references holds part of the
    // secret: it is blanked unless it holds a protected value or is itself a
    // secret's line given its stored text.
    void blank_reached(const std::string& value, const std::string& context, int depth, std::set<size_t>& seen) {
        if (depth >= 10) return;
        for (const std::string& name : references_in(value)) {
            const IniEntry* e = take(context, name);
            if (!e || !seen.insert(e->first).second) continue;
            std::string own = raw(*e);
            blank_reached(own, context, depth + 1, seen);
            if (own.empty() || secret::is_protected(own) || rewritten_.count(e->first)) continue;
            const std::string& line = lines_[e->first];
            stored_[e->first] = line.substr(0, line.find_first_of("=:") + 1);
            for (size_t i = e->first + 1; i <= e->last; ++i) drop_[i] = 1;
        }
    }
};

}  // namespace

std::vector<detail::EditedLine> detail::edit_secrets(const std::string& text, const SecretStore& store, bool drop_shadowed) {
    return SecretEdit(text, store, drop_shadowed).run();
}

}  // namespace zandrel::config
