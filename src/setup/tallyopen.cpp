// The auto-open pass, its schedule and its status record.
#include "setup/tallyopen.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "platform/local_time.hpp"
#include "platform/thread_name.hpp"
#include "sync/syncer.hpp"
#include "sync/tally_api.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/stop_event.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::tallyopen {

namespace {

// One pass at a time in the whole program, whoever asks.
std::mutex& pass_lock() {
    // Being a function-local static, the mutex is shared by every TallyOpener, not owned by one;
    // its first use creates it, safely even from two threads.
    static std::mutex m;
    return m;
}

// Formats here must yield at most 39 characters plus the terminator: strftime leaves the buffer
// unspecified when the text does not fit. The longest one used, "%Y-%m-%dT%H:%M:%S", needs 19.
std::string local_text(std::time_t t, const char* format) {
    std::tm tm = platform::local_tm(t);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Steady clock, so a change of the PC's time cannot stretch or cut a wait. The value has no
// meaning by itself; callers subtract two of them.
double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The command as the log shows it: an argument with a blank in quotes.
std::string shown_command(const std::vector<std::string>& cmd) {
    std::vector<std::string> parts;
    // For reading only: quotes inside an argument are not escaped, and start_tally gets the
    // untouched vector. A path under "Program Files" is quoted, /NOGUI is not.
    for (const auto& a : cmd) parts.push_back(a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    return util::join(parts, " ");
}

// Callers that keep a reference from tally() must also keep this pointer, which holds the engine
// alive meanwhile.
std::shared_ptr<sync::Syncer> engine(core::AppContext& app) {
    auto s = app.sync_engine();
    if (!s) throw std::runtime_error("this program has no sync engine");
    return s;
}

bool ping(sync::TallyApi& client) {
    try {
        return client.ping();
    } catch (const std::exception&) {
        return false;  // a Tally that cannot be reached is simply not open
    }
}

// run_pass_ compares the message of sync_all with this text, so both must match to the letter;
// otherwise an overlapping sync would count as a failed pass.
const char* kAlreadyRunning = "Sync is already running";

}  // namespace

Json OpenResult::to_json() const { return Json{{"ok", ok}, {"step", step}, {"message", message}}; }

TallyOpener::TallyOpener(core::AppContext& app) : app_(app) {}

TallyOpener::~TallyOpener() {
    // Set before the join, because loop_ looks at it between its one-second waits. The threads of
    // run_in_background are detached and cannot be joined, so the count in passes_ is waited for
    // instead; they too use `this`.
    closing_ = true;
    if (thread_.joinable()) thread_.join();
    passes_->wait_idle();
}

// ---- status ----------------------------------------------------------------------------

void TallyOpener::log_(const std::string& text, const std::string& kind) {
    {
        // The inner scope frees state_mu_ before the application log is written, so a slow log
        // does not hold up readers of the status. The list keeps the newest 60 entries: the 61st
        // pushes out the first.
        std::lock_guard g(state_mu_);
        log_entries_.push_back(Json{{"at", local_text(std::time(nullptr), "%H:%M:%S")}, {"text", text}, {"kind", kind}});
        while (log_entries_.size() > 60) log_entries_.erase(log_entries_.begin());
    }
    app_.log_line("[tally-open] " + text);
}

Json TallyOpener::state() const {
    std::lock_guard g(state_mu_);
    return Json{{"running", running_}, {"log", log_entries_}, {"last", last_}, {"last_ok", last_ok_}};
}

bool TallyOpener::running() const {
    std::lock_guard g(state_mu_);
    return running_;
}

std::string TallyOpener::found() {
    // Held during the search as well, so a second caller waits and then takes the fresh answer
    // instead of searching again. An empty answer is cached too: a Tally installed just afterwards
    // can stay unseen for found_max_age seconds.
    std::lock_guard g(found_mu_);
    double now = seconds_now();
    if (!found_cache_ || now - found_cache_->first > found_max_age) found_cache_ = std::make_pair(now, find_exe());
    return found_cache_->second;
}

// ---- the pass ----------------------------------------------------------------------------

OpenResult TallyOpener::run(const std::string& reason) {
    std::unique_lock lock(pass_lock(), std::try_to_lock);
    if (!lock.owns_lock()) return {false, "busy", "Already running - please wait"};
    {
        std::lock_guard g(state_mu_);
        running_ = true;
        // Each pass begins with an empty log, so the page does not mix its lines with those of the
        // pass before.
        log_entries_ = Json::array();
    }
    OpenResult r;
    // Turning an exception into a result here also makes sure that running_ is set back below;
    // otherwise the page would show a pass under way for good.
    try {
        r = run_pass_(reason);
    } catch (const std::exception& e) {
        r = {false, "error", std::string("Unexpected error: ") + e.what()};
    }
    {
        std::lock_guard g(state_mu_);
        running_ = false;
    }
    lock.unlock();
    log_(r.message, r.ok ? "ok" : "bad");
    std::string at = local_text(std::time(nullptr), "%Y-%m-%dT%H:%M:%S");
    // Taken only after log_, which locks this same non-recursive mutex itself; the other order
    // would deadlock.
    std::lock_guard g(state_mu_);
    last_ = Json{{"at", at}, {"reason", reason}, {"ok", r.ok}, {"step", r.step}, {"message", r.message}};
    // A failed pass replaces last_ but leaves last_ok_ at the time of the latest success.
    if (r.ok) last_ok_ = at;
    return r;
}

void TallyOpener::run_in_background(const std::string& reason) {
    // hold() is evaluated on the caller's thread, before the new one exists, so the destructor
    // counts this pass even if its thread has not yet begun to run.
    std::thread([this, reason, held = passes_->hold()] {
        platform::name_this_thread("tally-open-test");
        run(reason);
    }).detach();
}

bool TallyOpener::pause_(double seconds) { return app_.stop_signal()->wait(seconds); }

bool TallyOpener::ensure(const std::string& reason) {
    // False covers three cases for the caller: switched off, another pass busy, and a pass that
    // failed.
    if (!util::truthy(settings()["enabled"])) return false;
    return run(reason).ok;
}

OpenResult TallyOpener::run_pass_(const std::string& reason) {
    // Read once and handed down, so one pass works from one record even if the user saves new
    // settings meanwhile.
    Json s = settings();
    auto syncer = engine(app_);
    sync::TallyApi& client = syncer->tally();
    log_("Start (" + reason + ")");
    // Asked before anything else: a Tally that answers is synced on any platform and is left open,
    // since only a process started further down is ever closed.
    if (ping(client)) {
        log_("Tally is already open - only syncing (nothing is closed)");
        auto res = syncer->sync_all();
        // Another sync under way brings the copies up to date as well; any
        // other failure is the pass's, so a failed sync is never a success.
        if (res.ok || res.message == kAlreadyRunning) return {true, "synced", "Synced (Tally was already open)"};
        return {false, "sync", res.message.empty() ? "Sync failed" : res.message};
    }
    if (!is_windows()) return {false, "windows", "Tally auto-open works only on Windows"};
    // A silent but running Tally ends the pass, so no second one is started beside it. When the
    // process list cannot be read this is false and the pass goes on.
    if (tally_running())
        return {false, "busy-tally",
                "Tally is running but not answering - it may be at the login / password screen, or no company is open. "
                "Open the company in Tally (Kivo AI does not touch it)."};
    return open_and_sync_(s, client);
}

OpenResult TallyOpener::open_and_sync_(const Json& s, sync::TallyApi& client) {
    std::string exe = s["exe"].is_string() ? s["exe"].get<std::string>() : std::string();
    // An exe that is empty or not a text leads to a search at every pass, without the cache of
    // found(). The path found goes through checked_exe like a stored one.
    if (exe.empty()) exe = find_exe();
    std::error_code ec;
    if (exe.empty() || !fs::exists(util::path_from_text(exe), ec))
        return {false, "exe", "tally.exe not found - set the Tally path on the Settings page"};
    // The file may predate the rule of the save or have been edited by hand:
    // what is started passes the save's rule at every pass.
    try {
        exe = checked_exe(exe);
    } catch (const ValidationError& e) {
        return {false, "exe", std::string("Tally was not started: ") + e.what()};
    }
    const Json& numbers = s["numbers"];
    if (!numbers.is_object() || numbers.empty())
        return {false, "numbers", "No company number set - add it on the Settings page"};
    bool hidden = util::truthy(s["hidden"]);
    std::vector<std::string> cmd{exe};
    if (hidden) cmd.push_back("/NOGUI");
    // One argument per company; a number may be stored as text or as a JSON number. {"A": "10001",
    // "B": 10002} adds /LOAD:10001 and /LOAD:10002.
    for (const auto& [name, number] : numbers.items())
        cmd.push_back("/LOAD:" + (number.is_string() ? number.get<std::string>() : util::dump(number)));
    log_("Opening Tally: " + shown_command(cmd));

    std::unique_ptr<platform::ChildProcess> proc;
    try {
        proc = start_tally(cmd, hidden);
    } catch (const std::system_error& e) {
        return {false, "start", std::string("Tally could not be started: ") + e.what()};
    }
    OpenResult r;
    // Caught here and not left to run, because Tally is already started: an exception passing
    // through would skip the closing step below.
    try {
        r = wait_and_sync_(*proc, s, client);
    } catch (const std::exception& e) {
        r = {false, "error", std::string("Unexpected error: ") + e.what()};
    }
    // Tally stays open only after a successful pass with close_after off. A failed pass closes it
    // whatever the setting, so that it is not left waiting at a login screen.
    if (util::truthy(s["close_after"]) || !r.ok) {
        std::string how = close_tally(*proc, [this](const std::string& t) { log_(t); }, close_seconds);
        log_("Tally " + how);
    } else {
        log_("Tally kept open (setting)");
    }
    return r;
}

OpenResult TallyOpener::wait_and_sync_(platform::ChildProcess& proc, const Json& s, sync::TallyApi& client) {
    bool hidden = util::truthy(s["hidden"]);
    // A hand-edited file may hold anything here: a value that is not a
    // number ends the pass as an unexpected error (and Tally is closed).
    double budget = s["wait_seconds"].get<double>();
    double t0 = seconds_now();
    // Both waits below share this one clock and budget: with 120 seconds, a port that answers
    // after 100 leaves 20 for the companies.
    auto elapsed = [&] { return seconds_now() - t0; };

    // ---- the port
    bool answered = false;
    while (elapsed() < budget) {
        // Looked at before the ping, so a Tally that has ended is reported at once rather than
        // after the whole budget.
        if (proc.poll())
            return {false, "exit",
                    std::string("Tally closed by itself right after opening - ") +
                        (hidden ? "try without 'Hide Tally window'" : "check the company numbers")};
        if (ping(client)) {
            answered = true;
            break;
        }
        // A stop signal leaves the loop unanswered; the failed result then makes open_and_sync_
        // close Tally.
        if (pause_(poll_seconds)) break;
    }
    if (!answered) {
        std::string msg = "Tally did not answer on port " + std::to_string(app_.config().tally_port.get()) + " in " +
                          util::dump(s["wait_seconds"]) +
                          " seconds. If the company has a password it waits at the login screen; also check F1 > "
                          "Settings > Connectivity (port, 'acts as Both')";
        if (hidden) msg += "; or try without 'Hide Tally window'";
        return {false, "port", msg};
    }
    log_("Tally answered after " + std::to_string(static_cast<long long>(elapsed())) + " seconds");

    // ---- the companies
    std::set<std::string> wanted;
    for (const auto& [name, number] : s["numbers"].items()) wanted.insert(name);
    std::set<std::string> loaded;
    while (elapsed() < budget) {
        // Each look starts afresh, so the set holds what Tally reported last, not a sum of several
        // looks.
        loaded.clear();
        try {
            for (const auto& c : client.companies()) loaded.insert(c.name);
        } catch (const std::exception&) {
            loaded.clear();  // not ready yet: counts as nothing loaded
        }
        // std::includes needs both ranges sorted, which std::set gives. Names must match exactly;
        // further companies open in Tally do no harm.
        if (std::includes(loaded.begin(), loaded.end(), wanted.begin(), wanted.end())) break;
        // Counted from t0, the wait for the port included. With A and B wanted and only A loaded,
        // the loop goes on with A once 30 seconds have passed; if the port alone took 40, the
        // first look that finds A is enough.
        if (!loaded.empty() && elapsed() > partial_seconds) break;
        if (pause_(poll_seconds)) break;
    }
    if (loaded.empty())
        return {false, "company",
                "Tally opened but no company loaded - check the company numbers, or the company has a Tally password "
                "(then open it yourself)"};
    std::vector<std::string> missing;
    for (const auto& w : wanted)
        if (!loaded.count(w)) missing.push_back(w);
    if (!missing.empty()) log_("Not loaded: " + util::join(missing, ", ") + " (wrong number, or Tally password)", "bad");
    log_("Companies open: " + util::join(std::vector<std::string>(loaded.begin(), loaded.end()), ", "));
    // Missing companies do not fail the pass: the sync decides, and their names are added to its
    // message.
    return sync_result_(missing);
}

OpenResult TallyOpener::sync_result_(const std::vector<std::string>& missing) {
    auto res = engine(app_)->sync_all();
    // The engine's own words go to the log only, shortened. The result has a fixed text, such as
    // "Sync failed - not loaded: B".
    std::string said = res.message.empty() ? (res.ok ? "True" : "False") : util::cp_cut(res.message, 300);
    log_("Sync: " + said);
    std::string tail = missing.empty() ? "" : " - not loaded: " + util::join(missing, ", ");
    if (res.ok) return {true, "synced", "Synced \u2713" + tail};
    return {false, "sync", "Sync failed" + tail};
}

// ---- the schedule --------------------------------------------------------------------------

void TallyOpener::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { loop_(); });
}

