// The assistant's alerts tool: the summary dataset, the detail datasets of
// the first four alerts and the link to the alerts page.
#include <gtest/gtest.h>

#include "assistant/tools/toolbox.hpp"
#include "books.hpp"

using namespace zandrel;
using zandrel::testing::Books;

// The payment of 20,000 takes Cash from 0 to below zero and is above the daily limit, so one
// voucher raises two alerts. The sale S1 raises two more, as it has no tax line and Ravi has no
// GSTIN.
TEST(AlertsTool, SummaryDetailsAndLink) {
    Books b;
    b.ledger("Cash", "Cash-in-Hand", 0);
    b.ledger("Rent", "Indirect Expenses");
    b.ledger("Sales", "Sales Accounts");
    b.ledger("Ravi", "Sundry Debtors");
    // Six alerts: cash negative, 40A(3), future date, negative stock,
    // sales without GST and GSTIN missing.
    std::string fy = tools::fy_bounds(util::today_local()).first;
    b.voucher({fy, "Payment", "Payment", "P1", "Rent", 20000, {{"Rent", 20000}, {"Cash", -20000}}});
    b.voucher({fy, "Sales", "Sales", "S1", "Ravi", 500, {{"Ravi", 500}, {"Sales", -500}}});
    // Far enough ahead to be future dated on any day the test is run.
    b.voucher({"2999-01-01", "Sales", "Sales", "S2", "Ravi", 500, {}});
    b.stock("A", -1);

    tools::ToolboxSettings cfg;
    tools::Toolbox tb(cfg, "A & B Traders", b.path());
    Json out = tb.run("alerts", Json::object());
    ASSERT_EQ(tb.links.size(), 1u);
    EXPECT_EQ(tb.links[0].title, "View all alerts");
    // The company name is encoded for a query: spaces become plus signs and the ampersand %26,
    // since a bare one would end the parameter.
    EXPECT_EQ(tb.links[0].url, "/alerts?company=A+%26+B+Traders");

    EXPECT_EQ(out["title"], "Alerts");
    EXPECT_EQ(out["columns"], Json({"level", "alert", "count"}));
    // The table shows the level in words for the reader, while the details below keep the plain
    // severity "critical".
    EXPECT_EQ(out["rows"][0], Json({"Urgent", "Cash balance went negative", 1}));
    EXPECT_EQ(out["counts"], Json({{"critical", 1}, {"warn", 3}, {"info", 2}}));
    ASSERT_EQ(out["details"].size(), 6u);
    EXPECT_EQ(out["details"][0]["severity"], "critical");
    std::vector<std::string> keys;
    for (auto it = out["details"][0].begin(); it != out["details"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"severity", "title", "count", "detail", "columns", "sample"}));
    // All six alerts have details, but just the first four get a dataset of their own.
    ASSERT_EQ(out["alert_dataset_ids"].size(), 4u);
    // The summary takes the first place, so the first alert's rows are in the second dataset, d2.
    EXPECT_EQ(out["alert_dataset_ids"]["Cash balance went negative"], "d2");
    ASSERT_EQ(tb.datasets.size(), 5u);
    EXPECT_EQ(tb.datasets[1].note, "Cash can never be negative - a receipt entry is missing or a payment has the wrong date.");
    // An empty list and no value are different states: the summary carries an empty list of total
    // columns, while the detail dataset leaves the choice unset.
    EXPECT_EQ(tb.datasets[0].total_cols, std::vector<std::string>{});
    EXPECT_FALSE(tb.datasets[1].total_cols.has_value());
}

// The copy has groups but no ledgers or vouchers. The link and the summary dataset are still made,
// and the key for the detail ids is left out altogether instead of being an empty object.
TEST(AlertsTool, CleanBooksStillLinkAndHaveNoDetailIds) {
    Books b;
    tools::ToolboxSettings cfg;
    tools::Toolbox tb(cfg, "Clean Co", b.path());
    Json out = tb.run("alerts", Json::object());
    EXPECT_EQ(tb.links.size(), 1u);
    EXPECT_EQ(out["row_count"], 0);
    EXPECT_FALSE(out.contains("alert_dataset_ids"));
    EXPECT_EQ(tb.datasets.size(), 1u);
}
