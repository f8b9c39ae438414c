// A copy read by the server while `runner sync` runs in a terminal beside
// it: the server's open connections keep the copy's log and shared memory,
// so every read stays right and the copy sound. Nothing the server does to
// warm a copy may open the file outside SQLite, since closing such a
// descriptor drops every lock the process holds on it and the other process
// would then checkpoint and delete the log under the server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "assistant/tools/toolbox.hpp"
#include "sync_e2e/e2e_support.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string text_of_scalar(util::sql::Db& db, const std::string& sql, const std::vector<util::sql::Value>& params = {}) {
    auto v = db.scalar(sql, params);
    return v ? util::sql::to_text(*v) : "(none)";
}

}  // namespace

TEST(SyncEndToEnd, SyncsInAnotherProcessBesideTheServersReadsKeepTheCopySound) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 9, .vouchers = 400, .companies = 1, .first_year = 2024, .years = 1}));
    const std::string name = sim.books().companies.at(0).name;
    const auto vouchers = sim.books().companies[0].vouchers;
    e2e::RunnerChild child(t.path() / "run", sim.port());
    const fs::path db_file = child.data_dir() / (store::safe_name(name) + ".db");
    child.start({"sync"});
    ASSERT_TRUE(exited_ok(child.wait())) << child.err();

    // The server's side: a reader held open across the syncs, as the
    // server's kept connections are, and the warm-up it runs after each.
    util::sql::Db held = store::connect_path(db_file, true);
    ASSERT_EQ(text_of_scalar(held, "SELECT count(*) FROM vouchers"), std::to_string(vouchers.size()));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string mark = "beside the server " + std::to_string(round);
        const std::string guid = vouchers[static_cast<std::size_t>(round) * 50].guid;
        sim.alter_voucher(name, guid, [&](fakes::Voucher& v) { v.narration = mark; });
        tools::Toolbox::warm_up(db_file);
        child.start({"sync"});
        ASSERT_TRUE(exited_ok(child.wait())) << child.err();
        // While the server holds the copy open, its log stays where it is.
        EXPECT_TRUE(fs::exists(db_file.string() + "-wal"));
        EXPECT_TRUE(fs::exists(db_file.string() + "-shm"));
        try {
            EXPECT_EQ(text_of_scalar(held, "SELECT narration FROM vouchers WHERE guid=?", {guid}), mark);
            EXPECT_EQ(text_of_scalar(held, "SELECT count(*) FROM vouchers"), std::to_string(vouchers.size()));
            EXPECT_EQ(text_of_scalar(held, "PRAGMA integrity_check"), "ok");
            util::sql::Db fresh = store::connect_path(db_file, true);
            EXPECT_EQ(text_of_scalar(fresh, "SELECT narration FROM vouchers WHERE guid=?", {guid}), mark);
            EXPECT_EQ(text_of_scalar(fresh, "PRAGMA integrity_check"), "ok");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reading the copy: " << e.what();
        }
    }
    tools::Toolbox::drop_kept();
}
