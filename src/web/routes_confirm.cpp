// The balance-confirmation page's and the accountant link's routes: each
// reads a few values of the request and calls the service, whose relay
// client is the App's phone companion.
#include <string>
#include <vector>

#include "confirm/ca.hpp"
#include "confirm/confirmation.hpp"
#include "features/features.hpp"
#include "mobile/mobile.hpp"
#include "util/errors.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"
#include "web/app.hpp"
#include "web/feature_reply.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

std::string text_given(const Json& body, const char* key) { return util::json_text(util::given_in_body(body, key)); }

// A list of texts (a number 12 becomes "12"); a value that is not a list
// counts as one item.
std::vector<std::string> texts_given(const Json& body, const char* key) {
    const Json v = util::given_in_body(body, key);
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return {util::json_text(v)};
    for (const auto& x : v) out.push_back(util::json_text(x));
    return out;
}

double min_balance(const GetCtx& c) {
    if (!c.has("min")) return 1.0;
    auto v = util::parse_double(c.arg("min"));
    if (!v) throw ValidationError("could not convert string to float: " + util::py_repr(c.arg("min")));
    return *v;
}

void not_found(Exchange& ex) { ex.send(404, Json{{"ok", false}, {"error", "not found"}}); }

// ---- GET ------------------------------------------------------------------------------

void confirm_parties(GetCtx& c) {
    const std::string group = c.has("group") ? c.arg("group") : "debtors";
    const double min = min_balance(c);
    Json list;
    const std::string company = c.arg("company");
    std::string chosen;
    features::with_company(c.app, company, [&](const std::string& name, util::sql::Db& con) {
        chosen = name;
        list = confirmation::parties(con, name, group, min);
        return Json();
    });
    c.ex.send(200, Json{{"ok", true}, {"company", chosen}, {"parties", list}});
}

void confirm_list(GetCtx& c) {
    const std::string company = features::comp(c.app, c.arg("company"));
    c.ex.send(200, confirmation::listing(*c.app.mobile, company));
}

void confirm_csv(GetCtx& c) {
    const std::string company = features::comp(c.app, c.arg("company"));
    features::FileReply f;
    f.bytes = confirmation::csv_report(*c.app.mobile, company);
    f.media_type = "text/csv; charset=utf-8";
    f.file_name = confirmation::csv_file_name(company);
    f.disposition = "attachment";
    send_feature_result(c.ex, features::RouteResult(200, std::move(f)));
}

// ---- POST -----------------------------------------------------------------------------

// Every path of the family resolves the company first, so without a synced
// company each answers the no-data error, also a path that is not served.
void confirm_post(PostCtx& c) {
    const std::string company = features::comp(c.app, text_given(c.body, "company"));
    const std::string& path = c.ex.path();
    mobile::Mobile& relay = *c.app.mobile;
    if (path == "/api/confirm/create")
        return c.ex.send(200, confirmation::create(c.app, relay, company, texts_given(c.body, "parties"),
                                                   text_given(c.body, "from"), text_given(c.body, "to")));
    if (path == "/api/confirm/email")
        return c.ex.send(200, confirmation::email(c.app, company, texts_given(c.body, "tokens")));
    if (path == "/api/confirm/wa") return c.ex.send(200, confirmation::mark_wa(text_given(c.body, "token")));
    if (path == "/api/confirm/cancel") return c.ex.send(200, confirmation::cancel(relay, texts_given(c.body, "tokens")));
    if (path == "/api/confirm/sync") {
        // The page says what the check did: how many open requests were
        // asked about, or why the server could not be asked.
        const auto r = confirmation::sync(relay, true);
        if (!r.reached)
            return c.ex.send(200, Json{{"ok", false},
                                       {"error", c.app.portal_url().empty() ? core::AppContext::kNoServerAddress
                                                                            : core::AppContext::kServerNoAnswer}});
        return c.ex.send(200, Json{{"ok", true}, {"asked", r.asked}});
    }
    not_found(c.ex);
}

void ca_link(PostCtx& c) {
    if (!c.body.is_object()) throw ValidationError("The request body must be a JSON object");
    c.ex.send(200, ca::link(c.app, *c.app.mobile, c.body.value("code", Json())));
}

void ca_push(PostCtx& c) {
    ca::push(c.app, *c.app.mobile);
    c.ex.send(200, ca::status());
}

}  // namespace

void add_confirm_routes(RouteTable& t) {
    t.get("/api/confirm/parties", confirm_parties);
    t.get("/api/confirm/list", confirm_list);
    t.get("/api/confirm/csv", confirm_csv);
    t.get("/api/ca/status", [](GetCtx& c) { c.ex.send(200, ca::status()); });
    t.post_prefix("/api/confirm/", keeps_texts(confirm_post));
    t.post("/api/ca/link", ca_link);
    t.post("/api/ca/unlink", [](PostCtx& c) { c.ex.send(200, ca::unlink(*c.app.mobile)); });
    t.post("/api/ca/push", ca_push);
}

}  // namespace zandrel::web
