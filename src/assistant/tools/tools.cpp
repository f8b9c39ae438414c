// The toolbox's basics: opening the copy, queries, meta values, periods, name
// resolution, the native-report request and the tools that read names, the
// data overview and Tally's live balance.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "assistant/tools/toolbox.hpp"
#include "platform/file_identity.hpp"
#include "store/bills.hpp"
#include "store/db.hpp"
#include "util/fuzzy.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

namespace {

const std::vector<std::pair<std::string, std::string>>& kind_tables() {
    static const std::vector<std::pair<std::string, std::string>> t{
        {"ledger", "ledgers"},           {"group", "groups"},
        {"item", "stock_items"},         {"stock_group", "stock_groups"},
        {"voucher_type", "voucher_types"}, {"cost_centre", "cost_centres"},
        {"cost_category", "cost_categories"},
    };
    return t;
}

const std::string* table_of(std::string_view kind) {
    for (const auto& [k, t] : kind_tables())
        if (k == kind) return &t;
    return nullptr;
}

std::optional<std::string> param_text(const Json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return cell_text(*it);
}

}  // namespace

// ---- module functions --------------------------------------------------------

std::pair<std::string, std::string> fy_bounds(util::Date d, int fy_start_month) {
    using namespace std::chrono;
    if (fy_start_month < 1 || fy_start_month > 12)
        throw std::invalid_argument("month must be in 1..12");
    int y = static_cast<int>(d.year());
    if (static_cast<int>(static_cast<unsigned>(d.month())) < fy_start_month) --y;
    year_month_day start{year{y}, month{static_cast<unsigned>(fy_start_month)}, day{1}};
    year_month_day next{year{y + 1}, month{static_cast<unsigned>(fy_start_month)}, day{1}};
    return {util::to_iso(start), util::to_iso(util::add_days(next, -1))};
}

bool iso_date_form(std::string_view s) {
    if (s.size() != 10) return false;
    for (size_t i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (s[i] != '-') return false;
        } else if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

void require_iso_date(std::string_view s) {
    if (!iso_date_form(s)) throw ToolError("Date '" + std::string(s) + "' must be in YYYY-MM-DD format");
}

bool is_name_kind(std::string_view kind) { return table_of(kind) != nullptr; }

std::string cell_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) return util::shortest(v.get<double>());
    return util::dump(v);
}

int QueryResult::col(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return static_cast<int>(i);
    return -1;
}

// ---- records -------------------------------------------------------------------

Json StepRecord::to_json() const {
    Json o{{"tool", tool}, {"input", input}, {"error", error ? Json(*error) : Json(nullptr)}};
    if (model) o["model"] = *model;
    return o;
}

Json TallyActionRecord::to_json() const {
    Json o{{"report", report}, {"tally_report", tally_report}, {"description", description}, {"explicit", explicit_}};
    auto put = [&](const char* k, const std::optional<std::string>& v) {
        if (given(v)) o[k] = *v;
    };
    put("ledger", ledger);
    put("group", group);
    put("item", item);
    put("stock_group", stock_group);
    put("voucher_type", voucher_type);
    put("from_date", from_date);
    put("to_date", to_date);
    return o;
}

Json LinkRecord::to_json() const { return Json{{"title", title}, {"url", url}}; }

// ---- the toolbox -----------------------------------------------------------------

// What name matching needs of one kind's names, built once per toolbox: the
// lower-cased forms, sorted for lookup, and the normalised candidates.
struct Toolbox::NameIndex {
    explicit NameIndex(const std::vector<std::string>& names) : names(names), index(names) {
        keys.reserve(names.size());
        for (std::uint32_t i = 0; i < names.size(); ++i) {
            std::string low = util::lower(names[i]);
            keys.push_back({static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(low.size()), i});
            arena += low;
        }
        std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) { return view(a) < view(b); });
    }
    // The name whose lower-cased form is `low`; of several, the last in the list.
    const std::string* caseless(std::string_view low) const {
        auto [lo, hi] = std::equal_range(keys.begin(), keys.end(), low, Less{this});
        return lo == hi ? nullptr : &names[std::prev(hi)->pos];
    }

    struct Key {
        std::uint32_t off, len, pos;
    };
    struct Less {
        const NameIndex* ix;
        bool operator()(const Key& a, std::string_view b) const { return ix->view(a) < b; }
        bool operator()(std::string_view a, const Key& b) const { return a < ix->view(b); }
    };
    std::string_view view(const Key& k) const { return std::string_view(arena).substr(k.off, k.len); }

    const std::vector<std::string>& names;
    util::FuzzyIndex index;
    std::string arena;
    std::vector<Key> keys;
};

