/*
 * Runs syncs that read companies from Tally and write them to SQLite copies, and reports on
 * progress, on the copies and on the fast voucher read. sync_all chooses the companies, takes
 * their file locks and hands them one by one to sync_company; sync_all and speed_test try the same
 * `lock`, so they exclude each other. Masters and openings are first read whole into plain records
 * and then written, so a failed read changes nothing. Voucher reads split a period that times out,
 * and use the fast report under a verdict kept in the copy's meta table. Status lives behind
 * status_mu_, and background work on copy files in behind_, which settle and settle_copy wait for.
 */
#include "sync/syncer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <future>
#include <iterator>
#include <unordered_map>

#include "core/companies.hpp"
#include "platform/file_lock.hpp"
#include "store/db.hpp"
#include "store/syncstart.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/hook_slot.hpp"
#include "util/numbers.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace zandrel::sync {

namespace fs = std::filesystem;

namespace {

// An absent value becomes JSON null instead of a missing key, so readers of these objects find the
// key either way.
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The first `n` code points.
std::string cut(const std::string& s, size_t n) { return util::cp_count(s) > n ? util::cp_cut(s, n) : s; }

// Splits at ":" at most twice: up to three parts.
std::vector<std::string> split_at_colons(const std::string& v) {
    // Later colons stay in the last part, which lets a note hold colons of its own: "ok:v:error:
    // x" gives "ok", "v" and "error: x". Text without a colon comes back as one part, so callers
    // test for a size of 3 before they use the parts.
    std::vector<std::string> out;
    size_t a = v.find(':');
    if (a == std::string::npos) return {v};
    out.push_back(v.substr(0, a));
    size_t b = v.find(':', a + 1);
    if (b == std::string::npos) {
        out.push_back(v.substr(a + 1));
        return out;
    }
    out.push_back(v.substr(a + 1, b - a - 1));
    out.push_back(v.substr(b + 1));
    return out;
}

// The .db files of the data folder, sorted by name.
std::vector<fs::path> db_files() {
    std::vector<fs::path> out;
    fs::path dir = store::data_dir();
    std::error_code ec;
    // A folder that does not exist yet gives an empty list. One that exists but cannot be listed
    // makes the iterator throw; synced_companies and unreadable_copies catch that.
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        // The size test comes first because size() - 3 would wrap round for a shorter name and
        // compare would throw.
        if (n.size() >= 3 && n.compare(n.size() - 3, 3, ".db") == 0) out.push_back(e.path());
    }
    // A directory iterator gives files in no fixed order; sorting keeps the lists built from it
    // the same from call to call.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return out;
}

// For looking into a copy without changing it: read-only, not created when absent, and with a busy
// wait of up to 30 seconds for a copy that is being written.
Db open_plain(const fs::path& p) {
    return Db(p, util::sql::OpenOptions{.read_only = true, .create = false, .wal = false, .busy_timeout_ms = 30000});
}

}  // namespace

// ---- records ---------------------------------------------------------------------

Json SyncBatch::to_json() const {
    Json j = Json::object();
    j["label"] = label;
    j["entries"] = opt_json(entries);
    j["no"] = opt_json(no);
    j["phase"] = phase;
    j["since"] = since;
    j["expect"] = opt_json(expect);
    j["bytes"] = bytes;
    return j;
}

Json SyncStatus::to_json() const {
    Json j = Json::object();
    j["running"] = running;
    j["message"] = message;
    j["last_error"] = last_error;
    j["last_ok"] = last_ok;
    j["pct"] = pct;
    j["eta"] = opt_json(eta);
    j["full"] = full;
    j["started"] = started;
    // Before the first run these three keys are left out altogether. After it, a null batch means
    // that no batch is under way.
    if (has_run) {
        j["batch"] = batch ? batch->to_json() : Json(nullptr);
        j["done"] = done;
        j["total"] = total;
    }
    return j;
}

Json CompanySyncResult::to_json() const {
    Json j = Json::object();
    j["company"] = company;
    j["message"] = message;
    j["vouchers"] = vouchers;
    j["ledgers"] = ledgers;
    j["new_ledgers"] = new_ledgers;
    return j;
}

Json SyncResult::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    // A run in which some companies failed has ok false and still lists its results; the key is
    // missing only when a failed run has no company results at all, as when Tally could not be
    // reached.
    if (ok || !results.empty()) {
        Json r = Json::array();
        for (const auto& c : results) r.push_back(c.to_json());
        j["results"] = r;
    }
    j["message"] = message;
    return j;
}

Json FastReadInfo::to_json() const {
    Json j = Json::object();
    j["company"] = company;
    j["state"] = state;
    j["note"] = note;
    j["on"] = on;
    return j;
}

Json SpeedTestResult::to_json() const {
    Json j = Json::object();
    // A failed test carries nothing but its message, so readers must look at ok before they use
    // the figures.
    j["ok"] = ok;
    if (!ok) {
        j["message"] = message;
        return j;
    }
    j["company"] = company;
    j["month"] = month;
    j["vouchers"] = vouchers;
    j["normal_s"] = normal_s;
    j["fast_s"] = opt_json(fast_s);
    j["normal_lakh_min"] = opt_json(normal_lakh_min);
    j["fast_lakh_min"] = opt_json(fast_lakh_min);
    j["same"] = same;
    j["diff"] = diff;
    j["mode"] = mode;
    j["used"] = used;
    return j;
}

// ---- construction and status ------------------------------------------------------

namespace {
// Set at start-up and read by every sync thread; made on first use, so a hook
// set before any sync is never lost.
util::HookSlot<Syncer::WatchHook>& watch_slot() {
    static util::HookSlot<Syncer::WatchHook> slot;
    return slot;
}
util::HookSlot<Syncer::StageHook>& stage_slot() {
    static util::HookSlot<Syncer::StageHook> slot;
    return slot;
}
util::HookSlot<Syncer::VouchersHook>& vouchers_slot() {
    static util::HookSlot<Syncer::VouchersHook> slot;
    return slot;
}
util::HookSlot<Syncer::StartHook>& start_slot() {
    static util::HookSlot<Syncer::StartHook> slot;
    return slot;
}
}  // namespace

// The slots are function statics, one per process and not per Syncer: a hook set here is seen by
// every instance.
void Syncer::set_watch_hook(WatchHook hook) { watch_slot().set(std::move(hook)); }
Syncer::WatchHook Syncer::watch_hook() { return watch_slot().get(); }
void Syncer::set_stage_hook(StageHook hook) { stage_slot().set(std::move(hook)); }
Syncer::StageHook Syncer::stage_hook() { return stage_slot().get(); }
void Syncer::set_vouchers_hook(VouchersHook hook) { vouchers_slot().set(std::move(hook)); }
Syncer::VouchersHook Syncer::vouchers_hook() { return vouchers_slot().get(); }
void Syncer::set_start_hook(StartHook hook) { start_slot().set(std::move(hook)); }
Syncer::StartHook Syncer::start_hook() { return start_slot().get(); }

