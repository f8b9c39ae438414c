// The draft tools: a draft through the entries, its link, and the entries'
// refusal handed to the model word for word.
#include <gtest/gtest.h>

#include "entries/entries_fixture.hpp"
#include "tools_fixture.hpp"

namespace zandrel::tools {
namespace {

// The input names no bill and writes the ledger as "cash", so the test covers name resolution and
// bill allocation as well as the draft itself.
TEST(DraftTools, VoucherDraftLeavesTheDraftAndItsLink) {
    testing::ToolboxFixture fx(testing::kEntriesBooks);
    auto tb = fx.make();
    Json out = tb->run("draft_voucher", Json::parse(R"({"voucher_type": "Receipt", "date": "2024-06-10",
        "lines": [{"ledger": "cash", "side": "dr", "amount": 500}, {"ledger": "Customer A", "side": "cr", "amount": 500}],
        "bill_mode": "fifo", "voucher_number": 7})"));
    // Collecting the keys in iteration order makes the comparison below fix their order as well as
    // their names.
    std::vector<std::string> keys;
    for (auto& [k, _] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"draft_id", "title", "preview", "warnings", "status"}));
    EXPECT_EQ(out["status"], "DRAFT - NOT posted to Tally yet. The user will check the preview and click 'Post to Tally'.");
    // The literal is split after \xb9 because a hex escape takes in the hex digits that follow it,
    // so the 500 must start a new literal.
    EXPECT_EQ(out["title"], "Receipt voucher \xe2\x82\xb9" "500.00 - Customer A");
    auto d = entries::draft_store().get(out["draft_id"]);
    ASSERT_NE(d, nullptr);
    // With bill_mode "fifo" the credit of 500 is set against bill B1 of the books, which the
    // request never mentioned.
    EXPECT_NE(d->xml.find("<NAME>B1</NAME><BILLTYPE>Agst Ref</BILLTYPE>"), std::string::npos);
    ASSERT_EQ(tb->drafts.size(), 1u);
    // The toolbox's own record of the draft leaves the XML out; it is reached through the draft
    // store by id.
    EXPECT_FALSE(tb->drafts[0].contains("xml"));
    ASSERT_EQ(tb->links.size(), 1u);
    EXPECT_EQ(tb->links[0].title, "View entry and Post to Tally");
    EXPECT_EQ(tb->links[0].url, "/entry?id=" + d->id);

    Json ledger = tb->run("draft_ledger", Json::parse(R"({"name": "New Party", "group": "Sundry Debtors", "credit_days": 15})"));
    EXPECT_EQ(ledger["title"], "New ledger: New Party");
    // Links add up over the runs of one toolbox: one from the voucher, one from the ledger.
    EXPECT_EQ(tb->links.size(), 2u);
}

TEST(DraftTools, RefusalsChangeNothing) {
    testing::ToolboxFixture fx(testing::kEntriesBooks);
    auto tb = fx.make();
    try {
        // Both lines are debits, so the totals are 5 + 5 = 10.00 against 0.00 and the difference
        // is the full 10.00.
        tb->run("draft_voucher", Json::parse(R"({"voucher_type": "Journal", "date": "2024-06-10",
            "lines": [{"ledger": "Cash", "side": "dr", "amount": 5}, {"ledger": "Rent", "side": "dr", "amount": 5}]})"));
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Debit (\xe2\x82\xb9" "10.00) and Credit (\xe2\x82\xb9" "0.00) do not match - difference \xe2\x82\xb9" "10.00");
    }
    EXPECT_TRUE(tb->drafts.empty());
    EXPECT_TRUE(tb->links.empty());
    // Leaving out the date and the lines is an argument error, a different type from the refusal
    // above, which carries a message about the entry.
    EXPECT_THROW(tb->run("draft_voucher", Json::parse(R"({"voucher_type": "Journal"})")), ToolArgumentError);

    ToolboxSettings off;
    off.entries_enabled = false;
    auto tb2 = fx.make(off);
    try {
        tb2->run("draft_ledger", Json::parse(R"({"name": "X", "group": "Sundry Debtors"})"));
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "Creating entries is turned off in config.ini ([entries] enabled = no)");
    }
}

}  // namespace
}  // namespace zandrel::tools
