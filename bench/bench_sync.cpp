// The sync end to end: the real `runner sync` as a child process against the
// Tally simulator, in a data folder of its own, at each company size asked
// (10,000, 100,000 and 500,000 vouchers unless told):
//   1. a first sync into an empty data folder, beside the raw transfer of the
//      same requests (each sent again and its answer read whole, nothing
//      parsed), made twice: as `curl` replays a list of requests (one handle
//      kept for all of them, so a connection is kept wherever the peer lets
//      it), the honest reference, and through a fresh client per request, as
//      before. Both ratios are printed (target within 2.8x at 100,000 and
//      2.2x at 500,000 vouchers). The sync is timed to the company's summary
//      line, which comes once the copy is whole to a reader; the time to the
//      child's exit (after the copy's checkpoint) and the bytes the child
//      wrote to storage stand beside it;
//   Re-syncs are timed to their summary line too (what a question that
//   syncs first waits for), the time to the exit beside it:
//   2. a second sync with nothing changed in Tally, run a few times, the
//      median shown (target under 0.2 s at 100,000 and 0.5 s at 500,000);
//   3. a re-sync after a few vouchers changed in Tally (10 and 1,000 unless
//      told: nine in ten altered, one in ten back-dated, and a new one
//      entered for one in ten), each shown as a ratio to the
//      no-change re-sync and to the first sync of the same run (targets:
//      under 0.1 s and 0.5 s at 100,000 vouchers, under 0.5 s and 1 s at
//      500,000), timed to the summary line
//      and to the child's exit (targets: under 0.25 s after 10 changes, under
//      0.5 s at 100,000 and 1 s at 500,000 vouchers after 1,000); then once
//      more after as many changes as the first of those runs and a voucher
//      deleted (--deleted N: N deleted; 0 leaves the run out), timed to the
//      exit too (target: under 0.4 s at 100,000 vouchers); and last a lone
//      deletion, nothing else changed, found by the voucher count (target:
//      within 2x the no-change re-sync at 100,000 vouchers);
//   4. the CPU that `runner version` costs (target under 50 ms), beside that of
//      `sqlite3 --version` when there is one;
//   5. the peak memory of `runner` alone (target under 300 MB): every child
//      is started by a small launcher process forked before any books exist,
//      so the child's peak holds none of this process's pages.
// The engine's lines are time-stamped as they arrive, so the slowest steps of
// each run can be named.
//
//   bench_sync [--vouchers N[,N...]] [--years Y] [--resyncs N] [--changed N[,N...]]
//              [--deleted N] [--runner PATH] [--keep] [--lines] [--timeout SECONDS]
//
// `runner` is looked for at --runner, then $KIVO_BIN_DIR/runner, then next to
// the build folder of this program (<build>/bench/../runner).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// The simulator lives with the tests; without them this bench has nothing to run.
#if __has_include("fakes/tally_sim.hpp")
#include <curl/curl.h>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