// Waits for the work kept in behind_, so none of it is still running on a copy's file once the
// Syncer is gone.
Syncer::~Syncer() { settle(); }

// Keeps one piece of background work per file path, the latest; settle and settle_copy later wait
// for it.
void Syncer::keep_behind(const std::filesystem::path& file, std::shared_future<void> work) {
    // A run waits for its copy's last work before it writes, so the one
    // replaced is done there; the watch's store may still be folding its
    // last one in, which is waited for here, outside the lock.
    std::shared_future<void> replaced;
    // `replaced` is declared before the lock guard and so destroyed after it. Letting go of the
    // last handle to an async task can block until the task ends, and with the mutex held that
    // would stop everyone who needs behind_.
    std::lock_guard lk(behind_mu_);
    auto& kept = behind_[file];
    replaced = std::move(kept);
    kept = std::move(work);
}

void Syncer::fold_left_log(const std::filesystem::path& file, int leave_above) {
    // leave_above counts only when own_process is set; otherwise 0 is passed. An invalid future
    // means there is nothing to wait for. The "-wal" key differs from the file's own path, so this
    // entry does not push out work kept for the copy itself.
    if (auto folding = util::sql::fold_left_log(file, own_process ? leave_above : 0); folding.valid())
        keep_behind(std::filesystem::path(file).concat("-wal"), std::move(folding));
}

void Syncer::settle() {
    // Work kept meanwhile (the watch keeps its store's checkpoint) is waited
    // for too; the entries stay, so a run that starts meanwhile still waits.
    for (bool waited = true; waited;) {
        // The futures are copied under the lock and waited for outside it, so keep_behind can
        // still add entries meanwhile. The loop ends with the first pass that finds nothing
        // unfinished.
        std::vector<std::shared_future<void>> kept;
        {
            std::lock_guard lk(behind_mu_);
            for (const auto& [file, work] : behind_) kept.push_back(work);
        }
        waited = false;
        for (auto& work : kept)
            if (work.valid() && work.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                work.wait();
                waited = true;
            }
    }
}

// The wait for one company's copy before it is used. Only the lookup holds behind_mu_; the wait
// comes after the lock is released, so work on other files can be kept meanwhile.
void Syncer::settle_copy(const std::string& company) {
    std::shared_future<void> work;
    {
        std::lock_guard lk(behind_mu_);
        // Nothing behind (a one-shot sync's first run): no need to find the
        // copy's file, which opens it.
        if (behind_.empty()) return;
        // By both the names the copy may have: finding which one it has
        // opens the copy, and would read through a log a process left.
        for (const auto& file : store::copy_file_names(company))
            if (auto it = behind_.find(file); it != behind_.end()) work = it->second;
        if (!work.valid()) return;
    }
    // Its failures are swallowed where it runs (the next observation and the
    // next commit's checkpoint do its work).
    work.wait();
}

// An empty log function is replaced by console_log, so the rest of the class calls `log` without a
// test.
Syncer::Syncer(SettingsFn settings, LogFn log_fn, std::shared_ptr<TallyApi> api,
               std::shared_ptr<tally::TallyClient> c)
    : client(std::move(c)), log(log_fn ? std::move(log_fn) : LogFn(console_log)), settings_(std::move(settings)),
      api_(std::move(api)) {}

// Returns a copy taken under the lock, so the fields belong together even while a run goes on
// changing them.
SyncStatus Syncer::status() const {
    std::lock_guard lk(status_mu_);
    return status_;
}

// The one way the code here changes status_. `f` runs with the mutex held, so it should do no more
// than change the status it is given. The counter goes up after the change, so whoever sees a new
// count and then calls status() gets at least that change.
void Syncer::update_status(const std::function<void(SyncStatus&)>& f) {
    std::lock_guard lk(status_mu_);
    f(status_);
    status_changes_.fetch_add(1, std::memory_order_release);
}

void Syncer::set_last_error(const std::string& text) {
    update_status([&](SyncStatus& s) { s.last_error = text; });
}

void Syncer::set_message(const std::string& text) {
    update_status([&](SyncStatus& s) { s.message = text; });
}

void Syncer::set_full(bool full) {
    update_status([&](SyncStatus& s) { s.full = full; });
}

void Syncer::clear_batch() {
    update_status([&](SyncStatus& s) { s.batch.reset(); });
}

// ---- progress ------------------------------------------------------------------------

namespace {
// Turns progress within one company into progress of the whole run. With part {1, 4}, the second
// of four companies, and frac 0.5 this gives (1 + 0.5) / 4 = 0.375. The max avoids a division by
// zero and the clamp keeps an overshoot within 0 to 1.
double run_fraction(std::pair<int, int> part, double frac) {
    double p = (part.first + frac) / std::max(part.second, 1);
    return std::clamp(p, 0.0, 1.0);
}
}  // namespace

void Syncer::progress(double frac) {
    double p = run_fraction(part_, frac);
    double t = util::now_seconds();
    update_status([&](SyncStatus& s) {
        // The cast cuts off the fraction: 0.375 shows as 37.
        s.pct = static_cast<int>(p * 100);
        double took = t - s.started;
        // Time left is worked out from the pace so far: 30 seconds for p = 0.25 gives 30 / 0.25 *
        // 0.75 = 90. Below 5 percent or 5 seconds the pace says too little, and p may be 0, so no
        // estimate is given.
        if (p >= 0.05 && took >= 5) s.eta = static_cast<std::int64_t>(took / p * (1 - p));
        else s.eta.reset();
    });
}

void Syncer::master_step(double frac, const std::string& label) {
    set_message(label);
    // The message keeps the company's name, while the batch label is what follows the first ": ".
    // "ABC: reading groups" becomes "reading groups".
    size_t k = label.find(": ");
    batch(k == std::string::npos ? label : label.substr(k + 2), std::nullopt);
    if (!masters_window_) return;
    // The window is a start and a width within the company's share: {0.02, 0.1} at frac 0.5 gives
    // 0.07.
    double f = masters_window_->first + masters_window_->second * frac;
    int want = static_cast<int>(run_fraction(part_, f) * 100);
    // Moves the percentage only forwards, so a masters step that reports late does not pull back
    // what voucher progress has already shown.
    if (want > status().pct) progress(f);
}

void Syncer::vouchers_done(double done, double total) {
    // Without a span of its own, voucher reading takes the part of the company's share from 0.1 to
    // 0.97. With 50 of 200 done that is 0.1 + 0.87 * 0.25 = 0.3175.
    auto [base, width] = span_.value_or(std::pair<double, double>{0.1, 0.87});
    update_status([&](SyncStatus& s) {
        s.done = static_cast<std::int64_t>(done);
        s.total = static_cast<std::int64_t>(total);
    });
    // With nothing to read the stage counts as finished, which also avoids dividing by zero.
    double f = total ? done / total : 1.0;
    progress(base + width * f);
}

