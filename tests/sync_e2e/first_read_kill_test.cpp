// A first full read killed at several moments: every copy and staging file
// passes SQLite's integrity check after the kill, and the run that goes on
// stores every voucher and its lines once, including when the stage holds
// lines of a voucher it does not list yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "store/stage.hpp"
#include "sync_e2e/e2e_support.hpp"
#include "util/json.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

// "ok", or what SQLite's whole check says of the file (nothing for a file that
// is not there). Opened for writing, as the program's next run opens it: a
// transaction the kill cut off is rolled back from its journal first.
std::string integrity(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return "ok";
    util::sql::Db db(file, util::sql::OpenOptions{.read_only = false, .create = false, .wal = false});
    auto v = db.scalar("PRAGMA integrity_check");
    return v ? util::sql::to_text(*v) : "no answer";
}

// The lines a voucher of the books gets in the copy, written into the stage
// without the voucher itself: what a batch cut off between its tables leaves.
void plant_lines(const fs::path& stage, const fakes::Voucher& v) {
    util::sql::Db db(stage, util::sql::OpenOptions{.read_only = false, .create = false, .wal = false});
    auto st = db.prepare(
        "INSERT INTO ledger_entries (guid, date, vtype, base_type, vno, party, ledger, amount) VALUES (?,?,?,?,?,?,?,?)");
    for (const auto& e : v.ledger_entries) {
        st.reset();
        st.args(v.guid, v.date, v.vtype, v.vtype, v.vno, v.party, e.ledger, static_cast<double>(e.amount) / 100.0);
        st.run();
    }
}

}  // namespace

TEST(SyncEndToEnd, AFirstReadKilledAtAnyMomentLeavesSoundFilesAndEveryVoucherOnce) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    struct Point {
        const char* what;
        bool after_a_batch;  // killed at a voucher read once the resume record is in the copy
        bool plant;          // then the stage gets lines of a voucher it does not list yet
        double after;        // otherwise: killed after this part of an uninterrupted first read's time
    };
    const std::vector<Point> points = {
        {"at the first voucher read", false, false, -1},
        {"after a batch is committed", true, false, 0},
        {"after a batch, the stage holding lines of a voucher it does not list yet", true, true, 0},
        {"a quarter of the way", false, false, 0.25},
        {"half way", false, false, 0.5},
        {"three quarters of the way", false, false, 0.75},
    };
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 21, .vouchers = 16000, .companies = 1, .first_year = 2023, .years = 2}));
    const std::string name = sim.books().companies.at(0).name;
    const fakes::Company books = sim.books().companies[0];

    // The uninterrupted first read's time.
    double took = 0;
    {
        e2e::RunnerChild child(t.path() / "whole", sim.port());
        const auto t0 = std::chrono::steady_clock::now();
        child.start({"sync"});
        const int status = child.wait();
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
    }

    int n = 0;
    for (const auto& p : points) {
        SCOPED_TRACE(p.what);
        e2e::RunnerChild child(t.path() / ("run" + std::to_string(++n)), sim.port());
        const fs::path db_file = child.data_dir() / (store::safe_name(name) + ".db");
        const fs::path stage = store::stage_path(db_file);

        std::atomic<pid_t> victim{0};
        std::atomic<bool> killed{false};
        fakes::Behaviour cut;
        if (p.after < 0 || p.after_a_batch)
            cut.on_request = [&](const std::string& body) {
                if (killed || !e2e::is_voucher_read(body)) return;
                const pid_t pid = victim.load();
                if (pid <= 0) return;
                if (p.after_a_batch) {
                    try {
                        if (!e2e::file_meta(db_file, "full_resume")) return;
                    } catch (const std::exception&) {
                        return;  // the copy is being made; not yet
                    }
                }
                ::kill(pid, SIGKILL);
                killed = true;
            };
        sim.set_behaviour(cut);
        victim = child.start({"sync"});
        if (p.after >= 0 && !p.after_a_batch) {
            std::this_thread::sleep_for(std::chrono::duration<double>(took * p.after));
            ::kill(victim.load(), SIGKILL);
            killed = true;
        }
        int status = child.wait();
        victim = 0;
        sim.set_behaviour({});
        ASSERT_TRUE(killed.load());

        EXPECT_EQ(integrity(db_file), "ok");
        EXPECT_EQ(integrity(stage), "ok");
        if (p.plant) {
            auto record = e2e::file_meta(db_file, "full_resume");
            ASSERT_TRUE(record);
            const std::string done = Json::parse(*record).value("done", "");
            const fakes::Voucher* later = nullptr;
            for (const auto& v : books.vouchers)
                if (v.date > done && !v.ledger_entries.empty()) {
                    later = &v;
                    break;
                }
            ASSERT_NE(later, nullptr);
            plant_lines(stage, *later);
        }

        child.start({"sync"});
        status = child.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
        EXPECT_EQ(integrity(db_file), "ok");
        store::Db db = store::connect_path(db_file, true);
        EXPECT_EQ(e2e::doubled_vouchers(db), 0);
        EXPECT_EQ(e2e::copy_differences(db, books), std::vector<std::string>{});
        EXPECT_EQ(e2e::balance_differences(db, books), std::vector<std::string>{});
    }
}
