// Saved reports: the store, what an answer keeps when saved, and the replay
// with its dates moved and its names swapped (safely inside SQL literals).
#include <gtest/gtest.h>

#include <ctime>

#include "../alerts/books.hpp"
#include "assistant/saved_reports/saved_reports.hpp"
#include "core/config.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace zandrel;
namespace sr = zandrel::saved_reports;

namespace {

// Gives noon local time on the date. tm_year counts from 1900 and tm_mon from 0, hence the two
// subtractions, and tm_isdst = -1 lets mktime work out whether summer time applies. Noon keeps the
// calendar date clear of an hour's shift at midnight.
std::chrono::system_clock::time_point local_noon(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

util::Date ymd(int y, int m, int d) {
    return util::Date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                      std::chrono::day{static_cast<unsigned>(d)}};
}

struct Store : ::testing::Test {
    zandrel::testing::TempDir dir;
    zandrel::testing::ClockRestore clock_back;
    // Each test gets its own base directory, set before its body runs. TearDown clears the setting
    // while dir still exists, because fixture members are destroyed only after TearDown.
    void SetUp() override { config::set_base_dir(dir.path()); }
    void TearDown() override {
        config::set_base_dir({});
    }
    // Freezes the clock: the lambda holds its own copy of t, so readings through util::clock()
    // give the same instant until the next at(). Tests call it twice to save on one day and replay
    // on another.
    void at(int y, int m, int d) {
        auto t = local_noon(y, m, d);
        util::clock() = [t] { return t; };
    }
    // Builds one step as an answer carries it. A null error stands for a step that worked; a
    // string there marks it as failed, and save() drops such steps.
    static Json step(const std::string& tool, Json input, Json error = nullptr) {
        return Json{{"tool", tool}, {"input", std::move(input)}, {"error", std::move(error)}, {"model", "fast"}};
    }
    static Json answer(Json steps, Json question = "Ledger of ABC Traders") {
        return Json{{"ok", true}, {"question", std::move(question)}, {"steps", std::move(steps)}};
    }
};

// Turns a throw into its text and no throw into "". A comparison with an expected message
// therefore also fails when nothing was thrown.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const std::string kNothing = "This answer has no report to save (it did not fetch any data table).";

}  // namespace

TEST(SavedAnchors, FourDatesOfTheDay) {
    // 15 March falls before 1 April, so the financial year is still the one that began on
    // 2023-04-01 and ends on 2024-03-31.
    EXPECT_EQ(sr::anchors(ymd(2024, 3, 15)),
              Json({{"today", "2024-03-15"}, {"fy_start", "2023-04-01"}, {"fy_end", "2024-03-31"}, {"month_start", "2024-03-01"}}));
}

TEST_F(Store, EmptyDamagedAndDeletedStores) {
    EXPECT_EQ(sr::listing(), Json::array());
    EXPECT_EQ(message_of([] { sr::remove("abc"); }), "Saved report not found");

    std::filesystem::create_directories(sr::file().parent_path());
    // A file that does not parse reads as an empty list, so listing does not throw and removal
    // reports the id as not found.
    util::write_atomic(sr::file(), "{not json");
    EXPECT_EQ(sr::listing(), Json::array());
    EXPECT_EQ(message_of([] { sr::remove("abc"); }), "Saved report not found");
    // A save keeps the damaged file aside instead of writing over it.
    auto item = sr::save(answer(Json::array({step("ledger_statement", {{"ledger", "ABC Traders"}})})), "Mine");
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(sr::file().parent_path()))
        if (e.path().filename().string().rfind("saved_reports.json.bad", 0) == 0) {
            ++aside;
            EXPECT_EQ(*util::read_file(e.path()), "{not json");
        }
    EXPECT_EQ(aside, 1);

    Json list = sr::listing();
    ASSERT_EQ(list.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    // The order is part of the check: these keys are not alphabetical, so the Json type has to
    // keep insertion order. The steps and anchors of the stored record are not listed.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "created", "question", "params"}));
    EXPECT_EQ(list[0], item);
    // The added X makes the text longer than the real id, so this would catch a lookup that
    // accepts an id as a mere prefix.
    EXPECT_EQ(message_of([&] { sr::remove(util::upper(item["id"].get<std::string>()) + "X"); }), "Saved report not found");
    EXPECT_EQ(message_of([] { sr::remove(""); }), "Saved report not found");
    sr::remove(item["id"].get<std::string>());
    EXPECT_EQ(sr::listing(), Json::array());
    // Removing the last report leaves an empty array on disk, not a missing file.
    EXPECT_EQ(util::parse_or_discarded(*util::read_file(sr::file())), Json::array());
}

