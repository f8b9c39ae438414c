// The phone companion's routes for the web page: its status, the entries, the
// paired phones and the settings (GET), and pairing, removing a phone,
// deciding on an entry, posting at once, saving the settings and pushing the
// company data at once (POST).
#include "mobile/mobile.hpp"
#include "mobile/phone_entries.hpp"
#include "util/errors.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

// A body value as sent, as text: "" for a missing key or null.
std::string sent_text(const Json& body, const char* key, const std::string& dflt = "") {
    if (!body.is_object() || !body.contains(key)) return dflt;
    return util::json_text(body[key]);
}

// A relay call for the page: an answer that never came is said in the reply,
// like the relay's own refusals.
Json relay_for_page(const std::function<Json()>& fn) {
    try {
        return fn();
    } catch (const UserError& e) {
        // Words for the user (no server address set): said as they are, on
        // a GET as on a POST.
        return Json{{"ok", false}, {"error", e.what()}};
    } catch (const std::exception& e) {
        return Json{{"ok", false}, {"error", std::string("The Kivo AI server did not answer: ") + e.what()}};
    }
}

}  // namespace

void add_mobile_routes(RouteTable& t) {
    t.get("/api/mobile/summary", [](GetCtx& c) { c.ex.send(200, c.app.mobile->summary()); });
    t.get("/api/mobile/entries", [](GetCtx& c) {
        std::vector<std::string> status;
        for (const auto& part : util::split(c.arg("status"), ","))
            if (!part.empty()) status.push_back(part);
        c.ex.send(200, Json{{"ok", true}, {"entries", mobile::list_entries(status, "", 300)}});
    });
    t.get("/api/mobile/devices",
          [](GetCtx& c) { c.ex.send(200, relay_for_page([&] { return c.app.mobile->devices(); })); });
    t.get("/api/mobile/settings", [](GetCtx& c) { c.ex.send(200, Json{{"ok", true}, {"settings", mobile::settings()}}); });

    t.post("/api/mobile/pair", keeps_texts([](PostCtx& c) {
        std::string name = sent_text(c.body, "name");
        std::string role = sent_text(c.body, "role", "salesman");
        c.ex.send(200, relay_for_page([&] { return c.app.mobile->pair(name, role); }));
    }));
    t.post("/api/mobile/revoke", [](PostCtx& c) {
        std::string id = sent_text(c.body, "id");
        c.ex.send(200, relay_for_page([&] { return c.app.mobile->revoke(id); }));
    });
    t.post("/api/mobile/decide", [](PostCtx& c) {
        Json changes = c.body.is_object() && c.body.contains("changes") ? c.body["changes"] : Json();
        Json res = c.app.mobile->decide(sent_text(c.body, "id"), field_truth(c.body, "approve"), "Office PC",
                                        sent_text(c.body, "reason"), changes);
        c.app.mobile->post_soon();
        c.ex.send(200, res);
    });
    t.post("/api/mobile/post_now", [](PostCtx& c) {
        c.app.mobile->post_ready();
        Json out = Json{{"ok", true}};
        Json s = c.app.mobile->summary();
        for (auto it = s.begin(); it != s.end(); ++it) out[it.key()] = it.value();
        c.ex.send(200, out);
    });
    t.post("/api/mobile/settings", keeps_texts([](PostCtx& c) {
        Json stored = mobile::save_settings(c.body.is_object() ? c.body : Json::object());
        mobile::Mobile* mob = c.app.mobile.get();
        mob->spawn([mob] { mob->push_snapshot(true); });
        c.ex.send(200, Json{{"ok", true}, {"settings", stored}});
    }));
    t.post("/api/mobile/snapshot", [](PostCtx& c) {
        bool ok = c.app.mobile->push_snapshot(true);
        c.ex.send(200, Json{{"ok", ok}});
    });
    t.post_prefix("/api/mobile/", [](PostCtx& c) { c.ex.send(404, Json{{"ok", false}, {"error", "not found"}}); });
}

}  // namespace zandrel::web
