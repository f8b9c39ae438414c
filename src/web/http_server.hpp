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
// Threads: `serve_forever` runs the loops (see ServerOptions::loops, one on
// the calling thread) that take connections from the one listening socket.
// Each loop keeps the connections it took and reads every one whose request
// has not all come (a new one, a kept-alive one between requests, one whose
// body is still on the way) without waiting on any of them; such a
// connection costs a socket and the bytes that came, never a thread. Once a connection holds a whole
// request (head and body), a thread of a pool sized to the machine (see
// WorkerPool) runs its handler and writes the reply, then serves the next
// request if it has come already, or comes within `next_request_wait`, and
// otherwise gives the connection back to the loop (a request that waits for
// a thread meanwhile gets one once it stalls, see WorkerPool). A slow sender
// therefore never holds a thread. A quick request (ServerOptions::quick)
// whose connection ends with its reply is answered by the loop itself,
// writing only what the socket takes at once; a pool thread writes the
// rest.
//
// The head goes to the pool as soon as it is whole: the `before_body` check
// runs on it there, and a body not yet whole goes back to the loop, which
// reads it as it comes. Memory for a body grows with the bytes that came,
// never with the length a sender announced. A body is read at no less than
// `body_pace` (slower: 408); one that ends before its length is refused with
// 400; the handler never sees either.
//
// At most `max_connections` are open at once over all loops: past that, new
// connections wait in the listen queue. When every place is taken, a loop
// closes one of its connections to take one from the queue: one kept alive
// with no request first; otherwise, once at least half the places (counted
// over all loops) hold requests that have not all come, its slowest sender
// of those (fewest bytes a second since
// its request began), so that slow heads and trickled bodies cannot keep
// others out. A connection that sends no complete head within
// `head_timeout`, or stays idle between requests past `idle_timeout`, is
// closed. `stop` (tests and benches) closes the listener, shuts every open
// connection down and waits until the pool's threads have ended. A handler
// may run on several threads at once: it must guard its own state.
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
#include <optional>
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
#include "web/worker_pool.hpp"

namespace zandrel::web {

// The largest request body the server will hold: above it the reply is 413,
// whether the body is announced by Content-Length or sent in chunks.
inline constexpr uint64_t kMaxBody = 25ull * 1024 * 1024;

// The most loops `ServerOptions::loops` 0 makes: a few keep the cores busy
// with short requests; more would wake for nothing on every connection.
inline constexpr int kMostLoops = 4;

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

// One socket and the bytes read from it that are not yet used. Reads never
// wait: the loop reads what has come when the socket is ready.
class Connection {
public:
    explicit Connection(platform::Socket fd) : fd_(fd) {}
    platform::Socket fd() const { return fd_; }
    // Takes what has already arrived, without waiting: the number of bytes
    // added, -1 at the end of the stream or on an error. Reads at most
    // `most` bytes.
    long fill_now(size_t most = 256 * 1024);
    // Bytes received and not yet consumed.
    size_t pending() const { return buf_.size() - pos_; }
    std::string_view unread() const { return std::string_view(buf_).substr(pos_); }
    void consume(size_t n) { pos_ += n; }
    // Memory the buffer holds.
    size_t capacity() const { return buf_.capacity(); }
    // Throws std::system_error on failure (EPIPE, ECONNRESET, ETIMEDOUT
    // when the client stopped taking the reply). While writes are deferred,
    // it writes what the socket takes at once and keeps the rest, in order,
    // for `flush`: the loop's thread never waits on a client.
    void write_all(std::string_view bytes);
    void defer_writes(bool on) { deferred_ = on; }
    // Whether deferred bytes wait to be written.
    bool has_unsent() const { return !unsent_.empty(); }
    // Writes the deferred bytes, waiting as write_all does.
    void flush();

private:
    platform::Socket fd_;
    std::string buf_;
    size_t pos_ = 0;
    bool deferred_ = false;
    std::string unsent_;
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
    // The server's own step before the handler: takes the body, whole in
    // the connection's buffer by now, off it (a refusal closes the
    // connection after its reply).
    BodyOutcome take_body();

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
    // its connection before the connection goes back to the loop: a client
    // that keeps its connection busy is served without a hand-over.
    std::chrono::milliseconds next_request_wait{2};
    // Longest wait for the next bytes of a body, or for the client to take
    // the next bytes of a reply.
    std::chrono::milliseconds io_timeout{30000};
    // How long a whole body may take: a connection reading a body holds a
    // place, so a sender that trickles bytes is cut off (408) instead of
    // keeping others out.
    BodyPace body_pace{};
    // The threads that run handlers (least 0: one per core).
    PoolSize pool{};
    // The loops that accept and read connections, each on a thread of its
    // own (0: one per core, at most kMostLoops).
    int loops = 0;
    // Runs on a request's head before its body is read. A check that refuses
    // (returns false) has sent its reply; the body is then never read and
    // the connection closes, so a refused sender cannot make the server take
    // in a large body.
    std::function<bool(Exchange&)> before_body{};  // none: every body is read
    // Whether a request is answered at once from what the program holds or
    // a small file (the web folder's pages and assets). Such a request with
    // no body whose connection ends with its reply is answered on the
    // loop's thread that read it: handing it to a pool thread would cost
    // more than the answer. Anything that may wait (reports, SQL, Tally, the
    // AI) must answer false.
    std::function<bool(const RequestHead&)> quick{};  // none: every request goes to the pool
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
    // Memory held by the buffers of connections whose request has not all
    // come, as of the loop's last turn.
    size_t bytes_held() const;

private:
    using Clock = std::chrono::steady_clock;
    // What becomes of a connection after its requests were served.
    enum class After { keep, close, linger };
    struct Loop;
    struct Open {
        std::unique_ptr<Connection> conn;
        Loop* home = nullptr;  // the loop that accepted it
        Peer peer;
        std::chrono::steady_clock::time_point since;     // waiting since
        std::chrono::steady_clock::time_point deadline;  // closed when passed
        bool started = false;                            // bytes of a head arrived
        size_t scanned = 0;                              // unread bytes with no head end
        bool served = false;                             // kept alive after a reply
        // Bytes of the request in progress since `since`: how fast its
        // sender is, when a place must be freed.
        uint64_t received = 0;
        // A head whose body is still coming, and how far the body was looked
        // at; `late` once it fell behind its pace (answered 408).
        std::optional<RequestHead> head;
        BodyScan scan;
        std::chrono::steady_clock::time_point body_from;
        bool late = false;
        bool ended = false;  // the client ended its side before the body did
        // Set by the serving thread: when its last reply was written, and
        // when the first byte of the next head came.
        std::chrono::steady_clock::time_point idle_from;
        std::chrono::steady_clock::time_point head_from;
        // Set when the loop answered and a pool thread is to write the rest
        // of the reply, then end the connection this way.
        std::optional<After> after_flush;
    };
    using OpenPtr = std::shared_ptr<Open>;
    // One loop and the connections it keeps. A connection belongs to the
    // loop that accepted it and goes back to it from the pool.
    struct Loop {
        std::unique_ptr<platform::SocketWaker> waker;
        std::vector<OpenPtr> waiting;               // its thread only
        std::vector<platform::SocketWait> polled;   // its thread only
        std::vector<OpenPtr> returned;              // under mu_: served, back from the pool
        bool running = false;                       // under mu_
        // As of its last turn: buffer memory, and requests not all come.
        std::atomic<size_t> held{0};
        std::atomic<size_t> unfinished{0};
    };

