#pragma once
// The Tally change watch ("Tally CCTV"): after every sync of a company it
// compares each voucher of the company's copy with the picture it stored the
// last time and records what was deleted, changed, cancelled, entered
// back-dated or sold below the last purchase rate, with a risk level and,
// where Tally gives it, the Tally user behind the voucher.
//
// Files in the data folder: "cctv.sqlite" (tables snap, events, meta) and
// "cctv_settings.json". This module is their only writer, except that the
// removal of a company deletes that company's snap and meta rows through
// `forget_company`.
//
// Who may call:
// - `observe`: the sync engine, behind each company's commit, on a thread
//   of its own with a read-only connection of its own to the copy (through
//   `install_sync_hook`); tests and tools on any thread.
// - `events`, `users`, `summary`, `alert`: any thread; no lock. They wait
//   for the observations a sync has announced (see `announce_observation`),
//   so what a reader sees after a sync returns holds what it recorded.
// - `settings`: any thread; no lock.
// - `mark_seen`: any thread; takes the module lock, so a mark waits for a
//   running observation (including its requests to Tally for user names).
// - `save_settings`, `check_users`: web request threads.
//
// Locks: one re-entrant module lock (`module_lock`), held by an observation
// run from opening cctv.sqlite until closing it, and by `mark_seen`. Every use
// opens its own connection (30 s busy time-out) and closes it.
//
// Seams for the others: `alert` (bookkeeping alerts), `events(company, 400)`
// (the compliance after-filing check), `forget_company` (company removal),
// `events`/`summary`/`mark_seen` (the phone companion). The phone notifier may
// read `events` with its own SQL: event ids only grow, rows are never deleted.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tally/records.hpp"
#include "util/dates.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/sqlite.hpp"

namespace zandrel::tally {
class TallyClient;
}

namespace zandrel::store {
struct RunVouchers;
struct RunRows;
}

namespace zandrel::cctv {

namespace fs = std::filesystem;
using util::sql::Db;

// ---- files ---------------------------------------------------------------------

// The folder of cctv.sqlite and cctv_settings.json: the program's data folder
// unless set here (tests). Process-wide.
fs::path data_dir();
void set_data_dir(const fs::path& dir);
fs::path db_file();        // data_dir() / "cctv.sqlite"
// The statements that make this unit's tables where they are missing; a
// restore makes them in memory to compare a backup's tables with them.
const char* schema();
fs::path settings_file();  // data_dir() / "cctv_settings.json"

// The module's one re-entrant lock.
std::recursive_mutex& module_lock();

// ---- observations behind a sync ------------------------------------------------

// Made on the sync thread before a run returns, for the observation that runs
// behind it; the observation is over when the last copy is let go. Until
// then the readers wait, up to the 30 s a reader would wait for the store's
// lock: an observation that waits longer on Tally for user names is read as
// it stands.
std::shared_ptr<void> announce_observation();
void wait_for_observations();

// ---- settings ------------------------------------------------------------------

// The Tally voucher fields that may name the user behind an entry, in the
// order the user-name check tries them.
extern const std::vector<std::string> kUserCandidates;

// The defaults, in the file's key order: enabled, backdate_days, lock_date,
// below_cost, narration, user_fields {entered, altered}.
extern const Json kDefaults;

// The stored settings over the defaults (a missing or unreadable file gives
// the defaults; stored values are taken as they are, of any type).
Json settings();

// Merges the known keys of `changes` over the stored settings, normalises and
// checks them, writes the file (to ".tmp", then renamed over it) and returns
// the record written. ValidationError, with nothing written, for a
// back-dating value that is no number, a lock date that is no ISO date, or a
// user-name field that is neither empty nor a Tally field name.
Json save_settings(const Json& changes);
// The checks and normalisation of a save applied to a whole record over the
// defaults (a restored settings file): the record a save would write. Throws
// as save_settings does; writes nothing.
Json checked_settings(const Json& record);

// ---- pictures ------------------------------------------------------------------

// How one voucher looked in the company copy when the watch last saw it.
struct VoucherPicture {
    std::optional<std::int64_t> alter_id;
    std::string date, vtype, base_type, vno, party, narration, reference;
    std::int64_t cancelled = 0, optional = 0;
    double amount = 0;
    // In the order the copy returned the lines.
    std::vector<std::pair<std::string, double>> ledgers;
    std::vector<std::pair<std::string, std::array<double, 3>>> items;  // qty, rate, amount
    std::optional<std::string> entered_by;

