#pragma once
// Voucher and ledger entries: a request for a new Tally ledger or accounting
// voucher is checked against the company's local copy and becomes a draft
// that holds the complete Tally import, a readable preview and warnings. It
// reaches Tally only through `confirm`, when the user presses Post.
//
// Who calls: the entry routes of the web server, the assistant's draft tools,
// the JSON posting pipeline and the phone companion. Each passes its own
// connection to the company copy (opened read-only, or inside a transaction
// that it rolls back); nothing here writes to the copy.
//
// Errors: every refusal the user must read is an `EntryError` (its message is
// shown unchanged). A number that cannot be read is a `ValidationError`.
// Database errors pass unchanged.
//
// Threads and locks: drafts are made and read from any thread. `draft_store()` has
// one mutex, held only while a draft is added (with the eviction) and while a
// draft is looked up. A draft's `status` and `result` have a mutex of the draft
// itself: `confirm` tests for "posting" and sets it in one step under it, so
// two confirms of one draft never both post. No lock is held while Tally is
// called or the log is written, and no lock is taken under another.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"
#include "util/sqlite.hpp"

namespace zandrel::tally {
class TallyClient;
}
namespace zandrel::util {
class FuzzyIndex;
}

namespace zandrel::entries {

using zandrel::EntryError;
using util::sql::Db;

// ---- tables --------------------------------------------------------------------------

// The base voucher types that can be drafted, sorted by character code.
extern const std::vector<std::string> kSupportedBases;
bool is_supported_base(std::string_view base);
// "Sales", "Purchase", "Credit Note", "Debit Note", in this order.
extern const std::vector<std::string> kInvoiceBases;
bool is_invoice_base(std::string_view base);
// Two digits, five capitals, four digits, a capital, 1-9 or a capital, "Z",
// a digit or capital: the whole text (ASCII digits only).
bool gstin_valid(std::string_view gstin);
// Two-digit GST state code to the state's name as Tally spells it (36 rows;
// no 25, 28 or 97). Empty for an unknown code.
extern const std::map<std::string, std::string> kStateByCode;
std::string state_of_code(std::string_view code);

// ---- drafts ----------------------------------------------------------------------------

// One pending Tally master or voucher. The fixed fields are set when it is
// made and never change; `status` and `result` change only through `confirm`.
class EntryDraft {
public:
    std::string id;       // 10 lower-case hexadecimal characters
    std::string kind;     // "ledger" or "voucher"
    std::string company;
    std::string title;
    Json preview;
    std::string xml;      // the complete Import Data request
    Json warnings = Json::array();
    Json data = Json::object();
    std::string created;  // "%Y-%m-%d %H:%M:%S", local time
    // The attempts of the same voucher whose outcome was open when this draft
    // was made, each {draft, find} as open_attempts gives them: this draft is
    // sent only once Tally was asked and holds none of them. Set when made.
    Json earlier = Json::array();
    // The attempts of the same voucher known to be in Tally, of which the user
    // was told before this draft was made (its warnings say so): confirming
    // it sends a second voucher on purpose. Set when made.
    Json told = Json::array();
    // Tally's ids of the vouchers a confirm of this draft found that may or
    // may not be an attempt of it (the user was told so and looks at them):
    // a later look passes over them, so the attempts made after the user was
    // told are still looked for and waited for, and none is taken for them.
    std::set<std::int64_t> told_vouchers;

    std::string status() const;  // "draft", "posting" or "done"
    Json result() const;         // null until the first posting attempt

    // For confirm: "draft" -> "posting" in one step; returns the status found
    // when it was not "draft" (nothing changed then), else "".
    std::string begin_posting();
    // For confirm: records an attempt's outcome ("done" when its ok is true).
    void finish_posting(Json result);

private:
    mutable std::mutex mu_;
    std::string status_ = "draft";
    Json result_ = nullptr;
};
using DraftPtr = std::shared_ptr<EntryDraft>;

// The in-memory draft store: at most kMaxDrafts drafts, the oldest dropped
// first whatever its status. A posting payload of 2,000 records keeps every
// one of its drafts until its commit.
class DraftStore {
public:
    static constexpr std::size_t kMaxDrafts = 2300;

