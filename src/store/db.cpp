/*
 * Finds, opens and brings up to date the SQLite file that holds one company's books. A company
 * name gives two candidate file names, and the `company` value stored in the plain file decides
 * between them when no hashed file exists. A writing connection goes through create_schema and
 * migrate before a caller gets it, while a reading one leaves the schema alone. The meta writers
 * join or open a transaction and leave the commit to their caller. The data folder is the state
 * shared between calls here, and paths found from a company name alone start from it.
 */
#include "store/db.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <mutex>

#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::store {

const std::string_view kSchema = R"SQL(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS party_details (name TEXT PRIMARY KEY, mailing TEXT, address TEXT, state TEXT, country TEXT, pincode TEXT, gstin TEXT, reg_type TEXT);
CREATE TABLE IF NOT EXISTS groups (name TEXT PRIMARY KEY, parent TEXT, primary_group TEXT, nature TEXT, is_revenue INTEGER, affects_gp INTEGER);
CREATE TABLE IF NOT EXISTS group_tree (group_name TEXT, ancestor TEXT COLLATE NOCASE, depth INTEGER);
CREATE INDEX IF NOT EXISTS ix_gt_anc ON group_tree(ancestor);
CREATE TABLE IF NOT EXISTS ledgers (name TEXT PRIMARY KEY, parent TEXT, primary_group TEXT, nature TEXT, opening REAL, closing REAL, gstin TEXT, state TEXT, mobile TEXT, email TEXT, credit_days INTEGER);
CREATE TABLE IF NOT EXISTS voucher_types (name TEXT PRIMARY KEY, parent TEXT, base_type TEXT);
CREATE TABLE IF NOT EXISTS stock_groups (name TEXT PRIMARY KEY, parent TEXT);
CREATE TABLE IF NOT EXISTS stock_items (name TEXT PRIMARY KEY, parent TEXT, category TEXT, unit TEXT, opening_qty REAL, opening_value REAL, closing_qty REAL, closing_value REAL, closing_rate REAL);
CREATE TABLE IF NOT EXISTS vouchers (guid TEXT PRIMARY KEY, master_id INTEGER, alter_id INTEGER, date TEXT, vtype TEXT, base_type TEXT, vno TEXT, party TEXT, narration TEXT, reference TEXT, cancelled INTEGER, optional INTEGER, amount REAL);
CREATE INDEX IF NOT EXISTS ix_v_date ON vouchers(date);
CREATE TABLE IF NOT EXISTS ledger_entries (guid TEXT, date TEXT, vtype TEXT, base_type TEXT, vno TEXT, party TEXT, ledger TEXT, amount REAL);
CREATE INDEX IF NOT EXISTS ix_le_guid ON ledger_entries(guid);
CREATE INDEX IF NOT EXISTS ix_le_led ON ledger_entries(ledger, date);
CREATE TABLE IF NOT EXISTS inventory_entries (guid TEXT, date TEXT, vtype TEXT, base_type TEXT, vno TEXT, party TEXT, item TEXT, qty REAL, unit TEXT, rate REAL, amount REAL, direction TEXT, godown TEXT);
CREATE INDEX IF NOT EXISTS ix_ie_guid ON inventory_entries(guid);
CREATE INDEX IF NOT EXISTS ix_ie_item ON inventory_entries(item, date);
CREATE TABLE IF NOT EXISTS bill_entries (guid TEXT, date TEXT, vtype TEXT, vno TEXT, ledger TEXT, bill_name TEXT, bill_type TEXT, amount REAL, credit_days INTEGER);
CREATE INDEX IF NOT EXISTS ix_be_guid ON bill_entries(guid);
CREATE TABLE IF NOT EXISTS opening_bills (ledger TEXT, bill_name TEXT, date TEXT, amount REAL, credit_days INTEGER);
-- Balances, pending bills and stock as on the day before the data start, when only later data is held.
CREATE TABLE IF NOT EXISTS open_ledgers (name TEXT PRIMARY KEY, balance REAL);
CREATE TABLE IF NOT EXISTS open_bills (ledger TEXT, bill_name TEXT, date TEXT, amount REAL, credit_days INTEGER);
CREATE TABLE IF NOT EXISTS open_stock (name TEXT PRIMARY KEY, qty REAL, value REAL);
-- Each ledger's opening as its master gives it (ledgers.opening holds the position at the data start).
CREATE TABLE IF NOT EXISTS master_openings (name TEXT PRIMARY KEY, opening REAL);
CREATE TABLE IF NOT EXISTS godowns (name TEXT PRIMARY KEY, parent TEXT);
CREATE TABLE IF NOT EXISTS units (name TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS cost_categories (name TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS cost_centres (name TEXT PRIMARY KEY, parent TEXT, category TEXT);
CREATE TABLE IF NOT EXISTS cost_centre_tree (cost_centre TEXT, ancestor TEXT COLLATE NOCASE, depth INTEGER);
CREATE INDEX IF NOT EXISTS ix_cct_anc ON cost_centre_tree(ancestor);
CREATE TABLE IF NOT EXISTS cost_entries (guid TEXT, date TEXT, vtype TEXT, base_type TEXT, vno TEXT, party TEXT, ledger TEXT, category TEXT, cost_centre TEXT, amount REAL);
CREATE INDEX IF NOT EXISTS ix_ce_guid ON cost_entries(guid);
CREATE INDEX IF NOT EXISTS ix_ce_cc ON cost_entries(cost_centre, date);
-- Tally's GUID of each master that voucher lines name, by kind (the masters' table): a rename keeps it.
CREATE TABLE IF NOT EXISTS master_ids (kind TEXT, guid TEXT, name TEXT, PRIMARY KEY (kind, guid));
DROP VIEW IF EXISTS v_ledger_entries;
CREATE VIEW v_ledger_entries AS
SELECT e.date, e.vtype, e.base_type, e.vno, e.party, e.ledger,
       l.parent AS ledger_group, l.primary_group, l.nature,
       e.amount,
       CASE WHEN e.amount > 0 THEN e.amount ELSE 0 END AS debit,
       CASE WHEN e.amount < 0 THEN -e.amount ELSE 0 END AS credit,
       v.narration, e.guid
FROM ledger_entries e
JOIN vouchers v ON v.guid = e.guid AND v.cancelled = 0 AND v.optional = 0
LEFT JOIN ledgers l ON l.name = e.ledger;
DROP VIEW IF EXISTS v_inventory_entries;
CREATE VIEW v_inventory_entries AS
SELECT i.date, i.vtype, i.base_type, i.vno, i.party, i.item,
       s.parent AS item_group,
       i.qty, i.unit, i.rate, i.amount, i.direction, i.godown, i.guid
FROM inventory_entries i
JOIN vouchers v ON v.guid = i.guid AND v.cancelled = 0 AND v.optional = 0
LEFT JOIN stock_items s ON s.name = i.item;
DROP VIEW IF EXISTS v_cost_entries;
CREATE VIEW v_cost_entries AS
SELECT c.date, c.vtype, c.base_type, c.vno, c.party, c.ledger,
       l.parent AS ledger_group, l.primary_group, l.nature,
       c.category, c.cost_centre, cc.parent AS cost_centre_parent,
       c.amount,
       CASE WHEN c.amount > 0 THEN c.amount ELSE 0 END AS debit,
       CASE WHEN c.amount < 0 THEN -c.amount ELSE 0 END AS credit,
       v.narration, c.guid
FROM cost_entries c
JOIN vouchers v ON v.guid = c.guid AND v.cancelled = 0 AND v.optional = 0
LEFT JOIN ledgers l ON l.name = c.ledger
LEFT JOIN cost_centres cc ON cc.name = c.cost_centre;
DROP VIEW IF EXISTS v_bills;
CREATE VIEW v_bills AS
WITH allb AS (
    SELECT ledger, bill_name, date, amount, credit_days, 'Opening' AS bill_type
    FROM opening_bills
    UNION ALL
    SELECT b.ledger, b.bill_name, b.date, b.amount, b.credit_days, b.bill_type
    FROM bill_entries b
    JOIN vouchers v ON v.guid = b.guid AND v.cancelled = 0 AND v.optional = 0
)
SELECT a.ledger AS party, l.parent AS party_group, l.primary_group AS primary_group,
       a.bill_name AS bill_name,
       MIN(CASE WHEN a.bill_type IN ('New Ref','Opening','Advance') THEN a.date END) AS bill_date,
       MAX(a.credit_days) AS credit_days,
       ROUND(SUM(a.amount), 2) AS pending_amount
FROM allb a
LEFT JOIN ledgers l ON l.name = a.ledger
WHERE a.bill_type <> 'On Account'
GROUP BY a.ledger, a.bill_name
HAVING ABS(SUM(a.amount)) > 0.5;
)SQL";

