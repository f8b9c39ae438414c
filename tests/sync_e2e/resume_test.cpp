// A full read cut off by the end of the process (SIGKILL in the middle of a
// batch) goes on where it stopped when the program runs again, and the copy
// ends with every voucher once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "store/stage.hpp"
#include "sync_e2e/e2e_support.hpp"
#include "util/json.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

TEST(SyncEndToEnd, AFullReadKilledMidwayGoesOnAtTheNextRunWithNoMissingOrDoubledRows) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    // Enough vouchers for a voucher read after the first batch is committed
    // (the first batch aims at 2000, each next one at twice as many, and
    // Tally answers the next two while one is read and the one before it
    // written).
    fakes::TallySimulator sim(fakes::make_demo_books({.seed = 21, .vouchers = 16000, .companies = 1, .first_year = 2023, .years = 2}));
    const std::string name = sim.books().companies.at(0).name;
    e2e::RunnerChild child(t.path(), sim.port());
    const fs::path db_file = child.data_dir() / (store::safe_name(name) + ".db");

    // The first voucher read that Tally gets after a batch is committed (the
    // resume record is in the copy) ends the program on the spot.
    std::atomic<pid_t> victim{0};
    std::atomic<bool> killed{false};
    fakes::Behaviour cut;
    cut.on_request = [&](const std::string& body) {
        if (killed || !e2e::is_voucher_read(body)) return;
        pid_t pid = victim.load();
        if (pid <= 0) return;
        try {
            if (!e2e::file_meta(db_file, "full_resume")) return;
        } catch (const std::exception&) {
            return;  // the copy is being made; not yet
        }
        ::kill(pid, SIGKILL);
        killed = true;
    };
    sim.set_behaviour(cut);
    victim = child.start({"sync"});
    int status = child.wait();
    ASSERT_TRUE(killed.load()) << "the sync ended before a second batch:\n" << child.out() << child.err();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    sim.set_behaviour({});

    // Cut off: the stage and the resume record are there, the copy has no voucher yet.
    ASSERT_TRUE(fs::exists(store::stage_path(db_file)));
    auto record_text = e2e::file_meta(db_file, "full_resume");
    ASSERT_TRUE(record_text);
    Json record = Json::parse(*record_text);
    ASSERT_TRUE(record.is_object()) << *record_text;
    EXPECT_EQ(record.value("start", ""), sim.books().companies[0].books_from);
    EXPECT_EQ(record.value("version", ""), store::kDataVersion);
    const std::string done = record.value("done", "");
    ASSERT_FALSE(done.empty()) << *record_text;
    {
        util::sql::OpenOptions ro;
        ro.read_only = true;
        util::sql::Db db(db_file, ro);
        EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM vouchers")), 0);
    }

    // Meanwhile Tally drops one voucher and alters another, both already staged.
    std::string dropped, altered;
    const fakes::Books before = sim.books();
    for (const auto& v : before.companies[0].vouchers) {
        if (v.date > done) continue;
        if (dropped.empty()) dropped = v.guid;
        else if (altered.empty()) altered = v.guid;
    }
    ASSERT_FALSE(altered.empty());
    sim.delete_voucher(name, dropped);
    sim.alter_voucher(name, altered, [](fakes::Voucher& v) { v.narration = "altered while the sync was down"; });

    child.start({"sync"});
    status = child.wait();
    const std::string out = child.out();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << child.err();
    EXPECT_NE(out.find("[sync] " + name + ": going on from " + done + " (the last sync stopped there)"),
              std::string::npos)
        << out;
    // The result (the JSON after the "[sync] " lines): only the vouchers after
    // the stop were read again, plus the month that the closing check found changed.
    auto json_at = out.find("\n{\n");
    ASSERT_NE(json_at, std::string::npos) << out;
    Json result = Json::parse(out.substr(json_at + 1));
    EXPECT_TRUE(result.value("ok", false)) << out;
    const fakes::Books after = sim.books();
    std::int64_t later = 0, same_month = 0;
    std::string altered_month;
    for (const auto& v : after.companies[0].vouchers)
        if (v.guid == altered) altered_month = v.date.substr(0, 7);
    for (const auto& v : after.companies[0].vouchers) {
        if (v.date > done) ++later;
        if (v.date.starts_with(altered_month)) ++same_month;
    }
    ASSERT_EQ(result["results"].size(), 1u) << out;
    EXPECT_EQ(result["results"][0].value("vouchers", -1), later + same_month) << out;

    EXPECT_FALSE(fs::exists(store::stage_path(db_file)));
    store::Db db = store::connect_path(db_file, true);
    EXPECT_EQ(store::get_meta(db, "full_resume"), std::nullopt);
    EXPECT_EQ(e2e::doubled_vouchers(db), 0);
    EXPECT_EQ(e2e::copy_differences(db, after.companies[0]), std::vector<std::string>{});
    EXPECT_EQ(store::get_meta(db, "voucher_count"), std::to_string(after.companies[0].vouchers.size()));

    // "sync --full" on the now sound copy checks it instead of reading all again.
    child.start({"sync", "--full"});
    status = child.wait();
    const std::string full = child.out();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << full << child.err();
    EXPECT_NE(full.find("[sync] " + name + ": check + incremental ("), std::string::npos) << full;
    EXPECT_NE(full.find("[sync] " + name + ": 0 vouchers re-read, "), std::string::npos) << full;
    EXPECT_EQ(full.find("ALL DATA"), std::string::npos) << full;
}
