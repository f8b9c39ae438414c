// The Messages API request: body, headers, tool table, attempts and errors,
// as the fake endpoint sees them.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "assistant/tools/toolbox.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::AgentEnv;
using zandrel::testing::MessagesFake;

namespace {

Json user_msg(const std::string& text) { return Json::array({Json{{"role", "user"}, {"content", text}}}); }

// Keeps the order of the array, so comparing two of these lists checks the order of the tools as
// well as their names.
std::vector<std::string> names_of(const Json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["name"].get<std::string>());
    return out;
}

// Gives the names in the order the fake received them, lowered so that case plays no part. Host
// and content-length are left out because they belong to the transport; whatever else the client
// adds stays in the list and breaks an exact comparison.
std::vector<std::string> header_names(const MessagesFake::Request& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
        std::string n = util::ascii_lower(k);
        if (n != "host" && n != "content-length") out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(MessagesClient, DirectPathSendsExactHeadersBodyAndCacheMarks) {
    AgentEnv env;
    env.fake.push(MessagesFake::text("Hello"));
    Json reply = env.agent->call_claude("SYSTEM ₹ text", user_msg("kitna hai? ₹"), "web", "", "q1");
    EXPECT_EQ(reply["content"][0]["text"], "Hello");

    auto reqs = env.fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    // Compares the whole list, so an extra header or a changed order fails here even if the three
    // values below are right.
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"content-type", "anthropic-version", "x-api-key"}));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("x-api-key"), "sk-test-123");
    EXPECT_FALSE(r.has_header("x-zandrel-question"));

    // Non-ASCII travels as \u escapes; the body is plain ASCII.
    for (unsigned char c : r.body) ASSERT_LT(c, 0x80);
    // U+20B9 is the rupee sign. The search is case-sensitive, so the escape has to use lower-case
    // hex digits.
    EXPECT_NE(r.body.find("\\u20b9"), std::string::npos);

    Json body = r.json();
    // The expected list is not alphabetical, so this check depends on Json keeping its keys in the
    // order they were inserted or parsed.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "tools", "messages"}));
    EXPECT_EQ(body["model"], "claude-sonnet-5");
    EXPECT_EQ(body["max_tokens"], 4096);
    // Parsing has turned the escapes back into characters, and util::dump writes them raw, so the
    // expected text holds the sign itself. Comparing text rather than Json values also fixes the
    // order of the keys inside the block.
    EXPECT_EQ(util::dump(body["system"]),
              R"([{"type": "text", "text": "SYSTEM ₹ text", "cache_control": {"type": "ephemeral"}}])");
    EXPECT_EQ(body["messages"], user_msg("kitna hai? ₹"));

    // The whole tool table in its order; only the last entry carries the mark.
    const Json& table = tools::kToolSchemas;
    ASSERT_EQ(body["tools"].size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        // A copy, because the mark is added to the expectation only; the shared table has to stay
        // as it is for the check after the loop.
        Json expect = table[i];
        if (i + 1 == table.size()) expect["cache_control"] = Json{{"type", "ephemeral"}};
        EXPECT_EQ(body["tools"][i], expect) << i;
    }
    EXPECT_EQ(body["tools"].back()["name"], "present");
    // The client has to mark a copy of the last entry. Writing into kToolSchemas itself would
    // leave the mark there for later requests.
    for (const auto& t : table) EXPECT_FALSE(t.contains("cache_control"));
}

TEST(MessagesClient, RelayPathSendsQuestionIdAndNoKey) {
    struct Case {
        std::string key;
        std::string qid;
    };
    // The two cases cross over: no key with a question id, then a key with an empty id. Together
    // they show that the relay path needs no key, does not pass on a configured one, and sends the
    // question header even when its value is empty.
    for (const Case& c : {Case{"", "abc123"}, Case{"sk-test-123", ""}}) {
        AgentEnv env;
        env.cfg->api_key = c.key;
        // The query has to survive into the request, which is why the path below is expected to
        // end in ?relay=1.
        env.cfg->ai_proxy_url = env.fake.url() + "?relay=1";
        // A direct address that should not answer. If the client preferred it to the relay, the
        // call would fail instead of reaching the fake.
        env.agent->set_api_url("http://127.0.0.1:1/never");
        env.fake.push(MessagesFake::text("ok"));
        env.agent->call_claude("s", user_msg("q"), "web", "", c.qid);
        auto r = env.fake.requests().at(0);
        EXPECT_EQ(r.path, "/v1/messages?relay=1");
        EXPECT_EQ(header_names(r),
                  (std::vector<std::string>{"content-type", "anthropic-version", "x-zandrel-machine", "x-zandrel-question"}));
        EXPECT_EQ(r.header("x-zandrel-question"), c.qid);
        EXPECT_FALSE(r.has_header("x-api-key"));
        // The key must not slip into the body either; searching for its first part also catches a
        // shortened copy.
        EXPECT_EQ(r.body.find("sk-test"), std::string::npos);
    }
}

