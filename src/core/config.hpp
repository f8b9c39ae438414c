#pragma once
// The settings of the program (config.ini) and its folders.
//
// One `Config` is made at start, before any command word runs; the web
// application keeps it for the life of the process and every service reads
// its fields. Reading config.ini follows the rules of core/ini.hpp; the file
// is never written by the constructor except by the repair of a glued section
// header. `update_ini` is the run-time writer.
//
// Thread safety: every setting is a `Setting<T>`, which copies its value in
// and out under its own lock, so a reader on any thread sees the old or the
// new value whole. At run time the settings save assigns the fields of the
// sections sync, daily_report and backup, the removed-companies list assigns
// `companies`, the web application assigns `tally_host` and `tally_port`, and
// the start-up protection of secrets assigns the `*_raw` fields; any field may
// be assigned, none needs more than its own lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ini.hpp"
#include "core/restore_lock.hpp"
#include "util/log.hpp"

namespace zandrel::config {

namespace fs = std::filesystem;

// The program version.
inline constexpr const char* kVersion = "1.3";

// The build stamp YYYYMMDD.HHMM of the running executable; empty when the
// program was built without one (the test programs).
std::string build();

// True when the program runs as its built executable. A C++ program always
// does; the folder rules keep the other case for completeness.
bool compiled();

// The program folder (BASE_DIR), its data folder (DATA_DIR, BASE_DIR/data,
// created by every Config construction) and web folder (WEB_DIR, BASE_DIR/web).
// Settled by init_folders at start; until then (test programs) from the
// executable's own folder and the source tree.
fs::path base_dir();
fs::path data_dir();
fs::path web_dir();

// Settles the folders from the program path of the command line (argv[0]):
// the first candidate that has a `web` sub-folder, of (1) the folder of
// argv0 made absolute, (2) the folder of the running executable, (3) none in
// this build, (4) the source tree the program was built from; else (1).
void init_folders(const char* argv0);
// Tests: the program folder is `dir`.
void set_base_dir(const fs::path& dir);
// The rule above over given candidates (absent ones empty).
fs::path choose_base_dir(const std::vector<fs::path>& candidates);

// One line: "Kivo AI 1.3 (compiled)  folder: <BASE_DIR>".
// The one wording of "AI is not set up" for the banner, the page and "ask".
std::string ai_setup_hint();
std::string version_line();

// How many settings have been assigned since the start: a reader that kept
// something made of settings knows it still holds while this stands.
inline std::atomic<std::uint64_t>& settings_written() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

// A setting that may be read on one thread while another assigns it.
template <class T>
class Setting {
public:
    Setting() = default;
    Setting(T v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
    Setting(const Setting& o) : v_(o.get()) {}
    Setting& operator=(const Setting& o) {
        if (this != &o) set(o.get());
        return *this;
    }
    Setting& operator=(T v) {
        set(std::move(v));
        return *this;
    }
    T get() const {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }
    void set(T v) {
        {
            std::lock_guard<std::mutex> g(m_);
            std::swap(v_, v);
        }
        settings_written().fetch_add(1, std::memory_order_release);
    }
    operator T() const { return get(); }  // NOLINT

private:
    mutable std::mutex m_;
    T v_{};
};

// The sections of config.ini that are the program's own.
inline const std::vector<std::string>& program_sections() {
    static const std::vector<std::string> s = {"tally", "sync",     "ai",     "server", "reminders", "daily_report",
                                               "entries", "json_post", "backup", "tdl",  "branding",  "DEFAULT"};
    return s;
}

class Config {
public:
    // Reads `path` (BASE_DIR/config.ini when empty): mends a glued section
    // header first, turns every key into its field, makes the stored secrets
    // usable in clear, and creates DATA_DIR. Warning lines ("  !! config.ini
    // [...]") and the repair line go to `out` (standard output when empty).
    // Throws IniError for a file that is not UTF-8 or breaks the reading rules,
    // and std::filesystem::filesystem_error when DATA_DIR cannot be made.
    explicit Config(const fs::path& path = {}, const LogFn& out = {});

    fs::path path;
    bool repaired = false;

