#pragma once
// The sync engine's driver: the `Syncer` keeps each company's local copy in
// step with Tally. It owns the program's one long-lived Tally client, the lock
// that lets one sync (or speed test) run at a time, and the live status that
// the web pages poll.
//
// Threads:
// - `sync_all` and `speed_test` run on the caller's thread; they take `lock`
//   without waiting and answer "busy" when it is held. Company removal may
//   wait on `lock` (it is a timed mutex) for a bounded time.
// - Everything that writes a company copy runs on the thread that holds
//   `lock`. The private progress fields are touched only there.
// - `status()` may be called from any thread: it returns a copy taken under a
//   short internal lock, which the sync thread also holds for each update (so
//   a reader never sees a half-written value and never holds up the sync for
//   longer than one copy).
// - The client's byte callback is honoured only for the thread that began the
//   current read step.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "store/stage.hpp"
#include "store/writers.hpp"
#include "sync/batch_plan.hpp"
#include "sync/periods.hpp"
#include "sync/tally_api.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace zandrel::config {
class Config;
}

namespace zandrel::sync {

using store::Db;

// The settings the engine reads, taken afresh at each use (settings may change
// while the program runs).
struct SyncSettings {
    std::string tally_url = "http://localhost:9000";
    double tally_timeout = 180;
    std::string fast_sync = "auto";  // "off": the fast read is never tried or used
    std::string sync_from;           // "Data from" for companies without their own
    int fy_start_month = 4;
    int full_sync_hours = 24;
    std::vector<std::string> companies;  // empty: every company loaded in Tally
};

// The read step in progress.
struct SyncBatch {
    std::string label;
    std::optional<std::int64_t> entries;
    std::optional<std::int64_t> no;
    std::string phase = "tally";  // "tally", "receiving", "saving"
    double since = 0;
    std::optional<double> expect;
    std::int64_t bytes = 0;
    Json to_json() const;
};

// The live status of the sync.
struct SyncStatus {
    bool running = false;
    std::string message;
    std::string last_error;
    double last_ok = 0.0;
    int pct = 0;
    std::optional<std::int64_t> eta;
    bool full = false;
    double started = 0.0;
    // `batch`, `done` and `total` exist from the first run on.
    bool has_run = false;
    std::optional<SyncBatch> batch;
    std::int64_t done = 0;
    std::int64_t total = 0;
    Json to_json() const;
};

struct CompanySyncResult {
    std::string company{};
    std::string message{};
    std::int64_t vouchers = 0;
    std::int64_t ledgers = 0;
    std::int64_t new_ledgers = 0;
    Json to_json() const;
};

// A company copy that cannot be used, and why.
struct CopyProblem {
    std::filesystem::path file;
    std::string error;     // the error's own text
    bool damaged = false;  // SQLite finds no database, or a corrupt one
    CopyProblem(std::filesystem::path f, const std::exception& e);
    // What to tell the user: a damaged copy with how to rebuild it, or one
    // that cannot be written or read (a read-only folder, a full disk) with
    // where. `company` empty: the copy is named by its file.
    std::string message(const std::string& company = {}) const;
};

struct SyncResult {
    bool ok = false;
    std::vector<CompanySyncResult> results;
    std::string message;
    Json to_json() const;
};

// One entry of the settings page's fast-read list.
struct FastReadInfo {
    std::string company;
    std::string state;
    std::string note;
    std::string on;
    Json to_json() const;
};

// What the speed test answers; `to_json` gives the record the web route sends.
struct SpeedTestResult {
    bool ok = false;
    std::string message;  // when not ok
    std::string company;
    std::string month;
    std::int64_t vouchers = 0;
    double normal_s = 0;
    std::optional<double> fast_s;
    std::optional<double> normal_lakh_min;
    std::optional<double> fast_lakh_min;
    bool same = false;
    std::string diff;
    std::string mode;
    bool used = false;
    Json to_json() const;
};

class Syncer {
public:
    static constexpr std::int64_t kBatchStart = 2000;
    using SettingsFn = std::function<SyncSettings()>;