TEST(MessagesClient, ToolTableFollowsModeAndEntrySetting) {
    struct Case {
        std::string mode;
        bool entries;
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"web", true, {}},
        {"tally", true, {"live_ledger_balance"}},
        {"web", false, {"draft_ledger", "draft_voucher"}},
        {"tally", false, {"live_ledger_balance", "draft_ledger", "draft_voucher"}},
    };
    // One environment serves all four cases, so a changed setting has to take effect on the next
    // call, and each case reads the latest request with back().
    AgentEnv env;
    std::vector<std::string> all = names_of(tools::kToolSchemas);
    for (const auto& c : cases) {
        env.cfg->entries_enabled = c.entries;
        std::vector<std::string> expect;
        // The expectation is the full table minus the absent names, in table order. A tool added
        // to kToolSchemas is therefore expected in every case unless it is listed as absent.
        for (const auto& n : all)
            if (std::find(c.absent.begin(), c.absent.end(), n) == c.absent.end()) expect.push_back(n);
        env.fake.push(MessagesFake::text("ok"));
        env.agent->call_claude("s", user_msg("q"), c.mode);
        Json body = env.fake.requests().back().json();
        EXPECT_EQ(names_of(body["tools"]), expect) << c.mode << " " << c.entries;
        // No case removes "present", the last entry of the table, so the mark has to be found
        // there after filtering too.
        EXPECT_EQ(body["tools"].back()["cache_control"], (Json{{"type", "ephemeral"}}));
    }
}

TEST(MessagesClient, NoToolsModelAndTokenOverrides) {
    AgentEnv env;
    env.fake.push(MessagesFake::text("ok"));
    env.fake.push(MessagesFake::text("ok"));
    // The last two arguments switch the tools off and set max_tokens. The next call passes an
    // empty model and 0, which stand for the defaults checked at the end.
    env.agent->call_claude("s", user_msg("q"), "web", "claude-haiku-4-5", "bill-1", true, 4000);
    env.agent->call_claude("s", user_msg("q"), "web", "", "", false, 0);
    auto reqs = env.fake.requests();
    Json a = reqs[0].json(), b = reqs[1].json();
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // Without tools the "tools" key is missing altogether, not sent as an empty array, and the
    // system block still carries its cache mark.
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
    EXPECT_EQ(a["model"], "claude-haiku-4-5");
    EXPECT_EQ(a["max_tokens"], 4000);
    EXPECT_EQ(a["system"][0]["cache_control"]["type"], "ephemeral");
    EXPECT_EQ(b["model"], "claude-sonnet-5");
    EXPECT_EQ(b["max_tokens"], 4096);
}

TEST(MessagesClient, BusyAnswersAreRetriedWithGrowingWaits) {
    AgentEnv env;
    for (int i = 0; i < 3; ++i) env.fake.push(MessagesFake::overloaded());
    env.fake.push(MessagesFake::text("finally"));
    Json reply = env.agent->call_claude("s", user_msg("q"));
    EXPECT_EQ(reply["content"][0]["text"], "finally");
    // The wait after failed attempt n is 2 * n seconds: 2, 4, 6. The fourth attempt succeeds, so
    // no 8 follows.
    EXPECT_EQ(env.waits, (std::vector<double>{2, 4, 6}));
    // Every attempt sends the same bytes.
    auto reqs = env.fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);
}