// The keys are lower case and the map compares exactly, so "Sales Accounts" finds nothing until it
// is lowered.
const std::map<std::string, std::string> kPrimaryNature = {
    {"capital account", "Liability"},   {"loans (liability)", "Liability"},
    {"current liabilities", "Liability"}, {"branch / divisions", "Liability"},
    {"suspense a/c", "Liability"},      {"current assets", "Asset"},
    {"fixed assets", "Asset"},          {"investments", "Asset"},
    {"misc. expenses (asset)", "Asset"}, {"sales accounts", "Income"},
    {"direct incomes", "Income"},       {"indirect incomes", "Income"},
    {"purchase accounts", "Expense"},   {"direct expenses", "Expense"},
    {"indirect expenses", "Expense"},
};

const std::set<std::string> kBaseVoucherTypes = {
    "Attendance", "Contra", "Credit Note", "Debit Note", "Delivery Note", "Job Work In Order",
    "Job Work Out Order", "Journal", "Material In", "Material Out", "Memorandum", "Payment",
    "Payroll", "Physical Stock", "Purchase", "Purchase Order", "Receipt", "Receipt Note",
    "Rejections In", "Rejections Out", "Reversing Journal", "Sales", "Sales Order", "Stock Journal",
};

// A credit note stands here because goods sold come back with it, and a debit note below because
// goods bought go back. No type is in both sets, and "Stock Journal" and "Physical Stock" are in
// neither, so their direction cannot be told from the type.
const std::set<std::string> kInwardTypes = {"Purchase", "Credit Note", "Rejections In", "Material In", "Receipt Note"};
const std::set<std::string> kOutwardTypes = {"Sales", "Debit Note", "Rejections Out", "Material Out", "Delivery Note"};
// Each of these tables has a `guid` and a `date` column. The opening tables are left out, since
// their rows belong to no voucher.
const std::vector<std::string> kVoucherTables = {"vouchers", "ledger_entries", "inventory_entries", "bill_entries",
                                                 "cost_entries"};

