#pragma once
// The assistant's toolbox over one company's read-only copy.
//
// One `Toolbox` serves one question (or one phone request, one web action,
// one replay of a saved report) on the thread that made it; it is never shared
// and takes no locks. Every tool keeps its whole result as a `DatasetRecord`
// in `datasets` and hands the model only its `preview`. What the tools leave
// behind (`datasets`, `presented`, `tally_action`, `links`, `drafts`) becomes
// the answer.
//
// Errors: a failure that the model (or a user) should read is a `ToolError`
// (util/errors.hpp) with a plain-English message. A tool call whose input does
// not fit the tool's parameters is a `ToolArgumentError`, raised before the
// tool body runs; a name that is no tool is `NotATool`. Anything else (a
// database error, a Tally transport error) passes to the caller unchanged.
//
// Report tools (ledger statement, group summary, ...) live in reports.hpp as
// free functions `Json name(Toolbox&, <bound arguments>)`; `Toolbox::run`
// dispatches to them. They read the copy through `q`, resolve typed names
// with `resolve`, take their period from `dates`, keep their table with
// `dataset` and return `preview` of it. The dispatch binds the model's input
// to their parameters with these C++ types: a text property as
// std::optional<std::string> (nullopt when left out or null; a default text is
// filled in by the dispatch), a number as double, an integer as std::int64_t
// (std::optional<std::int64_t> where the default is none), a boolean as bool.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "entries/entries.hpp"
#include "store/bills.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/string_set.hpp"


namespace zandrel::tools {

namespace fs = std::filesystem;

// A text argument of a tool that was given and is not empty: the test every
// tool and report makes before a text narrows what it reads.
inline bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// ---- errors ------------------------------------------------------------------

// The input of a tool call does not fit the tool: a required argument left
// out, an argument the tool does not have, or a value of the wrong type. The
// agent reports it to the model as wrong arguments.
struct ToolArgumentError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// The name is not a tool of kToolSchemas (or begins with "_").
struct NotATool : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// ---- configuration ---------------------------------------------------------

// The configuration values the toolbox reads; the agent (and every other
// creator) fills it from `Config`.
struct ToolboxSettings {
    int fy_start_month = 4;            // [tally] fy_start_month
    int preview_rows = 40;             // [ai] preview_rows, never negative
    fs::path data_dir;                 // folder of the company copies; empty: store::data_dir()
    std::string tally_url = "http://localhost:9000";  // Config.tally_url
    int tally_timeout = 180;           // [tally] timeout; the client gets min(this, 30)
    bool entries_enabled = true;       // [entries] enabled
    // How long the SQL tool lets one query run before it is stopped.
    std::chrono::milliseconds sql_time_limit{30000};
};

// ---- records -----------------------------------------------------------------

using Row = std::vector<Json>;  // one value per column: text, integer, real, bool or null

// One result table of a question.
struct DatasetRecord {
    std::string id;                   // "d1", "d2", ... per toolbox
    std::string title;
    std::vector<std::string> columns;
    std::vector<Row> rows;
    std::string note;
    // none: the preview may total any column by its own rule; a list: only these.
    std::optional<std::vector<std::string>> total_cols;
    // Absent until `present` marks the dataset; then Json null (no chart) or
    // {"type", "x", "y"}.
    std::optional<Json> chart;
    // Absent unless a tool sets it: {"col": column, "map": {cell text: style}}.
    std::optional<Json> row_style;
    // Further keys a report adds after creation (the cash-discount statement's
    // "party" and "settled_upto"), in the order added.
    Json extra = Json::object();

