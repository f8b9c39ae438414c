// The local web server under load: 50 keep-alive clients over loopback send
// cheap GETs through the real request handler (safety checks, dispatch,
// reply). Prints requests per second, errors and the memory before and after.
//
//   bench_http [requests per scenario, default 100000] [clients, default 50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

namespace fs = std::filesystem;
using namespace zandrel;

namespace {

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int closed_port() {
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

// One keep-alive client: sends `n` requests one after the other, reading
// each reply whole. Returns the number of replies with the wrong status.
long client(int port, const std::string& target, int expect, long n) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return n;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string buf;
    char tmp[16384];
    long errors = 0;
    for (long i = 0; i < n; ++i) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return errors + n - i;
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
            if (got <= 0) return errors + n - i;
            buf.append(tmp, static_cast<size_t>(got));
        }
        int status = std::atoi(buf.c_str() + 9);
        size_t cl = buf.find("Content-Length: ");
        size_t len = cl < head_end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
        while (buf.size() < head_end + 4 + len) {
            ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
            if (got <= 0) return errors + n - i;
            buf.append(tmp, static_cast<size_t>(got));
        }
        buf.erase(0, head_end + 4 + len);
        if (status != expect) ++errors;
    }
    ::close(fd);
    return errors;
}

struct Run {
    double seconds;
    long errors;
};

Run load(int port, const std::string& target, int expect, long total, int clients) {
    std::atomic<long> errors{0};
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
        long n = total / clients + (c < total % clients ? 1 : 0);
        threads.emplace_back([&, n] { errors += client(port, target, expect, n); });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {secs, errors.load()};
}

}  // namespace

int main(int argc, char** argv) {
    long total = argc > 1 ? std::atol(argv[1]) : 100000;
    int clients = argc > 2 ? std::atoi(argv[2]) : 50;

    fs::path base = fs::temp_directory_path() / ("kivo-bench-http-" + std::to_string(::getpid()));
    fs::create_directories(base / "web");
    std::ofstream(base / "web" / "app.css") << std::string(6000, 'x');
    std::ofstream(base / "config.ini") << "[tally]\nport = " << closed_port() << "\n[server]\nport = 8765\n";
    config::set_base_dir(base);
    {
        config::Config cfg(base / "config.ini", [](const std::string&) {});
        web::App app(cfg, [](const std::string&) {});
        web::Routes routes(app, web::RouteOptions{base / "web", base / "data"});
        web::HttpServer server(web::ServerOptions{"127.0.0.1", 0, "Kivo-AI/bench", 128}, routes.handler());
        routes.set_bound("127.0.0.1", server.port());
        server.start();

        std::printf("bench_http: %ld requests per scenario, %d keep-alive clients, loopback\n", total, clients);
        struct Scenario {
            const char* name;
            const char* target;
            int expect;
        };
        const Scenario scenarios[] = {
            {"kept-answer look-up (JSON 404)", "/api/result/abcdef0123", 404},
            {"style sheet (6 KB file)", "/app.css?v=1", 200},
        };
        for (const auto& s : scenarios) {
            load(server.port(), s.target, s.expect, total / 10, clients);  // warm-up
            long before = rss_kb();
            Run r = load(server.port(), s.target, s.expect, total, clients);
            long after = rss_kb();
            std::printf("  %-34s %9.0f req/s  errors %ld  RSS %ld kB -> %ld kB (%+ld kB)\n", s.name,
                        total / r.seconds, r.errors, before, after, after - before);
        }
        server.stop();
    }
    fs::remove_all(base);
    return 0;
}
