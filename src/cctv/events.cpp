// The read side of the change watch and its one write by people: event lists,
// user names, counts, review marks and the bookkeeping alert.
#include <cmath>
#include <mutex>

#include "cctv/cctv.hpp"
#include "util/errors.hpp"
#include "util/json_bounded.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/records_changed.hpp"

namespace zandrel::cctv {

namespace {

// An event id as int() would read it; ValidationError otherwise.
std::int64_t event_id(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // A JSON boolean counts as a number here, so true names event 1 and false event 0.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The fraction is dropped toward zero: 7.9 gives 7 and -7.9 gives -7. NaN and infinity
        // have no whole part, so they fall through to the throw.
        if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = util::trim(v.get<std::string>());
        std::string_view digits = t;
        bool neg = false;
        // One leading sign is taken off before the digits are parsed: " -12 " is trimmed to "-12",
        // leaving "12" with neg set. A sign alone leaves nothing and is refused below.
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            neg = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // The upper limit keeps both the cast and the negation within int64; a larger number is
        // refused rather than wrapped.
        if (auto n = util::parse_unsigned_any_script(digits); n && !digits.empty() && *n <= INT64_MAX)
            return neg ? -static_cast<std::int64_t>(*n) : static_cast<std::int64_t>(*n);
    }
    throw ValidationError("Event id must be a whole number, not " + util::dump(v));
}

}  // namespace

// Each filter that is set adds one condition and one parameter. The placeholders are positional,
// so a new filter must append to both in the same step, and LIMIT must stay last.
Json events(const EventQuery& q) {
    wait_for_observations();
    // A reload event only notes that a new starting picture was taken, so it is kept out of the
    // list, even when q.kind asks for it.
    std::string sql = "SELECT * FROM events WHERE kind<>'reload'";
    std::vector<util::sql::Value> params;
    if (!q.user.empty()) {
        sql += " AND by_user=?";
        params.emplace_back(q.user);
    }
    if (!q.company.empty()) {
        sql += " AND company=?";
        params.emplace_back(q.company);
    }
    // Zero days means no lower time bound.
    if (q.days != 0) {
        sql += " AND at>=?";
        params.emplace_back(detail::bound_text(q.days));
    }
    if (!q.kind.empty()) {
        sql += " AND kind=?";
        params.emplace_back(q.kind);
    }
    if (!q.risk.empty()) {
        sql += " AND risk=?";
        params.emplace_back(q.risk);
    }
    if (q.only_open) sql += " AND seen=0";
    // Events written by one observation share the same time, so the id decides their order and
    // keeps it stable.
    sql += " ORDER BY at DESC, id DESC LIMIT ?";
    params.emplace_back(static_cast<std::int64_t>(q.limit));

    Json out = Json::array();
    Db con = detail::db();
    auto st = con.prepare(sql);
    st.bind_all(params);
    while (st.step()) {
        Json row = st.row_json();
        const Json& d = row["details"];
        std::string text = d.is_string() ? d.get<std::string>() : "";
        // The details column holds JSON text. It is handed out parsed, and as an empty list when
        // the column is null or empty.
        Json lines = text.empty() ? Json::array() : util::parse_json(text);
        row["details"] = std::move(lines);
        out.push_back(std::move(row));
    }
    return out;
}

// Sets party_line on each event to the party's own ledger amount in the voucher's stored picture.
// That picture is the current one, not the one at the time of the event, and a deleted voucher's
// picture is removed with its event, so such events normally get null.
void add_party_lines(Json& events) {
    Db con = detail::db();
    auto st = con.prepare("SELECT data FROM snap WHERE company=? AND guid=?");
    for (Json& ev : events) {
        Json line;  // null: no side known
        const std::string party = ev.value("party", Json()).is_string() ? ev["party"].get<std::string>() : "";
        const Json& guid = ev.value("guid", Json());
        if (!party.empty() && guid.is_string()) {
            // The one statement serves every event, so it must be reset before new values are
            // bound.
            st.reset();
            st.args(ev.value("company", Json()).is_string() ? ev["company"].get<std::string>() : "", guid.get<std::string>());
            if (st.step()) {
                if (auto pic = VoucherPicture::parse(st.col_text(0)))
                    for (const auto& [ledger, amount] : pic->ledgers)
                        if (ledger == party) line = amount;
            }
        }
        ev["party_line"] = std::move(line);
    }
}

std::vector<std::string> users(int days) {
    wait_for_observations();
    std::vector<std::string> out;
    Db con = detail::db();
    // Events whose user name was never filled in are left out, whether the column is empty or
    // null.
    auto st = con.prepare("SELECT DISTINCT by_user FROM events WHERE by_user<>'' AND at>=? ORDER BY by_user");
    st.args(detail::bound_text(days));
    while (st.step()) out.push_back(st.col_text(0));
    return out;
}