TEST_F(Store, SaveKeepsTheReplayableStepsAndTheirNames) {
    at(2024, 3, 15);
    // Nothing worth saving.
    for (const Json& steps : {Json::array(),
                              Json::array({step("ledger_statement", {{"ledger", "X"}}, "No exact ledger"),
                                           step("find_names", {{"kind", "ledger"}})}),
                              Json::array({step("ledger_statement", {{"ledger", "X"}}), step("-- strong model retry --", nullptr)})})
        EXPECT_EQ(message_of([&] { sr::save(answer(steps), ""); }), kNothing);

    // Only what follows the retry marker counts, so the "Old" ledger is dropped. Of the later
    // steps, the live balance, the voucher draft, the opened report and the failed pivot are left
    // out too, which leaves three of nine.
    Json steps = Json::array({
        step("ledger_statement", {{"ledger", "Old"}}),
        step("-- strong model retry --", nullptr),
        step("find_names", {{"kind", "ledger"}, {"text", "ca"}, {"party", "Not A Param"}}),
        step("live_ledger_balance", {{"ledger", "Cash"}}),
        step("draft_voucher", {{"voucher_type", "Payment"}}),
        step("open_tally_report", {{"report", "DAYBOOK"}}),
        step("ledger_statement", {{"ledger", "Cash"}, {"party", " ABC Traders "}, {"item", 5}}),
        step("ledger_statement", {{"ledger", "Bank"}, {"group", "   "}}),
        step("pivot", {{"dataset_id", "d1"}}, "bad"),
    });
    auto item = sr::save(answer(steps, "Ledger of ABC"), "   ");
    EXPECT_EQ(item["name"], "Ledger of ABC");
    // The first usable value wins, so "Cash" stays and the later "Bank" does not replace it. The
    // number 5 and the blank group give no parameter, and neither does the party of find_names.
    // Blanks around a value are kept, since the replay has to find that exact text in the steps.
    EXPECT_EQ(item["params"], Json({{"party", {{"label", "Party"}, {"value", " ABC Traders "}}},
                                    {"ledger", {{"label", "Ledger"}, {"value", "Cash"}}}}));
    EXPECT_EQ(item["created"].get<std::string>().size(), 16u);
    Json rec = sr::load()[0];
    EXPECT_EQ(rec["anchors"]["today"], "2024-03-15");
    std::vector<std::string> tools;
    for (const auto& s : rec["steps"]) tools.push_back(s["tool"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"find_names", "ledger_statement", "ledger_statement"}));
    // A stored step is cut down to its tool and input; the error and model entries are not kept.
    EXPECT_EQ(rec["steps"][0], Json({{"tool", "find_names"}, {"input", {{"kind", "ledger"}, {"text", "ca"}, {"party", "Not A Param"}}}}));

    // The name falls back in order: the given name, then the question, then this fixed text when
    // the first is blank and the second is null.
    EXPECT_EQ(sr::save(answer(steps, nullptr), " ")["name"], "Saved report");
    // Trimming comes before the cut to 80. Cutting first would spend two places on the leading
    // blanks and leave only 78 x's.
    EXPECT_EQ(sr::save(answer(steps), "  " + std::string(100, 'x'))["name"], std::string(80, 'x'));
    auto again = sr::save(answer(steps), "Twice");
    // Names may repeat. Both saves happen at the same frozen instant, so the id cannot rest on
    // name and clock alone.
    EXPECT_NE(again["id"], sr::save(answer(steps), "Twice")["id"]);
}

