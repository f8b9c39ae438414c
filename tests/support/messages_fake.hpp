#pragma once
// A stand-in for the Anthropic Messages API (and for the relay endpoint, which
// takes the same body): a LoopbackHttp server scripted by the test with a
// sequence of replies, recording every request. Requests are answered one at
// a time; a slow reply ends early when its client gives up.
//
//   MessagesFake fake;
//   fake.push(MessagesFake::tool_use({{"t1", "find_names", {{"text", "acme"}}}}));
//   fake.push(MessagesFake::text("Done"));
//   cfg.ai_base_url = fake.url();          // "http://127.0.0.1:PORT/v1/messages"
//   ... run the code ...
//   fake.requests()[0].header("x-api-key")
//
// A request that finds the script empty is answered 500 with the body
// "messages fake: no scripted reply", so a test that asks more than it
// scripted fails loudly rather than hanging.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"
#include "util/json.hpp"

namespace zandrel::testing {

class MessagesFake {
public:
    struct Request : LoopbackHttp::Request {
        std::string path;  // the target: path and query
        // The body parsed as JSON (discarded when it is not JSON).
        Json json() const;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};  // wait this long before answering
        bool drop = false;                   // close the connection without answering
        std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
    };

    struct ToolCall {
        std::string id;
        std::string name;
        Json input;  // null: the block has no "input" key
    };

    MessagesFake();
    ~MessagesFake();
    MessagesFake(const MessagesFake&) = delete;
    MessagesFake& operator=(const MessagesFake&) = delete;

    int port() const { return http_.port(); }
    // The full Messages endpoint address.
    std::string url() const;

    void push(Reply r);
    // A whole reply computed from the request (after the scripted ones ran out).
    void set_responder(std::function<Reply(const Request&)> f);

    std::vector<Request> requests() const;
    size_t request_count() const;

    // ---- reply builders ------------------------------------------------------
    // A final answer of text blocks.
    static Reply text(const std::string& text, const std::string& model = "claude-sonnet-5", Json usage = default_usage());
    static Reply texts(const std::vector<std::string>& texts, const std::string& model = "claude-sonnet-5",
                       Json usage = default_usage());
    // A turn asking for tools, optionally with a text block before them.
    static Reply tool_use(const std::vector<ToolCall>& calls, const std::string& model = "claude-sonnet-5",
                          Json usage = default_usage(), const std::string& preface = "");
    // An arbitrary message object as the reply body.
    static Reply message(Json msg);
    static Reply error(int status, const std::string& body);
    static Reply overloaded();  // 529 with the API's error body
    static Reply slow(Reply r, std::chrono::milliseconds delay);
    static Reply dropped();
    static Json default_usage();

private:
    LoopbackHttp::Reply answer(const LoopbackHttp::Request& req);

    mutable std::mutex mu_;
    std::deque<Reply> script_;
    std::function<Reply(const Request&)> responder_;
    // Last, so that its thread stops before the script it reads goes away.
    LoopbackHttp http_;
};

}  // namespace zandrel::testing
