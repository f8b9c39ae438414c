// The backup and the restore of a data folder that holds a large change-watch
// store, beside the tools a person would use for the same work, measured
// side by side:
//   backup:  "Back up now" against sqlite3's ".backup" of each database plus
//            zip of every file (limit 1.5 times);
//   restore: the restore, its safety backup included, against unzip plus
//            sqlite3's ".restore" of each database (limit 2.5 times).
// Each is made in a child process, whose peak memory beyond its start is
// printed (limit 100 MB beyond SQLite's cache). It also prints the time of
// the automatic check (the walk and the modification times, limit 0.5 s).
//
// Usage: bench_backup [--store-mb N] [--log-mb N] [--files N] [--runs N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

double current_mb() {
    std::ifstream st("/proc/self/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// A store shaped like the change watch's: pictures of vouchers as JSON text.
void build_store(const fs::path& file, int store_mb) {
    util::sql::Db db(file);
    db.exec("CREATE TABLE snap (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, PRIMARY KEY (company, guid))");
    db.exec("CREATE TABLE events (id INTEGER PRIMARY KEY, seen INTEGER DEFAULT 0)");
    db.exec("INSERT INTO events (seen) VALUES (1)");
    util::sql::Transaction tx(db);
    auto ins = db.prepare("INSERT INTO snap VALUES (?,?,?,?)");
    std::int64_t target = static_cast<std::int64_t>(store_mb) << 20, written = 0;
    for (std::int64_t i = 0; written < target; ++i) {
        std::string data = "{\"vtype\": \"Sales\", \"vno\": \"" + std::to_string(i) + "\", \"date\": \"2025-03-" +
                           std::to_string(1 + i % 28) + "\", \"party\": \"Party " + std::to_string(i * 7919 % 5000) +
                           "\", \"lines\": [";
        for (int l = 0; l < 6; ++l)
            data += "{\"item\": \"Item " + std::to_string((i * 31 + l * 17) % 3000) + "\", \"qty\": " +
                    std::to_string((i + l) % 97) + ", \"rate\": " + std::to_string((i * 13 + l) % 9999) + ".50}, ";
        data += "{}]}";
        ins.reset();
        ins.args(std::string("Shop"), "guid-" + std::to_string(i), i, data).run();
        written += static_cast<std::int64_t>(data.size()) + 60;
    }
    tx.commit();
}

void build_folder(const fs::path& base, int store_mb, int log_mb, int files) {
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
    build_store(base / "data" / "cctv.sqlite", store_mb);
    util::sql::Db db(base / "data" / "mobile_entries.db");
    db.exec("CREATE TABLE e(id INTEGER PRIMARY KEY, v TEXT)");
    util::sql::Transaction tx(db);
    for (int i = 0; i < 20000; ++i) db.prepare("INSERT INTO e(v) VALUES (?)").args(std::string(200, 'e')).run();
    tx.commit();
}

struct Measure {
    double seconds = 0, beyond_mb = 0;
    bool ok = false;
};

// Runs `work` in a child process: its time and its peak memory beyond what
// the child held when it began.
Measure in_child(const std::function<bool()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double before = current_mb();
        auto t0 = Clock::now();
        bool ok = false;
        try {
            ok = work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
        }
        dprintf(fds[1], "%.3f %.1f %d\n", secs_since(t0), peak_mb() - before, ok ? 1 : 0);
        _exit(0);
    }
    close(fds[1]);
    char buf[256] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Measure m;
    int ok = 0;
    if (n > 0) std::sscanf(buf, "%lf %lf %d", &m.seconds, &m.beyond_mb, &ok);
    m.ok = ok == 1;
    return m;
}

// The machine's load over the last minute, as `uptime` gives it: the
// figures of a busy machine are read with that in mind.
std::string load_text() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

double run_shell(const std::string& cmd) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return secs_since(t0);
}

