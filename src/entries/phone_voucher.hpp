#pragma once
// The phone companion's entry conversion: an entry typed on a phone, in the
// web quick-entry form or read from a bill photo becomes one voucher of the
// posting pipeline (voucher type, ledgers, GST lines, round-off, bill
// references), with the defaults taken from the company's copy and from the
// phone companion's settings ("mobile_settings.json" in the data folder).
//
// It belongs to the phone companion (namespace `mobile`) but stands below both
// the companion and the posting pipeline, because both convert entries: the
// companion posts the entries of the phones, the pipeline the bills read from
// photos. It uses neither of them.
//
// Who may call: the phone companion, the bill-photo posting, the web pages
// (quick entry, the Settings screen: `settings`, `save_settings`).
//
// Locks: saves of the settings file are serialised by a lock of their own and
// replace the file in one step; reads take no lock. Conversions read the
// company copy through the caller's connection.
//
// Errors: refusals the user reads are `EntryError`, shown unchanged. An entry
// value of the wrong form is a `MalformedEntry` (text that is no number, a
// value of another kind, a missing key), never an `EntryError`; callers catch
// both. Database errors pass unchanged.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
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

// ---- files and kinds ----------------------------------------------------------------------

// The folder of the phone companion's files (these settings and the entry
// store): the program's data folder unless set (tests; an empty path goes back
// to the data folder).
fs::path data_dir();
void set_data_dir(const fs::path& dir);
fs::path settings_file();  // data_dir() / "mobile_settings.json"

// Entry kind -> Tally base voucher type, in this fixed order: receipt,
// payment, sales_order, sales, purchase, journal, contra, credit_note,
// debit_note.
extern const std::vector<std::pair<std::string, std::string>> kKinds;
bool is_kind(std::string_view kind);
// The buying-side kinds: "purchase", "debit_note".
extern const std::vector<std::string> kBuySide;
bool is_buy_side(std::string_view kind);

// ---- settings -----------------------------------------------------------------------------------

// The ten keys in this order, with their defaults: enabled true, owner_auto
// true, company "", state "", gst {}, vtypes {}, ledgers {}, snap_minutes 15,
// post_seconds 20, companies null.
extern const std::vector<std::string> kSettingsKeys;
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

// How a `company` setting that is not a text reads as a company name. Every
// reading takes a text as it is and a missing value or null as "". The
// readings differ only on other stored values, and each caller keeps the one
// it has always used.
enum class CompanyText {
    kIfTruthy,  // util::python_text_if_truthy: false, 0, [] and {} as "", true as "True"
    kMachine,   // util::json_text: false as "false", true as "true"
    kDisplay,   // util::display_text: false as "False", true as "True"
};
// The `company` of the settings `s` as a name, read the `how` way.
std::string company_setting(const Json& s, CompanyText how);
// The phone companion's main company: the company the application picks for
// the `company` of the settings `s` (its own choice when that is empty).
// Throws what AppContext::pick_company throws: AgentError when no company can
// be picked, a fault when the copies cannot be listed.
std::string pick_main_company(core::AppContext& app, const Json& s, CompanyText how);

// A settings flag (enabled, owner_auto) read as yes/no whatever was stored:
// false for false, null, 0, "", "no", "false", "off", "0".
bool flag(const Json& s, const char* key);
// A mapping of the settings (gst, vtypes, ledgers) as an object ({} when the
// stored value is not one).
Json mapping(const Json& s, const char* key);

// ---- defaults of a company ----------------------------------------------------------------------

struct EntryDefaults {
    Json vtypes = Json::object();   // every kind of kKinds, in order -> voucher type name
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

}  // namespace zandrel::mobile