    // [tally]
    Setting<std::string> tally_host;       // host, "localhost"
    Setting<int> tally_port;               // port, 9000
    Setting<std::vector<std::string>> companies;  // company, split at ","
    Setting<int> fy_start_month;           // fy_start_month, 4 (1 to 12)
    Setting<int> tally_timeout;            // timeout, 180
    // [sync]
    Setting<int> sync_interval;            // interval_minutes, 10
    Setting<int> full_sync_hours;          // full_sync_hours, 24
    Setting<std::string> sync_from;        // from_date, ""
    Setting<std::string> fast_sync;        // fast_sync, lower-cased, "auto"
    // [ai]
    Setting<std::string> api_key;          // api_key in clear, else $ANTHROPIC_API_KEY
    Setting<std::string> api_key_raw;      // api_key as stored (clear or protected)
    Setting<std::string> api_key_error;    // why a protected api_key did not read back
    Setting<std::string> model;            // "claude-sonnet-5"
    Setting<int> max_tokens;               // 4096
    Setting<int> preview_rows;             // 40
    Setting<std::string> model_fast;       // "claude-haiku-4-5-20251001"
    Setting<bool> smart_routing;           // yes ("1", "yes", "true", "on")
    Setting<std::string> ai_proxy_url;     // proxy_url, ""
    Setting<std::string> reply_language;   // "simple English"
    // [server]
    Setting<std::string> server_host;      // host, "127.0.0.1"
    Setting<int> server_port;              // port, 8765
    // [reminders]
    Setting<int> reminder_days;            // min_overdue_days, 30
    // [daily_report]
    Setting<bool> daily_enabled;           // enabled, yes
    Setting<std::string> daily_time;       // time, "09:00"
    Setting<bool> daily_open_browser;      // open_browser, yes
    Setting<std::string> owner_whatsapp;   // ""
    Setting<std::string> email_to;         // ""
    Setting<std::string> smtp_host;        // ""
    Setting<int> smtp_port;                // 587
    Setting<std::string> smtp_user;        // ""
    Setting<std::string> smtp_password_raw;    // smtp_password as stored
    Setting<std::string> smtp_password_error;  // "Email password: " + reason
    Setting<std::string> smtp_password;        // in clear
    // [entries]
    Setting<bool> entries_enabled;         // enabled, yes
    // [json_post]
    Setting<std::string> json_token;       // token in clear
    Setting<std::string> json_token_raw;   // token as stored
    Setting<std::string> json_token_error; // why a protected token did not read back
    Setting<bool> json_auto_post;          // auto_post, no
    // [backup]
    Setting<std::string> backup_folder;    // folder, ""
    Setting<int> backup_keep_days;         // keep_days, 30
    // [tdl]
    Setting<std::string> tdl_query_file;   // query_file, else DATA_DIR/tally_query.txt

