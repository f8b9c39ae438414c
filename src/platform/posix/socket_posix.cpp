/*
 * Carries TCP traffic over plain descriptors and turns failures into errno values. A listener from
 * listen_tcp does not block, so accept_connection can report an empty queue; the sockets it hands
 * out do block, within the time-outs set on them. receive and send_some wait up to that limit,
 * while receive_now and send_now return at once. A loop sleeps in wait_readable, and another
 * thread ends that sleep through a SocketWaker whose socket is in the same list.
 */
#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/socket.hpp"
#include "platform/socket_address.hpp"

namespace zandrel::platform {

namespace {

using detail::peer_of;

int fd_of(Socket s) { return static_cast<int>(s); }

// Splits into whole seconds and microseconds: 2500 ms gives 2 s and 500000 us. Zero stays zero,
// which the socket time-out options take as no limit.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

}  // namespace

Socket listen_tcp(const std::string& host, int port, int backlog, int& bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    // An empty host is passed as null, which together with AI_PASSIVE gives the wildcard address.
    // Of the results, only the first is used below.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        throw std::system_error(rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL, std::generic_category(),
                                "cannot resolve " + host + ": " + ::gai_strerror(rc));
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
    if (fd < 0) {
        // Kept at once, since the clean-up calls that follow may change errno.
        int e = errno;
        ::freeaddrinfo(res);
        throw std::system_error(e, std::generic_category(), "socket");
    }
    int one = 1;
    // Lets a restarted server bind while old connections linger in TIME_WAIT;
    // on Linux it does not let two servers listen on one port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
        int e = errno;
        ::close(fd);
        ::freeaddrinfo(res);
        throw std::system_error(e, std::generic_category(), "cannot listen on " + host + ":" + std::to_string(port));
    }
    ::freeaddrinfo(res);
    // The bound address is read back because port 0 lets the system choose; for a fixed port this
    // gives the same number.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string ignored;
    peer_of(ss, ignored, bound_port);
    return fd;
}

Socket accept_connection(Socket listener, std::chrono::milliseconds io_timeout, std::string& peer_host,
                         int& peer_port, int& err) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so without
    // SOCK_NONBLOCK here it blocks.
    int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return kNoSocket;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv = to_timeval(io_timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    peer_of(ss, peer_host, peer_port);
    return fd;
}

long receive(Socket s, char* buf, std::size_t n, int& err) {
    ssize_t r = ::recv(fd_of(s), buf, n, 0);
    if (r < 0) {
        // The receive time-out passed: the peer stopped sending.
        err = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
        return -1;
    }
    return static_cast<long>(r);
}

// MSG_DONTWAIT holds for this one call and leaves the socket blocking for receive. Nothing to read
// stays EAGAIN here, where receive reports ETIMEDOUT for the same errno after its wait.
long receive_now(Socket s, char* buf, std::size_t n, int& err) {
    ssize_t r = ::recv(fd_of(s), buf, n, MSG_DONTWAIT);
    if (r < 0) {
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
    return static_cast<long>(r);
}

// May take fewer than n bytes; the caller sends the rest from buf plus the returned count.
long send_some(Socket s, const char* buf, std::size_t n, int& err) {
    ssize_t r = ::send(fd_of(s), buf, n, MSG_NOSIGNAL);
    if (r < 0) {
        err = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
        return -1;
    }
    return static_cast<long>(r);
}

long send_now(Socket s, const char* buf, std::size_t n, int& err) {
    ssize_t r = ::send(fd_of(s), buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
        err = errno == EWOULDBLOCK ? EAGAIN : errno;
        return -1;
    }
    return static_cast<long>(r);
}

void shutdown_socket(Socket s, bool both) noexcept { ::shutdown(fd_of(s), both ? SHUT_RDWR : SHUT_WR); }

void close_socket(Socket s) noexcept {
    if (s != kNoSocket) ::close(fd_of(s));
}

// ETIMEDOUT belongs here because receive and send_some report a silent peer with it. EAGAIN does
// not: it only means nothing could be done now.
bool is_disconnect(int err) noexcept {
    return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT || err == ENOTCONN ||
           err == ESHUTDOWN;
}

int wait_readable(std::vector<SocketWait>& sockets, int timeout_ms, int& err) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    // poll passes over a negative descriptor, so the entries stay in step.
    for (auto& w : sockets) {
        w.ready = false;
        fds.push_back(pollfd{w.socket == kNoSocket ? -1 : fd_of(w.socket), POLLIN, 0});
    }
    int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if (r < 0) {
        err = errno;
        return -1;
    }
    // Any event counts, not only POLLIN: a hang-up or an error also marks the entry ready, so the
    // caller finds out on its next read.
    for (size_t i = 0; i < fds.size(); ++i) sockets[i].ready = fds[i].revents != 0;
    return r;
}

SocketWaker::SocketWaker() {
    // The eventfd holds a counter that wake adds 1 to, so three wakes before a drain make the loop
    // readable just once.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    socket_ = fd;
}

SocketWaker::~SocketWaker() { close_socket(socket_); }

void SocketWaker::wake() noexcept {
    uint64_t one = 1;
    ssize_t n = ::write(fd_of(socket_), &one, sizeof one);
    (void)n;  // a full counter wakes the loop as well
}

void SocketWaker::drain() noexcept {
    uint64_t v;
    // The first read takes the whole count and sets it to zero; the next fails with EAGAIN and
    // ends the loop. On a blocking descriptor it would hang here.
    while (::read(fd_of(socket_), &v, sizeof v) > 0) {
    }
}

}  // namespace zandrel::platform
#endif
