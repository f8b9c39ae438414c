// Two serving programs on one program folder: the second, started after the
// port in config.ini was changed (as a copy started from another PC on a
// shared folder would be), stops at once, names the one that runs and never
// listens; the first keeps serving. Once the first has ended, the folder
// serves again (nothing of the refusal is left behind).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sync_e2e/serve_child.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

// Not a measure of speed: only how long the test waits for a start that
// neither stops nor answers before it gives up instead of hanging.
constexpr auto kGiveUp = std::chrono::minutes(2);

bool answers(int port) {
    try {
        return zandrel::testing::json_request(port, "GET", "/api/status", Json(), 2000).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether child `pid` has ended, leaving it to be reaped by its owner.
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

enum class Start { stopped, answering, neither };

// Waits until the started child stops or answers on `port`.
Start outcome(pid_t pid, int port) {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (std::chrono::steady_clock::now() < give_up) {
        if (ended(pid)) return Start::stopped;
        if (answers(port)) return Start::answering;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Start::neither;
}

// The folder's config.ini as the user leaves it after moving the port.
void move_port(const fs::path& folder, int port) {
    std::ofstream(folder / "config.ini", std::ios::app)
        << "timeout = 5\n\n[sync]\ninterval_minutes = 0\n\n[server]\nhost = 127.0.0.1\nport = " << port << "\n";
}

}  // namespace

TEST(ServeEndToEnd, ASecondServingProgramOnTheSameFolderStopsAndNamesTheRunningOne) {
    if (e2e::runner_binary().empty()) {
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 4, .vouchers = 20, .companies = 1, .first_year = 2024, .years = 1}));
    const fs::path folder = t.path() / "run";
    e2e::ServeChild first(folder, sim.port(), 5);
    first.start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string first_address = "http://localhost:" + std::to_string(first.port());

    // The second start's own config.ini (the child rewrites it) with another port.
    e2e::RunnerChild second(folder, sim.port(), "second-");
    const int second_port = zandrel::testing::free_port();
    move_port(folder, second_port);

    // Every way of starting the serving program.
    const std::vector<std::vector<std::string>> starts = {{"serve", "--no-browser"}, {"--no-browser"}};
    for (const auto& args : starts) {
        SCOPED_TRACE(args.front());
        const pid_t pid = second.start(args);
        const Start seen = outcome(pid, second_port);
        ASSERT_EQ(seen, Start::stopped) << (seen == Start::answering ? "a second server serves the folder" : "no end")
                                        << "\n" << second.out() << second.err();
        const int status = second.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        const std::string said = second.out();
        EXPECT_NE(said.find("Kivo AI is already running from this folder (" + first_address +
                            ") - open it there; a second copy would post the same entries twice"),
                  std::string::npos)
            << said << second.err();
        EXPECT_EQ(said.find("is running:"), std::string::npos) << said;  // no banner
        EXPECT_TRUE(answers(first.port()));
    }

    // Ended, even by a kill, the first leaves the folder free to serve.
    first.kill();
    const pid_t pid = second.start({"serve", "--no-browser"});
    EXPECT_EQ(outcome(pid, second_port), Start::answering) << second.out() << second.err();
}
