// The question end to end against the Messages API fake, on a small company
// copy: the tool loop, dispatch, routing and the retry, session memory, the
// step limit, the result cap and metering.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::AgentEnv;
using zandrel::testing::make_company;
using zandrel::testing::MessagesFake;
using Call = MessagesFake::ToolCall;

namespace {

// These two have to match the models the fixture configures, because the tests compare them with
// the model named in each request. Usage reports them under their family names, haiku and sonnet.
const std::string kFast = "claude-haiku-4-5";
const std::string kStrong = "claude-sonnet-5";

std::vector<std::string> tools_of(const Json& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s["tool"].get<std::string>());
    return out;
}

// True if some line starts with the prefix; rfind with position 0 does not look further into the
// line.
bool logged(const std::vector<std::string>& log, const std::string& prefix) {
    for (const auto& l : log)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(AgentLoop, MultiStepQuestionOnASmallCopy) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    // The argument is called `txt` here, while find_names takes `text`, so this call fails with
    // wrong arguments. A single tool error must not move the question to the strong model.
    env.fake.push(MessagesFake::tool_use({{"t1", "find_names", Json{{"kind", "ledger"}, {"txt", "acme"}}}}, kFast));
    // Two calls in one reply. "present" names d1, the id that run_sql creates just before it, so
    // the calls have to run in the order given.
    env.fake.push(MessagesFake::tool_use(
        {{"t2", "run_sql",
          Json{{"sql", "SELECT party, SUM(amount) AS amount FROM vouchers GROUP BY party ORDER BY amount DESC"},
               {"title", "Sales by party"}}},
         {"t3", "present", Json{{"dataset_id", "d1"}}}},
        kFast, MessagesFake::default_usage(), "Let me look."));
    env.fake.push(MessagesFake::texts(
        {"## Top customers", "| Party | Amount |\n|---|---|\n| Acme Traders | 150000 |\n\n\n**Acme Traders** leads with ₹1,50,000."},
        kFast));

    Json res = env.agent->ask("Top customers?", "Acme Co");

    EXPECT_EQ(res["ok"], true);
    // Both text blocks end up in one answer. The heading mark, the bold marks and the table rows
    // are gone, and the run of empty lines has shrunk to one.
    EXPECT_EQ(res["answer"], "Top customers\n\nAcme Traders leads with ₹1,50,000.");
    ASSERT_EQ(res["datasets"].size(), 1u);
    EXPECT_EQ(res["datasets"][0]["title"], "Sales by party");
    EXPECT_EQ(res["datasets"][0]["rows"].size(), 2u);
    EXPECT_EQ(res["company"], "Acme Co");
    EXPECT_EQ(res["tally_action"], nullptr);
    // Three calls on the fast model; a single one shows as 0.0002 in the meter test further down.
    // The family is listed once, however many calls it had.
    EXPECT_EQ(util::dump(res["usage"]), R"({"cost_usd": 0.0006, "models": ["haiku"]})");

    ASSERT_EQ(res["steps"].size(), 3u);
    EXPECT_EQ(tools_of(res["steps"]), (std::vector<std::string>{"find_names", "run_sql", "present"}));
    EXPECT_EQ(res["steps"][0]["error"].get<std::string>().rfind("Wrong arguments: ", 0), 0u);
    EXPECT_EQ(res["steps"][0]["input"], (Json{{"kind", "ledger"}, {"txt", "acme"}}));
    EXPECT_EQ(res["steps"][0]["model"], "haiku");
    EXPECT_EQ(res["steps"][1]["error"], nullptr);

    // What the model saw: the fast model, the growing message list, the tool
    // error fed back, and two results in one message in call order.
    auto reqs = env.fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.header("x-api-key"), "sk-test-123");
        EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
        Json b = r.json();
        EXPECT_EQ(b["model"], kFast);
        EXPECT_EQ(b["tools"].back()["cache_control"]["type"], "ephemeral");
        EXPECT_EQ(b["system"][0]["cache_control"]["type"], "ephemeral");
        EXPECT_NE(b["system"][0]["text"].get<std::string>().find("Company: Acme Co. Today: "), std::string::npos);
    }
    // Each round adds two messages, the assistant's reply and a user message with the tool
    // results, so the requests carry 1, 3 and 5 messages.
    EXPECT_EQ(reqs[0].json()["messages"].size(), 1u);
    Json m1 = reqs[1].json()["messages"];
    ASSERT_EQ(m1.size(), 3u);
    EXPECT_EQ(m1[1]["role"], "assistant");
    EXPECT_EQ(m1[1]["content"][0]["name"], "find_names");
    Json r1 = m1[2]["content"][0];
    EXPECT_EQ(r1["type"], "tool_result");
    EXPECT_EQ(r1["tool_use_id"], "t1");
    EXPECT_EQ(r1["is_error"], true);
    // The content is the result written as JSON. An error is a plain string, so its text starts
    // with a quotation mark.
    EXPECT_EQ(r1["content"].get<std::string>().rfind("\"Wrong arguments: ", 0), 0u);
    Json m2 = reqs[2].json()["messages"];
    ASSERT_EQ(m2.size(), 5u);
    ASSERT_EQ(m2[4]["content"].size(), 2u);
    EXPECT_EQ(m2[4]["content"][0]["tool_use_id"], "t2");
    EXPECT_EQ(m2[4]["content"][1]["tool_use_id"], "t3");
    // A successful result has no is_error key at all, rather than one set to false.
    EXPECT_FALSE(m2[4]["content"][0].contains("is_error"));
    // The content is a string that holds JSON, so it needs a second parse after that of the
    // request body.
    Json preview = Json::parse(m2[4]["content"][0]["content"].get<std::string>());
    EXPECT_EQ(preview["dataset_id"], "d1");
    EXPECT_EQ(preview["row_count"], 2);

    EXPECT_TRUE(logged(env.log, "  -> run_sql({\"sql\": \"SELECT party"));
    EXPECT_TRUE(logged(env.log, "  (AI reply "));

    // Metered once, in this month, under the fast model's family.
    Json month = usage::usage();
    EXPECT_EQ(month["questions"], 1);
    // by_model counts calls, three here, while `questions` counts the whole question once.
    EXPECT_EQ(month["by_model"], (Json{{"haiku", 3}}));
    auto log_text = util::read_file(env.data() / "usage_log.jsonl").value_or("");
    EXPECT_EQ(log_text.find("sk-test"), std::string::npos);
}

