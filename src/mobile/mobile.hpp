#pragma once
// The phone companion Kivo Z on the PC: the `Mobile` object that the App owns
// (App::mobile). The PC never accepts connections from phones: every exchange
// is a JSON POST from here to the maker's relay server under "/relay/pc/",
// and what the phones send arrives in the answers to the long polls.
//
// What lives where:
// - mobile.cpp: the object, the relay call `call`, pair / devices / revoke /
//   summary, the main company and the companies open for phones;
// - dispatch.cpp: one phone request answered (`answer`), the dispatcher
//   `handle` with the rights of each device role, `comp_con`, `party_ok`, and
//   the entry routes "/entries", "/approve", "/reject", "/preview";
// - phone_handlers.*: every other phone route (home screen, reports,
//   questions, reminders, change watch, dashboards, quotations, bill photos),
//   the snapshots and the notifier's start;
// - relay_loop.cpp, entries_flow.cpp: the poll loop, the intake, the
//   decision, the state push, the posting passes and `start`;
// - phone_entries.*: the entry store, the settings and the converter.
//
// Threads. `call` keeps nothing between calls and runs on any thread. The
// status record is guarded by its own lock (every write replaces whole
// values; the poll loop's `connected` and `error` are set together). The
// companion's threads (the poll loop, the posting loop, a thread per phone
// request, a posting pass after each decision) are started through `spawn`:
// they end once the App's stop event is set, and the destructor waits for
// them, so a test's App can go away safely. In the running program nothing
// waits for them: the process ends with std::_Exit.
//
// The relay identity (the installation credential and the machine id) comes
// from mobile/identity.hpp unless a test sets `identity`.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assistant/agent/agent.hpp"
#include "mobile/phone_entries.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
}
namespace zandrel::notify {
class Notifier;
}
namespace zandrel::autoremind {
class AutoReminders;
}

namespace zandrel::mobile {

// A status code and the JSON object answered to the phone.
using PhoneAnswer = std::pair<int, Json>;

// The device roles that act with the owner's rights (kApprovers: "owner",
// "accountant"; exact, case-sensitive).
bool is_approver(const std::string& role);

// The refusal of a request or entry from a phone that is not paired.
inline constexpr const char* kNotPaired =
    "Refused: this phone is not paired with this PC (or was removed) - pair it again on the Mobile page";

// The object under `key` of `obj`, or {} when it is missing, null or empty.
Json object_or_empty(const Json& obj, const char* key);

class Mobile {
public:
    explicit Mobile(core::AppContext& app);
    // Waits for the threads started through `spawn` (the App's stop event
    // must be set first, as the App's destructor does).
    ~Mobile();
    Mobile(const Mobile&) = delete;
    Mobile& operator=(const Mobile&) = delete;

    core::AppContext& app;

    // ---- status ---------------------------------------------------------------
    // {"connected", "error", "last_snapshot", "tally"}.
    Json state() const;
    void set_link(bool connected, const std::string& error);
    void set_tally(const std::string& tally);
    std::string tally() const;
    void set_last_snapshot(double t);
    double last_snapshot() const;

    // ---- snapshot push memory (snapshot unit) -------------------------------
    // Per company, the record text the relay last accepted; no value until
    // the first push ends. `resend_at`: the last forced re-send (0 = never).
    std::mutex snap_mu;
    std::optional<std::map<std::string, std::string>> snap_key;
    double resend_at = 0;

    // The payment-reminder scheduler whose queue the phone reads and decides,
    // given by the owner of both before `start` (none: the phone's reminder
    // requests are unknown paths and the notifications give no reminders).
    std::shared_ptr<autoremind::AutoReminders> reminders;

    // The notifier, set once by `start`.
    std::shared_ptr<notify::Notifier> notifier;

    // ---- the relay --------------------------------------------------------------
    // POST of `data` to the relay base address + `path`, `timeout` seconds
    // for connecting and for each wait. Returns the parsed reply; an HTTP
    // error without a JSON body gives {"ok": false, "error": "server error
    // <code>"}. Throws std::runtime_error when no relay address is set, and
    // the transport's error (or a parse error) for no answer or a success
    // answer that is not JSON.
    Json call(const std::string& path, const Json& data, double timeout = 40);
    // What carries a relay call: the HTTP client unless set. Tests set it to
    // watch each request (its address and its waits) on its way to the fake.
    std::function<util::http::Response(const util::http::Request&)> relay_transport;
    // The web page's operations: the relay's reply unchanged.
    Json pair(const std::string& name, const std::string& role);
    Json devices();
    Json revoke(const std::string& did);
    // The phone this PC paired under the id of `sent` (the device record a
    // message brought) as the relay lists it
    // ({id, name, role}), with the name the message gave when the pairing has
    // none; null for a phone never paired or revoked (and for an empty id).
    // Every phone request and entry takes its rights from this record, never
    // from what the message says of itself; the list is asked for each time,
    // so a revoke counts at once. Throws when the list cannot be read.
    Json paired_device(const Json& sent);
    // connected, error, tally, the five entry counts, enabled.
    Json summary();

