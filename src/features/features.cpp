#include "features/features.hpp"

#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "util/errors.hpp"
#include "web/app.hpp"

namespace zandrel::features {

namespace {

const char* const kPostingOff = "Posting entries to Tally is off ([entries] enabled = no)";

// A body value that counts as given: not missing, null, false, 0, "", [] or {}.
Json given(const Json& body, const char* key) {
    if (!body.is_object()) throw ValidationError("The request body must be a JSON object");
    auto it = body.find(key);
    return (it == body.end() || posting::blank(*it)) ? Json() : *it;
}

std::string text_or(const Json& v, const std::string& dflt) { return v.is_null() ? dflt : posting::text_of(v); }

RouteResult billphoto_read(web::App& app, const Json& body) {
    // The company goes on as sent (the reader resolves it), and a body
    // without a media type is taken for a JPEG photo.
    std::string company = text_or(given(body, "company"), "");
    std::string image = text_or(given(body, "image"), "");
    std::string type = text_or(given(body, "type"), "image/jpeg");
    return {200, billphoto::read(app, company, image, type, "PC")};
}

RouteResult billphoto_post(web::App& app, const Json& body) {
    // Posting a bill reaches Tally: it obeys the same switch as every other
    // posting route.
    if (!app.cfg.entries_enabled.get()) return {200, Json{{"ok", false}, {"error", kPostingOff}}};
    std::string company = text_or(given(body, "company"), "");
    Json entry = given(body, "entry");
    if (entry.is_null()) entry = Json::object();
    if (!entry.is_object()) throw ValidationError("'entry' must be an object");
    Json lines = given(body, "lines");
    if (!lines.is_array()) lines = Json::array();
    return {200, billphoto::post(app, company, entry, lines, "PC")};
}

}  // namespace

const std::vector<Page>& PAGES() {
    static const std::vector<Page> t = {
        {"/billphoto", "billphoto.html"},
    };
    return t;
}

const std::vector<std::string>& POST_PATHS() {
    static const std::vector<std::string> t = {"/api/billphoto/read", "/api/billphoto/post"};
    return t;
}

std::optional<RouteResult> handle_post(web::App& app, const std::string& path, const Json& body) {
    if (path == "/api/billphoto/read") return billphoto_read(app, body);
    if (path == "/api/billphoto/post") return billphoto_post(app, body);
    return std::nullopt;
}

}  // namespace zandrel::features