    // Stores d under its id (a stored draft of the same id is replaced and its
    // place taken over); returns d.
    DraftPtr add(DraftPtr d);
    // The stored draft (shared, not a copy), or nullptr.
    DraftPtr get(const std::string& id) const;
    std::size_t size() const;
    void clear();  // tests

private:
    mutable std::mutex lock_;
    std::list<DraftPtr> order_;
    std::unordered_map<std::string, std::list<DraftPtr>::iterator> items_;
};
DraftStore& draft_store();

// Makes a draft (new id, status "draft", created now, no result), stores it
// and returns the stored draft.
DraftPtr new_draft(std::string kind, std::string company, std::string title, Json preview, std::string xml,
                   Json warnings, Json data);

// Tally's Import Data request around `body`, on one line. The company is
// escaped; report and body are written as they are.
std::string envelope(std::string_view company, std::string_view report, std::string_view body);

// The view handed to pages, the assistant and the phone: every field but
// `xml`, keys id, kind, company, title, preview, warnings, data, status,
// created, result. A snapshot: later changes of status/result are not in it.
Json public_view(const EntryDraft& d);
// The same with `xml` after `preview` (the record in the field order).
Json full_view(const EntryDraft& d);

// ---- money and values as the entries write them ---------------------------------------

// "1234567.5" -> "₹1,234,567.50": groups of three, two decimals.
std::string money(double x);
// Tally's XML amount: two decimals, no grouping, "-" for negative.
std::string xml_amount(double x);
// Text form of a value the caller may give as text or number: a text as it
// is, an integer plainly, a real in its shortest form keeping ".0"; "" for
// null and other kinds.
std::string text_form(const Json& v);
// Values are read with the shared helpers: truthy (not null, not empty
// text, not zero, not false), blank (its opposite) and display_text (text
// as it is, integers in decimal, reals shortest with ".0" kept, true/false
// as "True"/"False", lists and objects as JSON, null as "").
using util::blank;
using util::display_text;
using util::truthy;

// ---- master look-ups ----------------------------------------------------------------------

// Every row of one query; database errors pass unchanged.
std::vector<std::vector<util::sql::Value>> q(Db& con, std::string_view sql,
                                             const std::vector<util::sql::Value>& params = {});
// The first column of the first row as text, "" when there is none.
std::string meta(Db& con, std::string_view key);

// The names of one master table ("ledgers", "groups", "voucher_types"), read
// once, with the look-ups a draft needs. A draft reads each table once however
// many lines it has.
class MasterNames {
public:
    MasterNames(Db& con, std::string_view table);
    ~MasterNames();
    const std::vector<std::string>& names() const;
    // The stored name whose lower case is the key (the later of two that
    // differ only in letter case), or nullptr.
    const std::string* exact(const std::string& lowered) const;
    const util::FuzzyIndex& fuzzy() const;  // built on first use

