#pragma once
// Phone entries: the local store of the entries that phones send through the
// relay and the web quick-entry form. The conversion of an entry into a
// voucher and the phone companion's settings are in entries/phone_voucher.hpp,
// which this header brings in.
//
// Files in the data folder: "mobile_entries.db" (table `entries`).
//
// Who may call:
// - the relay (phone companion): `add_entry`, `set_entry`, `set_entry_if`,
//   `mark_pushed`, `list_entries`;
// - the web pages: `list_entries`, `quick_draft`, `last_rate`.
//
// Locks: `store_lock()` (plain, not re-entrant) is held by every writer of
// the `entries` table from opening its connection to closing it; every writer
// of this header takes it itself, so a caller never holds it around them.
// Readers take no lock. Every call opens its own SQLite connection (30 s busy
// time-out) and closes it.
//
// Errors: refusals the user reads are `EntryError`, shown unchanged; values
// of the wrong form are `MalformedEntry`. Database errors pass unchanged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entries/phone_voucher.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
}

namespace zandrel::mobile {

namespace fs = std::filesystem;
using util::sql::Db;

// ---- files and constants ------------------------------------------------------------------

fs::path db_file();  // data_dir() / "mobile_entries.db"

// Held by every writer of the `entries` table (see the top of this file).
std::mutex& store_lock();

// The phone roles that may approve entries: "owner", "accountant".
extern const std::vector<std::string> kApprovers;

// ---- the entry store -----------------------------------------------------------------------

// Entry statuses.
inline constexpr const char* kWaiting = "waiting_approval";
inline constexpr const char* kApproved = "approved";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kPosted = "posted";
inline constexpr const char* kRejected = "rejected";

// Local date and time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string now_iso();

// A new connection to db_file() (30 s busy time-out); the `entries` table is
// created first when missing. The caller closes it (RAII).
Db open_store();
// The statements that make this unit's tables where they are missing; a
// restore makes them in memory to compare a backup's tables with them.
const char* schema();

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

// ---- quick-entry form and last rates --------------------------------------------------------------

// The phone companion's main company: the company the application picks for
// the settings' `company` (its own choice when that is empty), or "" when none
// can be picked.
std::string main_company(core::AppContext& app);

// The entry of the web quick-entry form as a draft of the draft store (its
// public view). EntryError with the user's message, MalformedEntry for values
// of the wrong form.
Json quick_draft(core::AppContext& app, const std::string& comp, const Json& e);

// {ok: true, rate, date, stock, unit}: the item's latest rate for the party on
// the sales side (or the purchase side when kind is "purchase") and its
// closing stock and unit; nulls and "" when nothing is found.
Json last_rate(const std::string& comp, const std::string& item, const std::string& party, const std::string& kind);

}  // namespace zandrel::mobile