TEST(AgentLoop, StepLimitThenStrongRetryThenApology) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    // Every reply asks for a tool, on whichever model was asked.
    env.fake.set_responder([](const MessagesFake::Request& r) {
        return MessagesFake::tool_use({{"t", "data_info", nullptr}}, r.json()["model"].get<std::string>());
    });
    Json res = env.agent->ask("Sales this year?", "Acme Co", "", "web", 12);
    EXPECT_EQ(res["answer"], agent::kTooManySteps);
    auto reqs = env.fake.requests();
    // 12 steps on the fast model and 12 on the strong one. Index 11 is therefore the last fast
    // request and 12 the first strong one.
    ASSERT_EQ(reqs.size(), 24u);
    EXPECT_EQ(reqs[11].json()["model"], kFast);
    EXPECT_EQ(reqs[12].json()["model"], kStrong);
    // The strong run starts again from the question alone.
    EXPECT_EQ(reqs[12].json()["messages"].size(), 1u);
    // 12 + 1 + 12: a marker entry stands between the two runs at index 12, so the strong model's
    // steps begin at 13.
    ASSERT_EQ(res["steps"].size(), 25u);
    EXPECT_EQ(res["steps"][12], (Json{{"tool", "-- strong model retry --"}, {"input", Json::object()}, {"error", nullptr}}));
    EXPECT_EQ(res["steps"][0]["input"], nullptr);  // a tool-use block without input
    EXPECT_EQ(res["steps"][0]["error"], nullptr);
    EXPECT_EQ(res["steps"][13]["model"], "sonnet");
    EXPECT_EQ(res["usage"]["models"], (Json::array({"haiku", "sonnet"})));
    EXPECT_TRUE(logged(env.log, "  (fast model got stuck - retrying with claude-sonnet-5)"));

    // No step budget at all: no call, nothing metered.
    Json none = env.agent->ask("Sales this year?", "Acme Co", "", "web", 0);
    EXPECT_EQ(none["answer"], agent::kTooManySteps);
    EXPECT_EQ(none["usage"], (Json{{"cost_usd", 0}, {"models", Json::array()}}));
    EXPECT_EQ(env.fake.request_count(), 24u);
    EXPECT_EQ(usage::usage()["questions"], 1);
}

