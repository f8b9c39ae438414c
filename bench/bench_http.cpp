// The local web server under load, beside nginx on the same files in the same
// run: keep-alive clients over loopback send GETs through the real request
// handler (safety checks, dispatch, reply). For each scenario it prints the
// requests per second and the 99th percentile of the time to a whole reply,
// for this server and for nginx (with `worker_processes auto`, started by the
// bench on a free port when /usr/sbin/nginx is installed), and their ratio.
// The two are measured one after the other, twice each, alternating, so that
// a busy machine weighs on both alike; the better of each pair is shown.
//
// Scenarios: the question page (the real web/index.html when it is found),
// the style sheet, a small JSON answer (the kept-answer look-up that finds
// nothing: nginx answers the same bytes from its configuration), the
// question page again with a new connection for every request (no
// keep-alive: the client asks to close, reads the reply and closes), and
// /api/status over three company copies (this server only: it asks Tally,
// here a closed port, whether it answers), whose rate is shown beside the
// small JSON answer's. Then an HTTP/1.0 client that asks to keep its
// connection.
//
//   bench_http [requests per scenario, default 100000] [clients, default 50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "store/db.hpp"
#include "util/source_dir.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace zandrel;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct ClientResult {
    long errors = 0;
    std::vector<float> micros;  // time to each whole reply
};

// Reads one reply whole off `fd` (framed by its Content-Length), leaving
// what follows it in `buf`, its head in `head` when asked; false when the
// connection ended first.
bool read_reply(int fd, std::string& buf, int& status, std::string* head = nullptr) {
    char tmp[65536];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
        if (got <= 0) return false;
        buf.append(tmp, static_cast<size_t>(got));
    }
    status = std::atoi(buf.c_str() + 9);
    size_t cl = buf.find("Content-Length: ");
    size_t len = cl < head_end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
    while (buf.size() < head_end + 4 + len) {
        ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
        if (got <= 0) return false;
        buf.append(tmp, static_cast<size_t>(got));
    }
    if (head) *head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4 + len);
    return true;
}

// One client: sends `n` requests one after the other, reading each reply
// whole, on one kept-alive connection or (`keep_alive` false) on a new
// connection each, the time to a reply counting the connection's set-up.
ClientResult client(int port, const std::string& target, int expect, long n, bool keep_alive) {
    ClientResult out;
    out.micros.reserve(static_cast<size_t>(n));
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    std::string buf;
    int fd = -1;
    for (long i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (fd < 0) {
            fd = connect_to(port);
            buf.clear();
        }
        int status = 0;
        bool answered = fd >= 0 &&
                        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
                        read_reply(fd, buf, status);
        if (!answered || !keep_alive) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        if (!answered && keep_alive) {
            out.errors += n - i;  // a kept connection lost: the client stops
            break;
        }
        if (status != expect) ++out.errors;
        else out.micros.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
    }
    if (fd >= 0) ::close(fd);
    return out;
}

struct Run {
    double per_second = 0;
    double p99_ms = 0;
    long errors = 0;
};

Run load(int port, const std::string& target, int expect, long total, int clients, bool keep_alive) {
    std::vector<ClientResult> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
        long n = total / clients + (c < total % clients ? 1 : 0);
        threads.emplace_back([&, c, n] { results[static_cast<size_t>(c)] = client(port, target, expect, n, keep_alive); });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Run r;
    std::vector<float> all;
    for (auto& cr : results) {
        r.errors += cr.errors;
        all.insert(all.end(), cr.micros.begin(), cr.micros.end());
    }
    r.per_second = static_cast<double>(all.size()) / secs;
    if (!all.empty()) {
        auto at = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
        std::nth_element(all.begin(), at, all.end());
        r.p99_ms = *at / 1000.0;
    }
    return r;
}

// nginx on the same web folder, its own configuration and logs in `dir`.
struct Nginx {
    pid_t pid = -1;
    int port = 0;

