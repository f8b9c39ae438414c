// The SQL tool, the preview, pivot and present on a small fixture.
#include <gtest/gtest.h>

#include "assistant/tools/toolbox.hpp"
#include "tools_fixture.hpp"

namespace zandrel::tools {
namespace {

using testing::ToolboxFixture;

// "Update Traders" is chosen because its name holds an SQL keyword, which the refusal cases need.
// The closings 10 and 5 add up to the 15 expected in the totals.
const char* kBooks = R"SQL(
INSERT INTO ledgers (name, parent, closing) VALUES ('Cash', 'Cash-in-Hand', 10), ('Update Traders', 'Sundry Debtors', 5);
INSERT INTO meta VALUES ('company', 'Demo Co');
)SQL";

// Returns "" when the query was accepted. Only ToolError is caught, so an exception of another
// kind escapes and fails the test.
std::string refusal(Toolbox& tb, const std::string& sql) {
    try {
        tb.run_sql(sql);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

TEST(RunSql, AcceptsOneReadOnlyQuery) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    // Semicolons directly after the query and blanks at the end are tolerated. "updates",
    // "created_at" and "created" inside a name are fine, because keywords count only as whole
    // words.
    for (const char* ok : {"select 1", "select 1;", "select 1;;", "select 1;  \n", "  WITH t AS (SELECT 1) SELECT * FROM t",
                           "SELECT COUNT(*) AS updates FROM ledgers", "select created_at from (select 1 as created_at)"})
        EXPECT_EQ(refusal(*tb, ok), "") << ok;
}

TEST(RunSql, RefusesAnythingButOneReadOnlyQuery) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    const std::string only = "Only one SELECT/WITH query is allowed";
    // Most cases are turned away on their text, before SQLite sees them, and that check does not
    // look at quoting: a semicolon or keyword inside a literal is refused as well. The cases with
    // the "SQL error:" prefix pass the text check and fail in SQLite.
    struct Case {
        const char* sql;
        std::string message;
    } cases[] = {
        {"select 1 ; ;", only},
        {"-- note\nselect 1", only},
        {"/* x */ select 1", only},
        {"EXPLAIN select 1", only},
        {"(select 1)", only},
        {"SELECT name FROM ledgers WHERE name = 'A;B'", only},
        {"SELECT replace(name, 'a', 'b') FROM ledgers", only},
        {"SELECT 1; DELETE FROM ledgers", only},
        {"select 1; select 2", only},
        {"WITH x AS (SELECT 1) INSERT INTO ledgers(name) SELECT 'y'", only},
        {"select * from ledgers where name = 'Update Traders'", only},
        {"select 1 attach", only},
        {"SELECT * FROM nosuch", "SQL error: no such table: nosuch"},
        {"SELECT nosuch(1)", "SQL error: no such function: nosuch"},
        // Past the words: the authorizer refuses pragma functions and the like.
        {"SELECT * FROM pragma_table_info('ledgers')", "SQL error: not authorized"},
        {"SELECT * FROM pragma_database_list", "SQL error: not authorized"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(*tb, c.sql), c.message) << c.sql;
    // A refused query must not leave a dataset behind, or later ids would shift.
    EXPECT_TRUE(tb->datasets.empty());
    // The toolbox's own queries still work after a refusal.
    EXPECT_EQ(tb->q("SELECT COUNT(*) FROM ledgers").rows[0][0], 2);
}

TEST(RunSql, KeepsRowsAsADatasetAndSaysWhenRowsWereCut) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    Json p = tb->run_sql("SELECT name, closing, NULL AS memo, COUNT(*) FROM ledgers GROUP BY name ORDER BY name", "");
    // The raw strings need the J delimiter: the column name COUNT(*) is followed by a quote, and
    // that pair would end a plain raw string. The memo column holds only nulls and gets no total,
    // while COUNT(*) is summed like other numbers, 1 + 1 = 2.
    EXPECT_EQ(util::dump(p), R"J({"dataset_id": "d1", "title": "", "row_count": 2, "columns": ["name", "closing", "memo", "COUNT(*)"], )J"
                             R"J("rows": [["Cash", 10.0, null, 1], ["Update Traders", 5.0, null, 1]], "rows_truncated": false, )J"
                             R"J("column_totals": {"closing": 15.0, "COUNT(*)": 2}, "note": ""})J");
    Json none = tb->run_sql("SELECT name FROM ledgers WHERE 0");
    EXPECT_EQ(none["row_count"], 0);
    // Column names come from the query itself, so they are there even when no row is.
    EXPECT_EQ(none["columns"], Json::array({"name"}));

    Json big = tb->run_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) SELECT i FROM n", "Numbers");
    // row_count tells how many rows were kept, 20000 of the 25000 here; the note is what says that
    // there were more.
    EXPECT_EQ(big["row_count"], 20000);
    EXPECT_EQ(big["note"], "Only the first 20000 rows are kept; the query gives more than 20000. Narrow the query "
                           "(WHERE, GROUP BY or LIMIT) to see them all.");
    const auto* ds = tb->find_dataset(big["dataset_id"].get<std::string>());
    ASSERT_NE(ds, nullptr);
    // The rows kept are the first ones in query order, so the last of them holds 20000.
    EXPECT_EQ(ds->rows.back()[0], 20000);
    // Exactly at the cap: nothing was cut.
    Json full = tb->run_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) SELECT i FROM n");
    EXPECT_EQ(full["row_count"], 20000);
    EXPECT_EQ(full["note"], "");
}