TEST(AgentLoop, RetryRulesOfTheFastModel) {
    struct Case {
        std::string name;
        std::vector<MessagesFake::Reply> fast;
        bool retry;
    };
    // A call to `_dataset` is refused as an unknown tool, which gives a certain tool error without
    // touching the data.
    auto bad = [](std::string id) { return Call{id, "_dataset", Json::object()}; };
    // One error is tolerated and the second brings the retry, even when both come in a single
    // reply: errors are counted, not rounds. An answer without text also brings it.
    const std::vector<Case> cases = {
        {"one tool error", {MessagesFake::tool_use({bad("a")}, kFast), MessagesFake::text("fast", kFast)}, false},
        {"two tool errors", {MessagesFake::tool_use({bad("a"), {"b", "close", Json::object()}}, kFast), MessagesFake::text("fast", kFast)}, true},
        {"empty answer", {MessagesFake::texts({}, kFast)}, true},
    };
    for (const auto& c : cases) {
        AgentEnv env;
        make_company(env.data(), "Acme Co");
        // The question id travels only on the relay path, so the checks of the header below need
        // this setting.
        env.cfg->ai_proxy_url = env.fake.url();
        for (const auto& r : c.fast) env.fake.push(r);
        // Queued in every case. Where no retry is due it has to stay unused, which the request
        // count confirms.
        env.fake.push(MessagesFake::text("strong", kStrong));
        Json res = env.agent->ask("Cash balance?", "Acme Co");
        EXPECT_EQ(res["answer"], c.retry ? "strong" : "fast") << c.name;
        auto reqs = env.fake.requests();
        EXPECT_EQ(reqs.size(), c.fast.size() + (c.retry ? 1 : 0)) << c.name;
        // One question id, 32 lower-case hex digits, on every call of the question.
        std::string qid = reqs[0].header("x-zandrel-question");
        EXPECT_TRUE(util::Regex("^[0-9a-f]{32}$").search(qid)) << qid;
        for (const auto& r : reqs) EXPECT_EQ(r.header("x-zandrel-question"), qid);
        if (c.name == "two tool errors") {
            EXPECT_EQ(res["steps"][0]["error"], "Unknown tool _dataset");
            EXPECT_EQ(res["steps"][1]["error"], "Unknown tool close");
            // A refused name becomes a step with an error but leaves no call line in the log.
            EXPECT_FALSE(logged(env.log, "  -> _dataset"));
        }
    }
}

TEST(AgentLoop, RoutingBetweenTheTwoModels) {
    AgentEnv env;
    struct Case {
        std::string question;
        bool history;
        std::string model;
    };
    // 220 characters still go to the fast model and 221 do not. In the third row one three-byte
    // letter replaces two q's, giving 219 characters but 221 bytes, so a count of bytes would
    // choose wrongly. The other rows show that wording, in any case of letters, or an earlier
    // exchange also leads to the strong model.
    const std::vector<Case> cases = {
        {std::string(220, 'q'), false, kFast},
        {std::string(221, 'q'), false, kStrong},
        {std::string(220, 'q').replace(0, 2, "ક"), false, kFast},  // characters, not bytes
        {"show payments of March", false, kStrong},
        {"Make ENTRY for rent", false, kStrong},
        {"Acme ko 5000 diye", false, kStrong},
        {"top debtors", true, kStrong},
        {"top debtors", false, kFast},
    };
    for (const auto& c : cases) EXPECT_EQ(env.agent->pick_model(c.question, c.history), c.model) << c.question;
    env.cfg->smart_routing = false;
    EXPECT_EQ(env.agent->pick_model("top debtors", false), kStrong);
    env.cfg->smart_routing = true;
    // An empty fast model has the same effect as switching routing off, even while the switch is
    // on.
    env.cfg->model_fast = "";
    EXPECT_EQ(env.agent->pick_model("top debtors", false), kStrong);
}

