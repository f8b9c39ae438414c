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
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/errors.hpp"
#include "util/dates.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/sqlite.hpp"
#include "util/thread_count.hpp"

namespace zandrel::autoremind {

// ---- settings -------------------------------------------------------------------

// The reminder days as the settings name them, Monday first.
inline constexpr const char* kWeekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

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
// The checks and normalisation of a save applied to a whole record over the
// defaults (a restored settings file): the record a save would write. Throws
// as save_settings does; writes nothing.
Json checked_settings(const Json& record);
// A time of day as "HH:MM"; throws ValidationError "<name> must be like 10:30".
std::string hhmm(const Json& v, const std::string& name);
// Throws ValidationError when the template cannot be filled with the ten names.
void check_template(const std::string& tpl, const std::string& where);

// ---- store ------------------------------------------------------------------------

// The one re-entrant lock of every writer of the store.
std::recursive_mutex& store_lock();
// A new connection to the store with the schema in place.
util::sql::Db open_store();
// The statements that make this unit's tables where they are missing; a
// restore makes them in memory to compare a backup's tables with them.
const char* schema();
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
// The same through a statement prepared from kHistorySql, for many parties.
extern const char* const kHistorySql;
Json history_with(util::sql::Stmt& st, const std::string& company, const std::string& party);
Json history(util::sql::Db& qcon, const std::string& company, const std::string& party);
using util::now_text;  // YYYY-MM-DDTHH:MM:SS, local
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

// Settings and records are read with the shared helpers: python_text_if_truthy
// gives "" for an empty value (null, 0, "", [], {}), python_text every value
// as text (0 as "0"), finite_number a decimal number from a number or a text
// holding one.
using util::finite_number;
using util::finite_number_or_zero;
using util::member;
using util::python_text;
using util::python_text_if_truthy;
using util::truthy;

}  // namespace zandrel::autoremind

// ---- the reminder service ----------------------------------------------------------

namespace zandrel::core {
class AppContext;
}
namespace zandrel::sync {
struct SyncResult;
}

namespace zandrel::autoremind {

// The application's one payment-reminder scheduler and the owner of the
// reminder queue: the daily run, approval and delivery, the scheduler thread
// "auto-reminders" and the data of the reminder pages.
//
// Threads: the scheduler thread runs `tick` once a minute; request threads
// call `run`, `decide`, `wa_sent` and the page readers; each approval starts a
// delivery thread. Writers of the store hold `store_lock()`; e-mail is never
// sent under it. Deliveries never overlap: one runs at a time, and one asked
// for meanwhile makes the running one take one more pass, so no reminder is
// e-mailed twice. `state` is guarded by its own mutex and read as a copy.
//
// Lifetime: every thread started here is counted; the application's owner
// sets the stop event and calls `wait_idle` before the application goes away.
class AutoReminders : public std::enable_shared_from_this<AutoReminders> {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct State {
        bool running = false;
        std::optional<std::string> last;  // end of the last run that was not dry
        int tries = 0;                    // failed attempts to reach Tally on `day`
        double next_try = 0.0;            // no attempt before this (epoch seconds)
        std::string day;
        std::string error;
    };

    // `app`: what the service uses of the application (settings, log, the
    // copies and the sync engine, the stop event, the mail time-out).
    explicit AutoReminders(core::AppContext& app);
    core::AppContext& app;

    State state() const;

    // Seams: the Tally ping and sync of the scheduler (the application's
    // sync engine when unset), the warm-up asked for after that sync (the
    // application's when unset),
    // the optional automatic opening of Tally (none until set), the pause
    // between two e-mails, and a hook run before "sent" is recorded.
    std::function<bool()> ping;
    std::function<sync::SyncResult()> sync_all;
    std::function<void(const sync::SyncResult&)> warm_up;
    std::function<bool(const std::string& reason)> tally_open;
    double mail_pause = 1.2;
    std::function<void(const std::string& id)> before_sent_record;

    // The names of the synced companies that reminders are planned for.
    std::vector<std::string> companies(const Json& s = Json()) const;
    // One run over every enabled company (ReminderRunResult).
    Json run(const std::string& kind = "manual", bool dry = false, const std::string& as_of = "",
             const std::string& who = "Kivo AI");
    // Approves, skips or snoozes open reminders; {"ok": true, "done": n}.
    Json decide(const Json& ids, const std::string& action, const std::string& who = "owner",
                const Json& until = Json(), const std::string& note = "", const Json& message = Json(),
                const Json& subject = Json());
    Json wa_sent(const std::string& rid, const std::string& who = "owner");
    // E-mails the approved reminders whose e-mail is pending; the number sent.
    int deliver();
    // The HTML body of one reminder e-mail from a queue row.
    std::string email_html(const Json& r) const;

    // ---- scheduler
    bool owner_summary(const Json& res);
    void start();
    bool done_today() const;
    // One scheduler step at `now` (the clock's time when unset): a status word.
    std::string tick(std::optional<TimePoint> now = std::nullopt);
    bool data_fresh(double hours = 12) const;
    void gave_up(const std::string& day, const std::string& why);
    std::string next_run(const Json& s = Json()) const;

    // ---- pages
    Json view(int include_done_days = 1) const;
    Json counts() const;
    Json history(const std::string& company = "", const std::string& party = "", const std::string& from_date = "",
                 const std::string& to_date = "", int limit = 500) const;
    Json parties(const std::string& company = "") const;

    // Waits until every thread started here has ended (the stop event set).
    void wait_idle();

private:
    void mail_state(const std::string& rid, const std::string& st, const std::string& note,
                    std::optional<std::int64_t> tries = std::nullopt);
    // Closes an approved row when neither channel is pending; the caller holds store_lock().
    void finish(util::sql::Db& db, const std::string& rid);
    int deliver_pass();
    void loop();
    void spawn(std::function<void()> fn, const char* name);
    void log(const std::string& line) const;
    void update(const std::function<void(State&)>& f);

    mutable std::mutex state_mu_;
    State state_;

    std::mutex deliver_mu_;
    bool delivering_ = false;
    bool again_ = false;
    // Reminders whose e-mail went out but whose "sent" could not be written:
    // the next pass writes it again and never sends them a second time.
    std::set<std::string> unrecorded_;

    std::shared_ptr<util::ThreadCount> threads_ = std::make_shared<util::ThreadCount>();
};

}  // namespace zandrel::autoremind