void Syncer::batch(const std::string& label, std::optional<std::int64_t> entries, std::optional<std::int64_t> no,
                   std::optional<double> expect) {
    // A new record each time, so the phase and bytes of the batch before do not carry over.
    SyncBatch b;
    b.label = label;
    b.entries = entries;
    b.no = no;
    b.expect = expect;
    b.since = util::now_seconds();
    update_status([&](SyncStatus& s) { s.batch = b; });
    // The thread that starts a batch becomes the one whose bytes on_bytes counts.
    sync_thread_ = std::this_thread::get_id();
}

void Syncer::batch_phase(const std::string& phase) {
    update_status([&](SyncStatus& s) {
        // Between batches there is no record to mark, and the phase is dropped.
        if (s.batch) s.batch->phase = phase;
    });
}

void Syncer::on_bytes(long long got) {
    // Bytes that arrive on a thread other than the one that began the batch are ignored; otherwise
    // two answers would overwrite each other's running total.
    if (std::this_thread::get_id() != sync_thread_.load()) return;
    // A value of 0 or more is the running total of the current answer; a negative one closes that
    // answer and adds its total to bytes_done_. After 4000, 9000 and -1, bytes_done_ has grown by
    // 9000. The exchange sets the total back to 0, so a second negative call adds nothing.
    if (got < 0) {
        bytes_done_ += bytes_now_.exchange(0);
    } else {
        bytes_now_ = got;
    }
    update_status([&](SyncStatus& s) {
        if (!s.batch) return;
        if (got < 0) {
            s.batch->phase = "tally";
            s.batch->bytes = 0;
        } else {
            s.batch->phase = "receiving";
            s.batch->bytes = got;
        }
    });
}

// ---- the run ---------------------------------------------------------------------------

namespace {

// The sync locks of every company of the run, taken before any copy is
// touched: a company another process is syncing fails the run with a plain
// sentence, and nothing is changed.
std::vector<std::unique_ptr<platform::FileLock>> hold_companies(const std::vector<tally::TallyCompanyRecord>& targets,
                                                                const LogFn& log) {
    // If a later company's lock cannot be had, the throw destroys this vector and so lets go of
    // the locks already taken.
    std::vector<std::unique_ptr<platform::FileLock>> held;
    std::error_code ec;
    // The error code is not looked at here: a folder that could not be made shows itself when the
    // lock file is tried below.
    fs::create_directories(store::data_dir(), ec);
    for (const auto& t : targets) {
        std::unique_ptr<platform::FileLock> lock;
        try {
            lock = platform::FileLock::try_take(store::sync_lock_path(t.name));
        } catch (const std::system_error& e) {
            // A folder where no file can be made holds no copy that could be
            // written either: the company's own run says so in its words.
            log(std::string("[sync] ") + t.name + ": no sync lock (" + e.what() + ")");
            continue;
        }
        if (!lock)
            throw UserError("Another sync of '" + t.name +
                            "' is running (in Kivo AI or a 'runner sync' beside it) - nothing was changed. "
                            "Please try again once it has finished.");
        held.push_back(std::move(lock));
    }
    return held;
}

}  // namespace

// One run over the chosen companies. Failures derived from std::exception come back as an answer
// with ok false and not as a throw. A caller that finds the lock taken is turned away at once, and
// the status of the run in progress is left alone.
SyncResult Syncer::sync_all(bool full, bool masters) {
    std::unique_lock lk(lock, std::try_to_lock);
    if (!lk.owns_lock()) return SyncResult{false, {}, "Sync is already running"};
    double t0 = util::now_seconds();
    // Everything the last run left is reset in one update, so a reader never sees the new run
    // beside old figures. last_ok is not touched: it stays the time of the last success.
    update_status([&](SyncStatus& s) {
        s.running = true;
        s.last_error.clear();
        s.pct = 0;
        s.eta.reset();
        s.full = full;
        s.started = t0;
        s.has_run = true;
        s.batch.reset();
        s.done = 0;
        s.total = 0;
    });
    SyncResult out;
    try {
        api_->set_on_bytes([this](long long got) { on_bytes(got); });
        if (auto start = start_hook()) {
            try {
                start(*this);
            } catch (...) {
                // Work that only makes a file durable sooner; the next run
                // begins it again.
            }
        }
        auto targets = target_companies();
        // Held until the end of the try block, so no other process that takes the same locks can
        // sync one of these companies between two steps of the run.
        const auto held = hold_companies(targets, log);
        std::vector<CompanySyncResult> results;
        std::vector<std::string> problems;
        for (size_t i = 0; i < targets.size(); ++i) {
            // Places the company within the run for run_fraction: the third of five is {2, 5}.
            part_ = {static_cast<int>(i), static_cast<int>(targets.size())};
            // A copy that cannot be written or read stops its own company
            // only; Tally's errors still end the run.
            try {
                results.push_back(sync_company(targets[i], full, masters));
            } catch (const util::sql::SqlError& e) {
                std::string msg = CopyProblem(store::db_path(targets[i].name), e).message(targets[i].name);
                try {
                    log("[sync] ERROR: " + msg);
                } catch (...) {
                    // The log itself failed: the error still reaches the
                    // run's answer and the status, so nothing is lost.
                }
                problems.push_back(msg);
                // The failed company gets a result of its own, so `results` has one entry per
                // target, in the same order.
                CompanySyncResult r;
                r.company = targets[i].name;
                r.message = msg;
                results.push_back(std::move(r));
            }
        }
        std::vector<std::string> msgs;
        for (const auto& r : results) msgs.push_back(r.message);
        std::string joined = util::join(msgs, "; ");
        double t = util::now_seconds();
        // With 3 companies and 1 problem last_ok moves on, though the run's ok is false. With 3
        // problems it stays.
        const bool some_synced = problems.empty() || problems.size() < targets.size();
        // Set before the answer is built below, which takes its message from the status.
        update_status([&](SyncStatus& s) {
            s.message = joined;
            if (some_synced) s.last_ok = t;
        });
        if (!problems.empty()) set_last_error(util::join(problems, " "));
        // The run is ok only when every company was synced: a company left
        // behind is a failure to whoever reads the answer, though the copies
        // that did sync are fresh (last_ok) and listed in `results`.
        out = SyncResult{problems.empty(), std::move(results), status().message};
    } catch (const std::exception& e) {
        std::string msg = e.what();
        if (timed_out(e))
            msg = "Tally did not answer in " + util::plain_number(api_->timeout()) +
                  " seconds. Check that no message or report is open on the Tally screen, then press Sync again (big "
                  "data is read in smaller parts).";
        set_last_error(msg);
        try {
            log(std::string("[sync] ERROR: ") + e.what());
        } catch (...) {
            // The log itself failed: the error still reaches the run's answer
            // and the status, so nothing is lost.
        }
        out = SyncResult{false, {}, msg};
    }
    // Runs after success and failure alike, or the status would go on showing a run. The
    // percentage becomes 100 only without an error; otherwise it stays where the run stopped.
    update_status([&](SyncStatus& s) {
        s.running = false;
        if (s.last_error.empty()) s.pct = 100;
        s.eta.reset();
    });
    return out;
}

