// The accountant summary, the push that sends it and applies the filing
// ticks that come back, and the "ca-push" thread.
#include "compliance/compliance.hpp"
#include "confirm/ca.hpp"
#include "confirm/ca_state.hpp"
#include "confirm/confirmation.hpp"
#include "core/app_context.hpp"
#include "features/group.hpp"
#include "mobile/mobile.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::ca {

namespace {

// Gathers a summary of the synced companies, sends it to the relay and applies the filing ticks in
// the answer to the compliance marks. `push` is the way in, both for the "ca-push" thread and for
// a new link: it checks that a link exists, takes the running flag, lets `push_once` do the
// exchange and leaves the outcome in the shared state through `record`. Ticks are stored before
// they are acknowledged, and the time of the push is recorded last.
const char* const kRemoved = "The CA link was removed on the server - link again if needed";

std::string cut200(const std::string& s) { return util::cp_cut(s, 200); }

// The month before `today`: first day, last day, "Feb 2025" (English names
// whatever the PC's language).
struct Month {
    // Both days are ISO text and belong to the period, as the queries use BETWEEN.
    std::string first, last, label;
};
Month previous_month(util::Date today) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Stepping back one day from the first of this month gives the right last day for any month
    // length and across a year: 2025-03-14 gives 2025-02-28, and 2025-01-10 gives 2024-12-31.
    const util::Date last = util::add_days(util::Date{today.year(), today.month(), std::chrono::day{1}}, -1);
    const util::Date first{last.year(), last.month(), std::chrono::day{1}};
    return {util::to_iso(first), util::to_iso(last),
            std::string(names[unsigned(last.month()) - 1]) + " " + std::to_string(int(last.year()))};
}

Json due_of(const Json& d) {
    Json out = Json::object();
    // A field the calendar left out is sent as null, so each due carries the same keys.
    for (const char* k : {"id", "kind", "title", "period", "due", "days_left", "status"}) out[k] = d.value(k, Json());
    out["done"] = d.value("done", Json());
    out["status_before"] = out["status"];
    return out;
}

// An exception from any step here drops the whole entry; `summary` then sends the company's name
// and the error in its place.
Json company_entry(util::sql::Db& con, const std::string& name, const Month& m, util::Date today,
                   const Json& counts) {
    // Indexing a const Json cannot add a missing key, so the calendar has to supply "dues" and
    // "settings".
    const Json cal = compliance::calendar(name, &con, 45, 60, today);
    Json dues = Json::array();
    for (const auto& d : cal["dues"]) dues.push_back(due_of(d));
    Json checks = Json::array();
    for (const auto& c : compliance::checks(con, name, m.first, m.last))
        checks.push_back(Json{{"title", c.title}, {"count", c.count}, {"severity", c.severity}});
    // These figures are taken as of today, while the checks and the GST summary cover the previous
    // month named in "period".
    const Json fig = group::company_figures(con, name, util::to_iso(today));
    Json entry = Json::object();
    entry["company"] = name;
    entry["last_sync"] = store::get_meta(con, "last_sync", "");
    entry["dues"] = std::move(dues);
    entry["checks"] = std::move(checks);
    entry["gst"] = compliance::gst_summary(con, m.first, m.last);
    entry["period"] = m.label;
    Json settings = Json::object();
    // Just these settings leave the PC; another one has to be named here to be sent.
    for (const char* k : {"gst", "tds", "itr"}) settings[k] = cal["settings"].value(k, Json());
    entry["settings"] = std::move(settings);
    Json figures = Json::object();
    for (const char* k : {"sales_month", "sales_fy", "receivable", "payable"}) figures[k] = fig.value(k, Json());
    entry["figures"] = std::move(figures);
    entry["confirmations"] = counts.contains(name) ? counts[name] : Json::object();
    return entry;
}

// A field an action must carry; its absence fails the push.
const Json& need(const Json& action, const char* key) {
    // The result refers into `action`, which must outlive it. The key is tested first because
    // indexing a const object without it is undefined.
    if (!action.is_object() || !action.contains(key))
        throw std::runtime_error(std::string("A filing tick from the CA has no ") + key);
    return action[key];
}

// Applies the answer's ticks in order; the ids of those applied.
Json apply_ticks(const Json& actions) {
    Json applied = Json::array();
    if (!actions.is_array()) return applied;
    for (const auto& a : actions) {
        // The required fields are read before anything is marked, so an incomplete tick changes
        // nothing itself. Its exception ends the push; ticks before it are already stored but not
        // acknowledged.
        const Json& id = need(a, "id");
        const std::string company = util::json_text(need(a, "company"));
        const std::string due_id = util::json_text(need(a, "due_id"));
        const bool done = util::truthy(need(a, "done"));
        const Json by = a.value("by", Json());
        // A false `done` removes the mark, and a missing or empty "by" is stored as "CA".
        compliance::mark_done(company, due_id, done, util::truthy(by) ? util::json_text(by) : "CA");
        applied.push_back(id);
    }
    return applied;
}

