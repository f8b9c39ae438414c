#pragma once
// The writers that turn Tally's records into rows of a company copy: masters,
// cost centres, voucher rows, opening data of a later start date and ledger
// closings. They take records already read from Tally, so they can be used
// (and tested) without Tally; the sync engine reads and then calls them.
//
// Who may call: only the sync engine, on the thread that holds the Syncer's
// lock, on its own read-write connection. No writer commits unless its
// comment says so: each opens the connection's transaction when none is open
// (store::begin) and leaves the commit to its caller.
//
// Speed: each writer turns its whole input into rows first and then runs one
// prepared statement per table over all rows; never one statement per record.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/db.hpp"
#include "tally/records.hpp"

namespace zandrel::store {

// Base types whose vouchers post nothing to ledgers, in this order.
extern const std::vector<std::string> kNoPosting;

// ---- masters -----------------------------------------------------------------

// What the group step derives per group and the ledger step reads back.
struct GroupInfo {
    std::string primary;
    std::string nature;
};
using GroupMap = std::unordered_map<std::string, GroupInfo>;

// The chain of a group and its known ancestors (the group first), never
// holding "Primary", an unknown name or a name twice.
std::vector<std::string> group_ancestors(const std::string& name,
                                         const std::unordered_map<std::string, const tally::GroupRecord*>& gmap);

// Replaces `groups` and `group_tree`; returns each group's primary group and
// nature for the ledger step.
GroupMap write_groups(Db& con, const std::vector<tally::GroupRecord>& groups);

// Replaces `ledgers` and `opening_bills`. On a light write each ledger keeps
// the closing stored before (NULL for a new ledger) instead of the record's.
void write_ledgers(Db& con, const std::vector<tally::LedgerRecord>& ledgers, const GroupMap& groups, bool light);

// Replaces `party_details`.
void write_party_details(Db& con, const tally::PartyDetailsMap& parties);

// Stores the non-empty state, country and GSTIN as company_* meta keys.
void write_company_info(Db& con, const tally::CompanyInfoRecord& info);

// The base type of a voucher type: up its parents until a built-in type, an
// unknown name, an empty parent or a loop.
std::string vtype_base(const std::string& name, const std::unordered_map<std::string, std::string>& vmap);

// Replaces `voucher_types`.
void write_voucher_types(Db& con, const std::vector<tally::VoucherTypeRecord>& types);
// Replaces `stock_groups` / `stock_items`.
void write_stock_groups(Db& con, const std::vector<tally::StockGroupRecord>& groups);
void write_stock_items(Db& con, const std::vector<tally::StockItemRecord>& items);

// Replaces `master_openings`: each ledger's opening as its master gives it,
// which `ledgers.opening` of a copy kept from a later date does not hold.
void write_master_openings(Db& con, const std::vector<tally::LedgerRecord>& ledgers);

// Replaces `godowns` and `units`.
void write_stock_places(Db& con, const std::vector<tally::GodownRecord>& godowns,
                        const std::vector<tally::UnitRecord>& units);

// Replaces `cost_categories`, `cost_centres` and `cost_centre_tree`.
void write_cost_centres(Db& con, const std::vector<tally::CostCategoryRecord>& categories,
                        const std::vector<tally::CostCentreRecord>& centres);

// A master's identity in Tally (its GUID) and the name the copy holds it by.
struct MasterId {
    std::string guid;
    std::string name;
};
// Replaces the identities of one kind of master; `kind` is the masters'
// table ("ledgers", "stock_items", ...). An empty GUID is left out.
void write_master_ids(Db& con, std::string_view kind, const std::vector<MasterId>& ids);
// GUID to name of one kind of master; empty when the copy keeps none of that
// kind (a copy written before identities were kept).
std::unordered_map<std::string, std::string> read_master_ids(Db& con, std::string_view kind);

// ---- voucher rows ------------------------------------------------------------

using VtMap = std::unordered_map<std::string, std::string>;
// The guids already stored in a table, kept as 64-bit hashes in one sorted
// array (8 bytes a voucher, whatever the company's size). Another guid of the
// same hash is taken as held: the set only says when the table must be
// looked at.
class GuidSet {
public:
    static std::uint64_t hash(std::string_view guid) { return std::hash<std::string_view>{}(guid); }
    bool may_hold(std::string_view guid) const { return std::binary_search(h_.begin(), h_.end(), hash(guid)); }
    // Adds hashes (any order, repeats allowed).
    void add(std::vector<std::uint64_t> more);
    std::size_t size() const { return h_.size(); }
    bool empty() const { return h_.empty(); }

private:
    std::vector<std::uint64_t> h_;  // sorted, each once
};

// Voucher type name to base type, from `voucher_types`.
VtMap read_vt(Db& con);
// Throws a TallyError when a voucher's type is neither one of `vt` nor a
// built-in type: its base type is not known (the voucher types read came back
// short, or the type is newer than that read), and the sync stores nothing
// rather than file the voucher under its own name as base type.
void check_types_known(const VtMap& vt, const std::vector<tally::VoucherRecord>& vouchers);

// Writes the vouchers' rows into the five voucher tables, replacing what the
// database held for the same vouchers (a few thousand at most are rewritten
// where their rows stand, more are deleted and inserted again). `vt` is read
// from `con` when null (a staging database has no `voucher_types`: pass it).
// With `seen` only guids it may hold lose their old lines (a full read's
// stage); the set grows by every guid stored. A guid met twice in one call is
// written once, as its last occurrence. Never commits.
void store_vouchers(Db& con, const std::vector<tally::VoucherRecord>& vouchers, const VtMap* vt = nullptr,
                    GuidSet* seen = nullptr);

// The GUIDs of `vouchers` that the copy holds otherwise than storing them
// would leave it: any row of the five voucher tables under the guid, or
// their number. The vouchers are stored inside a savepoint that is rolled
// back, so the rows compared are those the writers make and nothing changes.
// A voucher of a type the copy does not know differs. Never commits.
std::vector<std::string> held_otherwise(Db& con, const std::vector<tally::VoucherRecord>& vouchers,
                                        const VtMap& vt);

// A page cache of a few megabytes on `con` while it lives, back to the size
// it had afterwards.
class SmallPageCache {
public:
    explicit SmallPageCache(Db& con);
    ~SmallPageCache();
    SmallPageCache(const SmallPageCache&) = delete;
    SmallPageCache& operator=(const SmallPageCache&) = delete;

private:
    Db& con_;
    std::string before_;
};

// Removes whole vouchers from the five voucher tables. Never commits.
void delete_vouchers(Db& con, const std::vector<std::string>& guids);

// Removes the line rows (ledger, stock, bill and cost lines) whose GUID the
// vouchers table does not hold: lines of no voucher the copy has, which the
// copy's readers of the lines alone would count. Returns how many vouchers'
// lines went. Fixed SQL only; never commits.
std::int64_t delete_lines_without_voucher(Db& con);

// The months ("YYYY-MM") that hold a stored voucher that cannot be all Tally
// has: one that is not cancelled and whose ledger lines do not add up to
// nothing, or that has no line at all. An answer cut short once stored such
// vouchers, and no comparison of guid, alter id and date finds them: the
// sync reads their months again. Reads only.
std::set<std::string> months_of_unbalanced_vouchers(Db& con);

// ---- opening data of a later start date --------------------------------------

struct OpeningCounts {
    std::size_t ledgers = 0;
    std::size_t bills = 0;
    std::size_t lines = 0;  // balancing lines added when no bills were read
    std::size_t items = 0;
};

// Replaces `open_ledgers`, `open_bills` and `open_stock` with the position as
// on `as_on`, sets meta `open_on` and applies it. Balancing lines are added
// for bill-wise ledgers only when `bills` is none. Never commits.
OpeningCounts write_opening(Db& con, const std::string& as_on, const tally::BalancesOn& balances,
                            const std::optional<std::vector<tally::OpeningBillRecord>>& bills);

// Lays the stored position over the masters' openings when `open_on` is set.
// Never commits.
void apply_opening(Db& con);
// The same for the stock items alone (after they alone were written again).
void apply_stock_opening(Db& con);

// Forgets the stored position and commits.
void clear_opening(Db& con);

// ---- ledger closings ---------------------------------------------------------

// Posted ledger-line sums per ledger (posted vouchers, base type outside
// kNoPosting).
std::map<std::string, double> calc_sums(Db& con);

// Opening plus posted sum, rounded to 2 decimals, for every ledger in the
// order of `ledgers`.
std::vector<std::pair<std::string, double>> computed_closings(Db& con);
// The same with the sums already made (`calc_sums` of the same lines, e.g.
// read from a stage that holds them).
std::vector<std::pair<std::string, double>> computed_closings(Db& con, const std::map<std::string, double>& sums);

// The ledgers whose Tally closing (0 when null) differs from the computed one
// (0 when unknown) by more than 0.01, in the order of `tally_closing`.
std::vector<std::string> differing_ledgers(const std::vector<std::pair<std::string, double>>& calc,
                                           const std::vector<std::pair<std::string, std::optional<double>>>& tally_closing);

// max(5, n / 100) differing ledgers are allowed.
bool closings_pass(std::size_t differing, std::size_t ledgers);

// The closings that `computed_closings` gives the named ledgers, for those of
// them that the copy holds (in the order of `names`). The sums are read
// through the ledger index, so a few touched ledgers cost a few lookups.
std::vector<std::pair<std::string, double>> computed_closings(Db& con, const std::vector<std::string>& names);

// Every ledger's opening (none when NULL).
std::unordered_map<std::string, std::optional<double>> ledger_openings(Db& con);

// ---- what a run changed ------------------------------------------------------

// Temporary triggers on `con`, until `unwatch_changes` (or the connection's
// end), that note every voucher whose header or ledger lines are written or
// removed, with the posted ledger lines it had before its first change, and
// whether any voucher row was written or removed. Nothing is stored in the
// copy; what was noted stays readable after `unwatch_changes` until the next
// `watch_changes`.
void watch_changes(Db& con);
void unwatch_changes(Db& con);
// The ledgers of the noted vouchers' lines, before or after their change,
// sorted.
std::vector<std::string> touched_ledgers(Db& con);
// Whether a voucher row was written or removed since `watch_changes`.
bool vouchers_touched(Db& con);
// The dates of the vouchers the copy held when `watch_changes` began and
// holds no more, sorted.
std::set<std::string> removed_days(Db& con);
// The GUIDs of the noted vouchers (written, changed or removed), in no set
// order.
std::vector<std::string> noted_guids(Db& con);

// The lowest row number that the voucher writers inserted into each table
// since `watch_changes` (0: none). A new row takes the table's highest number
// plus one, so every row at or above it is one of those the run inserted and
// still holds; a voucher whose header stands there has all its lines there.
// A held voucher rewritten where its rows stand keeps its header's number
// and its lines', only lines it gained stand among the new rows.
struct RunRows {
    std::int64_t vouchers = 0, ledger_entries = 0, inventory_entries = 0;
};
RunRows run_rows(Db& con);

// A voucher's header row in the copy: its number and alter id.
struct HeldVoucher {
    std::int64_t row = 0;
    std::optional<std::int64_t> alter_id;
    bool operator==(const HeldVoucher&) const = default;
};
using HeldVouchers = std::unordered_map<std::string, HeldVoucher>;
// The noted vouchers that the copy holds, by GUID.
HeldVouchers noted_held(Db& con);

// What one run changed of a copy's vouchers, for the readers that follow the
// copy: the copy's count of voucher writes ("vouchers_written") before and
// after the run, every voucher the run wrote, changed or removed, where its
// new rows start, and (when read) which of them the copy holds after the run.
// Any voucher not listed has the row it had when the count was
// `written_before`; the rows and `held` hold while the count is
// `written_after`.
struct RunVouchers {
    std::string written_before, written_after;
    std::vector<std::string> guids;
    RunRows rows;
    std::optional<HeldVouchers> held;
};

// The copy's marks over its vouchers: the highest alter id (0 when none), the
// first and last date ("" when none) and how many there are.
struct VoucherMarks {
    std::int64_t max_alter_id = 0;
    std::string data_from, data_to;
    std::int64_t count = 0;
};
// The marks as the whole vouchers table gives them.
VoucherMarks voucher_marks(Db& con);
// The marks kept in meta (max_alter_id, data_from, data_to, voucher_count);
// none when a number is missing or not whole.
std::optional<VoucherMarks> stored_voucher_marks(Db& con);
// What `voucher_marks` gives after the changes noted since `watch_changes`,
// from `before`, the marks of the copy as the watch found it, and the noted
// vouchers alone (`held`: what `noted_held` gives now, read when null). None
// when only the whole table can tell: a voucher that held the highest alter
// id went or changed to a lower one, or that id is 0.
std::optional<VoucherMarks> voucher_marks_after_changes(Db& con, const VoucherMarks& before,
                                                        const HeldVouchers* held = nullptr);

// How the posted line sums of the ledgers moved with the noted vouchers: per
// ledger, the posted amount of their lines now less what it was before.
struct PostedShift {
    std::unordered_map<std::string, std::int64_t> paise;
    // Ledgers with a line amount that is not a whole number of paise: their
    // shift cannot be carried exactly.
    std::unordered_set<std::string> inexact;
    std::int64_t vouchers = 0;  // vouchers noted
};
PostedShift posted_shift(Db& con);

// Every ledger's opening (none when NULL), as `ledger_openings` gives them.
using Openings = std::unordered_map<std::string, std::optional<double>>;

// The closings that `computed_closings(con, names)` gives, for a copy whose
// stored closings were the computed ones before the changes noted since
// `watch_changes` (each of `names` that the copy holds, in the order of
// `names`). A ledger moves from its stored closing by its posted shift and by
// its opening's change since `openings_before` (none: unchanged), in whole
// paise; a ledger without a stored closing, new since `openings_before`, or
// with an amount that is not whole paise is summed again from its lines. When
// the noted vouchers are a large part of the copy, one pass over all lines is
// cheaper than reading theirs, and is taken instead.
std::vector<std::pair<std::string, double>> closings_after_changes(Db& con, const std::vector<std::string>& names,
                                                                   const Openings* openings_before);

// One batched UPDATE of `ledgers.closing`. Never commits.
void write_closings(Db& con, const std::vector<std::pair<std::string, double>>& closings);

// The (name, closing) pairs of `ledgers`, in table order.
std::vector<std::pair<std::string, std::optional<double>>> read_closings(Db& con);

}  // namespace zandrel::store
