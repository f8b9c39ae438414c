// The question page's own API: status, the AI check, kept answers, the Tally
// add-on's GET question, asking, syncing and the registry of sources.
#include <optional>
#include <string>

#include "store/sources.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

void get_result(GetCtx& c) {
    const std::string path = c.ex.path();
    std::string rid = path.substr(path.rfind('/') + 1);
    auto found = rid.empty() ? std::nullopt : c.app.result(rid);
    if (found && !found->is_null() && !found->empty()) c.ex.send(200, *found);
    else c.ex.send(404, Json{{"ok", false}, {"error", "Result has expired"}});
}

void get_intent(GetCtx& c) {
    // A question costs money and acts in Tally's name: a browser request that
    // another site started is refused.
    auto site = c.ex.request().header("Sec-Fetch-Site");
    if (site && (util::ascii_lower(*site) == "cross-site" || util::ascii_lower(*site) == "same-site")) {
        c.ex.send(403, Json{{"ok", false}, {"error", "Requests from other web sites are not allowed"}});
        return;
    }
    std::optional<std::string> company;
    if (c.has("company")) company = c.arg("company");
    c.ex.send(200, c.routes.intent_xml(c.arg("q"), company), "text/xml; charset=utf-8");
}

void post_ask(PostCtx& c) {
    std::string q = field_text(c.body, "question");
    if (q.empty()) {
        c.ex.send(400, Json{{"ok", false}, {"error", "Please type a question"}});
        return;
    }
    c.ex.send(200, c.app.ask(q, field_raw(c.body, "company"), field_raw(c.body, "session_id")));
}

void post_sources(PostCtx& c) {
    const std::string path = c.ex.path();
    std::string action = path.substr(path.rfind('/') + 1);
    std::string sid;
    if (c.body.is_object() && c.body.contains("id")) sid = field_raw(c.body, "id");
    if (action == "select") {
        Json active = sources::select(sid);
        // The registry answers the chosen record; the page wants its id.
        if (active.is_object()) active = active.value("id", sid);
        c.ex.send(200, Json{{"ok", true}, {"active", active}});
    } else if (action == "save") {
        c.ex.send(200, Json{{"ok", true}, {"source", sources::save(c.body)}});
    } else if (action == "delete") {
        c.ex.send(200, Json{{"ok", sources::remove(sid)}});
    } else if (action == "test") {
        auto syncer = c.app.syncer;
        c.ex.send(200, sources::test(sid, [syncer] { return syncer->tally().ping(); }, c.app.cfg.tally_port.get()));
    } else {
        c.ex.send(404, Json{{"ok", false}, {"error", "not found"}});
    }
}

}  // namespace

void add_core_routes(RouteTable& t) {
    t.get("/api/ai/check", [](GetCtx& c) { c.ex.send(200, c.routes.ai_check(c.has("force"))); });
    t.get("/api/status", [](GetCtx& c) { c.ex.send(200, std::string_view(c.routes.status_text()), kJsonType); });
    t.get_prefix("/api/result/", get_result);
    t.get("/intent", get_intent);
    // The software a page may pull data from (the JSON posting page lists them).
    t.get("/api/sources", [](GetCtx& c) { c.ex.send(200, sources::listing()); });

    t.post("/api/ask", post_ask);
    t.post("/api/sync", [](PostCtx& c) {
        sync::SyncResult run = c.app.syncer->sync_all(field_truth(c.body, "full"), true);
        c.app.warm_up(run);
        c.ex.send(200, run.to_json());
    });
    t.post("/api/sync/speedtest", [](PostCtx& c) { c.ex.send(200, c.app.syncer->speed_test().to_json()); });
    t.post_prefix("/api/sources/", keeps_texts(post_sources));
}

}  // namespace zandrel::web
