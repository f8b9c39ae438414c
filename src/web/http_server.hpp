#pragma once
// The local HTTP/1.1 server: our own small socket layer, one detached thread
// per connection, keep-alive, replies with an exact Content-Length.
//
// Every reply carries a status line with its standard reason phrase, the
// server identification and date headers, then the headers the route writes
// ("Content-Type", "Content-Length", "Cache-Control: no-store" for `send`),
// and never a "Connection" header unless the server closes the connection.
//
// Threads: `serve_forever` runs the accept loop on the calling thread; each
// connection gets its own thread, detached, that lives until the client goes
// away. `stop` (tests and benches) closes the listener, shuts every open
// connection down and waits until their threads have ended. A handler may run
// on several connection threads at once: it must guard its own state.
//
// Client disconnects (reset, broken pipe, aborted, timed out) end the
// connection's thread without a word; any other error that escapes a handler
// is printed with the client address on standard error.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// One socket, read through a buffer.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // One line without its line end (LF or CR LF). Returns false at the end
    // of the stream before any byte. Throws PayloadTooLarge-free
    // std::length_error when the line is longer than `limit`.
    bool read_line(std::string& line, size_t limit);
    // Up to n bytes appended to `out`; fewer only when the stream ends.
    size_t read_exact(std::string& out, size_t n);
    // Reads more bytes into the buffer; false at the end of the stream.
    bool fill();
    // Throws std::system_error on failure (EPIPE, ECONNRESET, ...).
    void write_all(std::string_view bytes);
    std::string& buffer() { return buf_; }
    size_t& buffer_pos() { return pos_; }

private:
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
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

    // The request body: chunked when Transfer-Encoding mentions "chunked"
    // (any letter case; Content-Length then ignored), else Content-Length
    // bytes (absent or empty: none, and nothing is read). Read at most once;
    // a second call returns the same bytes.
    // Throws ValidationError for a Content-Length or chunk size that is not a
    // number, PayloadTooLarge above kMaxBody.
    const std::string& raw_body();
    bool body_read() const { return body_read_; }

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
    bool body_read_ = false;
    bool replied_ = false;
    bool close_ = false;
};

using Handler = std::function<void(Exchange&)>;

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8765;           // 0: any free port (tests)
    std::string server_name = "Kivo-AI";
    int backlog = 128;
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

    // Accepts connections until `stop`; each on a thread of its own.
    void serve_forever();
    // Runs serve_forever on a background thread (tests, benches).
    void start();
    // Stops accepting, shuts open connections down and waits for their
    // threads. Safe to call more than once.
    void stop();
    // Number of connection threads still running.
    int active_connections() const { return active_.load(); }

private:
    void run_connection(int fd, Peer peer);

    ServerOptions opts_;
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::mutex mu_;
    std::condition_variable idle_;
    std::set<int> open_fds_;
    std::thread accept_thread_;
};

}  // namespace zandrel::web