    // The program's syncer: a TallyClient made from the configuration's Tally
    // address and time-out; the settings are read live from `cfg`, which must
    // outlive the syncer.
    explicit Syncer(const config::Config& cfg, LogFn log = console_log);
    // Any Tally (tests): `client` may be null when `api` is not a client.
    Syncer(SettingsFn settings, LogFn log, std::shared_ptr<TallyApi> api,
           std::shared_ptr<tally::TallyClient> client = nullptr);
    // Waits for the checkpoints still running behind the copies' commits.
    virtual ~Syncer();
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

    // The program-wide Tally client (null when the syncer was made over
    // another Tally).
    std::shared_ptr<tally::TallyClient> client;
    LogFn log;
    // One sync or speed test at a time; taken without waiting by both.
    std::timed_mutex lock;

    TallyApi& tally() { return *api_; }
    SyncSettings settings() const { return settings_(); }

    // ---- status (any thread) --------------------------------------------
    SyncStatus status() const;
    // Grows with every change of the status: what was made of it still
    // holds while this stands.
    std::uint64_t status_changes() const { return status_changes_.load(std::memory_order_acquire); }
    // The auto-sync loop's "Tally offline".
    void set_last_error(const std::string& text);

    // ---- the run -----------------------------------------------------------
    // Syncs every target company once; "Sync is already running" when the lock
    // is held.
    SyncResult sync_all(bool full = false, bool masters = false);
    // The companies to sync (asks Tally every time).
    virtual std::vector<tally::TallyCompanyRecord> target_companies();
    // The sync of one company over one read-write connection.
    virtual CompanySyncResult sync_company(const tally::TallyCompanyRecord& info, bool full = false,
                                           bool masters = false);
    // The change watch and the checkpoint that folds a run's log into the
    // company's copy go on behind the run, after its summary; a run of the
    // same company waits for them before it writes, and so does the syncer's
    // end. Waits for those of this company's copy, if any (any thread).
    void settle_copy(const std::string& company);
    // Company names stored in the copies of the data folder, in file-name order.
    std::vector<std::string> synced_companies() const;
    // The newest last-sync time the copies hold (epoch seconds, local time
    // as written), 0 when none: what a fresh start of the program knows of
    // earlier syncs.
    double last_sync_in_copies() const;
    // The copies of the data folder that cannot be opened and read; the data
    // folder itself when it cannot be listed.
    std::vector<CopyProblem> unreadable_copies() const;
    // Names of companies the user removed; unset, the list file of the data
    // folder (store::data_dir) is read on every call.
    std::function<std::vector<std::string>()> removed_companies;

    // ---- progress (sync thread) ----------------------------------------------
    void progress(double frac);
    void master_step(double frac, const std::string& label);
    void vouchers_done(double done, double total);
    void batch(const std::string& label, std::optional<std::int64_t> entries, std::optional<std::int64_t> no = {},
               std::optional<double> expect = {});
    void batch_phase(const std::string& phase);
    void on_bytes(long long got);
    void set_message(const std::string& text);
    void set_part(int index, int count) { part_ = {index, count}; }
    void set_span(double base, double width) { span_ = {base, width}; }
    void set_full(bool full);
    void clear_batch();
    // The masters-progress window (start, share of the run) or none.
    void set_masters_window(std::optional<std::pair<double, double>> window) { masters_window_ = window; }

