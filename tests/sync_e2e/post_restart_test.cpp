// An entry posted from the entry page while the program is killed, or while
// Tally answers only after the time-out, reaches Tally once however the user
// drafts and posts it again after a restart: the server looks for the
// earlier attempt in Tally first and says the entry is already there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "sync_e2e/serve_child.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

TEST(PostingEndToEnd, AnEntryIsInTallyOnceAfterAKillOrASlowTallyAndARestart) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 3, .vouchers = 80, .companies = 1, .first_year = 2024, .years = 1}));
    e2e::ServeChild server(t.path() / "run", sim.port(), 3);
    server.start();
    server.sync();
    Json masters = zandrel::testing::json_call(server.port(), "GET", "/api/masters");
    ASSERT_FALSE(masters["debtors"].empty()) << masters;
    const std::string debtor = masters["debtors"][0];

    // What Tally does with an import: the program is killed as it arrives,
    // or Tally takes it only after the client's time-out.
    std::atomic<pid_t> kill_on_import{0};
    std::atomic<int> late_ms{0};
    fakes::Behaviour b;
    b.on_request = [&](const std::string& body) {
        if (body.find("Import Data") == std::string::npos) return;
        if (pid_t p = kill_on_import.exchange(0); p > 0) ::kill(p, SIGKILL);
        if (int ms = late_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    sim.set_behaviour(b);
    auto in_tally = [&](const std::string& narration) { return e2e::vouchers_holding(sim, narration); };
    auto draft = [&](const std::string& narration, double amount, const std::string& number) {
        return server.draft_receipt(debtor, narration, amount, number).value("draft", Json::object()).value("id", std::string());
    };

    struct Case {
        const char* what;
        bool kill;  // else Tally answers after the time-out and the program is then stopped
        std::string number;
        double amount;
    };
    for (const Case& c : {Case{"killed as it posts", true, "", 1234.5}, Case{"killed, with a voucher number", true, "E2E-7", 2345},
                          Case{"Tally slower than the time-out", false, "", 3456.75}}) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Restart case: ") + c.what;
        const size_t imports = sim.imports().size();
        const std::string first = draft(narration, c.amount, c.number);
        if (c.kill) {
            kill_on_import = server.pid();
            server.call("/api/entry/confirm", Json{{"id", first}});
        } else {
            late_ms = 5000;
            Json r = server.call("/api/entry/confirm", Json{{"id", first}});
            EXPECT_EQ(r["draft"]["status"], "unknown") << r;
            EXPECT_EQ(r["draft"]["result"]["unknown"], true) << r;
        }
        for (int i = 0; i < 200 && sim.imports().size() == imports; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(in_tally(narration), 1) << "Tally took the first attempt";
        late_ms = 0;
        server.kill();
        server.start();

        // The user drafts the same entry again and posts it.
        const std::string again = draft(narration, c.amount, c.number);
        Json r = server.call("/api/entry/confirm", Json{{"id", again}});
        EXPECT_EQ(r["ok"], true) << r;
        EXPECT_EQ(r["draft"]["status"], "done") << r;
        EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
        EXPECT_EQ(in_tally(narration), 1) << "the entry is in Tally once";
        EXPECT_EQ(sim.imports().size(), imports + 1);
    }
    server.kill();
}