Toolbox::Toolbox(ToolboxSettings cfg, std::string company)
    : cfg_(std::move(cfg)),
      company_(std::move(company)),
      client_(cfg_.tally_url, std::min(cfg_.tally_timeout, 30)) {
    open_(cfg_.data_dir.empty() ? store::db_path(company_) : store::db_path_in(cfg_.data_dir, company_));
}

Toolbox::Toolbox(ToolboxSettings cfg, std::string company, const fs::path& db_file)
    : cfg_(std::move(cfg)),
      company_(std::move(company)),
      client_(cfg_.tally_url, std::min(cfg_.tally_timeout, 30)) {
    open_(db_file);
}

// What a kept read connection was opened on and what its names came from.
struct Toolbox::Kept {
    std::string path;
    platform::FileIdentity file;
    std::int64_t data_version = 0;  // the connection's PRAGMA data_version when the names were checked
    std::string masters;            // meta "masters_written" then; empty: none (names valid only unchanged)
    std::string vouchers;           // meta "vouchers_written" then, the same for the posted vouchers
    std::uintmax_t size = 0;        // the file's size when the connection was kept
};

namespace {

// The size of the file at `path` now; 0 when it cannot be told.
std::uintmax_t size_now(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

struct KeptEntry {
    std::unique_ptr<util::sql::Db> con;
    std::map<std::string, std::vector<std::string>> names;
    std::map<std::string, std::shared_ptr<void>> index;  // NameIndex, type-erased here
    std::shared_ptr<const util::StringSet> posted;
};

std::mutex g_kept_mu;
// Idle connections per file with what the toolbox took from them.
std::multimap<std::string, std::pair<std::shared_ptr<void>, KeptEntry>>& kept_store() {
    static auto* m = new std::multimap<std::string, std::pair<std::shared_ptr<void>, KeptEntry>>();
    return *m;
}
constexpr std::size_t kKeptPerFile = 2;

// The posted vouchers of each copy, shared by every toolbox of the file while
// its count of voucher writes is unchanged; a set still being read is waited
// for rather than read a second time (so a question never holds two).
using PostedPtr = std::shared_ptr<const util::StringSet>;
struct PostedSlot {
    platform::FileIdentity file;
    std::string vouchers;  // meta "vouchers_written" read before the set
    std::uint64_t id = 0;
    std::shared_future<PostedPtr> set;
    std::shared_ptr<const Toolbox::LedgerMonths> months;  // the warm-up's, of the same vouchers
    std::shared_ptr<const store::BillLines> bills;         // the same
    std::shared_ptr<const Toolbox::Particulars> particulars;  // the same, read with the months
};
std::map<std::string, PostedSlot>& posted_store() {  // under g_kept_mu
    static auto* m = new std::map<std::string, PostedSlot>();
    return *m;
}
// The slot of the copy at `path` while it holds the vouchers counted
// `vouchers`; null otherwise. Under g_kept_mu.
PostedSlot* slot_of(const std::string& path, const platform::FileIdentity& file, const std::string& vouchers) {
    auto& slots = posted_store();
    auto it = slots.find(path);
    if (it == slots.end() || it->second.file != file || it->second.vouchers != vouchers) return nullptr;
    return &it->second;
}
std::uint64_t g_slot_ids = 0;  // under g_kept_mu
std::atomic<std::size_t> g_posted_builds{0};

PostedPtr read_posted(util::sql::Db& con) {
    auto set = std::make_shared<const util::StringSet>(store::posted_guids(con));
    ++g_posted_builds;
    return set;
}

// How a statement's lookup of the particulars ranks a line: its amount
// either way, a line without one below every line with one; false for an
// amount this pass cannot rank as SQLite would (text, a blob, an integer past
// what a double holds exactly).
bool particulars_rank(util::sql::Stmt& st, int col, double& rank) {
    switch (sqlite3_column_type(st.handle(), col)) {
        case SQLITE_NULL: rank = -1; return true;
        case SQLITE_FLOAT: rank = std::fabs(st.col_double(col)); return true;
        case SQLITE_INTEGER: {
            const std::int64_t v = st.col_int(col);
            if (v > (std::int64_t(1) << 53) || v < -(std::int64_t(1) << 53)) return false;
            rank = std::fabs(static_cast<double>(v));
            return true;
        }
        default: return false;
    }
}

// The particulars' picks of each voucher, fed its lines in the table's order
// (which is the order of a voucher's lines in the guid index the statement's
// lookup walks): a later line displaces an earlier only with a larger amount.
class ParticularsReader {
public:
    explicit ParticularsReader(std::shared_ptr<const util::StringSet> posted) : out_(std::make_shared<Toolbox::Particulars>()) {
        out_->posted = std::move(posted);
        out_->picks.resize(out_->posted->size());
        ranks_.resize(out_->posted->size());
    }
    // A line of the voucher numbered `v` (the ledger's column is `ledger_col`,
    // the amount's `amount_col`).
    void add(std::size_t v, util::sql::Stmt& st, int ledger_col, int amount_col) {
        using P = Toolbox::Particulars;
        P::Pick& pick = out_->picks[v];
        if (pick.largest == P::kAsk) return;
        const int ledger_type = sqlite3_column_type(st.handle(), ledger_col);
        if (ledger_type == SQLITE_NULL) return;  // a line without a ledger is never named
        double rank = 0;
        if (ledger_type != SQLITE_TEXT || !particulars_rank(st, amount_col, rank)) {
            pick = {P::kAsk, P::kAsk};
            return;
        }
        const auto ledger = static_cast<std::uint32_t>(out_->ledgers.intern(st.col_view(ledger_col)));
        Ranks& r = ranks_[v];
        if (pick.largest == P::kNone) {
            pick.largest = ledger, r.largest = rank;
        } else if (rank > r.largest) {
            // The old largest is the largest of every other ledger when its
            // ledger is not this one's.
            if (ledger != pick.largest) pick.other = pick.largest, r.other = r.largest;
            pick.largest = ledger, r.largest = rank;
        } else if (ledger != pick.largest && (pick.other == P::kNone || rank > r.other)) {
            pick.other = ledger, r.other = rank;
        }
    }
    std::shared_ptr<const Toolbox::Particulars> take() { return std::move(out_); }

private:
    struct Ranks {
        double largest = 0, other = 0;
    };
    std::shared_ptr<Toolbox::Particulars> out_;
    std::vector<Ranks> ranks_;  // by voucher, while reading
};

// One pass over every line of the copy, in the table's order; the lines a
// statement's walk would skip (no voucher, ledger, date or amount, or not
// posted) are skipped here too. The particulars' picks are read in the same
// pass when `particulars` is given.
std::shared_ptr<const Toolbox::LedgerMonths> read_ledger_months(
    util::sql::Db& con, const std::shared_ptr<const util::StringSet>& posted_set,
    std::shared_ptr<const Toolbox::Particulars>* particulars = nullptr) {
    struct Month {
        util::ExactSum sum;
        std::int64_t lines = 0;
    };
    std::map<std::string, std::map<std::string, Month, std::less<>>, std::less<>> acc;
    const util::StringSet& posted = *posted_set;
    std::optional<ParticularsReader> picks;
    if (particulars) picks.emplace(posted_set);
    // The voucher's number in the set; a voucher's lines come together, and
    // mostly in the order the set was read, so the next number is tried
    // before a probe.
    std::string last_guid;
    bool have_last = false;
    std::size_t voucher = util::StringSet::npos;
    auto st = con.prepare("SELECT guid, ledger, date, amount FROM ledger_entries NOT INDEXED");
    while (st.step()) {
        if (st.is_null(0)) continue;
        const std::string_view guid = st.col_view(0);
        if (!have_last || guid != last_guid) {
            last_guid.assign(guid);
            have_last = true;
            const std::size_t next = voucher + 1;  // 0 after no voucher
            voucher = next < posted.size() && posted.text(next) == guid ? next : posted.find(guid);
        }
        if (voucher == util::StringSet::npos) continue;
        if (picks) picks->add(voucher, st, 1, 3);
        if (st.is_null(1) || st.is_null(2) || st.is_null(3)) continue;
        const std::string_view ledger = st.col_view(1);
        const std::string_view month = st.col_view(2).substr(0, 7);
        auto l = acc.find(ledger);
        if (l == acc.end()) l = acc.emplace(std::string(ledger), std::map<std::string, Month, std::less<>>{}).first;
        auto m = l->second.find(month);
        if (m == l->second.end()) m = l->second.emplace(std::string(month), Month{}).first;
        m->second.sum.add(st.col_double(3));
        ++m->second.lines;
    }
    auto out = std::make_shared<Toolbox::LedgerMonths>();
    for (auto& [ledger, months] : acc) {
        auto& row = (*out)[ledger];
        row.reserve(months.size());
        for (auto& [month, m] : months) row.push_back({month, m.sum.value(), m.lines});
    }
    if (particulars) *particulars = picks->take();
    return out;
}

// A read connection sized for large copies: a page cache of up to 128 MB and
// the file mapped (up to 2 GB), so scans read pages without a copy each.
void tune_reader(util::sql::Db& con, const fs::path& db_file) {
    std::error_code ec;
    auto size = fs::file_size(db_file, ec);
    std::int64_t kb = ec ? 0 : static_cast<std::int64_t>(size / 1024);
    std::int64_t cache_kb = std::clamp<std::int64_t>(kb, 2048, 131072);
    con.exec("PRAGMA cache_size=-" + std::to_string(cache_kb) + "; PRAGMA mmap_size=2147483648;");
}

// Reads the copy's main file from its start to its end through SQLite's own
// open file, so that its pages are in the system's cache before the scans
// need them. Never through a descriptor of ours: on POSIX, closing any
// descriptor of a file drops every lock the process holds on it, and another
// process could then checkpoint and delete the log under this connection. In
// a read transaction of its own, so the file cannot shrink meanwhile.
void read_whole_file(util::sql::Db& con) {
    util::sql::Transaction read(con, false);
    // A deferred BEGIN takes its lock at the first read.
    con.scalar("SELECT count(*) FROM sqlite_schema");
    sqlite3_file* file = nullptr;
    sqlite3_int64 size = 0;
    if (sqlite3_file_control(con.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods && file->pMethods->xFileSize(file, &size) == SQLITE_OK) {
        std::vector<char> buf(1 << 20);
        for (sqlite3_int64 done = 0; done < size;) {
            const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - done));
            if (file->pMethods->xRead(file, buf.data(), n, done) != SQLITE_OK) break;
            done += n;
        }
    }
    read.commit();
}

}  // namespace