TEST(RunSql, RunawayQueriesAreBoundedInTimeRowsAndBytes) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    ToolboxSettings s;
    // Only quick gets the short limit. The other toolbox keeps its default, so the row and byte
    // checks do not depend on finishing within 300 ms.
    s.sql_time_limit = std::chrono::milliseconds(300);
    auto quick = fx.make(s);
    // Endless rows: stepping stops one row past the cap.
    Json endless = tb->run_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n");
    EXPECT_EQ(endless["row_count"], 20000);
    EXPECT_NE(endless["note"].get<std::string>().find("more than 20000"), std::string::npos);
    // A query that yields nothing and never ends is stopped and says so.
    auto t0 = std::chrono::steady_clock::now();
    // The filter is never true, so no row ever arrives and neither the row cap nor the byte bound
    // can end the query; only the time limit can.
    EXPECT_EQ(refusal(*quick, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n WHERE i < 0"),
              "SQL error: the query ran longer than 300 ms and was stopped. Narrow it (WHERE, LIMIT) or use a report tool.");
    // The bound is far above 300 ms so that a slow machine does not fail the test, yet it still
    // catches a query that is not interrupted.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Wide rows: the dataset stops at its byte bound.
    Json wide = tb->run_sql(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "SELECT i, printf('%.5000c', 'x') AS pad FROM n");
    std::int64_t kept = wide["row_count"].get<std::int64_t>();
    EXPECT_GT(kept, 1000);
    // Each row is counted as its 5000-character pad plus 8 bytes for the number. With a bound of
    // about 8 MB that leaves some 1600 rows, which fits the lower limit of 1000 above.
    EXPECT_LE(kept * 5008, static_cast<std::int64_t>(Toolbox::kSqlByteCap));
    EXPECT_NE(wide["note"].get<std::string>().find("larger than 8 MB"), std::string::npos);
    // One huge value fails inside SQLite instead of being built.
    EXPECT_EQ(refusal(*tb, "SELECT zeroblob(100000000)"), "SQL error: string or blob too big");
    // The limits are lifted for the toolbox's own queries.
    EXPECT_EQ(tb->q("SELECT length(zeroblob(10000000))").rows[0][0], 10000000);
}