// Chooses what to sync: the companies open in Tally, less the removed ones, then narrowed to those
// named in the settings. No names in the settings means all that are left. It returns at least one
// company or throws, and speed_test relies on that when it takes the front one.
std::vector<tally::TallyCompanyRecord> Syncer::target_companies() {
    auto all = api_->companies();
    if (all.empty()) throw TallyError("No company is open in Tally. Please load a company first.");
    // Read once per call, so a removal made a moment ago already counts.
    std::vector<std::string> removed =
        removed_companies ? removed_companies() : companies::removed(store::data_dir());
    std::vector<tally::TallyCompanyRecord> left;
    for (auto& c : all)
        if (!companies::is_removed(c.name, removed)) left.push_back(c);
    if (left.empty())
        throw TallyError("Every company open in Tally is removed from Kivo AI (Settings > Companies > Add back).");
    auto wanted = settings().companies;
    if (wanted.empty()) return left;
    // By lower-case name; of two that collide, the later in Tally's order wins.
    std::unordered_map<std::string, const tally::TallyCompanyRecord*> by_name;
    // The map points into `left`, so `left` must not change from here on; a push_back could move
    // its elements and leave the pointers dangling.
    for (const auto& c : left) by_name[util::lower(c.name)] = &c;
    std::vector<tally::TallyCompanyRecord> out;
    // The result follows the order of the settings, not Tally's. One wanted company that is not
    // loaded fails the whole call, before anything is synced.
    for (const auto& w : wanted) {
        auto it = by_name.find(util::lower(w));
        if (it == by_name.end()) {
            std::vector<std::string> names;
            for (const auto& c : left) names.push_back(c.name);
            throw TallyError("Company '" + w + "' is not loaded in Tally. Loaded: " + util::join(names, ", "));
        }
        out.push_back(*it->second);
    }
    return out;
}

std::vector<std::string> Syncer::synced_companies() const {
    std::vector<std::string> out;
    // Names come from inside each copy's meta table and not from its file name. A .db file without
    // that table makes the prepare throw and is passed over.
    std::vector<fs::path> files;
    try {
        files = db_files();
    } catch (const std::exception&) {
        return out;  // unreadable_copies tells why
    }
    for (const auto& p : files) {
        try {
            Db db = open_plain(p);
            auto st = db.prepare("SELECT value FROM meta WHERE key='company'");
            if (st.step()) out.push_back(st.col_text(0));
        } catch (const std::exception&) {
            // A copy that cannot be read is left out of the list;
            // unreadable_copies names it and tells why.
        }
    }
    return out;
}

double Syncer::last_sync_in_copies() const {
    // Returns 0 when no copy gives a time. A missing row or a text that cannot be parsed is passed
    // over, so one odd copy does not hide the others' times.
    double newest = 0;
    for (const auto& p : db_files()) {
        try {
            Db db = open_plain(p);
            auto st = db.prepare("SELECT value FROM meta WHERE key='last_sync'");
            if (!st.step()) continue;
            std::string text = st.col_text(0);
            if (auto t = util::parse_local_datetime(text)) newest = std::max(newest, static_cast<double>(*t));
        } catch (const std::exception&) {
            // A copy that cannot be read has no time to give;
            // unreadable_copies names it and tells why.
        }
    }
    return newest;
}

std::vector<CopyProblem> Syncer::unreadable_copies() const {
    std::vector<CopyProblem> out;
    std::vector<fs::path> files;
    try {
        files = db_files();
    } catch (const std::exception& e) {
        // When the folder itself cannot be listed, the folder is the one problem reported, since
        // there are no files to name.
        out.emplace_back(store::data_dir(), e);
        return out;
    }
    for (const auto& p : files) {
        try {
            Db db = open_plain(p);
            // A sound database without a meta table is another store of the
            // folder (the phone entries of mobile_entries.db), not a broken copy.
            auto has_meta = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='meta'");
            if (!has_meta.step()) continue;
            auto st = db.prepare("SELECT value FROM meta WHERE key='company'");
            // The step is the test: it makes SQLite read the table, and a failure lands in the
            // catch. Whether a row was found does not matter here.
            st.step();
        } catch (const std::exception& e) {
            out.emplace_back(p, e);
        }
    }
    return out;
}

// Tells a damaged file from one that could not be opened, read or written, because message() gives
// different advice for each. Errors that do not come from SQLite leave `damaged` as it was.
CopyProblem::CopyProblem(fs::path f, const std::exception& e) : file(std::move(f)), error(e.what()) {
    if (const auto* se = dynamic_cast<const util::sql::SqlError*>(&e)) {
        // The low byte of an extended SQLite code is its primary code: SQLITE_CORRUPT_INDEX is
        // 779, and 779 & 0xff is 11, SQLITE_CORRUPT. Without the mask the extended forms would not
        // count as damage.
        int code = se->code & 0xff;
        damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
    }
}

// The sentence shown to the user. sync_all passes the company's name; without one, the copy's file
// name stands in for it.
std::string CopyProblem::message(const std::string& company) const {
    std::string who = company.empty() ? "The company copy " + file.filename().string() : "The copy of '" + company + "'";
    std::string dir = util::path_text(file.parent_path());
    if (damaged)
        return who + " is damaged (" + error + "): " + util::path_text(file) +
               ". To rebuild it, close Kivo AI, move that file out of the folder " + dir +
               ", start Kivo AI again and press Sync: the copy is read anew from Tally.";
    return who + " cannot be written or read (" + error + "): " + util::path_text(file) + ". Check that the folder " + dir +
           " is not read-only, that this user may write there and that the disk has room, then press Sync.";
}

// ---- masters ------------------------------------------------------------------------------