Json summary(const std::string& company, int days) {
    wait_for_observations();
    const std::string bound = detail::bound_text(days);
    Db con = detail::db();
    // Rows come back split by risk and seen as well, so one kind can span several rows; the loop
    // below adds them together.
    std::string sql = "SELECT kind, risk, seen, COUNT(*) FROM events WHERE kind<>'reload' AND at>=?";
    std::vector<util::sql::Value> params = {bound};
    if (!company.empty()) {
        sql += " AND company=?";
        params.emplace_back(company);
    }
    sql += " GROUP BY kind, risk, seen";
    std::vector<std::pair<std::string, std::int64_t>> rows;
    {
        auto st = con.prepare(sql);
        st.bind_all(params);
        while (st.step()) rows.emplace_back(st.is_null(0) ? std::string() : st.col_text(0), st.col_int(3));
    }
    // The open counts have no time bound: an unreviewed event older than `days` still counts here,
    // though not in the totals by kind.
    std::string open_sql = "SELECT COUNT(*) FROM events WHERE seen=0 AND kind<>'reload' AND risk IN ('high','medium')";
    std::vector<util::sql::Value> open_params;
    if (!company.empty()) {
        open_sql += " AND company=?";
        open_params.emplace_back(company);
    }
    // Both counts bind the same open_params, so the two texts must keep the same placeholders.
    auto count = [&](const std::string& text) {
        auto v = con.scalar(text, open_params);
        return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
    };
    const std::int64_t open = count(open_sql);
    // The text replaced must match open_sql letter for letter. If the risk list there is reworded
    // and this is not, nothing is replaced and open_high equals open.
    const std::int64_t open_high = count(util::replace_all(open_sql, "IN ('high','medium')", "='high'"));

    Json out = Json::object();
    // These keys are present even at zero; a kind not listed here gets its own key when it is met.
    // With 3 changed and 2 deleted events, total is 5.
    for (const char* k : {"changed", "deleted", "backdated", "cancelled", "below_cost", "total"}) out[k] = 0;
    for (const auto& [kind, n] : rows) {
        out[kind] = (out.contains(kind) ? out[kind].get<std::int64_t>() : 0) + n;
        out["total"] = out["total"].get<std::int64_t>() + n;
    }
    out["open"] = open;
    out["open_high"] = open_high;
    return out;
}

// Null ids mark nothing and still return ok with done 0.
Json mark_seen(const Json& ids, const std::string& who, const std::string& note) {
    // Every id is read before anything is marked: one bad id marks nothing.
    std::vector<std::int64_t> list;
    if (ids.is_array())
        for (const auto& v : ids) list.push_back(event_id(v));
    else if (!ids.is_null())
        throw ValidationError("ids must be a list of event ids");
    const std::string cut = util::cp_cut(note, 300);

    std::lock_guard guard(module_lock());
    Db con = detail::db();
    std::int64_t done = 0;
    // The write lock is taken at the start, so the marks go in together or not at all.
    con.exec("BEGIN IMMEDIATE");
    try {
        // Only unseen events are touched, so an earlier reviewer's name, note and time stay. An id
        // listed twice, or one that does not exist, adds nothing to done: [7, 7] gives 1 at most.
        auto st = con.prepare("UPDATE events SET seen=1, seen_by=?, seen_note=?, seen_at=? WHERE id=? AND seen=0");
        for (std::int64_t id : list) {
            st.reset();
            st.args(who, cut, detail::now_text(), id).run();
            done += con.changes();
        }
        con.exec("COMMIT");
    } catch (...) {
        try {
            con.exec("ROLLBACK");
        } catch (...) {
            // The failure that got us here is thrown on; a failed rollback
            // must not replace it, and SQLite ends the transaction anyway.
        }
        throw;
    }
    // Told only after the commit, and only when a mark was really made.
    if (done > 0) util::records_changed();
    Json out = Json::object();
    out["ok"] = true;
    out["done"] = done;
    return out;
}

Json Alert::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["severity"] = severity;
    j["title"] = title;
    j["detail"] = detail;
    j["count"] = count;
    j["columns"] = columns;
    j["rows"] = rows;
    j["link"] = link;
    return j;
}

// Built from the open events of the last seven days. Low-risk events are passed over, and a single
// high-risk one makes the whole alert critical.
Alert alert(const std::string& company) {
    EventQuery q;
    q.company = company;
    q.days = 7;
    q.only_open = true;
    Json evs = events(q);
    Alert a;
    a.title = "Tally CCTV: entries changed / deleted";
    a.detail = "Old entries were changed or deleted, or entered back-dated. Check them on the Tally CCTV page.";
    a.columns = {"when", "what", "party", "amount", "voucher date"};
    bool high = false;
    for (const auto& e : evs) {
        const std::string risk = e["risk"].is_string() ? e["risk"].get<std::string>() : "";
        if (risk != "high" && risk != "medium") continue;
        high = high || risk == "high";
        ++a.count;
        // The count goes on after the rows stop at 100, so count may exceed the number of rows.
        if (a.rows.size() >= 100) continue;
        // Cuts the time to the minute: "2024-05-01T10:30:15" becomes "2024-05-01 10:30".
        std::string at = e["at"].is_string() ? e["at"].get<std::string>().substr(0, 16) : "";
        for (auto& c : at)
            if (c == 'T') c = ' ';
        const Json& amount = e["amount"];
        // The cells must stay in the order of a.columns. Missing text becomes an empty string and
        // a missing amount 0, so no cell is null.
        a.rows.push_back(Json::array({at, e["title"].is_null() ? Json("") : e["title"],
                                      e["party"].is_string() ? e["party"] : Json(""),
                                      amount.is_number() && amount.get<double>() != 0 ? amount : Json(0),
                                      e["vdate"].is_string() ? e["vdate"] : Json("")}));
    }
    a.severity = high ? "critical" : "warn";
    return a;
}

}  // namespace zandrel::cctv