// ---- data folder -------------------------------------------------------------

namespace {
core::DataFolder& data_folder() {
    // Built at the first call, so code that runs during another unit's static initialisation still
    // finds it ready.
    static core::DataFolder folder;
    return folder;
}
}  // namespace

fs::path data_dir() { return data_folder().get(); }

// Changes only the paths worked out after this call; a connection already open stays on its file.
void set_data_dir(const fs::path& dir) { data_folder().set(dir); }

// ---- files -------------------------------------------------------------------

std::string safe_name(std::string_view company) {
    // Traced on "A & B Ltd.": the space, "&" and space between A and B are one run and give one
    // "_", the final dot gives another, and the trim leaves "A_B_Ltd". An underscore in the name
    // itself does not start a run, so "A_ B" becomes "A__B".
    std::string out;
    bool in_run = false;
    for (char c : company) {
        // The test goes byte by byte and accepts ASCII only, whatever the locale. The bytes of a
        // name written wholly in Gujarati thus form one run, which is trimmed away, and the
        // company gets the name "company" like others of its kind; the hashed name tells them
        // apart.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (ok) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    size_t a = out.find_first_not_of('_');
    // Reached for an empty name and for one with nothing but underscores left.
    if (a == std::string::npos) return "company";
    size_t b = out.find_last_not_of('_');
    out = out.substr(a, b - a + 1);
    return out.empty() ? "company" : out;
}

// The hash is taken over the full name, not the safe one: "A&B" and "A B" both have the safe name
// "A_B" but hash different bytes. The result names files on disk and must stay the same between
// runs; a change of hash or length here would leave existing hashed copies unfound.
std::string hashed_name(std::string_view company) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(company.data(), company.size(), md, &len, EVP_sha256(), nullptr);
    // Four bytes of the digest make the eight hex digits of the suffix.
    std::string bytes(reinterpret_cast<const char*>(md), 4);
    return safe_name(company) + "_" + util::hex_lower(bytes);
}

