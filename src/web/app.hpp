#pragma once
// The application object: the one object that owns the long-lived parts of
// the running program and that every service receives. `serve` builds one at
// start-up; the console "ask" builds one to answer a single question.
//
// Fields are made in this order: cfg, log, syncer, agent, results (the answer
// cache), the stop event, mobile (the phone companion), autorem (the payment
// reminders). The services of later units (Tally auto-open) are given the App
// after construction. The agent's relay path is given the installation's
// relay identity, the one the phone companion sends.
//
// Threads: the App is shared by every request thread and background thread.
// The constructor's fields are assigned once and then only read. The answer
// cache has its own lock (an insertion together with the trimming to 200 is
// one step). The sync threads started here hold the Syncer and the stop event
// by shared ownership, never the App itself, so an App may be destroyed while
// one of them still runs; destroying the App sets the stop event.
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assistant/agent/agent.hpp"
#include "core/app_context.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "sync/syncer.hpp"
#include "util/json.hpp"
#include "util/kept_answers.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"
#include "util/stop_event.hpp"
#include "util/hook_slot.hpp"
#include "util/thread_count.hpp"
#include "platform/net.hpp"
#include "tally/records.hpp"

namespace zandrel::autoremind {
class AutoReminders;
}
namespace zandrel::mobile {
class Mobile;
}
namespace zandrel::tallyopen {
class TallyOpener;
}
namespace zandrel::tools {
class Toolbox;
}

namespace zandrel::web {

class Warmer;
struct DailyKept;

// The stop event every background service waits on (util/stop_event.hpp).
using StopEvent = util::StopEvent;

class App : public core::AppContext {
public:
    // The program's App: a Syncer over the configured Tally and an Agent.
    explicit App(config::Config& cfg, LogFn log = {});
    // With a given Syncer (tests, tools).
    App(config::Config& cfg, LogFn log, std::shared_ptr<sync::Syncer> syncer);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    config::Config& cfg;
    LogFn log;
    std::shared_ptr<sync::Syncer> syncer;
    std::unique_ptr<agent::Agent> agent;
    std::shared_ptr<StopEvent> stop_event;
    // The phone companion, made after the stop event; its threads (started by
    // serve through mobile->start()) are waited for by its destructor, after
    // the App's destructor has set the stop event.
    std::unique_ptr<mobile::Mobile> mobile;
    // The payment-reminder scheduler, made after the stop event; its threads
    // are waited for by the destructor.
    std::shared_ptr<autoremind::AutoReminders> autorem;
    // The auto-open of Tally, made after the reminders (whose "Tally is
    // closed" step it serves); serve starts its thread.
    std::shared_ptr<tallyopen::TallyOpener> tallyopen;

    // ---- the company ----------------------------------------------------------
    // The name of a company with a local copy: the wished one (whole-name,
    // case-insensitive), else the first configured company, else the first
    // copy. AgentError when no company has a copy.
    std::string pick_company(const std::string& wanted = "") override;
    // The chosen company and a read-only connection to its copy.
    std::pair<std::string, util::sql::Db> con(const std::string& company = "");

    // ---- the sync policy --------------------------------------------------------
    // Before a question: a sync when none runs and the last good one is
    // `max_age` seconds old or older, waited for at most `wait` seconds.
    void quick_sync(double max_age = 90, double wait = 3);
    // A sync `delay` seconds later on a thread of its own when `force` or the
    // last good sync is more than 60 s old; returns at once.
    void background_sync(double delay = 5, bool force = false) override;
    // Ping Tally, then sync; errors only logged. Never throws.
    void sync_quiet(bool masters = false);
    // The "auto-sync" thread: every interval_minutes of [sync], woken every
    // 30 s; runs until the stop event is set.
    void start_auto_sync();

    // ---- warm-up --------------------------------------------------------------------
    // Fills each company's kept read state (tools::Toolbox::warm_up) and its
    // gross-profit cost history (gp::warm_up) on a thread of its own ahead of
    // its first question; `companies` empty: every company with a copy.
    // Returns at once. A failure is logged once per company and fails
    // nothing. Called at start and after each sync run.
    void warm_up(std::vector<std::string> companies = {});
    // The companies a finished sync run went over.
    void warm_up(const sync::SyncResult& run) override;
    // Waits until the warm-ups started so far are over (a test and bench seam).
    void wait_warm_up();

