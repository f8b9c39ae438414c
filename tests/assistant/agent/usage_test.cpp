// The usage meter: prices, the month's figures, the two files, and a damaged
// store kept aside.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "assistant/agent/usage.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;

namespace {

// Sets the program clock to a local date and time for the life of the guard.
struct ClockAt : zandrel::testing::ClockRestore {
    ClockAt(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) { set(y, mo, d, h, mi, s); }
    // May be called again on a live guard to move the clock on, as the month test does to step
    // from January into February without a second guard.
    void set(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
        zandrel::testing::set_local_clock(y, mo, d, h, mi, s);
    }
};

// Points the usage meter at a fresh temporary directory for one test. The destructor body runs
// before the member dir is destroyed, so the meter is handed an empty path while the directory
// still exists.
struct MeterDir {
    TempDir dir;
    MeterDir() { usage::set_data_dir(dir.path()); }
    ~MeterDir() { usage::set_data_dir({}); }
    // A store that can't be read comes back as an empty string, so the comparison in the test
    // fails with a plain message.
    std::string store() const { return util::read_file(dir / "usage.json").value_or(""); }
    std::vector<std::string> log_lines() const {
        auto text = util::read_file(dir / "usage_log.jsonl").value_or("");
        auto lines = util::split(text, "\n");
        // Splitting text that ends in a newline leaves one empty piece at the end. Dropping it
        // makes the size equal the number of records: four written lines split into five pieces
        // and return as four.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
};

// The argument order is input, cache write, cache read, output, which is the order the worked
// prices below follow.
Json u(long in, long cw, long cr, long out) {
    return Json{{"input_tokens", in}, {"cache_creation_input_tokens", cw}, {"cache_read_input_tokens", cr}, {"output_tokens", out}};
}

}  // namespace

TEST(UsageMeter, FamiliesAndPrices) {
    struct Case {
        std::string model;
        Json usage;
        std::string family;
        double cost;
    };
    // The names show how a family is chosen: letter case is ignored, haiku wins when opus is in
    // the name too, and an empty or unknown name is priced as sonnet. Token counts that are absent
    // or null cost nothing.
    const std::vector<Case> cases = {
        {"claude-sonnet-5", u(1000000, 0, 0, 100000), "sonnet", 3.0},
        {"claude-haiku-4-5-20251001", u(10000, 2000, 50000, 1000), "haiku", 0.0225},
        {"CLAUDE-HAIKU-X", u(0, 0, 0, 1000000), "haiku", 5.0},
        {"claude-opus-4", u(1000000, 1000000, 1000000, 1000000), "opus", 5.0 + 6.25 + 0.5 + 25.0},
        {"haiku-opus-mix", Json::object(), "haiku", 0.0},
        {"", Json{{"input_tokens", 1000000}, {"cache_read_input_tokens", nullptr}}, "sonnet", 2.0},
        {"some-new-model", Json{{"output_tokens", 1000000}}, "sonnet", 10.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage::model_family(c.model), c.family) << c.model;
        EXPECT_NEAR(usage::cost_of(c.model, c.usage), c.cost, 1e-12) << c.model;
    }
}

TEST(UsageMeter, MonthFiguresStoreAndLog) {
    MeterDir m;
    // Two seconds before January ends, so that the later step of three seconds lands in another
    // month.
    ClockAt at(2026, 1, 31, 23, 59, 58);
    // A question on the fast model retried on the strong one.
    double c1 = usage::record("Top 5 debtors?", {{"claude-sonnet-5", u(1000, 0, 0, 100)}, {"claude-haiku-4-5", u(10000, 2000, 50000, 1000)}}, "web");
    EXPECT_NEAR(c1, 0.003 + 0.0225, 1e-12);
    // No calls at all.
    EXPECT_EQ(usage::record("nothing", {}, "tally"), 0.0);
    // Two sonnet calls in one question, and a long Gujarati question.
    std::string gu;
    // 210 characters of three bytes each, past the 200 the log keeps, so a cut made by bytes would
    // give a different length.
    for (int i = 0; i < 210; ++i) gu += "ક";
    // The second call carries no token counts. It still counts as a call to sonnet in by_model but
    // adds nothing to the tokens or the cost.
    usage::record(gu, {{"claude-sonnet-5", u(100, 0, 0, 10)}, {"claude-sonnet-5", Json::object()}}, "billphoto");

    Json month = usage::usage("2026-01");
    // Input counts cache writes and reads too: 1,000 + (10,000 + 2,000 + 50,000) + 100 is 63,100.
    // Output is 100 + 1,000 + 10. The question without calls is among the 3, while by_model counts
    // calls, hence sonnet 3 from two questions.
    EXPECT_EQ(util::dump(month),
              R"({"month": "2026-01", "questions": 3, "cost_usd": 0.0258, "input_tokens": 63100, "output_tokens": 1110, "by_model": {"sonnet": 3, "haiku": 1}})");
    // Without an argument the month comes from the program clock, which is still in January here.
    EXPECT_EQ(usage::usage()["month"], "2026-01");

    // A record just after midnight counts in the new month; old months stay.
    at.set(2026, 2, 1, 0, 0, 1);
    usage::record("feb", {}, "web");
    EXPECT_EQ(util::dump(usage::usage("2026-02")),
              R"({"month": "2026-02", "questions": 1, "cost_usd": 0, "input_tokens": 0, "output_tokens": 0, "by_model": {}})");
    EXPECT_EQ(usage::usage("2026-01")["questions"], 3);
    EXPECT_EQ(util::dump(usage::usage("2025-12")),
              R"({"month": "2025-12", "questions": 0, "cost_usd": 0, "input_tokens": 0, "output_tokens": 0, "by_model": {}})");

    std::string store = m.store();
    // rfind with position 0 matches at the start of the text alone, so this pins the one-space
    // indent and the order of the first keys.
    EXPECT_EQ(store.rfind("{\n \"2026-01\": {\n  \"questions\": 3,\n", 0), 0u) << store;
    Json parsed = Json::parse(store);
    EXPECT_EQ(parsed.begin().key(), "2026-01");
    // A month without calls is stored with just these two keys; the zero token counts and the
    // empty by_model seen above are filled in when the month is read.
    EXPECT_EQ(util::dump(parsed["2026-02"]), R"({"questions": 1, "cost_usd": 0})");
    // The store keeps the cost unrounded.
    EXPECT_EQ(parsed["2026-01"]["cost_usd"].get<double>(), c1 + 0.0 + usage::cost_of("claude-sonnet-5", u(100, 0, 0, 10)));

    auto lines = m.log_lines();
    ASSERT_EQ(lines.size(), 4u);
    // The models are sorted by name and not by order of call: sonnet was called first, yet haiku
    // is listed first.
    EXPECT_EQ(lines[0],
              R"({"at": "2026-01-31T23:59:58", "mode": "web", "question": "Top 5 debtors?", "calls": 2, "models": ["haiku", "sonnet"], "cost_usd": 0.0255})");
    EXPECT_EQ(lines[1],
              R"({"at": "2026-01-31T23:59:58", "mode": "tally", "question": "nothing", "calls": 0, "models": [], "cost_usd": 0})");
    Json l2 = Json::parse(lines[2]);
    EXPECT_EQ(util::cp_count(l2["question"].get<std::string>()), 200u);
    EXPECT_NE(lines[2].find("કક"), std::string::npos);  // written as UTF-8, not escaped
    // Two calls to the same family give one name here.
    EXPECT_EQ(l2["models"], Json::array({"sonnet"}));
    EXPECT_EQ(l2["cost_usd"], 0.0003);
}

TEST(UsageMeter, DamagedStoreIsKeptAside) {
    MeterDir m;
    ClockAt at(2026, 3, 5);
    // JSON cut off in the middle, as an interrupted write would leave it.
    m.dir.write("usage.json", "{\"2025-11\": {\"questions\": 40, ");
    EXPECT_EQ(usage::usage("2025-11")["questions"], 0);  // reads as empty
    usage::record("q", {}, "web");
    std::vector<std::string> bad;
    // The end of the kept file's name isn't fixed, so the directory is searched by prefix.
    for (const auto& e : std::filesystem::directory_iterator(m.dir.path())) {
        std::string n = e.path().filename().string();
        if (n.rfind("usage.json.bad-", 0) == 0) bad.push_back(n);
    }
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(m.dir.read(bad[0]), "{\"2025-11\": {\"questions\": 40, ");
    // Counting starts again in a new store after the damaged one has been put aside.
    EXPECT_EQ(usage::usage("2026-03")["questions"], 1);
}

// Four threads make ten records each. An update lost between reading and writing the store would
// leave the count below 40, and a lost or torn log append would change the number of lines.
TEST(UsageMeter, ConcurrentRecordsAllCount) {
    MeterDir m;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([] {
            for (int i = 0; i < 10; ++i) usage::record("q", {{"claude-sonnet-5", u(1, 0, 0, 1)}});
        });
    // The threads must end before the figures are read, and before MeterDir takes the directory
    // away.
    for (auto& t : ts) t.join();
    EXPECT_EQ(usage::usage()["questions"], 40);
    EXPECT_EQ(usage::usage()["by_model"]["sonnet"], 40);
    EXPECT_EQ(m.log_lines().size(), 40u);
}