TEST(Preview, RowsAndTotalsFollowTheColumnRules) {
    ToolboxFixture fx;
    ToolboxSettings s;
    s.preview_rows = 2;
    auto tb = fx.make(s);
    auto& ds = tb->dataset("T",
                           {"party", "amount", "qty", "avg_rate", "paid", "Closing Balance", "mixed", "flag", "nulls",
                            "dup", "dup"},
                           {{"A", 100, 1, 2.5, 1, 10, 1, true, nullptr, 1, 5},
                            {"B", nullptr, 2, 2.5, 1, 10, "x", false, nullptr, 2, 6},
                            {"C", 250.5, 3, 2.5, 1, 10, 2, true, nullptr, 3, 7}},
                           "a note");
    Json p = tb->preview(ds);
    EXPECT_EQ(p["row_count"], 3);
    EXPECT_EQ(p["rows"].size(), 2u);
    EXPECT_EQ(p["rows_truncated"], true);
    // Totals cover all three rows although the preview shows two: 100 + 250.5 = 350.5, with the
    // null skipped. Numeric content is not enough, as avg_rate, paid and Closing Balance get no
    // total; text and booleans rule a column out. Totals are keyed by name, so of the two dup
    // columns the second one's 5 + 6 + 7 = 18 remains.
    EXPECT_EQ(util::dump(p["column_totals"]), R"J({"amount": 350.5, "qty": 6, "dup": 18})J");
    EXPECT_EQ(p["note"], "a note");

    // An explicit list replaces the column rules: b is numeric but not named, and the unknown zz
    // is ignored. In binary floating point 0.1 + 0.2 + 0.3 gives slightly more than 0.6, so the
    // output also shows that sums are rounded.
    auto& sums = tb->dataset("S", {"a", "b"}, {{0.1, 1}, {0.2, 2}, {0.3, 3}}, "", std::vector<std::string>{"a", "zz"});
    EXPECT_EQ(util::dump(tb->preview(sums)["column_totals"]), R"J({"a": 0.6})J");
    // An empty list is not the same as no list: it switches totals off.
    auto& off = tb->dataset("O", {"a"}, {{1}}, "", std::vector<std::string>{});
    EXPECT_TRUE(tb->preview(off)["column_totals"].empty());

    s.preview_rows = 0;
    auto tb0 = fx.make(s);
    auto& one = tb0->dataset("x", {"a"}, {{1}});
    // With a preview of zero rows, one stored row already counts as cut off, whereas the empty
    // dataset below has nothing to cut.
    EXPECT_EQ(tb0->preview(one)["rows_truncated"], true);
    auto& empty = tb0->dataset("x", {"a"}, {});
    EXPECT_EQ(util::dump(tb0->preview(empty)),
              R"J({"dataset_id": "d2", "title": "x", "row_count": 0, "columns": ["a"], "rows": [], "rows_truncated": false, )J"
              R"J("column_totals": {}, "note": ""})J");
}

class PivotTest : public ::testing::Test {
protected:
    // The order of these members matters. tb is made from fx and src refers to a dataset inside
    // tb, so each needs the one before it, and destruction runs in reverse. src is the first
    // dataset stored and therefore has the id d1.
    ToolboxFixture fx;
    std::unique_ptr<Toolbox> tb = fx.make();
    DatasetRecord& src = tb->dataset("Sales", {"party", "date", "amount", "qty"},
                                     {{"A", "2024-04-15", 100, 1},
                                      {"B", "2024-05-02", 300.5, 2},
                                      {"A", "2024-05-20", 50.25, 3},
                                      {nullptr, "2024-04-01", -500, 4},
                                      {"C", nullptr, -300.5, 5},
                                      {"B", "2024-04-30", 0.004, 6}},
                                     "source note");
};

TEST_F(PivotTest, MonthColumnsFromADateColumnSortedAndLabelled) {
    // There is no column called month; the pivot derives it from the date column.
    Json p = tb->run("pivot", {{"dataset_id", "d1"}, {"rows", "party"}, {"columns", "month"}, {"values", "amount"}});
    EXPECT_EQ(p["dataset_id"], "d2");
    EXPECT_EQ(p["title"], "Sales - party x month");
    EXPECT_EQ(p["note"], "source note");
    // The row with a null date lands in a column with an empty heading, which sorts before the
    // months.
    EXPECT_EQ(util::dump(p["columns"]), R"J(["party", "", "Apr 2024", "May 2024", "Total"])J");
    // |Total| largest first; -300.5 and 300.5 keep the order their keys first appear.
    EXPECT_EQ(util::dump(p["rows"]),
              R"J([["", 0, -500, 0, -500], ["B", 0, 0.0, 300.5, 300.5], ["C", -300.5, 0, 0, -300.5], )J"
              R"J(["A", 0, 100, 50.25, 150.25]])J");
}

TEST_F(PivotTest, UnroundedCellsAddUpToTheTotal) {
    auto& d = tb->dataset("t", {"k", "c", "v"}, {{"x", "p", 0.004}, {"x", "q", 0.004}, {10, 9, 1}, {10, 10, 2}});
    Json p = tb->pivot(d.id, "k", "c", "v", std::string("My pivot"));
    EXPECT_EQ(p["title"], "My pivot");
    // Numeric keys become text and sort as text: 10 before 9; row keys stay numbers.
    EXPECT_EQ(util::dump(p["columns"]), R"J(["k", "10", "9", "p", "q", "Total"])J");
    // The total is taken from the unrounded values: 0.004 + 0.004 = 0.008 shows as 0.01, although
    // both cells round to 0.0. In row 10 the value 2 stands first because column "10" sorts before
    // "9".
    EXPECT_EQ(util::dump(p["rows"]), R"J([[10, 2, 1, 0, 0, 3], ["x", 0, 0, 0.0, 0.0, 0.01]])J");
}

