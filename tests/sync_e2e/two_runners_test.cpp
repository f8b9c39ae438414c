// Two `runner sync` started at once in one program folder: the one that
// comes second is told plainly that another sync of the company is running,
// reads nothing of the company and changes nothing; the first one completes
// and leaves the copy equal to Tally.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "sync_e2e/e2e_support.hpp"

using namespace zandrel;

namespace {

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Not a measure of speed: only how long the test waits for a run that never
// reaches Tally before it gives up instead of hanging.
constexpr auto kGiveUp = std::chrono::minutes(5);

}  // namespace

TEST(SyncEndToEnd, ASecondRunnerSyncOfTheSameCompanySaysAnotherSyncIsRunning) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 12, .vouchers = 300, .companies = 1, .first_year = 2024, .years = 1}));
    const std::string name = sim.books().companies.at(0).name;
    e2e::RunnerChild first(t.path() / "run", sim.port(), "first-");
    e2e::RunnerChild second(t.path() / "run", sim.port(), "second-");
    const std::filesystem::path db_file = first.data_dir() / (store::safe_name(name) + ".db");
    first.start({"sync"});
    ASSERT_TRUE(exited_ok(first.wait())) << first.err();
    const auto synced_at = e2e::file_meta(db_file, "last_sync");
    ASSERT_TRUE(synced_at);

    const std::string guid = sim.books().companies[0].vouchers.at(40).guid;
    sim.alter_voucher(name, guid, [](fakes::Voucher& v) { v.narration = "altered while two syncs start"; });

    // The first run is held on its first voucher read, inside its sync of
    // the company, until the second has answered.
    std::promise<void> reached, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::mutex mu;
    std::vector<std::string> seen;  // the requests made while the first run is held
    fakes::Behaviour hold;
    hold.on_request = [&](const std::string& body) {
        if (holding.load()) {
            std::lock_guard lk(mu);
            seen.push_back(body);
            return;
        }
        if (!e2e::is_voucher_read(body) || holding.exchange(true)) return;
        reached.set_value();
        released.wait();
    };
    sim.set_behaviour(hold);

    first.start({"sync"});
    ASSERT_EQ(reached.get_future().wait_for(kGiveUp), std::future_status::ready) << first.err();
    second.start({"sync"});
    const int second_status = second.wait();
    // Nothing the second run did reached the copy.
    EXPECT_EQ(e2e::file_meta(db_file, "last_sync"), synced_at);
    release.set_value();
    const int first_status = first.wait();

    EXPECT_FALSE(exited_ok(second_status));
    const std::string said = second.out();
    EXPECT_NE(said.find("Another sync of '" + name + "' is running"), std::string::npos) << said;
    EXPECT_EQ(said.find("read-only"), std::string::npos) << said;
    EXPECT_EQ(said.find("readonly"), std::string::npos) << said;
    {
        std::lock_guard lk(mu);
        // The first run asks its changed vouchers and those behind the
        // copy's highest alteration id side by side: the one not held may
        // come while it is held. The second asks none.
        EXPECT_LE(e2e::count_requests(seen, e2e::is_voucher_read), 1u);
        EXPECT_EQ(e2e::count_requests(seen, e2e::is_index_read), 0u);
    }

    ASSERT_TRUE(exited_ok(first_status)) << first.out() << first.err();
    store::Db db = store::connect_path(db_file, true);
    EXPECT_EQ(e2e::copy_differences(db, sim.books().companies[0]), std::vector<std::string>{});
}
