// The auto-open card of the Settings page: its status record, the save of its
// settings and "Test now".
#include "setup/tallyopen.hpp"
#include "util/errors.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

void post_settings(PostCtx& c) {
    Json reply;
    try {
        reply = Json{{"ok", true}, {"settings", tallyopen::save_settings(c.body)}};
    } catch (const ValidationError& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    }
    c.ex.send(200, reply);
}

void post_test(PostCtx& c) {
    auto opener = c.app.tallyopen;
    if (opener->running()) {
        c.ex.send(200, Json{{"ok", false}, {"error", "A test is already running"}});
        return;
    }
    // The page follows the pass through GET /api/tallyopen.
    opener->run_in_background("test from Settings");
    c.ex.send(200, Json{{"ok", true}, {"message", "Started"}});
}

}  // namespace

void add_tallyopen_routes(RouteTable& t) {
    t.get("/api/tallyopen", [](GetCtx& c) { c.ex.send(200, c.app.tallyopen->view()); });
    t.post("/api/tallyopen/settings", keeps_texts(post_settings));
    t.post("/api/tallyopen/test", post_test);
}

}  // namespace zandrel::web