Toolbox::~Toolbox() { keep_(); }

void Toolbox::open_(const fs::path& db_file) {
    auto file = platform::file_identity(db_file);
    const std::string key = db_file.string();
    if (file) {
        std::unique_lock lk(g_kept_mu);
        auto& store_ = kept_store();
        for (auto it = store_.find(key); it != store_.end() && it->first == key;) {
            auto kept = std::static_pointer_cast<Kept>(it->second.first);
            KeptEntry entry = std::move(it->second.second);
            it = store_.erase(it);
            // The same file as when it was opened (not one made anew at the path).
            if (kept->file != file) continue;
            // The connection reads the file through a map: a file cut short
            // since (written over in place, not by SQLite) would end the
            // process at the first page past its end, so it is closed unread.
            if (size_now(key) < kept->size) continue;
            lk.unlock();
            try {
                con_ = std::move(*entry.con);
                const std::int64_t dv = util::sql::data_version(con_);
                const std::string masters = store::get_meta(con_, "masters_written").value_or("");
                const std::string vouchers = store::get_meta(con_, "vouchers_written").value_or("");
                const bool same = dv == kept->data_version;
                if (same || (!kept->masters.empty() && masters == kept->masters)) {
                    names_ = std::move(entry.names);
                    for (auto& [kind, ix] : entry.index) index_[kind] = std::static_pointer_cast<NameIndex>(ix);
                }
                if (same || (!kept->vouchers.empty() && vouchers == kept->vouchers)) posted_ = entry.posted;
                kept->data_version = dv;
                kept->masters = masters;
                kept->vouchers = vouchers;
                kept_ = std::make_unique<Kept>(*kept);
                return;
            } catch (const std::exception&) {
                con_ = util::sql::Db();
                names_.clear();
                index_.clear();
            }
            lk.lock();
            it = store_.find(key);
        }
    }
    con_ = store::connect_path(db_file, true);
    // Read-only twice over: the open flag, and no statement on this
    // connection may write even through a path the flag does not cover.
    con_.exec("PRAGMA query_only=1");
    tune_reader(con_, db_file);
    if (!file) file = platform::file_identity(db_file);
    if (file) {
        kept_ = std::make_unique<Kept>();
        kept_->path = key;
        kept_->file = file;
        kept_->data_version = util::sql::data_version(con_);
        kept_->masters = store::get_meta(con_, "masters_written").value_or("");
        kept_->vouchers = store::get_meta(con_, "vouchers_written").value_or("");
    }
}