double tv_secs(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds of this process (here: the simulator's threads, while the child
// runs).
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Options {
    std::vector<std::size_t> sizes{10000, 100000, 500000};
    int years = 2;
    std::string runner;
    bool keep = false;
    bool lines = false;
    int resyncs = 3;
    std::vector<std::size_t> changed{10, 1000};
    std::size_t deleted = 1;
    int timeout_s = 1800;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_sync: %s\nusage: bench_sync [--vouchers N[,N...]] [--years Y] [--resyncs N] [--changed N[,N...]] "
                 "[--deleted N] [--runner PATH] [--keep] "
                 "[--lines] [--timeout SECONDS]\n",
                 why);
    std::exit(2);
}

Options parse_args(int argc, char** argv) {
    Options o;
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage((std::string(argv[i]) + " needs a value").c_str());
        return argv[++i];
    };
    auto number = [&](int& i) -> unsigned long long {
        std::string flag = argv[i], v = value(i);
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        if (v.empty() || *end || errno || v[0] == '-') usage((flag + " wants a whole number, not " + v).c_str());
        return n;
    };
    auto numbers = [&](int& i, std::vector<std::size_t>& out) {
        std::string flag = argv[i];
        out.clear();
        std::string list = value(i);
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            char* end = nullptr;
            unsigned long long n = std::strtoull(one.c_str(), &end, 10);
            if (one.empty() || *end || one[0] == '-' || n == 0) usage((flag + " wants whole numbers, not " + list).c_str());
            out.push_back(n);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vouchers") {
            numbers(i, o.sizes);
        } else if (a == "--changed") {
            numbers(i, o.changed);
        } else if (a == "--deleted") {
            o.deleted = static_cast<std::size_t>(std::min<unsigned long long>(number(i), 1000));
        } else if (a == "--years") {
            o.years = static_cast<int>(std::clamp<unsigned long long>(number(i), 1, 10));
        } else if (a == "--resyncs") {
            o.resyncs = static_cast<int>(std::clamp<unsigned long long>(number(i), 1, 100));
        } else if (a == "--runner") {
            o.runner = value(i);
        } else if (a == "--timeout") {
            o.timeout_s = static_cast<int>(std::clamp<unsigned long long>(number(i), 1, 86400));
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--lines") {
            o.lines = true;
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    return o;
}

// The `runner` to run: given, in $KIVO_BIN_DIR, or in the build folder above
// this program's own folder.
fs::path find_runner(const Options& o) {
    std::vector<fs::path> tried;
    if (!o.runner.empty()) {
        tried.push_back(o.runner);
    } else {
        if (const char* bin = std::getenv("KIVO_BIN_DIR"); bin && *bin) tried.push_back(fs::path(bin) / "runner");
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) tried.push_back(self.parent_path().parent_path() / "runner");
    }
    for (const auto& p : tried) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0) return fs::absolute(p);
    }
    std::string list;
    for (const auto& p : tried) list += "\n  " + p.string();
    usage(("no runner found; tried:" + (list.empty() ? std::string(" nothing") : list) +
           "\n(build the `runner` target, or give --runner PATH or KIVO_BIN_DIR)")
              .c_str());
}

// One line of the child's standard output and when it arrived.
struct Line {
    double at = 0;
    std::string text;
};

struct RunResult {
    int status = -1;  // the wait status
    bool timed_out = false;
    double wall = 0;
    double user = 0, sys = 0;
    long peak_kb = 0;
    long long write_bytes = -1, wchar = -1;  // from /proc/<pid>/io at the child's end; -1: not known
    double sim_cpu = 0;  // this process's CPU while the child ran
    std::vector<Line> lines;
    std::string err;  // the child's standard error
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run the launcher can start: `<dir>/runner <args>`, standard output to
// the write end of its own pipe, standard error to a file.
struct Spec {
    std::string exe, cwd, err;
    std::vector<std::string> argv;
    int out_r = -1, out_w = -1;
};

// The launcher: a process forked before the simulator and its books exist. On
// each index read from `ctrl` it starts that spec's child (fork and exec from
// a process of a few megabytes, so the child's peak memory is the runner's
// own), writes the child's pid to `result`, waits for it and writes its wait
// status and resource use.
struct Launcher {
    pid_t pid = -1;
    int ctrl = -1, result = -1;
};

[[noreturn]] void launcher_main(std::vector<Spec>& specs, int ctrl, int result) {
    for (;;) {
        int index = -1;
        ssize_t n = read(ctrl, &index, sizeof index);
        if (n < 0 && errno == EINTR) continue;
        if (n != sizeof index || index < 0 || static_cast<size_t>(index) >= specs.size()) _exit(0);
        Spec& sp = specs[static_cast<size_t>(index)];
        std::vector<char*> argv_c;
        for (auto& a : sp.argv) argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            int in = open("/dev/null", O_RDONLY);
            int err = open(sp.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || err < 0 || chdir(sp.cwd.c_str()) != 0 || dup2(in, 0) < 0 || dup2(sp.out_w, 1) < 0 ||
                dup2(err, 2) < 0)
                _exit(126);
            execv(sp.exe.c_str(), argv_c.data());
            _exit(127);
        }
        close(sp.out_w);
        sp.out_w = -1;
        if (write(result, &child, sizeof child) != sizeof child) _exit(1);
        if (child < 0) continue;
        int status = 0;
        rusage ru{};
        // The child's I/O counters are read while it is a zombie, before it
        // is reaped.
        long long io[2] = {-1, -1};
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::ifstream in("/proc/" + std::to_string(child) + "/io");
            std::string key;
            long long value = 0;
            while (in >> key >> value) {
                if (key == "write_bytes:") io[0] = value;
                if (key == "wchar:") io[1] = value;
            }
        }
        while (wait4(child, &status, 0, &ru) < 0 && errno == EINTR) {
        }
        if (write(result, &status, sizeof status) != sizeof status || write(result, &ru, sizeof ru) != sizeof ru ||
            write(result, io, sizeof io) != sizeof io)
            _exit(1);
    }
}

