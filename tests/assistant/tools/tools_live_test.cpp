// The live balance tool against the Tally simulator on loopback.
#include <gtest/gtest.h>

#include "assistant/tools/toolbox.hpp"
#include "fakes/tally_sim.hpp"
#include "tools_fixture.hpp"

namespace zandrel::tools {
namespace {

// The company has no vouchers, so the closing balance Tally reports is the opening one.
fakes::Books one_company() {
    fakes::Company c;
    c.name = "Demo Co";
    c.starting_from = c.books_from = "2024-04-01";
    c.ending_at = "2025-03-31";
    c.groups.push_back({"Cash-in-Hand", "", false, false, true, 1, 1});
    fakes::Ledger cash;
    cash.name = "Cash";
    cash.parent = "Cash-in-Hand";
    // Amounts here are whole hundredths: 150050 / 100 gives the 1500.5 expected below, and a
    // positive value is a debit.
    cash.opening = 150050;  // 1,500.50 debit
    c.ledgers.push_back(cash);
    fakes::Books b;
    b.companies.push_back(c);
    return b;
}

TEST(LiveBalance, ReadsTheResolvedLedgerFromTally) {
    fakes::TallySimulator sim(one_company());
    // 'Old Party' stands in the copy but not in the simulator, so its name resolves locally and
    // the refusal has to come from Tally's side.
    testing::ToolboxFixture fx(R"(INSERT INTO ledgers (name) VALUES ('Cash'), ('Old Party');)");
    ToolboxSettings s;
    s.tally_url = sim.url();
    s.tally_timeout = 10;
    auto tb = fx.make(s);
    Json r = tb->run("live_ledger_balance", {{"ledger", "cash"}});
    // The request says "cash"; the answer carries the name as the books spell it.
    EXPECT_EQ(r["name"], "Cash");
    EXPECT_NEAR(r["closing"].get<double>(), 1500.5, 0.005);
    EXPECT_EQ(r["as_of"], "today");
    EXPECT_EQ(r["meaning"], "closing + = Debit (to receive from them), - = Credit (to pay them)");
    // The as_of value comes back as given, and reads "today" when it is left out.
    EXPECT_EQ(tb->run("live_ledger_balance", {{"ledger", "Cash"}, {"as_of", "2025-03-31"}})["as_of"], "2025-03-31");

    struct Refusal {
        Json input;
        const char* message;
    } refusals[] = {
        {{{"ledger", "Old Party"}}, "Ledger not found in Tally"},
        // A date that would travel into Tally's request must be a plain ISO date.
        {{{"ledger", "Cash"}, {"as_of", "20250331</SVTODATE><X>"}}, "Date '20250331</SVTODATE><X>' must be in YYYY-MM-DD format"},
    };
    for (const auto& f : refusals) {
        try {
            tb->run("live_ledger_balance", f.input);
            ADD_FAILURE() << f.message;
        } catch (const ToolError& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
    // A live balance is a plain answer: neither the successful runs nor the refused ones leave a
    // dataset or a report to open.
    EXPECT_TRUE(tb->datasets.empty());
    EXPECT_FALSE(tb->tally_action);
}

}  // namespace
}  // namespace zandrel::tools