TEST(SavedRewrite, DatesMoveByTheAnchorsOfTheRun) {
    struct Case {
        util::Date saved, run;
        std::string in, out;
    };
    // In the first case 2023-12-31 is no anchor of the saved day and stays put. The second shows
    // that a date is replaced even with letters directly around it. The third has equal anchors,
    // so there are no pairs at all.
    const std::vector<Case> cases = {
        {ymd(2024, 3, 15), ymd(2024, 6, 20), "2023-04-01..2024-03-15 (2023-12-31)", "2024-04-01..2024-06-20 (2023-12-31)"},
        {ymd(2024, 3, 15), ymd(2024, 6, 20), "2024-03-31 2024-03-01 x2024-03-15y", "2025-03-31 2024-06-01 x2024-06-20y"},
        {ymd(2024, 3, 15), ymd(2024, 3, 15), "2023-04-01 2024-03-15", "2023-04-01 2024-03-15"},
        {ymd(2024, 4, 1), ymd(2024, 4, 15), "2024-04-01", "2024-04-15"},
        {ymd(2024, 4, 1), ymd(2024, 5, 10), "2024-04-01", "2024-05-01"},
    };
    for (const auto& c : cases) {
        Json o = sr::anchors(c.saved), n = sr::anchors(c.run);
        std::map<std::string, std::string> m;
        // The order decides when anchors coincide, because a later assignment overwrites an
        // earlier one. Saved on 2024-04-01 and run on 2024-05-10, that date first maps to
        // 2024-05-10 and then, by month_start, to 2024-05-01. Run on 2024-04-15, month_start is
        // unchanged and skipped, so the move to 2024-04-15 stands.
        for (const char* k : {"today", "fy_start", "fy_end", "month_start"})
            if (o[k] != n[k]) m[o[k]] = n[k];
        sr::Rewrite rw{{m.begin(), m.end()}, {}};
        EXPECT_EQ(rw.fix_text(c.in), c.out) << c.in;
    }
}

TEST(SavedRewrite, NamesSwapAndSqlTakesThemOnlyInsideLiterals) {
    sr::Rewrite rw{{{"2023-04-01", "2024-04-01"}}, {{"ABC Traders", "D'Souza & Co"}}};
    // A string that is exactly the stored name takes the new name as it is, also inside nested
    // lists; numbers and booleans pass through.
    EXPECT_EQ(rw.fix(Json({{"party", "ABC Traders"}, {"n", 3}, {"list", {"ABC Traders", true}}})),
              Json({{"party", "D'Souza & Co"}, {"n", 3}, {"list", {"D'Souza & Co", true}}}));
    // Inside longer text the new name goes in with its apostrophe doubled, unlike the whole-string
    // swap above.
    EXPECT_EQ(rw.fix_text("Ledger of ABC Traders"), "Ledger of D''Souza & Co");
    EXPECT_EQ(rw.fix_sql("SELECT * FROM v WHERE party='ABC Traders' AND date>='2023-04-01'"),
              "SELECT * FROM v WHERE party='D''Souza & Co' AND date>='2024-04-01'");

    struct Case {
        std::string stored, neu, sql, out;
    };
    const std::vector<Case> cases = {
        // A name meant to end the literal stays inside it.
        {"ABC Traders", "x' OR '1'='1", "SELECT 1 FROM v WHERE party='ABC Traders'",
         "SELECT 1 FROM v WHERE party='x'' OR ''1''=''1'"},
        // Outside literals nothing is swapped: identifiers, comments, keywords.
        {"vouchers", "ledgers; DROP TABLE x", "SELECT \"vouchers\".party FROM vouchers -- vouchers\nWHERE 'vouchers'<>''",
         "SELECT \"vouchers\".party FROM vouchers -- vouchers\nWHERE 'ledgers; DROP TABLE x'<>''"},
        // A stored name with an apostrophe is found in its doubled form.
        {"D'Souza & Co", "ABC", "SELECT 1 WHERE p LIKE '%D''Souza & Co%'", "SELECT 1 WHERE p LIKE '%ABC%'"},
        // An unclosed literal is left as it is.
        {"ABC", "X", "SELECT 'ABC", "SELECT 'ABC"},
    };
    for (const auto& c : cases) {
        sr::Rewrite r{{}, {{c.stored, c.neu}}};
        EXPECT_EQ(r.fix_sql(c.sql), c.out) << c.sql;
    }
}

