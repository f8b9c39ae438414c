// The posting routes: the token-guarded JSON inbox for outside software, and
// the posting page's check, commit, name map, inbox and recent postings. The
// routes read the request and shape the reply; the pipeline does the work.
#include "posting/excel_import.hpp"
#include "posting/posting.hpp"
#include "store/sources.hpp"
#include "util/dates.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

// Sent by post_family with status 200 and ok false. The inbox delivery does not use it: with
// entries off an item is still stored, it just stays pending.
const char* const kPostingOff = "Posting entries to Tally is off ([entries] enabled = no)";


// One failed record is enough for "partial": 4 posted and 1 failed gives "partial", 5 and 0 gives
// "posted". A result without a "failed" count reads as 0.
std::string inbox_status_after(const Json& result) { return result.value("failed", 0) != 0 ? "partial" : "posted"; }

// ---- the inbox delivery -------------------------------------------------------------------

void post_inbox(PostCtx& c) {
    // A header that is sent but empty ends up as "API" too, the same as one that is absent.
    std::string source = c.ex.request().header_or("X-KIVO-Source", "");
    if (source.empty()) source = "API";
    Json item;
    try {
        // Storing comes before any posting, so the reply can carry an inbox id whatever happens
        // later. An EntryError here is answered with 400 and ends the request.
        item = posting::inbox_add(c.body, source);
    } catch (const EntryError& e) {
        c.ex.send(400, Json{{"ok", false}, {"error", e.what()}});
        return;
    }
    std::string iid = item["id"];
    Json reply = Json::object();
    reply["ok"] = true;
    reply["inbox_id"] = iid;
    reply["status"] = "pending";
    reply["message"] = "Received in the Kivo AI Inbox - the user will check it and post it to Tally";
    // Both switches must be on. Otherwise the reply goes out as built above, with status
    // "pending".
    if (c.app.cfg.json_auto_post.get() && c.app.cfg.entries_enabled.get()) {
        // The delivery is stored: a failure from here on is the program's to
        // report, never a reason for the sender to deliver again.
        try {
            auto host = posting::host_of(c.app);
            std::optional<std::string> company;
            // A company that is not text leaves the optional empty, and preview gets no name at
            // all rather than an empty one.
            if (item["company"].is_string()) company = item["company"].get<std::string>();
            Json pv = posting::preview(host, c.body, company, false);
            // The delivery is posted as a whole or not at all: 3 rows "ok" and 1 "missing" give
            // bad = 1 and nothing is committed. A row with some other status neither blocks the
            // rest nor is posted itself.
            int bad = 0;
            std::vector<std::string> ids;
            for (const auto& row : pv["rows"]) {
                std::string st = row.value("status", "");
                if (st == "missing" || st == "error") ++bad;
                if (st == "ok") ids.push_back(row["draft_id"]);
            }
            if (bad == 0) {
                Json res = posting::commit(host, ids);
                std::string status = inbox_status_after(res);
                posting::inbox_set(iid, status);
                reply["status"] = status;
                reply["message"] = std::to_string(res.value("posted", 0)) + " posted to Tally, " +
                                   std::to_string(res.value("failed", 0)) + " failed";
                // The move comes last because the status and the message above are read from res.
                reply["result"] = std::move(res);
            } else {
                reply["message"] = reply["message"].get<std::string>() + " (" + std::to_string(bad) +
                                   " records have errors - not auto posted)";
            }
        } catch (const std::exception& e) {
            c.app.log("[json_post] automatic posting of inbox item " + iid + " failed: " + e.what());
            reply["status"] = "pending";
            reply["message"] = std::string("Received in the Kivo AI Inbox, but automatic posting failed: ") + e.what();
        }
    }
    c.ex.send(200, reply);
}

// ---- the page's actions ----------------------------------------------------------------------