    static std::optional<Nginx> start(const fs::path& dir, const fs::path& web, const std::string& json_404) {
        const char* exe = "/usr/sbin/nginx";
        if (!fs::exists(exe)) return std::nullopt;
        Nginx n;
        n.port = free_port();
        fs::create_directories(dir / "logs");
        std::string body;
        for (char c : json_404) body += c == '\'' ? std::string("\\'") : std::string(1, c);
        std::ofstream(dir / "nginx.conf")
            << "worker_processes auto;\n"
            << "pid " << (dir / "nginx.pid").string() << ";\n"
            << "error_log " << (dir / "logs" / "error.log").string() << ";\n"
            << "events { worker_connections 4096; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
            << "  keepalive_requests 100000000;\n  keepalive_timeout 60;\n"
            << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
            << "  types { text/html html; text/css css; }\n"
            << "  server {\n    listen 127.0.0.1:" << n.port << ";\n    root " << web.string() << ";\n"
            << "    location = / { try_files /index.html =404; }\n"
            << "    location = /api/result/abcdef0123 { default_type application/json; return 404 '" << body
            << "'; }\n  }\n}\n";
        std::string conf = (dir / "nginx.conf").string();
        std::vector<std::string> args = {exe, "-p", dir.string(), "-c", conf, "-g", "daemon off;"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&n.pid, exe, nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
        for (int i = 0; i < 100; ++i) {
            int fd = connect_to(n.port);
            if (fd >= 0) {
                ::close(fd);
                return n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        n.stop();
        return std::nullopt;
    }
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGQUIT);  // graceful: the master ends its workers
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
    }
};

// An HTTP/1.0 client that asks to keep its connection: the reply says so,
// and a second request on the same connection is answered.
void http10_keep_alive(int port) {
    int fd = connect_to(port);
    if (fd < 0) return;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /api/result/abcdef0123 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    auto one = [&](std::string& head) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
        std::string buf;
        int status = 0;
        return read_reply(fd, buf, status, &head);
    };
    std::string head1, head2;
    bool first = one(head1);
    bool second = first && one(head2);
    ::close(fd);
    std::printf("HTTP/1.0 with Connection: Keep-Alive: reply %s \"Connection: keep-alive\"; second request on the "
                "connection %s\n",
                head1.find("Connection: keep-alive") != std::string::npos ? "carries" : "LACKS",
                second ? "answered" : "NOT answered");
}

}  // namespace

