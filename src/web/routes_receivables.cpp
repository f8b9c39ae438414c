// The receivables pages' API: the daily MIS, the payment reminder list with
// its sent marks, saved mobiles and template, the party statement, and the
// daily MIS e-mail sent on demand.
#include <memory>
#include <string>

#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "util/numbers.hpp"
#include "util/paging.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

// A query value as the App converts it: absent is null.
Json query_value(GetCtx& c, const char* key) { return c.has(key) ? Json(c.arg(key)) : Json(nullptr); }

// A required text field: missing, blank or not text is refused before
// anything is marked or saved under a name nobody has.
std::string required_text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string() ||
        util::trim(body[key].get<std::string>()).empty())
        throw BadRequest(std::string("Please give the '") + key + "' as text");
    return body[key].get<std::string>();
}

std::string optional_text(const Json& body, const char* key, const std::string& dflt = "") {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return dflt;
    if (!body[key].is_string()) throw BadRequest(std::string("The '") + key + "' must be text");
    return body[key].get<std::string>();
}

// Parties on one page of the reminder list. A party's row carries every
// overdue bill, some kilobytes to some hundred, so a page also ends before
// its rows pass the byte budget: the answer stays under about 2 MB.
constexpr std::size_t kReminderPage = 100;
constexpr std::size_t kReminderPageMax = 500;
constexpr std::size_t kReminderPageBytes = 1536 * 1024;

// The reminder list a page at a time. The figures of the whole list (parties,
// overdue amount, parties without a mobile number) come with every page, as
// the page's tiles show them; `find` keeps the parties whose name holds the
// text (any letter case) before the list is paged. The list is the App's
// kept one: a page copies only its own rows.
void get_reminders(GetCtx& c) {
    const util::PageRequest page = util::page_request(c.query, kReminderPage, kReminderPageMax);
    const std::shared_ptr<const Json> whole =
        c.app.reminder_list(c.arg("company"), query_value(c, "days"), query_value(c, "min"), c.arg("party"));
    const Json& parties = (*whole)["parties"];
    Json found;
    if (const std::string find = util::casefold(util::trim(c.arg("find"))); !find.empty()) {
        found = Json::array();
        for (const Json& p : parties)
            if (p.contains("party") && p["party"].is_string() &&
                util::casefold(p["party"].get<std::string>()).find(find) != std::string::npos)
                found.push_back(p);
    }
    Json out = Json::object();
    for (const auto& [key, value] : whole->items()) out[key] = key == "parties" ? Json::array() : value;
    util::put_page(out, "parties", found.is_null() ? parties : found, page, kReminderPageBytes);
    c.ex.send(200, out);
}

void post_sent(PostCtx& c) {
    std::string company = c.app.pick_company(optional_text(c.body, "company"));
    std::string party = required_text(c.body, "party");
    c.ex.send(200, Json{{"ok", true}, {"at", business::mark_sent(company, party)}});
}

void post_mobile(PostCtx& c) {
    std::string company = c.app.pick_company(optional_text(c.body, "company"));
    std::string party = required_text(c.body, "party");
    std::string mobile = optional_text(c.body, "mobile");
    std::string clean = business::save_mobile(company, party, mobile);
    if (!clean.empty()) c.ex.send(200, Json{{"ok", true}, {"mobile", clean}, {"error", ""}});
    else c.ex.send(200, Json{{"ok", false}, {"mobile", ""}, {"error", "Mobile number is not valid (10 digits needed)"}});
}

void post_template(PostCtx& c) {
    try {
        c.app.save_reminder_template(optional_text(c.body, "template"));
    } catch (const business::TemplateError& e) {
        c.ex.send(200, Json{{"ok", false}, {"error", std::string("Wrong {...} name in template: ") + e.what()}});
        return;
    }
    c.ex.send(200, Json{{"ok", true}});
}

}  // namespace

void add_receivables_routes(RouteTable& t) {
    t.get("/api/daily", [](GetCtx& c) { c.ex.send(200, c.app.api_daily(c.arg("company"), c.arg("date"))); });
    t.get("/api/reminders", get_reminders);
    t.get("/api/statement", [](GetCtx& c) {
        c.ex.send(200, c.app.api_statement(c.arg("company"), c.arg("party"), c.arg("from"), c.arg("to")));
    });

    t.post("/api/reminders/sent", post_sent);
    t.post("/api/reminders/mobile", keeps_texts(post_mobile));
    t.post("/api/reminders/template", keeps_texts(post_template));
    t.post("/api/daily/email", [](PostCtx& c) { c.ex.send(200, c.app.email_daily(optional_text(c.body, "company"))); });
}

}  // namespace zandrel::web