TEST(AgentLoop, SessionMemoryReplaysTheLastSixPairs) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    // The first question shows two tables.
    env.fake.push(MessagesFake::tool_use({{"a", "run_sql", Json{{"sql", "SELECT name FROM ledgers"}, {"title", "Ledgers"}}},
                                          {"b", "run_sql", Json{{"sql", "SELECT vno FROM vouchers"}, {"title", "Bills"}}},
                                          {"c", "present", Json{{"dataset_id", "d1"}}},
                                          {"d", "present", Json{{"dataset_id", "d2"}}}},
                                         kFast));
    env.fake.push(MessagesFake::text("**Two** lists.", kFast));
    env.agent->ask("q1", "Acme Co", "s1");
    auto pairs = env.agent->session("s1");
    ASSERT_EQ(pairs.size(), 1u);
    // The memory holds the cleaned answer, not the raw one, and adds the titles of the tables
    // shown, so that a later question can refer to them.
    EXPECT_EQ(pairs[0].second, "Two lists.\n[Tables shown: Ledgers; Bills]");

    for (int i = 2; i <= 7; ++i) {
        env.fake.push(MessagesFake::text("a" + std::to_string(i)));
        env.agent->ask("q" + std::to_string(i), "Acme Co", "s1");
    }
    // Index of the first request of q8, taken before it is asked.
    size_t before = env.fake.request_count();
    env.fake.push(MessagesFake::text("a8"));
    env.agent->ask("q8", "Acme Co", "s1");
    Json body = env.fake.requests()[before].json();
    EXPECT_EQ(body["model"], kStrong);  // a follow-up never starts on the fast model
    Json msgs = body["messages"];
    // Six pairs make 12 messages and the new question is the 13th. Seven pairs are stored by now,
    // so q1 falls out and the list opens with q2.
    ASSERT_EQ(msgs.size(), 13u);
    EXPECT_EQ(msgs[0], (Json{{"role", "user"}, {"content", "q2"}}));
    EXPECT_EQ(msgs[1], (Json{{"role", "assistant"}, {"content", "a2"}}));
    EXPECT_EQ(msgs[12], (Json{{"role", "user"}, {"content", "q8"}}));
    // The limit of six applies to what is sent; the session itself keeps all eight pairs.
    EXPECT_EQ(env.agent->session("s1").size(), 8u);

    // Another session and no session see nothing of it.
    env.fake.push(MessagesFake::text("x"));
    env.agent->ask("other", "Acme Co", "");
    EXPECT_EQ(env.fake.requests().back().json()["messages"].size(), 1u);
    // An empty session id means no memory, so the exchange just made is not stored under the empty
    // name.
    EXPECT_TRUE(env.agent->session("").empty());

    // A failed question leaves the session as it was and meters its calls.
    int q_before = usage::usage()["questions"].get<int>();
    // Two rounds succeed before the third request gets a 400, which is not retried. The question
    // fails after calls that already cost something, so it has to be metered although it has no
    // answer.
    env.fake.push(MessagesFake::tool_use({{"t", "data_info", nullptr}}));
    env.fake.push(MessagesFake::tool_use({{"t", "data_info", nullptr}}));
    env.fake.push(MessagesFake::error(400, "bad request"));
    EXPECT_THROW(env.agent->ask("q9", "Acme Co", "s1"), AgentError);
    EXPECT_EQ(env.agent->session("s1").size(), 8u);
    EXPECT_EQ(usage::usage()["questions"].get<int>(), q_before + 1);
}

TEST(AgentLoop, LongToolResultsAreCut) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    // The query yields a single value of 70000 x's, more than the cap allows for a tool result.
    env.fake.push(MessagesFake::tool_use({{"t", "run_sql", Json{{"sql", "SELECT printf('%.70000c', 'x') AS big"}}}}));
    env.fake.push(MessagesFake::text("done"));
    env.agent->ask("big?", "Acme Co");
    Json msgs = env.fake.requests()[1].json()["messages"];
    // Message 0 is the question, 1 the tool call and 2 the result that went back to the model.
    std::string content = msgs[2]["content"][0]["content"].get<std::string>();
    EXPECT_EQ(util::cp_count(content), 60000u);  // the figure itself: a changed constant must show here
    // The start is kept and the end cut away, so the content of a capped result is no longer
    // complete JSON.
    EXPECT_EQ(content.rfind("{\"dataset_id\": \"d1\"", 0), 0u);
}

TEST(AgentLoop, TallyModeRefusesLiveTools) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    // The model calls a tool it was not offered. Leaving it out of the table is not enough;
    // dispatch has to refuse it as well and report the refusal as a tool error.
    env.fake.push(MessagesFake::tool_use({{"t", "live_ledger_balance", Json{{"ledger", "HDFC Bank"}}}}));
    env.fake.push(MessagesFake::text("Use the synced data."));
    Json res = env.agent->ask("HDFC balance now", "Acme Co", "", "tally");
    EXPECT_EQ(res["steps"][0]["error"], "Live tools do not work for questions asked from inside Tally - use the synced data");
    auto reqs = env.fake.requests();
    Json first = reqs[0].json();  // the loop below must not walk a temporary
    for (const auto& t : first["tools"]) EXPECT_NE(t["name"], "live_ledger_balance");
    EXPECT_EQ(reqs[1].json()["messages"][2]["content"][0]["is_error"], true);
    EXPECT_NE(reqs[0].json()["system"][0]["text"].get<std::string>().find("8. The user is asking from inside Tally."),
              std::string::npos);
}

