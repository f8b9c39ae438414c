// The phone entry store (mobile_entries.db) and the phone companion settings
// (mobile_settings.json).
#include <cmath>
#include <limits>

#include "core/config.hpp"
#include "mobile/phone_entries.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace {

std::mutex g_dir_mu;
std::optional<fs::path> g_dir;

// Serialises the read-modify-write of the settings file.
std::mutex g_settings_mu;

// The columns a row carries, in table order; `rev` last.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY, device_id TEXT, by_name TEXT, role TEXT, "
    "created TEXT, company TEXT, entry TEXT, status TEXT, message TEXT, vno TEXT, updated TEXT, "
    "approved_by TEXT, pushed INTEGER DEFAULT 0, rev INTEGER DEFAULT 0)";

const char* const kColumns =
    "id, device_id, by_name, role, created, company, entry, status, message, vno, updated, approved_by, pushed, rev";

// "SELECT <the columns> FROM entries" and `rest`, appended piece by piece:
// GCC 12 misreads a chain of temporaries joined with "+" in an optimised
// build (a false -Warray-bounds).
std::string select_entries(std::string_view rest) {
    std::string sql = "SELECT ";
    sql += kColumns;
    sql += " FROM entries";
    sql += rest;
    return sql;
}

// The columns a caller may change through set_entry.
bool settable(const std::string& name) {
    return name == "status" || name == "message" || name == "approved_by" || name == "entry";
}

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
    sql += "updated=?, pushed=0, rev=rev+1";
    vals.push_back(now_iso());
    return {std::move(sql), std::move(vals)};
}

std::string placeholders(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s;
}

// A whole number of an interval, or nullopt when the value holds none.
std::optional<std::int64_t> whole(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = util::trim(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        if (i >= t.size() || t.size() - i > 15) return std::nullopt;
        for (size_t j = i; j < t.size(); ++j)
            if (t[j] < '0' || t[j] > '9') return std::nullopt;
        return std::stoll(t);
    }
    return std::nullopt;
}

// The stored object, or nullopt when the file is missing, unreadable, not
// JSON or not an object.
std::optional<Json> read_stored(bool* exists_bad = nullptr) {
    auto text = util::read_file(SETTINGS_FILE());
    if (!text) return std::nullopt;
    Json j = util::parse_or_discarded(*text);
    if (j.is_discarded() || !j.is_object()) {
        if (exists_bad) *exists_bad = true;
        return std::nullopt;
    }
    return j;
}

Json settings_from(const std::optional<Json>& stored) {
    Json out = settings_defaults();
    if (!stored) return out;
    for (const auto& k : SETTINGS_KEYS()) {
        auto it = stored->find(k);
        if (it == stored->end()) continue;
        if (k == "snap_minutes" || k == "post_seconds") {
            if (auto w = whole(*it)) out[k] = *w;
        } else if (k == "companies") {
            out[k] = it->is_array() ? *it : Json(nullptr);
        } else {
            out[k] = *it;
        }
    }
    return out;
}

}  // namespace

// ---- files and constants ------------------------------------------------------------------

fs::path data_dir() {
    std::lock_guard<std::mutex> g(g_dir_mu);
    return g_dir ? *g_dir : config::data_dir();
}

void set_data_dir(const fs::path& dir) {
    std::lock_guard<std::mutex> g(g_dir_mu);
    if (dir.empty()) g_dir.reset();
    else g_dir = dir;
}

fs::path DB_FILE() { return data_dir() / "mobile_entries.db"; }
fs::path SETTINGS_FILE() { return data_dir() / "mobile_settings.json"; }

std::mutex& store_lock() {
    static std::mutex m;
    return m;
}

const std::vector<std::string>& APPROVERS() {
    static const std::vector<std::string> v{"owner", "accountant"};
    return v;
}

const std::vector<std::pair<std::string, std::string>>& KINDS() {
    static const std::vector<std::pair<std::string, std::string>> v{
        {"receipt", "Receipt"}, {"payment", "Payment"},         {"sales_order", "Sales Order"},
        {"sales", "Sales"},     {"purchase", "Purchase"},       {"journal", "Journal"},
        {"contra", "Contra"},   {"credit_note", "Credit Note"}, {"debit_note", "Debit Note"}};
    return v;
}
bool is_kind(std::string_view kind) {
    for (const auto& [k, b] : KINDS())
        if (k == kind) return true;
    return false;
}
const std::vector<std::string>& BUY_SIDE() {
    static const std::vector<std::string> v{"purchase", "debit_note"};
    return v;
}
bool is_buy_side(std::string_view kind) { return kind == "purchase" || kind == "debit_note"; }

