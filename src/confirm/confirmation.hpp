#pragma once
// Balance confirmations: a debtor or creditor is asked to confirm the balance
// the company's books show for a period. The party's ledger statement goes to
// the maker's relay server, which hosts a page where the party answers
// "Confirm" or "Not matching"; the answers come back through the relay.
//
// What lives where:
// - store.cpp: the store "confirmations.sqlite" (table `conf`, one row per
//   request and party), the firm's details and the party selection;
// - requests.cpp: `create`, `message`, `cancel`;
// - status.cpp: the throttled status query `sync`, `listing`, `counts_all`;
// - sharing.cpp: `email`, `mark_wa`, `csv_report`.
//
// Who may call: the confirmation page's routes and the accountant summary,
// on any thread. Every relay exchange goes through the phone companion's
// relay client (`mobile::Mobile::call`), given by the caller.
//
// Locks: one module lock is held around every write of the store (the
// inserts of one batch, the cancelled marks, the status updates of one slice,
// the e-mail and WhatsApp marks), never while the relay or a mail server is
// asked. Readers take no lock and rely on SQLite's own locking.
//
// Transactions: one per written batch, slice or mark; a connection per use.
//
// Errors: what the user must read is a ValidationError (the route answers 200
// {"ok": false, "error": ...}); database errors pass on unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/dates.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
}
namespace zandrel::mobile {
class Mobile;
}

namespace zandrel::confirmation {

// ---- the store ------------------------------------------------------------------

// data folder / "confirmations.sqlite".
std::filesystem::path db_file();
// A new connection to the store, its table made when missing. The caller
// closes it (by letting it go).
util::sql::Db open_store();
// The statements that make this unit's tables where they are missing; a
// restore makes them in memory to compare a backup's tables with them.
const char* schema();
// Local now as YYYY-MM-DDTHH:MM:SS: the times the module writes itself.
using util::now_text;  // YYYY-MM-DDTHH:MM:SS, local

// The firm's own details the requests carry: the quotation settings of the
// company (its name when none is set).
struct Firm {
    std::string name;
    std::string address;
    std::string phone;
    std::string gstin;
};
Firm firm(const std::string& company);

// ---- party selection ------------------------------------------------------------

// The ledgers under Sundry Debtors ("debtors", and any unknown key), Sundry
// Creditors ("creditors") or both ("both": debtors first), each in name
// order, whose absolute closing is at least `min_balance`: {party, group
// ("Debtor" or "Creditor"), closing (2 decimals), email, mobile (the saved
// number first), gstin, last (the newest live request's answer, created and
// opened, or null)}. `con` is the company's read-only copy.
Json parties(util::sql::Db& con, const std::string& company, const std::string& group = "debtors",
             double min_balance = 1.0);

// ---- requests -------------------------------------------------------------------

// At most this many parties in one request; more are left out.
inline constexpr std::size_t kMaxParties = 500;
// Statements uploaded in one relay call.
inline constexpr std::size_t kBatch = 40;

// One request per ticked name (the first kMaxParties): the statements of the
// period are read first, then uploaded in batches of kBatch to
// "/relay/pc/confirm/create"; each batch's rows are stored in one transaction
// as soon as the relay answered it. `to` empty: today; `frm` empty: the first
// day of the financial year of `to`. Returns {ok, company, made [{token,
// party, url}], count}. ValidationError: no name, a date that is not
// YYYY-MM-DD, 'From' after 'To', a ledger that does not exist (nothing sent),
// the relay refusing a batch or not set up (earlier batches stay stored).
Json create(core::AppContext& app, mobile::Mobile& relay, const std::string& company,
            const std::vector<std::string>& names, const std::string& frm = "", const std::string& to = "",
            const std::string& who = "PC");

// The text that asks the party to confirm, with the link (`row` holds at
// least party, closing, period_to and url).
std::string message(const std::string& company, const Json& row);

// Withdraws the requests at the relay (its answer and failure ignored) and
// marks them cancelled. {"ok": true}.
Json cancel(mobile::Mobile& relay, const std::vector<std::string>& tokens);

// ---- answers ----------------------------------------------------------------------

// Asks the relay for the state of every unanswered live request of the last
// 130 days, 500 tokens a call, and stores what it reports. Unless `force`,
// at most once a minute (the minute counts from the start of the last query,
// also one that failed). A relay that does not answer, or refuses, ends the
// query quietly; a malformed answer is an error. Says how many requests were
// asked about and whether the relay answered (a query held back by the
// minute asks about none).
struct SyncResult {
    std::size_t asked = 0;
    bool reached = true;
};
SyncResult sync(mobile::Mobile& relay, bool force = false);
// Forgets when the last query ran (tests).
void reset_sync_throttle();

// The live requests of a company, newest first, each with every stored
// column, its status and a WhatsApp link, and the counts of made, sent,
// opened, confirmed and disputed. Runs a throttled `sync` first.
Json listing(mobile::Mobile& relay, const std::string& company);

// The live requests of every company by state (sent, opened, confirmed,
// disputed and any other answer), as of the last status query.
Json counts_all();

// ---- sharing ------------------------------------------------------------------------

// E-mails the message of each request of `tokens` (of this company) to the
// party's addresses: {ok, sent, no_email, errors (first 5), error}.
Json email(core::AppContext& app, const std::string& company, const std::vector<std::string>& tokens);
// Records the first time a request was handed to WhatsApp. {"ok": true}.
Json mark_wa(const std::string& token);
// The company's requests as CSV bytes (UTF-8 with a byte-order mark).
std::string csv_report(mobile::Mobile& relay, const std::string& company);
// "Balance_confirmations_" + the company (blanks as "_", 40 characters) + ".csv".
std::string csv_file_name(const std::string& company);

}  // namespace zandrel::confirmation
