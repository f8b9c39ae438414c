#pragma once
// TCP sockets for the local HTTP server: what BSD sockets and Winsock do
// differently (the socket type, error codes, waiting on many sockets, waking
// a waiting loop from another thread, SIGPIPE) stays on this side of the seam.
//
// Errors are errno values of std::generic_category on both systems (Winsock's
// own codes are translated), so callers compare with ETIMEDOUT, EAGAIN, ...
// Any thread; a socket is used by one thread at a time, except that
// `shutdown_socket` may be called from another to end a blocked read.
// posix/ or windows/.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::platform {

// A descriptor on POSIX, a SOCKET on Windows (which fits in the same width).
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on host:port (port 0: any free one), non-blocking, not
// inherited by child processes, and not shared with another listener on the
// same port. `bound_port` receives the real port. Throws std::system_error
// (EADDRINUSE, EADDRNOTAVAIL, ...) when it cannot be bound.
Socket listen_tcp(const std::string& host, int port, int backlog, int& bound_port);

// One connection from the listener's queue, as a blocking socket with no
// Nagle delay, reads and writes bounded by `io_timeout`, not inherited.
// kNoSocket when there is none, with `err` set (EAGAIN: the queue is empty).
Socket accept_connection(Socket listener, std::chrono::milliseconds io_timeout, std::string& peer_host,
                         int& peer_port, int& err);

// Bytes read: >0, 0 at the end of the stream, -1 with `err` set (ETIMEDOUT
// when the receive time-out passed).
long receive(Socket s, char* buf, std::size_t n, int& err);
// The same without waiting: -1 with EAGAIN when nothing has arrived.
long receive_now(Socket s, char* buf, std::size_t n, int& err);
// Bytes written: >0, or -1 with `err` set (ETIMEDOUT when the peer stopped
// taking them). A closed peer is an error (EPIPE), never a signal.
long send_some(Socket s, const char* buf, std::size_t n, int& err);
// The same without waiting: what the socket takes now, -1 with EAGAIN when
// it takes nothing.
long send_now(Socket s, const char* buf, std::size_t n, int& err);

// Ends the write side (`both`: reading too); a thread blocked in `receive`
// then returns. Errors are ignored.
void shutdown_socket(Socket s, bool both) noexcept;
void close_socket(Socket s) noexcept;

// The error means the peer went away (reset, broken pipe, aborted, timed out,
// not connected, shut down): not worth reporting.
bool is_disconnect(int err) noexcept;

// Waits at most `timeout_ms` until some of the sockets can be read (or have
// closed or failed); entries with kNoSocket are passed over. Returns how many
// are ready (their `ready` set), 0 when the time ran out, -1 with `err` set.
struct SocketWait {
    Socket socket = kNoSocket;
    bool ready = false;
};
int wait_readable(std::vector<SocketWait>& sockets, int timeout_ms, int& err);

// Wakes a loop that waits in `wait_readable` from any thread: the loop waits
// on `socket()` as well, and `drain`s it once it became readable.
// Linux: an eventfd. Windows: a loopback datagram socket sending to itself.
class SocketWaker {
public:
    // Throws std::system_error when it cannot be made.
    SocketWaker();
    ~SocketWaker();
    SocketWaker(const SocketWaker&) = delete;
    SocketWaker& operator=(const SocketWaker&) = delete;

    Socket socket() const { return socket_; }
    void wake() noexcept;
    void drain() noexcept;

private:
    Socket socket_ = kNoSocket;
};

}  // namespace zandrel::platform
