// The data of the reminder pages: the queue view, badge counts, the history
// with the money received after each reminder, and the Parties tab. Readers
// only: no lock, connections of their own.
#include <algorithm>
#include <map>

#include "core/app_context.hpp"
#include "receivables/business.hpp"
#include "reminders/autoremind.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/json_bounded.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {


// Adds a link to each row, built from the row's own mobile and message. Without a mobile the link
// is an empty text, so the key is present on every row.
void add_whatsapp(Json& rows) {
    for (auto& r : rows) {
        std::string mobile = python_text_if_truthy(r.value("mobile", Json("")));
        r["whatsapp"] = mobile.empty() ? std::string() : business::wa_link(mobile, python_text(r.value("message", Json(""))));
    }
}

}  // namespace

Json AutoReminders::view(int include_done_days) const {
    // Read once, so the settings shown and the next run worked out below come from the same
    // record.
    const Json s = settings();
    Json open = Json::array(), recent = Json::array(), last_run;
    {
        auto db = open_store();
        // An approved row stays open while either channel is pending. Rows with an alert come
        // first, then the larger amounts.
        auto st = db.prepare(
            "SELECT * FROM queue WHERE status IN ('waiting','missing') OR (status='approved' AND "
            "(wa_status='pending' OR email_status='pending')) ORDER BY alert DESC, amount DESC");
        while (st.step()) open.push_back(reminder_row(st));
        // The current day counts as the first day: 1 starts today and 3 starts two days ago. The
        // query compares the dates as text, which works because year, month and day stand in that
        // order.
        const std::string first =
            util::to_iso(util::add_days(util::today_local(), -(include_done_days - 1)));
        auto rt = db.prepare(
            "SELECT * FROM queue WHERE status IN ('done','skipped','expired') AND substr(updated,1,10)>=? "
            "ORDER BY updated DESC LIMIT 300");
        rt.bind(1, first);
        while (rt.step()) recent.push_back(reminder_row(rt));
        auto lr = db.prepare("SELECT * FROM runs ORDER BY id DESC LIMIT 1");
        if (lr.step()) last_run = lr.row_json();
    }
    // With no day wanted the recent list is empty: its first day is tomorrow.
    add_whatsapp(open);
    add_whatsapp(recent);
    // last_run is still null when no run was ever recorded. Otherwise its summary is JSON held as
    // text and is decoded here.
    if (last_run.is_object()) {
        std::string t = last_run["summary"].is_string() ? last_run["summary"].get<std::string>() : "";
        try {
            // Unreadable summary text becomes an empty object, so one bad run record does not fail
            // the whole page.
            last_run["summary"] = util::parse_json(t.empty() ? std::string("{}") : t);
        } catch (const std::exception&) {
            last_run["summary"] = Json::object();
        }
    }
    const State st = state();
    const config::Config& cfg = app.config();
    Json out = Json::object();
    out["ok"] = true;
    out["settings"] = s;
    out["open"] = open;
    out["recent"] = recent;
    out["last_run"] = last_run;
    // Built from the copy taken above, so running, last and error belong to the same moment.
    out["state"] = Json{{"running", st.running}, {"last", st.last ? Json(*st.last) : Json()}, {"error", st.error}};
    // Only whether a mail host and an owner address are set is passed on, not their values.
    out["email_configured"] = !cfg.smtp_host.get().empty();
    out["owner_email"] = !cfg.email_to.get().empty();
    out["companies"] = app.sync_engine()->synced_companies();
    out["next"] = next_run(s);
    return out;
}

Json AutoReminders::counts() const {
    std::map<std::string, std::int64_t> by;
    std::int64_t wa = 0;
    {
        auto db = open_store();
        auto st = db.prepare("SELECT status, COUNT(*) FROM queue WHERE status IN ('waiting','missing') GROUP BY status");
        while (st.step()) by[st.col_text(0)] = st.col_int(1);
        auto w = db.prepare("SELECT COUNT(*) FROM queue WHERE status='approved' AND wa_status='pending'");
        if (w.step()) wa = w.col_int(0);
    }
    Json out = Json::object();
    // GROUP BY returns no row for a status that no reminder has, so a missing key means 0.
    out["waiting"] = by.count("waiting") ? by["waiting"] : 0;
    out["missing"] = by.count("missing") ? by["missing"] : 0;
    out["wa_pending"] = wa;
    out["enabled"] = settings().value("enabled", Json(false));
    return out;
}