    // ---- the loop (its thread only)
    void run_loop(Loop& loop);
    // Takes the connections the pool gave back; one whose next request has
    // come whole already goes straight back to the pool.
    void take_returned(Loop& loop, Clock::time_point now);
    // Closes the connections past their deadline (a late body is answered).
    void close_expired(Loop& loop, Clock::time_point now);
    // Waits for the sockets; false when the turn should start again.
    bool wait_for_sockets(Loop& loop, Clock::time_point now);
    // Reads the connections that are ready; whole requests go to the pool.
    void read_ready(Loop& loop, Clock::time_point now);
    // Takes new connections from the listen queue, freeing places as above.
    void accept_batch(Loop& loop, Clock::time_point now);
    // Takes one of the `max_connections` places; false when all are taken.
    bool take_place();
    // Gives a place back (its connection was closed or never came).
    void leave_place();
    // Whether the connection's request has all come (head, then body).
    bool request_ready(Open& c, Clock::time_point now);
    // The connection of this loop to close to take one from the queue, or
    // end().
    std::vector<OpenPtr>::iterator connection_to_drop(Loop& loop, Clock::time_point now);
    // A whole request: answered here when quick (see ServerOptions::quick),
    // otherwise handed to the pool.
    void take_request(OpenPtr c);
    // Answers a quick request on the loop; false (nothing done) when the
    // request is not one for the loop.
    bool answer_on_loop(OpenPtr& c);
    void dispatch(OpenPtr c);

    // ---- the pool's threads
    // Serves the requests whose heads are complete.
    After serve_requests(Open& c);
    // Reads the next head off the buffer and checks it; nullopt when the
    // connection was refused (its reply written).
    std::optional<RequestHead> next_head(Open& c);
    // After a kept-alive reply: waits up to `next_request_wait` (within the
    // idle and head deadlines) for a complete head. Returns whether one came;
    // `ended` is set when the client closed the connection.
    bool wait_next_request(Open& c, bool& ended);
    void run_requests(OpenPtr c);
    void close_open(Open& c, bool linger);

    ServerOptions opts_;
    Handler handler_;
    platform::Socket listen_fd_ = platform::kNoSocket;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::mutex mu_;
    std::condition_variable idle_;
    int loops_running_ = 0;                // under mu_
    std::set<platform::Socket> busy_fds_;  // connections with the pool
    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<WorkerPool> pool_;
    std::thread accept_thread_;
};

}  // namespace zandrel::web
