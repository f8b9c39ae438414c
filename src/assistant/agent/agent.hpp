#pragma once
// The assistant agent: answers one question in plain language about one
// company's books, through the Anthropic Messages API (directly with the
// user's key, or through the relay endpoint `proxy_url` of section ai) and the
// tools of a fresh `Toolbox` over the company's read-only copy.
//
// One `Agent` per application, shared by every thread that asks (web
// requests, the phone companion, the Tally bridge, the console). Its only
// changing state is the session memory, guarded by its own lock, which is
// never held while a tool or an API call runs. Everything else a question
// uses (toolbox, message list, steps, calls) is its own.
//
// Errors: every failure the user must read is an AgentError (util/errors.hpp)
// with the message shown unchanged. Tool failures never end a question: they
// go back to the model as error results. Transport failures other than an
// unreachable endpoint (a reply that never comes, a reply that is no JSON)
// pass to the caller as they are.
//
// The API key is sent only in the x-api-key header of the direct path: it is
// never logged, never put into an answer and never written to the usage log.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "assistant/agent/agent_text.hpp"
#include "assistant/tools/toolbox.hpp"
#include "assistant/agent/usage.hpp"
#include "core/config.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace zandrel::agent {

// The Anthropic Messages API endpoint of the direct path.
inline constexpr const char* kApiUrl = "https://api.anthropic.com/v1/messages";

// The reply when a question ran out of steps (twice, after a retry).
inline constexpr const char* kTooManySteps =
    "Sorry, this question took too many steps. Please ask it in a simpler way.";

// Tool results longer than this many characters of JSON are cut before they
// go to the model.
inline constexpr std::size_t kResultCap = 60000;

// The result of one run of the tool loop.
struct RunResult {
    std::optional<std::string> answer;  // nullopt: the step budget ran out
    int errors = 0;                     // tool results of this run that were errors
};

// The installation's identity on the relay path (machine id, licence); the
// phone companion's relay unit supplies it. Empty values: machine sent empty,
// licence not sent.
struct RelayIdentity {
    std::string machine;
    std::string license;
};

class Agent {
public:
    using SleepFn = std::function<void(double seconds)>;
    using ToolboxFactory = std::function<std::unique_ptr<tools::Toolbox>(const std::string& company)>;

    // `log` defaults to the console. The configuration is read at each use, so
    // a settings change reaches the next question.
    explicit Agent(config::Config& cfg, LogFn log = {});

    // Tools that read Tally live (refused for questions from inside Tally).
    static const std::set<std::string> kLiveTools;
    // Tools that make entry drafts (left out when entries are switched off).
    static const std::set<std::string> kEntryTools;
    // Words that send a question to the strong model.
    static const char* const kEntryWords;

    // One Messages API request; returns the parsed reply. Busy answers (429,
    // 500, 502, 503, 529) are retried after 2, 4 and 6 s, an unreachable
    // endpoint after 2 s, at most 4 attempts. `model` empty: cfg.model;
    // `max_tokens` 0: cfg.max_tokens.
    Json call_claude(const std::string& system, const Json& messages, const std::string& mode = "web",
                     const std::string& model = "", const std::string& qid = "", bool no_tools = false,
                     int max_tokens = 0);

    // The tool list a request carries for `mode` under the current settings:
    // shallow copies of the tool table, the last one marked for caching.
    Json tool_list(const std::string& mode) const;

    // One run of the tool loop: calls the model at most `max_steps` times,
    // carrying out every tool call of each reply; `messages` grows in place,
    // `steps` and `calls` are appended to.
    RunResult run(tools::Toolbox& tb, const std::string& system, Json& messages, const std::string& mode,
                  const std::string& model, int max_steps, Json& steps, std::vector<usage::CallUsage>& calls,
                  const std::string& qid = "");

    // Carries out one tool call; every failure becomes (error text, true).
    std::pair<Json, bool> run_tool(tools::Toolbox& tb, const std::string& name, const Json& args);

    // The fast model for a short first question that asks for no entry (when
    // smart routing is on and a fast model is set), else the strong one.
    std::string pick_model(const std::string& question, bool has_history) const;

    // Answers one question: {ok, answer, datasets, tally_action, links,
    // drafts, steps, company, usage {cost_usd, models}}. An empty session id
    // means no memory.
    Json ask(const std::string& question, const std::string& company, const std::string& session_id = "",
             const std::string& mode = "web", int max_steps = 12);

    // The remembered (question, summary) pairs of a session, oldest first.
    std::vector<std::pair<std::string, std::string>> session(const std::string& session_id) const;

    config::Config& cfg() { return cfg_; }
    void log(const std::string& line) const { log_(line); }

    // ---- seams (tests, and the units that know better) ----------------------
    // The direct path's endpoint (default kApiUrl).
    void set_api_url(std::string url);
    std::string api_url() const;
    // The wait between attempts (default: sleep the thread).
    void set_sleep(SleepFn f);
    void set_relay_identity(std::function<RelayIdentity()> f);
    // How a question gets its toolbox (default: a Toolbox over the company's
    // copy in the data folder, with the toolbox settings of `cfg`).
    void set_toolbox_factory(ToolboxFactory f);
    std::unique_ptr<tools::Toolbox> make_toolbox(const std::string& company);
    // The network time-out of one attempt, seconds (default 120).
    void set_timeout(double seconds);

private:
    config::Config& cfg_;
    LogFn log_;
    mutable std::mutex mu_;  // sessions and the seams
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sessions_;
    std::string api_url_ = kApiUrl;
    SleepFn sleep_;
    std::function<RelayIdentity()> relay_identity_;
    ToolboxFactory toolbox_factory_;
    double timeout_ = 120;
};

// The toolbox settings that `cfg` gives.
tools::ToolboxSettings toolbox_settings(const config::Config& cfg);

}  // namespace zandrel::agent