int main(int argc, char** argv) {
    long total = argc > 1 ? std::atol(argv[1]) : 100000;
    int clients = argc > 2 ? std::atoi(argv[2]) : 50;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    fs::path base = fs::temp_directory_path() / ("kivo-bench-http-" + std::to_string(::getpid()));
    fs::create_directories(base / "web");
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The real question page when the source tree is at hand, else a page of its size.
    fs::path page = util::build_source_dir() / "web" / "index.html";
    if (fs::exists(page)) fs::copy_file(page, base / "web" / "index.html");
    else std::ofstream(base / "web" / "index.html") << std::string(28800, 'x');
    std::ofstream(base / "web" / "app.css") << std::string(6000, 'x');
    std::ofstream(base / "config.ini") << "[tally]\nport = " << free_port() << "\n[server]\nport = 8765\n";
    config::set_base_dir(base);
    {
        config::Config cfg(base / "config.ini", [](const std::string&) {});
        web::App app(cfg, [](const std::string&) {});
        web::Routes routes(app, web::RouteOptions{base / "web", base / "data"});
        // Three company copies for the status record to report.
        for (const char* name : {"Acme Traders", "Shah & Sons", "Patel Stores"}) {
            store::Db db = store::connect(name);
            store::set_meta(db, "company", name);
            store::set_meta(db, "last_sync", "2026-12-01 10:00:00");
            store::commit(db);
        }
        // Set up as the program sets up its server.
        web::ServerOptions options{"127.0.0.1", 0, "Kivo-AI/bench", 128};
        options.quick = web::Routes::quick;
        web::HttpServer server(options, routes.handler());
        routes.set_bound("127.0.0.1", server.port());
        server.start();

        // The exact JSON this server answers for a kept answer it does not hold,
        // so nginx sends the same bytes.
        std::string json_404;
        {
            int fd = connect_to(server.port());
            std::string req = "GET /api/result/abcdef0123 HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string buf;
            char tmp[4096];
            ssize_t got;
            while ((got = ::recv(fd, tmp, sizeof tmp, 0)) > 0) buf.append(tmp, static_cast<size_t>(got));
            ::close(fd);
            size_t end = buf.find("\r\n\r\n");
            json_404 = end == std::string::npos ? "{}" : buf.substr(end + 4);
        }
        std::optional<Nginx> nginx = Nginx::start(base / "nginx", base / "web", json_404);

        std::printf("bench_http: %ld requests per scenario, %d clients, loopback; %u cores; load average %s\n",
                    total, clients, std::thread::hardware_concurrency(), load_average().c_str());
        std::printf("nginx: %s\n", nginx ? "/usr/sbin/nginx, worker_processes auto" : "not installed (figures of this server only)");
        std::printf("Measured side by side, alternating, best of two each; other work on the machine weighs on both.\n\n");
        std::printf("%-32s %12s %9s %12s %9s %9s %9s\n", "scenario", "Kivo req/s", "p99 ms", "nginx req/s", "p99 ms",
                    "ratio", "p99 x");
        struct Scenario {
            const char* name;
            const char* target;
            int expect;
            bool nginx;
            bool keep_alive = true;
            long share = 1;  // of `total`
        };
        const Scenario scenarios[] = {
            {"question page (index.html)", "/", 200, true},
            {"style sheet (6 KB file)", "/app.css?v=1", 200, true},
            {"small JSON (kept answer, 404)", "/api/result/abcdef0123", 404, true},
            // A quarter of the requests: each leaves a socket in TIME_WAIT.
            {"question page, no keep-alive", "/", 200, true, false, 4},
            {"/api/status (Tally not there)", "/api/status", 200, false},
        };
        double small_json = 0;
        auto best = [](const Run& a, const Run& b) {
            Run r = a.per_second >= b.per_second ? a : b;
            r.p99_ms = std::min(a.p99_ms, b.p99_ms);
            r.errors = a.errors + b.errors;
            return r;
        };
        for (const auto& s : scenarios) {
            const bool both = s.nginx && nginx;
            const long n = total / s.share;
            auto run = [&](int port, long count) { return load(port, s.target, s.expect, count, clients, s.keep_alive); };
            run(server.port(), n / 10);  // warm-up
            if (both) run(nginx->port, n / 10);
            long before = rss_kb();
            Run mine = run(server.port(), n);
            Run theirs;
            if (both) theirs = run(nginx->port, n);
            mine = best(mine, run(server.port(), n));
            if (both) theirs = best(theirs, run(nginx->port, n));
            long after = rss_kb();
            if (std::string_view(s.target) == "/api/result/abcdef0123") small_json = mine.per_second;
            if (both)
                std::printf("%-32s %12.0f %9.2f %12.0f %9.2f %9.2f %9.2f\n", s.name, mine.per_second, mine.p99_ms,
                            theirs.per_second, theirs.p99_ms, mine.per_second / theirs.per_second,
                            mine.p99_ms / std::max(theirs.p99_ms, 1e-3));
            else
                std::printf("%-32s %12.0f %9.2f %12s %9s %9s %9s\n", s.name, mine.per_second, mine.p99_ms, "-", "-",
                            "-", "-");
            if (std::string_view(s.target) == "/api/status" && small_json > 0)
                std::printf("    beside this server's small JSON answer: %.2f of its rate (target at least 0.5)\n",
                            mine.per_second / small_json);
            if (mine.errors || theirs.errors)
                std::printf("    errors: Kivo %ld, nginx %ld\n", mine.errors, theirs.errors);
            std::printf("    RSS of this process %ld kB -> %ld kB\n", before, after);
        }
        std::printf("\ntargets: req/s ratio at least 0.5 with keep-alive and 0.7 without, p99 within 2x of nginx\n\n");
        http10_keep_alive(server.port());
        if (nginx) nginx->stop();
        server.stop();
    }
    fs::remove_all(base);
    return 0;
}