const util::StringSet& Toolbox::posted_guids() {
    if (posted_) return *posted_;
    // A copy without the count: the set is this toolbox's own (kept with the
    // connection only while nothing changed).
    if (!kept_ || kept_->vouchers.empty()) {
        posted_ = read_posted(con_);
        return *posted_;
    }
    std::promise<PostedPtr> mine;
    std::shared_future<PostedPtr> theirs;
    std::uint64_t id = 0;
    PostedSlot old;  // let go outside the lock
    {
        std::lock_guard lk(g_kept_mu);
        auto& slots = posted_store();
        auto it = slots.find(kept_->path);
        if (it != slots.end() && it->second.file == kept_->file &&
            it->second.vouchers == kept_->vouchers) {
            theirs = it->second.set;
        } else {
            id = ++g_slot_ids;
            PostedSlot slot{kept_->file, kept_->vouchers, id, mine.get_future().share(), nullptr, nullptr, nullptr};
            if (it != slots.end()) old = std::exchange(it->second, std::move(slot));
            else slots.emplace(kept_->path, std::move(slot));
        }
    }
    if (theirs.valid()) {
        try {
            posted_ = theirs.get();
        } catch (...) {
            // Whoever read it failed; this question reads its own.
            posted_ = read_posted(con_);
        }
        return *posted_;
    }
    try {
        posted_ = read_posted(con_);
    } catch (...) {
        mine.set_exception(std::current_exception());
        std::lock_guard lk(g_kept_mu);
        auto& slots = posted_store();
        auto it = slots.find(kept_->path);
        if (it != slots.end() && it->second.id == id) old = std::move(it->second), slots.erase(it);
        throw;
    }
    mine.set_value(posted_);
    return *posted_;
}

