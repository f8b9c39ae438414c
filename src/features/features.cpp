#include "features/features.hpp"

#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "util/errors.hpp"
#include "web/app.hpp"

namespace zandrel::features {

namespace {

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

}  // namespace

const std::vector<Page>& PAGES() {
    static const std::vector<Page> t = {
        {"/billphoto", "billphoto.html"},
    };
    return t;
}

const std::vector<std::string>& POST_PATHS() {
    static const std::vector<std::string> t = {"/api/billphoto/read"};
    return t;
}

std::optional<RouteResult> handle_post(web::App& app, const std::string& path, const Json& body) {
    if (path == "/api/billphoto/read") return billphoto_read(app, body);
    return std::nullopt;
}

}  // namespace zandrel::features