    // The record as the answer carries it: id, title, columns, rows, note,
    // total_cols, then chart and row_style when present, then `extra`.
    Json to_json() const;
};

// What a data tool returns to the model: an object with exactly the keys
// dataset_id, title, row_count, columns, rows (the first preview_rows rows),
// rows_truncated, column_totals, note, in this order. A tool may add keys.
using DatasetPreview = Json;

// One tool call of an answer: {tool, input, error, model}. Written by the agent;
// replayed by saved reports.
struct StepRecord {
    std::string tool;
    Json input = Json::object();
    std::optional<std::string> error;
    std::optional<std::string> model;  // absent in the strong-model retry marker
    Json to_json() const;
};

// A native Tally report to open (explicit) or that shows the same figures as
// a report tool (a suggestion). Name fields hold resolved names.
struct TallyActionRecord {
    std::string report;        // key of kTallyReports, upper case
    std::string tally_report;  // Tally's name of the report
    std::string description;
    bool explicit_ = false;
    std::optional<std::string> ledger, group, item, stock_group, voucher_type;
    std::optional<std::string> from_date, to_date;
    // report, tally_report, description, explicit, then the present optional keys.
    Json to_json() const;
};

// A link to a page of the local web application ({title, url}, url relative).
struct LinkRecord {
    std::string title;
    std::string url;
    Json to_json() const;
};

// A row of kTallyReports.
struct TallyReport {
    std::string key;       // "LEDGER"
    std::string tdl_name;  // "Ledger Vouchers"
    std::string needs;     // "ledger"; empty for a report of the whole company
    std::string desc;
};
// The 15 native reports, in their fixed order.
extern const std::vector<TallyReport> kTallyReports;

// The 22 tool definitions in the Messages API's tool format, in fixed order.
extern const Json kToolSchemas;
// True for a name that stands in kToolSchemas.
bool is_tool(std::string_view name);

// ---- module functions ----------------------------------------------------------

// The financial year that holds `d`: (start, end) as ISO texts. Throws
// std::invalid_argument for a start month outside 1..12.
std::pair<std::string, std::string> fy_bounds(util::Date d, int fy_start_month = 4);

// True when `s` is four ASCII digits, "-", two digits, "-", two digits (the
// calendar is not checked).
bool iso_date_form(std::string_view s);
// ToolError "Date '<s>' must be in YYYY-MM-DD format" unless iso_date_form(s).
void require_iso_date(std::string_view s);

// The seven name kinds: ledger, group, item, stock_group, voucher_type,
// cost_centre, cost_category.
bool is_name_kind(std::string_view kind);

// Text form of a cell as a key ("" for null; integers plainly; reals in their
// shortest form with at least one decimal; true/false as True/False).
std::string cell_text(const Json& v);

// ---- the toolbox -------------------------------------------------------------

// The rows of a query with their column names.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    // Position of a column by name, -1 when absent.
    int col(std::string_view name) const;
};

class Toolbox {
public:
    // Opens the company's copy read-only (and query-only) and makes the Tally
    // client. Fails with the store's error when the copy cannot be opened.
    Toolbox(ToolboxSettings cfg, std::string company);
    // The same on an explicit database file (tests, tools).
    Toolbox(ToolboxSettings cfg, std::string company, const fs::path& db_file);
    ~Toolbox();
    Toolbox(const Toolbox&) = delete;
    Toolbox& operator=(const Toolbox&) = delete;

    // ---- dispatch ---------------------------------------------------------------
    // Runs the tool `name` with the model's input object, binding its
    // properties to the tool's parameters by name (defaults for the ones left
    // out). NotATool for a name that is no tool; ToolArgumentError for input
    // that does not fit; ToolError for the tool's own refusal.
    Json run(const std::string& name, const Json& input);

    // ---- basics ----------------------------------------------------------------
    void close();  // never fails; the toolbox is not used afterwards
    util::sql::Db& con() { return con_; }
    const ToolboxSettings& cfg() const { return cfg_; }
    const std::string& company() const { return company_; }
    tally::TallyClient& client() { return client_; }

    // One SQL statement with positional parameters; every row. Database
    // errors pass unchanged.
    QueryResult q(std::string_view sql, const std::vector<util::sql::Value>& params = {});
    // The meta value of `key`, or `dflt` when absent.
    std::string meta(std::string_view key, std::string_view dflt = "");