Launcher start_launcher(std::vector<Spec>& specs) {
    int ctrl[2], result[2];
    if (pipe2(ctrl, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        close(ctrl[1]);
        close(result[0]);
        for (auto& sp : specs) close(sp.out_r);
        launcher_main(specs, ctrl[0], result[1]);
    }
    close(ctrl[0]);
    close(result[1]);
    for (auto& sp : specs) {
        close(sp.out_w);
        sp.out_w = -1;
    }
    return Launcher{pid, ctrl[1], result[0]};
}

bool read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Runs spec `index` through the launcher; its standard output comes back line
// by line through its pipe.
RunResult run_child(Launcher& l, std::vector<Spec>& specs, int index, int timeout_s) {
    Spec& sp = specs[static_cast<size_t>(index)];
    RunResult r;
    double cpu0 = cpu_now();
    auto t0 = Clock::now();
    if (write(l.ctrl, &index, sizeof index) != sizeof index) throw std::runtime_error("the launcher is gone");
    pid_t pid = -1;
    if (!read_full(l.result, &pid, sizeof pid) || pid < 0) throw std::runtime_error("the launcher could not fork");

    // A hung child must not hang the bench: it is killed after the time-out.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(m);
        if (!cv.wait_for(g, std::chrono::seconds(timeout_s), [&] { return done; })) {
            r.timed_out = true;
            kill(pid, SIGKILL);
        }
    });

    std::string pending;
    char buf[65536];
    for (;;) {
        ssize_t n = read(sp.out_r, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        double at = secs(t0);
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            r.lines.push_back({at, pending.substr(start, nl - start)});
        pending.erase(0, start);
    }
    if (!pending.empty()) r.lines.push_back({secs(t0), pending});
    close(sp.out_r);
    sp.out_r = -1;

    rusage ru{};
    long long io[2] = {-1, -1};
    bool got = read_full(l.result, &r.status, sizeof r.status) && read_full(l.result, &ru, sizeof ru) &&
               read_full(l.result, io, sizeof io);
    r.write_bytes = io[0];
    r.wchar = io[1];
    r.wall = secs(t0);
    r.sim_cpu = cpu_now() - cpu0;
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (!got) throw std::runtime_error("the launcher ended before the child's figures");
    r.user = tv_secs(ru.ru_utime);
    r.sys = tv_secs(ru.ru_stime);
    r.peak_kb = ru.ru_maxrss;  // kilobytes on Linux: the runner's own peak
    r.err = read_all(sp.err);
    return r;
}

// The result JSON the sync word prints last (indented, so it starts on a line
// of its own with "{").
std::optional<Json> result_json(const std::vector<Line>& lines) {
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].text.rfind("{", 0) != 0) continue;
        std::string text;
        for (size_t k = i; k < lines.size(); ++k) text += lines[k].text + "\n";
        Json j = Json::parse(text, nullptr, false);
        if (!j.is_discarded() && j.is_object()) return j;
    }
    return std::nullopt;
}

// When the last company's summary line ("[sync] <name>: N vouchers (all
// data), ...", "... new/changed, ..." or "... re-read, ...") arrived: what a
// question that syncs first waits for, the copy's checkpoint going on behind
// it. The run's wall time when there is none.
double summary_at(const RunResult& r) {
    static const std::regex summary(R"(^\[sync\] .*: \d+ vouchers? (\(all data\)|new/changed|re-read)(, | - ))");
    for (size_t i = r.lines.size(); i-- > 0;)
        if (std::regex_search(r.lines[i].text, summary)) return r.lines[i].at;
    return r.wall;
}