// ---- the entry store -----------------------------------------------------------------------

std::string now_iso() { return util::local_time_text("%Y-%m-%dT%H:%M:%S"); }

Db open_store() {
    fs::create_directories(data_dir());
    Db con(DB_FILE());
    con.exec(kCreate);
    // A store made before the change counter existed gets it.
    bool has_rev = false;
    auto st = con.prepare("PRAGMA table_info(entries)");
    while (st.step())
        if (st.col_text(1) == "rev") has_rev = true;
    if (!has_rev) con.exec("ALTER TABLE entries ADD COLUMN rev INTEGER DEFAULT 0");
    return con;
}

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
            r[n] = st.is_null(i) ? Json(0) : Json(st.col_int(i));
        } else {
            r[n] = text_or_null(st, i);
        }
    }
    return r;
}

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
    return nullptr;
}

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
    return con.changes() > 0;
}

void set_entry(const std::string& eid, const Json& columns) {
    auto [set, vals] = set_clause(columns);
    vals.emplace_back(eid);
    std::lock_guard<std::mutex> g(store_lock());
    Db con = open_store();
    auto st = con.prepare("UPDATE entries SET " + set + " WHERE id=?");
    st.bind_all(vals);
    st.run();
}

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

int mark_pushed(const std::vector<std::pair<std::string, std::int64_t>>& sent) {
    if (sent.empty()) return 0;
    std::lock_guard<std::mutex> g(store_lock());
    Db con = open_store();
    util::sql::Transaction tx(con);
    auto st = con.prepare("UPDATE entries SET pushed=1 WHERE id=? AND rev=?");
    int n = 0;
    for (const auto& [id, rev] : sent) {
        st.reset();
        st.args(id, rev);
        st.run();
        n += con.changes();
    }
    tx.commit();
    return n;
}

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
    auto st = con.prepare("SELECT status, COUNT(*) FROM entries GROUP BY status ORDER BY status");
    Json out = Json::object();
    while (st.step()) out[st.is_null(0) ? std::string() : st.col_text(0)] = st.col_int(1);
    return out;
}

// ---- settings -----------------------------------------------------------------------------------

const std::vector<std::string>& SETTINGS_KEYS() {
    static const std::vector<std::string> v{"enabled", "owner_auto", "company",      "state",        "gst",
                                            "vtypes",  "ledgers",    "snap_minutes", "post_seconds", "companies"};
    return v;
}

Json settings_defaults() {
    Json s = Json::object();
    s["enabled"] = true;
    s["owner_auto"] = true;
    s["company"] = "";
    s["state"] = "";
    s["gst"] = Json::object();
    s["vtypes"] = Json::object();
    s["ledgers"] = Json::object();
    s["snap_minutes"] = 15;
    s["post_seconds"] = 20;
    s["companies"] = nullptr;
    return s;
}

Json settings() { return settings_from(read_stored()); }

Json save_settings(const Json& changes) {
    std::lock_guard<std::mutex> g(g_settings_mu);
    bool bad = false;
    auto stored = read_stored(&bad);
    Json rec = settings_from(stored);
    if (changes.is_object())
        for (const auto& k : SETTINGS_KEYS())
            if (auto it = changes.find(k); it != changes.end()) rec[k] = *it;
    fs::create_directories(data_dir());
    // A file that exists but does not parse is kept, not written over.
    if (bad) util::keep_aside(SETTINGS_FILE());
    util::write_json_state(SETTINGS_FILE(), rec);
    return rec;
}

Json settings_for(const std::string& comp, const std::string& main) {
    Json s = settings();
    if (!comp.empty() && !main.empty() && util::lower(comp) != util::lower(main)) {
        s["state"] = "";
        s["gst"] = Json::object();
        s["vtypes"] = Json::object();
        s["ledgers"] = Json::object();
    }
    return s;
}

bool flag(const Json& s, const char* key) {
    if (!s.is_object()) return false;
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return false;
    const Json& v = *it;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string t = util::lower(util::trim(v.get<std::string>()));
        return !(t.empty() || t == "no" || t == "false" || t == "off" || t == "0");
    }
    return !v.empty();
}

Json mapping(const Json& s, const char* key) {
    if (!s.is_object()) return Json::object();
    auto it = s.find(key);
    return it != s.end() && it->is_object() ? *it : Json::object();
}

}  // namespace zandrel::mobile