    // ---- companies ----------------------------------------------------------------
    // The company to work on for a wished name (null, text or any value):
    // the main company for none or an unknown name, the listed spelling for
    // a company open for phones, "" when no company is synced.
    std::string company(const Json& wanted = nullptr);
    // The main company first, then the further synced companies open for
    // phones; empty when none is synced.
    std::vector<std::string> companies();

    // ---- phone requests -------------------------------------------------------------
    // Answers one request ({id, path, body, device}) and posts the answer to
    // "/relay/pc/reply". Never throws.
    void answer(const Json& req);

    // ---- phone entries ----------------------------------------------------------------
    // Stores one entry message of a poll (first status by role and company).
    void take_entry(const Json& msg);
    // Approve (with corrections) or reject; EntryError when not possible.
    Json decide(const std::string& eid, bool approve, const std::string& who, const std::string& reason = "",
                const Json& changes = nullptr);
    // Sends the states the phones have not been told yet.
    void push_status();
    // One posting pass; how many entries now count as posted.
    int post_ready();
    // Posts one approved entry row to `company`: 1 posted, 0 failed.
    int post_one(const Json& row, const std::string& company);
    // A posting pass on a thread of its own (after a decision).
    void post_soon();

    // ---- snapshots (snapshot unit) --------------------------------------------------
    std::pair<std::string, Json> snapshot(const std::string& company = "");
    bool missing_snaps(const Json& held);
    bool push_snapshot(bool force = false);

    // ---- loops --------------------------------------------------------------------------
    // The poll loop "kivo-z", the posting loop "kivo-z-post" and the notifier.
    void start();
    // The poll loop's body: cycles until the stop event is set.
    void loop();
    // One cycle of the poll loop (tests drive it directly).
    void cycle();
    // The posting loop's body.
    void poster();
    // The back-off delay of the poll loop (5, doubled after each failed
    // cycle up to 120, back to 5 after an accepted poll).
    double backoff() const;

    // Runs `fn` on a new thread that the destructor waits for; `name` (at
    // most 15 characters) names the thread when not empty.
    void spawn(std::function<void()> fn, const std::string& name = "");

    // ---- seams ----------------------------------------------------------------------------
    // The installation's relay identity (default: installation_identity()).
    std::function<agent::RelayIdentity()> identity;
    // Seconds the relay may hold a poll (sent as `wait`).
    int poll_wait = 25;
    // Time-out of the poll call itself.
    double poll_timeout = 40;
    // Waits on the App's stop event; true when it is set. Tests record the
    // waits of the loops through it.
    std::function<bool(double seconds)> wait;

private:
    mutable std::mutex state_mu_;
    bool connected_ = false;
    std::string error_;
    double last_snapshot_ = 0;
    std::string tally_;

    std::atomic<double> backoff_{5};

    // Posting passes run one at a time; one asked for while a pass runs
    // makes one more pass after it (tickets: a caller is served by the
    // first pass that starts after it asked).
    std::mutex pass_mu_;
    std::condition_variable pass_cv_;
    bool pass_running_ = false;
    std::uint64_t pass_requested_ = 0;
    std::uint64_t pass_finished_ = 0;
    int pass_last_count_ = 0;
    int run_pass_();

    std::mutex threads_mu_;
    std::condition_variable threads_cv_;
    int threads_ = 0;
};

// ---- the dispatcher ---------------------------------------------------------------------
// Answers a phone request: the company check, the path tests in their order
// with the rights of the device role, 404 "unknown request <path>". Routes
// throw; `Mobile::answer` maps EntryError to 400 and anything else to 500.
PhoneAnswer handle(Mobile& mob, const std::string& path, const Json& body, const Json& dev);

// The company that the body's `company` chooses and a read-only connection
// to its copy. EntryError "No company is synced in Kivo AI yet" when none.
std::pair<std::string, util::sql::Db> comp_con(Mobile& mob, const Json& body);

// Whether a device of `role` may see the ledger `party` (text or null):
// approvers every ledger, other roles only ledgers under Sundry Debtors or
// Sundry Creditors.
bool party_ok(util::sql::Db& con, const Json& party, const std::string& role);

}  // namespace zandrel::mobile