TEST(MessagesClient, ErrorStatusesGiveTheirMessages) {
    // The fake gives `statuses` in turn, all with the same body. `message` is the full error text,
    // and `waits` is empty where the first answer already ends the call.
    struct Case {
        std::vector<int> statuses;
        std::string body;
        std::string message;
        std::vector<double> waits;
    };
    const std::string long_body(700, 'x');
    // 429, 500, 502, 503 and 529 use up four attempts, and the message names the last status, 529
    // in the mixed row. 400, 401, 403 and 404 end at once. The 401 text replaces the body, 700
    // characters are cut to 500, and the invalid byte 0xFF becomes U+FFFD, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {{429, 429, 429, 429}, "slow down", "Claude API error 429: slow down", {2, 4, 6}},
        {{500, 502, 503, 529}, "busy", "Claude API error 529: busy", {2, 4, 6}},
        {{400}, R"({"error": "bad"})", R"(Claude API error 400: {"error": "bad"})", {}},
        {{401}, "nope", "Claude API key is wrong (401). Please check config.ini.", {}},
        {{403}, long_body, "Claude API error 403: " + long_body.substr(0, 500), {}},
        {{404}, "bad \xff byte", "Claude API error 404: bad \xEF\xBF\xBD byte", {}},
    };
    for (const auto& c : cases) {
        AgentEnv env;
        for (int s : c.statuses) env.fake.push(MessagesFake::error(s, c.body));
        try {
            env.agent->call_claude("s", user_msg("q"));
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no error for " << c.statuses.back();
        } catch (const AgentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(env.waits, c.waits);
        // As many requests as queued answers: every answer was used and no attempt came on top.
        EXPECT_EQ(env.fake.request_count(), c.statuses.size());
    }
}

TEST(MessagesClient, RelayRefusalIsAnErrorOfTheRelay) {
    AgentEnv env;
    // With a relay set, a 401 keeps the general wording and shows the body. The hint about the key
    // in config.ini belongs to the direct path, where the same status produces it.
    env.cfg->ai_proxy_url = env.fake.url();
    env.fake.push(MessagesFake::error(401, "licence unknown"));
    EXPECT_THROW(
        {
            try {
                env.agent->call_claude("s", user_msg("q"));
            } catch (const AgentError& e) {
                EXPECT_EQ(std::string(e.what()), "Claude API error 401: licence unknown");
                // Thrown again so that EXPECT_THROW still sees the exception after its text has
                // been compared.
                throw;
            }
        },
        AgentError);
}

TEST(MessagesClient, UnreachableEndpointIsTriedFourTimes) {
    AgentEnv env;
    int port;
    {
        MessagesFake gone;  // a port that was free a moment ago and is closed now
        port = gone.port();
    }
    env.agent->set_api_url("http://127.0.0.1:" + std::to_string(port) + "/v1/messages");
    try {
        env.agent->call_claude("s", user_msg("q"));
        FAIL() << "no error";
    } catch (const AgentError& e) {
        // Only the start is compared, since the rest describes the network failure and can differ
        // between systems. rfind with position 0 matches at the very beginning or not at all.
        EXPECT_EQ(std::string(e.what()).rfind("Could not reach the internet / Claude API: ", 0), 0u) << e.what();
    }
    // A failed connection waits a steady 2 seconds, unlike the growing waits after a busy answer.
    // Three waits lie between four attempts.
    EXPECT_EQ(env.waits, (std::vector<double>{2, 2, 2}));
}

TEST(MessagesClient, MissingKeyFailsBeforeSending) {
    AgentEnv env;
    // An empty key is an error on the direct path only; the relay test above makes a call with the
    // same empty key.
    env.cfg->api_key = "";
    try {
        env.agent->call_claude("s", user_msg("q"));
        FAIL() << "no error";
    } catch (const AgentError& e) {
        EXPECT_EQ(std::string(e.what()), "AI is not set up - in config.ini [ai] put: api_key = your Anthropic API key (or set ANTHROPIC_API_KEY).");
    }
    EXPECT_EQ(env.fake.request_count(), 0u);
}

TEST(MessagesClient, OtherFailuresPassUnchangedWithoutRetry) {
    AgentEnv env;
    env.agent->set_timeout(1);
    // The answer comes after 3.5 seconds against a limit of 1, so the first call runs into its
    // timeout.
    env.fake.push(MessagesFake::slow(MessagesFake::text("late"), std::chrono::milliseconds(3500)));
    // Status 200 with a body that does not parse, so the failure comes from reading the reply and
    // not from the status.
    env.fake.push(MessagesFake::error(200, "this is not json"));
    env.fake.push(MessagesFake::dropped());
    for (int i = 0; i < 3; ++i) {
        // A failure turned into AgentError is reported; any other standard exception is the
        // expected outcome and is swallowed. One call per queued reply, together with the count of
        // 3 below, shows that none was tried twice.
        try {
            env.agent->call_claude("s", user_msg("q"));
            ADD_FAILURE() << "no failure " << i;
        } catch (const AgentError& e) {
            ADD_FAILURE() << "turned into AgentError: " << e.what();
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(env.waits.empty());
    EXPECT_EQ(env.fake.request_count(), 3u);
}