TEST_F(PivotTest, RefusalsStoreNothing) {
    struct Case {
        // The last case names month as the values column. It is accepted as a derived column, so
        // the refusal is that it is not a number column, not that it is missing.
        Json input;
        std::string message;
    } cases[] = {
        {{{"dataset_id", "d9"}, {"rows", "party"}, {"columns", "date"}, {"values", "amount"}}, "dataset d9 does not exist"},
        {{{"dataset_id", "d1"}, {"rows", "branch"}, {"columns", "date"}, {"values", "amount"}},
         "column 'branch' is not in the dataset: ['party', 'date', 'amount', 'qty']"},
        {{{"dataset_id", "d1"}, {"rows", "party"}, {"columns", "date"}, {"values", "party"}},
         "'party' must be a number column"},
        {{{"dataset_id", "d1"}, {"rows", "party"}, {"columns", "date"}, {"values", "month"}},
         "'month' must be a number column"},
    };
    for (const auto& c : cases) {
        try {
            tb->run("pivot", c.input);
            // Reached only when the pivot did not throw; without it a missing refusal would pass
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    std::vector<Row> rows;
    // 41 different column values is one more than the maximum, and dropping one row further down
    // gives exactly 40, which must pass.
    for (int i = 0; i < 41; ++i) rows.push_back({"r", i, 1});
    tb->dataset("wide", {"r", "c", "v"}, rows);
    try {
        tb->pivot("d2", "r", "c", "v", std::nullopt);
        ADD_FAILURE();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "'c' has 41 different values - too many columns (max 40); pick a smaller period or another column");
    }
    // Only Sales and wide are stored; the five refused pivots added nothing.
    EXPECT_EQ(tb->datasets.size(), 2u);
    rows.pop_back();
    tb->dataset("forty", {"r", "c", "v"}, rows);
    // The forty dataset is d3 and its pivot d4, so refusals do not use up ids either.
    EXPECT_EQ(tb->pivot("d3", "r", "c", "v", std::nullopt)["dataset_id"], "d4");
}

TEST_F(PivotTest, PresentMarksDatasetsForShowing) {
    EXPECT_EQ(tb->run("present", {{"dataset_id", "d1"}, {"chart", "bar"}, {"x", "party"}, {"y", {"amount"}}}),
              Json({{"ok", true}}));
    EXPECT_EQ(util::dump(*src.chart), R"J({"type": "bar", "x": "party", "y": ["amount"]})J");
    tb->run("present", {{"dataset_id", "d1"}, {"title", "Again"}});
    // Presenting without a chart resets an earlier one to a JSON null; the old bar chart is not
    // carried over.
    EXPECT_TRUE(src.chart->is_null());
    EXPECT_EQ(src.title, "Again");
    // Presenting the same dataset twice lists its id once.
    EXPECT_EQ(tb->presented, std::vector<std::string>{"d1"});
    tb->run("present", {{"dataset_id", "d1"}, {"chart", "donut"}});
    // A chart without x and y is accepted, with null and an empty list filled in.
    EXPECT_EQ(util::dump(*src.chart), R"J({"type": "donut", "x": null, "y": []})J");
    try {
        tb->run("present", {{"dataset_id", "d1"}, {"title", "Kept"}, {"chart", "pie"}, {"y", {"amount", "profit"}}});
        ADD_FAILURE();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "column 'profit' is not in the dataset: ['party', 'date', 'amount', 'qty']");
    }
    EXPECT_EQ(src.title, "Kept");                                       // the title applies before the check
    EXPECT_EQ(util::dump(*src.chart), R"J({"type": "donut", "x": null, "y": []})J");  // the chart does not
    try {
        // Called directly, present refuses an unknown id with an error.
        tb->run("present", {{"dataset_id", "d7"}});
        ADD_FAILURE();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "dataset d7 does not exist");
    }
}

}  // namespace
}  // namespace zandrel::tools
