// The change watch on a large company copy, in-process:
//   1. the starting picture of N demo vouchers (target < 5 s, in one
//      transaction) and the peak memory it adds (target < 300 MB);
//   2. a run with nothing changed (target < 0.5 s), the median of a few runs
//      (the copy's marks say nothing moved, so no voucher is compared);
//   3. a run after 1,000 altered vouchers (target < 2 s).
// The copy is made once by the sync engine from the Tally simulator; the
// alterations are written into the copy directly, as a sync would leave them.
// The sync's own no-change re-sync with the watch on is shown by bench_sync
// (the program runs the watch after every company's sync).
//
//   bench_cctv [--vouchers N] [--runs N] [--keep]
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if __has_include("fakes/tally_sim.hpp")
#include "cctv/cctv.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// CPU seconds of this thread: on a shared, loaded machine the wall time also
// counts the time other programs had the processor.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = cpu_now();
    double wall_s() const { return secs(wall); }
    double cpu_s() const { return cpu_now() - cpu; }
};

// A line of /proc/self/status in MB ("VmHWM", "VmRSS"); -1 when unknown.
double status_mb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
    return -1;
}

// Resets the peak resident size, so VmHWM shows the peak of what follows.
bool reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

void figure(const char* what, double value, const char* unit, double limit) {
    std::printf("  %-44s %9.3f %s   (limit %g %s, %.0f%% of it)\n", what, value, unit, limit, unit,
                100.0 * value / limit);
}

void timed(const char* what, const Timer& t, double limit) {
    const double w = t.wall_s(), c = t.cpu_s();
    std::printf("  %-44s %9.3f s wall, %.3f s CPU   (limit %g s: %.0f%% wall, %.0f%% CPU)\n", what, w, c, limit,
                100.0 * w / limit, 100.0 * c / limit);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = 100000;
    int runs = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vouchers" && i + 1 < argc) vouchers = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: bench_cctv [--vouchers N] [--runs N] [--keep]\n");
            return 2;
        }
    }
    char tmpl[] = "/tmp/bench_cctv_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    store::set_data_dir(dir);
    cctv::set_data_dir(dir);

    // The copy is made in a child process, so that this process's memory
    // figures are the watch's own.
    const std::string company = fakes::demo_company_name(0);
    Timer made;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        fakes::TallySimulator sim(fakes::make_demo_books({.seed = 11, .vouchers = vouchers, .companies = 1}));
        auto client = std::make_shared<tally::TallyClient>(sim.url(), 600);
        sync::SyncSettings cfg;
        sync::Syncer syncer([&] { return cfg; }, [](const std::string&) {}, sync::client_api(client), client);
        auto r = syncer.sync_all();
        if (!r.ok) std::fprintf(stderr, "bench_cctv: the sync failed: %s\n", r.message.c_str());
        std::fflush(nullptr);
        _exit(r.ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("copy of %zu demo vouchers made by the sync in %.1f s (not a figure of the watch)\n", vouchers,
                made.wall_s());

    std::vector<std::string> log;
    auto keep_log = [&](const std::string& l) { log.push_back(l); };
    store::Db dcon = store::connect(company);

    std::printf("Tally change watch, %zu vouchers\n", vouchers);
    const double rss0 = status_mb("VmRSS:");
    const bool peak_ok = reset_peak();
    Timer first;
    cctv::observe(company, dcon, std::nullopt, keep_log);
    timed("starting picture", first, 5);
    if (peak_ok) figure("peak memory added by it", status_mb("VmHWM:") - rss0, "MB", 300);
    else std::printf("  peak memory: /proc/self/clear_refs not writable, not measured\n");

    std::vector<std::pair<double, double>> quiet;
    for (int i = 0; i < runs; ++i) {
        Timer t;
        cctv::observe(company, dcon, std::nullopt, keep_log);
        quiet.emplace_back(t.wall_s(), t.cpu_s());
    }
    std::sort(quiet.begin(), quiet.end());
    const auto [qw, qc] = quiet[quiet.size() / 2];
    std::printf("  %-44s %9.3f s wall, %.3f s CPU   (limit 0.5 s: %.0f%% wall, %.0f%% CPU)\n",
                "run with nothing changed (median)", qw, qc, 100 * qw / 0.5, 100 * qc / 0.5);

    // 1,000 vouchers altered in Tally and read again by the sync: a new
    // alteration id and a changed amount and narration.
    dcon.exec("BEGIN");
    dcon.exec("UPDATE vouchers SET alter_id = alter_id + 10000000, amount = amount + 1, narration = "
              "COALESCE(narration, '') || ' (changed)' WHERE rowid IN (SELECT rowid FROM vouchers ORDER BY rowid "
              "LIMIT 1000 OFFSET 500)");
    // As the sync does with any change to the vouchers: the copy's count of
    // voucher changes moves, so the watch compares the copy again.
    dcon.exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('vouchers_written', "
              "CAST(CAST(IFNULL((SELECT value FROM meta WHERE key = 'vouchers_written'), '0') AS INTEGER) + 1 AS TEXT))");
    dcon.exec("COMMIT");
    Timer altered;
    int n = cctv::observe(company, dcon, std::nullopt, keep_log);
    timed("run after 1,000 altered vouchers", altered, 2);
    std::printf("  (%d events recorded)\n", n);

    if (!keep) fs::remove_all(dir);
    else std::printf("data kept in %s\n", dir.c_str());
    return 0;
}
#else
int main() {
    std::puts("bench_cctv: built without the tests' Tally simulator; nothing to run");
    return 0;
}
#endif