    // ---- questions ----------------------------------------------------------------
    // Answers a question and keeps the answer by its id; the agent's record
    // completed with timing, rid and question. AgentError when the active
    // source is not Tally (outside Tally mode), when no company has a copy, or
    // from the agent.
    Json ask(const std::string& question, const std::string& company = "", const std::string& session_id = "",
             const std::string& mode = "web") override;
    // An answer of the cache by id.
    std::optional<Json> result(const std::string& rid) const;
    size_t result_count() const;
    static constexpr size_t kMaxResults = 200;
    // The kept answers together hold at most this many bytes (as JSON text);
    // the oldest go first, the newest is always kept.
    static constexpr size_t kMaxResultBytes = 64u << 20;
    size_t result_bytes() const;
    // Keeps an answer by its id, dropping the oldest past either bound.
    void keep_result(const std::string& rid, const Json& res);

    // ---- addresses ------------------------------------------------------------------
    // Scheme and network location of proxy_url of [ai], or "".
    std::string portal_url() const override;
    // Whether a host is this PC or an address of a private network.
    static bool is_local(const std::string& host);

    // ---- receivables, statements and the daily MIS (app_daily.cpp) ------------------
    // The daily MIS record of a company and day ("" = today) with the alerts,
    // yesterday's gross profit, the WhatsApp text and the owner's link. What
    // it takes from the copy alone (the MIS figures and the checks that read
    // only the copy) is kept, with a few other days', while the copy (its sync
    // marks and file stamps) and the year's first month are unchanged: the
    // warm-up makes today's, so the day's first page costs only the checks
    // that read more than the copy and yesterday's gross profit.
    Json api_daily(const std::string& company = "", const std::string& day = "");
    // How many daily records api_daily has made from the copy (a test seam).
    std::size_t daily_records_made() const;
    // Mails today's MIS of a company to the owner; AgentError on every failure.
    Json email_daily(const std::string& company = "");
    // The "daily-mis" thread (joined by the destructor); daily_cycle is one wake of it.
    void start_daily_scheduler();
    bool daily_cycle();
    // `days` and `min_amount` as numbers, texts or null (query values).
    Json api_reminders(const std::string& company = "", const Json& days = nullptr, const Json& min_amount = nullptr,
                       const std::string& party = "") override;
    // The reminder list as api_reminders answers it, with "overdue" added:
    // the figures of the whole list (parties, overdue amount rounded to the
    // paisa, parties without a mobile). Kept, with the last list of another
    // request, and made again only when the request (company, days, minimum,
    // party), the template or the day differ, or the copy (its sync marks and
    // file stamps), the sent marks or the saved mobiles changed: the later
    // pages of one list cost a look at a few stamps. Errors as api_reminders.
    std::shared_ptr<const Json> reminder_list(const std::string& company, const Json& days, const Json& min_amount,
                                              const std::string& party = "");
    // How many lists reminder_list has made (a test seam).
    std::size_t reminder_lists_made() const;
    std::string reminder_template();
    // Tries the template with sample values first (TemplateError), then stores it.
    void save_reminder_template(const std::string& text);
    Json api_statement(const std::string& company, const std::string& party, const std::string& from_date = "",
                       const std::string& to_date = "");
    // Checks the mail form, sends a test e-mail, then stores and applies it.
    Json save_mail_settings(const Json& body);
    // Checks the mail form and sends a test e-mail over what it holds (the
    // saved password when none is typed for the saved server and sender);
    // stores nothing. {ok, message} or {ok: false, error}.
    Json test_mail_form(const Json& body);
    // Seams of the daily run and the mail: the browser opener and the SMTP time-out.
    std::function<bool(const std::string&)> open_browser;
    double mail_timeout = 30;
    double daily_wake = 30;  // seconds between wakes of the "daily-mis" thread

