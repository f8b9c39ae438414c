// The POST side of the local web server: the add-on's /intent, the JSON
// content rule and parse, the route list, and the mapping of failures.
#include <cerrno>
#include <system_error>

#include "store/sources.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/fault.hpp"
#include "web/http_text.hpp"
#include "web/intent.hpp"
#include "web/routes.hpp"

namespace zandrel::web {

namespace {

bool is_disconnect_error(const std::system_error& e) {
    int v = e.code().value();
    return v == EPIPE || v == ECONNRESET || v == ECONNABORTED || v == ETIMEDOUT || v == ENOTCONN;
}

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

bool Routes::post_question_sync_sources(Exchange& ex, const std::string& path, const Json& body) {
    if (path == "/api/ask") {
        std::string q = field_text(body, "question");
        if (q.empty()) {
            ex.send(400, Json{{"ok", false}, {"error", "Please type a question"}});
            return true;
        }
        ex.send(200, app_.ask(q, field_raw(body, "company"), field_raw(body, "session_id")));
        return true;
    }
    if (path == "/api/sync") {
        ex.send(200, app_.syncer->sync_all(field_truth(body, "full"), true).to_json());
        return true;
    }
    if (path == "/api/sync/speedtest") {
        ex.send(200, app_.syncer->speed_test().to_json());
        return true;
    }
    if (path.rfind("/api/sources/", 0) == 0) {
        std::string action = path.substr(path.rfind('/') + 1);
        std::string sid;
        if (body.is_object() && body.contains("id")) sid = field_raw(body, "id");
        try {
            if (action == "select") {
                Json active = sources::select(sid);
                // The registry answers the chosen record; the page wants its id.
                if (active.is_object()) active = active.value("id", sid);
                ex.send(200, Json{{"ok", true}, {"active", active}});
                return true;
            }
            if (action == "save") {
                ex.send(200, Json{{"ok", true}, {"source", sources::save(body)}});
                return true;
            }
            if (action == "delete") {
                ex.send(200, Json{{"ok", sources::remove(sid)}});
                return true;
            }
            if (action == "test") {
                auto syncer = app_.syncer;
                ex.send(200, sources::test(sid, [syncer] { return syncer->tally().ping(); }));
                return true;
            }
        } catch (const ValidationError& e) {
            ex.send(200, Json{{"ok", false}, {"error", e.what()}});
            return true;
        }
        return false;
    }
    return false;
}

void Routes::do_post(Exchange& ex) {
    const std::string path = ex.path();
    try {
        if (path == "/intent") {
            post_intent(ex);
            return;
        }
        if (!is_json_media_type(ex.request().header_or("Content-Type", ""))) {
            ex.send(415, Json{{"ok", false}, {"error", "Content-Type must be application/json"}});
            return;
        }
        Json body;
        try {
            std::string text = decode_body(ex.raw_body());
            if (text.empty()) text = "{}";
            body = Json::parse(text);
        } catch (const PayloadTooLarge&) {
            throw;
        } catch (const std::system_error&) {
            throw;
        } catch (const std::exception& e) {
            ex.send(400, Json{{"ok", false}, {"error", "JSON is not valid: " + json_message(e)}});
            return;
        }
        if (post_question_sync_sources(ex, path, body)) return;
        // The feature pages' routes join here when they are built.
        ex.send(404, Json{{"ok", false}, {"error", "not found"}});
    } catch (const PayloadTooLarge&) {
        throw;
    } catch (const std::system_error& e) {
        if (is_disconnect_error(e)) throw;
        print_fault("POST " + path, e);
        if (!ex.replied())
            ex.send(500, Json{{"ok", false}, {"error", error_type_name(e) + ": " + e.what()}});
    } catch (const AgentError& e) {
        ex.send(200, Json{{"ok", false}, {"error", e.what()}});
    } catch (const TallyError& e) {
        ex.send(200, Json{{"ok", false}, {"error", e.what()}});
    } catch (const EntryError& e) {
        ex.send(200, Json{{"ok", false}, {"error", e.what()}});
    } catch (const ValidationError& e) {
        ex.send(200, Json{{"ok", false}, {"error", e.what()}});
    } catch (const std::exception& e) {
        print_fault("POST " + path, e);
        if (!ex.replied())
            ex.send(500, Json{{"ok", false}, {"error", error_type_name(e) + ": " + e.what()}});
    }
}

}  // namespace zandrel::web
