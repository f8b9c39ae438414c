/*
 * Keeps the reminder queue, the settings of each party and the run log in an SQLite database, and
 * holds the text helpers that clean values on their way in and out. The functions that open the
 * store themselves get a new connection with the tables in place, while the history look-up runs
 * on the connection its caller passes. Settings travel as JSON: a change is checked field by
 * field, turned into SQL values and written in one transaction under the store lock.
 */
#include <cmath>

#include "receivables/business.hpp"
#include "reminders/autoremind.hpp"
#include "util/sql_schema.hpp"
#include "util/dates.hpp"
#include "util/json_bounded.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {

// Every statement creates its table or index only when missing, so running
// the script on each open costs a schema look-up and nothing else.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS queue (id TEXT PRIMARY KEY, company TEXT, party TEXT, stage TEXT, stage_label TEXT, "
    "anchor TEXT, run_day TEXT, overdue_days INTEGER, amount REAL, total REAL, bills TEXT, subject TEXT, "
    "message TEXT, email TEXT, mobile TEXT, want_email INTEGER, want_wa INTEGER, email_status TEXT, "
    "wa_status TEXT, status TEXT, note TEXT, statement INTEGER, alert INTEGER DEFAULT 0, created TEXT, "
    "updated TEXT, decided_by TEXT, decided_at TEXT, sent_at TEXT, tries INTEGER DEFAULT 0);\n"
    "CREATE INDEX IF NOT EXISTS q_party ON queue(company, party);\n"
    "CREATE INDEX IF NOT EXISTS q_status ON queue(status);\n"
    "CREATE TABLE IF NOT EXISTS party_state (company TEXT, party TEXT, paused INTEGER DEFAULT 0, "
    "snooze_until TEXT, note TEXT, credit_days INTEGER, email TEXT, mobile TEXT, updated TEXT, "
    "PRIMARY KEY (company, party));\n"
    "CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT, day TEXT, kind TEXT, "
    "summary TEXT);\n";

// The order of the tests matters: is_number() is also true for integers, so integers are taken
// first and keep their exact value. Arrays and objects are stored as their JSON text.
util::sql::Value sql_value(const Json& v) {
    if (v.is_null()) return nullptr;
    if (v.is_boolean()) return std::int64_t{v.get<bool>() ? 1 : 0};
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return util::dump(v);
}

bool is_blank_sep(char32_t c) { return c == U',' || c == U';' || util::is_space_cp(c); }

// A piece of an address list that mail can go to: the one test of the mail sender.
bool address_like(const std::string& a) { return util::smtp::is_address(a); }

}  // namespace

// Recursive, so a thread that already holds it can call set_party without blocking itself. The
// static is built on first use, which the language makes safe between threads.
std::recursive_mutex& store_lock() {
    static std::recursive_mutex m;
    return m;
}

util::sql::Db open_store() {
    util::sql::OpenOptions o;
    o.wal = false;
    util::sql::Db db(db_file(), o);
    util::sql::make_tables(db, kSchema);
    return db;
}

// The bills column holds JSON text and leaves here parsed; null or empty text becomes an empty
// array. A row selected without that column passes unchanged.
Json reminder_row(const util::sql::Stmt& st) {
    Json r = st.row_json();
    if (r.contains("bills")) {
        std::string t = r["bills"].is_string() ? r["bills"].get<std::string>() : "";
        r["bills"] = util::parse_json(t.empty() ? std::string("[]") : t);
    }
    return r;
}

Json party_states(const std::string& company) {
    auto db = open_store();
    auto st = db.prepare("SELECT * FROM party_state WHERE company=?");
    st.bind(1, company);
    Json out = Json::object();
    while (st.step()) {
        Json r = st.row_json();
        // The name is taken out before the row is moved into the result on the next line.
        std::string party = python_text_if_truthy(r["party"]);
        out[party] = std::move(r);
    }
    return out;
}

// Only the first ten characters count, so "2026-05-31T09:00" is kept as "2026-05-31". The error
// quotes the whole value as it was given.
std::string snooze_date(const Json& v) {
    std::string t = util::cp_cut(python_text_if_truthy(v), 10);
    if (!util::parse_iso(t)) throw ValidationError("'" + python_text_if_truthy(v) + "' is not a date like 2026-05-31");
    return t;
}