    // ---- the Tally address (app_tally.cpp) -----------------------------------------
    // The address in use, whether the shared client reaches Tally and the
    // companies open there.
    Json tally_conn();
    // Tests a typed address step by step (input, name, port, tally) and stores
    // it on `save` (before the test as well with `force`). Each failed step is
    // a reply, never an error.
    Json tally_test(const Json& body);
    // Stores the address in config.ini (host, then port), in the running
    // settings and in the sync's Tally client, and forgets the route layer's
    // list of Tally's companies. Errors of writing config.ini pass through.
    void save_tally(const std::string& host, int port);
    // Seams of the address test, so its tests never reach past 127.0.0.1: the
    // name look-up and the TCP connection (8 s).
    std::function<bool(const std::string&, int)> resolve_host = platform::resolves;
    std::function<platform::ConnectOutcome(const std::string&, int, double)> connect_port = platform::try_connect;
    double port_test_timeout = 8;
    double tally_test_timeout = 20;
    // Told when the Tally address changes (the route layer's company cache).
    util::HookSlot<std::function<void()>> on_tally_moved;

    // ---- the Settings screen's live state ----------------------------------------
    // Tally's company records of the last live request that got an answer,
    // by name; empty before the first. Replaced whole.
    std::map<std::string, tally::TallyCompanyRecord> live_companies() const;
    void set_live_companies(std::map<std::string, tally::TallyCompanyRecord> records);
    double live_timeout = 6;  // seconds of the live request's own client

    // The seconds a quick sync waited for Tally are taken by the sync policy's
    // own clock; tests replace the sleeper of background syncs.
    double auto_sync_wake = 30;  // seconds between wakes of the auto-sync loop

    // ---- what the services use of it (core/app_context.hpp; app_context.cpp) ----------
    config::Config& config() override;
    void log_line(const std::string& line) override;
    std::shared_ptr<sync::Syncer> sync_engine() override;
    std::shared_ptr<util::StopEvent> stop_signal() override;
    double mail_timeout_seconds() const override;
    Json ask_model(const std::string& system, const Json& messages, const std::string& qid, int max_tokens,
                   const std::string& usage_label, const std::string& usage_kind) override;

private:
    void init_();
    // The warm-up's last step for a company: today's daily record's part
    // from the copy.
    void warm_daily_(const std::string& company);
    // The part of a daily record made from the copy alone: kept, or made and kept.
    std::shared_ptr<const DailyKept> daily_copy_part_(tools::Toolbox& tb, const std::string& name,
                                                      const std::string& on, int fy_start);

    std::thread daily_thread_;
    // The detached sync threads, waited for before the App (and the settings
    // and log they use) goes away.
    std::shared_ptr<util::ThreadCount> sync_threads_ = std::make_shared<util::ThreadCount>();
    // The warm-up threads (counted within), waited for after the sync threads
    // that may start them.
    std::shared_ptr<Warmer> warmer_;
    mutable std::mutex live_mu_;
    std::map<std::string, tally::TallyCompanyRecord> live_companies_;
    mutable std::mutex results_mu_;
    std::deque<std::string> results_order_;
    std::map<std::string, Json> results_;
    std::map<std::string, size_t> result_sizes_;
    size_t results_bytes_ = 0;
    // The last two reminder lists (a page may ask for the other list between
    // two pages of one without throwing either away).
    util::KeptAnswers<Json> reminders_kept_{2};
    // Each company's daily record of today from its copy, and of a few other
    // days: small, and the warm-up makes one for every company.
    util::KeptAnswers<DailyKept> daily_kept_{16};
};

// The body of the "ask" command word: asks `question` (App with the console
// log, default company, no session, web mode) and prints the answer, each
// dataset (its first 15 rows) and the Tally report to `out`. Returns the exit
// status 0; errors of the question escape.
int ask_command(config::Config& cfg, const std::string& question, std::ostream& out);

// The "ask" command word: the question is the words after "ask" joined by
// single blanks, or, when there are none, one line read after the prompt
// "Question: " (the end of input is an error). Then as ask_command.
int ask_word(commands::Context& ctx);

// The printed part of an answer (after the log lines) as ask_command writes it.
void print_answer(const Json& answer, std::ostream& out);

}  // namespace zandrel::web
