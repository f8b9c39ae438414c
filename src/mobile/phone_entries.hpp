#pragma once
// Phone entries: the local store of the entries that phones send through the
// relay, the phone companion's settings, and the conversion of an entry typed
// on a phone, in the web quick-entry form or read from a bill photo into one
// voucher of the posting pipeline (voucher type, ledgers, GST lines, round-off,
// bill references), with the defaults taken from the company's copy.
//
// Files in the data folder: "mobile_entries.db" (table `entries`) and
// "mobile_settings.json".
//
// Who may call:
// - the relay (phone companion): `add_entry`, `set_entry`, `set_entry_if`,
//   `mark_pushed`, `list_entries`, `settings`, `settings_for`, `to_voucher`;
// - the web pages: `list_entries`, `settings`, `save_settings`, `quick_draft`,
//   `last_rate`; the Settings screen: `settings`, `save_settings`;
// - the bill-photo posting and the snapshot: `settings_for`, `guess`,
//   `to_voucher`.
//
// Locks: `store_lock()` (plain, not re-entrant) is held by every writer of
// the `entries` table from opening its connection to closing it; every writer
// of this header takes it itself, so a caller never holds it around them.
// Readers take no lock. Every call opens its own SQLite connection (30 s busy
// time-out) and closes it. Saves of the settings file are serialised by a lock
// of their own and replace the file in one step; reads take no lock.
//
// Errors: refusals the user reads are `EntryError`, shown unchanged. An entry
// value of the wrong form is a `MalformedEntry` (text that is no number, a
// value of another kind, a missing key), never an `EntryError`; callers catch
// both. Database errors pass unchanged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::web {
class App;
}