TEST(AgentLoop, UnsyncedCopyAndMissingKey) {
    AgentEnv env;
    // The third argument leaves this copy unsynced, so the company exists but has no data to ask
    // about.
    make_company(env.data(), "Empty Co", false);
    make_company(env.data(), "Acme Co");
    try {
        env.agent->ask("hi", "Empty Co");
        FAIL();
    } catch (const AgentError& e) {
        EXPECT_EQ(std::string(e.what()), "Data for 'Empty Co' is not synced yet. Please run 'Sync' first.");
    }
    env.cfg->api_key = "";
    try {
        env.agent->ask("hi", "Acme Co");
        FAIL();
    } catch (const AgentError& e) {
        EXPECT_EQ(std::string(e.what()), "AI is not set up - in config.ini [ai] put: api_key = your Anthropic API key (or set ANTHROPIC_API_KEY).");
    }
    // Both checks come before the first request, and a question that made no call is not metered.
    EXPECT_EQ(env.fake.request_count(), 0u);
    EXPECT_EQ(usage::usage()["questions"], 0);
}

TEST(AgentLoop, MeterFailureKeepsTheAnswerAndCountsOnce) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    // The log cannot be appended to (a folder stands in its place): the store
    // is written, the log line fails.
    std::filesystem::create_directories(env.data() / "usage_log.jsonl");
    env.fake.push(MessagesFake::text("Fine.", kFast));
    Json res = env.agent->ask("hello", "Acme Co");
    EXPECT_EQ(res["answer"], "Fine.");
    // The cost is still reported with the answer, because a failure to write the log is itself
    // only logged.
    EXPECT_EQ(res["usage"]["cost_usd"], 0.0002);
    EXPECT_TRUE(logged(env.log, "[usage] could not record the question: "));
    // The count was stored before the log line failed. Running the whole metering again after such
    // a failure would count the question twice.
    EXPECT_EQ(usage::usage()["questions"], 1);
}

TEST(AgentDispatch, ToolCallsBecomeResults) {
    AgentEnv env;
    make_company(env.data(), "Acme Co");
    auto tb = env.agent->make_toolbox("Acme Co");
    struct Case {
        std::string name;
        Json args;
        bool error;
        std::string prefix;
        bool logs;
    };
    // `close` is a real member of the toolbox, called at the end of this test, yet it has to look
    // as unknown to the model as a made-up name. Known tools are logged even when their arguments
    // or their SQL are refused; unknown names are not.
    const std::vector<Case> cases = {
        {"_dataset", Json::object(), true, "\"Unknown tool _dataset\"", false},
        {"close", Json::object(), true, "\"Unknown tool close\"", false},
        {"no_such_tool", Json::object(), true, "\"Unknown tool no_such_tool\"", false},
        {"data_info", Json{{"extra", 1}}, true, "\"Wrong arguments: ", true},
        {"run_sql", Json{{"sql", "DELETE FROM ledgers"}}, true, "\"", true},
        {"data_info", Json::object(), false, "{\"company\": \"Acme Co\"", true},
    };
    for (const auto& c : cases) {
        env.log.clear();
        // Returns the result and an error flag. An error is a JSON string, which is why its dumped
        // form begins with a quotation mark, while a success begins with a brace.
        auto [result, err] = env.agent->run_tool(*tb, c.name, c.args);
        EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(util::dump(result).rfind(c.prefix, 0), 0u) << c.name << ": " << util::dump(result);
        EXPECT_EQ(logged(env.log, "  -> " + c.name + "("), c.logs) << c.name;
    }
    // A long argument record is logged cut after 200 characters.
    env.log.clear();
    env.agent->run_tool(*tb, "find_names", Json{{"kind", "ledger"}, {"text", std::string(300, 'z')}});
    ASSERT_EQ(env.log.size(), 1u);
    // The cut applies to the dumped arguments and not to the whole line: 200 characters, then the
    // closing bracket. The text is ASCII, so substr counts the same as characters.
    EXPECT_EQ(env.log[0], "  -> find_names(" + util::dump(Json{{"kind", "ledger"}, {"text", std::string(300, 'z')}}).substr(0, 200) + ")");
    tb->close();
}
