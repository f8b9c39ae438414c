#pragma once
// Receivables, statements and the daily MIS of one company's copy.
//
// Plain functions over a read-only connection that the caller opened and
// closes; none of them opens, commits or closes one. Results are JSON objects
// with fixed keys in a fixed order (callers add keys to the MIS record before
// they serve it).
//
// Errors: a date text that does not parse, or a ledger that does not exist,
// is a `ValueError` (a `ValidationError`, shown to the user). Database errors
// pass unchanged.
//
// The saved mobiles (party_mobiles.json) and the reminder sent log
// (reminders_sent.json) live in the data folder; each file has a module lock
// held from the read to the rename of the rewritten file, so two writers never
// lose each other's change. Readers take no lock: the rename replaces the file
// in one step.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/bills.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::business {

using ValueError = ValidationError;

// ---- money and mobile helpers ------------------------------------------------

// "91" and ten digits for an Indian number, the digits unchanged for any other
// number of eleven or more digits, else "". Only the part before the first
// ",", "/" or ";" counts.
std::string clean_mobile(std::string_view m);
std::string clean_mobile(const Json& m);  // a number, a text or null
inline std::string clean_mobile(const std::string& m) { return clean_mobile(std::string_view(m)); }
inline std::string clean_mobile(const char* m) { return clean_mobile(std::string_view(m)); }
// The WhatsApp click-to-chat address.
inline constexpr const char* kWaBase = "https://wa.me/";
// The click-to-chat link: kWaBase, the number (when any), "?text=" and the
// text percent-encoded (letters, digits, "_.-~/" kept; space %20).
std::string wa_link(std::string_view mobile, std::string_view text);
// Percent-encoding of a URL component as above.
std::string url_quote(std::string_view text);

// ---- saved party mobiles and the reminder sent log ------------------------------

// company -> (party -> saved text); {} when the file is missing or unreadable.
Json load_mobiles();
// Stores the number as typed (trimmed) and returns clean_mobile of it.
std::string save_mobile(const std::string& company, const std::string& party, const std::string& mobile);
// company -> (party -> "%Y-%m-%d %H:%M").
Json load_sent_log();
// Stores the local time now for the party and returns it.
std::string mark_sent(const std::string& company, const std::string& party);
// The two files above, and how many times this process has written either:
// a list made from them is current while both stamps and the count hold
// (the count sees a write within the file clock's tick).
std::filesystem::path mobiles_file();
std::filesystem::path sent_log_file();
std::uint64_t party_files_writes();

// ---- receivable bills ---------------------------------------------------------

// The stored value of a meta key; `d` when the key has no row.
std::string meta(util::sql::Db& con, const std::string& key, const std::string& d = "");
// One pending bill of a debtor as the receivables read it; the views are
// valid only during the call that hands it out.
struct ReceivableBill {
    std::string_view party;
    std::string_view bill;   // "" for a bill without a name
    std::string bill_date;   // ISO; the as-of day when the copy has none
    util::Date due;          // the bill's day plus the longer of its own and its ledger's credit days
    int age_days = 0;        // from the bill's day to the as-of day
    int overdue_days = 0;    // from the due day to the as-of day
    double amount = 0;       // the pending amount to the paisa
    std::string_view mobile;
    double ledger_balance = 0;        // the ledger's closing balance to the paisa
    bool has_ledger_balance = false;  // false: no ledger, or no closing balance stored
};
// The pending bills of the debtors (or of one party by exact name), as
// receivable_bills lists them, each handed to `take` without a copy.
void for_each_receivable_bill(util::sql::Db& con, const std::optional<std::string>& as_of,
                              const std::optional<std::string>& party, const store::KeptLines& kept,
                              const std::function<void(const ReceivableBill&)>& take);
// One bill as receivable_bills lists it.
Json receivable_bill_json(const ReceivableBill& bill);
// Pending bills of the debtors (or of one party by exact name), each
// {party, bill, bill_date, due_date, age_days, overdue_days, amount, mobile,
// ledger_balance}, in the database's order. The bills come from what
// `kept` holds of the copy when anything (the same bills).
Json receivable_bills(util::sql::Db& con, const std::optional<std::string>& as_of = std::nullopt,
                      const std::optional<std::string>& party = std::nullopt, const store::KeptLines& kept = {});

// ---- payment reminders -----------------------------------------------------------

extern const std::string kDefaultTemplate;
// One row per party with overdue bills, largest overdue amount first; the
// bills from what `kept` holds of the copy when anything (the same rows).
// Throws TemplateError for a template that cannot be filled.
Json reminders(util::sql::Db& con, const std::string& company, int min_overdue_days = 30, double min_amount = 1,
               const std::optional<std::string>& template_ = std::nullopt,
               const std::optional<std::string>& as_of = std::nullopt,
               const std::optional<std::string>& party = std::nullopt, const store::KeptLines& kept = {});
// The same rows without the message, the WhatsApp link and the bills (the
// default template's list, for the checks that only count and sum it).
Json overdue_parties(util::sql::Db& con, const std::string& company, int min_overdue_days, double min_amount,
                     const std::optional<std::string>& as_of, const store::KeptLines& kept = {});
// The greeting name: a trailing "-CUST-X-123" removed, then trimmed.
std::string greeting_name(std::string_view party);

// ---- party statement ----------------------------------------------------------------

Json statement(util::sql::Db& con, const std::string& company, const std::string& party,
               const std::optional<std::string>& from_date = std::nullopt,
               const std::optional<std::string>& to_date = std::nullopt);

// ---- period figures and the daily MIS --------------------------------------------------

// Sales, purchase, receipts and payments of an inclusive range, with counts.
// With the copy's posted set the same figures come sooner.
Json period_figures(util::sql::Db& con, const std::string& f, const std::string& t,
                    const util::StringSet* posted = nullptr);
// The daily MIS record; the bills and the periods from what `kept` holds of
// the copy when anything (the same figures).
Json daily_mis(util::sql::Db& con, const std::string& company, const std::optional<std::string>& day = std::nullopt,
               int top_n = 5, const store::KeptLines& kept = {});
// The WhatsApp text of a record (no final line feed).
std::string mis_text(const Json& record);
// The 18-line HTML body of the daily MIS e-mail.
std::string mis_email_html(const Json& record);

// The first day of the financial year holding `d` and its last day.
std::pair<util::Date, util::Date> fy_range(util::Date d, int start_month = 4);
// A strict ISO date, else ValueError "Invalid isoformat string: '...'".
util::Date iso_date(std::string_view s);

}  // namespace zandrel::business