std::size_t Toolbox::posted_builds() { return g_posted_builds.load(); }

std::shared_ptr<const Toolbox::LedgerMonths> Toolbox::ledger_months() {
    if (!kept_ || kept_->vouchers.empty()) return nullptr;
    std::lock_guard lk(g_kept_mu);
    const PostedSlot* slot = slot_of(kept_->path, kept_->file, kept_->vouchers);
    return slot ? slot->months : nullptr;
}

std::shared_ptr<const Toolbox::Particulars> Toolbox::particulars() {
    if (!kept_ || kept_->vouchers.empty()) return nullptr;
    std::lock_guard lk(g_kept_mu);
    const PostedSlot* slot = slot_of(kept_->path, kept_->file, kept_->vouchers);
    return slot ? slot->particulars : nullptr;
}

std::optional<std::string_view> Toolbox::Particulars::of(std::string_view guid, std::string_view ledger) const {
    const std::size_t v = posted->find(guid);
    if (v == util::StringSet::npos) return std::nullopt;
    const Pick& p = picks[v];
    const std::uint32_t pick = p.largest != kNone && p.largest != kAsk && ledgers.text(p.largest) == ledger ? p.other : p.largest;
    if (pick == kAsk) return std::nullopt;
    if (pick == kNone) return std::string_view();
    return ledgers.text(pick);
}

std::shared_ptr<const store::BillLines> Toolbox::bill_lines() {
    if (!kept_ || kept_->vouchers.empty()) return nullptr;
    std::lock_guard lk(g_kept_mu);
    const PostedSlot* slot = slot_of(kept_->path, kept_->file, kept_->vouchers);
    return slot ? slot->bills : nullptr;
}

store::KeptLines Toolbox::kept_lines() {
    posted_guids();
    return store::KeptLines{posted_, bill_lines()};
}

void Toolbox::warm_up(const fs::path& db_file) {
    // The store's read-only open would make nothing of a missing file.
    if (!platform::file_identity(db_file)) throw std::runtime_error("no copy at " + db_file.string());
    Toolbox tb(ToolboxSettings{}, "", db_file);
    tb.warm_();
}

