#pragma once
// The settings back end. For now: the start-up protection of secrets that
// still stand in clear text in config.ini.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace zandrel::appsettings {

// Protects, in config.ini, each secret still stored in clear - the e-mail
// password (daily_report smtp_password), the AI key (ai api_key) and the
// inbox token (json_post token) - on every line the reader takes it from:
// its own line, a [DEFAULT] line, the lines its "%(name)s" references reach
// (blanked, the secret's line taking the whole protected value), and a line
// below one that only looks like a heading (config::detail::edit_secrets).
// Writes the file under the config.ini writer's lock, keeping its line ends,
// and sets the `*_raw` fields of cfg; the clear fields stay as they were.
// config.ini.bak is scrubbed too, so no clear copy stays behind.
// Logs "[settings] email password in config.ini is now encrypted" (and the
// like for the other two); a failure to write is logged as
// "[settings] could not encrypt the email password: " + reason. Returns true
// when something was protected and written. Called once by the serving
// start-up, before the server is bound, and by every command word before it
// runs; `log` prints on the console when empty.
bool migrate_secrets(config::Config& cfg, const LogFn& log = {});

// ---- what config.ini may hold ------------------------------------------------
// One set of rules for every door a setting comes through: the Settings
// screen's saves call checked_setting for each value they store, and a
// restored config.ini is held to the same rules by check_settings_file.

// What the rules take from units above this one (backup::setting_tests
// gives them all).
struct SettingTests {
    std::function<bool(const std::string&)> writable;  // a backup folder that can be written
    std::function<bool(const std::string&)> mobile;    // a mobile number the reminders can use
    std::function<std::vector<std::string>(std::string_view)> addresses;  // the addresses of a list
};

// Checks `value` for key `key` of `section` as the save that stores it does
// and returns the text to store. `present` is what config.ini holds now, for
// the keys only this PC sets (the AI's proxy, the Tally add-on's question
// file). Throws ValidationError with the save's message. A key no rule
// covers passes as it is.
std::string checked_setting(std::string_view section, std::string_view key, const Json& value, const SettingTests& tests,
                            const std::optional<std::string>& present = std::nullopt);

// The backup folders of a [backup] folder text, split at commas and joined
// again with ", ", and which of them can be written. Throws ValidationError
// "Cannot write to ... - check the folder / drive" when folders are given
// and none can be written.
struct BackupFolders {
    std::string joined;
    std::vector<std::string> good, bad;
};
// Refuses too (ValidationError naming it) a folder at or inside the data
// folder, which is no place for backups.
BackupFolders checked_backup_folders(const std::string& text, const std::function<bool(const std::string&)>& writable);

// Whether `folder` is the data folder or lies inside it (through links too).
bool inside_data_folder(const std::string& folder);

// Whether the saved e-mail password may stay for the account `to` (user,
// server, port): only when one is saved and the account is the one it was
// typed for, on the same server and port (which also fixes how the
// connection is secured).
struct MailAccount {
    std::string user, host;
    int port = 587;
};
MailAccount mail_account(const config::Config& cfg);
bool mail_password_may_stay(const config::Config& cfg, const MailAccount& to);

// Holds the settings file `path` (a config.ini about to replace this PC's)
// to the rules above, against this PC's settings `present`: a value that
// fails is set back to what config.ini holds now (nothing, when it holds
// none), and a secret stays only for the place it was saved for - else it
// is emptied, to be typed again. Each change adds a sentence to `notes`.
// False when the file is no settings file at all (not UTF-8, or not read by
// the settings reader), with a sentence saying so: it is then left out.
// Throws what update_ini throws for a file it cannot write.
bool check_settings_file(const std::filesystem::path& path, const config::Config& present, const SettingTests& tests,
                         std::vector<std::string>& notes);

// The checks of one field of the Settings screen, as a page sends it (a
// number, a text, a boolean or null). Stateless; any thread.
namespace detail {
// A whole number from lo to hi: the decimal reading of the value's text,
// trimmed, its fraction cut off toward zero. ValidationError
// label + " must be a number" (also for null, a boolean, infinity, NaN) or
// label + " must be between " + lo + " and " + hi.
int int_value(const Json& value, const std::string& label, int lo, int hi);
// A time of day as "HH:MM" ("9:05" gives "09:05"). ValidationError
// label + " must be a time like 09:00".
std::string hhmm(const Json& value, const std::string& label);
// A whole decimal number as typed: trimmed, an optional "+" (or "-" when
// `minus` is allowed), then only digits, at most 15; none for anything else.
std::optional<long long> whole_number(const std::string& text, bool minus);
// "yes" for true, "1", "yes", "true", "on" (any case, trimmed); else "no".
std::string yes(const Json& value);
// The value's text: "" for none, null, false, 0 and the empty text; a number
// in decimal; a text as sent.
std::string text_form(const Json& value);
}  // namespace detail

}  // namespace zandrel::appsettings
