// The sync end to end: the real `runner sync` as a child process against the
// Tally simulator, in a data folder of its own.
//   1. a first sync of N demo vouchers into an empty data folder: vouchers per
//      second over the child's wall time (target >= 10,000/s) and the child's
//      peak memory (target <= 400 MB);
//   2. a second sync with nothing changed in Tally: wall time (target < 2 s),
//      run a few times (the median is the figure: a shared machine is noisy).
// The engine's lines are time-stamped as they arrive, so the slowest steps of
// each run can be named; the simulator's own share (building the answers) is
// shown by answering the same requests again in-process.
//
//   bench_sync [--vouchers N] [--years Y] [--resyncs N] [--runner PATH] [--keep]
//              [--lines] [--timeout SECONDS]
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
#include <string>
#include <thread>
#include <vector>

// The simulator lives with the tests; without them this bench has nothing to run.
#if __has_include("fakes/tally_sim.hpp")
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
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
    std::size_t vouchers = 100000;
    int years = 2;
    std::string runner;
    bool keep = false;
    bool lines = false;
    int resyncs = 3;
    int timeout_s = 1800;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bench_sync: %s\nusage: bench_sync [--vouchers N] [--years Y] [--resyncs N] [--runner PATH] [--keep] "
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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--vouchers") {
            o.vouchers = number(i);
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
    double sim_cpu = 0;  // this process's CPU while the child ran
    std::vector<Line> lines;
    std::string err;  // the child's standard error
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `<dir>/runner <args>` with `dir` as its working folder; its standard
// output comes back line by line through a pipe, its standard error goes to a
// file. No shell: the argument vector goes to execv as it is.
RunResult run_child(const fs::path& dir, const std::vector<std::string>& args, const fs::path& err_file,
                    int timeout_s) {
    // Everything the child needs is made before fork: between fork and exec
    // only async-signal-safe calls are allowed (the simulator's threads may
    // hold the allocator's locks).
    std::string exe = (dir / "runner").string(), cwd = dir.string(), errp = err_file.string();
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv_c;
    for (auto& s : argv_s) argv_c.push_back(s.data());
    argv_c.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    RunResult r;
    double cpu0 = cpu_now();
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(in, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execv(exe.c_str(), argv_c.data());
        _exit(127);
    }
    close(fds[1]);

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
        ssize_t n = read(fds[0], buf, sizeof buf);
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
    close(fds[0]);

    rusage ru{};
    pid_t w;
    while ((w = wait4(pid, &r.status, 0, &ru)) < 0 && errno == EINTR) {
    }
    r.wall = secs(t0);
    r.sim_cpu = cpu_now() - cpu0;
    {
        std::lock_guard<std::mutex> g(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (w < 0) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    r.user = tv_secs(ru.ru_utime);
    r.sys = tv_secs(ru.ru_stime);
    r.peak_kb = ru.ru_maxrss;  // kilobytes on Linux
    r.err = read_all(err_file);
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

// The simulator's own share: the requests the sync made, answered again
// in-process (no HTTP, no child).
void replay(const fakes::TallySimulator& sim, std::size_t asked) {
    std::vector<std::string> reqs = sim.requests();
    auto t = Clock::now();
    double bytes = 0, slowest = 0;
    for (const auto& q : reqs) {
        auto t1 = Clock::now();
        bytes += static_cast<double>(sim.answer(q).size());
        slowest = std::max(slowest, secs(t1));
    }
    std::printf("  simulator alone: %zu requests (of %zu asked) answered again in %.2f s, %.1f MB, slowest %.2f s\n",
                reqs.size(), asked, secs(t), bytes / 1e6, slowest);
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

std::uintmax_t folder_bytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_args(argc, argv);
    fs::path runner = find_runner(o);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto tg = Clock::now();
    fakes::DemoOptions d;
    d.vouchers = o.vouchers;
    d.companies = 1;
    d.years = o.years;
    fakes::Books books = fakes::make_demo_books(d);
    std::size_t vouchers = 0;
    for (const auto& c : books.companies) vouchers += c.vouchers.size();
    std::printf("demo books: 1 company, %zu vouchers over %d financial years, made in %.2f s\n", vouchers, o.years,
                secs(tg));
    fakes::TallySimulator sim(std::move(books));
    std::printf("Tally simulator on 127.0.0.1:%u; runner: %s\n", static_cast<unsigned>(sim.port()), runner.c_str());

    // A folder of the program's own: a "web" sub-folder makes the folder of
    // argv[0] (the link) the program's folder, so its data and settings land
    // here and nowhere else.
    std::string tmpl = (fs::temp_directory_path() / "kivo_bench_sync_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path dir = tmpl;
    fs::create_directory(dir / "web");
    fs::create_symlink(runner, dir / "runner");
    {
        std::ofstream ini(dir / "config.ini", std::ios::binary);
        ini << "[tally]\nhost = 127.0.0.1\nport = " << sim.port() << "\n";
    }
    std::printf("folder: %s\n\n", dir.c_str());

    bool ok = true;
    try {
        // 1. The first sync into an empty data folder.
        RunResult first = run_child(dir, {"sync"}, dir / "sync1.err", o.timeout_s);
        std::size_t asked1 = sim.request_count();
        save_lines(first, dir / "sync1.out");
        std::printf("first sync (empty data folder): %.2f s wall\n", first.wall);
        ok = report_run("first sync", first, o);
        // A failed run has no speed worth showing, and nothing to re-sync.
        if (!ok) throw std::runtime_error("the first sync failed; no figures");
        std::printf("  speed: %.0f vouchers/s  (target >= 10000/s)\n", static_cast<double>(vouchers) / first.wall);
        std::printf("  runner peak memory: %.1f MB  (target <= 400 MB)\n", static_cast<double>(first.peak_kb) / 1024);
        std::printf("  data folder after it: %.1f MB\n", static_cast<double>(folder_bytes(dir / "data")) / 1e6);
        replay(sim, asked1);
        std::printf("\n");

        // 2. Again, with nothing changed in Tally; the first of these is shown
        // in full, the others only by their times.
        std::vector<double> walls;
        for (int k = 1; k <= o.resyncs; ++k) {
            sim.clear_requests();
            std::string tag = "sync" + std::to_string(k + 1);
            RunResult again = run_child(dir, {"sync"}, dir / (tag + ".err"), o.timeout_s);
            save_lines(again, dir / (tag + ".out"));
            walls.push_back(again.wall);
            if (k == 1) {
                std::printf("no-change re-sync: %.2f s wall\n", again.wall);
                ok = report_run("no-change re-sync", again, o) && ok;
                std::printf("  runner peak memory: %.1f MB; requests to Tally: %zu\n",
                            static_cast<double>(again.peak_kb) / 1024, sim.request_count());
                replay(sim, sim.request_count());
            } else {
                bool fine = WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0 && !again.timed_out;
                if (!fine) ok = report_run("no-change re-sync", again, o) && ok;
            }
        }
        std::vector<double> sorted = walls;
        std::sort(sorted.begin(), sorted.end());
        std::string each;
        for (double w : walls) each += (each.empty() ? "" : ", ") + util::fixed(w, 2);
        std::printf("  no-change re-sync over %zu runs: %s s; median %.2f s  (target < 2 s)\n", walls.size(),
                    each.c_str(), sorted[sorted.size() / 2]);
    } catch (const std::exception& e) {
        std::printf("bench_sync: %s\n", e.what());
        ok = false;
    }

    sim.stop();
    if (o.keep) {
        std::printf("\nkept: %s (syncN.out/.err per run, data/)\n", dir.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return ok ? 0 : 1;
}
#else
int main() {
    std::puts("bench_sync needs the tests built (KIVO_TESTS=ON)");
    return 0;
}
#endif