// Works in two steps: the matching queue rows are read first, then each company's own database is
// opened once to add up the receipts that followed its reminders.
Json AutoReminders::history(const std::string& company, const std::string& party, const std::string& from_date,
                            const std::string& to_date, int limit) const {
    std::string sql = "SELECT * FROM queue WHERE status IN ('done','approved','skipped')";
    std::vector<util::sql::Value> params;
    // Each filter adds its condition and its parameter together, which keeps the parameters in the
    // order of the question marks; the limit must come last.
    if (!company.empty()) sql += " AND company=?", params.emplace_back(company);
    if (!party.empty()) sql += " AND party=?", params.emplace_back(party);
    // A row without a decision time is filtered by its last update. Both end dates are included.
    if (!from_date.empty()) sql += " AND substr(COALESCE(decided_at, updated),1,10)>=?", params.emplace_back(from_date);
    if (!to_date.empty()) sql += " AND substr(COALESCE(decided_at, updated),1,10)<=?", params.emplace_back(to_date);
    sql += " ORDER BY COALESCE(decided_at, updated) DESC LIMIT ?";
    params.emplace_back(std::int64_t{limit});
    Json rows = Json::array();
    {
        auto db = open_store();
        auto st = db.prepare(sql);
        st.bind_all(params);
        while (st.step()) rows.push_back(reminder_row(st));
    }
    // Groups row positions, not rows, by company. Results are written back into the rows in place,
    // so the newest-first order of the query survives.
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>> by_company;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string c = python_text(rows[i]["company"]);
        if (!by_company.count(c)) order.push_back(c);
        by_company[c].push_back(i);
    }
    double reminded = 0.0, received = 0.0;
    for (const auto& c : order) {
        util::sql::Db con;
        try {
            con = store::connect(c, true);
        } catch (const std::exception&) {
            // Without the company's database its rows stay listed, but get no received_after and
            // count in neither total.
            continue;
        }
        auto st = con.prepare(
            "SELECT COALESCE(SUM(credit),0) FROM v_ledger_entries WHERE ledger=?\n"
            "AND base_type='Receipt' AND date>=? AND date<=?");
        for (size_t i : by_company[c]) {
            Json& r = rows[i];
            r["received_after"] = 0;
            // A skipped reminder was not sent, so it shows 0 and stays out of both totals.
            if (python_text(r["status"]) == "skipped") continue;
            std::string day = python_text_if_truthy(r["decided_at"]);
            // Unlike COALESCE in the query, this falls back for an empty text as well as for null.
            if (day.empty()) day = python_text_if_truthy(r["updated"]);
            day = util::cp_cut(day, 10);
            auto d = util::parse_iso(day);
            if (!d) throw ValidationError("Reminder day '" + day + "' is not a date like 2026-05-31");
            st.reset();
            // Both ends count: a reminder decided on 2026-05-31 takes receipts dated from that day
            // up to 2026-06-15.
            st.args(python_text(r["party"]), day, util::to_iso(util::add_days(*d, 15)));
            double got = 0;
            if (st.step() && !st.is_null(0)) got = util::round_paisa(st.col_double(0));
            r["received_after"] = got;
            double amount = finite_number_or_zero(r["amount"]);
            // The row shows the full receipts, but the total takes at most the reminded amount:
            // 1500 received on a reminder of 1000 adds 1000, so the received total cannot exceed
            // the reminded one through overpayment.
            received += std::min(got, amount);
            reminded += amount;
        }
    }
    Json out = Json::object();
    out["ok"] = true;
    out["rows"] = rows;
    out["reminded_amount"] = util::round_paisa(reminded);
    out["received_within_15_days"] = util::round_paisa(received);
    return out;
}