// All fields are checked before the lock is taken and the database opened, so a refused value
// leaves the earlier settings as they were. Keys outside the list are dropped without an error.
// The party's row is made even when no field is kept, and "updated" then stays unset.
Json set_party(const std::string& company, const std::string& party, const Json& fields) {
    static const char* const kFields[] = {"paused", "snooze_until", "note", "credit_days", "email", "mobile"};
    std::vector<std::pair<std::string, util::sql::Value>> kept;
    if (fields.is_object()) {
        for (const auto& [k, v] : fields.items()) {
            const char* name = nullptr;
            for (const char* f : kFields)
                if (k == f) name = f;
            if (!name) continue;
            std::string key = name;
            util::sql::Value val;
            if (key == "snooze_until") {
                // Null and "" end a snooze and are stored as they are; snooze_date would take them
                // for a bad date.
                bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
                val = empty ? sql_value(v) : util::sql::Value(snooze_date(v));
            } else if (key == "credit_days") {
                if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
                    val = nullptr;
                } else {
                    auto d = finite_number(v);
                    if (!d) throw ValidationError("Credit days must be a number, not '" + python_text_if_truthy(v) + "'");
                    // The fraction is cut and the result held between 0 and 365: 45.9 gives 45, -3
                    // gives 0 and 400 gives 365. Limiting before the cast keeps the conversion
                    // within the integer's range.
                    val = static_cast<std::int64_t>(std::max(0.0, std::min(365.0, std::trunc(*d))));
                }
            } else if (key == "paused") {
                val = std::int64_t{truthy(v) ? 1 : 0};
            } else if (key == "email") {
                std::string e = util::cp_cut(util::trim(python_text_if_truthy(v)), 200);
                // The text may list several addresses and each piece must pass. Empty text has no
                // pieces, so it clears the address.
                for (const auto& a : emails(Json(e)))
                    if (!address_like(a)) throw ValidationError("'" + a + "' is not an email address");
                val = e;
            } else if (key == "mobile") {
                std::string m = util::cp_cut(util::trim(python_text_if_truthy(v)), 40);
                // The cleaned form serves only as the test; what is stored is the trimmed text.
                // Empty text clears the number.
                if (!m.empty() && business::clean_mobile(m).empty())
                    throw ValidationError("'" + m + "' is not a mobile number");
                val = m;
            } else {  // note: as typed
                val = sql_value(v);
            }
            kept.emplace_back(key, std::move(val));
        }
    }

    // Declared before the connection and the transaction, so both are gone before the lock is
    // released.
    std::lock_guard<std::recursive_mutex> guard(store_lock());
    auto db = open_store();
    util::sql::Transaction tx(db);
    // Makes sure there is a row for the UPDATE to match; an existing row keeps its settings.
    db.prepare("INSERT OR IGNORE INTO party_state (company, party) VALUES (?,?)").args(company, party).run();
    if (!kept.empty()) {
        // Column names come only from the fixed list above.
        std::string sql = "UPDATE party_state SET ";
        // Two kept fields, paused and note, give "paused=?, note=?" and then ", updated=?" from
        // the next line.
        for (size_t i = 0; i < kept.size(); ++i) sql += (i ? ", " : "") + kept[i].first + "=?";
        sql += ", updated=? WHERE company=? AND party=?";
        auto st = db.prepare(sql);
        int i = 0;
        for (const auto& [k, v] : kept) st.bind(++i, v);
        // After the loop i equals the number of kept fields; with two of them, updated is
        // parameter 3, company 4 and party 5.
        st.bind(i + 1, now_text());
        st.bind(i + 2, company);
        st.bind(i + 3, party);
        st.run();
    }
    tx.commit();
    return Json{{"ok", true}};
}

// Selects only reminders that were approved, done or skipped. The order of the rows is not fixed.
const char* const kHistorySql =
    "SELECT stage, anchor, status, decided_at FROM queue\n"
    "WHERE company=? AND party=? AND status IN ('approved','done','skipped')";

// Needs a statement prepared from kHistorySql. The reset comes first so that one statement can
// serve many parties in turn.
Json history_with(util::sql::Stmt& st, const std::string& company, const std::string& party) {
    st.reset();
    st.args(company, party);
    Json out = Json::array();
    while (st.step()) out.push_back(st.row_json());
    return out;
}

Json history(util::sql::Db& qcon, const std::string& company, const std::string& party) {
    auto st = qcon.prepare(kHistorySql);
    return history_with(st, company, party);
}

std::string today_text() { return util::local_time_text("%Y-%m-%d"); }

// Text that does not start with a date is returned unchanged, and an empty value gives "".
std::string dmy(const Json& iso) {
    std::string t = python_text_if_truthy(iso);
    if (t.empty()) return "";
    if (auto d = util::parse_iso(util::cp_cut(t, 10))) return util::to_dmy(*d);
    return t;
}

// Splits at commas, semicolons and white space; a run of them makes no empty piece, so ", a;; b"
// gives "a" and "b". The pieces are not checked here.
std::vector<std::string> emails(const Json& s) {
    std::vector<std::string> out;
    std::string cur;
    util::for_each_codepoint(python_text_if_truthy(s), [&](char32_t c) {
        if (is_blank_sep(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no defined content, so it is emptied before the next piece
            // is gathered.
            cur.clear();
        } else {
            util::append_utf8(cur, c);
        }
        return true;
    });
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

const char* schema() { return kSchema; }

}  // namespace zandrel::autoremind
