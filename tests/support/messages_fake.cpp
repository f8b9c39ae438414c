/*
 * Serves JSON replies in the shape of the Messages API, in the order the test queued them. The
 * test's thread fills script_ through push(); the server's thread calls answer(), which takes the
 * next entry, or else asks the responder, or else makes a 500, and converts the result to an HTTP
 * reply. mu_ guards the script and the responder, while the recorded requests stay in http_ under
 * its own lock.
 */
#include "support/messages_fake.hpp"

namespace zandrel::testing {

namespace {

MessagesFake::Request from_wire(const LoopbackHttp::Request& wire) {
    MessagesFake::Request r;
    // Assigns just the base part, copying the HTTP fields in one go; path is then set separately.
    static_cast<LoopbackHttp::Request&>(r) = wire;
    r.path = wire.target;
    return r;
}

Json message_with(Json content, const std::string& model, Json usage, const std::string& stop) {
    Json m = Json::object();
    m["id"] = "msg_fake";
    m["type"] = "message";
    m["role"] = "assistant";
    m["model"] = model;
    m["content"] = std::move(content);
    m["stop_reason"] = stop;
    m["usage"] = std::move(usage);
    return m;
}

}  // namespace

Json MessagesFake::Request::json() const { return util::parse_or_discarded(body); }

// The server can call answer() as soon as http_ is constructed, so the mutex, script and responder
// must be declared before it.
MessagesFake::MessagesFake() : http_([this](const LoopbackHttp::Request& req) { return answer(req); }) {}

MessagesFake::~MessagesFake() = default;

std::string MessagesFake::url() const { return http_.url() + "/v1/messages"; }

void MessagesFake::push(Reply r) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(r));
}

void MessagesFake::set_responder(std::function<Reply(const Request&)> f) {
    std::lock_guard lk(mu_);
    responder_ = std::move(f);
}

std::vector<MessagesFake::Request> MessagesFake::requests() const {
    std::vector<Request> out;
    for (const auto& r : http_.requests()) out.push_back(from_wire(r));
    return out;
}

size_t MessagesFake::request_count() const { return http_.request_count(); }

LoopbackHttp::Reply MessagesFake::answer(const LoopbackHttp::Request& req) {
    Reply reply;
    {
        // The lock is also held while the responder runs: calling push() or set_responder() from
        // inside it would deadlock, but requests() takes a different lock. The delay is waited out
        // later, in the server, with this lock released.
        std::lock_guard lk(mu_);
        if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
        } else if (responder_) {
            reply = responder_(from_wire(req));
        } else {
            reply = error(500, "messages fake: no scripted reply");
        }
    }
    // Dropping wins over a delay, so even slow(dropped(), ...) closes without waiting.
    if (reply.drop) return LoopbackHttp::Reply::close();
    auto wire = LoopbackHttp::Reply::answer(reply.status, reply.body, reply.content_type, reply.headers);
    wire.delay_ms = static_cast<int>(reply.delay.count());
    return wire;
}

// ---- reply builders -----------------------------------------------------------

Json MessagesFake::default_usage() {
    return Json{{"input_tokens", 100}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}, {"output_tokens", 20}};
}

MessagesFake::Reply MessagesFake::text(const std::string& t, const std::string& model, Json usage) {
    return texts({t}, model, std::move(usage));
}

MessagesFake::Reply MessagesFake::texts(const std::vector<std::string>& ts, const std::string& model, Json usage) {
    Json content = Json::array();
    for (const auto& t : ts) content.push_back(Json{{"type", "text"}, {"text", t}});
    return message(message_with(std::move(content), model, std::move(usage), "end_turn"));
}

MessagesFake::Reply MessagesFake::tool_use(const std::vector<ToolCall>& calls, const std::string& model, Json usage,
                                           const std::string& preface) {
    Json content = Json::array();
    if (!preface.empty()) content.push_back(Json{{"type", "text"}, {"text", preface}});
    for (const auto& c : calls) {
        Json b = Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}};
        if (!c.input.is_null()) b["input"] = c.input;
        content.push_back(std::move(b));
    }
    // This stop reason, unlike the "end_turn" of texts(), tells the client to run the calls and
    // send back their results.
    return message(message_with(std::move(content), model, std::move(usage), "tool_use"));
}

MessagesFake::Reply MessagesFake::message(Json msg) {
    Reply r;
    r.body = util::dump(msg, util::kCompact);
    return r;
}

MessagesFake::Reply MessagesFake::error(int status, const std::string& body) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

MessagesFake::Reply MessagesFake::overloaded() {
    return error(529, R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})");
}

// Takes and returns a Reply, so it can wrap what another builder made, as in slow(text("Hi"),
// delay).
MessagesFake::Reply MessagesFake::slow(Reply r, std::chrono::milliseconds delay) {
    r.delay = delay;
    return r;
}

MessagesFake::Reply MessagesFake::dropped() {
    Reply r;
    r.drop = true;
    return r;
}

}  // namespace zandrel::testing
