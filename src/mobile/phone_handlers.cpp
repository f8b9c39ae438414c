// The phone routes that read the books and the other services. Each opens
// what it needs for the one request (a read-only connection or a toolbox)
// and releases it on every way out.
#include "mobile/phone_handlers.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "assistant/agent/agent.hpp"
#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "cctv/cctv.hpp"
#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "mobile/notify.hpp"
#include "mobile/services.hpp"
#include "receivables/business.hpp"
#include "reminders/autoremind.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_bounded.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace {

// The most rows of a ledger statement sent to a phone.
constexpr size_t kPhoneLedgerRows = 300;

// A body value as an optional text: none when missing, null or empty.
std::optional<std::string> nonempty_text(const Json& obj, const char* key) {
    Json v = util::member(obj, key);
    // Null is tested before the conversion to text, so that callers get "no value" for it and not
    // some text form of null.
    if (v.is_null()) return std::nullopt;
    std::string s = util::json_text(v);
    if (s.empty()) return std::nullopt;
    return s;
}

// The acting person as stored in records shared with the web pages.
std::string who_of(const Json& dev) {
    Json n = util::member(dev, "name");
    return (n.is_null() ? std::string("?") : util::json_text(n)) + " (Kivo Z)";
}

// A whole number of a body value, `dflt` when it is missing or false (0,
// empty, false); a fraction is cut toward zero. A text that does not spell a
// whole number is refused (a 500 under the dispatcher's rule).
int whole_or(const Json& v, int dflt) {
    if (!util::truthy(v)) return dflt;
    if (v.is_boolean()) return 1;
    if (v.is_number()) {
        // The limit of 1e9 lies inside the range of int; converting a larger double would be
        // undefined behaviour. Within it -2.9 becomes -2.
        double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 1e9) throw std::invalid_argument("invalid number: " + v.dump());
        return static_cast<int>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = util::trim(v.get<std::string>());
        // One leading sign is allowed and the rest must be digits. A blank text or a lone "+"
        // leaves no digits and is refused below.
        size_t i = (t.size() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        if (i == t.size() || t.size() > 10 || t.find_first_not_of("0123456789", i) != std::string::npos)
            throw std::invalid_argument("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
        // Ten digits can pass the test above and still be too large, such as "3000000000";
        // std::stoi then raises std::out_of_range, so no wrapped number is returned.
        return std::stoi(t);
    }
    throw std::invalid_argument("not a whole number: " + v.dump());
}

// Anything that is not a list gives an empty list, so the phone gets an array in every case.
Json first_n(const Json& list, size_t n) {
    Json out = Json::array();
    if (!list.is_array()) return out;
    for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(list[i]);
    return out;
}

Json strings(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

util::sql::Value bind_value(const Json& v) {
    // A missing value is bound as SQL NULL, and `=` never holds for NULL, so the query finds no
    // row. Every other value is bound as text.
    if (v.is_null()) return nullptr;
    return util::json_text(v);
}

// Cuts a statement's rows to `limit` for the phone: the opening-balance row
// stays first (the totals and the closing balance still cover the whole
// period, so the phone must see where the running balance starts), then one
// row that says how many older entries were left out and the balance they
// bring forward, then the newest entries. Returns how many entries were left
// out (0 when all fit).
size_t keep_newest_rows(Json& rows, size_t limit) {
    // A cut needs room for the opening row, the note and at least one entry, hence the minimum of
    // three. The first row is taken to be the opening balance without a test.
    if (rows.size() <= limit || limit < 3) return 0;
    // With 1000 rows and a limit of 300, `newest` is 298 and `left_out` is 1000 - 1 - 298 = 701.
    // Rows 1 to 701 go, rows 702 to 999 stay, and with the opening row and the note 300 are sent.
    const size_t newest = limit - 2;
    const size_t left_out = rows.size() - 1 - newest;
    // Row 0 is the opening balance, so entries start at index 1 and the last one dropped sits at
    // index `left_out`. This is a reference into `rows` and must be read before `rows` is
    // replaced.
    const Json& last_left_out = rows[left_out];
    Json note = Json::object();
    note["date"] = util::member(last_left_out, "date");
    note["particulars"] = std::to_string(left_out) + " older entries not shown";
    note["vtype"] = "";
    note["vno"] = "";
    // Zero on both sides, so the note adds nothing if the rows are summed; only its balance
    // carries the older entries forward.
    note["debit"] = 0;
    note["credit"] = 0;
    note["balance"] = util::member(last_left_out, "balance");
    Json keep = Json::array();
    keep.push_back(std::move(rows[0]));
    keep.push_back(std::move(note));
    // Starts at index `left_out` + 1, right after the row whose balance the note shows, so the
    // running balance continues without a gap.
    for (size_t i = rows.size() - newest; i < rows.size(); ++i) keep.push_back(std::move(rows[i]));
    rows = std::move(keep);
    return left_out;
}

}  // namespace

// Also the answer of several routes below when their service is not set, so a phone sees the same
// 404 for an absent service as for a path that does not exist.
PhoneAnswer unknown(const PhoneCtx& ctx) { return {404, util::refusal("unknown request " + ctx.path)}; }

void start_notifier(Mobile& mob) {
    // The notifier keeps plain references to the application and to `mob`, so both must outlive
    // its thread.
    mob.notifier = std::make_shared<notify::Notifier>(mob.app, mob);
    mob.notifier->start();
}

// ---- home screen and reports ---------------------------------------------------------

PhoneAnswer phone_home(PhoneCtx& ctx) {
    auto [company, con] = comp_con(ctx.mob, ctx.body);
    Json mis = business::daily_mis(con, company);
    // The day's figures are asked for the date the daily report itself names, not for the clock's
    // date, so `today` and the other figures of this answer speak of the same day.
    std::string day = mis.value("date", std::string());
    Json today = business::period_figures(con, day, day);
    auto companies = ctx.mob.companies();

    Json a = Json::object();
    a["ok"] = true;
    a["company"] = company;
    a["companies"] = strings(companies);
    a["last_sync"] = util::member(mis, "last_sync");
    a["today"] = std::move(today);
    a["month"] = util::member(mis, "month");
    a["receivable"] = util::member(mis, "receivable_total");
    a["overdue"] = util::member(mis, "overdue_total");
    a["overdue_top"] = util::member(mis, "overdue_top");
    a["due_this_week_total"] = util::member(mis, "due_this_week_total");
    a["negative_stock_count"] = util::member(mis, "negative_stock_count");
    a["summary"] = ctx.mob.summary();
    Json trend = util::member(mis, "trend");
    Json last6 = Json::array();
    // The newest six points: twelve start at index 6, four start at 0. The size test comes first
    // because subtracting 6 from a smaller unsigned size would wrap round to a huge index.
    if (trend.is_array())
        for (size_t i = trend.size() > 6 ? trend.size() - 6 : 0; i < trend.size(); ++i) last6.push_back(trend[i]);
    a["trend"] = std::move(last6);
    // The role boundary of this answer: what is set above goes to every role, what follows only to
    // approvers. A new figure that other roles must not see belongs below this line.
    if (!is_approver(ctx.role)) return {200, a};

    a["cash"] = util::member(mis, "cash_total");
    a["bank"] = util::member(mis, "bank_total");
    a["payable"] = util::member(mis, "payable_total");
    // The approvers' extras are optional: a failing source leaves its key out.
    try {
        if (ctx.mob.reminders) a["reminders"] = ctx.mob.reminders->counts();
    } catch (const std::exception& e) {
        ctx.app.log_line(std::string("[kivo-z] home: reminders: ") + e.what());
    }
    try {
        auto all = phone_services().compliance_all;
        if (all) {
            // The service gives the dues of all synced companies, so they are cut down here to
            // those open for phones. Both sides are lower-cased for the comparison.
            std::set<std::string> open;
            for (const auto& c : ctx.mob.companies()) open.insert(util::lower(c));
            Json dues = Json::array();
            Json list = all(ctx.app);
            if (list.is_array())
                for (const auto& d : list) {
                    if (!open.count(util::lower(util::json_text(util::member(d, "company"))))) continue;
                    Json r = Json::object();
                    // Only these six fields leave for the phone; other fields of a due are
                    // dropped.
                    for (const char* k : {"company", "title", "period", "due", "days_left", "status"})
                        r[k] = util::member(d, k);
                    dues.push_back(std::move(r));
                }
            // Set only once the whole list is built, so a failure halfway leaves the key out
            // instead of sending part of the dues.
            a["dues"] = std::move(dues);
        }
    } catch (const std::exception& e) {
        ctx.app.log_line(std::string("[kivo-z] home: dues: ") + e.what());
    }
    try {
        a["cctv"] = cctv::summary("", 7);
    } catch (const std::exception& e) {
        ctx.app.log_line(std::string("[kivo-z] home: cctv: ") + e.what());
    }
    return {200, a};
}

PhoneAnswer phone_ledger(PhoneCtx& ctx) {
    auto [company, con] = comp_con(ctx.mob, ctx.body);
    Json party = util::member(ctx.body, "party");
    // Tested before the statement is read, so a role that may not see this ledger gets the refusal
    // and none of its figures.
    if (!party_ok(con, party, ctx.role)) return {403, util::refusal("You can see party ledgers only")};
    Json st = business::statement(con, company, util::json_text(party), nonempty_text(ctx.body, "from"), nonempty_text(ctx.body, "to"));
    size_t left_out = 0;
    if (st.contains("rows") && st["rows"].is_array()) left_out = keep_newest_rows(st["rows"], kPhoneLedgerRows);
    Json a = Json::object();
    a["ok"] = true;
    // The statement's own keys are laid beside `ok` at the top level, and a key named `ok` among
    // them would replace the one set above. The values are moved out, so `st` must not be read
    // after this loop.
    for (auto it = st.begin(); it != st.end(); ++it) a[it.key()] = std::move(it.value());
    // Present only when entries were cut; its absence tells the phone that the statement is
    // complete.
    if (left_out) a["rows_left_out"] = left_out;
    return {200, a};
}

PhoneAnswer phone_outstanding_stock(PhoneCtx& ctx) {
    std::string company = ctx.mob.company(util::member(ctx.body, "company"));
    tools::Toolbox tb(agent::toolbox_settings(ctx.app.config()), company);
    // The report call returns only a description with a `dataset_id`; the rows sent to the phone
    // are taken from the toolbox's dataset of that id.
    Json prev;
    if (ctx.path == "/stock") {
        prev = tools::stock_summary(tb, nonempty_text(ctx.body, "item"), nonempty_text(ctx.body, "group"));
    } else {
        // Without a kind the phone gets the receivables.
        std::string kind = nonempty_text(ctx.body, "kind").value_or("receivable");
        prev = tools::outstanding(tb, kind, nonempty_text(ctx.body, "party"), std::nullopt,
                                  util::truthy(util::member(ctx.body, "detail")));
    }
    auto* ds = tb.find_dataset(prev.value("dataset_id", std::string()));
    if (!ds) throw std::runtime_error("the report gave no dataset");
    Json rows = Json::array();
    // At most 500 rows are sent, while `count` below gives the full number: a report of 1200 rows
    // gives 500 rows and a count of 1200.
    for (size_t i = 0; i < ds->rows.size() && i < 500; ++i) {
        Json r = Json::array();
        for (const auto& cell : ds->rows[i]) r.push_back(cell);
        rows.push_back(std::move(r));
    }
    Json a = Json::object();
    a["ok"] = true;
    a["title"] = ds->title;
    a["columns"] = strings(ds->columns);
    a["rows"] = std::move(rows);
    a["note"] = ds->note;
    a["count"] = ds->rows.size();
    // `ds` points to a dataset held by the toolbox, so everything needed from it is copied into
    // the answer before the toolbox is closed.
    tb.close();
    return {200, a};
}

PhoneAnswer phone_rate(PhoneCtx& ctx) {
    auto [company, con] = comp_con(ctx.mob, ctx.body);
    Json kind = util::member(ctx.body, "kind");
    // Only the exact text "purchase" chooses the purchase side; a missing or different kind means
    // sales.
    std::string base = kind.is_string() && kind.get<std::string>() == "purchase" ? "Purchase" : "Sales";
    Json item = util::member(ctx.body, "item");
    Json a = Json::object();
    a["ok"] = true;
    // Set before the query so that the keys are there, as null, when the party never had this
    // item.
    a["rate"] = nullptr;
    a["date"] = nullptr;
    auto q = con.prepare(
        "SELECT rate, date FROM v_inventory_entries WHERE item=? AND party=? AND base_type=? ORDER BY date DESC "
        "LIMIT 1");
    q.bind(1, bind_value(item)).bind(2, bind_value(util::member(ctx.body, "party"))).bind(3, base);
    if (q.step()) {
        a["rate"] = util::sql::to_json(q.col_value(0));
        a["date"] = util::sql::to_json(q.col_value(1));
    }
    a["stock"] = nullptr;
    a["unit"] = "";
    // Looked up by item alone and whether or not a rate was found, so a party's first deal in an
    // item still shows its stock and unit.
    auto s = con.prepare("SELECT closing_qty, unit FROM stock_items WHERE name=?");
    s.bind(1, bind_value(item));
    if (s.step()) {
        a["stock"] = util::sql::to_json(s.col_value(0));
        a["unit"] = s.is_null(1) ? std::string() : s.col_text(1);
    }
    return {200, a};
}

// ---- questions and reminders -------------------------------------------------------------

PhoneAnswer phone_ask(PhoneCtx& ctx) {
    Json q = util::member(ctx.body, "q");
    if (!util::truthy(q)) return {400, util::refusal("question missing")};
    std::string company = ctx.mob.company(util::member(ctx.body, "company"));
    // The key joins phone and company, so two phones, or one phone asking about two companies, do
    // not share a session.
    std::string session = "z-" + util::json_text(util::member(ctx.dev, "id")) + "-" + company;
    // The question is cut to 600 characters before it is passed on; a longer one is shortened, not
    // refused.
    Json rec = ctx.app.ask(util::cp_cut(util::json_text(q), 600), company, session, "web");
    Json a = Json::object();
    // A record without `ok` counts as a success; one that has it passes its own value on.
    a["ok"] = rec.contains("ok") ? rec["ok"] : Json(true);
    a["answer"] = util::member(rec, "answer");
    a["error"] = util::member(rec, "error");
    Json tables = Json::array();
    Json ds = util::member(rec, "datasets");
    if (ds.is_array())
        for (const auto& d : ds) {
            Json t = Json::object();
            t["title"] = util::member(d, "title");
            t["columns"] = util::member(d, "columns");
            // Each table is cut to 300 rows by itself, so an answer with several tables can carry
            // more in total.
            t["rows"] = first_n(util::member(d, "rows"), 300);
            Json note = util::member(d, "note");
            t["note"] = note.is_null() ? Json("") : note;
            tables.push_back(std::move(t));
        }
    a["tables"] = std::move(tables);
    return {200, a};
}

// The first hundred parties, fewer when their bills would pass what the relay
// should carry in one answer (each party brings all its overdue bills, which
// on large books runs to megabytes). The largest overdue come first; the
// phone asks for any other party by name. `total` and `more` say how many
// the whole list holds and whether it was cut.
constexpr std::size_t kReminderParties = 100;
// This is 1.5 MiB, or 1,572,864 bytes.
constexpr std::size_t kReminderBytes = 1536 * 1024;

PhoneAnswer phone_reminder(PhoneCtx& ctx) {
    std::string company = ctx.mob.company(util::member(ctx.body, "company"));
    Json res = ctx.app.api_reminders(company, util::member(ctx.body, "days"), nullptr,
                                     nonempty_text(ctx.body, "party").value_or(""));
    const Json& list = util::member(res, "parties");
    const std::size_t total = list.is_array() ? list.size() : 0;
    // Measured as the relay sends it, non-ASCII letters escaped.
    const std::size_t rows = util::rows_within(list, 0, kReminderParties, kReminderBytes, util::kCompactAscii);
    Json a = Json::object();
    a["ok"] = true;
    a["parties"] = first_n(list, rows);
    a["total"] = total;
    a["more"] = rows < total;
    return {200, a};
}

// ---- change watch and the payment-reminder queue -----------------------------------------

PhoneAnswer phone_cctv(PhoneCtx& ctx) {
    if (ctx.path == "/cctv/seen") {
        Json ids = util::member(ctx.body, "ids");
        // A missing or empty `ids` becomes an empty list, so the call below gets an array rather
        // than null.
        if (!util::truthy(ids)) ids = Json::array();
        Json note = util::member(ctx.body, "note");
        return {200, cctv::mark_seen(ids, who_of(ctx.dev), note.is_null() ? std::string() : util::json_text(note))};
    }
    cctv::EventQuery q;
    // Seven days when the phone names none. A 0 counts as missing too, so it cannot be used to ask
    // for an empty period.
    q.days = whole_or(util::member(ctx.body, "days"), 7);
    q.limit = 150;
    Json a = Json::object();
    a["ok"] = true;
    a["events"] = cctv::events(q);
    // The summary does not follow the `days` of the request; it is the same call the home screen
    // makes.
    a["summary"] = cctv::summary("", 7);
    return {200, a};
}

std::optional<PhoneAnswer> phone_autorem(PhoneCtx& ctx) {
    const std::string& p = ctx.path;
    // No value, as opposed to a 404, means that this handler does not answer the path; the caller
    // decides what happens then. The same holds below when there is no reminder scheduler.
    if (p != "/autorem" && p != "/autorem/decide" && p != "/autorem/wa_sent") return std::nullopt;
    if (!ctx.mob.reminders) return std::nullopt;
    auto& rem = *ctx.mob.reminders;
    std::string who = who_of(ctx.dev);
    try {
        if (p == "/autorem") {
            static const char* const kKeys[] = {"id",       "company",   "party",    "stage_label",  "overdue_days",
                                                "amount",   "total",     "message",  "email",        "mobile",
                                                "want_email", "want_wa", "email_status", "wa_status", "status",
                                                "alert",    "whatsapp",  "note",     "updated"};
            // Copies only the listed keys, so a field newly added to the queue stays off the
            // phones until it is named in `kKeys`. A listed key that an entry lacks is sent as
            // null.
            auto reduce = [&](const Json& list, size_t n) {
                Json out = Json::array();
                if (!list.is_array()) return out;
                for (size_t i = 0; i < list.size() && i < n; ++i) {
                    Json r = Json::object();
                    for (const char* k : kKeys) r[k] = util::member(list[i], k);
                    out.push_back(std::move(r));
                }
                return out;
            };
            // Both lists, the settings and the next run are taken from this one view, so they
            // describe the same moment.
            Json v = rem.view();
            Json a = Json::object();
            a["ok"] = true;
            // SIZE_MAX means no cut: every open reminder is sent because each may need a decision,
            // while the recent ones stop at 40.
            a["open"] = reduce(util::member(v, "open"), SIZE_MAX);
            a["recent"] = reduce(util::member(v, "recent"), 40);
            // Of the settings only `enabled` and `mode` are passed on; the rest stay on this side.
            Json s = util::member(v, "settings");
            a["enabled"] = util::member(s, "enabled");
            a["mode"] = util::member(s, "mode");
            a["next"] = util::member(v, "next");
            return PhoneAnswer{200, a};
        }
        // Turned into text whatever type the phone sent, so the `get<std::string>()` further down
        // cannot fail on a number.
        Json id = util::json_text(util::member(ctx.body, "id"));
        if (p == "/autorem/decide") {
            Json note = util::member(ctx.body, "note");
            return PhoneAnswer{200, rem.decide(Json::array({id}), util::json_text(util::member(ctx.body, "action")), who,
                                               util::member(ctx.body, "until"), note.is_null() ? std::string() : util::json_text(note),
                                               util::member(ctx.body, "message"))};
        }
        // The path test at the top leaves only "/autorem/wa_sent" here. A path added to that test
        // needs its own branch above, or it would end in this call.
        return PhoneAnswer{200, rem.wa_sent(id.get<std::string>(), who)};
    } catch (const ValidationError& e) {
        // Only the scheduler's refusals become a 400 with their own message; other exceptions pass
        // on to the caller.
        return PhoneAnswer{400, util::refusal(e.what())};
    }
}

// ---- dashboards and compliance -------------------------------------------------------------

PhoneAnswer phone_dashboards(PhoneCtx& ctx) {
    // A copy, so the test of a service and the call that follows use the same function.
    auto svc = phone_services();
    const std::string& p = ctx.path;
    if (p == "/group") {
        if (!svc.group_dashboard) return unknown(ctx);
        return {200, svc.group_dashboard(ctx.mob.companies())};
    }
    if (p == "/cashflow") {
        if (!svc.cash_forecast) return unknown(ctx);
        bool all = util::truthy(util::member(ctx.body, "all"));
        // With `all` set the body's company is not looked at, and the forecast gets the marker
        // "__all__" in place of a company name.
        std::string comp = all ? std::string("__all__") : ctx.mob.company(util::member(ctx.body, "company"));
        int weeks = whole_or(util::member(ctx.body, "weeks"), 8);
        Json f = svc.cash_forecast(ctx.app, comp, weeks);
        // The marker is replaced by a readable name, but only in a successful answer; a refusal
        // goes to the phone as the service gave it.
        if (all && f.is_object() && util::truthy(util::member(f, "ok"))) f["company"] = "All companies";
        if (f.is_object() && f.contains("weeks") && f["weeks"].is_array())
            for (auto& w : f["weeks"]) {
                if (!w.is_object()) continue;
                for (const char* k : {"receipts", "payments"})
                    if (w.contains(k) && w[k].is_array()) w[k] = first_n(w[k], 8);
            }
        return {200, f};
    }
    if (p == "/compliance") {
        if (!svc.compliance_calendar) return unknown(ctx);
        Json dues = Json::array();
        for (const auto& c : ctx.mob.companies()) {
            // Each company has its own connection, which lives for one turn of the loop, so only
            // one is open at a time.
            auto con = store::connect(c, true);
            Json list = svc.compliance_calendar(c, con, 31, 45);
            if (list.is_array())
                for (const auto& d : list) {
                    Json r = d;
                    // The dues of all companies end up in one list, so each one has to carry its
                    // company's name.
                    r["company"] = c;
                    dues.push_back(std::move(r));
                }
        }
        // The sort needs the array inside the Json value. `dues` was made as an array, so this
        // also holds when no company has any due.
        auto& arr = dues.get_ref<Json::array_t&>();
        // Compared as text, which is date order for dates written YYYY-MM-DD. The sort is stable,
        // so dues of the same date keep the order of the companies.
        std::stable_sort(arr.begin(), arr.end(), [](const Json& x, const Json& y) {
            return util::json_text(util::member(x, "due")) < util::json_text(util::member(y, "due"));
        });
        Json a = Json::object();
        a["ok"] = true;
        a["dues"] = std::move(dues);
        return {200, a};
    }
    // "/compliance/done"
    if (!svc.compliance_mark_done) return unknown(ctx);
    std::string comp = ctx.mob.company(util::member(ctx.body, "company"));
    Json done = util::member(ctx.body, "done");
    // A body without `done` means "mark as done", so the plain request needs only the id. A `done`
    // that is present is taken at its value, and false, 0 or null takes the mark away.
    bool d = ctx.body.is_object() && ctx.body.contains("done") ? util::truthy(done) : true;
    return {200, svc.compliance_mark_done(comp, util::json_text(util::member(ctx.body, "id")), d, who_of(ctx.dev))};
}

// ---- quotations and bill photos --------------------------------------------------------------

std::optional<PhoneAnswer> phone_quote(PhoneCtx& ctx) {
    auto [company, con] = comp_con(ctx.mob, ctx.body);
    auto svc = phone_services();
    // As in `phone_autorem`, no value leaves the path to the caller instead of answering 404 here.
    if (!svc.quote) return std::nullopt;
    // The connection belongs to this function and closes when it returns, so the service must
    // finish with it during the call.
    return svc.quote(ctx.mob, ctx.path, company, con, ctx.body, who_of(ctx.dev));
}

PhoneAnswer phone_billphoto_read(PhoneCtx& ctx) {
    auto svc = phone_services();
    if (!svc.billphoto_read) return unknown(ctx);
    std::string company = ctx.mob.company(util::member(ctx.body, "company"));
    Json type = util::member(ctx.body, "type");
    Json r = svc.billphoto_read(ctx.app, company, util::json_text(util::member(ctx.body, "image")),
                                util::truthy(type) ? util::json_text(type) : std::string("image/jpeg"), who_of(ctx.dev));
    // The `bill` part is taken out and does not reach the phone; the rest of the result does. The
    // type is tested first because erasing by key raises on a value that is not an object.
    if (r.is_object()) r.erase("bill");
    return {200, r};
}

}  // namespace zandrel::mobile
