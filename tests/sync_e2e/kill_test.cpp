// A sync killed at random moments (on a Tally request or after a random
// time) of a full read, a check and an incremental run leaves, for a reader,
// the copy either as it was before the run or as an uninterrupted run leaves
// it: vouchers, their lines, ledger closings and the stored voucher count
// together. The next sync then gives the copy an uninterrupted run gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "sync_e2e/e2e_support.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

// What a reader of the copy sees; empty tables and a missing file read alike.
std::string reader_view(const fs::path& db_file) {
    std::error_code ec;
    if (!fs::exists(db_file, ec)) return "vouchers:\nlines:\nledgers:\ncount:-\n";
    // As every reader of the program opens a copy.
    util::sql::Db db = store::connect_path(db_file, true);
    std::string out;
    auto rows = [&](const char* title, const char* sql) {
        out += title;
        out += ":\n";
        if (!db.table_exists("vouchers")) return;
        auto st = db.prepare(sql);
        while (st.step()) out += st.col_text(0) + "\n";
    };
    rows("vouchers", "SELECT guid||'|'||alter_id||'|'||date||'|'||cancelled||'|'||amount FROM vouchers ORDER BY guid");
    rows("lines", "SELECT guid||'|'||ledger||'|'||amount FROM ledger_entries ORDER BY guid, ledger, amount");
    rows("ledgers", "SELECT name||'|'||IFNULL(opening,'')||'|'||IFNULL(closing,'') FROM ledgers ORDER BY name");
    std::string count = "-";
    if (db.table_exists("meta")) {
        auto v = db.scalar("SELECT value FROM meta WHERE key='voucher_count'");
        if (v) count = util::sql::to_text(*v);
    }
    out += "count:" + count + "\n";
    return out;
}

void copy_folder(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    if (fs::exists(from)) fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace

TEST(SyncEndToEnd, ThirtyKillsLeaveTheCopyAsBeforeOrAfterAndTheNextSyncCompletesIt) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 5, .vouchers = 3000, .companies = 1, .first_year = 2024, .years = 1}));
    const std::string name = sim.books().companies.at(0).name;
    e2e::RunnerChild child(t.path() / "run", sim.port());
    const fs::path data = child.data_dir();
    const fs::path db_file = data / (store::safe_name(name) + ".db");
    const fs::path saved = t.path() / "saved";
    std::mt19937 rng(2024);

    std::atomic<long> requests{0};
    std::atomic<long> kill_at{-1};
    std::atomic<pid_t> victim{0};
    fakes::Behaviour counting;
    counting.on_request = [&](const std::string&) {
        long n = ++requests;
        if (n == kill_at.load() && victim.load() > 0) ::kill(victim.load(), SIGKILL);
    };
    sim.set_behaviour(counting);

    auto run = [&](const std::vector<std::string>& args) {
        requests = 0;
        victim = child.start(args);
        int status = child.wait();
        victim = 0;
        return status;
    };

    struct Mode {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> change;  // what Tally changes before the run
    };
    const auto vouchers = sim.books().companies[0].vouchers;
    std::vector<Mode> modes = {
        {"full read", {"sync"}, [] {}},
        {"check", {"sync", "--full"},
         [&] {
             sim.delete_voucher(name, vouchers[10].guid);
             sim.alter_voucher(name, vouchers[2000].guid, [](fakes::Voucher& v) { v.narration = "checked"; });
             sim.backdate_voucher(name, vouchers[2500].guid, vouchers[5].date);
         }},
        {"incremental", {"sync"},
         [&] {
             sim.alter_voucher(name, vouchers[100].guid, [](fakes::Voucher& v) { v.narration = "later"; });
             sim.cancel_voucher(name, vouchers[1500].guid);
             sim.backdate_voucher(name, vouchers[2900].guid, vouchers[50].date);
         }},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.what);
        mode.change();
        copy_folder(data, saved);
        const std::string before = reader_view(db_file);
        // The uninterrupted run, its requests and its time.
        const auto t0 = std::chrono::steady_clock::now();
        int status = run(mode.args);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
        const long n_requests = requests.load();
        const std::string after = reader_view(db_file);
        ASSERT_NE(before, after);
        ASSERT_GT(n_requests, 3);

        for (int k = 0; k < 10; ++k) {
            SCOPED_TRACE("kill " + std::to_string(k));
            copy_folder(saved, data);
            bool on_request = k % 2 == 0;
            if (on_request) {
                kill_at = 2 + static_cast<long>(rng() % static_cast<unsigned>(n_requests - 1));
                status = run(mode.args);
                kill_at = -1;
            } else {
                requests = 0;
                victim = child.start(mode.args);
                std::this_thread::sleep_for(std::chrono::duration<double>(took * (rng() % 1000) / 1000.0));
                ::kill(victim.load(), SIGKILL);
                status = child.wait();
                victim = 0;
            }
            const std::string seen = reader_view(db_file);
            EXPECT_TRUE(seen == before || seen == after) << "a reader sees a copy of no moment of Tally";
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), SIGKILL);
            }
            status = run(mode.args);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
            EXPECT_EQ(reader_view(db_file), after);
        }
        // Leave the copy as the uninterrupted run left it for the next mode.
        copy_folder(saved, data);
        ASSERT_TRUE(WIFEXITED(run(mode.args)));
        ASSERT_EQ(reader_view(db_file), after);
    }
}
