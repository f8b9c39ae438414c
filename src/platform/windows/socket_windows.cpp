/*
 * Carries the program's sockets on Winsock: a non-blocking listener, accepted connections that
 * block up to a time-out, and a datagram socket connected to itself whose waiting byte makes it
 * readable. Winsock is started by listen_tcp and by the SocketWaker constructor, so one of them
 * has to run before the other calls. Failures while setting up are thrown as std::system_error;
 * the later calls return -1 or kNoSocket and leave an errno value in err, which keeps its old
 * content on success.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/socket.hpp"
#include "platform/socket_address.hpp"

namespace zandrel::platform {

namespace {

using detail::peer_of;

// Winsock is started once for the process and never stopped: the server may
// run until the process ends.
void start_winsock() {
    // The static makes one thread run the start while others wait. A failed code is kept too, so
    // later calls throw it again without a new try.
    static const int rc = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error itself and does not set WSAGetLastError, so the code goes into
    // the text and the errno is plain EIO.
    if (rc != 0) throw std::system_error(EIO, std::generic_category(), "WSAStartup failed (" + std::to_string(rc) + ")");
}

SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s); }

// Winsock's error as the errno value the callers compare with.
int errno_of(int wsa) {
    // Codes outside this list become EIO, which is_disconnect does not count as a lost connection.
    switch (wsa) {
        case WSAEWOULDBLOCK: return EAGAIN;
        case WSAEINTR: return EINTR;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAENETRESET: return ECONNRESET;
        case WSAENOTCONN: return ENOTCONN;
        case WSAESHUTDOWN: return EPIPE;
        case WSAEMFILE: return EMFILE;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAEACCES: return EACCES;
        case WSAEINVAL: return EINVAL;
        case WSAENOTSOCK: return EBADF;
        case WSA_NOT_ENOUGH_MEMORY: return ENOMEM;
        default: return EIO;
    }
}

// Call it before any clean-up such as closesocket, which may replace the thread's last error.
int last_error() { return errno_of(::WSAGetLastError()); }

void set_blocking(SOCKET s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
}

}  // namespace

// Port 0 lets the system choose, and bound_port then tells which port it was. An empty host
// listens on the wildcard address, through AI_PASSIVE and the null name. Only the first resolved
// address is tried. The caller owns the returned socket.
Socket listen_tcp(const std::string& host, int port, int backlog, int& bound_port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw std::system_error(EADDRNOTAVAIL, std::generic_category(), "cannot resolve " + host);
    SOCKET s = ::WSASocketW(res->ai_family, res->ai_socktype, res->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        int e = last_error();
        ::freeaddrinfo(res);
        throw std::system_error(e, std::generic_category(), "socket");
    }
    // On Windows SO_REUSEADDR would let another program take the port from
    // under the server; the exclusive use keeps it ours.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0 || ::listen(s, backlog) != 0) {
        int e = last_error();
        ::closesocket(s);
        ::freeaddrinfo(res);
        throw std::system_error(e, std::generic_category(), "cannot listen on " + host + ":" + std::to_string(port));
    }
    ::freeaddrinfo(res);
    // With no connection waiting, accept_connection then returns at once with EAGAIN.
    set_blocking(s, false);
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string ignored;
    peer_of(ss, ignored, bound_port);
    return static_cast<Socket>(s);
}

Socket accept_connection(Socket listener, std::chrono::milliseconds io_timeout, std::string& peer_host,
                         int& peer_port, int& err) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(sock_of(listener), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s == INVALID_SOCKET) {
        err = last_error();
        return kNoSocket;
    }
    // An accepted socket takes the listener's non-blocking mode on Windows;
    // connections are read by blocking calls bounded by their time-outs.
    set_blocking(s, true);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // Winsock takes these time-outs as milliseconds in a DWORD, not as a timeval; 0 means waiting
    // without limit.
    DWORD ms = static_cast<DWORD>(io_timeout.count());
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    peer_of(ss, peer_host, peer_port);
    return static_cast<Socket>(s);
}

// Returns the bytes read, 0 when the peer has ended its sending, or -1 with err set.
long receive(Socket s, char* buf, std::size_t n, int& err) {
    // Winsock counts in int, so one call is capped at 1 GiB; a bigger n is served in part.
    int r = ::recv(sock_of(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (r == SOCKET_ERROR) {
        err = last_error();
        if (err == EAGAIN) err = ETIMEDOUT;
        return -1;
    }
    return r;
}

long receive_now(Socket s, char* buf, std::size_t n, int& err) {
    // Winsock has no per-call MSG_DONTWAIT: ask whether bytes wait first.
    WSAPOLLFD p{sock_of(s), POLLRDNORM, 0};
    int ready = ::WSAPoll(&p, 1, 0);
    if (ready < 0) {
        err = last_error();
        return -1;
    }
    if (ready == 0) {
        err = EAGAIN;
        return -1;
    }
    // The poll also answers for a closed or broken connection; the read then returns 0 or the
    // error without waiting.
    return receive(s, buf, n, err);
}

// May take fewer than n bytes, so the caller goes on from the returned count.
long send_some(Socket s, const char* buf, std::size_t n, int& err) {
    int r = ::send(sock_of(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    if (r == SOCKET_ERROR) {
        err = last_error();
        if (err == EAGAIN) err = ETIMEDOUT;
        return -1;
    }
    return r;
}

long send_now(Socket s, const char* buf, std::size_t n, int& err) {
    // Winsock has no per-call MSG_DONTWAIT: the socket is non-blocking for
    // this one call.
    set_blocking(sock_of(s), false);
    int r = ::send(sock_of(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
    // Read before the mode is set back, as that call could replace the error. EAGAIN stays EAGAIN
    // here, unlike in send_some.
    if (r == SOCKET_ERROR) err = last_error();
    set_blocking(sock_of(s), true);
    return r == SOCKET_ERROR ? -1 : r;
}

// With both false only the sending side ends: the peer sees the end of the stream and can still be
// read from.
void shutdown_socket(Socket s, bool both) noexcept { ::shutdown(sock_of(s), both ? SD_BOTH : SD_SEND); }

void close_socket(Socket s) noexcept {
    if (s != kNoSocket) ::closesocket(sock_of(s));
}

bool is_disconnect(int err) noexcept {
    // ETIMEDOUT is in the list, so a time-out reported by receive or send_some counts as a lost
    // connection; EAGAIN does not.
    return err == EPIPE || err == ECONNRESET || err == ECONNABORTED || err == ETIMEDOUT || err == ENOTCONN;
}

int wait_readable(std::vector<SocketWait>& sockets, int timeout_ms, int& err) {
    // WSAPoll takes sockets only, all valid: the unused entries are left out
    // and the answers mapped back.
    std::vector<WSAPOLLFD> fds;
    // index[k] is the place in sockets of fds[k]: for {A, none, B} it holds {0, 2}, so the answer
    // in fds[1] goes to sockets[2].
    std::vector<size_t> index;
    fds.reserve(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        sockets[i].ready = false;
        if (sockets[i].socket == kNoSocket) continue;
        fds.push_back(WSAPOLLFD{sock_of(sockets[i].socket), POLLRDNORM, 0});
        index.push_back(i);
    }
    // WSAPoll refuses an empty list, so the time-out is slept instead; a negative one, endless for
    // WSAPoll, returns at once here.
    if (fds.empty()) {
        ::Sleep(static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
        return 0;
    }
    int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    if (r == SOCKET_ERROR) {
        err = last_error();
        return -1;
    }
    // Hang-ups and errors count as ready too, so that the caller's next read meets them.
    for (size_t k = 0; k < fds.size(); ++k) sockets[index[k]].ready = fds[k].revents != 0;
    return r;
}

SocketWaker::SocketWaker() {
    start_winsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw std::system_error(last_error(), std::generic_category(), "waker socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick; getsockname then writes the real port into a, which connect
    // needs.
    a.sin_port = 0;
    int len = sizeof a;
    // Bound to the loopback and connected to itself: only this socket can
    // send to it, so nothing from outside wakes the loop.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = last_error();
        ::closesocket(s);
        throw std::system_error(e, std::generic_category(), "waker socket");
    }
    // Lets drain stop at an empty queue and keeps wake from blocking on a full one.
    set_blocking(s, false);
    socket_ = static_cast<Socket>(s);
}

SocketWaker::~SocketWaker() { close_socket(socket_); }

void SocketWaker::wake() noexcept {
    char one = 1;
    ::send(sock_of(socket_), &one, 1, 0);  // a full buffer wakes the loop as well
}

// Each wake leaves its own one-byte datagram, and all that are queued are taken here; otherwise
// the socket would stay readable.
void SocketWaker::drain() noexcept {
    char buf[64];
    while (::recv(sock_of(socket_), buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace zandrel::platform
#endif
