// The question: toolbox, session memory, routing, the tool loop, the retry on
// the strong model, answer cleaning and metering.
#include "assistant/agent/agent.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <typeinfo>

#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::agent {

namespace {

// Names the exception for the error text that run_tool sends back to the model. A UserError
// supplies its own name; other exceptions are named by their dynamic type, because typeid on a
// reference to a polymorphic class gives the class thrown and not std::exception.
std::string kind_name(const std::exception& e) {
    if (auto* u = dynamic_cast<const UserError*>(&e)) return u->type_name();
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, or null when it fails, and then the mangled name
    // is used. The text is copied into `name` before the buffer is freed; std::free does nothing
    // on null.
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && d) ? d : mangled;
    std::free(d);
    return name;
}

// 32 lower-case hexadecimal characters of a random version-4 UUID.
std::string new_question_id() { return util::uuid4_hex(); }

}  // namespace

// One alternation that pick_model searches for anywhere in the question, so a listed word also
// counts inside a longer one: "created" matches through "create".
const char* const Agent::kEntryWords =
    "(entry|banao|bana do|banaiye|create|draft|receipt|payment|journal|contra|jama|diya|diye|mila|mile|aaya|aaye|"
    "kharcha|naya ledger|voucher)";

// Consulted in two places that must agree: tool_list leaves these tools out of a request in mode
// "tally", and run refuses them if the model asks for one all the same.
const std::set<std::string> Agent::kLiveTools = {"live_ledger_balance"};

// tool_list drops these when entries are off. The toolbox gets the same switch through
// entries_enabled in toolbox_settings.
const std::set<std::string> Agent::kEntryTools = {"draft_ledger", "draft_voucher"};

// Takes the values as they stand now, so a toolbox made later sees later settings. A negative
// preview_rows becomes 0, for example -5 gives 0.
tools::ToolboxSettings toolbox_settings(const config::Config& cfg) {
    tools::ToolboxSettings s;
    s.fy_start_month = cfg.fy_start_month.get();
    s.preview_rows = std::max(0, cfg.preview_rows.get());
    s.tally_url = cfg.tally_url();
    s.tally_timeout = cfg.tally_timeout.get();
    s.entries_enabled = cfg.entries_enabled.get();
    return s;
}