// Lists every party that has pending dues or stored overrides, joining the company's bills, the
// overrides, the saved mobiles and the latest reminder by party name.
Json AutoReminders::parties(const std::string& wanted) const {
    const std::string company = app.pick_company(wanted);
    const Json s = settings();
    const Json ps = party_states(company);
    Json mobiles = business::load_mobiles();
    // A company entry that is missing or not an object counts as no saved mobiles.
    const Json local = mobiles.contains(company) && mobiles[company].is_object() ? mobiles[company] : Json::object();
    Json dues;
    {
        auto con = store::connect(company, true);
        dues = party_bills(con, company, s, ps, today_text());
    }
    std::map<std::string, std::string> last;
    {
        auto db = open_store();
        auto st = db.prepare(
            "SELECT party, MAX(decided_at) FROM queue WHERE company=?\n"
            "AND status IN ('approved','done') GROUP BY party");
        st.bind(1, company);
        while (st.step()) last[st.col_text(0)] = st.is_null(1) ? "" : st.col_text(1);
    }
    std::vector<std::string> names;
    for (const auto& [k, v] : dues.items()) names.push_back(k);
    for (const auto& [k, v] : ps.items()) names.push_back(k);
    // unique removes only neighbouring duplicates, so the names must be sorted first. The sort
    // also sets the order of ties in the final list.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    Json rows = Json::array();
    for (const auto& name : names) {
        // A party with overrides but no dues gets an empty record with the same keys, so the code
        // below needs no special case.
        const Json rec = dues.contains(name) ? dues[name]
                                             : Json{{"bills", Json::array()}, {"email", ""}, {"mobile", ""}, {"balance", 0}};
        const Json ov = ps.contains(name) ? ps[name] : Json::object();
        double sum = 0;
        std::int64_t od = 0;
        bool any = false;
        for (const auto& b : rec["bills"]) {
            sum += finite_number_or_zero(b["amount"]);
            std::int64_t o = b["overdue_days"].get<std::int64_t>();
            // The first bill sets the value instead of 0, so bills that are all not yet due keep a
            // negative figure: -5 and -2 give -2.
            od = any ? std::max(od, o) : o;
            any = true;
        }
        std::string tally_mobile = python_text_if_truthy(rec.value("mobile", Json("")));
        // The saved mobile is used only when the company's data has none.
        if (tally_mobile.empty() && local.contains(name)) tally_mobile = python_text_if_truthy(local[name]);
        auto text_field = [&](const char* k) { return ov.contains(k) ? python_text_if_truthy(ov[k]) : std::string(); };
        // Cut to the minute, with a blank for the T: "2026-05-31T10:30:00" becomes "2026-05-31
        // 10:30".
        std::string lr = last.count(name) ? util::cp_cut(last[name], 16) : "";
        std::replace(lr.begin(), lr.end(), 'T', ' ');
        Json r = Json::object();
        r["party"] = name;
        // Bills are limited by the party's balance and never go below zero: bills of 5000 with a
        // balance of 3000 give 3000, and with a balance of -200 give 0.
        r["pending"] = util::round_paisa(std::max(0.0, std::min(sum, finite_number_or_zero(rec["balance"]))));
        r["overdue_days"] = od;
        r["tally_email"] = python_text_if_truthy(rec.value("email", Json("")));
        r["tally_mobile"] = tally_mobile;
        r["email"] = text_field("email");
        r["mobile"] = text_field("mobile");
        r["paused"] = ov.contains("paused") && truthy(ov["paused"]);
        r["snooze_until"] = text_field("snooze_until");
        r["note"] = text_field("note");
        // Null means no override is stored, which keeps it apart from a stored 0.
        r["credit_days"] = ov.contains("credit_days") ? ov["credit_days"] : Json();
        r["last_reminder"] = lr;
        rows.push_back(std::move(r));
    }
    // Largest pending first; the stable sort leaves parties with equal amounts in name order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json& a, const Json& b) { return a["pending"].get<double>() > b["pending"].get<double>(); });
    return Json{{"ok", true}, {"company", company}, {"parties", rows}};
}

}  // namespace zandrel::autoremind
