/*
 * Tests whether a host can be reached over TCP, and parses numeric addresses. try_connect resolves
 * the name through lookup, then hands the addresses one by one to connect_one until one opens, all
 * under a single deadline. The probe socket is closed again before the answer goes back, so the
 * caller gets an outcome and no connection.
 */
#ifndef _WIN32
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace zandrel::platform {

namespace {

// Owns the getaddrinfo result, so the list is freed on each return path, the early ones in
// try_connect among them.
struct AddrList {
    addrinfo* list = nullptr;
    ~AddrList() {
        if (list) freeaddrinfo(list);
    }
};

bool lookup(const std::string& host, int port, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string service = std::to_string(port);
    return getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list) == 0 && out.list;
}

// One address: true (open), false (failed); `timed_out` set when the wait ran out.
bool connect_one(const addrinfo* a, int wait_ms, bool& timed_out) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return false;
    // Non-blocking, so connect returns at once and poll can bound the wait by wait_ms.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool open = false;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do n = ::poll(&p, 1, wait_ms);
        while (n < 0 && errno == EINTR);
        if (n == 0) {
            timed_out = true;
        } else if (n > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means that the attempt has ended: a refused connection wakes poll as
            // well, and SO_ERROR tells the two apart.
            open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return open;
}

}  // namespace

bool parse_ipv4(const std::string& text, unsigned char out[4]) noexcept {
    return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool parse_ipv6(const std::string& text, unsigned char out[16]) noexcept {
    return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool resolves(const std::string& host, int port) noexcept {
    AddrList addrs;
    return lookup(host, port, addrs);
}

ConnectOutcome try_connect(const std::string& host, int port, double timeout_s) noexcept {
    AddrList addrs;
    if (!lookup(host, port, addrs)) return ConnectOutcome::Failed;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    bool timed_out = false;
    for (const addrinfo* a = addrs.list; a; a = a->ai_next) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Each address gets what is left: with 2 s given and 1.5 s spent, the next may take 500
        // ms. Under one millisecond is cut to 0 and counts as timed out.
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (connect_one(a, static_cast<int>(left), timed_out)) return ConnectOutcome::Open;
    }
    return timed_out ? ConnectOutcome::TimedOut : ConnectOutcome::Failed;
}

}  // namespace zandrel::platform
#endif
