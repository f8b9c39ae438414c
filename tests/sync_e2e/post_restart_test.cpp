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

#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "sync_e2e/e2e_support.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

// `runner serve` in a folder of its own, over the simulator, with the Tally
// client's time-out of `tally_timeout` seconds.
class Server {
public:
    Server(const fs::path& folder, std::uint16_t tally_port, int tally_timeout)
        : child_(folder, tally_port), port_(zandrel::testing::free_port()) {
        std::ofstream(folder / "config.ini", std::ios::app)
            << "timeout = " << tally_timeout << "\n\n[sync]\ninterval_minutes = 0\n\n[server]\nhost = 127.0.0.1\nport = "
            << port_ << "\n";
    }
    // Starts the program and waits until it answers.
    void start() {
        pid_ = child_.start({"serve", "--no-browser"});
        for (int i = 0; i < 600; ++i) {
            try {
                if (zandrel::testing::json_request(port_, "GET", "/api/status", Json(), 2000).status == 200) return;
            } catch (const std::exception&) {
                // Not listening yet.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the server did not answer:\n" << child_.err();
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        child_.wait();
    }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    Json call(const std::string& path, const Json& body, int timeout_ms = 30000) {
        zandrel::testing::RawReply r;
        try {
            r = zandrel::testing::json_request(port_, "POST", path, body, timeout_ms);
        } catch (const std::exception& e) {
            return Json{{"error", e.what()}};  // the program is gone
        }
        return r.status == 200 ? Json::parse(r.body) : Json{{"status", r.status}};
    }
    // A sync that ran to its end (one the program started itself is waited for).
    void sync() {
        for (int i = 0; i < 240; ++i) {
            Json r = call("/api/sync", Json::object(), 300000);
            if (r.value("ok", false)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        FAIL() << "no sync ran";
    }

private:
    e2e::RunnerChild child_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(PostingEndToEnd, AnEntryIsInTallyOnceAfterAKillOrASlowTallyAndARestart) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 3, .vouchers = 80, .companies = 1, .first_year = 2024, .years = 1}));
    Server server(t.path() / "run", sim.port(), 3);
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
    auto in_tally = [&](const std::string& narration) {
        int n = 0;
        const fakes::Books books = sim.books();
        for (const auto& v : books.companies[0].vouchers) n += v.narration.find(narration) != std::string::npos;
        return n;
    };
    auto draft = [&](const std::string& narration, double amount, const std::string& number) {
        Json body = Json{{"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", narration},
                         {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                Json{{"ledger", debtor}, {"side", "cr"}, {"amount", amount}}})}};
        if (!number.empty()) body["voucher_number"] = number;
        Json r = server.call("/api/entry/draft_voucher", body);
        EXPECT_TRUE(r.value("ok", false)) << r;
        return r.value("draft", Json::object()).value("id", std::string());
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
