// The demo makes its books afresh at every start, so an entry posted into it
// must come back from the simulator's kept imports: after a restart of the
// simulator on books made again from the same seed, the entry is in Tally and
// the change watch records no deletion for it.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/demo_books.hpp"
#include "sync_e2e/serve_child.hpp"

using namespace zandrel;

TEST(KeptImports, AnEntryPostedIntoTheDemoOutlivesARestartOfItsBooks) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    const fakes::DemoOptions demo{.seed = 5, .vouchers = 80, .companies = 1, .first_year = 2024, .years = 1};
    const auto kept = t.path() / "imported.json";
    auto sim = std::make_unique<fakes::TallySimulator>(fakes::make_demo_books(demo));
    const std::uint16_t tally_port = sim->port();
    sim->keep_imports(kept);
    e2e::ServeChild server(t.path() / "run", tally_port, 10);
    server.start();
    server.sync();
    Json masters = server.get("/api/masters");
    ASSERT_FALSE(masters["debtors"].empty()) << masters;

    const std::string narration = "Kept across a restart";
    Json draft = server.draft_receipt(masters["debtors"][0], narration, 1250.5, "");
    Json posted = server.call("/api/entry/confirm", Json{{"id", draft["draft"]["id"]}});
    ASSERT_EQ(posted["draft"]["status"], "done") << posted;
    server.sync();  // the change watch now holds the entry's picture

    // The demo started again: its books made anew, its kept imports put back.
    sim.reset();
    sim = std::make_unique<fakes::TallySimulator>(fakes::make_demo_books(demo), tally_port);
    sim->keep_imports(kept);
    EXPECT_EQ(e2e::vouchers_holding(*sim, narration), 1);
    server.sync();

    Json deleted = server.get("/api/cctv?days=30&kind=deleted");
    EXPECT_TRUE(deleted["events"].empty()) << deleted;
    // A second entry goes on from the ids the kept one holds, and is kept too.
    Json second = server.draft_receipt(masters["debtors"][0], "After the restart", 99, "");
    Json again = server.call("/api/entry/confirm", Json{{"id", second["draft"]["id"]}});
    ASSERT_EQ(again["draft"]["status"], "done") << again;
    const fakes::Books books = fakes::Books::load(kept);
    ASSERT_EQ(books.companies.size(), 1u);
    ASSERT_EQ(books.companies[0].vouchers.size(), 2u);
    EXPECT_LT(books.companies[0].vouchers[0].alter_id, books.companies[0].vouchers[1].alter_id);
    EXPECT_NE(books.companies[0].vouchers[0].guid, books.companies[0].vouchers[1].guid);
    server.kill();
}
