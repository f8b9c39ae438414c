#pragma once
// Bill-wise gross profit: replays a company's stock movements from the first
// one held, keeps purchase lots per stock item, and costs every sale line of a
// period by FIFO lots, by the last purchase rate or by a moving average. Cost
// links set by hand for single sale lines come first; the result carries the
// costed lines, summaries per bill and per item, the period's totals, and
// lays out as the rows of a CSV download.
//
// Who may call: the gross-profit routes, the daily MIS and the lot chooser.
// The unit stands on the store and util layers only: callers hand in an open
// connection to the company's copy (read-only is enough; nothing here writes
// to it or closes it) and the data folder that holds "gp_links.json".
//
// Threads: every run keeps its state to itself; runs may go on at once on
// several threads, each with its own connection. The cost states kept at
// month starts are shared read-only; a run goes on from a copy.
//
// Locks: save_link holds one lock while it reads, changes and rewrites
// "gp_links.json"; the kept cost states have a lock of their own, held only
// to find or add one. Readers of the file take none: it is replaced in one
// step, so they see the whole old or the whole new file.
//
// Errors: database errors pass on. save_link throws ValidationError with a
// message for the user when a choice fails a check; nothing is stored then.
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/csv.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::gp {

namespace fs = std::filesystem;

// A quantity at or below this counts as nothing.
inline constexpr double kEpsilon = 1e-09;
// The lot of a cost-link part that carries a typed rate instead of a lot.
inline constexpr std::string_view kRateLot = "RATE";
// Base types whose stock lines the replay leaves out (orders, notes, rejections).
extern const std::vector<std::string> kSkipBases;
// Method code and display name, in order: fifo, last, avg.
extern const std::vector<std::pair<std::string, std::string>> kMethods;

// ---- lot references and texts ----------------------------------------------------

// Where a quantity of stock with a cost came from. Made once per lot and
// shared by the lot, the draws of the sale lines and an item's last purchase.
struct LotRef {
    std::string kind;   // "Opening", "Purchase", "Return", "Manual" or a base type
    std::string vno;
    std::string date;   // ISO, or empty
    std::string party;
    std::string key;    // the lot's key; a cost link names a lot by it
};
using LotRefPtr = std::shared_ptr<const LotRef>;

LotRefPtr make_ref(std::string kind, std::string vno, std::string date, std::string party, std::string key = {});
// The description of a reference: "P-12 05-04-2024", "opening stock",
// "rate typed by you", "return S-7 09-04-2024", "-" for none.
std::string source_text(const LotRef* ref);
// A quantity or rate as text: 3 decimals at most, groups of three digits,
// trailing zeros dropped ("1,234.5", "2", "0.001").
std::string qty_text(double v);
// Rounded to n decimals, ties to even on the stored value; -0.0 becomes 0.0.
double round_to(double x, int n = 2);
// ISO date (its first 10 characters) as DD-MM-YYYY; text that is no date
// comes back unchanged.
std::string dmy(std::string_view iso);

// ---- the result ------------------------------------------------------------------

// One costed sale or sales-return line.
struct GpLine {
    std::string key;
    std::optional<std::string> manual;  // "manual", "short", "changed" (fifo only)
    std::string guid, date, vtype, vno, party, item;
    double qty = 0, sales = 0, sale_rate = 0, cost = 0, cost_rate = 0, gp = 0;
    std::optional<double> gp_pct;
    double pending_qty = 0;
    std::string source;
    bool is_return = false;
};

struct GpBill {
    std::string guid, date, vtype, vno, party;
    double sales = 0, cost = 0;
    int pending_lines = 0, lines = 0;
    bool is_return = false;
    double gp = 0;
    std::optional<double> gp_pct;
};

struct GpItem {
    std::string item;
    double qty = 0, sales = 0, cost = 0, pending_qty = 0, gp = 0;
    std::optional<double> gp_pct;
};

struct GpTotals {
    double sales = 0, cost = 0, gp = 0;
    std::optional<double> gp_pct;
    int bills = 0, lines = 0, pending_lines = 0, loss_lines = 0, manual_lines = 0;
};

struct GpResult {
    std::string method, method_name, from, to;
    std::vector<GpLine> lines;
    std::vector<GpBill> bills;
    std::vector<GpItem> items;
    GpTotals totals;
};

Json to_json(const GpTotals& t);
// The whole result as the report's JSON: ok, method, method_name, from, to,
// lines, bills, items, totals.
Json to_json(const GpResult& r);
// One of the result's lists ("lines", "bills" or "items") as the whole
// result's JSON holds it; any other name gives an empty list.
Json list_json(const GpResult& r, std::string_view list);

// ---- the engine ------------------------------------------------------------------

// Raised by a probe run at the probed sale line, before it draws anything;
// `data` holds key, date, vno, party, item, qty, sale_rate, lots, rates,
// last_rate.
struct Probe : std::exception {
    explicit Probe(Json d) : data(std::move(d)) {}
    const char* what() const noexcept override { return "probe"; }
    Json data;
};

// A probe that met no sale line of its key.
struct SaleLineGone : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ComputeArgs {
    std::string from, to;          // ISO, both included; `to` is also the last day replayed
    std::string method = "fifo";   // any other code costs by fifo
    std::string item, party;       // empty: every item / party
    Json links = Json::object();   // sale-line key -> cost link
    std::string probe;             // a sale-line key: the run is a probe
    // The copy's state (history_state). When given, a run without cost
    // links keeps the replayed cost state at each month start under it and
    // goes on from the latest kept one at or before `from`, so only the
    // period's own months are replayed; empty: the whole history is replayed
    // and nothing is kept.
    std::string copy_state;
};

// Costs the sale lines of the period. A probe run never returns: it throws
// Probe, or SaleLineGone ("That sale line is not in Tally any more - please
// refresh the report") when no sale line of the key is met. Database errors
// pass on.
GpResult compute(util::sql::Db& con, const ComputeArgs& args);

// The state a copy's cost history is kept under: its file, the file's
// identity and the marks the sync moves whenever it writes (last sync,
// masters written, vouchers written). Unlike the file's times, a checkpoint
// of the copy's log leaves it alone, so what the warm-up kept after a sync
// still serves the first report.
std::string history_state(util::sql::Db& con);

// Replays the whole history of the copy in `copy_state` (see ComputeArgs)
// and keeps its cost state at each month start, so that a report asked later
// replays only its own months. Does nothing the copy's state has already been
// through. Database errors pass on.
void warm_up(util::sql::Db& con, const std::string& copy_state);

// ---- summaries and CSV -------------------------------------------------------------

// Sums per bill and per item and the totals of costed lines given in replay
// order; the lines come back sorted by date and voucher number.
GpResult summarise(std::vector<GpLine> lines, const std::string& method, const std::string& from,
                   const std::string& to);

// A CSV cell: text, or a number written in its shortest form.
using CsvCell = util::csv::Cell;
using CsvRow = util::csv::Row;
// The heading row and one row per line, then the TOTAL row; 14 cells each.
std::pair<CsvRow, std::vector<CsvRow>> csv_rows(const GpResult& r);
// The CSV text of rows (util/csv.hpp: text cells guarded against formulas,
// quotes only where needed, CRLF ends).
std::string csv_text(const std::vector<CsvRow>& rows);

// ---- cost links --------------------------------------------------------------------

// The file of all companies' links in the data folder.
fs::path links_file(const fs::path& data_dir);
// The links of one company (sale-line key -> link), read afresh; {} when there
// are none or the file is missing or cannot be read (a damaged file is set
// aside, never overwritten).
Json links(const fs::path& data_dir, const std::string& company);
// The file's record as save_link would keep it, for a copy that comes from
// elsewhere (a restored backup): company -> sale-line key -> link whose
// parts each have a quantity that is a number and, for a typed rate, a rate
// the choice's check accepts. Which lots and quantities fit is the books'
// question, and the report asks it at every run. Returns `record`
// unchanged; ValidationError naming the company and sale line otherwise.
Json checked_links(const Json& record);
// Everything the lot chooser needs for one sale line: {"ok": true, key, date,
// vno, party, item, qty, sale_rate, lots, rates, last_rate, later}, or
// {"ok": false, "error": ...} when the line is not found.
Json lots_for(util::sql::Db& con, const fs::path& data_dir, const std::string& company, const std::string& key);
// Checks a choice (a list of {lot, qty} or {lot "RATE", qty, rate}) for one
// sale line and stores it as the line's link, or removes the link when no
// part is left. Returns {"ok": true, manual, chosen, fifo}; a failed check
// throws ValidationError and changes nothing.
Json save_link(util::sql::Db& con, const fs::path& data_dir, const std::string& company, const std::string& key,
               const Json& alloc, const std::string& who = {});

}  // namespace zandrel::gp