    struct Data;

private:
    std::shared_ptr<Data> d_;
};

// A caller that drafts many records against one copy (the posting pipeline's
// preview) keeps one of these for its connection while it drafts: every
// MasterNames made on that connection then takes the table's names as read
// once here, plus the names added (ledgers staged in the caller's
// transaction), instead of reading the table again. The scope belongs to the
// one thread that uses the connection; it must outlive the MasterNames made
// under it.
class MasterScope {
public:
    explicit MasterScope(Db& con);
    ~MasterScope();
    MasterScope(const MasterScope&) = delete;
    MasterScope& operator=(const MasterScope&) = delete;
    // The table's names (read on first use).
    const std::vector<std::string>& names(std::string_view table);
    // A row inserted into the table by the caller: seen by later look-ups.
    void add(std::string_view table, const std::string& name);
    // The shared names of a table for a connection with a scope, else null.
    static std::shared_ptr<MasterNames::Data> find(Db& con, std::string_view table);

private:
    std::shared_ptr<MasterNames::Data> data(std::string_view table);
    Db& con_;
    std::map<std::string, std::shared_ptr<MasterNames::Data>, std::less<>> tables_;
};

struct Resolved {
    std::string name;                 // the name as Tally has it
    std::optional<std::string> note;  // "Took 'x' as 'y'" for a close match
};
// A typed master name to the exact Tally name: by letter case and blanks at
// the ends, else one confident close match (score at least 0.85 and 0.1
// ahead of the next). EntryError "<what> name is required" or "<what> '<name>'
// not found in Tally. Similar names: a; b; c; d".
Resolved resolve(const MasterNames& names, const std::optional<std::string>& name, const std::string& what);
// The names closest to a typed one, best first: the four that a refusal of
// `resolve` offers. Other pages offer the same when a name is not found.
std::vector<std::string> similar_names(const MasterNames& names, const std::string& name);
Resolved resolve(Db& con, std::string_view table, const std::optional<std::string>& name, const std::string& what);

// Whether the ledger's group is one of `groups` or lies below one of them
// (group names without regard to letter case, the ledger name exactly).
bool under(Db& con, const std::string& ledger, const std::vector<std::string>& groups);
// Whether the ledger keeps bill-wise details: its is_billwise flag when the
// copy has one, else whether it lies under Sundry Debtors or Sundry Creditors.
bool billwise(Db& con, const std::string& ledger);

// ---- Tally's import reply --------------------------------------------------------------------

// {created, altered, errors, exceptions, ignored, line_errors, last_vch_id, ok}.
// ok is true whenever Tally created or altered something: that is in Tally
// even when the answer also holds errors, exceptions or line errors, which
// then add "warning" ("Tally also reported: ..."), shown beside the success.
// Never fails: any text that is no import reply gives zeros and ok false.
// Line errors have white space collapsed and character references decoded.
Json parse_import_response(std::string_view text);
// Whether `text` is Tally's answer to an import at all: its counters
// (CREATED, ALTERED or ERRORS) or a LINEERROR refusal. Anything else (empty,
// a web page, text) tells nothing of what became of the request.
bool import_answered(std::string_view text);

// ---- drafting ----------------------------------------------------------------------------------

struct LedgerRequest {
    std::optional<std::string> name;
    std::optional<std::string> group;
    double opening_balance = 0;
    std::string opening_side = "dr";
    std::string mobile;
    std::string gstin;
    std::string state;
    std::string address;
    std::string email;
    std::int64_t credit_days = 0;
    double credit_limit = 0;
    // A credit period or limit the user typed as text is written to Tally
    // even when it is "0": they asked for none in so many words. The number 0
    // and an empty text mean nothing was given.
    bool credit_days_typed = false;
    bool credit_limit_typed = false;
    std::string pincode;
};
// True for a value given as a text that is not blank (the typed flags above).
inline bool typed_text(const Json& v) {
    if (!v.is_string()) return false;
    for (char c : v.get_ref<const std::string&>())
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
    return false;
}
// Checks a new ledger against the copy and stores its draft (kind "ledger").
DraftPtr draft_ledger(Db& con, const std::string& company, const LedgerRequest& r);

struct VoucherRequest {
    std::optional<std::string> voucher_type;
    Json lines = Json::array();  // objects {ledger, amount (number or text), side}
    std::optional<std::string> date;  // ISO YYYY-MM-DD; none or "" means today
    Json narration = "";              // text; null or "" for none
    std::optional<std::string> bill_mode;  // new_ref, agst_ref, fifo, on_account
    Json bill_name = nullptr;         // text or number
    Json voucher_number = nullptr;    // text or number
    Json reference = nullptr;         // text or number
    bool invoice = false;
};
// Checks an accounting voucher against the copy and stores its draft (kind
// "voucher").
DraftPtr draft_voucher(Db& con, const std::string& company, const VoucherRequest& r);
// The voucher draft a person will read and confirm, whichever door made it
// (the entry page, the assistant): drafted with its narration mark, and an
// earlier post of the same voucher that the user saw answered "Created" makes
// it a second voucher on purpose (tell_answered), so every door warns alike.
DraftPtr draft_voucher_to_show(Db& con, const std::string& company, const VoucherRequest& r);

// (bill name, bill type, amount) in the sign of the amount given.
struct BillSplit {
    std::string name;
    std::string type;  // "Agst Ref" or "On Account"
    double amount = 0;
    bool operator==(const BillSplit&) const = default;
};
// Splits an amount (debit positive) over the party's pending bills, oldest
// first; what is left over more than half a paisa goes On Account.
std::vector<BillSplit> fifo_bills(Db& con, const std::string& party, double entry_amount);

// The party block of an invoice-type voucher (escaped XML elements, in order)
// and its preview rows "Party GSTIN", "Party state", "Place of supply".
std::pair<std::vector<std::string>, Json> party_details(Db& con, const std::string& party, const std::string& base);

// ---- posting -------------------------------------------------------------------------------------

// Where entries_log.jsonl is written: the program's data folder unless set.
void set_log_dir(const std::filesystem::path& dir);
std::filesystem::path log_dir();

// Posts one stored draft to Tally and records the outcome on it; returns the
// stored draft. EntryError "Draft not found (if the server restarted, please
// create it again)", "This entry is already posted to Tally" or "Entry is
// being posted to Tally…" before anything is sent. A failure of Tally is
// recorded, not raised: {ok false, line_errors [message], created 0, errors 1}.
// Every attempt appends one line to entries_log.jsonl; a failure to append is
// logged on the console and never undoes the outcome.
DraftPtr confirm(tally::TallyClient& client, const std::string& draft_id);

// The last `n` posting attempts of the log, newest first, without `xml` and
// `tally_reply`. A missing log gives an empty list.
Json entry_log(std::size_t n = 30);

}  // namespace zandrel::entries