// The engine's lines (before the result JSON) with the time each took until
// the next line came, and the child's end.
void show_lines(const RunResult& r, bool all, std::size_t slowest) {
    std::size_t end = r.lines.size();
    for (size_t i = r.lines.size(); i-- > 0;)
        if (r.lines[i].text.rfind("{", 0) == 0) {
            end = i;
            break;
        }
    struct Step {
        double took;
        double at;
        const std::string* text;
    };
    std::vector<Step> steps;
    for (size_t i = 0; i < end; ++i) {
        double next = i + 1 < r.lines.size() ? r.lines[i + 1].at : r.wall;
        steps.push_back({next - r.lines[i].at, r.lines[i].at, &r.lines[i].text});
    }
    if (!steps.empty()) std::printf("    first line after %.2f s\n", steps.front().at);
    if (all) {
        for (const auto& s : steps) std::printf("    %8.2f s  (+%6.2f s)  %s\n", s.at, s.took, s.text->c_str());
        return;
    }
    std::vector<Step> top = steps;
    std::sort(top.begin(), top.end(), [](const Step& a, const Step& b) { return a.took > b.took; });
    if (top.size() > slowest) top.resize(slowest);
    if (!top.empty()) std::printf("    slowest steps (time until the next line):\n");
    for (const auto& s : top) std::printf("    %8.2f s at %7.2f s  %s\n", s.took, s.at, s.text->c_str());
}

// Prints the outcome of one run; false when it failed.
bool report_run(const char* what, const RunResult& r, const Options& o) {
    bool exited = WIFEXITED(r.status);
    int code = exited ? WEXITSTATUS(r.status) : -1;
    std::optional<Json> j = result_json(r.lines);
    bool ok = !r.timed_out && exited && code == 0 && j && j->value("ok", false) == true;
    if (r.timed_out)
        std::printf("%s: killed after %d s without an end\n", what, o.timeout_s);
    else if (!exited)
        std::printf("%s: ended by signal %d\n", what, WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
    else if (code != 0)
        std::printf("%s: exit code %d\n", what, code);
    if (j) {
        std::printf("  result: ok=%s  %s\n", j->value("ok", false) ? "true" : "false",
                    j->value("message", std::string()).c_str());
        if (auto it = j->find("results"); it != j->end() && it->is_array())
            for (const auto& c : *it)
                std::printf("    %s: vouchers %lld, ledgers %lld, new ledgers %lld\n",
                            c.value("company", std::string()).c_str(),
                            static_cast<long long>(c.value("vouchers", 0LL)),
                            static_cast<long long>(c.value("ledgers", 0LL)),
                            static_cast<long long>(c.value("new_ledgers", 0LL)));
    } else {
        std::printf("  no result JSON in the output (%zu lines)\n", r.lines.size());
    }
    std::printf("  child CPU: %.2f s user + %.2f s system; simulator CPU meanwhile: %.2f s\n", r.user, r.sys,
                r.sim_cpu);
    show_lines(r, o.lines || !ok, 6);
    if (!ok && !r.err.empty()) std::printf("  standard error:\n%s\n", r.err.c_str());
    std::fflush(stdout);
    return ok;
}

// The raw transfer of the requests the sync made: each sent again over HTTP
// in the same order, one at a time, its answer read whole and nothing parsed.
// Seconds and bytes.
std::pair<double, double> raw_transfer(const fakes::TallySimulator& sim, const std::vector<std::string>& reqs) {
    auto t = Clock::now();
    double bytes = 0;
    for (const auto& q : reqs) {
        auto r = util::http::post(sim.url(), q, {{"Content-Type", "text/xml; charset=utf-8"}}, 1800);
        bytes += static_cast<double>(r.body.size());
    }
    return {secs(t), bytes};
}

// The same requests replayed as `curl` replays a list of them: one handle for
// all, so a connection is kept whenever the peer allows it, each answer read
// whole and nothing parsed. Seconds and bytes.
std::pair<double, double> curl_replay(const fakes::TallySimulator& sim, const std::vector<std::string>& reqs) {
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("curl_easy_init failed");
    curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    hdrs = curl_slist_append(hdrs, "Expect:");
    std::string body;
    auto keep = +[](char* data, size_t size, size_t n, void* to) {
        static_cast<std::string*>(to)->append(data, size * n);
        return size * n;
    };
    const std::string url = sim.url();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    double bytes = 0;
    auto t = Clock::now();
    CURLcode rc = CURLE_OK;
    for (const auto& q : reqs) {
        body.clear();
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, q.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.size()));
        if ((rc = curl_easy_perform(h)) != CURLE_OK) break;
        bytes += static_cast<double>(body.size());
    }
    const double took = secs(t);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl replay: ") + curl_easy_strerror(rc));
    return {took, bytes};
}