    // One line of JSON, non-ASCII kept, keys in the stored order.
    std::string to_json_text() const;
    Json to_json() const;
    // A stored picture; none when the text is not a picture (bad JSON, not an
    // object, a missing or mistyped key).
    static std::optional<VoucherPicture> parse(std::string_view text);
};

// Pictures by GUID, in the order their vouchers were read.
struct PictureMap {
    std::vector<std::pair<std::string, VoucherPicture>> list;
    std::unordered_map<std::string, size_t> at;  // GUID -> position in `list`

    VoucherPicture* find(const std::string& guid);
    const VoucherPicture* find(const std::string& guid) const;
    // A fresh picture for the GUID; one read again replaces the earlier one.
    VoucherPicture& put(const std::string& guid);
    size_t size() const { return list.size(); }
};

struct DiffResult {
    std::vector<std::string> lines;
    bool material = false;
};

// ---- observation ------------------------------------------------------------

// Up to this many pages of the store's log (32 MB), the pictures a few
// thousand changed vouchers rewrite, are left for a later connection to fold
// in when a process ends with its sync; a larger one, a whole picture's, is
// folded in at its commit.
constexpr int kLeftLogPages = 8192;

// The change observation of one company after its sync. `dcon` is a
// connection to the company copy (only read); `today` none means the local
// date; `client` null means no user names are fetched. Returns the number of
// events recorded (0 when switched off, on a starting picture, or when nothing
// moved). Errors other than the user-name fill propagate. `changed`, when
// given, is what the sync that just ran changed of the copy's vouchers: when
// the pictures matched the copy as it stood before that run, only those
// vouchers are compared. `checkpoint`, when given, takes the checkpoint of
// the change watch's store after events were recorded: it runs on another
// thread after the return, and the future left there waits for it.
// `read_done`, when given, is called once `dcon` is read no more.
// `leave_log` leaves the store's log as the observation's commits left it,
// up to `kLeftLogPages`, for a later connection to fold in
// (`util::sql::leave_log`), and `checkpoint` is then left as it is: for a
// process that ends with its sync.
int observe(const std::string& company, Db& dcon, std::optional<std::string> today = std::nullopt,
            LogFn log = console_log, tally::TallyClient* client = nullptr,
            const store::RunVouchers* changed = nullptr, std::future<void>* checkpoint = nullptr,
            const std::function<void()>& read_done = {}, bool leave_log = false);

// Asks Tally which user-name fields it fills over the last 90 days of the
// copy, stores the choice in the settings when any was found, and returns
// {ok, found, message, from, to}.
Json check_users(tally::TallyClient& client, const std::string& company, Db& dcon);

// ---- the read side ------------------------------------------------------------

struct EventQuery {
    std::string company{};  // empty: all companies
    int days = 7;         // 0: no time bound
    std::string kind{};
    std::string risk{};
    bool only_open = false;
    int limit = 500;
    std::string user{};
};

// Recorded events (never "reload"), newest first, `details` decoded.
Json events(const EventQuery& q = {});
// For the page: each of `events` (as `events` returns them) gets
// `party_line`, the party's own ledger line in the voucher (debit positive,
// credit negative) as the watch last pictured it, or null when the voucher
// is no longer pictured or has no line of the party. An event's `amount` is
// the voucher's and carries no side: the party's side is this line's.
void add_party_lines(Json& events);
// Distinct non-empty Tally user names of the events of the last `days` days.
std::vector<std::string> users(int days = 90);
// Counts per kind over the period, and the open high/medium counts of all time.
Json summary(const std::string& company = "", int days = 1);
// Marks events reviewed; ids are whole numbers or their texts (ValidationError
// otherwise, and nothing is marked). Returns {ok, done}.
Json mark_seen(const Json& ids, const std::string& who, const std::string& note = "");

// The bookkeeping alert of the watch.
struct Alert {
    std::string id = "cctv";
    std::string severity;  // "critical" or "warn"
    std::string title;
    std::string detail;
    std::int64_t count = 0;
    std::vector<std::string> columns;
    Json rows = Json::array();  // at most 100
    std::string link = "/cctv";
    Json to_json() const;
};
Alert alert(const std::string& company);

// The removal of a company from the settings: its pictures and marks go (its
// events stay). Failures are ignored.
void forget_company(const std::string& company);

// ---- internals, open to the tests ------------------------------------------
namespace detail {

// A new connection to cctv.sqlite with the schema and the by_user column.
Db db();
// A company mark; read with no value.
std::optional<std::string> meta(Db& con, const std::string& company, const std::string& key);
void meta(Db& con, const std::string& company, const std::string& key, const std::string& val);
// One events row (no commit).
void event(Db& con, const std::string& company, const std::string& kind, const std::string& risk,
           const std::optional<std::string>& guid, const VoucherPicture* p, const std::string& title,
           const std::vector<std::string>& lines, const std::string& now);
// The same through a statement made once by `event_insert`, for a run that
// writes many.
util::sql::Stmt event_insert(Db& con);
void event(util::sql::Stmt& insert, const std::string& company, const std::string& kind, const std::string& risk,
           const std::optional<std::string>& guid, const VoucherPicture* p, const std::string& title,
           const std::vector<std::string>& lines, const std::string& now);

using util::now_text;  // YYYY-MM-DDTHH:MM:SS, local
// The same form for now minus `days` times 24 hours.
std::string bound_text(int days);
std::string dmy(std::string_view iso);
// Quantities: "%g".
std::string qty_text(double q);

PictureMap snapshots(Db& dcon, const std::vector<std::string>* guids = nullptr);
// The pictures of those of `guids` whose header a run inserted, from the rows
// at or above `rows`, read in row order instead of looked up one by one; the
// GUIDs not found there are put in `rest`.
PictureMap run_snapshots(Db& dcon, const store::RunRows& rows, const std::vector<std::string>& guids,
                         std::vector<std::string>& rest);
// The pictures of every voucher of the copy, handed over one at a time in
// GUID order (the starting picture of a large company never holds them all).
void each_snapshot(Db& dcon, const std::function<void(const std::string& guid, const VoucherPicture& p)>& each);
DiffResult diff(const VoucherPicture& old, const VoucherPicture& now, bool narr = true);
std::vector<std::string> picture_lines(const VoucherPicture& p);

// A starting picture taken from the stage of a whole read (every voucher the
// copy is about to hold) while the stage moves into the copy. Its thread holds
// the module lock from start to end. The pictures are committed as soon as
// they are written, but the company's baseline and marks only when `keep` is
// called once the copy is committed; a picture that is dropped is deleted
// again. Until then the company has no baseline, so no run takes the rows
// for a picture.
class EarlyPicture {
public:
    EarlyPicture(std::string company, fs::path stage);
    ~EarlyPicture();  // drops what was not kept
    EarlyPicture(const EarlyPicture&) = delete;
    EarlyPicture& operator=(const EarlyPicture&) = delete;

