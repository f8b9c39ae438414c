// The Tally CCTV routes: the page's data read and its three actions (the user
// check, review marks, the watch's settings).
#include "cctv/cctv.hpp"
#include "tally/tally_client.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

// A whole number as int() reads it: blanks around and a sign allowed.
int whole_number(const std::string& text) {
    std::string t = util::trim(text);
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    // At most nine digits pass, so the largest value, 999999999, fits an int and std::stoi below
    // cannot overflow. A lone sign fails as well: for "-" i is 1, which equals the size.
    bool ok = i < t.size() && t.size() - i <= 9;
    for (size_t k = i; ok && k < t.size(); ++k) ok = t[k] >= '0' && t[k] <= '9';
    if (!ok) throw ValidationError("invalid literal for int() with base 10: " + util::py_repr(text));
    return std::stoi(t);
}

// A missing key, a null or a body that is not an object gives an empty text; any other value that
// is not a string gives its JSON form, so 12 becomes "12".
std::string text_field(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return "";
    const Json& v = body[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

void add_cctv_routes(RouteTable& t) {
    t.get("/api/cctv", [](GetCtx& c) {
        cctv::EventQuery q;
        q.days = c.arg("days").empty() ? 7 : whole_number(c.arg("days"));
        q.company = c.arg("company");
        q.kind = c.arg("kind");
        q.risk = c.arg("risk");
        q.user = c.arg("user");
        q.only_open = c.arg("open") == "1";
        Json out = Json::object();
        out["ok"] = true;
        out["events"] = cctv::events(q);
        // Works on the array already stored in the reply, so it has to follow the line that fills
        // it.
        cctv::add_party_lines(out["events"]);
        out["users"] = cctv::users();
        // Both summaries take only the company and a day count; the kind, risk, user and open
        // filters narrow the event list alone.
        out["summary"] = cctv::summary(q.company, q.days);
        out["today"] = cctv::summary(q.company, 1);
        out["settings"] = cctv::settings();
        out["companies"] = c.app.syncer->synced_companies();
        c.ex.send(200, out);
    });

    t.post("/api/cctv/check_users", [](PostCtx& c) {
        // Stands outside the try, so a failure to choose or open the company is not reported as
        // Tally not answering.
        auto [company, con] = c.app.con(text_field(c.body, "company"));
        Json reply;
        try {
            // Checked before the pointer is dereferenced below; the throw lands in the first
            // catch, so the user gets the same advice to open Tally.
            if (!c.app.syncer->client) throw TallyError("no Tally connection");
            reply = cctv::check_users(*c.app.syncer->client, company, con);
        } catch (const TallyError& e) {
            reply = Json{{"ok", false}, {"error", std::string("Tally is not answering (") + e.what() + ") - open Tally with " + company}};
        } catch (const tally::TallyTransportError& e) {
            reply = Json{{"ok", false}, {"error", std::string("Tally is not answering (") + e.what() + ") - open Tally with " + company}};
        }
        if (reply.value("ok", false)) reply["company"] = company;
        c.ex.send(200, reply);
    });

    t.post("/api/cctv/seen", [](PostCtx& c) {
        Json ids = c.body.is_object() && c.body.contains("ids") ? c.body["ids"] : Json();
        // A missing, null or empty-text value becomes an empty list; anything else is passed on as
        // sent.
        if (ids.is_null() || (ids.is_string() && ids.get<std::string>().empty())) ids = Json::array();
        c.ex.send(200, cctv::mark_seen(ids, "PC", text_field(c.body, "note")));
    });

    t.post("/api/cctv/settings", keeps_texts([](PostCtx& c) {
        Json saved = cctv::save_settings(c.body);
        c.ex.send(200, Json{{"ok", true}, {"settings", saved}});
    }));
}

}  // namespace zandrel::web