namespace {

// The `company` meta read through an open connection; nullopt when the file
// cannot be read or has no such key.
std::optional<std::string> company_meta(Db& db) {
    try {
        // A database without a meta table is an ordinary case, answered before the query could
        // fail on it.
        if (!db.table_exists("meta")) return std::nullopt;
        auto v = db.scalar("SELECT value FROM meta WHERE key='company'");
        // A key stored with a null value counts as no owner, the same as a missing key.
        if (!v || std::holds_alternative<std::nullptr_t>(*v)) return std::nullopt;
        return util::sql::to_text(*v);
    } catch (const std::exception&) {
        // An unreadable file has no known owner, so db_path_in keeps to the plain name and the
        // real error shows when the caller opens that file.
        return std::nullopt;
    }
}

// A plain file whose meta names another company is that company's copy.
bool owned_by_another(const std::optional<std::string>& owner, std::string_view company) {
    // A missing or empty owner claims nothing, so a copy created but not yet named stays with the
    // company that asks. The comparison is exact, down to letter case.
    return owner && !owner->empty() && *owner != company;
}

// The two files a company's copy may have. Company names are UTF-8 (often
// Gujarati or Hindi): never through the ANSI code page on Windows.
struct CopyFiles {
    fs::path plain, hashed;
};
CopyFiles copy_files(const fs::path& dir, std::string_view company) {
    return {dir / util::path_from_text(safe_name(company) + ".db"),
            dir / util::path_from_text(hashed_name(company) + ".db")};
}

}  // namespace

std::optional<std::string> file_company(const fs::path& path) {
    std::error_code ec;
    // A folder or a missing path ends here, before SQLite is asked to open it.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        Db db(path, util::sql::OpenOptions{.read_only = true, .create = false, .wal = false, .busy_timeout_ms = 30000});
        return company_meta(db);
    } catch (const std::exception&) {
        // Catches a failure to open the file; failures of the query are already turned into
        // nullopt by company_meta.
        return std::nullopt;
    }
}

// Say "A&B" already owns A_B.db. For "A B" no hashed file exists yet, the plain file's meta names
// "A&B", and the hashed path is returned. Once that file exists the first test finds it, so "A B"
// stays there even if A_B.db is later removed. `connect` repeats these steps on its own
// connection, so a change to the order must be made in both.
fs::path db_path_in(const fs::path& dir, std::string_view company) {
    const CopyFiles f = copy_files(dir, company);
    std::error_code ec;
    if (fs::exists(f.hashed, ec)) return f.hashed;
    if (fs::exists(f.plain, ec) && owned_by_another(file_company(f.plain), company)) return f.hashed;
    // Also the answer when neither file exists, which is how a first sync comes to create the
    // plain one.
    return f.plain;
}

fs::path db_path(std::string_view company) { return db_path_in(data_dir(), company); }

// Uses the hashed name even when the copy has the plain one, so the path does not depend on which
// files exist: two first syncs started before there is any copy still meet at the same lock.
fs::path sync_lock_path(std::string_view company) {
    return data_dir() / util::path_from_text("." + hashed_name(company) + ".sync.lock");
}

std::vector<fs::path> copy_file_names(std::string_view company) {
    CopyFiles f = copy_files(data_dir(), company);
    return {std::move(f.plain), std::move(f.hashed)};
}

// ---- transactions -------------------------------------------------------------