void record(double last_push, const std::string& error) {
    State& s = state();
    std::lock_guard g(s.mu);
    // A `last_push` of 0 keeps the earlier time, so a failure changes the error alone. An empty
    // error text clears the old one.
    if (last_push > 0) s.last_push = last_push;
    s.error = error;
}

// Steps of one push after the flag is taken; throws on any failure.
void push_once(core::AppContext& app, mobile::Mobile& relay) {
    Json body = Json::object();
    body["client"] = client_name(app);
    body["data"] = summary(app);
    const Json reply = relay.call("/relay/pc/ca/push", body, 60);
    if (!reply.is_object() || !util::truthy(reply.value("ok", Json()))) {
        const Json e = reply.is_object() ? reply.value("error", Json()) : Json();
        throw std::runtime_error(e.is_string() && !e.get<std::string>().empty() ? e.get<std::string>()
                                                                                : "server refused");
    }
    // Only a real false counts as removed; an absent or non-boolean "linked" goes on as usual. The
    // stored link stays, so the next push asks again.
    if (reply.contains("linked") && reply["linked"].is_boolean() && !reply["linked"].get<bool>()) {
        record(0, kRemoved);
        return;
    }
    const Json applied = apply_ticks(reply.value("actions", Json()));
    if (!applied.empty()) {
        // Sent after `mark_done` has saved the ticks. If this call throws, the push counts as
        // failed but the marks remain.
        relay.call("/relay/pc/ca/ack", Json{{"ids", applied}}, 30);
        app.log_line("[ca] " + std::to_string(applied.size()) + " filed tick(s) from the CA");
    }
    record(util::now_seconds(), "");
}

}  // namespace

Json summary(core::AppContext& app, std::optional<util::Date> today_opt) {
    const Json counts = confirmation::counts_all();
    // The day is fixed once, so a run that passes midnight still uses one date and one month for
    // all companies.
    const util::Date today = today_opt.value_or(util::today_local());
    const Month m = previous_month(today);
    Json companies = Json::array();
    for (const auto& name : app.sync_engine()->synced_companies()) {
        util::sql::Db con;
        try {
            con = store::connect(name, true);
        } catch (const std::exception&) {
            // A copy that does not open is left out; the accountant sees the
            // others.
            continue;
        }
        try {
            companies.push_back(company_entry(con, name, m, today, counts));
        } catch (const std::exception& e) {
            // A copy that opened but failed later is reported by name, unlike one that did not
            // open.
            companies.push_back(Json{{"company", name}, {"error", cut200(e.what())}});
        }
    }
    return Json{{"companies", companies}, {"version", 1}};
}

void push(core::AppContext& app, mobile::Mobile& relay) {
    if (link_info().empty()) return;
    bool idle = false;
    // Switches the flag from false to true in one step, so of two callers arriving together one
    // goes on. The other returns without waiting and leaves the last outcome as it was.
    if (!state().pushing.compare_exchange_strong(idle, true)) return;
    struct Release {
        // Clears the flag on every way out. It is declared after the exchange succeeds, so a
        // caller that was turned away cannot clear the flag of the running push.
        ~Release() { state().pushing = false; }
    } release;
    try {
        push_once(app, relay);
    } catch (const std::exception& e) {
        record(0, cut200(e.what()));
    }
}

// The thread holds `app` and `relay` by reference, so both must outlive it; the stop signal is
// held by value.
void start(core::AppContext& app, mobile::Mobile& relay, double first_wait, double every) {
    auto stop = app.stop_signal();
    relay.spawn(
        [&app, &relay, stop, first_wait, every] {
            if (stop->wait(first_wait)) return;
            while (!stop->is_set()) {
                try {
                    // The link is read anew each round, so the thread keeps running while unlinked
                    // and picks up a link made later.
                    if (!link_info().empty()) push(app, relay);
                } catch (const std::exception& e) {
                    app.log_line(std::string("[ca] ") + e.what());
                }
                // The wait begins when the push ends: with 1800 seconds and a push of 20, starts
                // lie 1820 seconds apart. A stop request ends the wait and the thread.
                if (stop->wait(every)) return;
            }
        },
        "ca-push");
}

}  // namespace zandrel::ca