void Toolbox::warm_() {
    // A copy asked or warmed since its vouchers last changed has its pages
    // read already: only what this connection lacks is filled.
    bool current = false;
    if (kept_ && !kept_->vouchers.empty()) {
        std::lock_guard lk(g_kept_mu);
        const PostedSlot* slot = slot_of(kept_->path, kept_->file, kept_->vouchers);
        current = slot && slot->set.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    if (!current) read_pages_();
    const util::StringSet& posted = posted_guids();
    for (const auto& [kind, table] : kind_tables()) {
        const auto& all = names(kind);
        auto& idx = index_[kind];
        if (!idx && !all.empty()) idx = std::make_shared<NameIndex>(all);
    }
    // The months and the bill lines go with the shared posted set; a
    // toolbox with a set of its own has nowhere to keep them.
    const bool need_months = !ledger_months(), need_bills = !bill_lines();
    if (kept_ && !kept_->vouchers.empty() && (need_months || need_bills)) {
        // Read in one snapshot that still has the count the set was kept
        // under, so they are of the same vouchers.
        std::shared_ptr<const LedgerMonths> months;
        std::shared_ptr<const Particulars> picks;
        std::shared_ptr<const store::BillLines> bills;
        {
            util::sql::Transaction read(con_, false);
            if (store::get_meta(con_, "vouchers_written").value_or("") == kept_->vouchers) {
                if (need_months) months = read_ledger_months(con_, posted_, &picks);
                if (need_bills) bills = store::read_bill_lines(con_, posted);
            }
            read.commit();
        }
        std::lock_guard lk(g_kept_mu);
        if (PostedSlot* slot = slot_of(kept_->path, kept_->file, kept_->vouchers)) {
            if (months) slot->months = std::move(months), slot->particulars = std::move(picks);
            if (bills) slot->bills = std::move(bills);
        }
    }
}

void Toolbox::read_pages_() {
    // The file into the system's cache (read through SQLite's own file), then
    // each table's pages through this connection's map, so the first question
    // neither waits for the disk nor takes a fault per page.
    read_whole_file(con_);
    std::vector<std::string> tables;
    {
        auto st = con_.prepare("SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite%'");
        while (st.step()) tables.push_back(st.col_text(0));
    }
    for (const auto& t : tables) {
        auto st = con_.prepare("SELECT count(*) FROM \"" + util::replace_all(t, "\"", "\"\"") + "\" NOT INDEXED");
        st.step();
    }
}

void Toolbox::keep_() {
    if (!kept_ || !con_.handle()) return;
    try {
        // Nothing of this question stays with the connection.
        if (sqlite3_get_autocommit(con_.handle()) == 0) throw std::runtime_error("open transaction");
        con_.exec("PRAGMA query_only=1");
        KeptEntry entry;
        entry.con = std::make_unique<util::sql::Db>(std::move(con_));
        entry.names = std::move(names_);
        for (auto& [kind, ix] : index_)
            if (ix) entry.index[kind] = ix;
        // With a count of voucher writes the set is shared by the file's
        // toolboxes (posted_store); a connection keeps only its own.
        if (kept_->vouchers.empty()) entry.posted = std::move(posted_);
        posted_.reset();
        const std::string path = kept_->path;
        const platform::FileIdentity file = kept_->file;
        kept_->size = size_now(path);
        std::shared_ptr<void> meta = std::shared_ptr<Kept>(std::move(kept_));
        std::lock_guard lk(g_kept_mu);
        auto& store_ = kept_store();
        if (store_.count(path) >= kKeptPerFile) return;
        // A copy deleted meanwhile (its company removed) keeps nothing.
        if (platform::file_identity(path) != file) return;
        store_.emplace(path, std::make_pair(std::move(meta), std::move(entry)));
    } catch (...) {
        // Keeping the connection only spares the next toolbox an open: one
        // not kept is opened again when asked, so nothing is lost.
    }
}

void Toolbox::drop_kept() {
    std::multimap<std::string, std::pair<std::shared_ptr<void>, KeptEntry>> gone;
    std::map<std::string, PostedSlot> sets;
    {
        std::lock_guard lk(g_kept_mu);
        gone.swap(kept_store());
        sets.swap(posted_store());
    }
}

namespace {

// Whether a kept thing of `path` opened on the file `opened` belongs to the
// copy `key`, whose file is `now` (empty when it no longer exists).
bool of_copy(const std::string& path, const platform::FileIdentity& opened, const std::string& key,
             const platform::FileIdentity& now) {
    return path == key || (now && opened == now);
}

}  // namespace

void Toolbox::drop_kept(const fs::path& db_file) {
    const std::string key = db_file.string();
    const auto file = platform::file_identity(db_file);
    std::vector<std::pair<std::shared_ptr<void>, KeptEntry>> gone;  // closed outside the lock
    std::vector<PostedSlot> sets;
    std::lock_guard lk(g_kept_mu);
    auto& kept = kept_store();
    for (auto it = kept.begin(); it != kept.end();) {
        auto meta = std::static_pointer_cast<Kept>(it->second.first);
        if (!of_copy(it->first, meta->file, key, file)) {
            ++it;
            continue;
        }
        gone.push_back(std::move(it->second));
        it = kept.erase(it);
    }
    auto& posted = posted_store();
    for (auto it = posted.begin(); it != posted.end();) {
        if (!of_copy(it->first, it->second.file, key, file)) {
            ++it;
            continue;
        }
        sets.push_back(std::move(it->second));
        it = posted.erase(it);
    }
}

bool Toolbox::keeps(const fs::path& db_file) {
    const std::string key = db_file.string();
    const auto file = platform::file_identity(db_file);
    std::lock_guard lk(g_kept_mu);
    for (const auto& [path, entry] : kept_store()) {
        auto meta = std::static_pointer_cast<Kept>(entry.first);
        if (of_copy(path, meta->file, key, file)) return true;
    }
    for (const auto& [path, slot] : posted_store())
        if (of_copy(path, slot.file, key, file)) return true;
    return false;
}

void Toolbox::close() {
    try {
        keep_();
        con_ = util::sql::Db();
    } catch (...) {
        // close() runs on the way out (destructors included) and promises
        // not to fail; a connection that could not be kept is closed anyway.
    }
}

QueryResult Toolbox::q(std::string_view sql, const std::vector<util::sql::Value>& params) {
    util::sql::Stmt st = con_.prepare(sql);
    if (!params.empty()) st.bind_all(params);
    QueryResult r;
    const int n = st.column_count();
    r.columns.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) r.columns.push_back(st.column_name(i));
    while (st.step()) {
        Row row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(util::sql::to_json(st.col_value(i)));
        r.rows.push_back(std::move(row));
    }
    return r;
}

