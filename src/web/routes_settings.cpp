// The Settings screen's API: the model, Tally's live state, the Tally address
// with its test, the save of one section and the e-mail account.
#include "web/app.hpp"
#include "web/app_settings.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

void add_settings_routes(RouteTable& t) {
    t.get("/api/settings", [](GetCtx& c) { c.ex.send(200, appsettings::get_all(c.app)); });
    t.get("/api/settings/live", [](GetCtx& c) { c.ex.send(200, appsettings::live(c.app)); });
    t.get("/api/tally/conn", [](GetCtx& c) { c.ex.send(200, c.app.tally_conn()); });

    t.post("/api/settings", keeps_texts([](PostCtx& c) {
        Json values = c.body.is_object() && c.body.contains("values") ? c.body["values"] : Json(nullptr);
        c.ex.send(200, appsettings::save(c.app, field_text(c.body, "section"), values));
    }));
    t.post("/api/settings/email", keeps_texts([](PostCtx& c) { c.ex.send(200, c.app.save_mail_settings(c.body)); }));
    t.post("/api/tally/test", [](PostCtx& c) { c.ex.send(200, c.app.tally_test(c.body)); });
}

}  // namespace zandrel::web