    // "http://" + tally_host + ":" + tally_port, computed at each read.
    std::string tally_url() const;
};

// The readers of one value, as Config applies them (also for other units that
// read config.ini the same way).
// Text: the value when present and not empty, else `def`; trimmed.
std::string read_text(const IniFile& ini, const std::string& section, const std::string& key, const std::string& def = "");
// Whole number >= 0 in digits of any script; anything else prints
// "  !! config.ini [section] key = 'value' is not a number - using def".
int read_number(const IniFile& ini, const std::string& section, const std::string& key, int def, const LogFn& out);
// "1", "yes", "true", "haan", "on" (any case) are true; empty gives `def`.
bool read_yes(const IniFile& ini, const std::string& section, const std::string& key, bool def);

// Moves a section header glued to the end of the line before it onto a line
// of its own (only the program's own section names), keeping the text as read
// in `path` + ".bak". True when a glued header was found. Throws IniError when
// the file is not UTF-8; a missing file gives false.
bool repair(const fs::path& path, const LogFn& out = {});

// Values for update_ini, in order; nullopt stands for an empty value.
using IniValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Rewrites the line of each given key of `section` that the reader takes
// (the last, across every appearance of the section; section and keys found
// as the reader finds them (core/ini.hpp ini_layout): without regard to case,
// "key = value" or "key: value", a line indented under a key being part of
// its value; keys are given lower case) and removes the earlier copies, each
// with its continuation lines; appends missing keys at the end of the last
// appearance of the section, or the section at the end of the file; doubles
// "%", writes the file without a byte-order mark, and keeps the old text as
// `path` + ".bak" (when not empty). Line ends: CR LF on Windows; elsewhere
// each line keeps its own, and a new line takes the one of the line above it
// (LF in a file without any). The file is written to `path` + ".tmp" and
// renamed over it. Throws ValidationError
// "'key' cannot contain ' ;' (config.ini would read it as a comment)" for a
// value config.ini would cut at a comment, IniError when the file is not
// UTF-8, std::system_error when a file cannot be written. Calls in one
// process are serialised.
void update_ini(const fs::path& path, const std::string& section, const IniValues& values);

// Sets one key of `section` in the existing file at `path` with the line edit
// of update_ini (the same refusals, "%" doubling and line ends) under the
// same lock, keeping no backup; the file ends with a line break. The running Config is not
// changed: the caller sets the field. Throws std::system_error when the file
// is missing or cannot be written, IniError when it is not UTF-8.
// While a restore runs, a write of the live config.ini is refused with
// ValidationError(kRestoreRunning).
void set_cfg(const fs::path& path, const std::string& section, const std::string& key, const std::string& value);
// The same for several keys of one section, in one write.
void set_cfg(const fs::path& path, const std::string& section, const IniValues& values);

// The edit of update_ini on text alone (LF line breaks, no mark): the lines
// to write.
std::vector<std::string> edit_ini_lines(const std::string& old_text, const std::string& section, const IniValues& values);

// The settings config.ini keeps as secrets: the e-mail password, the AI key
// and the inbox token, in this order.
struct SecretSetting {
    const char* section;
    const char* key;
};
const std::vector<SecretSetting>& secret_settings();

// What stands in place of a secret the file holds: given the value the
// reader takes from the line (nullopt when it cannot be told), the text to
// store there ("" blanks the line), or nullopt to leave the line and the
// lines it draws on as they are.
using SecretStore = std::function<std::optional<std::string>(const std::optional<std::string>& value)>;

namespace detail {
// One line of an edited text: its text, and the line of the old text it
// stands for (nullopt for a new line), whose line end it keeps.
struct EditedLine {
    std::string text;
    std::optional<size_t> from;
};
// The edit of update_ini, each line with where it came from.
std::vector<EditedLine> edit_ini(const std::string& old_text, const std::string& section, const IniValues& values);
// The bytes of the edited lines: joined with CR LF when `crlf`; else each
// old line with its own line end from `old_bytes` (the file as it was, mark
// and all), a new line with the end of the line above it, or LF. The last
// line has none.
std::string joined_text(std::string_view old_bytes, const std::vector<EditedLine>& lines, bool crlf);
// The text without the lines the reader takes a secret from in clear (see
// secret_settings). For each secret, the last line of its key in its own
// section and in DEFAULT (the one the reader takes, or would take once the
// section is there) gets `store` of its value - through "%(name)s" when it
// has references - and every line such a reference reaches is blanked with
// it unless it holds a protected value. Earlier lines of the key in the same
// section are dropped when `drop_shadowed`, else each is given `store` of
// its own value (its references reached likewise). A line is rewritten as
// its indentation, the key as written, " = " and the stored text, or cut
// right after its "=" or ":" when that is empty; continuation lines go with
// it. Never throws for a file the reader refuses: such lines are passed over.
std::vector<EditedLine> edit_secrets(const std::string& text, const SecretStore& store, bool drop_shadowed);
// The lock that orders the writers of config.ini inside this process.
std::mutex& ini_write_mutex();
// What every writer of config.ini takes before ini_write_mutex: for the
// live config.ini (base_dir()/config.ini, once the data folder exists) the
// restore lock, held until the returned lock goes, so that no write lands
// beside or under a restored file; nullptr for any other path. Throws
// ValidationError(kRestoreRunning) while a restore, in this process or
// another, holds it.
std::shared_ptr<void> hold_off_restore(const fs::path& path);
// Writes bytes to path + ".tmp" and renames it over path, keeping the mode
// of an existing file (or taking that of `mode_from`, so a backup is never
// more readable than the file it keeps). Refuses (EACCES) to replace a file
// that is read-only.
void replace_file(const fs::path& path, std::string_view bytes, const fs::path& mode_from = {});
// Reads a file as text for editing: nullopt when missing or unreadable.
std::optional<std::string> read_text_file(const fs::path& path);
}  // namespace detail

}  // namespace zandrel::config