std::string Toolbox::meta(std::string_view key, std::string_view dflt) { return store::get_meta(con_, key, dflt); }

std::string Toolbox::today() const { return util::to_iso(util::today_local()); }

std::pair<std::string, std::string> Toolbox::dates(const std::optional<std::string>& from_date,
                                                   const std::optional<std::string>& to_date) {
    const std::string t = today();
    auto [fs_, fe] = fy_bounds(util::today_local(), cfg_.fy_start_month);
    std::string from = given(from_date) ? *from_date : fs_;
    std::string to = given(to_date) ? *to_date : std::min(fe, t);
    require_iso_date(from);
    require_iso_date(to);
    return {from, to};
}

const std::vector<std::string>& Toolbox::names(const std::string& kind) {
    auto it = names_.find(kind);
    if (it != names_.end()) return it->second;
    const std::string* table = table_of(kind);
    if (!table) throw std::invalid_argument("unknown name kind: " + kind);
    std::vector<std::string> out;
    util::sql::Stmt st = con_.prepare("SELECT name FROM " + *table);
    while (st.step())
        if (!st.is_null(0)) out.push_back(st.col_text(0));
    return names_.emplace(kind, std::move(out)).first->second;
}

std::string Toolbox::resolve(const std::string& kind, const std::optional<std::string>& name) {
    if (!given(name)) throw ToolError(kind + " name is required");
    const auto& all = names(kind);
    if (std::find(all.begin(), all.end(), *name) != all.end()) return *name;
    auto& idx = index_[kind];
    if (!idx) idx = std::make_shared<NameIndex>(all);
    if (const std::string* hit = idx->caseless(util::lower(*name))) return *hit;
    auto m = idx->index.match(*name, 5);
    if (!m.empty() && m[0].score >= 0.8 && (m.size() == 1 || m[0].score - m[1].score >= 0.08)) return m[0].name;
    std::string msg = "No exact " + kind + " named '" + *name + "' found. Similar: ";
    for (size_t i = 0; i < m.size(); ++i) {
        if (i) msg += "; ";
        msg += m[i].name + " (" + util::shortest(m[i].score) + ")";
    }
    throw ToolError(msg);
}

DatasetRecord& Toolbox::dataset(std::string title, std::vector<std::string> columns, std::vector<Row> rows,
                                std::string note, std::optional<std::vector<std::string>> total_cols) {
    ++n_;
    DatasetRecord ds;
    ds.id = 'd' + std::to_string(n_);
    ds.title = std::move(title);
    ds.columns = std::move(columns);
    ds.rows = std::move(rows);
    ds.note = std::move(note);
    ds.total_cols = std::move(total_cols);
    datasets.push_back(std::move(ds));
    return datasets.back();
}

DatasetRecord* Toolbox::find_dataset(std::string_view id) {
    for (auto& d : datasets)
        if (d.id == id) return &d;
    return nullptr;
}

// ---- native Tally reports ------------------------------------------------------------

