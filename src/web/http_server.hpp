#pragma once
// The local HTTP/1.1 server: our own small socket layer, keep-alive, replies
// with an exact Content-Length.
//
// Every reply carries a status line with its standard reason phrase, the
// server identification and date headers, then the headers the route writes
// ("Content-Type", "Content-Length", "Cache-Control: no-store" for `send`),
// and a "Connection" header only when the server closes the connection
// ("close") or keeps an HTTP/1.0 one open, as its client asked
// ("keep-alive").
//
// Threads: `serve_forever` runs one loop on the calling thread that accepts
// connections and waits on every connection that has no request in progress
// (a new one, or a kept-alive one between requests); such a connection costs
// a socket and no thread. Once a connection holds a complete request head it
// is served on a thread of its own, detached, until its reply is written;
// the thread then waits up to `next_request_wait` for the next request on
// the same connection (a client that keeps its connection busy is served
// without a hand-over), and otherwise the connection goes back to the loop,
// its idle and head deadlines still counted from its last reply and from the
// first byte of its next head. At most `max_connections` are open at once:
// past that, new connections wait in the listen queue, except that the loop
// closes the connection that has waited longest without a complete head to
// take one waiting in the queue, so that sockets that send nothing cannot
// keep others out. A connection that sends no complete head within
// `head_timeout`, or stays idle between requests past `idle_timeout`, is
// closed. `stop` (tests and benches) closes the listener, shuts every open
// connection down and waits until their threads have ended. A handler may run
// on several connection threads at once: it must guard its own state.
//
// The body is read before the handler runs: a body that ends before its
// length is refused with 400, one that comes slower than `body_pace` with
// 408, and the handler never sees the request.
//
// Client disconnects (reset, broken pipe, aborted, timed out) end the
// connection without a word; any other error that escapes a handler is
// printed with the client address on standard error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.hpp"
#include "util/json.hpp"
#include "web/http_parse.hpp"

namespace zandrel::web {

// The largest request body the server will hold: above it the reply is 413,
// whether the body is announced by Content-Length or sent in chunks.
inline constexpr uint64_t kMaxBody = 25ull * 1024 * 1024;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// A request body above kMaxBody. The connection is closed after the reply.
struct PayloadTooLarge : std::runtime_error {
    PayloadTooLarge() : std::runtime_error("Request body is too large (the limit is 25 MB)") {}
};

// The standard reason phrase of a status code ("OK", "Not Found", ...).
std::string_view reason_phrase(int code);
// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date();

// How long a request body may take: `grace` from the end of its head, and
// one second more for every `min_rate` bytes that have come. A sender that
// trickles a byte now and then falls behind and is cut off, while a large
// body that keeps coming at a modest pace has all the time it needs.
struct BodyPace {
    std::chrono::milliseconds grace{10000};
    uint64_t min_rate = 1024;  // bytes per second
};

// One socket, read through a buffer. A read that waits longer than the
// socket's receive time-out, or past the pace set for it, throws
// std::system_error(ETIMEDOUT).
class Connection : public ByteSource {
public:
    explicit Connection(platform::Socket fd) : fd_(fd) {}
    platform::Socket fd() const { return fd_; }
    // From now on reads wait no longer than `pace` allows (counted from this
    // call and from the bytes received after it); `unpaced` ends that.
    void pace_reads(const BodyPace& pace);
    void unpaced() { paced_ = false; }
    // One line without its line end (LF or CR LF). Returns false at the end
    // of the stream before any byte. Throws std::length_error when the line
    // is longer than `limit`.
    bool read_line(std::string& line, size_t limit) override;
    // Up to n bytes appended to `out`; fewer only when the stream ends.
    size_t read_exact(std::string& out, size_t n) override;
    // Reads more bytes into the buffer; false at the end of the stream.
    bool fill();
    // Takes what has already arrived, without waiting: the number of bytes
    // added, -1 at the end of the stream or on an error.
    long fill_now();
    // Bytes received and not yet consumed.
    size_t pending() const { return buf_.size() - pos_; }
    std::string_view unread() const { return std::string_view(buf_).substr(pos_); }
    // Throws std::system_error on failure (EPIPE, ECONNRESET, ...).
    void write_all(std::string_view bytes);
    std::string& buffer() { return buf_; }
    size_t& buffer_pos() { return pos_; }

private:
    // Waits for bytes until the pace's deadline; throws ETIMEDOUT past it.
    void wait_for_paced_bytes();

    platform::Socket fd_;
    std::string buf_;
    size_t pos_ = 0;
    bool paced_ = false;
    BodyPace pace_{};
    std::chrono::steady_clock::time_point paced_since_{};
    uint64_t paced_bytes_ = 0;
};

struct Peer {
    std::string host;
    int port = 0;
};

// One request on a connection and the means to answer it.
class Exchange {
public:
    Exchange(Connection& conn, RequestHead head, Peer peer, std::string server_name)
        : conn_(conn), head_(std::move(head)), peer_(std::move(peer)), server_name_(std::move(server_name)) {}