// The child's standard output as it came, each line with its arrival time.
void save_lines(const RunResult& r, const fs::path& p) {
    std::ofstream out(p, std::ios::binary);
    char at[32];
    for (const auto& l : r.lines) {
        std::snprintf(at, sizeof at, "%9.3f  ", l.at);
        out << at << l.text << '\n';
    }
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The first `name` found in the folders of $PATH; empty when none.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "";
    for (size_t at = 0; at <= list.size();) {
        size_t colon = list.find(':', at);
        std::string dir = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    return {};
}

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

}  // namespace

struct SizeFigures {
    std::size_t vouchers = 0;
    bool ok = false;
    double first = 0, first_exit = 0, raw = 0, raw_mb = 0, kept = 0, resync = 0, resync_exit = 0, peak_mb = 0,
           resync_peak_mb = 0;
    double write_mb = -1;
    struct Changed {
        std::size_t vouchers = 0;          // changed in Tally
        std::size_t deleted = 0;           // deleted in Tally
        double wall = 0, exit = 0, runner_cpu = 0, sim_cpu = 0;  // seconds: to the summary line, to the exit
    };
    std::vector<Changed> changed;
};

// Changes `n` vouchers of the first company as Tally would: nine in ten
// altered (an amount moved between two of its lines, the narration edited),
// one in ten back-dated to the books' first month, and for one in ten a new
// one entered (a copy of an altered one under a new GUID); then deletes
// `deleted` others. Every change takes the next alteration id.
void change_vouchers(fakes::TallySimulator& sim, std::size_t n, std::size_t deleted, std::uint64_t seed) {
    sim.with_books([&](fakes::Books& books) {
        auto& c = books.companies.front();
        std::uint64_t s = seed * 2654435761u + 1;
        auto next = [&] {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            return s;
        };
        std::vector<bool> gone(c.vouchers.size(), false);
        std::vector<fakes::Voucher> added;
        const std::string first_month = c.vouchers.empty() ? std::string() : c.vouchers.front().date;
        for (std::size_t k = 0; k < n && !c.vouchers.empty(); ++k) {
            std::size_t at = next() % c.vouchers.size();
            if (gone[at]) continue;
            auto& v = c.vouchers[at];
            switch (k % 10) {
                case 8:
                    v.date = first_month;
                    v.alter_id = c.bump_voucher_alter_id();
                    break;
                default: {
                    if (v.ledger_entries.size() >= 2) {
                        v.ledger_entries.front().amount += 100;
                        v.ledger_entries.back().amount -= 100;
                    }
                    v.narration += " (altered)";
                    v.alter_id = c.bump_voucher_alter_id();
                    if (k % 10 == 0) {
                        fakes::Voucher copy = v;
                        copy.master_id = c.next_master_id();
                        copy.guid = c.guid_for(copy.master_id);
                        copy.vno += "-N";
                        copy.alter_id = c.bump_voucher_alter_id();
                        added.push_back(std::move(copy));
                    }
                }
            }
        }
        for (std::size_t k = 0, tries = 0; k < deleted && tries < 100 * deleted; ++tries) {
            std::size_t at = next() % c.vouchers.size();
            if (gone[at]) continue;
            gone[at] = true;
            c.bump_voucher_alter_id();
            ++k;
        }
        std::size_t i = 0;
        std::erase_if(c.vouchers, [&](const fakes::Voucher&) { return gone[i++]; });
        for (auto& v : added) c.vouchers.push_back(std::move(v));
    });
}