// The reference backup: sqlite3's .backup of each database into a folder,
// then zip of the databases' copies and every other file.
double reference_backup(const fs::path& base, const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work / "dbs");
    auto t0 = Clock::now();
    for (const char* db : {"cctv.sqlite", "mobile_entries.db"})
        run_shell("sqlite3 " + quoted(base / "data" / db) + " \".backup " + (work / "dbs" / db).string() + "\"");
    run_shell("cd " + quoted(base / "data") + " && zip -q -r " + quoted(work / "ref.zip") +
              " . -x cctv.sqlite mobile_entries.db && cd " + quoted(work / "dbs") + " && zip -q " +
              quoted(work / "ref.zip") + " cctv.sqlite mobile_entries.db");
    return secs_since(t0);
}

// The reference restore: unzip, then sqlite3's .restore of each database.
double reference_restore(const fs::path& base, const fs::path& work) {
    fs::remove_all(work / "out");
    auto t0 = Clock::now();
    run_shell("unzip -q -o " + quoted(work / "ref.zip") + " -d " + quoted(work / "out"));
    for (const char* db : {"cctv.sqlite", "mobile_entries.db"})
        run_shell("sqlite3 " + quoted(base / "data" / db) + " \".restore " + (work / "out" / db).string() + "\"");
    return secs_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    int store_mb = 364, log_mb = 64, files = 2000, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--store-mb") store_mb = std::atoi(argv[i + 1]);
        if (a == "--log-mb") log_mb = std::atoi(argv[i + 1]);
        if (a == "--files") files = std::atoi(argv[i + 1]);
        if (a == "--runs") runs = std::atoi(argv[i + 1]);
    }
    if (std::system("command -v sqlite3 >/dev/null && command -v zip >/dev/null && command -v unzip >/dev/null") != 0) {
        std::printf("sqlite3, zip and unzip are needed for the reference figures\n");
        return 1;
    }
    fs::path base = fs::temp_directory_path() / ("bench_backup_" + std::to_string(getpid()));
    fs::path work = fs::temp_directory_path() / ("bench_backup_ref_" + std::to_string(getpid()));
    std::printf("building a data folder: a %d MB change-watch store, a %d MB log and %d small files...\n", store_mb,
                log_mb, files);
    build_folder(base, store_mb, log_mb, files);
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
    std::printf("\n%-32s %8s %8s %8s %8s %9s\n", "step", "seconds", "ref s", "ratio", "/ limit", "peak MB");
    std::printf("%-32s %8.3f %8s %8s %8.3f %9s  (%zu files, best of 5; limit 0.5 s)\n", "auto-backup check", best, "-",
                "-", best / 0.5, "-", listed);

    for (int run = 1; run <= runs; ++run) {
        Measure ours = in_child([&] { return backup::backup_now(cfg).ok; });
        double ref = reference_backup(base, work);
        std::printf("%-32s %8.3f %8.3f %8.2f %8.2f %9.1f  (%s; limit 1.5x, 100 MB; load %s)\n",
                    ("backup now, run " + std::to_string(run)).c_str(), ours.seconds, ref, ours.seconds / ref,
                    ours.seconds / ref / 1.5, ours.beyond_mb, ours.ok ? "written" : "FAILED", load_text().c_str());

        std::string archive;
        for (const auto& item : backup::listing(cfg).items)
            if (item.name.find("before_restore") == std::string::npos) archive = item.path;
        Measure back = in_child([&] { return backup::restore(cfg, archive).files > 0; });
        double ref_back = reference_restore(base, work);
        std::printf("%-32s %8.3f %8.3f %8.2f %8.2f %9.1f  (%s; safety backup included; limit 2.5x, 100 MB; load %s)\n",
                    ("restore, run " + std::to_string(run)).c_str(), back.seconds, ref_back, back.seconds / ref_back,
                    back.seconds / ref_back / 2.5, back.beyond_mb, back.ok ? "restored" : "FAILED", load_text().c_str());
        // The safety backups of earlier runs are not part of the next one.
        for (const auto& item : backup::listing(cfg).items)
            if (item.name.find("before_restore") != std::string::npos) fs::remove(item.path);
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::remove_all(work, ec);
    return 0;
}