// Holds a reference to the configuration, which must therefore outlive the agent. An empty `log`
// is replaced here, so later calls of log_ need no check.
Agent::Agent(config::Config& cfg, LogFn log) : cfg_(cfg), log_(log ? std::move(log) : LogFn(console_log)) {
    sleep_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

// Like the setters below, this takes the lock because other threads may be asking at the same
// time. A request that has already read the old value finishes with it.
void Agent::set_api_url(std::string url) {
    std::lock_guard lk(mu_);
    api_url_ = std::move(url);
}
std::string Agent::api_url() const {
    // Returns a copy made under the lock; a reference could be read while set_api_url changes the
    // string.
    std::lock_guard lk(mu_);
    return api_url_;
}
void Agent::set_sleep(SleepFn f) {
    std::lock_guard lk(mu_);
    sleep_ = std::move(f);
}
void Agent::set_relay_identity(std::function<RelayIdentity()> f) {
    std::lock_guard lk(mu_);
    relay_identity_ = std::move(f);
}
void Agent::set_toolbox_factory(ToolboxFactory f) {
    std::lock_guard lk(mu_);
    toolbox_factory_ = std::move(f);
}
void Agent::set_timeout(double seconds) {
    std::lock_guard lk(mu_);
    timeout_ = seconds;
}

// The factory is copied under the lock and called after it is released, so a slow factory, or one
// that calls back into this agent, does not block or deadlock on mu_.
std::unique_ptr<tools::Toolbox> Agent::make_toolbox(const std::string& company) {
    ToolboxFactory f;
    {
        std::lock_guard lk(mu_);
        f = toolbox_factory_;
    }
    if (f) return f(company);
    return std::make_unique<tools::Toolbox>(toolbox_settings(cfg_), company);
}

// Gives a copy, so the caller can walk it while other questions append to the session. An unknown
// id gives an empty list and creates no entry.
std::vector<std::pair<std::string, std::string>> Agent::session(const std::string& session_id) const {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? std::vector<std::pair<std::string, std::string>>{} : it->second;
}

// ---- routing and dispatch ---------------------------------------------------

std::string Agent::pick_model(const std::string& question, bool has_history) const {
    // Compiled once, on first use; initialisation of a function-local static is thread-safe.
    static const util::Regex entry_words(kEntryWords, util::Regex::kIgnoreCase | util::Regex::kUnicodeClasses);
    std::string strong = cfg_.model.get();
    std::string fast = cfg_.model_fast.get();
    if (!cfg_.smart_routing.get() || fast.empty()) return strong;
    // The length is counted in code points, not bytes, so Hindi or Gujarati text is not judged
    // longer than English. A question of exactly 220 characters can still go to the fast model;
    // 221 goes to the strong one.
    if (entry_words.search(question) || util::cp_count(question) > 220 || has_history) return strong;
    return fast;
}

std::pair<Json, bool> Agent::run_tool(tools::Toolbox& tb, const std::string& name, const Json& args) {
    // The empty test must come first, because name[0] is read next. Names with a leading
    // underscore are refused even before the tool table is asked.
    if (name.empty() || name[0] == '_' || !tools::is_tool(name)) return {Json("Unknown tool " + name), true};
    try {
        log_("  -> " + name + "(" + util::cp_cut(util::dump(args, util::kCompact), 200) + ")");
        // Arguments that are no JSON object are replaced by an empty one, so the tool reports what
        // it misses through the handlers below.
        return {tb.run(name, args.is_object() ? args : Json::object()), false};
    } catch (const tools::NotATool&) {
        // The specific handlers must stand before std::exception: the first match wins, and the
        // general one would add "Error:" and a type name to messages meant to be read as they are.
        return {Json("Unknown tool " + name), true};
    } catch (const tools::ToolArgumentError& e) {
        return {Json(std::string("Wrong arguments: ") + e.what()), true};
    } catch (const ToolError& e) {
        return {Json(e.what()), true};
    } catch (const TallyError& e) {
        return {Json(e.what()), true};
    } catch (const std::exception& e) {
        return {Json("Error: " + kind_name(e) + ": " + e.what()), true};
    } catch (...) {
        return {Json("Error: unknown failure"), true};
    }
}

// ---- the tool loop ------------------------------------------------------------

RunResult Agent::run(tools::Toolbox& tb, const std::string& system, Json& messages, const std::string& mode,
                     const std::string& model, int max_steps, Json& steps, std::vector<usage::CallUsage>& calls,
                     const std::string& qid) {
    RunResult out;
    const std::string family = usage::model_family(model);
    // With max_steps 12 the model is called at most 12 times. If the twelfth reply still asks for
    // tools, they are carried out, but no further reply is fetched and the answer stays nullopt.
    for (int step = 0; step < max_steps; ++step) {
        auto t0 = std::chrono::steady_clock::now();
        Json reply = call_claude(system, messages, mode, model, qid);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        log_("  (AI reply " + util::fixed(secs, 1) + "s)");

        usage::CallUsage cu;
        // The model named in the reply takes precedence over the one requested, so the cost is
        // worked out for the model that reported the usage.
        cu.model = model;
        if (reply.is_object()) {
            auto m = reply.find("model");
            if (m != reply.end() && m->is_string() && !m->get<std::string>().empty()) cu.model = m->get<std::string>();
            auto u = reply.find("usage");
            if (u != reply.end() && u->is_object() && !u->empty()) cu.usage = *u;
        }
        // Stored before the tools run: if something throws later, ask still finds this call in
        // `calls` and can meter it.
        calls.push_back(std::move(cu));

        // A reply without a content array counts as empty. It then holds no tool call, so the run
        // ends with an empty answer, which ask treats as a reason to retry on the strong model.
        Json content = Json::array();
        if (reply.is_object() && reply.contains("content") && reply["content"].is_array()) content = reply["content"];
        messages.push_back(Json{{"role", "assistant"}, {"content", content}});

        // These pointers go into the local `content`, not into the copy inside `messages`, so they
        // stay valid while `messages` grows. `content` must not be changed before the loop over
        // `uses` ends.
        std::vector<const Json*> uses;
        std::vector<std::string> texts;
        for (const auto& b : content) {
            if (!b.is_object()) continue;
            std::string type = b.value("type", "");
            if (type == "tool_use") uses.push_back(&b);
            else if (type == "text" && b.contains("text") && b["text"].is_string()) texts.push_back(b["text"].get<std::string>());
        }
        // A reply without tool calls is the final one. Text that comes together with tool calls
        // stays in `messages` but does not become part of the answer.
        if (uses.empty()) {
            out.answer = util::trim(util::join(texts, "\n"));
            return out;
        }

        Json results = Json::array();
        for (const Json* u : uses) {
            std::string name = u->contains("name") && (*u)["name"].is_string() ? (*u)["name"].get<std::string>() : "";
            // The input is kept as the model sent it for the step record; the tool gets a cleaned
            // copy in `args`.
            Json input = u->contains("input") ? (*u)["input"] : Json(nullptr);
            std::pair<Json, bool> r;
            if (mode == "tally" && kLiveTools.count(name)) {
                r = {Json("Live tools do not work for questions asked from inside Tally - use the synced data"), true};
            } else {
                Json args = (input.is_object() && !input.empty()) ? input : Json::object();
                r = run_tool(tb, name, args);
            }
            // Refused live tools count too. Two errors in a fast-model run are enough for ask to
            // start again with the strong model.
            if (r.second) ++out.errors;

            Json st = Json::object();
            st["tool"] = name;
            st["input"] = input;
            st["error"] = r.second ? (r.first.is_string() ? r.first : Json(util::dump(r.first))) : Json(nullptr);
            st["model"] = family;
            steps.push_back(std::move(st));

            Json block = Json::object();
            block["type"] = "tool_result";
            // The API pairs a result with its request by this id, so it is copied from the
            // tool_use block unchanged.
            block["tool_use_id"] = u->contains("id") ? (*u)["id"] : Json("");
            // The result is sent as JSON text, so cutting it at the cap can leave incomplete JSON
            // within the string, while the request itself stays well formed.
            block["content"] = util::cp_cut(util::dump(r.first, util::kCompact), kResultCap);
            if (r.second) block["is_error"] = true;
            results.push_back(std::move(block));
        }
        // The results of one reply go back together in a single user message, directly after the
        // assistant message that asked for them, as the Messages API requires.
        messages.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
    }
    return out;
}

// ---- the question -------------------------------------------------------------

Json Agent::ask(const std::string& question, const std::string& company, const std::string& session_id,
                const std::string& mode, int max_steps) {
    std::unique_ptr<tools::Toolbox> tb = make_toolbox(company);
    Json steps = Json::array();
    std::vector<usage::CallUsage> calls;
    // Set before usage::record is called, so a failure further down does not make the handler at
    // the end record the same calls twice.
    bool metered = false;  // the meter sees a question once, whatever happens after

    try {
        Json info = tb->data_info();
        if (util::member_json_text(info, "voucher_count").empty())
            throw AgentError("Data for '" + company + "' is not synced yet. Please run 'Sync' first.");

        // At most the last six pairs go to the model: with 8 stored, `from` is 2 and pairs 2 to 7
        // are used. They are copied so that the lock is free again before the API is called.
        std::vector<std::pair<std::string, std::string>> history;
        if (!session_id.empty()) {
            std::lock_guard lk(mu_);
            auto it = sessions_.find(session_id);
            if (it != sessions_.end()) {
                const auto& all = it->second;
                size_t from = all.size() > 6 ? all.size() - 6 : 0;
                history.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
            }
        }
        Json base = Json::array();
        for (const auto& [q, a] : history) {
            base.push_back(Json{{"role", "user"}, {"content", q}});
            base.push_back(Json{{"role", "assistant"}, {"content", a}});
        }
        base.push_back(Json{{"role", "user"}, {"content", question}});

        const std::string system = system_prompt(company, info, mode, cfg_.reply_language.get());
        const std::string model = pick_model(question, !history.empty());
        const std::string qid = new_question_id();

        // The run works on a copy. `base` keeps just the history and the question, and the retry
        // starts from it without the failed attempt.
        Json messages = base;
        RunResult r = run(*tb, system, messages, mode, model, max_steps, steps, calls, qid);

        const std::string strong = cfg_.model.get();
        // Three things trigger the retry: no steps left, an empty answer, or two or more tool
        // errors even with an answer. One error with an answer is accepted.
        if (model != strong && (!r.answer || r.answer->empty() || r.errors >= 2)) {
            log_("  (fast model got stuck - retrying with " + strong + ")");
            // A new toolbox discards the tables, links and drafts of the first run, so they cannot
            // show up beside the second answer. `steps` and `calls` carry on, because both runs
            // belong to the record and the cost.
            tb->close();
            tb = make_toolbox(company);
            Json marker = Json::object();
            marker["tool"] = "-- strong model retry --";
            marker["input"] = Json::object();
            marker["error"] = nullptr;
            steps.push_back(std::move(marker));
            Json again = base;
            r = run(*tb, system, again, mode, strong, max_steps, steps, calls, qid);
        }
        std::string answer = r.answer ? *r.answer : std::string(kTooManySteps);

        // The pointers refer to records inside `tb`, which must stay open and unchanged until
        // to_json has copied them below.
        std::vector<const tools::DatasetRecord*> shown;
        for (const auto& id : tb->presented)
            if (const auto* ds = tb->find_dataset(id)) shown.push_back(ds);
        // Falls back to the newest table when the model presented none. Presented ids that match
        // no dataset are skipped and do not bring this fallback in.
        if (tb->presented.empty() && !tb->datasets.empty()) shown.push_back(&tb->datasets.back());

        answer = plain_answer(answer, !shown.empty());

        if (!session_id.empty()) {
            // The table titles are added to the remembered text but not to the answer shown, so a
            // follow-up question can refer to a table seen before.
            std::string summary = answer;
            if (!shown.empty()) {
                std::vector<std::string> titles;
                for (const auto* ds : shown) titles.push_back(ds->title);
                summary += "\n[Tables shown: " + util::join(titles, "; ") + "]";
            }
            std::lock_guard lk(mu_);
            // Reached after a successful run, so a question that threw leaves no trace in the
            // session. operator[] creates the list at the first question.
            sessions_[session_id].emplace_back(question, std::move(summary));
        }

        Json cost = 0;
        if (!calls.empty()) {
            metered = true;
            double c = 0;
            try {
                c = usage::record(question, calls, mode);
            } catch (const std::exception& e) {
                // The answer is good: a meter that cannot write must not lose it.
                log_(std::string("[usage] could not record the question: ") + e.what());
                for (const auto& cu : calls) c += usage::cost_of(cu.model, cu.usage);
            }
            cost = util::round_half_even(c, 4);
        }

        // A set, so a family used in several calls is listed once, in sorted order.
        std::set<std::string> families;
        for (const auto& cu : calls) families.insert(usage::model_family(cu.model));

        Json rec = Json::object();
        rec["ok"] = true;
        rec["answer"] = answer;
        Json datasets = Json::array();
        for (const auto* ds : shown) datasets.push_back(ds->to_json());
        rec["datasets"] = std::move(datasets);
        rec["tally_action"] = tb->tally_action ? tb->tally_action->to_json() : Json(nullptr);
        Json links = Json::array();
        for (const auto& l : tb->links) links.push_back(l.to_json());
        rec["links"] = std::move(links);
        rec["drafts"] = tb->drafts;
        rec["steps"] = steps;
        rec["company"] = company;
        Json models = Json::array();
        for (const auto& f : families) models.push_back(f);
        rec["usage"] = Json{{"cost_usd", cost}, {"models", std::move(models)}};
        tb->close();
        return rec;
    } catch (...) {
        // Calls made before the failure still cost money: if the third request throws, the first
        // two are recorded here.
        if (!calls.empty() && !metered) {
            try {
                usage::record(question, calls, mode);
            } catch (const std::exception& e) {
                // Logged and swallowed, so that the `throw` below passes on the original error and
                // not the one from the meter.
                log_(std::string("[usage] could not record the question: ") + e.what());
            }
        }
        tb->close();
        throw;
    }
}

}  // namespace zandrel::agent
