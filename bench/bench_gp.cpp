// Bill-wise gross profit on a copy of demo vouchers (200,000 unless given):
// one month's report replaying every stock movement from the first one held
// (targets: under 2 s, peak memory under 300 MB), and the same report going
// on from the cost state the warm-up keeps at the month's start (under 1 s).
//
//   bench_gp [vouchers] The report runs in a fresh process of its
// own (this program started again with --measure), so its peak resident size
// is the report's alone and not the demo books' the parent holds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_demo_copy.hpp"
#include "gp/fifo_gp.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"

using namespace zandrel;

namespace {

void figure(const char* what, double value, const char* unit, double limit) {
    std::printf("  %-40s %9.2f %s   (limit %.0f %s, ratio %.2f)\n", what, value, unit, limit, unit, value / limit);
}

// The peak resident size of this process image (VmHWM): taken in the child
// itself, since a parent's pages before the exec would count in its rusage.
double peak_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    std::fclose(f);
    return kb / 1024.0;
}

// The child: the last month of the books by each method, timed. A first run
// reads the copy into the file cache and is shown on its own.
int measure(const char* db, const char* from, const char* to) {
    auto con = store::connect_path(db, true);
    auto run = [&](const char* method, const std::string& copy_state = {}) {
        gp::ComputeArgs args;
        args.from = from;
        args.to = to;
        args.method = method;
        args.copy_state = copy_state;
        auto t0 = std::chrono::steady_clock::now();
        gp::GpResult r = gp::compute(con, args);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  %-6s %zu lines, %d bills, gross profit %.2f in %.3f s\n", method, r.lines.size(),
                    r.totals.bills, r.totals.gp, secs);
        return secs;
    };
    std::printf(" first run, the copy not yet in the file cache:\n");
    const double cold = run("fifo");
    std::printf(" then each method, the whole history replayed:\n");
    double worst = 0;
    for (const char* method : {"fifo", "last", "avg"}) worst = std::max(worst, run(method));
    // What the program does: the warm-up after a sync keeps the cost state
    // at each month start, and a report replays only its own months.
    const std::string state = gp::history_state(con);
    auto t0 = std::chrono::steady_clock::now();
    gp::warm_up(con, state);
    const double warm = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(" after the warm-up (%.3f s), each method from the kept state:\n", warm);
    double kept = 0;
    for (const char* method : {"fifo", "last", "avg"}) kept = std::max(kept, run(method, state));
    figure("one month's report, slowest method", worst, "s", 2);
    figure("the first run (file cache cold)", cold, "s", 2);
    figure("after the warm-up, slowest method", kept, "s", 1);
    figure("the warm-up (in the background)", warm, "s", 2);
    figure("peak memory of the report process", peak_mb(), "MB", 300);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--measure") return measure(argv[2], argv[3], argv[4]);
    const std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    bench::DemoCopy copy("gp", vouchers);
    const std::string db = store::db_path(copy.company).string();
    std::string last;
    {
        auto con = store::connect_path(db, true);
        last = util::sql::to_text(*con.scalar("SELECT MAX(date) FROM inventory_entries"));
        std::printf("stock lines in the copy: %s\n",
                    util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM inventory_entries")).c_str());
    }
    const std::string from = last.substr(0, 8) + "01";
    std::printf("report of %s to %s, replayed from the first movement:\n", from.c_str(), last.c_str());
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", argv[0], "--measure", db.c_str(), from.c_str(), last.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("the report process failed\n");
        return 1;
    }
    return 0;
}