int main(int argc, char** argv) {
    Options o = parse_args(argc, argv);
    fs::path runner = find_runner(o);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Every folder and pipe is made before the launcher is forked, while this
    // process is still small.
    struct Folder {
        fs::path dir;
        int first = 0;  // index of its first spec
    };
    std::vector<Folder> folders;
    std::vector<Spec> specs;
    for (std::size_t k = 0; k < o.sizes.size(); ++k) {
        std::string tmpl = (fs::temp_directory_path() / "kivo_bench_sync_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        fs::path dir = tmpl;
        // A "web" sub-folder makes the folder of argv[0] (the link) the
        // program's folder, so its data and settings land here and nowhere else.
        fs::create_directory(dir / "web");
        fs::create_symlink(runner, dir / "runner");
        folders.push_back({dir, static_cast<int>(specs.size())});
        const int runs = o.resyncs + static_cast<int>(o.changed.size()) + (o.deleted > 0 ? 1 : 0) + 1;
        for (int run = 0; run <= runs; ++run) {
            Spec sp;
            sp.exe = (dir / "runner").string();
            sp.cwd = dir.string();
            sp.err = (dir / ("sync" + std::to_string(run + 1) + ".err")).string();
            sp.argv = {sp.exe, "sync"};
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                std::perror("pipe");
                return 1;
            }
            sp.out_r = fds[0];
            sp.out_w = fds[1];
            specs.push_back(std::move(sp));
        }
    }
    // The program's start alone, in the first size's folder, beside that of
    // the SQLite shell.
    constexpr int kStarts = 9;
    auto add_plain = [&](const std::string& exe, std::vector<std::string> argv, const fs::path& cwd) {
        Spec sp;
        sp.exe = exe;
        sp.cwd = cwd.string();
        sp.err = (cwd / ("start" + std::to_string(specs.size()) + ".err")).string();
        sp.argv = std::move(argv);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        sp.out_r = fds[0];
        sp.out_w = fds[1];
        specs.push_back(std::move(sp));
        return static_cast<int>(specs.size()) - 1;
    };
    std::vector<int> start_specs, sqlite_specs;
    if (!folders.empty()) {
        const fs::path sqlite = on_path("sqlite3");
        for (int i = 0; i < kStarts; ++i) {
            start_specs.push_back(add_plain((folders[0].dir / "runner").string(),
                                            {(folders[0].dir / "runner").string(), "version"}, folders[0].dir));
            if (!sqlite.empty())
                sqlite_specs.push_back(add_plain(sqlite.string(), {sqlite.string(), "--version"}, folders[0].dir));
        }
    }
    Launcher launcher = start_launcher(specs);
    std::vector<double> starts, sqlite_starts;
    auto cpu_of = [&](const std::vector<int>& which, std::vector<double>& out) {
        for (int index : which) {
            RunResult r = run_child(launcher, specs, index, o.timeout_s);
            if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) out.push_back(r.user + r.sys);
        }
    };
    cpu_of(start_specs, starts);
    cpu_of(sqlite_specs, sqlite_starts);

    bool ok = true;
    std::vector<SizeFigures> table;
    for (std::size_t k = 0; k < o.sizes.size(); ++k) {
        const fs::path dir = folders[k].dir;
        SizeFigures fig;
        auto tg = Clock::now();
        fakes::DemoOptions d;
        d.vouchers = o.sizes[k];
        d.companies = 1;
        d.years = o.years;
        std::optional<fakes::TallySimulator> sim;
        {
            fakes::Books books = fakes::make_demo_books(d);
            for (const auto& c : books.companies) fig.vouchers += c.vouchers.size();
            std::printf("==== %zu vouchers over %d financial years (demo books made in %.2f s)\n", fig.vouchers, o.years,
                        secs(tg));
            sim.emplace(std::move(books));
            // What the simulator keeps between answers (its GUID index and
            // closing positions) made now: the first sync and its replay
            // below then get the same answers at the same cost, and the
            // ratio weighs the program, not the simulator's first pass over
            // the books.
            sim->with_books([](fakes::Books&) {});
        }
        {
            std::ofstream ini(dir / "config.ini", std::ios::binary);
            ini << "[tally]\nhost = 127.0.0.1\nport = " << sim->port() << "\n";
        }
        std::printf("Tally simulator on 127.0.0.1:%u; runner: %s; folder: %s\n", static_cast<unsigned>(sim->port()),
                    runner.c_str(), dir.c_str());
        try {
            // 1. The first sync into an empty data folder, and the raw transfer
            // of the same requests.
            RunResult first = run_child(launcher, specs, folders[k].first, o.timeout_s);
            std::size_t asked1 = sim->request_count();
            save_lines(first, dir / "sync1.out");
            const double to_summary = summary_at(first);
            std::printf("first sync (empty data folder): %.2f s to its summary line, %.2f s to the child's exit\n",
                        to_summary, first.wall);
            std::printf("  child wrote %.1f MB to storage (write_bytes), %.1f MB through write calls (wchar)\n",
                        static_cast<double>(first.write_bytes) / 1e6, static_cast<double>(first.wchar) / 1e6);
            bool fine = report_run("first sync", first, o);
            if (!fine) throw std::runtime_error("the first sync failed; no figures");
            fig.first = to_summary;
            fig.first_exit = first.wall;
            fig.write_mb = static_cast<double>(first.write_bytes) / 1e6;
            fig.peak_mb = static_cast<double>(first.peak_kb) / 1024;
            // The sync's requests, taken before the replays add their own.
            const std::vector<std::string> asked = sim->requests();
            auto [kept, kept_bytes] = curl_replay(*sim, asked);
            auto [raw, bytes] = raw_transfer(*sim, asked);
            fig.raw = raw;
            fig.kept = kept;
            fig.raw_mb = bytes / 1e6;
            std::printf("  the same %zu requests replayed as curl does (one handle): %.2f s, %.1f MB; "
                        "sync / replay = %.2f (to exit %.2f)\n",
                        asked1, kept, kept_bytes / 1e6, to_summary / kept, first.wall / kept);
            std::printf("  replayed with a fresh client per request: %.2f s, %.1f MB; sync / transfer = %.2f (to exit "
                        "%.2f)\n",
                        raw, bytes / 1e6, to_summary / raw, first.wall / raw);
            std::printf("  runner peak memory: %.1f MB  (target < 300 MB)\n", fig.peak_mb);
            std::printf("  data folder after it: %.1f MB\n\n", static_cast<double>(folder_bytes(dir / "data")) / 1e6);

            // 2. Again, with nothing changed in Tally; the first of these is
            // shown in full, the others only by their times.
            std::vector<double> walls, exits;
            for (int run = 1; run <= o.resyncs; ++run) {
                sim->clear_requests();
                RunResult again = run_child(launcher, specs, folders[k].first + run, o.timeout_s);
                save_lines(again, dir / ("sync" + std::to_string(run + 1) + ".out"));
                walls.push_back(summary_at(again));
                exits.push_back(again.wall);
                fig.resync_peak_mb = std::max(fig.resync_peak_mb, static_cast<double>(again.peak_kb) / 1024);
                bool good = WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0 && !again.timed_out;
                if (run == 1) {
                    std::printf("no-change re-sync: %.2f s to its summary line, %.2f s to the exit; requests to "
                                "Tally: %zu\n",
                                summary_at(again), again.wall, sim->request_count());
                    good = report_run("no-change re-sync", again, o) && good;
                } else if (!good) {
                    report_run("no-change re-sync", again, o);
                }
                fine = fine && good;
            }
            std::string each;
            for (double w : walls) each += (each.empty() ? "" : ", ") + util::fixed(w, 2);
            fig.resync = median_of(walls);
            fig.resync_exit = median_of(exits);
            std::printf("  no-change re-sync over %zu runs, to the summary line: %s s; median %.2f s (%.2f s to the "
                        "exit); runner peak %.1f MB\n\n",
                        walls.size(), each.c_str(), fig.resync, fig.resync_exit, fig.resync_peak_mb);

            // 3. Again after a few vouchers changed, and once more with a
            // deletion among the changes.
            std::vector<std::pair<std::size_t, std::size_t>> cases;  // (changed, deleted)
            for (std::size_t n : o.changed) cases.emplace_back(n, 0);
            if (o.deleted > 0) cases.emplace_back(o.changed.front(), o.deleted);
            cases.emplace_back(0, 1);  // a lone deletion
            for (std::size_t j = 0; j < cases.size(); ++j) {
                const int run = o.resyncs + 1 + static_cast<int>(j);
                const auto [n_changed, n_deleted] = cases[j];
                change_vouchers(*sim, n_changed, n_deleted, j + 1);
                sim->clear_requests();
                RunResult again = run_child(launcher, specs, folders[k].first + run, o.timeout_s);
                save_lines(again, dir / ("sync" + std::to_string(run + 1) + ".out"));
                std::string what = "re-sync after " + std::to_string(n_changed) + " changed vouchers";
                if (n_deleted > 0) what += " and " + std::to_string(n_deleted) + " deleted";
                if (n_changed == 0) what = "re-sync after a lone deletion";
                const double to_summary = summary_at(again);
                std::printf("%s: %.2f s to its summary line (%.1f x the no-change re-sync, %.3f of the first "
                            "sync), %.2f s to the exit; requests to Tally: %zu\n",
                            what.c_str(), to_summary, to_summary / fig.resync, to_summary / fig.first, again.wall,
                            sim->request_count());
                bool good = report_run(what.c_str(), again, o);
                std::printf("\n");
                fine = fine && good;
                fig.changed.push_back(
                    {n_changed, n_deleted, to_summary, again.wall, again.user + again.sys, again.sim_cpu});
            }
            fig.ok = fine;
        } catch (const std::exception& e) {
            std::printf("bench_sync: %s\n\n", e.what());
        }
        ok = ok && fig.ok;
        table.push_back(fig);
        sim->stop();
        sim.reset();
        if (o.keep) {
            std::printf("kept: %s (syncN.out/.err per run, data/)\n\n", dir.c_str());
        } else {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    close(launcher.ctrl);
    int st = 0;
    while (waitpid(launcher.pid, &st, 0) < 0 && errno == EINTR) {
    }

    // The figures side by side, each beside its target.
    std::printf("%10s %10s %10s %8s %10s %8s %8s %10s %10s %10s %8s %12s\n", "vouchers", "sync s", "curl s", "ratio",
                "transfer s", "ratio", "target", "to exit s", "written MB", "re-sync s", "target", "peak MB");
    for (const auto& f : table) {
        if (!f.ok) {
            std::printf("%10zu  failed\n", f.vouchers);
            continue;
        }
        const bool big = f.vouchers >= 500000;
        std::printf("%10zu %10.2f %10.2f %8.2f %10.2f %8.2f %8s %10.2f %10.1f %10.2f %8s %7.1f/%-4s\n", f.vouchers,
                    f.first, f.kept, f.first / f.kept, f.raw, f.first / f.raw, big ? "2.2" : "2.8", f.first_exit,
                    f.write_mb, f.resync, big ? "0.5" : "0.2", f.peak_mb, "300");
    }
    std::printf("\nre-sync after changes, to the summary line (side by side with the runs above; other work on the\n"
                "machine weighs on all; the time holds the simulator's answers, its CPU shown beside the runner's):\n");
    std::printf("%10s %8s %8s %10s %12s %12s %10s %10s %10s %12s %12s\n", "vouchers", "changed", "deleted",
                "re-sync s", "/ no-change", "/ first sync", "target s", "to exit s", "target s", "runner CPU s",
                "Tally sim CPU");
    for (const auto& f : table) {
        if (!f.ok) continue;
        const bool big = f.vouchers >= 500000;
        for (const auto& c : f.changed) {
            const char* target = c.vouchers == 0 ? (big ? "-" : "2x") : c.deleted > 0 ? "-"
                                 : c.vouchers <= 10                    ? (big ? "0.5" : "0.1")
                                                                       : (big ? "1" : "0.5");
            const char* exit_target = c.deleted > 0 ? (!big && c.vouchers <= 10 ? "0.4" : "-")
                                      : c.vouchers <= 10 ? "0.25"
                                                         : (big ? "1" : "0.5");
            // The exit to the millisecond: near its target, two decimals round across it.
            std::printf("%10zu %8zu %8zu %10.2f %12.1f %12.3f %10s %10.3f %10s %12.2f %12.2f\n", f.vouchers,
                        c.vouchers, c.deleted, c.wall, c.wall / f.resync, c.wall / f.first, target, c.exit,
                        exit_target, c.runner_cpu, c.sim_cpu);
        }
    }
    if (!starts.empty()) {
        std::printf("\nthe program's start, CPU of each run (user + system), median of %zu:\n", starts.size());
        std::printf("  runner version: %.1f ms  (target < 50 ms)", 1000 * median_of(starts));
        if (!sqlite_starts.empty())
            std::printf("; sqlite3 --version: %.1f ms; ratio %.1f", 1000 * median_of(sqlite_starts),
                        median_of(starts) / median_of(sqlite_starts));
        std::printf("\n");
    }
    return ok ? 0 : 1;
}
#else
int main() {
    std::puts("bench_sync needs the tests built (KIVO_TESTS=ON)");
    return 0;
}
#endif
