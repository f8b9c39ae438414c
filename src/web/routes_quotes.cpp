// The quotation page's routes: the form's masters, the recent list, one
// quotation, its PDF (inline or as a download), the settings, the party's
// last rates, saving, and the share link through the relay server.
#include "features/features.hpp"
#include "mobile/mobile.hpp"
#include "quotes/quotation.hpp"
#include "util/errors.hpp"
#include "util/json_read.hpp"
#include "web/app.hpp"
#include "web/feature_reply.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

// The relay client of the running program. Without a relay address the
// upload cannot happen: the user reads the sharing error, not a fault.
quotes::RelayCall relay_of(App& app) {
    // Holds the App by reference, so the call must not outlive it. The address is tested when the
    // call is made, not when it is built, so quotes::share can be given it even with no address
    // set.
    return [&app](const std::string& path, const Json& body, double timeout) {
        if (app.portal_url().empty()) throw ValidationError("Could not upload the PDF to the Kivo AI server");
        return app.mobile->call(path, body, timeout);
    };
}

// Builds the PDF on each request and hands it to send_feature_result as a file reply, which adds
// the length and the no-store header.
void pdf_route(GetCtx& c) {
    const std::string company = features::comp(c.app, c.arg("company"));
    // An id in the query is passed on as text, so id=12 becomes "12". An empty or absent one
    // becomes null, and make_pdf decides what that means.
    const Json id = c.arg("id").empty() ? Json() : Json(c.arg("id"));
    auto [record, bytes] = quotes::make_pdf(company, id);
    features::FileReply f;
    f.bytes = std::move(bytes);
    f.media_type = "application/pdf";
    f.file_name = quotes::file_name(record);
    // Any non-empty dl asks for a download, "0" included.
    f.disposition = c.arg("dl").empty() ? "inline" : "attachment";
    send_feature_result(c.ex, features::RouteResult(200, std::move(f)));
}

}  // namespace

void add_quotes_routes(RouteTable& t) {
    t.get("/api/quote/masters", [](GetCtx& c) {
        // with_company supplies the company and the database connection the callback works on, and
        // what the callback returns becomes the reply.
        c.ex.send(200, features::with_company(c.app, c.arg("company"), [](const std::string& company,
                                                                           util::sql::Db& con) {
                      return quotes::masters(con, company);
                  }));
    });
    t.get("/api/quote/list", [](GetCtx& c) {
        const std::string company = features::comp(c.app, c.arg("company"));
        c.ex.send(200, Json{{"ok", true}, {"company", company}, {"quotes", quotes::recent(company)}});
    });
    t.get("/api/quote/get", [](GetCtx& c) {
        const Json id = c.arg("id").empty() ? Json() : Json(c.arg("id"));
        c.ex.send(200, Json{{"ok", true}, {"quote", quotes::get(id)}});
    });
    t.get("/api/quote/pdf", pdf_route);

    t.post("/api/quote/settings", keeps_texts([](PostCtx& c) {
        const std::string company = features::comp(c.app, util::json_text_or(util::given_in_body(c.body, "company"), ""));
        Json values = util::given_in_body(c.body, "settings");
        // Missing settings, a list or a plain text all become an empty object, so save_settings
        // gets an object in every case.
        if (!values.is_object()) values = Json::object();
        c.ex.send(200, Json{{"ok", true}, {"settings", quotes::save_settings(company, values)}});
    }));
    t.post("/api/quote/rates", [](PostCtx& c) {
        const std::string party = util::json_text_or(util::given_in_body(c.body, "party"), "");
        Json items = util::given_in_body(c.body, "items");
        // Only a missing or null list is replaced by an empty one. Other values reach party_rates
        // as they were sent.
        if (items.is_null()) items = Json::array();
        // The company is used here just to open the right data; the callback ignores its name and
        // looks up rates by party and items.
        c.ex.send(200, features::with_company(c.app, util::json_text_or(util::given_in_body(c.body, "company"), ""),
                                              [&](const std::string&, util::sql::Db& con) {
                                                  return Json{{"ok", true}, {"rates", quotes::party_rates(con, party, items)}};
                                              }));
    });
    t.post("/api/quote/save", keeps_texts([](PostCtx& c) {
        Json quote = util::given_in_body(c.body, "quote");
        if (quote.is_null()) quote = Json::object();
        // The company's state is read over the same connection the callback is given, then passed
        // to save along with the quote.
        c.ex.send(200, features::with_company(c.app, util::json_text_or(util::given_in_body(c.body, "company"), ""),
                                              [&](const std::string& company, util::sql::Db& con) {
                                                  return quotes::save(company, quote,
                                                                      quotes::company_state(con, company), "PC");
                                              }));
    }));
    t.post("/api/quote/share", [](PostCtx& c) {
        const std::string company = features::comp(c.app, util::json_text_or(util::given_in_body(c.body, "company"), ""));
        // The id keeps its JSON type here: a number stays a number, whereas the GET routes pass it
        // as text.
        const Json id = c.body.is_object() && c.body.contains("id") ? c.body["id"] : Json();
        // The upload goes through the relay call built here, so a missing relay address surfaces
        // as a ValidationError at the moment share makes the call.
        c.ex.send(200, quotes::share(relay_of(c.app), company, id));
    });
}

}  // namespace zandrel::web
