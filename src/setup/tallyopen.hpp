#pragma once
// The scheduled auto-open of TallyPrime: at the user's sync times, or when
// the payment reminders find Tally closed, open Tally with the chosen
// companies (by their Tally company numbers), wait until it answers and has
// loaded them, sync every company and close Tally again.
//
// Three layers, lowest first:
// - the settings in "tally_autoopen.json" of the data folder (`settings`,
//   `save_settings`);
// - the Tally process operations over the desktop seam
//   (platform/desktop.hpp): is Tally running, where is it, start it, close it;
// - `TallyOpener`, the one per program: the pass (`run`), the schedule
//   (`start`, `tick`) and the status record of the Settings page (`view`).
//
// Who may call: the App makes the one TallyOpener and the server start-up
// calls `start`; the payment reminders call `ensure`; the routes call `view`,
// `save_settings` and (on a thread of their own) `run`.
//
// Threads and locks: one pass at a time in the whole program, by a module
// lock taken without waiting (a second caller gets "busy" at once). The
// pass's status (`running`, its log, the last pass) sits under the opener's
// own mutex, so the status page may read it while a pass runs. The settings
// file is read afresh at every use and written through the shared state
// writer (a temporary file renamed over it), so a reader never meets half a
// file.
//
// Errors: a pass never throws; every failure is its result. `save_settings`
// throws ValidationError for what the user typed wrong.
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_context.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/thread_count.hpp"

namespace zandrel::sync {
class TallyApi;
}

namespace zandrel::tallyopen {

namespace fs = std::filesystem;

// ---- settings ---------------------------------------------------------------------------

// data folder / "tally_autoopen.json".
fs::path settings_file();
// enabled false, exe "", hidden true, close_after true, times 09:45 13:00
// 18:00, numbers {}, wait_seconds 120 - in this key order.
Json defaults();
// The stored record over the defaults (values as stored, unchecked); the
// defaults whole when the file is missing, unreadable or not a JSON object.
Json settings();
// Applies `changes` (any subset of the seven keys) over the stored record,
// checks and normalises all seven, writes the file and returns what it wrote.
// ValidationError with the user's message for a bad value (nothing written);
// std::runtime_error when `numbers` is not a record or `changes` is not a
// record; std::system_error when the file cannot be written.
Json save_settings(const Json& changes);
// The checks and normalisation of a save applied to a whole record (a
// restored settings file), over the defaults: the record a save would write.
// Throws as save_settings does; writes nothing.
Json checked_settings(const Json& record);
// Tally's program as a save stores it and as a pass may start it: trimmed,
// outer double quotes removed; "" for an empty value. Anything else must be
// a file named tally.exe, by a full path without "." or ".." steps, on a
// disk of this PC; ValidationError saying which rule it breaks.
std::string checked_exe(const Json& v);
// One time of day as "HH:MM"; ValidationError "'<v>' is not a time like 09:45".
std::string hhmm(const Json& v);

// ---- Tally's process --------------------------------------------------------------------

// True when the desktop is Windows: only there is Tally opened.
bool is_windows();
// The usual install paths of tally.exe, in the order they are tried.
std::vector<std::string> candidates();
// A tally.exe process runs (tasklist, 15 s). False on any failure.
bool tally_running();
// The program path of a running tally.exe (PowerShell, 20 s), when it ends in
// ".exe" and exists; "" otherwise.
std::string running_exe_path();
// A running Tally's path, else the first existing candidate, else "".
std::string find_exe();
// Starts Tally: working folder the program's folder; shown minimised without
// taking the focus unless hidden. Throws std::system_error.
std::unique_ptr<platform::ChildProcess> start_tally(const std::vector<std::string>& cmd, bool hidden);
// Asks the started Tally to close (taskkill on Windows, SIGTERM elsewhere),
// waits up to `wait_seconds` seconds a second at a time, then ends it by
// force. "already closed", "closed" or "ended".
std::string close_tally(platform::ChildProcess& proc, const std::function<void(const std::string&)>& log,
                        int wait_seconds = 20);

// ---- the opener -------------------------------------------------------------------------

struct OpenResult {
    bool ok = false;
    std::string step;
    std::string message;
    Json to_json() const;
};

class TallyOpener {
public:
    // `app`: settings, log, the sync engine (its Tally client and sync) and the
    // stop event. Starts nothing.
    explicit TallyOpener(core::AppContext& app);
    // Ends the schedule thread (after a pass under way) and waits for it and
    // for a pass started by `run_in_background`.
    ~TallyOpener();
    TallyOpener(const TallyOpener&) = delete;
    TallyOpener& operator=(const TallyOpener&) = delete;

    // One guarded pass on the calling thread: "busy" at once while another
    // pass runs (nothing recorded); otherwise the pass with its log, `last`
    // and, on success, `last_ok`.
    OpenResult run(const std::string& reason = "manual");
    // When the auto-open is enabled: a pass; true when it succeeded. False at
    // once when it is off.
    bool ensure(const std::string& reason);
    // `run` on a thread of its own ("Test now"): the pass takes minutes, and
    // the page follows it through `state`. The opener's end waits for it, as
    // the pass uses the application to its last line.
    void run_in_background(const std::string& reason);

    // Starts the "tally-open" thread: a `tick` every 30 s until the stop event.
    void start();
    // "off", "not due", "tally open" or "ran"; `now` in local time (the
    // current time when not given). Only the schedule thread (and tests).
    std::string tick(std::optional<std::time_t> now = std::nullopt);
    // The Settings page's record: ok, settings, state, companies, windows,
    // found_exe, tally_online. Pings Tally.
    Json view();

    // running, log, last, last_ok, as the page shows them.
    Json state() const;
    bool running() const;
    // find_exe, searched at most once per `found_max_age` seconds.
    std::string found();

    // ---- pace (tests shorten them) ------------------------------------------
    double poll_seconds = 3;      // between two looks at Tally while waiting
    double partial_seconds = 30;  // after start, a partial company load is taken
    int close_seconds = 20;       // polite close before the forced stop
    double found_max_age = 300;
    double tick_seconds = 30;

private:
    void log_(const std::string& text, const std::string& kind = "info");
    OpenResult run_pass_(const std::string& reason);
    OpenResult open_and_sync_(const Json& s, sync::TallyApi& client);
    OpenResult wait_and_sync_(platform::ChildProcess& proc, const Json& s, sync::TallyApi& client);
    OpenResult sync_result_(const std::vector<std::string>& missing);
    void loop_();
    // Waits `seconds` between two looks at Tally; true when the program is
    // closing, which ends the wait for Tally at once.
    bool pause_(double seconds);

    core::AppContext& app_;
    std::shared_ptr<util::ThreadCount> passes_ = std::make_shared<util::ThreadCount>();
    mutable std::mutex state_mu_;
    bool running_ = false;
    Json log_entries_ = Json::array();
    Json last_;
    Json last_ok_;
    std::map<std::string, std::string> done_slots_;  // schedule thread only

    std::mutex found_mu_;
    std::optional<std::pair<double, std::string>> found_cache_;

    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace zandrel::tallyopen
