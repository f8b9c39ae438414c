#pragma once
// The settings back end. For now: the start-up protection of secrets that
// still stand in clear text in config.ini.
#include <string>

#include "core/config.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace zandrel::appsettings {

// Protects, in config.ini, each secret still stored in clear - the e-mail
// password (daily_report smtp_password), the AI key (ai api_key) and the
// inbox token (json_post token) - writes them back with the config.ini
// writer and sets the `*_raw` fields of cfg; the clear fields stay as they
// were. config.ini.bak is scrubbed too, so no clear copy stays behind.
// Logs "[settings] email password in config.ini is now encrypted" (and the
// like for the other two); a failure to write is logged as
// "[settings] could not encrypt the email password: " + reason. Returns true
// when something was protected and written. Called once by the serving
// start-up, before the server is bound, and by every command word before it
// runs; `log` prints on the console when empty.
bool migrate_secrets(config::Config& cfg, const LogFn& log = {});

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
// "yes" for true, "1", "yes", "true", "on" (any case, trimmed); else "no".
std::string yes(const Json& value);
// The value's text: "" for none, null, false, 0 and the empty text; a number
// in decimal; a text as sent.
std::string text_form(const Json& value);
}  // namespace detail

}  // namespace zandrel::appsettings
