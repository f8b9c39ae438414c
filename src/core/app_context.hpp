#pragma once
// What the services use of the application: the configuration, the log, the
// company choice, the sync engine (the copy check, the Tally client, the sync
// lock), the stop event, and the few services of the application that they
// call (a question to the assistant, the reminder list, a reading by the AI
// model). One object owns the long-lived parts of the running program (the
// App of the web layer implements this interface); each service is given it
// as this interface, so a service sees only what it uses and its tests can
// hand it a small fake.
//
// The sync engine is named here only by declaration: a service that uses it
// includes sync/syncer.hpp itself.
//
// Threads: every member may be called from any thread; the implementation
// guards what changes.
#include <memory>
#include <string>

#include "core/config.hpp"
#include "util/json.hpp"
#include "util/stop_event.hpp"

namespace zandrel::sync {
class Syncer;
struct SyncResult;
}  // namespace zandrel::sync

namespace zandrel::core {

class AppContext {
public:
    virtual ~AppContext() = default;

    // ---- configuration and log -------------------------------------------------------
    // The running settings; a settings change reaches the next read.
    virtual config::Config& config() = 0;
    // One line of the program's log. Never throws.
    virtual void log_line(const std::string& line) = 0;

    // ---- the company and its copy -------------------------------------------------------
    // The name of a company with a local copy: the wished one (whole-name,
    // case-insensitive), else the first configured company, else the first
    // copy. AgentError when no company has a copy.
    virtual std::string pick_company(const std::string& wanted = "") = 0;
    // The sync engine: the companies with a copy (`synced_companies`), the
    // shared Tally client, the sync lock, a sync of every company. May be
    // null in a program that never syncs.
    virtual std::shared_ptr<sync::Syncer> sync_engine() = 0;
    // A sync `delay` seconds later on a thread of its own when `force` or the
    // last good sync is more than 60 s old; returns at once.
    virtual void background_sync(double delay = 5, bool force = false) = 0;
    // Fills the kept read state of the companies a sync run went over, on a
    // thread of its own; returns at once.
    virtual void warm_up(const sync::SyncResult& run) = 0;

    // ---- lifetime -------------------------------------------------------------------------
    // Set once when the program ends; background loops wait on it and hold it
    // by shared ownership. Never null.
    virtual std::shared_ptr<util::StopEvent> stop_signal() = 0;

    // ---- addresses and time-outs --------------------------------------------------------
    // Scheme and network location of the relay address (proxy_url of [ai]),
    // or "" when none is set.
    virtual std::string portal_url() const = 0;
    // What every page says when that address is missing, and when the server
    // there gives no usable answer: one cause, one wording.
    static constexpr const char* kNoServerAddress =
        "No Kivo AI server address is set (proxy_url in the [ai] section of config.ini)";
    static constexpr const char* kServerNoAnswer = "The Kivo AI server did not answer - check the internet connection";
    // Seconds an SMTP conversation may take.
    virtual double mail_timeout_seconds() const = 0;

    // ---- services of the application -------------------------------------------------
    // Answers a question about a company's books (the assistant's answer
    // record, kept by its id). AgentError for what the user must read.
    virtual Json ask(const std::string& question, const std::string& company = "",
                     const std::string& session_id = "", const std::string& mode = "web") = 0;
    // The payment-reminder list of a company; `days` and `min_amount` as
    // numbers, texts or null.
    virtual Json api_reminders(const std::string& company = "", const Json& days = nullptr,
                               const Json& min_amount = nullptr, const std::string& party = "") = 0;
    // One request to the configured AI model without tools (a reading of a
    // picture or a text): the parsed reply. Its cost goes to the usage log
    // under `usage_label` and `usage_kind`; a failure to record it is only
    // logged. Errors of the request pass to the caller (AgentError for what
    // the user must read).
    virtual Json ask_model(const std::string& system, const Json& messages, const std::string& qid,
                           int max_tokens, const std::string& usage_label, const std::string& usage_kind) = 0;
};

}  // namespace zandrel::core
