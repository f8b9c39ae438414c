#pragma once
// The local SQLite copy of one Tally company: its schema and views, the file
// that holds it, the one way to open it, the migration of older files and the
// `meta` key/value store.
//
// Who may call: everyone opens a company copy through `connect`; readers pass
// readonly=true. Only the sync engine (holding the Syncer's lock) opens it
// read-write. Connections are opened per use and never cached.
//
// Transactions: a read-write connection behaves like a connection that begins
// a transaction at its first write and keeps it until `commit`. Writers call
// `begin` (a no-op when a transaction is already open) before they write;
// closing a connection without `commit` discards its uncommitted work.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"

namespace zandrel::store {

namespace fs = std::filesystem;
using util::sql::Db;

// The whole schema script: WAL mode, tables with their indexes, then each view
// dropped and made again. Run on every read-write open.
extern const std::string_view kSchema;

// Stored as meta `data_version` at the end of every company sync; a copy with
// another value is read again in full. "4": copies before it hold the stock
// lines of stock journals (and of types without a direction of their own) on
// the wrong side, so they are read again once.
inline constexpr std::string_view kDataVersion = "4";
// The groups under a group (and itself), as a sub-select with one parameter.
inline constexpr const char* kGroupsUnder = "SELECT group_name FROM group_tree WHERE ancestor=?";

// Lower-cased name of a top-level group to its nature.
extern const std::map<std::string, std::string> kPrimaryNature;
// The built-in voucher types.
extern const std::set<std::string> kBaseVoucherTypes;
// Base types whose stock lines come in / go out.
extern const std::set<std::string> kInwardTypes;
extern const std::set<std::string> kOutwardTypes;
// The tables that hold voucher data, in this order.
extern const std::vector<std::string> kVoucherTables;

// ---- the data folder -------------------------------------------------------

// The folder that holds every company copy, sources.json and sync_start.json:
// the program's data folder (config::data_dir) unless set here (tests).
fs::path data_dir();
void set_data_dir(const fs::path& dir);

// ---- files -----------------------------------------------------------------

// Runs of characters other than ASCII letters, digits, "_" and "-" become one
// "_"; leading and trailing "_" go; an empty result is "company".
std::string safe_name(std::string_view company);

// The name with the hash suffix that a company gets when its safe name is
// already taken by another company's copy: safe name + "_" + 8 hex digits.
std::string hashed_name(std::string_view company);

// The file of a company's copy in `dir` (data_dir() by default). Normally the
// safe name + ".db"; when that file's `company` meta names another company
// (or the hashed file already exists), the hashed name + ".db". Every reader
// and the sync resolve the same way, so one company never shares a copy with
// another whose name gives the same safe name.
fs::path db_path(std::string_view company);
fs::path db_path_in(const fs::path& dir, std::string_view company);
// The file whose lock keeps two syncs of one company apart, in this process
// or another (the program's server and a `runner sync` beside it): one per
// company name in data_dir(), never a copy's own file (closing a descriptor of
// that file would drop SQLite's locks on it).
fs::path sync_lock_path(std::string_view company);
// Both names a company's copy may have in data_dir(), found without opening
// either: for work on whichever is there (db_path opens a plain file to read
// whose it is).
std::vector<fs::path> copy_file_names(std::string_view company);

// ---- connections -----------------------------------------------------------

// Opens the company's copy. Read-only: SQLITE_OPEN_READONLY on the plain path
// (so "#", "%" and "?" in the folder path are harmless); a missing file fails
// with the library's error. Read-write: creates the file when missing, runs
// the schema and the migration. 30 s busy time-out in both cases.
Db connect(std::string_view company, bool readonly = false);
// The same on an explicit file path.
Db connect_path(const fs::path& path, bool readonly = false);

// Runs kSchema and the migration on an open read-write connection, and commits.
void create_schema(Db& con);
// Makes a fresh copy at `path` with the current schema (fixture databases for
// tests of other units). An existing file at `path` is brought up to date.
void create_database(const fs::path& path);

// Brings an existing database up to the current schema (case-insensitive
// `group_tree.ancestor`, the two later `ledgers` columns) and commits.
void migrate(Db& con);

// ---- transactions ----------------------------------------------------------

// Opens a write transaction unless one is open.
void begin(Db& con);
// Commits the open transaction, if any.
void commit(Db& con);
// Rolls back the open transaction, if any.
void rollback(Db& con);
bool in_transaction(Db& con);

// ---- meta ------------------------------------------------------------------

// The stored text of `key`, or nullopt when absent; an empty text comes back
// empty.
std::optional<std::string> get_meta(Db& con, std::string_view key);
std::string get_meta(Db& con, std::string_view key, std::string_view dflt);
// INSERT OR REPLACE, inside the connection's open transaction (begun when
// none is open); never commits.
void set_meta(Db& con, std::string_view key, std::string_view value);
void set_meta(Db& con, std::string_view key, const char* value);
void set_meta(Db& con, std::string_view key, const std::string& value);
void set_meta(Db& con, std::string_view key, std::int64_t value);
void set_meta(Db& con, std::string_view key, int value);
void set_meta(Db& con, std::string_view key, double value);

// The company's own state as Tally gave it (meta `company_state`); when Tally
// gave none, the state most of the ledgers name (blank ones left out), as
// stored; "" when neither is known.
std::string own_state(Db& con);
// The state most of the ledgers name, as stored; "" when none names one.
std::string ledger_majority_state(Db& con);

// Adds one to the whole number stored under `key` (0 when absent), inside
// the connection's open transaction; never commits.
void bump_meta(Db& con, std::string_view key);

// The text form that set_meta stores for a number: decimal digits for whole
// numbers, the shortest round-trip form for doubles (5e-05 for 0.00005).
std::string meta_text(double value);

// What the copy of `company` is now, as one text that changes with any write
// into it: the marks a sync leaves (last sync, masters and vouchers written)
// read through `con`, and the path and stamps of the file and its
// write-ahead log (which also show a write that left the marks alone).
std::string copy_state(Db& con, std::string_view company);

// The `company` meta of a database file opened plainly read-only (no schema
// run); nullopt when the file cannot be read or has no such key.
std::optional<std::string> file_company(const fs::path& path);

}  // namespace zandrel::store
