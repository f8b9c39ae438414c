#pragma once
// The JSON posting pipeline: ledgers and vouchers that outside software,
// spreadsheets, bill photos, the phone and the quick-entry form hand over as a
// posting payload are resolved against one company's Tally masters (through
// the user's name map), turned into drafts or rows that say why not, and the
// accepted drafts posted to Tally one by one, each posted reference kept.
//
// Stores in the data folder: the name map "json_map.json", the posted register
// "json_posted.json" and the inbox folder "json_inbox" (one file per item).
// All are JSON, indent 1, non-ASCII kept, written to "<name>.tmp" and renamed.
// A store that is missing or does not parse reads as its default; a writer
// that finds one that exists but does not parse keeps it aside
// ("<name>.bad-<time>") before replacing it.
//
// Errors: refusals the user reads are EntryError (payload, lines, drafts,
// pull) or ValidationError (name map kind/name, inbox id/status); both carry
// the message shown unchanged.
//
// Threads and locks: every function runs on its caller's thread. The module
// lock (one plain mutex) is held by the writers of the name map and of the
// posted register, and while a voucher reference is reserved or released;
// nothing else is taken under it and nothing calls Tally under it. Inbox files
// are written without it. A preview holds the company copy's write lock from
// its first staged ledger to its rollback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "entries/entries.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::tally {
class TallyClient;
}
namespace zandrel::core {
class AppContext;
}
namespace zandrel::util {
class FuzzyIndex;
}

