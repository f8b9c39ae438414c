// The payment reminder and daily report tools over a small copy.
#include <gtest/gtest.h>

#include "assistant/tools/tools_receivables.hpp"
#include "core/config.hpp"
#include "tools_fixture.hpp"

namespace zandrel::tools {
namespace {

// Each party owes one opening bill equal to its closing balance. The bills date from 2020, so they
// are more than 30 days overdue whatever day the test runs, and today need not be fixed.
const char* kDebtors = R"SQL(
INSERT INTO groups(name, parent) VALUES ('Sundry Debtors', 'Current Assets');
INSERT INTO group_tree VALUES ('Sundry Debtors', 'Sundry Debtors', 0);
INSERT INTO ledgers(name, parent, closing, mobile) VALUES ('Beta & Sons', 'Sundry Debtors', 5000, '98765 43210');
INSERT INTO ledgers(name, parent, closing, mobile) VALUES ('Gamma', 'Sundry Debtors', 800, '');
INSERT INTO opening_bills VALUES ('Beta & Sons', 'B1', '2020-01-01', 5000, 0);
INSERT INTO opening_bills VALUES ('Gamma', 'G1', '2020-01-01', 800, 0);
INSERT INTO meta VALUES ('last_sync', '2025-01-01 10:00'), ('data_to', '2024-12-31');
)SQL";

TEST(ReceivablesTools, PaymentRemindersTableLinkAndSample) {
    testing::TempDir data;
    // The base directory is a setting of the whole process, so it points to an empty temporary one
    // here and is reset at the end of the test.
    config::set_base_dir(data.path());
    testing::ToolboxFixture fx(kDebtors);
    auto tb = fx.make();
    Json p = tb->run("payment_reminders", {{"min_overdue_days", 30}, {"min_amount", 0}});
    EXPECT_EQ(p["title"], "Payment reminder list (30+ days overdue)");
    EXPECT_EQ(p["row_count"], 2);
    EXPECT_EQ(p["rows"][0][0], "Beta & Sons");
    // The space in '98765 43210' is dropped and +91 put in front; Gamma's empty number stays empty
    // and is counted as a party without a mobile.
    EXPECT_EQ(p["rows"][0][1], "+919876543210");
    EXPECT_EQ(p["rows"][1][1], "");
    EXPECT_EQ(p["parties_without_mobile"], 1);
    EXPECT_EQ(p["sample_message"].get<std::string>().rfind("Dear Beta & Sons,", 0), 0u);
    ASSERT_EQ(tb->links.size(), 1u);
    EXPECT_EQ(tb->links[0].title, "Open Payment Reminders (2 parties) - WhatsApp message ready");
    // The min_amount of 0 appears as min=1 in the link, and the space in the company name is
    // encoded as a plus sign.
    EXPECT_EQ(tb->links[0].url, "/reminders?company=Demo+Co&days=30&min=1");
    Json one = tb->run("payment_reminders", {{"party", "gamma"}});
    EXPECT_EQ(one["row_count"], 1);
    // A minimum of 10000 is above both 5000 and 800, so no party is left to write a sample message
    // for.
    EXPECT_FALSE(tb->run("payment_reminders", {{"min_amount", 10000}}).contains("sample_message"));
    config::set_base_dir({});
}

TEST(ReceivablesTools, DailyReportTextAndLink) {
    testing::ToolboxFixture fx(kDebtors);
    auto tb = fx.make();
    Json r = tb->run("daily_report", {{"date_", "2025-01-02"}});
    EXPECT_EQ(r["date"], "2025-01-02");
    EXPECT_EQ(r["last_sync"], "2025-01-01 10:00");
    EXPECT_EQ(r["last_voucher_date"], "2024-12-31");
    // The heading shows the date day first, while the argument and the link keep the ISO form.
    EXPECT_EQ(r["summary_text"].get<std::string>().rfind("*Demo Co - MIS 02-01-2025*", 0), 0u);
    EXPECT_EQ(tb->links.back().url, "/daily?company=Demo+Co&date=2025-01-02");
    tb->run("daily_report", Json::object());
    // Without a date the link has no date parameter at all, rather than an empty one.
    EXPECT_EQ(tb->links.back().url, "/daily?company=Demo+Co");
    EXPECT_THROW(tb->run("daily_report", {{"date_", "02-01-2025"}}), ValidationError);
}

}  // namespace
}  // namespace zandrel::tools