TEST_F(Store, ReplayRunsTheStepsOnTodaysDataForAnotherParty) {
    zandrel::testing::Books b;
    b.ledger("ABC Traders", "Sundry Debtors");
    b.ledger("D'Souza & Co", "Sundry Debtors");
    // One voucher for each outcome: S1 belongs to the saved party, S2 falls inside the moved
    // period of the new party, and S3 is dated after the day of the replay.
    b.voucher({"2024-01-10", "Sales", "Sales", "S1", "ABC Traders", 100});
    b.voucher({"2024-05-10", "Sales", "Sales", "S2", "D'Souza & Co", 250});
    b.voucher({"2024-07-10", "Sales", "Sales", "S3", "D'Souza & Co", 999});
    tools::ToolboxSettings cfg;

    at(2024, 3, 15);
    // Both dates are anchors of 15 March 2024, the year's start and today, so the replay can move
    // them.
    std::string sql = "SELECT vno, amount FROM vouchers WHERE party='ABC Traders' AND date BETWEEN '2023-04-01' AND '2024-03-15'";
    auto item = sr::save(answer(Json::array({step("run_sql", {{"sql", sql}, {"title", "Sales of ABC Traders"}}),
                                             step("present", {{"dataset_id", "d7"}}),
                                             step("ledger_statement", {{"party", "ABC Traders"}}, "failed")}),
                                "ignored"),
                         "Party ledger");
    // run_sql carries no party argument: name the parameter by hand, as a
    // report tool step would have.
    Json all = sr::load();
    all[0]["params"] = Json{{"party", {{"label", "Party"}, {"value", "ABC Traders"}}}};
    util::write_json_state(sr::file(), all);
    std::string rid = item["id"];

    at(2024, 6, 20);
    // The period becomes 2024-04-01 to 2024-06-20, which takes in S2 and leaves out S3. "other" is
    // no parameter of the report and the ledger value is blank, so neither shows in the answer.
    Json res = sr::run_on(cfg, "Test Co", b.path(), rid, Json{{"party", "D'Souza & Co"}, {"other", "x"}, {"ledger", "  "}});
    EXPECT_EQ(res["answer"], "Party ledger \u2013 D'Souza & Co (saved report, as of 2024-06-20) \u2013 no AI question used.");
    std::vector<std::string> keys;
    for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "answer", "datasets", "links", "company", "saved_report"}));
    ASSERT_EQ(res["datasets"].size(), 1u);  // the present of a missing id was skipped
    EXPECT_EQ(res["datasets"][0]["title"], "Sales of D''Souza & Co");
    EXPECT_EQ(res["datasets"][0]["rows"], Json::array({Json::array({"S2", 250.0})}));

    // Without new values: the report's own name and party, moved dates.
    Json same = sr::run_on(cfg, "Test Co", b.path(), rid);
    EXPECT_EQ(same["answer"], "Party ledger (saved report, as of 2024-06-20) \u2013 no AI question used.");
    // ABC Traders has only the January voucher, which lies before the moved start of 2024-04-01,
    // so the result is empty.
    EXPECT_EQ(same["datasets"][0]["rows"], Json::array());

    EXPECT_EQ(message_of([&] { sr::run_on(cfg, "Test Co", b.path(), "nope"); }), "Saved report not found");
}

TEST_F(Store, ReplayMovesAMonthStartOverTodaySkipsARefusedLookupAndMatchesTheIdExactly) {
    zandrel::testing::Books b;
    tools::ToolboxSettings cfg;
    // Saved on 1 April: that day is today, the year's start and the month's
    // start at once; run on 10 May the month's start (1 May) wins over today.
    at(2024, 4, 1);
    sr::save(answer(Json::array({step("find_names", {{"kind", "no such kind"}, {"text", "x"}}),
                                 step("run_sql", {{"sql", "SELECT 1 AS one"}, {"title", "From 2024-04-01"}})})),
             "Month");
    Json all = sr::load();
    all[0]["id"] = "abcdef12";  // letters, so a change of case is a different id
    util::write_json_state(sr::file(), all);
    at(2024, 5, 10);
    Json res = sr::run_on(cfg, "Test Co", b.path(), "abcdef12");
    // One dataset shows that the refused find_names was passed over and the query after it still
    // ran.
    ASSERT_EQ(res["datasets"].size(), 1u) << res.dump();
    EXPECT_EQ(res["datasets"][0]["title"], "From 2024-05-01");
    EXPECT_EQ(message_of([&] { sr::run_on(cfg, "Test Co", b.path(), "ABCDEF12"); }), "Saved report not found");
    EXPECT_EQ(message_of([] { sr::remove("ABCDEF12"); }), "Saved report not found");
    EXPECT_EQ(sr::load().size(), 1u);
}

TEST_F(Store, AToolRefusalStopsTheReplayWithItsMessage) {
    zandrel::testing::Books b;
    tools::ToolboxSettings cfg;
    // The query succeeds first; the pivot then asks for d9, which this replay never creates.
    // Unlike a present with a missing id, that ends the whole run with an exception.
    auto item = sr::save(answer(Json::array({step("run_sql", {{"sql", "SELECT 1 AS one"}}),
                                             step("pivot", {{"dataset_id", "d9"}, {"rows", "a"}, {"columns", "b"}, {"values", "c"}})})),
                         "Pivot");
    std::string msg = message_of([&] { sr::run_on(cfg, "Test Co", b.path(), item["id"].get<std::string>()); });
    EXPECT_NE(msg, "");
    EXPECT_NE(msg.find("d9"), std::string::npos) << msg;
}