TallyActionRecord Toolbox::tally_intent(const std::string& report, const Json& params, bool explicit_) {
    const std::string key = util::upper(report);
    const TallyReport* row = nullptr;
    for (const auto& r : kTallyReports)
        if (r.key == key) row = &r;
    if (!row) {
        std::string keys;
        for (const auto& r : kTallyReports) keys += (keys.empty() ? "" : ", ") + r.key;
        throw ToolError("report must be one of: " + keys);
    }
    TallyActionRecord rec;
    rec.report = key;
    rec.tally_report = row->tdl_name;
    rec.description = row->desc;
    rec.explicit_ = explicit_;
    struct Slot {
        const char* key;
        std::optional<std::string> TallyActionRecord::*field;
    };
    static const Slot slots[] = {{"ledger", &TallyActionRecord::ledger},
                                  {"group", &TallyActionRecord::group},
                                  {"item", &TallyActionRecord::item},
                                  {"stock_group", &TallyActionRecord::stock_group},
                                  {"voucher_type", &TallyActionRecord::voucher_type}};
    for (const auto& s : slots) {
        auto v = param_text(params, s.key);
        if (given(v)) rec.*(s.field) = resolve(s.key, v);
    }
    if (!row->needs.empty()) {
        const std::optional<std::string>* have = nullptr;
        for (const auto& s : slots)
            if (row->needs == s.key) have = &(rec.*(s.field));
        if (!have || !given(*have)) throw ToolError(key + " report needs '" + row->needs + "'");
    }
    // The dates travel to Tally's own screens: only the plain ISO form passes.
    auto from = param_text(params, "from_date");
    auto to = param_text(params, "to_date");
    if (given(from)) {
        require_iso_date(*from);
        rec.from_date = from;
    }
    if (given(to)) {
        require_iso_date(*to);
        rec.to_date = to;
    }
    return rec;
}

void Toolbox::suggest_tally(const std::string& report, const Json& params) {
    if (tally_action && tally_action->explicit_) return;
    tally_action = tally_intent(report, params, false);
}

Json Toolbox::open_tally_report(const std::string& report, const Json& params) {
    tally_action = tally_intent(report, params, true);
    return Json{{"ok", true}, {"will_open", tally_action->to_json()}};
}

Json Toolbox::live_ledger_balance(const std::string& ledger, const std::optional<std::string>& as_of) {
    const std::string name = resolve("ledger", ledger);
    if (given(as_of)) require_iso_date(*as_of);
    auto bal = client_.ledger_live_balance(company_, name, as_of.value_or(""));
    if (!bal) throw ToolError("Ledger not found in Tally");
    return Json{{"name", bal->name},
                {"parent", bal->parent},
                {"closing", bal->closing},
                {"as_of", given(as_of) ? *as_of : std::string("today")},
                {"meaning", "closing + = Debit (to receive from them), - = Credit (to pay them)"}};
}

// ---- names and the data overview -------------------------------------------------------

Json Toolbox::find_names(const std::string& kind, const std::optional<std::string>& text, std::int64_t limit) {
    if (!is_name_kind(kind))
        throw ToolError("kind: ledger | group | item | stock_group | voucher_type | cost_centre | cost_category");
    const auto& all = names(kind);
    auto& idx = index_[kind];
    if (!idx) idx = std::make_shared<NameIndex>(all);
    const std::vector<util::ScoredName> m = idx->index.match(text.value_or(""), limit);
    Json out = Json::array();
    for (const auto& s : m) {
        Json rec{{"name", s.name}, {"match", s.score}};
        if (kind == "ledger") {
            auto r = q("SELECT parent, closing FROM ledgers WHERE name=?", {s.name});
            rec["group"] = r.rows.empty() ? Json(nullptr) : r.rows[0][0];
            rec["current_balance"] = r.rows.empty() ? Json(nullptr) : r.rows[0][1];
        }
        out.push_back(std::move(rec));
    }
    return out;
}

Json Toolbox::data_info() {
    Json o = Json::object();
    for (const char* k : {"company", "data_from", "data_to", "voucher_count", "last_sync", "books_from", "sync_start",
                          "open_on"})
        o[k] = meta(k);
    o["today"] = today();
    auto [fs_, fe] = fy_bounds(util::today_local(), cfg_.fy_start_month);
    o["current_fy"] = Json::array({fs_, fe});
    Json vt = Json::array();
    for (auto& r : q("SELECT name, base_type FROM voucher_types").rows) vt.push_back(Json{{"name", r[0]}, {"base_type", r[1]}});
    o["voucher_types"] = vt;
    Json pg = Json::array();
    for (auto& r : q("SELECT DISTINCT primary_group FROM groups ORDER BY 1").rows) pg.push_back(r[0]);
    o["primary_groups"] = pg;
    return o;
}

}  // namespace zandrel::tools
