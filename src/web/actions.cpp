// The POST side of the local web server: the add-on's /intent, the JSON
// content rule and parse, the route list, and the mapping of failures.
#include <cerrno>
#include <system_error>

#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_bounded.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/fault.hpp"
#include "web/http_text.hpp"
#include "web/intent.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

constexpr const char* kInboxPath = "/api/post/inbox";

// The parser's message without its internal prefix "[json.exception...] ".
std::string json_message(const std::exception& e) {
    std::string m = e.what();
    if (m.rfind("[json.exception", 0) == 0) {
        size_t close = m.find("] ");
        if (close != std::string::npos) m = m.substr(close + 2);
    }
    return m;
}

}  // namespace

void Routes::post_intent(Exchange& ex) {
    const std::string& raw = ex.raw_body();
    std::string decoded = decode_body(raw);
    try {
        util::write_atomic(opts_.data_dir / "last_tally_request.txt",
                           intent_diagnostic(ex.request().header_block(), raw, decoded));
    } catch (...) {
        // diagnosis only: an unwritable data folder changes nothing
    }
    app_.log("[tdl] request " + std::to_string(raw.size()) + " bytes");
    IntentQuestion iq = parse_intent_request(decoded);
    std::string question = iq.question;
    std::optional<std::string> company = iq.company;
    if (question.empty()) {
        auto [fq, fc] = read_tdl_query_file(120);
        question = fq;
        if (!company || company->empty()) company = fc;
    }
    if (question.empty()) {
        ex.send(200, empty_question_envelope(), "text/xml; charset=utf-8");
        return;
    }
    if (company && company->empty()) company.reset();
    ex.send(200, intent_xml(question, company), "text/xml; charset=utf-8");
}

void Routes::do_post(Exchange& ex) {
    const std::string path = ex.path();
    run_route(ex, "POST " + path, true, [&] {
        if (path == "/intent") {
            post_intent(ex);
            return;
        }
        if (!is_json_media_type(ex.request().header_or("Content-Type", ""))) {
            ex.send(415, Json{{"ok", false}, {"error", "Content-Type must be application/json"}});
            return;
        }
        std::string text;
        try {
            text = decode_json_body(ex.raw_body());
        } catch (const ValidationError& e) {
            ex.send(400, Json{{"ok", false}, {"error", e.what()}});
            return;
        }
        Json body;
        try {
            if (text.empty()) text = "{}";
            body = util::parse_json(text);
        } catch (const PayloadTooLarge&) {
            throw;
        } catch (const std::system_error&) {
            throw;
        } catch (const std::exception& e) {
            ex.send(400, Json{{"ok", false}, {"error", "JSON is not valid: " + json_message(e)}});
            return;
        }
        // Every page sends a record of fields; only a delivery to the inbox
        // may be a bare list of vouchers. Anything else would reach the
        // handlers as a form with every field missing, which some read as
        // "clear it".
        if (!body.is_object() && !(path == kInboxPath && body.is_array())) {
            ex.send(400, Json{{"ok", false}, {"error", "The request must be a JSON object of fields"}});
            return;
        }
        if (const PostFn* fn = route_table().find_post(path)) {
            PostCtx c{app_, *this, ex, body};
            (*fn)(c);
            return;
        }
        ex.send(404, Json{{"ok", false}, {"error", "not found"}});
    });
}

}  // namespace zandrel::web