Json post_check(App& app, const Json& body) {
    // Taken before the pull starts. post_commit stores this time as last_pull, so a record added
    // at the source while the pull runs is later than the mark and falls into the next pull.
    std::string pulled_at = util::local_datetime_now();
    Json payload;
    bool fresh = false;
    // The first of payload, inbox_id and source_id that is given wins, and a null payload counts
    // as not given. If none yields data, payload stays null and is refused below.
    if (body.contains("payload") && !body["payload"].is_null()) {
        payload = body["payload"];
    } else if (util::truthy(util::member(body, "inbox_id"))) {
        payload = posting::inbox_get(util::display_text(body["inbox_id"])).value("payload", Json());
    } else if (util::truthy(util::member(body, "source_id"))) {
        std::string sid = util::display_text(body["source_id"]);
        auto src = sources::get(sid);
        if (!src) throw ValidationError("Software not found");
        std::optional<std::string> since;
        // A "since" in the request goes before the stored last_pull. With neither, the pull gets
        // no start time.
        if (util::truthy(util::member(body, "since"))) since = util::display_text(body["since"]);
        else if (src->contains("last_pull") && (*src)["last_pull"].is_string()) since = (*src)["last_pull"].get<std::string>();
        payload = posting::pull(*src, since);
        // Only last_pull_try is written here. last_pull moves in post_commit, so a check that is
        // never committed leaves the start of the next pull where it was.
        sources::set_meta(sid, Json{{"last_pull_try", util::local_datetime_now()}});
        fresh = true;
    }
    if (payload.is_null()) throw ValidationError("JSON data not found");
    std::optional<std::string> company;
    Json cv = util::member(body, "company");
    if (!cv.is_null()) company = util::display_text(cv);
    Json r = posting::preview(posting::host_of(app), payload, company, util::truthy(util::member(body, "force")));
    // Pulled data goes back to the page together with its pull time, which the page can hand to
    // post_commit as pulled_at. For a payload from the request or the inbox both fields are null.
    r["payload"] = fresh ? payload : Json();
    r["pulled_at"] = fresh ? Json(pulled_at) : Json();
    return r;
}

// An uploaded workbook or delimited text file, checked as a payload.
Json post_excel(App& app, const Json& body) {
    Json data = util::member(body, "data");
    std::string bytes;
    // Decoding fills bytes as a side effect of the test. Missing or null data skips it and leaves
    // bytes empty for excel_to_payload to deal with.
    if (data.is_string() && !util::base64_decode(data.get<std::string>(), bytes))
        throw ValidationError("Incorrect padding");
    if (!data.is_null() && !data.is_string() && !util::blank(data))
        throw ValidationError("'data' must be the file in base64");
    // The limit counts decoded bytes: 15,000,000 still passes, which is about 20,000,000
    // characters of base64 in the request.
    if (bytes.size() > 15'000'000) throw ValidationError("File is larger than 15 MB");
    Json fn = util::member(body, "filename");
    std::string filename = fn.is_null() ? std::string() : util::display_text(fn);
    Json payload = excel_import::excel_to_payload(filename, bytes);
    // clear() alone keeps the capacity. shrink_to_fit() asks for the memory back before preview
    // runs, as the workbook is no longer needed once the payload exists.
    bytes.clear();
    bytes.shrink_to_fit();
    std::optional<std::string> company;
    Json cv = util::member(body, "company");
    if (!cv.is_null()) company = util::display_text(cv);
    Json r = posting::preview(posting::host_of(app), payload, company, util::truthy(util::member(body, "force")));
    // Moved only after preview has read it. Unlike post_check this returns the payload every time,
    // since the page sent a file and has no parsed form of it.
    r["payload"] = std::move(payload);
    return r;
}

// Commits the drafts named by the page, then records the outcome where the data came from: the
// inbox item gets its new status, the source its new last_pull. Both follow the commit because
// they depend on its counts.
Json post_commit(App& app, const Json& body) {
    std::vector<std::string> ids;
    Json raw = util::member(body, "draft_ids");
    // Ids may be text or other JSON values, as each is turned into text. A blank value means an
    // empty list, while anything else that is not a list is refused.
    if (raw.is_array())
        for (const auto& x : raw) ids.push_back(util::display_text(x));
    else if (!util::blank(raw))
        throw ValidationError("'draft_ids' must be a list");
    Json res = posting::commit(posting::host_of(app), ids);
    if (util::truthy(util::member(body, "inbox_id"))) posting::inbox_set(util::display_text(body["inbox_id"]), inbox_status_after(res));
    // last_pull moves only if something was posted, so after a commit with 0 posted the next pull
    // covers the same span again. With data pulled at 10:00 and committed at 10:20 the mark is
    // 10:00, and entries made in between are not skipped.
    if (util::truthy(util::member(body, "source_id")) && res.value("posted", 0) != 0)
        sources::set_meta(util::display_text(body["source_id"]),
                          Json{{"last_pull", util::truthy(util::member(body, "pulled_at")) ? util::display_text(body["pulled_at"]) : util::local_datetime_now()}});
    return res;
}

