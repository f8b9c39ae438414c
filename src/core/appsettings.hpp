#pragma once
// The settings back end. For now: the start-up protection of secrets that
// still stand in clear text in config.ini.
#include "core/config.hpp"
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
// start-up, before the server is bound; `log` prints on the console when
// empty.
bool migrate_secrets(config::Config& cfg, const LogFn& log = {});

}  // namespace zandrel::appsettings