namespace zandrel::mobile {

namespace fs = std::filesystem;
using util::sql::Db;

// ---- malformed entries ------------------------------------------------------------------

// A value of an entry that the conversion cannot read. Distinct from
// EntryError: the posting of phone entries records its text as the entry's
// message; the quick-entry route answers it as a refusal.
struct MalformedEntry : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Text that is no number ("'two' is not a number").
struct EntryValueError : MalformedEntry {
    using MalformedEntry::MalformedEntry;
};
// A value of another kind where a number or an object was wanted.
struct EntryTypeError : MalformedEntry {
    using MalformedEntry::MalformedEntry;
};
// A required key is missing; the message is the key itself.
struct EntryKeyError : MalformedEntry {
    using MalformedEntry::MalformedEntry;
};

// ---- files and constants ------------------------------------------------------------------

// The folder of both files: the program's data folder unless set (tests; an
// empty path goes back to the data folder).
fs::path data_dir();
void set_data_dir(const fs::path& dir);
fs::path DB_FILE();        // data_dir() / "mobile_entries.db"
fs::path SETTINGS_FILE();  // data_dir() / "mobile_settings.json"

// Held by every writer of the `entries` table (see the top of this file).
std::mutex& store_lock();

// The phone roles that may approve entries: "owner", "accountant".
const std::vector<std::string>& APPROVERS();

// Entry kind -> Tally base voucher type, in this fixed order: receipt,
// payment, sales_order, sales, purchase, journal, contra, credit_note,
// debit_note.
const std::vector<std::pair<std::string, std::string>>& KINDS();
bool is_kind(std::string_view kind);
// The buying-side kinds: "purchase", "debit_note".
const std::vector<std::string>& BUY_SIDE();
bool is_buy_side(std::string_view kind);

// ---- the entry store -----------------------------------------------------------------------

// Entry statuses.
inline constexpr const char* kWaiting = "waiting_approval";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kPosted = "posted";
inline constexpr const char* kRejected = "rejected";

// Local date and time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string now_iso();

// A new connection to DB_FILE (30 s busy time-out); the `entries` table is
// created first when missing. The caller closes it (RAII).
Db open_store();

// One fetched row as a dictionary: the thirteen columns in table order (id,
// device_id, by_name, role, created, company, entry, status, message, vno,
// updated, approved_by, pushed) with `entry` decoded into an object ({} when
// null, empty or unreadable), then `rev`: the row's change counter, which
// every change raises, so a status push can tell a change made within the
// same second as the state it sent.
Json entry_row(const util::sql::Stmt& st);

// The newest `created` first, at most `limit` rows. An empty status list means
// every status; an empty device id every phone.
Json list_entries(const std::vector<std::string>& status = {}, const std::string& device_id = "",
                  std::int64_t limit = 200);

// One row by id, or null.
Json get_entry(const std::string& eid);

// Adds a row as the relay received it: the keys id, device_id, by_name, role,
// created, company, entry (an object, stored as JSON text), status, message,
// vno, updated, approved_by; pushed 0. INSERT OR IGNORE: an entry delivered
// twice is stored once. True when the row was added.
bool add_entry(const Json& row);

// Sets the named columns of one row together with `updated` (now), `pushed`
// 0 and a raised `rev`; these three replace any value the caller gave. The
// columns a caller may change: status, message, approved_by, entry (an object,
// stored as JSON text, or the text itself). Any other name is refused with
// std::invalid_argument (names never come from outside input). An id without
// a row changes nothing.
void set_entry(const std::string& eid, const Json& columns);

// The same, only while the row's status is one of `when_status`; the test and
// the write are one statement under the store lock, so of two callers racing
// for one row exactly one wins. True when the row was changed.
bool set_entry_if(const std::string& eid, const std::vector<std::string>& when_status, const Json& columns);

// Marks rows as sent to the phones: each (id, rev) only while the row's `rev`
// is still the one that was sent. Returns the number of rows marked.
int mark_pushed(const std::vector<std::pair<std::string, std::int64_t>>& sent);

// Rows not yet sent to the phones (pushed 0), oldest change first.
Json unpushed_entries(std::int64_t limit = 200);

// The number of rows per status, {status: count}.
Json count_by_status();

// ---- settings -----------------------------------------------------------------------------------

// The ten keys in this order, with their defaults: enabled true, owner_auto
// true, company "", state "", gst {}, vtypes {}, ledgers {}, snap_minutes 15,
// post_seconds 20, companies null.
const std::vector<std::string>& SETTINGS_KEYS();
Json settings_defaults();

// The stored settings over the defaults, read afresh on every call. A missing,
// unreadable or malformed file (or a top level that is not an object) gives
// the defaults; the intervals become whole numbers (a text holding one, or a
// number with its fraction dropped; anything else the default); `companies`
// is null unless a list; the other values are taken as stored.
Json settings();

// Puts the keys of `changes` that are among the ten over the current settings
// (values unchanged), writes the whole record (indent 1, non-ASCII kept) to a
// temporary file renamed over the settings file, and returns it. A file that
// exists but does not parse is kept aside first. Write failures are raised.
Json save_settings(const Json& changes);

// The settings for company `comp` when `main` is the main phone company: for
// another company (both names non-empty and different without regard to
// case) `state` is "" and `gst`, `vtypes`, `ledgers` are empty.
Json settings_for(const std::string& comp, const std::string& main);

// A settings flag (enabled, owner_auto) read as yes/no whatever was stored:
// false for false, null, 0, "", "no", "false", "off", "0".
bool flag(const Json& s, const char* key);
// A mapping of the settings (gst, vtypes, ledgers) as an object ({} when the
// stored value is not one).
Json mapping(const Json& s, const char* key);

// ---- defaults of a company ----------------------------------------------------------------------

struct EntryDefaults {
    Json vtypes = Json::object();   // every kind of KINDS, in order -> voucher type name
    std::vector<std::string> taxes;  // ledgers under "Duties & Taxes", by name
    Json ledgers = Json::object();  // {sales, purchase, cash, round}: a name or ""
    std::string ledger(const char* key) const;
};

// The voucher type of each kind, the tax ledgers and the default ledgers of
// the company copy `con`, each overridden by a non-empty value of the
// settings `s` (`vtypes`, `ledgers`). Reads afresh; database errors pass.
EntryDefaults guess(Db& con, const Json& s);

// ---- GST lines -------------------------------------------------------------------------------------

struct TaxableRow {
    double amount = 0;  // taxable amount
    double rate = 0;    // GST rate in percent
};

// The rate as a key and a name part: up to six significant digits, no
// trailing zeros or point (18, 2.5, 0.125).
std::string rate_text(double rate);

// The tax ledger for `kind` ("igst", "cgst", "sgst") at `rate` (the full rate
// for igst, the half rate for the others): the settings' gst map by kind and
// rate, then by kind; then the tax ledgers whose name (lower case, blanks
// removed) holds the kind: the one naming exactly this rate, else one naming
// no rate, else the first; else the kind in capitals. Among those ledgers the
// ones of the entry's side come first (Input for the buying side, Output for
// the selling side), then those naming no side; a ledger of the other side
// only when there is no other.
std::string tax_ledger(const std::vector<std::string>& taxes, const Json& s, const std::string& kind, double rate,
                       bool buy_side);

// One line {ledger, amount} per distinct tax ledger, in order of first use,
// rates in ascending order; "inter" is integrated tax, any other mode local
// (two equal halves). Rows at a rate of 0 or below give no tax. `buy_side`:
// the entry is a purchase or debit note (its tax goes to Input ledgers).
Json gst_lines(const std::vector<TaxableRow>& rows, const std::string& mode, const std::vector<std::string>& taxes,
               const Json& s, bool buy_side);

// ---- entry to voucher --------------------------------------------------------------------------------

// Fills party, lines (ledger lines, GST lines, round-off) and bill references
// of an accounting-mode invoice (sales, purchase, credit_note, debit_note) into
// `v` and returns it. EntryError on refusal.
Json& acc_invoice(const Json& e, Json& v, const std::string& kind, const Json& s, const std::vector<std::string>& taxes,
                  const EntryDefaults& d);
// For credit and debit notes: `bill` (against a bill, or on account) and the
// `reference` of a note against a bill. Other kinds: nothing.
void note_bill(const Json& e, Json& v, const std::string& kind);

// The posting-pipeline voucher of a phone entry `e` in the company copy `con`
// with the company's settings `s` (null or {}: `settings()`). EntryError with
// the user's message on refusal; MalformedEntry for values of the wrong form.
Json to_voucher(Db& con, const Json& e, const Json& s = nullptr);

// ---- quick-entry form and last rates --------------------------------------------------------------

// The phone companion's main company: the company the application picks for
// the settings' `company` (its own choice when that is empty), or "" when none
// can be picked.
std::string main_company(web::App& app);

// The entry of the web quick-entry form as a draft of the draft store (its
// public view). EntryError with the user's message, MalformedEntry for values
// of the wrong form.
Json quick_draft(web::App& app, const std::string& comp, const Json& e);

// {ok: true, rate, date, stock, unit}: the item's latest rate for the party on
// the sales side (or the purchase side when kind is "purchase") and its
// closing stock and unit; nulls and "" when nothing is found.
Json last_rate(const std::string& comp, const std::string& item, const std::string& party, const std::string& kind);

}  // namespace zandrel::mobile