bool in_transaction(Db& con) { return sqlite3_get_autocommit(con.handle()) == 0; }
// IMMEDIATE takes the write lock at once, so waiting for another writer happens here under the
// busy time-out. A plain BEGIN would take it at the first write, where a transaction that has
// already read can be refused without any wait.
void begin(Db& con) {
    if (!in_transaction(con)) con.exec("BEGIN IMMEDIATE");
}
// Ends whichever transaction is open, including one begun by a caller further up. With none open
// it returns early, and no local write is noted.
void commit(Db& con) {
    if (!in_transaction(con)) return;
    con.exec("COMMIT");
    util::note_local_write();
}
void rollback(Db& con) {
    // SQLite may already have rolled back by itself after some errors, such as a full disk; a
    // second ROLLBACK would then fail, hence the test.
    if (in_transaction(con)) con.exec("ROLLBACK");
}

// ---- connections --------------------------------------------------------------

void migrate(Db& con) {
    // Needs the tables of kSchema to exist: without group_tree the text below stays empty and the
    // rename would be tried on a missing table. The inner block ends the query before the table it
    // describes is changed.
    std::string tree_sql;
    {
        auto st = con.prepare("SELECT sql FROM sqlite_master WHERE name='group_tree'");
        if (st.step()) tree_sql = st.col_text(0);
    }
    // Compared in upper case, so the collation is found however the stored text spells it.
    if (util::upper(tree_sql).find("NOCASE") == std::string::npos) {
        begin(con);
        // The index moves with the renamed table and keeps its name, so the old table must be
        // dropped before CREATE INDEX IF NOT EXISTS; in the other order the index would be taken
        // as present and then vanish with the old table.
        con.exec(
            "ALTER TABLE group_tree RENAME TO group_tree_old;"
            "CREATE TABLE group_tree (group_name TEXT, ancestor TEXT COLLATE NOCASE, depth INTEGER);"
            "INSERT INTO group_tree SELECT * FROM group_tree_old;"
            "DROP TABLE group_tree_old;"
            "CREATE INDEX IF NOT EXISTS ix_gt_anc ON group_tree(ancestor);");
    }
    std::set<std::string> cols;
    {
        auto st = con.prepare("PRAGMA table_info(ledgers)");
        while (st.step()) cols.insert(st.col_text(1));
    }
    // kSchema does not have these two columns, so a new copy gets them here too, just after its
    // tables are made.
    static const std::pair<const char*, const char*> added[] = {{"credit_limit", "REAL"}, {"is_billwise", "INTEGER"}};
    for (const auto& [name, type] : added) {
        if (!cols.count(name)) {
            begin(con);
            // Rows already in the table read null in the new column. A column name cannot be a
            // bound parameter, so the text is joined, from the constants above only.
            con.exec(std::string("ALTER TABLE ledgers ADD COLUMN ") + name + " " + type);
        }
    }
    // Both changes share one transaction, so a failure between them leaves neither. When nothing
    // needed changing, none was begun and this does nothing.
    commit(con);
}

// Every table, index and view with its text, in one string.
std::string schema_text(Db& con) {
    // The order by type and name matters: views dropped and made again may take other rows in
    // sqlite_master, and without it an unchanged schema could compare as different. The separators
    // keep column borders apart, and a null `sql`, as automatic indexes have, still leaves its
    // place.
    std::string out;
    auto st = con.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    while (st.step())
        for (int i = 0; i < 4; ++i) {
            if (!st.is_null(i)) out += st.col_text(i);
            out += i == 3 ? '\n' : '\x1f';
        }
    return out;
}

// To be called with no transaction open, as the commit or rollback below would end the caller's
// work along with the schema's.
void create_schema(Db& con) {
    // The journal mode cannot change inside a transaction; set it first.
    con.exec("PRAGMA journal_mode=WAL");
    begin(con);
    // Read after begin, with the write lock held, so that no other connection can change the
    // schema between this text and the one compared with it.
    const std::string before = schema_text(con);
    // The rest of the script (after its PRAGMA line) in the same transaction,
    // so a reader never sees a moment without the views.
    std::string_view rest = kSchema.substr(kSchema.find('\n') + 1);
    con.exec(rest);
    // The views are made again on every connection so that they follow this
    // program. When that left the copy's schema as it was, nothing is written:
    // no log frames to sync, and no schema change that makes the copy's other
    // connections prepare their statements again.
    if (!before.empty() && schema_text(con) == before) rollback(con);
    else commit(con);
    // Runs after the script's transaction has ended either way, in one of its own that is begun
    // only if an old copy needs it.
    migrate(con);
}

