/*
 * Checks the table of tool schemas from three sides: against a golden JSON file, in its order and
 * its native report entry, and through the name test is_tool. The report entry has to agree with
 * kTallyReports, so a change to that table also changes the schema and the golden file. A tool
 * added, removed or moved shows up in the fixed count of 22 and the fixed positions.
 */
#include <gtest/gtest.h>

#include <set>

#include "assistant/tools/toolbox.hpp"
#include "util/files.hpp"
#include "util/source_dir.hpp"

namespace zandrel::tools {
namespace {

TEST(ToolSchemas, MatchTheGoldenTableKeyForKey) {
    auto text = util::read_file((util::build_source_dir() / "tests").string() + "/assistant/tools/data/tool_schemas.json");
    ASSERT_TRUE(text);
    Json golden = Json::parse(*text);
    const Json& t = kToolSchemas;
    ASSERT_EQ(t.size(), 22u);
    // Comparing the indented dumps makes key order count and shows a mismatch as readable text,
    // with the entry's index.
    for (size_t i = 0; i < t.size(); ++i)
        EXPECT_EQ(util::dump(t[i], util::kIndent1), util::dump(golden[i], util::kIndent1)) << i;
}

TEST(ToolSchemas, NativeReportEntryIsDerivedFromTheReportTable) {
    const Json* open = nullptr;
    std::vector<std::string> names;
    for (const auto& e : kToolSchemas) {
        names.push_back(e["name"]);
        if (e["name"] == "open_tally_report") open = &e;
    }
    // A name used twice would make the set smaller than 22.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 22u);
    // run_sql stands after the report tools and the live balance, before the native report.
    EXPECT_EQ(names[12], "live_ledger_balance");
    EXPECT_EQ(names[13], "run_sql");
    EXPECT_EQ(names[14], "open_tally_report");
    ASSERT_NE(open, nullptr);
    const auto& keys = (*open)["input_schema"]["properties"]["report"]["enum"];
    ASSERT_EQ(keys.size(), kTallyReports.size());
    std::string d = (*open)["description"];
    // Counts the reports that need an argument; stepping one character past each hit keeps the
    // search from finding it again.
    size_t needs = 0, pos = 0;
    while ((pos = d.find(" (needs ", pos)) != std::string::npos) ++needs, ++pos;
    EXPECT_EQ(needs, 8u);
    EXPECT_NE(d.find("Reports: LEDGER=Account of one ledger/party (vouchers + running balance) (needs ledger); "),
              std::string::npos);
    EXPECT_NE(d.find("; DAYBOOK=Day Book (all vouchers); VOUCHERREGISTER="), std::string::npos);
}

TEST(ToolSchemas, OnlyTableNamesAreTools) {
    for (const char* n : {"data_info", "run_sql", "present", "alerts"}) EXPECT_TRUE(is_tool(n)) << n;
    // Several of these are real Toolbox methods, such as resolve and close, which the model must
    // not be able to call by name.
    for (const char* n : {"q", "resolve", "preview", "_dataset", "_names", "", "close"}) EXPECT_FALSE(is_tool(n)) << n;
}

}  // namespace
}  // namespace zandrel::tools