    // ---- masters, openings, closings (sync thread, company connection) ------
    // A company run reads from Tally first and writes afterwards, so that all
    // it changes reaches the copy in one transaction. None of these commits.
    struct MastersRead {
        std::string company;
        bool light = false;
        std::vector<tally::GroupRecord> groups;
        std::vector<tally::LedgerRecord> ledgers;
        std::optional<tally::PartyDetailsMap> party_details;  // none: not read
        std::optional<tally::CompanyInfoRecord> company_info;
        std::vector<tally::VoucherTypeRecord> voucher_types;
        std::vector<tally::StockGroupRecord> stock_groups;
        std::vector<tally::StockItemRecord> stock_items;
        bool cost_centres = false;  // read
        std::vector<tally::CostCategoryRecord> categories;
        std::vector<tally::CostCentreRecord> centres;
        bool stock_places = false;  // godowns and units read
        std::vector<tally::GodownRecord> godowns;
        std::vector<tally::UnitRecord> units;
    };
    MastersRead read_masters(const std::string& company, const std::string& to_date, bool light = false,
                             bool parties = true);
    static void write_masters(Db& con, const MastersRead& m);
    // The stock items with their closing figures as on `to_date`: the part of
    // the masters that entries move without moving Tally's master alteration
    // id. Written with store::write_stock_items and store::apply_stock_opening.
    std::vector<tally::StockItemRecord> read_stock_items(const std::string& company, const std::string& to_date);
    // Reads and writes the masters (never commits).
    void sync_masters(Db& con, const std::string& company, const std::string& to_date, bool light = false,
                      bool parties = true);
    struct OpeningRead {
        std::string company;
        std::string as_on;
        tally::BalancesOn balances;
        std::optional<std::vector<tally::OpeningBillRecord>> bills;
        double seconds = 0;
    };
    OpeningRead fetch_opening(const std::string& company, const std::string& books, const std::string& start);
    void write_opening(Db& con, const OpeningRead& o);
    // Fetches and writes the opening position (never commits).
    void read_opening(Db& con, const std::string& company, const std::string& books, const std::string& start);
    // Ledger closings. With Tally's closings: the check of the computed ones.
    // Without: the computed closings written (and the few ledgers that
    // differed read from Tally); with `only`, just for those ledgers, which
    // gives the same figures as the whole recomputation when only their lines
    // or openings changed since the last one. `sums`, when given, are the
    // posted line sums of every ledger (`store::calc_sums`) already made from
    // the same lines; they stand in for a whole recomputation's own. With
    // `only`, the changes must have been noted by `store::watch_changes`
    // since the last closings, and `openings_before` (none: unchanged) holds
    // the openings as they were then. Never commits.
    void closings(Db& con, const std::string& name, const std::string& end,
                  const std::optional<std::vector<std::pair<std::string, std::optional<double>>>>& tally_closing,
                  const std::vector<std::string>* only = nullptr, const std::map<std::string, double>* sums = nullptr,
                  const store::Openings* openings_before = nullptr);

    // ---- voucher reads -------------------------------------------------------
    // The voucher index of a period, one financial year at a time, each year
    // shown as the current batch ("counting entries 2023-2024"); the fast
    // index when it is allowed and verified for this company (`fast`, when
    // given, tells which).
    std::vector<tally::VoucherIndexRow> index(Db& con, const std::string& name, const std::string& a,
                                              const std::string& b, bool* fast = nullptr);
    // Months of a..b where the copy holds vouchers and the index `rows` lists
    // none are confirmed by Tally's count of them, a stretch of adjacent ones
    // at a time: an index answer that lost a year's or a month's rows would
    // otherwise remove vouchers Tally still holds. Throws a TallyError when
    // Tally counts some there, or when it gives no count.
    void confirm_unlisted(Db& con, const std::string& name, const std::string& a, const std::string& b,
                          const std::vector<tally::VoucherIndexRow>& rows);
    // The voucher index of a period, split in halves while Tally's answer
    // times out; a failing fast index falls back to the normal one.
    std::vector<tally::VoucherIndexRow> get_index(const std::string& name, const std::string& a, const std::string& b,
                                                  bool fast);
    // The same asked of Tally now, its answer read when the returned step is
    // called (a failure of that step goes to `index_again`).
    TallyApi::IndexReading get_index_later(const std::string& name, const std::string& a, const std::string& b,
                                           bool fast);
    // Inside the handler of a TallyError from reading an index answer: the
    // normal read of a fast one; any other error is thrown again.
    std::vector<tally::VoucherIndexRow> index_again(const std::string& name, const std::string& a,
                                                    const std::string& b, bool fast);
    // The vouchers of a period, split in halves (with a doubled client
    // time-out, at most 1800 s) while Tally's answer times out.
    std::vector<tally::VoucherRecord> get(const std::string& name, const std::string& a, const std::string& b,
                                          std::optional<std::int64_t> min_alter_id = {}, bool fast = false);
    // `get` once the whole period's answer has timed out.
    std::vector<tally::VoucherRecord> get_in_parts(const std::string& name, const std::string& a,
                                                   const std::string& b, std::optional<std::int64_t> min_alter_id,
                                                   bool fast);
    // The fast read of a period as `get` makes it, its answer read only when
    // the returned step is called.
    TallyApi::VoucherReading get_fast_later(const std::string& name, const std::string& a, const std::string& b);
    // The vouchers of a period with the fast-read choice (verifying the fast
    // read on the first stretch that holds vouchers when no verdict exists).
    std::vector<tally::VoucherRecord> read_vouchers(Db& con, const std::string& name, const std::string& a,
                                                    const std::string& b,
                                                    std::optional<std::int64_t> min_alter_id = {});