namespace {

// Kept apart from ready_writer so that connect can look at the owner before anything is written.
// The page size counts only for a file being created, and has to be set before create_schema turns
// WAL on, since SQLite cannot change it afterwards.
Db open_writer(const fs::path& path) {
    return Db(path, util::sql::OpenOptions{.read_only = false,
                                           .create = true,
                                           .wal = false,
                                           .busy_timeout_ms = 30000,
                                           .page_size = util::sql::kBulkPageSize});
}

// The settings belong to the connection, so each writer needs them anew. They come after
// create_schema because SQLite refuses to change `synchronous` inside a transaction. A negative
// cache size is in KiB, so -65536 is 64 MiB; the checkpoint limit is in pages.
void ready_writer(Db& con) {
    // A failure here destroys the caller's connection (closing it) before the
    // error passes on.
    create_schema(con);
    // The writer inserts hundreds of thousands of rows into indexed tables: a
    // page cache that holds the indexes' working set keeps that from thrashing.
    // In WAL mode NORMAL syncs at checkpoints only; a crash still never
    // leaves a half-written transaction.
    // A larger WAL between checkpoints keeps a full read from copying the same
    // index pages into the database again and again.
    con.exec("PRAGMA cache_size=-65536; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=10000;");
}

}  // namespace

Db connect_path(const fs::path& path, bool readonly) {
    if (readonly) {
        const util::sql::OpenOptions ro{.read_only = true, .create = false, .wal = false, .busy_timeout_ms = 30000};
        Db con(path, ro);
        try {
            // Makes SQLite read the file now, so that a log in need of recovery is met here and
            // not at the caller's first query.
            con.scalar("SELECT 1 FROM sqlite_master LIMIT 1");
        } catch (const util::sql::SqlError& e) {
            // A writer that ended abruptly (a killed sync) leaves a log that
            // only a connection allowed to write may recover: a WAL index to
            // rebuild, or a hot rollback journal when it was killed before the
            // copy was switched to WAL (while the file was being created). The
            // recovery gives the copy as it was before the unfinished change.
            if (e.code != SQLITE_READONLY_RECOVERY && e.code != SQLITE_READONLY_ROLLBACK &&
                e.code != SQLITE_READONLY_CANTINIT)
                throw;
            {
                // Opened without `create` and without the schema: the only change wanted is
                // SQLite's own recovery. The block closes this connection before the read-only one
                // is opened again.
                Db rw(path, util::sql::OpenOptions{.read_only = false, .create = false, .wal = false,
                                                    .busy_timeout_ms = 30000});
                // Opening alone need not touch the log; this read is what sets off the recovery.
                rw.scalar("SELECT 1 FROM sqlite_master LIMIT 1");
            }
            // The caller still gets a connection that cannot write. There is no second try: an
            // error after this goes to the caller.
            con = Db(path, ro);
        }
        return con;
    }
    Db con = open_writer(path);
    ready_writer(con);
    return con;
}

// Resolved as db_path resolves, but the plain file's owner is read through the
// connection that is then kept: one opening of the file, not two (each
// opening reads the copy's whole schema). A writer's schema runs only once
// the file is known to be this company's.
Db connect(std::string_view company, bool readonly) {
    const CopyFiles f = copy_files(data_dir(), company);
    std::error_code ec;
    // No owner check is needed here, as the hash in the file name already ties it to this company.
    if (fs::exists(f.hashed, ec)) return connect_path(f.hashed, readonly);
    // Neither file exists: a writer creates the plain one, and a reader gets the library's error
    // for a missing file.
    if (!fs::exists(f.plain, ec)) return connect_path(f.plain, readonly);
    // The reader goes through connect_path for its log recovery. The writer is only opened, since
    // running the schema now could alter another company's copy.
    Db con = readonly ? connect_path(f.plain, true) : open_writer(f.plain);
    if (owned_by_another(company_meta(con), company)) {
        // Closes the other company's file before the hashed one is opened. That file was absent a
        // moment ago, so a reader normally fails here as for any missing copy, while a writer
        // creates it.
        con = Db();
        return connect_path(f.hashed, readonly);
    }
    if (!readonly) ready_writer(con);
    return con;
}