    // The period of a report: (from, to). An absent or empty from is the start
    // of the current financial year; an absent or empty to is the earlier of
    // its end and today. ToolError when a value is not of the YYYY-MM-DD form.
    std::pair<std::string, std::string> dates(const std::optional<std::string>& from_date,
                                              const std::optional<std::string>& to_date);
    // Today's local date (ISO).
    std::string today() const;

    // Every name of a master kind, in the store's order; read once per
    // toolbox. std::invalid_argument for a kind outside the seven.
    const std::vector<std::string>& names(const std::string& kind);
    // The exact stored master name for a typed name, or ToolError
    // ("<kind> name is required", "No exact <kind> named '<name>' found.
    // Similar: ...").
    std::string resolve(const std::string& kind, const std::optional<std::string>& name);

    // Numbers and keeps a new dataset and returns it (the same object stays in
    // `datasets`, so keys added later are seen there too).
    DatasetRecord& dataset(std::string title, std::vector<std::string> columns, std::vector<Row> rows,
                           std::string note = "", std::optional<std::vector<std::string>> total_cols = std::nullopt);
    DatasetPreview preview(const DatasetRecord& ds) const;
    // The dataset with this id, or nullptr.
    DatasetRecord* find_dataset(std::string_view id);

    // Records the native report that shows a report tool's figures, unless
    // an explicit request is already recorded. `params` holds any of ledger,
    // group, item, stock_group, voucher_type, from_date, to_date (text).
    void suggest_tally(const std::string& report, const Json& params);
    TallyActionRecord tally_intent(const std::string& report, const Json& params, bool explicit_);

    // ---- tools of this unit (the report tools are in reports.hpp) --------------
    Json data_info();
    Json find_names(const std::string& kind, const std::optional<std::string>& text, std::int64_t limit = 8);
    DatasetPreview run_sql(const std::string& sql, const std::string& title = "Query result");
    Json open_tally_report(const std::string& report, const Json& params);
    Json live_ledger_balance(const std::string& ledger, const std::optional<std::string>& as_of);
    // Drafts of a new ledger or an accounting voucher through the entries
    // (nothing reaches Tally here). ToolError with the entries' message when
    // the request is refused, or when entries are switched off.
    Json draft_ledger(const entries::LedgerRequest& r);
    Json draft_voucher(const entries::VoucherRequest& r);
    // The common end of both: the draft's public view into `drafts`, then the
    // link "/entry?id=<id>"; returns {draft_id, title, preview, warnings, status}.
    Json draft_done(const entries::EntryDraft& d);
    DatasetPreview pivot(const std::string& dataset_id, const std::string& rows, const std::string& columns,
                         const std::string& values, const std::optional<std::string>& title);
    // Every bookkeeping check over the copy for today: the "Alerts" dataset's
    // preview with counts, details and the detail datasets of the first four
    // alerts; adds the link to the alerts page (assistant/alerts/alerts_tool.cpp).
    Json alerts();
    Json present(const std::string& dataset_id, const std::optional<std::string>& title,
                 const std::optional<std::string>& chart, const std::optional<std::string>& x,
                 const std::optional<std::vector<std::string>>& y);

    // ---- what the question leaves behind -------------------------------------------
    std::deque<DatasetRecord> datasets;     // in creation order
    std::vector<std::string> presented;     // ids, each once, in order of first presentation
    std::optional<TallyActionRecord> tally_action;
    std::vector<LinkRecord> links;
    Json drafts = Json::array();

    // The most rows the SQL tool keeps, and the most bytes of cell text
    // (a number counts 8): a few wide rows must not make an answer of
    // hundreds of megabytes.
    static constexpr std::size_t kSqlRowCap = 20000;
    static constexpr std::size_t kSqlByteCap = 8u << 20;

    // Guids of the vouchers whose lines the views count (neither cancelled
    // nor optional); read once and kept like the names, until vouchers change.
    const util::StringSet& posted_guids();