    // ---- fast read ------------------------------------------------------------
    static std::pair<std::string, std::string> fast_state(Db& con);
    static void set_fast(Db& con, const std::string& state, const std::string& note);
    std::string try_fast(Db& con, const std::string& name, const std::string& a, const std::string& b,
                         std::optional<std::int64_t> min_alter_id, const std::vector<tally::VoucherRecord>& normal);
    std::vector<FastReadInfo> fast_info() const;

    // ---- speed test -------------------------------------------------------------
    SpeedTestResult speed_test();

    // ---- batched reading, full read, check -------------------------------------
    // Called with the first and last day of a batch and the vouchers Tally
    // sent for it.
    using BatchWriter = std::function<void(const std::string& a, const std::string& b,
                                           const std::vector<tally::VoucherRecord>& vs)>;
    // Reads `ranges` in batches of about the company's batch target (kept,
    // with the measured seconds per voucher, in the copy's meta), hands each
    // batch to `write` and, with `commit_each`, commits `con` after it.
    // `done` counts listed vouchers already read before this call. Returns
    // the vouchers read.
    std::int64_t batches(Db& con, const std::string& name, const DayCounts& counts,
                         const std::vector<DateRange>& ranges, const BatchWriter& write, std::int64_t done = 0,
                         bool commit_each = true);
    // A full read staged but not yet moved into the copy.
    struct StagedRead {
        store::Stage stage;
        std::vector<tally::VoucherIndexRow> index;
        bool fast_index = false;  // `index` came from the fast report
        std::int64_t read = 0;
        bool resumed = false;
    };
    // Reads every voucher of start..end into the stage (going on from where
    // an interrupted full read of the same start stopped), committing the
    // stage and the resume record after each batch; nothing else of the copy
    // changes. `vt` gives the base types (read from the copy when null).
    StagedRead stage_all(Db& con, const std::string& name, const std::string& start, const std::string& end,
                         const store::VtMap* vt = nullptr);
    // Inside the connection's transaction (the stage attached): moves the
    // stage in, forgets the resume record and, for a read that went on from
    // an earlier one, runs the check. Returns the vouchers read.
    std::int64_t finish_all(Db& con, const std::string& name, const std::string& start, const std::string& end,
                            StagedRead& staged);
    // stage_all, then finish_all in one transaction that it commits.
    // Returns the vouchers read (plus those the check read again).
    std::int64_t read_all(Db& con, const std::string& name, const std::string& start, const std::string& end);
    // Compares the stored vouchers of start..end with Tally's index: removes
    // those Tally no longer lists and reads again the months with new or
    // changed vouchers or with entries naming unknown masters, and the months
    // in `also` ("YYYY-MM": those naming renamed masters). `idx` is read when
    // not given (`idx_fast`: a given one came from the fast report). Never
    // commits. Returns (removed, re-read).
    std::pair<std::int64_t, std::int64_t> refresh(Db& con, const std::string& name, const std::string& start,
                                                  const std::string& end,
                                                  const std::vector<tally::VoucherIndexRow>* idx = nullptr,
                                                  const std::set<std::string>& also = {}, bool idx_fast = false);
    // Months ("YYYY-MM") holding an entry that names a ledger, voucher type
    // or stock item the masters do not hold.
    static std::set<std::string> stale_months(Db& con);
    // A stretch of days and Tally's count of each of its days that holds
    // vouchers.
    struct CountedRange {
        std::string from, to;
        std::map<std::string, std::int64_t> theirs;
    };
    // The stretches of start..end that hold every day whose vouchers Tally
    // counts otherwise than the copy holds them, found from Tally's counts of
    // each day of the period, asked in one request. A stretch of days Tally
    // counts nothing on reaches out to the nearest day of its month that
    // Tally counts vouchers on. None when those days do not add up to
    // `tally_count` (Tally's count of the whole period) or fall outside it:
    // the whole check must then decide.
    std::optional<std::vector<CountedRange>> differing_stretches(Db& con, const std::string& name,
                                                                 const std::string& start, const std::string& end,
                                                                 std::int64_t tally_count);
    // The check's comparison with Tally's index for the stretches that
    // `differing_stretches` finds, and only those: stored vouchers Tally no
    // longer lists are removed, days with new or changed ones read again.
    // Each stretch's index must list on every day what Tally counts there;
    // one that lists nothing is taken as emptied only when Tally's count of
    // it is 0 too. Never commits. Returns (removed, re-read), or none when
    // the counts or an index leave the decision to the whole check (nothing
    // was changed then).
    std::optional<std::pair<std::int64_t, std::int64_t>> refresh_differing(Db& con, const std::string& name,
                                                                           const std::string& start,
                                                                           const std::string& end,
                                                                           std::int64_t tally_count);
    // The months of start..end whose entries name a ledger, voucher type or
    // stock item the masters no longer hold (a master renamed in Tally),
    // compared with Tally's index and read again, with the months `also`
    // names. Never commits. Returns (removed, re-read).
    std::pair<std::int64_t, std::int64_t> refresh_stale(Db& con, const std::string& name, const std::string& start,
                                                        const std::string& end, const std::set<std::string>& also = {});