Syncer::MastersRead Syncer::read_masters(const std::string& company, const std::string& to_date, bool light,
                                         bool parties) {
    // Reads all masters of a company into one record and writes nothing, so a throw part way
    // leaves the copy as it was. Steps are reported only while masters_window_ is set; without it
    // the read changes neither message nor batch.
    const bool report = masters_window_.has_value();
    auto step = [&](double f, const std::string& text) {
        if (report) master_step(f, company + ": " + text);
    };
    MastersRead m;
    m.company = company;
    m.light = light;
    step(0.0, "reading groups from Tally");
    m.groups = api_->groups(company);

    step(0.05, light ? "reading ledgers" : "reading ledgers and balances from Tally");
    // A light read asks for ledgers without balances. The flag travels on in m.light, so
    // store::write_ledgers is told which kind it has.
    m.ledgers = api_->ledgers(company, to_date, !light);

    step(0.5, "reading party addresses / GSTIN");
    if (parties) {
        try {
            // Two separate optionals: if Tally gives the party details and then refuses the
            // company info, the details are still written. An answer without company info becomes
            // an empty record, so the field stays unset only when it was refused or not asked for.
            m.party_details = api_->party_details(company);
            m.company_info = api_->company_info(company).value_or(tally::CompanyInfoRecord{});
        } catch (const std::exception& e) {
            // Only a Tally that refuses the request leaves them out: an answer
            // that broke off or never came fails the sync.
            if (!refused_by_tally(e)) throw;
            log("[sync] " + company + ": party details not read (" + e.what() + ")");
        }
    }

    step(0.6, "reading voucher types");
    m.voucher_types = api_->voucher_types(company);
    step(0.65, "reading stock groups");
    m.stock_groups = api_->stock_groups(company);
    step(0.7, "reading stock items and closing stock");
    m.stock_items = read_stock_items(company, to_date);
    step(0.9, "reading godowns and units");
    try {
        auto godowns = api_->godowns(company);
        auto units = api_->units(company);
        // The flag goes up only when both lists came, since write_masters writes godowns and units
        // together or not at all.
        if (godowns && units) {
            m.godowns = std::move(*godowns);
            m.units = std::move(*units);
            m.stock_places = true;
        }
    } catch (const TallyError& e) {
        // As with cost centres: only a refusal leaves the copy's as they are.
        if (!refused_by_tally(e)) throw;
        log(std::string("[sync] godowns and units skipped: ") + e.what());
    }
    step(0.95, "reading cost centres");
    try {
        m.categories = api_->cost_categories(company);
        m.centres = api_->cost_centres(company);
        // Set last on purpose: if the categories were read but the centres are refused, it stays
        // false and write_masters leaves both kinds in the copy alone.
        m.cost_centres = true;
    } catch (const TallyError& e) {
        // A Tally release without cost centres refuses the request, and the
        // copy's are left as they are. Any other failure (no answer, one cut
        // short) fails the sync: a copy said to be Tally's lacks none.
        if (!refused_by_tally(e)) throw;
        log(std::string("[sync] cost centres skipped: ") + e.what());
    }
    step(1.0, "masters done");
    // Every company holds Tally's own groups, ledgers (Cash, Profit & Loss
    // A/c) and voucher types: none of them is an answer that lost its rows.
    auto none_sent = [&](const char* what) {
        return TallyError("Tally sent no " + std::string(what) + " for " + company +
                          " - nothing changed. Please press Sync again.");
    };
    if (m.groups.empty()) throw none_sent("account groups");
    if (m.ledgers.empty()) throw none_sent("ledgers");
    if (m.voucher_types.empty()) throw none_sent("voucher types");
    return m;
}

std::vector<tally::StockItemRecord> Syncer::read_stock_items(const std::string& company, const std::string& to_date) {
    return api_->stock_items(company, to_date);
}

namespace {

// Works for any record that has a guid and a name; the order is kept.
template <class Records>
std::vector<store::MasterId> identities(const Records& records) {
    std::vector<store::MasterId> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back({r.guid, r.name});
    return out;
}

}  // namespace

// Writes what read_masters gathered. Parts that Tally refused, told by the two flags and the two
// optionals, are skipped, so the copy keeps its earlier rows for them instead of losing them to an
// empty list.
void Syncer::write_masters(Db& con, const MastersRead& m) {
    // Each master's GUID with its name, so that the next run finds a rename
    // by identity even when the names, taken together, stay the same.
    store::write_master_ids(con, "ledgers", identities(m.ledgers));
    store::write_master_ids(con, "voucher_types", identities(m.voucher_types));
    store::write_master_ids(con, "stock_items", identities(m.stock_items));
    if (m.cost_centres) {
        store::write_master_ids(con, "cost_categories", identities(m.categories));
        store::write_master_ids(con, "cost_centres", identities(m.centres));
    }
    if (m.stock_places) {
        store::write_master_ids(con, "godowns", identities(m.godowns));
        store::write_master_ids(con, "units", identities(m.units));
    }
    // Groups go before ledgers because write_ledgers needs the map that write_groups returns.
    auto gmap = store::write_groups(con, m.groups);
    store::write_ledgers(con, m.ledgers, gmap, m.light);
    if (m.party_details) store::write_party_details(con, *m.party_details);
    if (m.company_info) store::write_company_info(con, *m.company_info);
    store::write_voucher_types(con, m.voucher_types);
    store::write_stock_groups(con, m.stock_groups);
    store::write_stock_items(con, m.stock_items);
    if (m.cost_centres) store::write_cost_centres(con, m.categories, m.centres);
    if (m.stock_places) store::write_stock_places(con, m.godowns, m.units);
    store::apply_opening(con);
    // Readers that keep names read from the masters know by this count
    // whether their names still hold.
    store::bump_meta(con, "masters_written");
}

// The read is an argument of the write, so it has ended before the first row is touched; a read
// that throws writes nothing.
void Syncer::sync_masters(Db& con, const std::string& company, const std::string& to_date, bool light, bool parties) {
    write_masters(con, read_masters(company, to_date, light, parties));
}

// ---- opening data -------------------------------------------------------------------------

Syncer::OpeningRead Syncer::fetch_opening(const std::string& company, const std::string& books,
                                          const std::string& start) {
    // Reads the balances and pending bills that stand just before the copy's first day: for a
    // start of 2024-04-01, as on 2024-03-31. Like read_masters it writes nothing.
    OpeningRead o;
    o.company = company;
    o.as_on = syncstart::day_before(start);
    double t0 = util::now_seconds();
    o.balances = api_->balances_on(company, books, o.as_on);
    try {
        o.bills = api_->bills_on(company, books, o.as_on);
    } catch (const std::exception& e) {
        if (!refused_by_tally(e)) throw;
        log("[sync] " + company + ": pending bills as on " + o.as_on + " not read (" + e.what() + ")");
        // Left unset, not empty: write_opening passes the difference on to the store, so bills
        // that were refused are not taken for there being none. Balances have no such way out, and
        // a failure there ends the read.
        o.bills.reset();
    }
    o.seconds = util::now_seconds() - t0;
    return o;
}

void Syncer::write_opening(Db& con, const OpeningRead& o) {
    auto n = store::write_opening(con, o.as_on, o.balances, o.bills);
    // The counts come from what the store wrote, not from what was read. Opening lines are
    // mentioned only when there are some.
    std::string line = "[sync] " + o.company + ": opening as on " + o.as_on + " - " + std::to_string(n.ledgers) +
                       " ledgers, " + std::to_string(n.bills) + " pending bills";
    if (n.lines) line += " (+" + std::to_string(n.lines) + " opening lines)";
    line += ", " + std::to_string(n.items) + " items (" + util::fixed(o.seconds, 0) + "s)";
    log(line);
}

void Syncer::read_opening(Db& con, const std::string& company, const std::string& books, const std::string& start) {
    write_opening(con, fetch_opening(company, books, start));
}

// ---- ledger closings ----------------------------------------------------------------------