void TallyOpener::loop_() {
    platform::name_this_thread("tally-open");
    auto stop = app_.stop_signal();
    for (;;) {
        // Waits in short slices so that the opener's own end is seen too.
        double waited = 0;
        while (waited < tick_seconds) {
            // `waited` adds up planned slices, not measured time: a tick_seconds of 2.5 gives
            // waits of 1, 1 and 0.5 seconds. The first tick therefore comes one full interval
            // after start.
            if (closing_ || stop->wait(std::min(1.0, tick_seconds - waited))) return;
            waited += 1.0;
        }
        if (closing_) return;
        try {
            // A bad settings file is logged and met again at the next tick; an exception leaving
            // the thread would end the program.
            tick();
        } catch (const std::exception& e) {
            app_.log_line(std::string("[tally-open] ") + e.what());
        }
    }
}

std::string TallyOpener::tick(std::optional<std::time_t> now) {
    Json s = settings();
    if (!util::truthy(s["enabled"])) return "off";
    std::time_t t = now ? *now : std::time(nullptr);
    std::tm lt = platform::local_tm(t);
    std::string day = local_text(t, "%Y-%m-%d");
    std::string hm = local_text(t, "%H:%M");
    const Json& times = s["times"];
    if (!times.is_array()) throw std::runtime_error("times in tally_autoopen.json is not a list");
    std::vector<std::string> due;
    for (const auto& item : times) {
        if (!item.is_string()) throw std::runtime_error("a time in tally_autoopen.json is not a text");
        std::string slot = item.get<std::string>();
        // Comparing as text works because both sides are zero-padded "HH:MM": "09:45" <= "13:00".
        // Times still to come today are passed over.
        if (!(slot <= hm)) continue;
        auto done = done_slots_.find(slot);
        // The stored value is the day, so a slot becomes free again at the next date. The map
        // lives in memory: after a restart a slot less than an hour old can run again.
        if (done != done_slots_.end() && done->second == day) continue;
        if (slot.size() < 4) throw std::runtime_error("'" + slot + "' in tally_autoopen.json is not a time");
        std::tm at = lt;
        at.tm_hour = std::stoi(slot.substr(0, 2));
        at.tm_min = std::stoi(slot.substr(3));
        at.tm_sec = 0;
        // Lets mktime work out whether daylight saving applies at the slot's time, which may
        // differ from the present moment.
        at.tm_isdst = -1;
        // A slot is caught up for less than an hour: 09:45 is still due at 10:44:59 but not at
        // 10:45:00, so a PC switched on at 11:00 skips it.
        if (std::difftime(t, std::mktime(&at)) < 3600) due.push_back(slot);
    }
    if (due.empty()) return "not due";
    // Taken before anything is tried: each time at most once a day.
    for (const auto& slot : due) done_slots_[slot] = day;
    // An open Tally uses up the slot without a sync here, unlike in run. The temporary engine
    // pointer lives until the end of this condition, long enough for the ping.
    if (ping(engine(app_)->tally())) return "tally open";
    run("sync time " + due.back());
    return "ran";
}

Json TallyOpener::view() {
    Json s = settings();
    Json companies = Json::array();
    // Outside the try on purpose of the result: without an engine the whole view throws, while a
    // failed company list merely comes back empty.
    auto syncer = engine(app_);
    try {
        for (const auto& name : syncer->synced_companies()) companies.push_back(name);
    } catch (const std::exception&) {
        companies = Json::array();  // the page still shows the rest
    }
    // With a path configured, found() is not called, which spares the page a search that may wait
    // on PowerShell for up to 20 seconds.
    bool configured = s["exe"].is_string() ? !s["exe"].get<std::string>().empty() : util::truthy(s["exe"]);
    return Json{{"ok", true},
                {"settings", s},
                {"state", state()},
                {"companies", companies},
                {"windows", is_windows()},
                {"found_exe", configured ? std::string() : found()},
                {"tally_online", ping(syncer->tally())}};
}

}  // namespace zandrel::tallyopen
