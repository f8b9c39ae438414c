// The backup of a large data folder: a log of 1 GB (by default) beside
// 10,000 small files and a phone entries database. Prints the time of the
// automatic check (the walk and the modification times, limit 0.5 s) and the
// time and peak memory of one backup made in a child process (limit 100 MB
// beyond the database snapshots, which are held whole by design), each with
// its ratio to the limit.
//
// Usage: bench_backup [--log-mb N] [--files N]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.hpp"
#include "maintenance/backup.hpp"
#include "util/sqlite.hpp"

namespace fs = std::filesystem;
using namespace zandrel;

namespace {

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_mb() {
    std::ifstream st("/proc/self/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

void build_folder(const fs::path& base, int log_mb, int files) {
    fs::create_directories(base / "data" / "logs");
    std::ofstream(base / "config.ini") << "[backup]\nfolder = " << (base / "out").string() << "\n";
    std::ofstream(base / "data" / "saved_reports.json") << "[]";
    {
        std::string line;
        for (int i = 0; line.size() < (1u << 20); ++i)
            line += "2025-03-31 10:00:" + std::to_string(i % 60) + " [sync] Company " + std::to_string(i % 97) +
                    ": 1234 vouchers read, " + std::to_string(i * 7919 % 100000) + " rows\n";
        line.resize(1u << 20);
        std::ofstream log(base / "data" / "logs" / "big.log", std::ios::binary);
        for (int i = 0; i < log_mb; ++i) log << line;
    }
    for (int i = 0; i < files; ++i) {
        fs::path d = base / "data" / "inbox" / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(d);
        std::ofstream(d / ("f" + std::to_string(i) + ".json")) << "{\"n\": " << i << "}";
    }
    util::sql::Db db(base / "data" / "mobile_entries.db");
    db.exec("CREATE TABLE e(id INTEGER PRIMARY KEY, v TEXT)");
    util::sql::Transaction tx(db);
    for (int i = 0; i < 20000; ++i) db.prepare("INSERT INTO e(v) VALUES (?)").args(std::string(200, 'e')).run();
    tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
    int log_mb = 1024, files = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--log-mb") log_mb = std::atoi(argv[i + 1]);
        if (a == "--files") files = std::atoi(argv[i + 1]);
    }
    fs::path base = fs::temp_directory_path() / ("bench_backup_" + std::to_string(getpid()));
    std::printf("building a data folder: a %d MB log and %d small files...\n", log_mb, files);
    build_folder(base, log_mb, files);
    config::set_base_dir(base);
    config::Config cfg(base / "config.ini", [](const std::string&) {});

    double best = 1e9;
    size_t listed = 0;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        backup::FileList list = backup::list_files();
        volatile double newest = backup::newest(list);
        (void)newest;
        best = std::min(best, secs_since(t0));
        listed = list.size();
    }
    std::printf("%-34s %8s %8s %8s %9s\n", "step", "seconds", "/ limit", "peak MB", "/ limit");
    std::printf("%-34s %8.3f %8.3f %8s %9s  (%zu files, best of 5)\n", "auto-backup check (walk, stat)", best, best / 0.5,
                "-", "-", listed);

    double snapshot_mb = static_cast<double>(fs::file_size(base / "data" / "mobile_entries.db")) / (1 << 20);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double before = peak_mb();
        auto t0 = Clock::now();
        backup::BackupResult r = backup::backup_now(cfg);
        dprintf(fds[1], "%.3f %.1f %.1f %d\n", secs_since(t0), before, peak_mb(), r.ok ? 1 : 0);
        _exit(0);
    }
    close(fds[1]);
    char buf[256] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double secs = 0, before = 0, peak = 0;
    int ok = 0;
    if (n > 0) std::sscanf(buf, "%lf %lf %lf %d", &secs, &before, &peak, &ok);
    double beyond = peak - before - snapshot_mb;
    std::printf("%-34s %8.3f %8s %8.1f %9.3f  (%s; peak beyond the start and %.1f MB of snapshots)\n",
                "backup now (one folder)", secs, "-", beyond, beyond / 100.0, ok ? "written" : "FAILED", snapshot_mb);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