void Syncer::closings(Db& con, const std::string& name, const std::string& end,
                      const std::optional<std::vector<std::pair<std::string, std::optional<double>>>>& tally_closing,
                      const std::vector<std::string>* only, const std::map<std::string, double>* sums,
                      const store::Openings* openings_before) {
    // Stores the ledgers' closing balances in one of two ways. Without tally_closing they are
    // worked out from the copy's own sums; with it, Tally's figures are compared with those sums,
    // and the outcome decides whether later runs may use the first way. `sums`, when given, is
    // handed on to the calculation.
    auto all_closings = [&] { return sums ? store::computed_closings(con, *sums) : store::computed_closings(con); };
    if (!tally_closing) {
        // The sums are used only after a comparison has passed. Without that verdict nothing is
        // written here, and the stored closings stay as they are.
        if (store::get_meta(con, "closing_calc").value_or("") != "ok") return;
        // `extra` holds the ledgers that differed at the last comparison. Their figure is asked of
        // Tally again on each such run, because the sums are known not to match it.
        std::vector<std::string> extra;
        Json j = util::parse_or_discarded(store::get_meta(con, "closing_from_tally").value_or(""));
        if (j.is_array())
            for (const auto& v : j)
                if (v.is_string()) extra.push_back(v.get<std::string>());
        std::vector<std::pair<std::string, double>> calc;
        // Ledgers taken from Tally whose balance Tally did not give keep their
        // computed closing.
        std::vector<std::string> extra_left = extra;
        if (only) {
            // The touched ledgers move from their stored closings, which are
            // the computed ones; those taken from Tally hold Tally's figure
            // and are read again.
            std::unordered_set<std::string> from_tally(extra.begin(), extra.end());
            std::vector<std::string> names;
            for (const auto& n : *only)
                if (!from_tally.count(n)) names.push_back(n);
            calc = store::closings_after_changes(con, names, openings_before);
        } else {
            calc = all_closings();
            // The full calculation has already put the computed figures into `calc`, so nothing
            // needs to be added afterwards.
            extra_left.clear();
        }
        if (!extra.empty()) {
            batch("balances of a few ledgers", std::nullopt);
            try {
                auto got = api_->ledger_closings(name, extra, end);
                // Tally's figure replaces the computed one by position, or is added when the
                // ledger is not in `calc`. If `calc` has Cash at 500 and Tally says 480, Cash is
                // stored as 480; in a run limited to `only` it was left out of `calc` and is
                // appended.
                std::unordered_map<std::string, size_t> pos;
                for (size_t i = 0; i < calc.size(); ++i) pos[calc[i].first] = i;
                for (const auto& [ledger, bal] : got) {
                    auto it = pos.find(ledger);
                    if (it != pos.end()) calc[it->second].second = bal;
                    else calc.emplace_back(ledger, bal);
                }
                // Ledgers that Tally answered for are done. Those it left out, or all of them when
                // the read failed, get their computed closing further down.
                std::erase_if(extra_left, [&](const std::string& n) { return got.count(n) > 0; });
            } catch (const std::exception& e) {
                // Only Tally's errors and those of the connection can be made good with computed
                // figures; anything else, a database error for instance, must end the run.
                if (!dynamic_cast<const TallyError*>(&e) && !dynamic_cast<const tally::TallyTransportError*>(&e)) throw;
                log("[sync] " + name + ": balances of " + std::to_string(extra.size()) + " ledgers not read (" +
                    e.what() + ")");
            }
        }
        if (!extra_left.empty()) {
            auto computed = store::computed_closings(con, extra_left);
            calc.insert(calc.end(), computed.begin(), computed.end());
        }
        store::write_closings(con, calc);
        store::set_meta(con, "closings_basis", "sums");
        return;
    }
    auto calc = all_closings();
    auto diff = store::differing_ledgers(calc, *tally_closing);
    // A few differences may still pass; those ledgers are then listed in closing_from_tally and
    // read from Tally by the other branch.
    bool ok = store::closings_pass(diff.size(), calc.size());
    store::set_meta(con, "closing_calc", ok ? "ok" : "off");
    // The stored closings are Tally's now. Where each of them is the computed
    // one, a later run need only sum again what it touches; otherwise the next
    // run without Tally's recomputes them all.
    bool same = calc.size() == tally_closing->size();
    for (size_t i = 0; same && i < calc.size(); ++i)
        same = calc[i].first == (*tally_closing)[i].first && (*tally_closing)[i].second == calc[i].second;
    store::set_meta(con, "closings_basis", same ? "sums" : "tally");
    Json names = Json::array();
    // Stores at most the first 200 names, which keeps the meta value small; the other branch reads
    // them back as `extra`.
    for (size_t i = 0; i < diff.size() && i < 200; ++i) names.push_back(diff[i]);
    store::set_meta(con, "closing_from_tally", util::dump(names, util::kCompactAscii));
    if (!ok)
        log("[sync] " + name + ": " + std::to_string(diff.size()) +
            " ledger balances differ from Kivo AI's sums - balances are read from Tally");
}

// ---- voucher reads ----------------------------------------------------------------------------

std::vector<tally::VoucherIndexRow> Syncer::index(Db& con, const std::string& name, const std::string& a,
                                                  const std::string& b, bool* fast_used) {
    // Lists the vouchers between two dates, asking year by year. fast_used, when given, tells the
    // caller which kind of report was chosen, and is false when there was nothing to ask.
    const auto slices = years(a, b);
    std::vector<tally::VoucherIndexRow> rows;
    if (fast_used) *fast_used = false;
    if (slices.empty()) return rows;
    // Decided once; the stored verdict is not even read when the setting is off.
    const bool fast = settings().fast_sync != "off" && fast_state(con).first == "ok";
    if (fast_used) *fast_used = fast;
    // Tally is asked for one year after another while the year before is
    // read on a thread of its own (at most two answers held); the rows keep
    // the years' order.
    std::vector<std::vector<tally::VoucherIndexRow>> parts(slices.size());
    std::deque<std::pair<size_t, std::future<std::vector<tally::VoucherIndexRow>>>> reading;
    auto collect = [&] {
        auto [k, f] = std::move(reading.front());
        reading.pop_front();
        try {
            parts[k] = f.get();
        } catch (const TallyError&) {
            // Called inside the handler, as index_again needs. Only this year is asked again; the
            // other answers are kept.
            parts[k] = index_again(name, slices[k].first, slices[k].second, fast);
        }
    };
    for (size_t k = 0; k < slices.size(); ++k) {
        // The oldest answer is taken before a third is asked for, which bounds the memory held.
        if (reading.size() >= 2) collect();
        const auto& [ya, yb] = slices[k];
        batch("counting entries " + ya.substr(0, 4) + "-" + yb.substr(0, 4), std::nullopt);
        // get_index_later runs here, on the calling thread, and so sends its request now; only the
        // reader it returns runs on the new thread. Requests to Tally thus go out one after
        // another.
        reading.emplace_back(k, std::async(std::launch::async, get_index_later(name, ya, yb, fast)));
    }
    while (!reading.empty()) collect();
    for (auto& part : parts) {
        rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        // Swapping with an empty vector gives the year's memory back at once; clear() would keep
        // it until the loop's end.
        std::vector<tally::VoucherIndexRow>().swap(part);
    }
    // Needs the complete list, so it comes after all years are joined.
    confirm_unlisted(con, name, a, b, rows);
    return rows;
}

// The same as get_index_later, but reads the answer at once. A failed request is dealt with there;
// the try here covers only an answer that cannot be read.
std::vector<tally::VoucherIndexRow> Syncer::get_index(const std::string& name, const std::string& a,
                                                      const std::string& b, bool fast) {
    auto later = get_index_later(name, a, b, fast);
    try {
        return later();
    } catch (const TallyError&) {
        return index_again(name, a, b, fast);
    }
}