// Serves the paths under the prefix by comparing the full path. EntryError and ValidationError
// become a 200 reply with ok false and their text; other exceptions pass through to the caller.
void post_family(PostCtx& c) {
    if (!c.app.cfg.entries_enabled.get()) {
        c.ex.send(200, Json{{"ok", false}, {"error", kPostingOff}});
        return;
    }
    const std::string path = c.ex.path();
    Json reply;
    try {
        if (path == "/api/post/excel") {
            reply = post_excel(c.app, c.body);
        } else if (path == "/api/post/check") {
            reply = post_check(c.app, c.body);
        } else if (path == "/api/post/commit") {
            reply = post_commit(c.app, c.body);
        } else if (path == "/api/post/map") {
            reply = Json{{"ok", true},
                         {"map", posting::set_map(util::member(c.body, "kind"), util::member(c.body, "from"), util::member(c.body, "to"))}};
        } else if (path == "/api/post/inbox/status") {
            Json st = util::member(c.body, "status");
            // A blank or missing status means "rejected", so the page can turn an item down by
            // sending just its id.
            Json item = posting::inbox_set(util::display_text(util::member(c.body, "id")), util::blank(st) ? "rejected" : util::display_text(st));
            item.erase("payload");
            reply = Json{{"ok", true}, {"item", item}};
        } else {
            // Returns at once because the answer is already sent; going on would send a second one
            // below.
            c.ex.send(404, Json{{"ok", false}, {"error", "not found"}});
            return;
        }
    } catch (const EntryError& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    } catch (const ValidationError& e) {
        reply = Json{{"ok", false}, {"error", e.what()}};
    }
    c.ex.send(200, reply);
}

bool loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

}  // namespace

// True means go on; false means the refusal has already been sent and the caller must not answer
// again. Requests other than a POST to the exact inbox path pass untouched.
bool inbox_gate(App& app, Exchange& ex) {
    if (ex.request().method != "POST" || ex.path() != "/api/post/inbox") return true;
    if (!is_json_media_type(ex.request().header_or("Content-Type", ""))) {
        // On a refusal from the head alone the body may still be unread. Closing the connection
        // keeps those bytes from being taken for the next request.
        ex.close_after();
        ex.send(415, Json{{"ok", false}, {"error", "Content-Type must be application/json"}});
        return false;
    }
    // A configured token is asked of every sender, this machine included. Without one, only
    // loopback peers are let in.
    const std::string token = app.cfg.json_token.get();
    if (!token.empty()) {
        if (ex.request().header_or("X-KIVO-Token", "") != token) {
            ex.close_after();
            ex.send(401, Json{{"ok", false}, {"error", "X-KIVO-Token is wrong"}});
            return false;
        }
    } else if (!loopback(ex.peer().host)) {
        ex.close_after();
        ex.send(401, Json{{"ok", false}, {"error", "Please set token in config.ini [json_post]"}});
        return false;
    }
    return true;
}

void add_posting_routes(RouteTable& t) {
    t.post("/api/post/inbox", [](PostCtx& c) {
        // The gate has run on the head already when the server has one; a
        // server without it still gets the same rule here.
        if (!inbox_gate(c.app, c.ex)) return;
        post_inbox(c);
    });
    // The inbox has its own row above, as post_family does not know that path and would answer it
    // with 404.
    t.post_prefix("/api/post/", post_family);

    t.get("/api/post/map", [](GetCtx& c) { c.ex.send(200, Json{{"ok", true}, {"map", posting::get_map()}}); });
    t.get("/api/post/inbox", [](GetCtx& c) { c.ex.send(200, Json{{"ok", true}, {"items", posting::inbox_list()}}); });
    t.get("/api/post/inbox/get", [](GetCtx& c) {
        try {
            c.ex.send(200, Json{{"ok", true}, {"item", posting::inbox_get(c.arg("id"))}});
        } catch (const ValidationError& e) {
            c.ex.send(200, Json{{"ok", false}, {"error", e.what()}});
        }
    });
    t.get("/api/post/recent", [](GetCtx& c) {
        // The company that was picked is sent back with the items, since it may differ from the
        // one asked for.
        std::string company = c.app.pick_company(c.arg("company"));
        c.ex.send(200, Json{{"ok", true}, {"company", company}, {"items", posting::recent_posted(company)}});
    });
}

}  // namespace zandrel::web
