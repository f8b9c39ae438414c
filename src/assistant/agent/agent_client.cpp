// The Messages API request of the agent: body, headers, attempts and errors.
#include <thread>

#include "assistant/agent/agent.hpp"
#include "core/config.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace zandrel::agent {

namespace http = util::http;

namespace {

bool busy_status(long s) { return s == 429 || s == 500 || s == 502 || s == 503 || s == 529; }

}  // namespace

// Starts from the full table and leaves out what this mode and the settings do not allow, so the
// model is not offered a tool it would be refused.
Json Agent::tool_list(const std::string& mode) const {
    bool entries = cfg_.entries_enabled.get();
    Json list = Json::array();
    for (const auto& def : tools::kToolSchemas) {
        std::string name = def.value("name", "");
        if (mode == "tally" && kLiveTools.count(name)) continue;
        if (!entries && kEntryTools.count(name)) continue;
        list.push_back(def);  // a copy: the table itself is never marked
    }
    // The cache mark on the last tool covers the tools before it as well, since the API caches the
    // prompt as a prefix. The test is needed because back() on an empty array is undefined.
    if (!list.empty()) list.back()["cache_control"] = Json{{"type", "ephemeral"}};
    return list;
}

Json Agent::call_claude(const std::string& system, const Json& messages, const std::string& mode,
                        const std::string& model, const std::string& qid, bool no_tools, int max_tokens) {
    // When both are set, the proxy wins and the key is not sent.
    const std::string proxy = cfg_.ai_proxy_url.get();
    const std::string key = cfg_.api_key.get();
    if (key.empty() && proxy.empty())
        throw AgentError(config::ai_setup_hint() + ".");
    const bool relay = !proxy.empty();

    Json tools_json = tool_list(mode);

    Json body = Json::object();
    body["model"] = model.empty() ? cfg_.model.get() : model;
    body["max_tokens"] = max_tokens != 0 ? max_tokens : cfg_.max_tokens.get();
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = system;
    block["cache_control"] = Json{{"type", "ephemeral"}};
    // The system prompt goes as a block and not as a plain string, because cache_control can be
    // attached only to a block.
    body["system"] = Json::array({block});
    if (!no_tools) body["tools"] = std::move(tools_json);
    body["messages"] = messages;

    http::Request req;
    req.method = "POST";
    // Serialised once; the attempts below send the same bytes.
    req.body = util::dump(body, util::kCompactAscii);
    req.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
    if (relay) {
        RelayIdentity id;
        std::function<RelayIdentity()> ident;
        {
            // Copied under the lock and called outside it, as make_toolbox does with its factory.
            // Without a supplier the identity stays empty.
            std::lock_guard lk(mu_);
            ident = relay_identity_;
        }
        if (ident) id = ident();
        if (!id.license.empty()) req.headers.emplace_back("x-zandrel-license", id.license);
        req.headers.emplace_back("x-zandrel-machine", id.machine);
        req.headers.emplace_back("x-zandrel-question", qid);
        req.url = proxy;
    } else {
        req.headers.emplace_back("x-api-key", key);
        req.url = api_url();
    }
    double timeout;
    SleepFn sleep;
    {
        std::lock_guard lk(mu_);
        timeout = timeout_;
        sleep = sleep_;
    }
    req.timeout = timeout;
    req.connect_timeout = timeout;
    // A redirect is an error answer: the key never follows one.
    req.follow_redirects = false;

    // Both kinds of failure share the counter. An unreachable endpoint followed by two busy
    // answers waits 2, 4 and 6 s, and the fourth attempt is the last. Exceptions other than
    // ConnectError leave at once.
    for (int attempt = 0; attempt <= 3; ++attempt) {
        http::Response res;
        try {
            res = http::perform(req);
        } catch (const http::ConnectError& e) {
            if (attempt < 3) {
                sleep(2);
                continue;
            }
            throw AgentError(std::string("Could not reach the internet / Claude API: ") + e.what());
        }
        if (res.status >= 200 && res.status < 300) {
            // Checked before parsing, so that invalid bytes are reported as such and do not reach
            // the message list.
            if (!util::valid_utf8(res.body)) throw std::runtime_error("the AI reply is not UTF-8 text");
            Json reply = util::parse_or_discarded(res.body);
            if (reply.is_discarded()) throw std::runtime_error("the AI reply is not JSON");
            return reply;
        }
        // The error body may be anything, so it is made valid UTF-8 and cut to 500 characters
        // before it goes into a message.
        std::string detail = util::cp_cut(util::sanitize_utf8(res.body), 500);
        // On the fourth attempt a busy status no longer matches and ends in the general error
        // below.
        if (busy_status(res.status) && attempt < 3) {
            sleep(2.0 * (attempt + 1));
            continue;
        }
        // Behind a relay a 401 does not concern the key in config.ini, so it gets the general
        // message.
        if (res.status == 401 && !relay) throw AgentError("Claude API key is wrong (401). Please check config.ini.");
        throw AgentError("Claude API error " + std::to_string(res.status) + ": " + detail);
    }
    throw AgentError("Could not reach the internet / Claude API");  // not reached
}

}  // namespace zandrel::agent