    // The copy's marks as the watch keeps them (`copy_key`) and its data
    // window start (`data_start`). Returns the vouchers pictured once the
    // picture and the marks are committed; none when no picture was taken
    // (switched off, not the company's first, or an error) and nothing was
    // written, so the watch goes on as without it.
    std::optional<std::size_t> keep(const std::string& copy_key, const std::string& data_start);

private:
    void run();

    std::string company_;
    fs::path stage_;
    std::mutex mu_;
    std::condition_variable cv_;
    enum class Decision { none, keep, drop } decision_ = Decision::none;
    std::string copy_key_, data_start_;
    std::atomic<bool> dropped_{false};
    bool done_ = false;
    std::optional<std::size_t> result_;
    std::thread thread_;  // last: starts once the rest is made
};

// Starts an early picture of the company from the stage and makes it the one
// `observe` takes up; the caller's handle drops it when the caller is done.
std::shared_ptr<EarlyPicture> start_early_picture(const std::string& company, const fs::path& stage);
// The company's early picture still held by its starter, taken off the list.
std::shared_ptr<EarlyPicture> take_early_picture(const std::string& company);

// The stored pictures of the vouchers an incremental run is about to write,
// read on a thread of their own while the run writes the copy, so that the
// observation after its commit does not look each one up again. The thread
// reads under the module lock, with a connection of its own that the
// observation then writes with. Its page cache stays the default size: one
// that kept the rows' pages for the writes costs the run writing the copy
// beside it more than the writes gain.
class EarlyReading {
public:
    // What the store held for one GUID: no row, or its alteration id and its
    // picture (none when the text is empty or not a picture: `unreadable`
    // tells the two apart).
    struct Stored {
        bool row = false;
        std::optional<std::int64_t> alter_id;
        std::optional<VoucherPicture> picture;
        bool unreadable = false;
    };
    // The reading handed over: the connection it read with, and the rows by
    // GUID. It stands for the store only while no other connection has
    // written it since (`current`).
    struct Read {
        Db con;
        std::int64_t data_version = 0;
        std::unordered_map<std::string, Stored> rows;
        bool current();
    };

