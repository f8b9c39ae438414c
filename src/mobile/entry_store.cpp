// The phone entry store (mobile_entries.db).
#include <cmath>
#include <limits>

#include "core/config.hpp"
#include "mobile/phone_entries.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/records_changed.hpp"

namespace zandrel::mobile {

namespace {

// The columns a row carries, in table order; `rev` last.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY, device_id TEXT, by_name TEXT, role TEXT, "
    "created TEXT, company TEXT, entry TEXT, status TEXT, message TEXT, vno TEXT, updated TEXT, "
    "approved_by TEXT, pushed INTEGER DEFAULT 0, rev INTEGER DEFAULT 0)";

// Keep in step with the names in entry_row: a column missing from this list is read there as null.
const char* const kColumns =
    "id, device_id, by_name, role, created, company, entry, status, message, vno, updated, approved_by, pushed, rev";

// "SELECT <the columns> FROM entries" and `rest`, appended piece by piece:
// GCC 12 misreads a chain of temporaries joined with "+" in an optimised
// build (a false -Warray-bounds).
std::string select_entries(std::string_view rest) {
    // `rest` must begin with a space, and it is SQL text: values belong in "?" parameters, not in
    // it.
    std::string sql = "SELECT ";
    sql += kColumns;
    sql += " FROM entries";
    sql += rest;
    return sql;
}

// The columns a caller may change through set_entry.
bool settable(const std::string& name) {
    // set_clause writes column names straight into the SQL, so this list is also what keeps other
    // text out of the statement. The id, sender, role and company stay as add_entry stored them.
    return name == "status" || name == "message" || name == "approved_by" || name == "entry";
}

// Turns a JSON value into what SQLite stores: true becomes 1, and an object or array becomes
// compact JSON text. An entry that is already a string is taken as finished JSON text and is not
// encoded a second time.
util::sql::Value column_value(const std::string& name, const Json& v) {
    if (v.is_null()) return nullptr;
    if (name == "entry" && !v.is_string()) return util::dump(v, util::kCompact);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return static_cast<std::int64_t>(v.get<std::int64_t>());
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
    return util::dump(v, util::kCompact);
}

Json text_or_null(const util::sql::Stmt& st, int i) {
    if (st.is_null(i)) return nullptr;
    return util::sql::to_json(st.col_value(i));
}

// The SET part and its values for set_entry / set_entry_if.
std::pair<std::string, std::vector<util::sql::Value>> set_clause(const Json& columns) {
    // {"message": "x"} gives "message=?, updated=?, pushed=0, rev=rev+1" with two values, "x" and
    // the present time. Callers append the values of their WHERE part after these, in the order of
    // the question marks.
    if (!columns.is_object()) throw std::invalid_argument("entry columns must be an object");
    std::string sql;
    std::vector<util::sql::Value> vals;
    for (auto it = columns.begin(); it != columns.end(); ++it) {
        const std::string& k = it.key();
        if (k == "updated" || k == "pushed" || k == "rev") continue;  // always set below
        if (!settable(k)) throw std::invalid_argument("not a changeable entry column: " + k);
        sql += k + "=?, ";
        vals.push_back(column_value(k, it.value()));
    }
    // Each change makes the row unpushed again and raises its counter, which is how mark_pushed
    // notices a change made while a push was under way. It also keeps the clause valid when no
    // column was given.
    sql += "updated=?, pushed=0, rev=rev+1";
    vals.push_back(now_iso());
    return {std::move(sql), std::move(vals)};
}

// 3 gives "?,?,?". 0 gives an empty string, so callers deal with an empty list before they get
// here.
std::string placeholders(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
}

}  // namespace

// ---- files and constants ------------------------------------------------------------------

fs::path db_file() { return data_dir() / "mobile_entries.db"; }
// One mutex for the whole process, created on first use. The functions that change rows hold it
// from opening the store until the write is done; the reading functions do not take it.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

const std::vector<std::string> kApprovers{"owner", "accountant"};

// ---- the entry store -----------------------------------------------------------------------

std::string now_iso() { return util::local_time_text("%Y-%m-%dT%H:%M:%S"); }

// Runs for every store operation and hands out a new connection. Folder and table are created when
// absent, so reading a store that does not exist yet finds no rows instead of failing.
Db open_store() {
    fs::create_directories(data_dir());
    Db con(db_file());
    con.exec(kCreate);
    // A store made before the change counter existed gets it.
    bool has_rev = false;
    // table_info gives one row per column, with the column's name at index 1.
    auto st = con.prepare("PRAGMA table_info(entries)");
    while (st.step())
        if (st.col_text(1) == "rev") has_rev = true;
    // SQLite refuses to add a column that already exists, hence the test. Rows from before then
    // count from 0, like new ones.
    if (!has_rev) con.exec("ALTER TABLE entries ADD COLUMN rev INTEGER DEFAULT 0");
    return con;
}

// Columns are found by name, so the order of the SELECT does not matter here.
Json entry_row(const util::sql::Stmt& st) {
    static const char* const names[] = {"id",      "device_id", "by_name", "role",    "created",
                                        "company", "entry",     "status",  "message", "vno",
                                        "updated", "approved_by", "pushed", "rev"};
    Json r = Json::object();
    for (const char* n : names) {
        int i = st.column_index(n);
        if (i < 0) {
            r[n] = nullptr;
            continue;
        }
        // Empty, unreadable or non-object text becomes {}, so callers can look up keys in "entry"
        // without testing its type first.
        if (std::string_view(n) == "entry") {
            Json e = Json::object();
            if (!st.is_null(i)) {
                std::string t = st.col_text(i);
                if (!t.empty()) {
                    Json p = util::parse_or_discarded(t);
                    if (!p.is_discarded() && p.is_object()) e = std::move(p);
                }
            }
            r[n] = std::move(e);
        } else if (std::string_view(n) == "pushed" || std::string_view(n) == "rev") {
            // A null counts as 0, so that push_status can read rev as a number.
            r[n] = st.is_null(i) ? Json(0) : Json(st.col_int(i));
        } else {
            r[n] = text_or_null(st, i);
        }
    }
    return r;
}

// Newest first. An empty status list or an empty device_id means no filter, so a caller that must
// restrict by device has to rule out an empty id itself, as phone_entries does. A negative limit
// means no limit in SQLite; run_pass_ passes -1 to get every approved entry.
Json list_entries(const std::vector<std::string>& status, const std::string& device_id, std::int64_t limit) {
    Db con = open_store();
    std::string sql = select_entries(" WHERE 1=1");
    std::vector<util::sql::Value> params;
    if (!status.empty()) {
        sql += " AND status IN (" + placeholders(status.size()) + ")";
        for (const auto& s : status) params.emplace_back(s);
    }
    if (!device_id.empty()) {
        sql += " AND device_id=?";
        params.emplace_back(device_id);
    }
    // created is compared as text, which is order of time for the form now_iso writes.
    sql += " ORDER BY created DESC LIMIT ?";
    params.emplace_back(limit);
    auto st = con.prepare(sql);
    st.bind_all(params);
    Json out = Json::array();
    while (st.step()) out.push_back(entry_row(st));
    return out;
}

Json get_entry(const std::string& eid) {
    Db con = open_store();
    auto st = con.prepare(select_entries(" WHERE id=?"));
    st.args(eid);
    if (st.step()) return entry_row(st);
    // Null means no such entry; decide tests for it.
    return nullptr;
}

// Returns false when the id is already stored and leaves that row untouched, so a message
// delivered twice cannot set a decided or posted entry back to waiting. pushed and rev take their
// default of 0, so a new row goes out with the next status push.
bool add_entry(const Json& row) {
    static const char* const cols[] = {"id",      "device_id", "by_name", "role", "created", "company",
                                       "entry",   "status",    "message", "vno",  "updated", "approved_by"};
    if (!row.is_object()) throw std::invalid_argument("entry row must be an object");
    std::vector<util::sql::Value> vals;
    for (const char* c : cols) {
        auto it = row.find(c);
        if (std::string_view(c) == "entry") {
            Json e = it == row.end() ? Json::object() : *it;
            vals.emplace_back(e.is_string() ? e.get<std::string>() : util::dump(e, util::kCompact));
        } else {
            vals.push_back(it == row.end() ? util::sql::Value(nullptr) : column_value(c, *it));
        }
    }
    std::lock_guard<std::mutex> g(store_lock());
    Db con = open_store();
    auto st = con.prepare(
        "INSERT OR IGNORE INTO entries (id, device_id, by_name, role, created, company, entry, status, message, vno, "
        "updated, approved_by) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    st.bind_all(vals);
    st.run();
    bool added = con.changes() > 0;
    // Only for a row really added; a repeated delivery changes nothing.
    if (added) util::records_changed();
    return added;
}

// Writes whatever the present status is, and an unknown id changes nothing without an error. Where
// the status matters, set_entry_if is the one to use. A column that may not be changed throws
// before the lock is taken.
void set_entry(const std::string& eid, const Json& columns) {
    auto [set, vals] = set_clause(columns);
    vals.emplace_back(eid);
    std::lock_guard<std::mutex> g(store_lock());
    Db con = open_store();
    auto st = con.prepare("UPDATE entries SET " + set + " WHERE id=?");
    st.bind_all(vals);
    st.run();
}

// Test and write are a single UPDATE, so no other change can come between them. If two decisions
// meet on a waiting entry, the first sets its status; the second then matches no row and gets
// false, as it would for an unknown id.
bool set_entry_if(const std::string& eid, const std::vector<std::string>& when_status, const Json& columns) {
    if (when_status.empty()) return false;
    auto [set, vals] = set_clause(columns);
    vals.emplace_back(eid);
    for (const auto& s : when_status) vals.emplace_back(s);
    std::lock_guard<std::mutex> g(store_lock());
    Db con = open_store();
    auto st = con.prepare("UPDATE entries SET " + set + " WHERE id=? AND status IN (" +
                          placeholders(when_status.size()) + ")");
    st.bind_all(vals);
    st.run();
    return con.changes() > 0;
}

// Marks a row only if it is still as it was sent. Sent at rev 4 and decided during the call, it is
// now at rev 5 with pushed=0: the update matches nothing and the next push carries the new state.
// Returns how many rows were marked.
int mark_pushed(const std::vector<std::pair<std::string, std::int64_t>>& sent) {
    if (sent.empty()) return 0;
    std::lock_guard<std::mutex> g(store_lock());
    Db con = open_store();
    util::sql::Transaction tx(con);
    auto st = con.prepare("UPDATE entries SET pushed=1 WHERE id=? AND rev=?");
    int n = 0;
    for (const auto& [id, rev] : sent) {
        // The statement is reused, and SQLite takes new values only after a reset.
        st.reset();
        st.args(id, rev);
        st.run();
        n += con.changes();
    }
    tx.commit();
    return n;
}

// Longest unchanged first, so rows beyond the limit get their turn in later pushes. updated has
// whole seconds only; rowid settles ties.
Json unpushed_entries(std::int64_t limit) {
    Db con = open_store();
    auto st = con.prepare(select_entries(" WHERE pushed=0 ORDER BY updated, rowid LIMIT ?"));
    st.args(limit);
    Json out = Json::array();
    while (st.step()) out.push_back(entry_row(st));
    return out;
}

Json count_by_status() {
    Db con = open_store();
    // A status without rows is absent from the result, and summary() fills in 0 for it. A null
    // status is counted under the empty key.
    auto st = con.prepare("SELECT status, COUNT(*) FROM entries GROUP BY status ORDER BY status");
    Json out = Json::object();
    while (st.step()) out[st.is_null(0) ? std::string() : st.col_text(0)] = st.col_int(1);
    return out;
}

const char* schema() { return kCreate; }

}  // namespace zandrel::mobile