    const RequestHead& request() const { return head_; }
    const Peer& peer() const { return peer_; }
    std::string path() const { return head_.path(); }

    // The request body (see read_body), received in full before the
    // handler runs.
    const std::string& raw_body() { return body_; }
    // The server's own step before the handler: reads the body off the
    // connection at no less than `pace` (408 when the sender falls behind).
    BodyOutcome receive_body(const BodyPace& pace);

    // Writes one complete reply with the three headers Content-Type,
    // Content-Length and Cache-Control "no-store".
    void send(int code, std::string_view body, std::string_view ctype = kJsonType);
    void send(int code, const Json& body);
    // Writes a reply with exactly the given headers (after the server's own)
    // and "Content-Length", for downloads that carry a file name.
    void send_with_headers(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body);
    bool replied() const { return replied_; }
    // Asks the server to close the connection after this reply; the reply
    // then carries "Connection: close".
    void close_after() { close_ = true; }
    bool closing() const { return close_; }

private:
    void write_reply(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body);

    Connection& conn_;
    RequestHead head_;
    Peer peer_;
    std::string server_name_;
    std::string body_;
    bool replied_ = false;
    bool close_ = false;
};

using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8765;           // 0: any free port (tests)
    std::string server_name = "Kivo-AI";
    int backlog = 1024;
    // Connections open at once; the rest wait in the listen queue.
    int max_connections = 256;
    // A complete request head must arrive within this time of the
    // connection's start (or of the first byte after a kept-alive reply).
    std::chrono::milliseconds head_timeout{10000};
    // A kept-alive connection that sends nothing for this long is closed.
    std::chrono::milliseconds idle_timeout{15000};
    // How long the thread that wrote a reply waits for the next request on
    // its connection before the connection goes back to the loop.
    std::chrono::milliseconds next_request_wait{1000};
    // Longest wait for the next bytes of a body, or for the client to take
    // the next bytes of a reply.
    std::chrono::milliseconds io_timeout{30000};
    // How long a whole body may take: a connection reading a body holds a
    // place and a thread, so a sender that trickles bytes is cut off (408)
    // instead of keeping others out.
    BodyPace body_pace{};
    // Runs on a request's head before its body is read. A check that refuses
    // (returns false) has sent its reply; the body is then never read and
    // the connection closes, so a refused sender cannot make the server take
    // in a large body.
    std::function<bool(Exchange&)> before_body{};  // none: every body is read
};

class HttpServer {
public:
    // Binds and listens; throws std::system_error (with the errno, e.g.
    // EADDRINUSE) when the address cannot be bound.
    HttpServer(ServerOptions opts, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound port (the real one when 0 was asked for).
    int port() const { return port_; }
    const std::string& host() const { return opts_.host; }

    // Accepts and waits on connections until `stop`; requests are handled on
    // threads of their own.
    void serve_forever();
    // Runs serve_forever on a background thread (tests, benches).
    void start();
    // Stops accepting, shuts open connections down and waits for their
    // threads. Safe to call more than once.
    void stop();
    // Number of connections open (waiting or being served).
    int active_connections() const { return active_.load(); }

private:
    struct Open {
        std::unique_ptr<Connection> conn;
        Peer peer;
        std::chrono::steady_clock::time_point since;     // waiting since
        std::chrono::steady_clock::time_point deadline;  // closed when passed
        bool started = false;                            // bytes of a head arrived
        size_t scanned = 0;                              // unread bytes with no head end
        bool served = false;                             // kept alive after a reply
        // Set by the serving thread: when its last reply was written, and
        // when the first byte of the next head came.
        std::chrono::steady_clock::time_point idle_from;
        std::chrono::steady_clock::time_point head_from;
    };
    using OpenPtr = std::shared_ptr<Open>;

    // What becomes of a connection after its requests were served.
    enum class After { keep, close, linger };
    // Serves the requests whose heads are complete.
    After serve_requests(Open& c);
    // After a kept-alive reply: waits up to `next_request_wait` (within the
    // idle and head deadlines) for a complete head. Returns whether one came;
    // `ended` is set when the client closed the connection.
    bool wait_next_request(Open& c, bool& ended);
    void run_requests(OpenPtr c);
    void close_open(Open& c, bool linger);
    void wake();

    ServerOptions opts_;
    Handler handler_;
    platform::Socket listen_fd_ = platform::kNoSocket;
    std::unique_ptr<platform::SocketWaker> waker_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> looping_{false};
    std::atomic<int> active_{0};
    std::mutex mu_;
    std::condition_variable idle_;
    std::set<platform::Socket> busy_fds_;           // connections being served
    std::vector<OpenPtr> returned_;    // served, back to the loop
    std::thread accept_thread_;
};

}  // namespace zandrel::web