    // The change watch runs behind each company's run, once its commit is
    // whole to every reader: on a thread of its own, with a read-only
    // connection of its own to the copy, so the run (and the user waiting on
    // it) ends at its summary. A later run of the company waits for it before
    // it writes, and so do `settle_copy`, `settle` and the syncer's end; the
    // copy's checkpoint runs beside it. A failure of the watch is logged and
    // never fails the sync.
    std::function<void(const std::string& name, Db& copy)> change_watch;
    // A process that ends with the sync (the command line's): the heap of the
    // watch's thread is made ready as the watch starts (`platform::ready_heap`),
    // and work behind the runs that only makes a file durable sooner (folding
    // the copy's log, and the watch's store's, into their files) is left to
    // the next program, instead of the process waiting on the disk at its
    // end.
    bool own_process = false;
    // The program's change watch lives in a later unit: the program entry sets
    // it once at start-up, before any sync, and every Syncer whose
    // `change_watch` is unset calls it with itself (its log and client), and
    // with what an incremental run changed of the vouchers (null after a full
    // read, the check, or a run that changed none), so the watch can look at
    // those alone. The hook is called on the sync thread, before the run
    // returns; the work it gives back (none: nothing to watch) is what runs
    // behind the run. The work calls `read_done` once it reads the copy no
    // more (it must not touch `copy` after): the copy's log is then folded
    // in and removed while the rest of the work goes on.
    using WatchWork = std::function<void(Db& copy, const std::function<void()>& read_done)>;
    using WatchHook =
        std::function<WatchWork(Syncer& syncer, const std::string& name, const store::RunVouchers* changed)>;
    static void set_watch_hook(WatchHook hook);
    static WatchHook watch_hook();
    // The same watch may begin its work on the stage of a full read that
    // holds every voucher the copy will hold, while the stage moves in: the
    // hook is called then with the stage's file, on the sync thread, and
    // what it returns is dropped once the company's run is over (after the
    // watch ran, or when the run failed). Only runs that use the watch hook.
    using StageHook = std::function<std::shared_ptr<void>(Syncer& syncer, const std::string& name,
                                                          const std::filesystem::path& stage)>;
    static void set_stage_hook(StageHook hook);
    static StageHook stage_hook();
    // Likewise it may begin reading what it holds of the vouchers an
    // incremental run is about to write, once Tally has given them and while
    // the run writes them: the hook is called then with their GUIDs, on the
    // sync thread, and what it returns is dropped once the company's run is
    // over.
    using VouchersHook = std::function<std::shared_ptr<void>(Syncer& syncer, const std::string& name,
                                                             std::vector<std::string> guids)>;
    static void set_vouchers_hook(VouchersHook hook);
    static VouchersHook vouchers_hook();
    // Work the program begins as a sync starts, before any company's run
    // (the change watch folds in the log an earlier process left its store
    // with, beside the run's reading and writing). Called on the sync
    // thread; what it starts, it keeps with `keep_behind` (as
    // `fold_left_log` does).
    using StartHook = std::function<void(Syncer& syncer)>;
    static void set_start_hook(StartHook hook);
    static StartHook start_hook();
    // Keeps work that runs behind a commit to `file` (the change watch and
    // the checkpoint of a company's copy, or the checkpoint of the watch's
    // own store) or on a log an earlier process left (kept under the log's
    // own name, which no run waits for) until it is done: a later run waits
    // for its copy's before it writes, and the syncer for all before it ends.
    // Folds in, on another thread, the log an earlier process left beside
    // `file` (`util::sql::fold_left_log`), kept under the log's own name. In
    // a process that ends with its sync, the fold's close leaves what is
    // committed meanwhile, up to `leave_above` pages, as that process's own
    // closes do.
    void fold_left_log(const std::filesystem::path& file, int leave_above);
    void keep_behind(const std::filesystem::path& file, std::shared_future<void> work);
    void keep_behind(const std::filesystem::path& file, std::future<void> work) {
        keep_behind(file, work.share());
    }
    // Waits for all the work kept behind the runs so far (any thread).
    void settle();

private:
    void update_status(const std::function<void(SyncStatus&)>& f);
    // `refresh` with Tally's index of start..end; `whole`: the whole period
    // is checked, so the stale months are read again too. An index that
    // lists nothing while the copy holds vouchers of start..end is taken
    // only when Tally's count of start..end is 0 too (`theirs`, asked when
    // not given); otherwise it is refused. `months` ("YYYY-MM") are read
    // again whatever the index says. `idx_fast`: the index came from the
    // fast report, so what it leaves out is removed only once the normal
    // index leaves it out too.
    std::pair<std::int64_t, std::int64_t> refresh_with(Db& con, const std::string& name, const std::string& start,
                                                       const std::string& end,
                                                       const std::vector<tally::VoucherIndexRow>& idx, bool whole,
                                                       bool idx_fast, std::optional<std::int64_t> theirs = std::nullopt,
                                                       const std::set<std::string>& months = {});
    // The copy's vouchers of a..b by GUID: alteration id and date.
    using IndexedVouchers = std::unordered_map<std::string, std::pair<std::int64_t, std::string>>;
    // The vouchers `gone` (held in the copy as `ours`, left out by the fast
    // index `theirs`) are looked for in the normal index of their months,
    // whose rows then stand in `theirs`. When it lists any of them, the fast
    // report has gone wrong since it was verified: it is switched off for
    // this company. Leaves in `gone` only what the normal index leaves out.
    void confirm_gone(Db& con, const std::string& name, const std::string& start, const std::string& end,
                      std::vector<std::string>& gone, const IndexedVouchers& ours, IndexedVouchers& theirs);

