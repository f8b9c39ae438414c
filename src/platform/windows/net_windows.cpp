/*
 * Checks addresses and reachability through Winsock without sending any data of its own.
 * try_connect looks the host up and tries its addresses in turn under one deadline, closing each
 * socket again; resolves stops after the lookup. lookup and the two parse functions go through
 * winsock_ready first, so callers need no start-up call.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>

#include "platform/net.hpp"

namespace zandrel::platform {

namespace {

// Winsock is started once for the process (the HTTP server does the same).
bool winsock_ready() {
    // The first caller runs the start-up while others wait for it. The outcome is kept, so a
    // failed start is not tried again.
    static const bool ok = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

struct AddrList {
    addrinfo* list = nullptr;
    ~AddrList() {
        if (list) ::freeaddrinfo(list);
    }
};

bool lookup(const std::string& host, int port, AddrList& out) {
    if (!winsock_ready()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string service = std::to_string(port);
    return ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out.list) == 0 && out.list;
}

bool connect_one(const addrinfo* a, int wait_ms, bool& timed_out) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) return false;
    // A non-blocking connect returns at once with WSAEWOULDBLOCK, which lets select below limit
    // the wait.
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    bool open = false;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        open = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Winsock reports a refused connection in this set and not in the writable one; without it
        // a refusal would use up the whole wait and look like a timeout.
        FD_SET(s, &failed);
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == 0) timed_out = true;
        else if (n > 0) open = FD_ISSET(s, &writable) != 0;
    }
    ::closesocket(s);
    return open;
}

}  // namespace

bool parse_ipv4(const std::string& text, unsigned char out[4]) noexcept {
    return winsock_ready() && ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool parse_ipv6(const std::string& text, unsigned char out[16]) noexcept {
    return winsock_ready() && ::inet_pton(AF_INET6, text.c_str(), out) == 1;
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
        // What is left for this address: with a limit of 2 s and 1.5 s spent on the first, the
        // second gets about 500 ms. The lookup came before the deadline was set and does not
        // count.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (connect_one(a, static_cast<int>(left), timed_out)) return ConnectOutcome::Open;
    }
    // One address that timed out is enough for TimedOut, even if others were refused.
    return timed_out ? ConnectOutcome::TimedOut : ConnectOutcome::Failed;
}

}  // namespace zandrel::platform
#endif