    // Each ledger's posted lines summed by the first seven characters of
    // their date (the month of an ISO date), in that text's order: read by
    // the warm-up beside the posted set and kept with it, so a statement
    // sums whole months before its period instead of every line. Null until
    // a warm-up has read them for the copy as it is now.
    struct MonthSum {
        std::string month;
        double sum = 0;
        std::int64_t lines = 0;
    };
    using LedgerMonths = std::map<std::string, std::vector<MonthSum>, std::less<>>;
    std::shared_ptr<const LedgerMonths> ledger_months();
    // What a statement names as a line's particulars (the voucher's line of
    // another ledger with the largest amount either way; the earlier line on
    // equal amounts, a line without an amount after every line with one),
    // read by the warm-up in its pass for the months and kept with them: for
    // each voucher of `posted`, by its number there, its largest line and its
    // largest line of a ledger other than that line's. Every answer follows
    // from these two.
    struct Particulars {
        static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);  // no such line
        static constexpr std::uint32_t kAsk = kNone - 1;  // a line the pass cannot rank: ask the copy
        struct Pick {
            std::uint32_t largest = kNone;  // ledger numbers in `ledgers`, or kNone / kAsk
            std::uint32_t other = kNone;
        };
        std::shared_ptr<const util::StringSet> posted;  // the set whose numbers index `picks`
        util::StringSet ledgers;
        std::vector<Pick> picks;
        // The particulars of a line of `ledger` in the voucher `guid`: the
        // other ledger's name, "" when the voucher has none; nullopt when the
        // copy must be asked (a voucher not in the set, or a line not ranked).
        std::optional<std::string_view> of(std::string_view guid, std::string_view ledger) const;
    };
    // Null until a warm-up has read them for the copy as it is now.
    std::shared_ptr<const Particulars> particulars();
    // The posted vouchers' bill lines, read by the warm-up with the months
    // and kept the same way (the opening bills are read at each question, as
    // they change with the masters). Null until a warm-up has read them.
    std::shared_ptr<const store::BillLines> bill_lines();
    // The posted set and the kept bill lines together (the lines null when
    // no warm-up has read them), for readers of the copy outside the reports.
    store::KeptLines kept_lines();

    // Forgets every kept read connection, name index and posted set (tests).
    static void drop_kept();
    // Forgets what is kept of one copy: the path as the toolboxes were given
    // it, or the file now at that path. For a company's copy about to be
    // deleted, before its files are (a kept connection holds them open); a
    // question still open then keeps nothing once the file is gone.
    static void drop_kept(const fs::path& db_file);
    // True when a read connection, names or a posted set of the copy are kept
    // (a test seam).
    static bool keeps(const fs::path& db_file);

    // Fills what a question of this copy would otherwise build first: a read
    // connection with the file's pages read, the posted vouchers and every
    // kind's names with their prepared index; all of it goes to the kept
    // store for the next toolbox of the file. Reads only. A question that
    // comes meanwhile waits for nothing but a posted set already being built
    // (which is sooner than building its own) and builds the rest itself.
    // Throws the store's error when the copy cannot be read (the caller
    // decides what to say; nothing is kept then).
    static void warm_up(const fs::path& db_file);
    // How many posted sets this process has read from a copy (a test seam).
    static std::size_t posted_builds();

private:
    void open_(const fs::path& db_file);
    void keep_();
    void warm_();
    void read_pages_();

    ToolboxSettings cfg_;
    std::string company_;
    util::sql::Db con_;
    tally::TallyClient client_;
    int n_ = 0;
    std::map<std::string, std::vector<std::string>> names_;
    struct NameIndex;
    std::map<std::string, std::shared_ptr<NameIndex>> index_;
    // The copy's read connection and the names read from it outlive the
    // question: they go back to a process-wide store when the toolbox ends and
    // serve the next toolbox of the same file, the names only while the
    // masters are unchanged.
    std::shared_ptr<const util::StringSet> posted_;
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

}  // namespace zandrel::tools
