// The receivables pages' API: the daily MIS, the payment reminder list with
// its sent marks, saved mobiles and template, the party statement, and the
// daily MIS e-mail sent on demand.
#include <string>

#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

// A query value as the App converts it: absent is null.
Json query_value(GetCtx& c, const char* key) { return c.has(key) ? Json(c.arg(key)) : Json(nullptr); }

// A required text field: a missing or non-text value is a fault of the page.
std::string required_text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        throw std::invalid_argument(std::string("'") + key + "' is missing or not text");
    return body[key].get<std::string>();
}

std::string optional_text(const Json& body, const char* key, const std::string& dflt = "") {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return dflt;
    if (!body[key].is_string()) throw std::invalid_argument(std::string("'") + key + "' is not text");
    return body[key].get<std::string>();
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
    t.get("/api/reminders", [](GetCtx& c) {
        c.ex.send(200, c.app.api_reminders(c.arg("company"), query_value(c, "days"), query_value(c, "min"), c.arg("party")));
    });
    t.get("/api/statement", [](GetCtx& c) {
        c.ex.send(200, c.app.api_statement(c.arg("company"), c.arg("party"), c.arg("from"), c.arg("to")));
    });

    t.post("/api/reminders/sent", post_sent);
    t.post("/api/reminders/mobile", post_mobile);
    t.post("/api/reminders/template", post_template);
    t.post("/api/daily/email", [](PostCtx& c) { c.ex.send(200, c.app.email_daily(optional_text(c.body, "company"))); });
}

}  // namespace zandrel::web