    // `ready_heap`: a process that ends with its sync makes the heap of the
    // reading's thread present at once (`platform::ready_heap`): its page
    // faults, one at a time, slowed the run writing the copy beside it.
    EarlyReading(std::string company, std::vector<std::string> guids, bool ready_heap = false);
    ~EarlyReading();  // stops a reading not yet done
    EarlyReading(const EarlyReading&) = delete;
    EarlyReading& operator=(const EarlyReading&) = delete;

    // Waits for the reading to end. From one thread at a time.
    void wait();
    // Waits for the reading and hands it over; none when it failed, the
    // watch is switched off, or it was taken before.
    std::optional<Read> take();

private:
    void run();

    std::string company_;
    std::vector<std::string> guids_;
    bool ready_heap_;
    std::atomic<bool> stop_{false};
    std::optional<Read> read_;
    std::thread thread_;  // last: starts once the rest is made
};

// At most this many vouchers are read early: a larger run's observation
// looks its vouchers up as before, without holding all their pictures.
inline constexpr std::size_t kEarlyReadMost = 5000;

// Starts the early reading of the company's pictures of `guids` and makes it
// the one `observe` takes up; none when there are more than
// `kEarlyReadMost`. The caller's handle stops it when the caller is done.
std::shared_ptr<EarlyReading> start_early_reading(const std::string& company, std::vector<std::string> guids,
                                                  bool ready_heap = false);
// The company's early reading still held by its starter, taken off the list.
std::shared_ptr<EarlyReading> take_early_reading(const std::string& company);

// Who entered and altered the new and changed vouchers, in two steps so that
// Tally can be asked while the events are written: what to ask (none when
// there is nothing to ask, or no user field is set), then Tally's answer
// written into the pictures and this run's events, inside the caller's open
// transaction (taken back whole when it fails).
struct UsersAsk {
    std::vector<std::string> guids, fields;
    std::string from, to, entered, altered;
};
std::optional<UsersAsk> users_ask(const Json& s, const std::vector<std::string>& guids, const PictureMap& pics);
void write_users(Db& con, const std::string& company, const UsersAsk& ask, const tally::VoucherUsersMap& got,
                 PictureMap& pics, const std::string& now);

// Settings values as the watch reads them.
int backdate_days(const Json& s);
std::string lock_date(const Json& s);
std::pair<std::string, std::string> user_fields(const Json& s);

}  // namespace detail

}  // namespace zandrel::cctv
