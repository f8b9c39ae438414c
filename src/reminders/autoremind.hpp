#pragma once
// Automatic payment reminders: the owner's settings, the reminder store and
// the plan of one company's reminders for one day.
//
// Settings live in "auto_reminders.json" in the data folder; `settings` reads
// it afresh on every call (no cache) and `save_settings` is its only writer.
// Saves are serialised among themselves and written through a temporary file,
// so a reader never sees half a file; neither takes the store lock.
//
// The store "auto_reminders.sqlite" holds the queue, the party overrides and
// the run records. Every writer holds `store_lock()` from before it opens its
// connection until after it has committed and closed it; readers take no lock.
// Connections are opened per use and never shared between threads.
//
// The plan functions only read: the company copy through the connection the
// caller opened, the store through `history` and `party_states`.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::autoremind {

// ---- settings -------------------------------------------------------------------

std::filesystem::path settings_file();
std::filesystem::path db_file();

// The ten names a message template may use, in their fixed order.
const std::vector<std::string>& placeholders();
// The default settings (sixteen keys) with the six default stages.
const Json& defaults();
const Json& default_stages();

// The stored settings laid over the defaults; never fails.
Json settings();
// Validates and normalises a posted record, writes the file and returns what
// was written. Throws ValidationError with the user's message; writes nothing then.
Json save_settings(const Json& posted);
// A time of day as "HH:MM"; throws ValidationError "<name> must be like 10:30".
std::string hhmm(const Json& v, const std::string& name);
// Throws ValidationError when the template cannot be filled with the ten names.
void check_template(const std::string& tpl, const std::string& where);

// ---- store ------------------------------------------------------------------------

// The one re-entrant lock of every writer of the store.
std::recursive_mutex& store_lock();
// A new connection to the store with the schema in place.
util::sql::Db open_store();
// A queue row as a JSON object, `bills` decoded.
Json reminder_row(const util::sql::Stmt& st);
// party -> PartyState for one company.
Json party_states(const std::string& company);
// Stores the party's overrides given in `fields` (an object; only paused,
// snooze_until, note, credit_days, email and mobile count, in their given
// order). Validation runs before the lock is taken. Returns {"ok": true}.
Json set_party(const std::string& company, const std::string& party, const Json& fields);
// The checked snooze date: the first 10 characters of the value's text, which
// must be an ISO date (ValidationError otherwise). Callers that expire rows on
// a snooze check it with this before they touch anything.
std::string snooze_date(const Json& v);
// The handled (approved, done, skipped) reminders of one party.
Json history(util::sql::Db& qcon, const std::string& company, const std::string& party);
std::string now_text();    // YYYY-MM-DDTHH:MM:SS, local
std::string today_text();  // YYYY-MM-DD, local
// An ISO date (or date-time) as DD-MM-YYYY; other text unchanged; "" for empty.
std::string dmy(const Json& iso);
// The address pieces of an e-mail text (split at commas, semicolons, blanks).
std::vector<std::string> emails(const Json& s);

// ---- plan -------------------------------------------------------------------------

// party -> PartyDues of the pending receivable bills of the chosen groups.
Json party_bills(util::sql::Db& con, const std::string& company, const Json& s, const Json& pstate,
                 const std::string& as_of);
// The stage reached at `od` days overdue and its key ("r1", "rep2"), or nullopt.
std::optional<std::pair<Json, std::string>> stage_for(const Json& s, std::int64_t od);
// The date of the party's latest receipt, or nullopt.
std::optional<std::string> last_receipt(util::sql::Db& con, const std::string& party);
// The (subject, message text) of one reminder.
std::pair<std::string, std::string> message(const Json& s, const Json& stg, const std::string& company,
                                            const std::string& party, const Json& bills, double amount,
                                            double total, std::int64_t od);
// {"send": [...], "skip": [...]} for one company on one day (today when empty).
Json plan_company(util::sql::Db& con, util::sql::Db& qcon, const std::string& company, const Json& s,
                  const std::string& as_of = "");

// ---- value helpers shared by the reminder module --------------------------------

bool truth(const Json& v);
std::string text_of(const Json& v);     // "" for an empty value (null, 0, "", [], {})
std::string plain_text(const Json& v);  // every value as text, 0 as "0"
// A decimal number from a number or a text holding one.
std::optional<double> number_of(const Json& v);

}  // namespace zandrel::autoremind