void create_database(const fs::path& path) {
    std::error_code ec;
    // An error here is not reported by itself; without the folder, the opening below fails and
    // tells the caller.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // Nothing more to do with the connection: the schema and the migration are committed by the
    // time it is returned, and it closes at the end of the function.
    Db con = connect_path(path, false);
}

// ---- meta -----------------------------------------------------------------------

std::optional<std::string> get_meta(Db& con, std::string_view key) {
    auto st = con.prepare("SELECT value FROM meta WHERE key=?");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    // A null value reads as empty text, so nullopt is left to mean that the key is absent.
    if (st.is_null(0)) return std::string();
    return st.col_text(0);
}

std::string get_meta(Db& con, std::string_view key, std::string_view dflt) {
    auto v = get_meta(con, key);
    // The default stands in only for an absent key; a key stored empty comes back empty.
    return v ? *v : std::string(dflt);
}

// `con` must be open on the copy of this same company, since the path is worked out afresh from
// the name and not taken from the connection.
std::string copy_state(Db& con, std::string_view company) {
    std::string out;
    // The separator after each mark keeps "1" then "23" apart from "12" then "3"; an absent mark
    // leaves an empty place.
    for (const char* key : {"last_sync", "masters_written", "vouchers_written"}) out += get_meta(con, key, "") + '\x1f';
    const fs::path file = db_path(company);
    // In WAL mode a commit goes to the log first and may leave the main file untouched until a
    // checkpoint, so the stamps of both are needed.
    return out + file.string() + '\x1f' + util::stamps_text({file, fs::path(file).concat("-wal")});
}

std::string own_state(Db& con) {
    const std::string own = get_meta(con, "company_state", "");
    // A state stored as empty text is treated like a missing one, which is why the test is on the
    // text and not on the key.
    return own.empty() ? ledger_majority_state(con) : own;
}

std::string ledger_majority_state(Db& con) {
    // Groups by the text as stored, so "Gujarat" and "GUJARAT" are counted as two states.
    auto st = con.prepare(
        "SELECT state FROM ledgers WHERE TRIM(COALESCE(state,''))<>'' GROUP BY state ORDER BY COUNT(*) DESC LIMIT 1");
    return st.step() ? st.col_text(0) : std::string();
}

void set_meta(Db& con, std::string_view key, std::string_view value) {
    // Leaves the transaction open on purpose, so that several values and the rows they describe
    // can be committed together; closing without commit loses them all.
    begin(con);
    auto st = con.prepare("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)");
    st.args(key, value);
    st.run();
}
// Lets a string literal match exactly; with only the string_view and std::string forms the call
// would be ambiguous.
void set_meta(Db& con, std::string_view key, const char* value) { set_meta(con, key, std::string_view(value)); }
void set_meta(Db& con, std::string_view key, const std::string& value) { set_meta(con, key, std::string_view(value)); }
void set_meta(Db& con, std::string_view key, std::int64_t value) { set_meta(con, key, std::to_string(value)); }
// Without this form a plain int would fit the 64-bit and the double one equally well, and the call
// would not compile.
void set_meta(Db& con, std::string_view key, int value) { set_meta(con, key, std::to_string(value)); }
void set_meta(Db& con, std::string_view key, double value) { set_meta(con, key, meta_text(value)); }

void bump_meta(Db& con, std::string_view key) {
    begin(con);
    // Reads and writes in one statement, with ?1 bound once for both places. A stored "7" becomes
    // "8"; an absent key or a null value counts as '0' and becomes "1", and so does text that does
    // not start with a number. The outer CAST keeps the value as text, the form set_meta stores.
    auto st = con.prepare(
        "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, "
        "CAST(CAST(IFNULL((SELECT value FROM meta WHERE key = ?1), '0') AS INTEGER) + 1 AS TEXT))");
    st.bind(1, key);
    st.run();
}

std::string meta_text(double value) { return util::shortest(value); }

}  // namespace zandrel::store
