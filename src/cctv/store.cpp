// The change watch's store: cctv.sqlite (schema, the by_user column, company
// marks, the event writer), its settings file and the small texts of its
// lines (time stamps, dates for people, rupee amounts).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "cctv/cctv.hpp"
#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "tally/tally_client.hpp"
#include "util/sql_schema.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/json_read.hpp"

namespace zandrel::cctv {

namespace {

core::DataFolder& data_folder() {
    static core::DataFolder folder;
    return folder;
}

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS snap (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
    "PRIMARY KEY (company, guid));"
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT, at TEXT, kind TEXT, "
    "risk TEXT, guid TEXT, vdate TEXT, vtype TEXT, vno TEXT, party TEXT, amount REAL, title TEXT, details TEXT, "
    "seen INTEGER DEFAULT 0, seen_by TEXT, seen_note TEXT, seen_at TEXT, by_user TEXT);"
    "CREATE INDEX IF NOT EXISTS ev_co ON events(company, at);"
    "CREATE TABLE IF NOT EXISTS meta (company TEXT, key TEXT, value TEXT, PRIMARY KEY (company, key));"
    // Every run reads the (GUID, alteration id) index of a company's pictures:
    // from this index alone, without the pictures' text.
    "CREATE INDEX IF NOT EXISTS snap_ids ON snap(company, guid, alter_id);";

[[noreturn]] void bad_days() { throw ValidationError("Back-dated after (days) must be a number"); }

// float(value), then the whole part, held between 0 and 365.
int clamp_days(const Json& v) {
    // 7.9 gives 7, -4 gives 0, 1000 gives 365 and true gives 1. Null, arrays, objects and text
    // that is no number throw.
    double d = 0;
    if (v.is_boolean()) d = v.get<bool>() ? 1 : 0;
    else if (v.is_number()) d = v.get<double>();
    else if (v.is_string()) {
        auto p = util::parse_double(v.get<std::string>());
        if (!p) bad_days();
        d = *p;
    } else
        bad_days();
    // Before the cast: NaN would slip past both bounds, and casting it to int is undefined.
    // Infinity throws too, instead of becoming 365.
    if (!std::isfinite(d)) bad_days();
    d = std::trunc(d);
    if (d < 0) return 0;
    if (d > 365) return 365;
    return static_cast<int>(d);
}

}  // namespace

// ---- files -----------------------------------------------------------------------

fs::path data_dir() { return data_folder().get(); }

void set_data_dir(const fs::path& dir) { data_folder().set(dir); }

fs::path db_file() { return data_dir() / "cctv.sqlite"; }
fs::path settings_file() { return data_dir() / "cctv_settings.json"; }

// Recursive, so a thread that holds it can enter a function that takes it again.
std::recursive_mutex& module_lock() {
    static std::recursive_mutex m;
    return m;
}

// ---- observations behind a sync ------------------------------------------------

namespace {
struct Announced {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
};
Announced& announced() {
    static Announced a;
    return a;
}
// Counts one observation for as long as the object lives. Copying is off because a copy would be
// subtracted without having been added.
struct Observing {
    Observing() {
        std::lock_guard lk(announced().mu);
        ++announced().running;
    }
    ~Observing() {
        Announced& a = announced();
        {
            // The lock ends before notify_all(), so a woken waiter needn't queue for mu behind
            // this thread.
            std::lock_guard lk(a.mu);
            --a.running;
        }
        a.cv.notify_all();
    }
    Observing(const Observing&) = delete;
    Observing& operator=(const Observing&) = delete;
};
}  // namespace

// The count falls when the last copy of the pointer goes. Take it before the work is handed to
// another thread, or a waiter may see 0 in between.
std::shared_ptr<void> announce_observation() { return std::make_shared<Observing>(); }

// Gives up after 30 seconds and doesn't say so: a return is no proof that the count is 0. A thread
// that holds an announcement itself would sit out the full time.
void wait_for_observations() {
    Announced& a = announced();
    std::unique_lock lk(a.mu);
    a.cv.wait_for(lk, std::chrono::seconds(30), [&] { return a.running == 0; });
}

// ---- settings ------------------------------------------------------------------

const std::vector<std::string> kUserCandidates = {"EnteredBy", "AlteredBy", "LastAlteredBy",
                                                  "ModifiedBy", "UpdatedBy", "CreatedBy"};

// Its keys are the list of known settings: the functions below copy over just the keys found here,
// so a new setting has to start here.
const Json kDefaults = [] {
    Json d = Json::object();
    d["enabled"] = true;
    d["backdate_days"] = 3;
    d["lock_date"] = "";
    d["below_cost"] = true;
    d["narration"] = true;
    d["user_fields"] = Json{{"entered", "EnteredBy"}, {"altered", ""}};
    return d;
}();

// A file that is missing or holds no JSON object gives the defaults. Stored values pass through
// unchecked, which is why the readers in detail test types again. user_fields is replaced whole,
// not merged key by key.
Json settings() {
    Json stored = Json::object();
    if (auto text = util::read_file(settings_file())) {
        Json j = util::parse_or_discarded(*text);
        if (j.is_object()) stored = std::move(j);
    }
    Json out = kDefaults;
    for (auto& [k, v] : out.items())
        if (stored.contains(k)) v = stored[k];
    return out;
}

Json save_settings(const Json& changes) {
    Json s = settings();
    if (changes.is_object())
        for (auto& [k, v] : s.items())
            if (changes.contains(k)) v = changes[k];
    // Checked before the write, so a ValidationError leaves the file as it was.
    s = checked_settings(s);
    util::write_atomic(settings_file(), util::dump(s, util::JsonStyle{1, true, true}));
    return s;
}

// Starts from the defaults, so unknown keys fall away and missing ones are filled. Bad days, field
// names or dates throw; nothing is saved here.
Json checked_settings(const Json& record) {
    Json s = kDefaults;
    if (record.is_object())
        for (auto& [k, v] : s.items())
            if (record.contains(k)) v = record[k];

    for (const char* k : {"enabled", "below_cost", "narration"}) s[k] = util::truthy(s[k]);
    s["backdate_days"] = clamp_days(s["backdate_days"]);

    // Anything but an object counts as no names. The record is rebuilt with just these two keys,
    // and an empty name is accepted.
    Json uf = s["user_fields"].is_object() ? s["user_fields"] : Json::object();
    Json fields = Json::object();
    for (const char* k : {"entered", "altered"}) {
        std::string name;
        if (uf.contains(k) && util::truthy(uf[k])) name = util::cp_cut(util::python_text(uf[k]), 40);
        // The names go into Tally's request as they are: only field names.
        if (!name.empty() && !tally::is_field_name(name))
            throw ValidationError("User name field '" + name +
                                  "' is not a Tally field name (a letter, then letters, digits or _)");
        fields[k] = name;
    }
    s["user_fields"] = fields;

    std::string lock = util::truthy(s["lock_date"]) ? util::python_text(s["lock_date"]) : "";
    // Ten characters hold YYYY-MM-DD, so 2024-03-31T10:00 becomes 2024-03-31. Trimming first keeps
    // leading blanks from using them up. Empty text is accepted.
    lock = util::cp_cut(util::trim(lock), 10);
    if (!lock.empty() && !util::parse_iso(lock))
        throw ValidationError("Lock date must be a date like 2024-03-31, not '" + lock + "'");
    s["lock_date"] = lock;
    return s;
}

// ---- texts ---------------------------------------------------------------------

namespace detail {


// settings() hands on stored values unchecked, so an unreadable one falls back to 3 here instead
// of throwing. Keep it equal to the value in kDefaults.
int backdate_days(const Json& s) {
    try {
        return clamp_days(s.value("backdate_days", Json(3)));
    } catch (const ValidationError&) {
        return 3;
    }
}

std::string lock_date(const Json& s) {
    const Json& v = s.contains("lock_date") ? s["lock_date"] : Json();
    return v.is_string() ? v.get<std::string>() : "";
}

std::pair<std::string, std::string> user_fields(const Json& s) {
    std::pair<std::string, std::string> out;
    if (!s.contains("user_fields") || !s["user_fields"].is_object()) return out;
    const Json& uf = s["user_fields"];
    auto get = [&](const char* k) {
        return uf.contains(k) && uf[k].is_string() ? uf[k].get<std::string>() : std::string();
    };
    return {get("entered"), get("altered")};
}

// The local time that many 24-hour steps ago, or ahead for negative days. Across a clock change
// the hour shifts, as these aren't calendar days.
std::string bound_text(int days) {
    // A century either way is already beyond any event; more would overflow the clock.
    days = std::clamp(days, -36500, 36500);
    return util::local_time_text("%Y-%m-%dT%H:%M:%S", util::now() - std::chrono::hours(24) * days);
}

// Looks at the first ten characters, so a time after the date is dropped. Text that is no date
// comes back whole.
std::string dmy(std::string_view iso) {
    if (auto d = util::parse_iso(iso.substr(0, 10))) return util::to_dmy(*d);
    return std::string(iso);
}

std::string qty_text(double q) { return util::general(q, 6); }

// ---- the database --------------------------------------------------------------

Db db() {
    // SQLite's default page: after a sync the pictures rewritten are spread
    // over the whole store, about one to a page, and each page goes through
    // the log and into the file again; a store made with larger pages keeps
    // them.
    Db con(db_file(), util::sql::OpenOptions{.page_size = 4096});
    util::sql::make_tables(con, kSchema.data());
    // A store made before the column existed gets it, last as in a new one.
    bool has = false;
    // table_info gives a row per column, with the name in column 1. The loop reads to the end, so
    // no cursor is left in mid-read when ALTER TABLE runs.
    auto st = con.prepare("PRAGMA table_info(events)");
    while (st.step())
        if (st.col_text(1) == "by_user") has = true;
    if (!has) con.exec("ALTER TABLE events ADD COLUMN by_user TEXT");
    return con;
}

// A missing row and a null value both give nullopt; empty text is a value.
std::optional<std::string> meta(Db& con, const std::string& company, const std::string& key) {
    auto st = con.prepare("SELECT value FROM meta WHERE company=? AND key=?");
    st.args(company, key);
    if (!st.step()) return std::nullopt;
    return st.is_null(0) ? std::nullopt : std::optional<std::string>(st.col_text(0));
}

void meta(Db& con, const std::string& company, const std::string& key, const std::string& val) {
    con.prepare("INSERT OR REPLACE INTO meta VALUES (?,?,?)").args(company, key, val).run();
}

// For a caller that writes many events: prepared once, then passed to event() each time. Columns
// not named take their defaults, so seen starts at 0 and by_user at null.
util::sql::Stmt event_insert(Db& con) {
    return con.prepare(
        "INSERT INTO events (company, at, kind, risk, guid, vdate, vtype, vno, party, amount, title, details) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
}

void event(util::sql::Stmt& st, const std::string& company, const std::string& kind, const std::string& risk,
           const std::optional<std::string>& guid, const VoucherPicture* p, const std::string& title,
           const std::vector<std::string>& lines, const std::string& now) {
    // SQLite refuses to bind to a statement that has run and not been reset.
    st.reset();
    st.args(company, now, kind, risk);
    st.bind(5, guid);
    if (p) {
        st.bind(6, p->date).bind(7, p->vtype).bind(8, p->vno).bind(9, p->party).bind(10, p->amount);
    } else {
        // Set to null outright: sqlite3_reset() keeps old bindings, and the last voucher's fields
        // would go into this row.
        for (int i = 6; i <= 10; ++i) st.bind(i, nullptr);
    }
    st.bind(11, title);
    st.bind(12, util::dump(Json(lines)));
    st.run();
}

void event(Db& con, const std::string& company, const std::string& kind, const std::string& risk,
           const std::optional<std::string>& guid, const VoucherPicture* p, const std::string& title,
           const std::vector<std::string>& lines, const std::string& now) {
    auto st = event_insert(con);
    event(st, company, kind, risk, guid, p, title, lines, now);
}

}  // namespace detail

void forget_company(const std::string& company) {
    try {
        Db con = detail::db();
        // Pictures and marks go together or not at all: if a step throws, con closes and SQLite
        // rolls the open transaction back. Rows in events stay.
        con.exec("BEGIN IMMEDIATE");
        con.prepare("DELETE FROM snap WHERE company=?").args(company).run();
        con.prepare("DELETE FROM meta WHERE company=?").args(company).run();
        con.exec("COMMIT");
    } catch (const std::exception&) {
        // The removal goes on: at worst the next observation of a company of
        // this name compares with old pictures.
    }
}

// A literal, so its text ends in a zero byte.
const char* schema() { return kSchema.data(); }

}  // namespace zandrel::cctv