std::vector<tally::VoucherIndexRow> Syncer::index_again(const std::string& name, const std::string& a,
                                                        const std::string& b, bool fast) {
    // A fast answer that cannot be read is asked again the normal way, as
    // when the fast request itself fails.
    try {
        // Throws the caller's current exception again to look at its type, so this method may be
        // called only from inside a catch block; with no exception active a bare throw ends the
        // program.
        throw;
    } catch (const TallyError& e) {
        // A normal read would only be repeated, and a lost connection or a timeout says nothing
        // against the fast report, so these go on to the caller.
        if (!fast || connection_failure(e) || timed_out(e)) throw;
    }
    return api_->voucher_index(name, a, b, false);
}

// Sends the request and returns a function that reads the answer later. When the fast request is
// refused, the normal one is read at once. When the answer takes too long the period is halved,
// and each half may be halved again through get_index.
TallyApi::IndexReading Syncer::get_index_later(const std::string& name, const std::string& a, const std::string& b,
                                               bool fast) {
    try {
        return api_->voucher_index_later(name, a, b, fast);
    } catch (const TallyError& e) {
        if (fast && !connection_failure(e) && !timed_out(e)) return already_read(api_->voucher_index(name, a, b, false));
        // Dates are ISO text, so comparing them as strings compares them as days. A single day
        // cannot be halved, and its timeout goes to the caller.
        if (!(answer_timed_out(e) && a < b)) throw;
    } catch (const std::exception& e) {
        if (!(answer_timed_out(e) && a < b)) throw;
    }
    std::string mid = mid_day(a, b);
    auto first = get_index(name, a, mid, fast);
    // The second half starts on the day after `mid`, so no day is read twice or left out.
    auto second = get_index(name, next_day(mid), b, fast);
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    return already_read(std::move(first));
}

// Reads the vouchers of a period and falls back to two halves when Tally takes too long. Other
// errors, and a timeout on a single day, go to the caller.
std::vector<tally::VoucherRecord> Syncer::get(const std::string& name, const std::string& a, const std::string& b,
                                              std::optional<std::int64_t> min_alter_id, bool fast) {
    try {
        return fast ? api_->vouchers_fast(name, a, b, min_alter_id) : api_->vouchers(name, a, b, min_alter_id);
    } catch (const std::exception& e) {
        if (!answer_timed_out(e) || !(a < b)) throw;
    }
    return get_in_parts(name, a, b, min_alter_id, fast);
}

// The deferred form of get for the fast report. If the request times out, the halves are read here
// and now, and the returned reader only hands them over.
TallyApi::VoucherReading Syncer::get_fast_later(const std::string& name, const std::string& a, const std::string& b) {
    try {
        return api_->vouchers_fast_later(name, a, b, std::nullopt);
    } catch (const std::exception& e) {
        if (!answer_timed_out(e) || !(a < b)) throw;
    }
    return already_read(get_in_parts(name, a, b, std::nullopt, true));
}

std::vector<tally::VoucherRecord> Syncer::get_in_parts(const std::string& name, const std::string& a,
                                                       const std::string& b, std::optional<std::int64_t> min_alter_id,
                                                       bool fast) {
    log("[sync] " + name + ": Tally took too long for " + a + " .. " + b + " - reading it in two parts");
    set_message(name + ": vouchers " + a + " .. " + b + " (big period - in parts)");
    double t = api_->timeout();
    // Each half gets twice the time, up to 1800 seconds: from 300 a first split allows 600, and a
    // split within it 1200. Every level puts its own value back, after a failure too, so later
    // requests start from the usual limit.
    api_->set_timeout(std::min(t * 2, 1800.0));
    std::vector<tally::VoucherRecord> first, second;
    try {
        std::string mid = mid_day(a, b);
        first = get(name, a, mid, min_alter_id, fast);
        second = get(name, next_day(mid), b, min_alter_id, fast);
    } catch (...) {
        api_->set_timeout(t);
        throw;
    }
    api_->set_timeout(t);
    // The earlier half stays in front, so the parts follow the order of the dates.
    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    return first;
}