    // One batch's vouchers read under a settled fast-read choice (any
    // thread): the records, the seconds and answer bytes it took, and the
    // fast read's error when it failed (the caller then reads normally). A
    // fast read's answer waits in `reading` until `read` is called.
    struct Fetched {
        std::vector<tally::VoucherRecord> vs;
        double took = 0;
        std::int64_t bytes = 0;
        std::optional<std::string> fast_error;
        TallyApi::VoucherReading reading;
        // Reads the waiting answer (any thread); its seconds count in `took`.
        void read();
    };
    Fetched fetch(const std::string& name, const std::string& a, const std::string& b, bool fast);
    // The answer bytes the sync thread received since the last reset, over
    // all its requests.
    void bytes_reset() {
        bytes_done_ = 0;
        bytes_now_ = 0;
    }
    std::int64_t bytes_total() const { return bytes_done_ + bytes_now_; }
    std::atomic<std::int64_t> bytes_done_{0};
    std::atomic<std::int64_t> bytes_now_{0};

    SettingsFn settings_;
    std::shared_ptr<TallyApi> api_;
    std::mutex behind_mu_;
    std::map<std::filesystem::path, std::shared_future<void>> behind_;  // by file
    mutable std::mutex status_mu_;
    SyncStatus status_;
    std::atomic<std::uint64_t> status_changes_{0};
    std::pair<int, int> part_{0, 1};
    std::optional<std::pair<double, double>> masters_window_;
    std::optional<std::pair<double, double>> span_;
    std::atomic<std::thread::id> sync_thread_{};
};

}  // namespace zandrel::sync