namespace zandrel::posting {

using util::sql::Db;
namespace fs = std::filesystem;

// ---- files and constants --------------------------------------------------------------

// The stores lie in this folder: the program's data folder unless set (tests).
void set_data_dir(const fs::path& dir);
fs::path data_dir();
fs::path map_file();
fs::path posted_file();
fs::path inbox_dir();

// kind -> label, in this order: ledger, item, voucher_type, group.
extern const std::vector<std::pair<std::string, std::string>> kMapKinds;
bool is_map_kind(std::string_view kind);
std::string kind_label(std::string_view kind);
bool is_item_base(std::string_view base);  // Sales, Purchase, Credit/Debit Note, Sales/Purchase Order
bool is_items_dr(std::string_view base);   // Purchase, Credit Note, Purchase Order

// The JSON value of the store, or `dflt` when it is missing, unreadable, not
// UTF-8, begins with a byte-order mark or is not one JSON value.
Json read_store(const fs::path& path, const Json& dflt);
// For a writer: as read_store, but a file that exists and does not parse is
// first renamed aside, so the write that follows never destroys it.
Json read_store_for_write(const fs::path& path, const Json& dflt);
// Creates the folder, writes "<path>.tmp" (indent 1, non-ASCII kept, no
// final line break) and renames it over path. Failures propagate.
void write_store(const fs::path& path, const Json& data);

// ---- payload and its readers ----------------------------------------------------------------

// The shared readers of values (a value not given, a value's text form as a
// person reads it), by their short names in the pipeline.
using util::blank;
using util::display_text;
// The object's value under the first key whose value is not blank, else null.
Json first_non_blank(const Json& obj, std::initializer_list<const char*> keys);

// {company (trimmed text or null), source (trimmed text), ledgers, vouchers}.
// EntryError for every refusal of the payload.
Json normalize(const Json& payload);
Json normalize_text(std::string_view text);

// "YYYY-MM-DD" from ISO (a time may follow), YYYYMMDD or D-M-YYYY (separators
// - / .); blank gives today. EntryError when no form fits or no such date.
std::string read_date(const Json& v);
// "2025-26" for a date (as read_date reads it) from 1 April 2025 to 31 March
// 2026; "" for a blank date or one read_date refuses.
std::string financial_year_of(const Json& date);
// The calendar year in which the financial year of a date (as read_date reads
// it) starts: 2025 from 1 April 2025 to 31 March 2026; none for a blank date
// or one read_date refuses.
std::optional<int> financial_year_start(const Json& date);
// "2025-26" for the financial year that starts in 2025.
std::string financial_year_name(int from);
// A number to 0.0001 (ties to even) from a number or a text with grouping
// commas; none for null and "". EntryError "<what> '<v>' is not a number".
std::optional<double> read_num(const Json& v, const std::string& what);

struct LedgerLine {
    std::string ledger;
    std::optional<std::string> side;  // "dr", "cr", or none (open form)
    double amount = 0;
};
// The lines of a voucher's `lines` (or `others`); EntryError for bad lines.
std::vector<LedgerLine> read_lines(const Json& raw);
// Fixed with four decimals, trailing zeros and point removed: 12.5, 0.3333.
std::string fmtn(double x);

// ---- name map and resolution ----------------------------------------------------------------

// The cleaned form: white space runs to one blank, ends trimmed; blank values
// give "". The key is the cleaned form in Unicode lower case.
std::string clean_name(const Json& v);
std::string nkey(const Json& v);
std::string nkey(std::string_view s);

// {ledger: {}, item: {}, voucher_type: {}, group: {}} from the map file.
Json get_map();
// Sets (or with a blank dst removes) one entry; returns the map as written.
// ValidationError "Wrong mapping type" / "Name is empty".
Json set_map(const Json& kind, const Json& src, const Json& dst);

struct MissingName {
    std::string kind;
    std::string name;
    std::string label;
    std::vector<std::string> suggest;
    Json to_json() const;
};

class Resolver {
public:
    // Reads the four master lists from `con` (through the connection's
    // entries::MasterScope when it has one) and builds the key tables;
    // `batch_ledgers` are appended to the ledgers.
    Resolver(Db& con, Json mapping, const std::vector<std::string>& batch_ledgers = {});
    ~Resolver();
    Resolver& reset();
    // The Tally name, or none (a MissingName may be added).
    std::optional<std::string> operator()(const std::string& kind, const Json& name);
    const std::vector<MissingName>& missing() const { return missing_; }

private:
    Json map_;
    std::vector<std::string> names_[4];
    std::unordered_map<std::string, std::size_t> low_[4];
    std::unique_ptr<util::FuzzyIndex> fuzzy_[4];  // built for a kind's first unresolved name
    std::vector<MissingName> missing_;
};

// ---- item invoices and orders -----------------------------------------------------------------

struct ItemRecord {
    std::string item;
    std::optional<double> qty, rate, amount;
    std::string unit, godown, batch;
    std::optional<std::string> ledger;
    std::string order_no;
};

struct ItemVoucher {
    std::string company, vt, base, date, party;
    std::vector<ItemRecord> items;
    std::vector<LedgerLine> others;  // sides known, amounts positive
    Json number = nullptr;
    Json reference = nullptr;
    std::string narration;
    Json bill_mode = nullptr;
    Json bill_name = nullptr;
    std::optional<double> expect_total;
    std::optional<std::string> default_ledger;
    Json order_no = nullptr;
    Json order_due = nullptr;
};
// The draft of an item invoice or order, stored in the draft store. `units`
// (item -> unit) is read from the copy when not given. EntryError on refusal.
entries::DraftPtr draft_item_voucher(Db& con, const ItemVoucher& v,
                                     const std::unordered_map<std::string, std::string>* units = nullptr);

// ---- preview and commit ------------------------------------------------------------------------------

// What the pipeline needs of the application: the company choice, the Tally
// client and the sync after a posting.
struct Host {
    std::function<std::string(const std::string&)> pick_company;
    std::function<Db(const std::string&)> connect;  // read-write connection to a copy
    tally::TallyClient* client = nullptr;
    std::function<void(double, bool)> background_sync;
};
Host host_of(core::AppContext& app);

// {ok, company, source, rows, summary}. The company copy is changed only
// inside a transaction that is always rolled back. A voucher's reference is
// its ref_id (or id), else its number (trimmed, as Tally keeps it) within
// its voucher type and financial year ("NO/<type>/<2024-25>/<number>", or
// the number alone where the register keeps it so for that type). `force`
// checks nothing again: a posted reference stays "duplicate", as commit
// refuses it.
Json preview(const Host& host, const Json& payload, const std::optional<std::string>& company = std::nullopt,
             bool force = false);

// A restore (`replace` puts other files in the data folder's place) never
// rewinds what is known to be in Tally: under the module lock (no reference
// is recorded meanwhile) and the attempt notes' lock, the register of posted
// references (bills included) and the posted and open attempt notes held
// before are merged into what the replacement put there, also when
// `replace` throws (its exception then passes). Returns the lines the
// restore's answer gives the user about what was kept: the open attempts by
// title, and how many posted entries and references stay known.
std::vector<std::string> keep_known_across(const std::function<void()>& replace);
// For a restore a kill cut short and finished at the next start: the
// register at `before` (the old content kept aside; "" when there was none)
// is merged into the one now at `live`. Throws std::exception.
void carry_posted(const fs::path& before, const fs::path& live);
// The register's file name in the data folder ("json_posted.json").
inline constexpr const char* kPostedFile = "json_posted.json";

// The register's records of one company (ref -> record).
Json posted(const std::string& company);
// At most n records, newest first, each {ref_id, at, title, kind, source, tally_id}.
Json recent_posted(const std::string& company, std::size_t n = 40);

// {ok, results [{draft_id, ok, message}], posted, failed}.
Json commit(const Host& host, const std::vector<std::string>& draft_ids);

// ---- inbox ---------------------------------------------------------------------------------------------

Json inbox_add(const Json& payload, const std::string& source = "API");
Json inbox_list(std::size_t limit = 50);
Json inbox_get(const std::string& iid);
Json inbox_set(const std::string& iid, const std::string& status);
// Whether `item`, read from the inbox file named `file_name` ("<id>.json"),
// is one the inbox could have kept: its id names its file, its status is one
// the inbox gives, and its payload passes the check inbox_add makes of a
// delivery, its company and counts those of the payload, within the stored
// size. EntryError saying what is wrong otherwise (a restore's check).
void check_inbox_item(const std::string& file_name, const Json& item);

// ---- pull ------------------------------------------------------------------------------------------------

// The payload from a registered outside software's export address. The key
// travels only over HTTPS with certificate checks, or to this PC or a private
// network address; redirects are not followed. EntryError on every failure.
Json pull(const Json& source, const std::optional<std::string>& since = std::nullopt, double timeout = 60);
// "<url>/kivo-ai/tally-export[?since=...]" (form-encoded since).
std::string export_url(const std::string& url, const std::optional<std::string>& since);

}  // namespace zandrel::posting