std::vector<tally::VoucherRecord> Syncer::read_vouchers(Db& con, const std::string& name, const std::string& a,
                                                        const std::string& b,
                                                        std::optional<std::int64_t> min_alter_id) {
    // Chooses between the fast and the normal report. The setting or a stored "off" forces the
    // normal one and a stored "ok" allows the fast one. Without a verdict, a read limited by
    // min_alter_id goes the normal way and settles nothing, so the trial further down runs only on
    // full reads.
    std::string mode = settings().fast_sync;
    std::string state = fast_state(con).first;
    if (mode == "off" || state == "off" || (min_alter_id && state.empty())) return get(name, a, b, min_alter_id, false);
    if (state == "ok") {
        try {
            auto vs = get(name, a, b, min_alter_id, true);
            // A fast report verified once may go wrong later; a voucher it
            // gives short of a balance is never stored on its word.
            if (auto note = tally::unbalanced_voucher(vs); !note.empty()) throw TallyError("fast read: " + note);
            return vs;
        } catch (const TallyError& e) {
            // A lost connection or a timeout is no fault of the report, so the verdict stays. Any
            // other TallyError, including the one thrown above for an unbalanced voucher, turns
            // the fast read off for this copy and reads the period again the normal way.
            if (connection_failure(e) || timed_out(e)) throw;
            std::string text = e.what();
            log("[sync] " + name + ": fast read failed - normal read from now on (" + text + ")");
            set_fast(con, "off", "error: " + text);
            return get(name, a, b, min_alter_id, false);
        }
    }
    // No verdict: read week by week until a week holds vouchers, verify the
    // fast read on it, and read the rest under the new verdict.
    std::vector<tally::VoucherRecord> out;
    std::string d = a;
    while (d <= b) {
        // Adding 6 days makes a week with both ends included: from 2024-04-01 it ends on
        // 2024-04-07, and the next begins on 2024-04-08. The last week is cut at `b`.
        std::string e = util::to_iso(util::add_days(*util::parse_iso(d), 6));
        if (e > b) e = b;
        auto vs = get(name, d, e, min_alter_id, false);
        std::string from = d;
        d = next_day(e);
        // Two empty reads would agree without proving anything, so the search goes on.
        if (vs.empty()) continue;
        std::string diff = try_fast(con, name, from, e, min_alter_id, vs);
        log("[sync] " + name + ": fast read " + (diff.empty() ? std::string("ON - same data") : "not used - " + diff));
        // The week's vouchers come from the normal read whatever the trial said, so they need no
        // second read.
        out.insert(out.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
        if (d <= b) {
            // try_fast has stored "ok" or "off" by now, so this call takes one of the branches at
            // the top and does not start another trial.
            auto rest = read_vouchers(con, name, d, b, min_alter_id);
            out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        }
        return out;
    }
    // No week held a voucher: the result is empty and there is still no verdict, so the next full
    // read tries again.
    return out;
}

// ---- fast read --------------------------------------------------------------------------------

std::pair<std::string, std::string> Syncer::fast_state(Db& con) {
    // The stored form is state:version:note. A verdict given under another kFastVersion counts as
    // none, so a changed report is verified afresh before it is used.
    auto f = split_at_colons(store::get_meta(con, "fast_sync").value_or(""));
    if (f.size() == 3 && f[1] == tally::kFastVersion && (f[0] == "ok" || f[0] == "off")) return {f[0], f[2]};
    return {"", ""};
}

void Syncer::set_fast(Db& con, const std::string& state, const std::string& note) {
    // The note goes last because it may hold colons, which split_at_colons leaves in the third
    // part. It is cut to 300 code points, not bytes, so no character is split.
    store::set_meta(con, "fast_sync", state + ":" + tally::kFastVersion + ":" + cut(note, 300));
    store::set_meta(con, "fast_sync_on", util::local_time_text("%Y-%m-%d %H:%M"));
}

// Reads the same period with the fast report, compares it with the normal read passed in and
// stores the verdict. Returns the difference, empty when both agree.
std::string Syncer::try_fast(Db& con, const std::string& name, const std::string& a, const std::string& b,
                             std::optional<std::int64_t> min_alter_id,
                             const std::vector<tally::VoucherRecord>& normal) {
    std::string diff;
    try {
        auto fast = api_->vouchers_fast(name, a, b, min_alter_id);
        diff = tally::compare_reads(normal, fast);
    } catch (const std::exception& e) {
        // Without a connection nothing was learnt, so no verdict is stored. Other failures become
        // the reason for "off".
        if (connection_failure(e)) throw;
        diff = std::string("error: ") + e.what();
    }
    set_fast(con, diff.empty() ? "ok" : "off",
             diff.empty() ? "same data as the normal read (" + std::to_string(normal.size()) + " vouchers)" : diff);
    return diff;
}

// The verdict of each copy, read straight from the files and so without a sync's connection. Files
// that cannot be read or name no company are left out.
std::vector<FastReadInfo> Syncer::fast_info() const {
    std::vector<FastReadInfo> out;
    for (const auto& p : db_files()) {
        std::map<std::string, std::string> m;
        try {
            Db db = open_plain(p);
            auto st = db.prepare("SELECT key, value FROM meta WHERE key IN ('company','fast_sync','fast_sync_on')");
            while (st.step()) m[st.col_text(0)] = st.col_text(1);
        } catch (const std::exception&) {
            continue;
        }
        if (m["company"].empty()) continue;
        FastReadInfo info;
        info.company = m["company"];
        auto f = split_at_colons(m["fast_sync"]);
        // The same version test as in fast_state: a verdict of another version shows as an empty
        // state, though the time it was given still goes into `on`.
        if (f.size() == 3 && f[1] == tally::kFastVersion) {
            info.state = f[0];
            info.note = f[2];
        }
        info.on = m["fast_sync_on"];
        out.push_back(std::move(info));
    }
    return out;
}

// ---- speed test -------------------------------------------------------------------------------

SpeedTestResult Syncer::speed_test() {
    // Shares the lock with sync_all, as both read from Tally and write the verdict into the copy.
    std::unique_lock lk(lock, std::try_to_lock);
    SpeedTestResult r;
    if (!lk.owns_lock()) {
        r.message = "A sync is running - try again when it ends.";
        return r;
    }
    try {
        auto targets = target_companies();
        std::string company = targets.front().name;
        Db con = store::connect(company, false);
        std::string end;
        {
            auto v = con.scalar("SELECT MAX(date) FROM vouchers");
            // MAX over an empty table gives one row holding NULL, so the null test is needed as
            // well; the test then ends today.
            end = v && !std::holds_alternative<std::nullptr_t>(*v) ? util::sql::to_text(*v) : util::today_iso();
        }
        // Seven days with both ends included: an end of 2024-03-31 gives a start of 2024-03-25.
        std::string start = util::to_iso(util::add_days(*util::parse_iso(end), -6));
        auto clock = [] { return std::chrono::steady_clock::now(); };
        auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };

        auto t0 = clock();
        auto normal = api_->vouchers(company, start, end, std::nullopt);
        double normal_s = secs(t0, clock());

        // Stays unset when the fast read fails, which the lines below use as the mark of failure;
        // `fail` keeps the reason.
        std::optional<double> fast_s;
        std::string fail;
        std::vector<tally::VoucherRecord> fast;
        auto t1 = clock();
        try {
            fast = api_->vouchers_fast(company, start, end, std::nullopt);
            fast_s = secs(t1, clock());
        } catch (const std::exception& e) {
            if (connection_failure(e)) throw;
            fail = e.what();
        }
        std::string diff = fast_s ? tally::compare_reads(normal, fast) : "error: " + fail;
        // Two empty reads prove nothing, so they leave the stored verdict alone. A fast read that
        // failed is recorded even for an empty week.
        if (!normal.empty() || !fast_s) {
            set_fast(con, diff.empty() ? "ok" : "off",
                     diff.empty() ? "same data as the normal read (" + std::to_string(normal.size()) + " vouchers)"
                                  : diff);
            store::commit(con);
        }
        auto rate = [&](double s) -> std::optional<double> {
            // Minutes per 100000 vouchers at the measured pace: 3 seconds for 500 vouchers is 3 *
            // 100000 / 500 / 60 = 10.0. Without vouchers there is no pace, and the division by
            // zero is avoided.
            if (normal.empty()) return std::nullopt;
            return util::round_half_even(s * 100000 / static_cast<double>(normal.size()) / 60, 1);
        };
        r.ok = true;
        r.company = company;
        // Cut from the ISO dates by position: 2024-03-25 and 2024-03-31 become "25-03 to
        // 31-03-2024".
        r.month = start.substr(8, 2) + "-" + start.substr(5, 2) + " to " + end.substr(8, 2) + "-" + end.substr(5, 2) +
                  "-" + end.substr(0, 4);
        r.vouchers = static_cast<std::int64_t>(normal.size());
        r.normal_s = util::round_half_even(normal_s, 2);
        if (fast_s) r.fast_s = util::round_half_even(*fast_s, 2);
        r.normal_lakh_min = rate(normal_s);
        if (fast_s) r.fast_lakh_min = rate(*fast_s);
        r.same = diff.empty();
        r.diff = diff;
        r.mode = settings().fast_sync;
        // Equal data is not enough: with the setting "off" read_vouchers keeps to the normal
        // report whatever the verdict.
        r.used = r.same && r.mode != "off";
        return r;
    } catch (const std::exception& e) {
        // Starts again from a blank result, so figures filled in before the failure do not go out
        // with the error message.
        r = SpeedTestResult{};
        if (timed_out(e))
            r.message = "Tally did not answer in " + util::plain_number(api_->timeout()) +
                        " seconds - check that nothing is open on the Tally screen and try again.";
        else
            r.message = e.what();
        return r;
    }
}

}  // namespace zandrel::sync
