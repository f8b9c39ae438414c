#include "web/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/local_time.hpp"
#include "platform/socket.hpp"
#include "platform/thread_name.hpp"
#include "util/errors.hpp"

namespace zandrel::web {

namespace {

// Closes a connection after a refusal without losing the reply: the write
// side is shut first and what the client still sends is read and dropped for
// a short while, so the kernel does not answer it with a reset.
void lingering_close(platform::Socket fd) {
    platform::shutdown_socket(fd, false);
    char buf[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t dropped = 0;
    while (dropped < 64u * 1024 * 1024) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::vector<platform::SocketWait> one{{fd}};
        int err = 0;
        if (platform::wait_readable(one, static_cast<int>(left.count()), err) <= 0) break;
        long n = platform::receive(fd, buf, sizeof buf, err);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
    platform::close_socket(fd);
}

void print_error(const Peer& peer, const std::string& what) {
    std::string msg = "----------------------------------------\n"
                      "Exception occurred during processing of request from ('" +
                      peer.host + "', " + std::to_string(peer.port) + ")\n" + what +
                      "\n----------------------------------------\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string_view reason_phrase(int code) {
    switch (code) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 421: return "Misdirected Request";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

std::string http_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm = platform::utc_tm(t);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ---- Connection -------------------------------------------------------------

namespace {

// Drops consumed bytes so the buffer does not grow with a long connection,
// and lets go of the memory a large body took once it is used.
void compact(std::string& buf, size_t& pos) {
    constexpr size_t kKept = 64 * 1024;
    if (pos > 0 && pos == buf.size()) {
        if (buf.capacity() > kKept) std::string().swap(buf);
        else buf.clear();
        pos = 0;
    } else if (pos > kKept) {
        buf.erase(0, pos);
        pos = 0;
    }
}

}  // namespace

long Connection::fill_now(size_t most) {
    compact(buf_, pos_);
    char tmp[16384];
    long added = 0;
    while (static_cast<size_t>(added) < most) {
        int err = 0;
        long n = platform::receive_now(fd_, tmp, sizeof tmp, err);
        if (n > 0) {
            // Appended as it comes: the buffer grows with what arrived.
            buf_.append(tmp, static_cast<size_t>(n));
            added += n;
            if (static_cast<size_t>(n) < sizeof tmp) break;
            continue;
        }
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err == EAGAIN) break;
        // The end of the stream, or an error: what came before still counts.
        return added > 0 ? added : -1;
    }
    return added;
}

void Connection::write_all(std::string_view bytes) {
    if (deferred_) {
        // Behind bytes still waiting, nothing may go out first.
        while (unsent_.empty() && !bytes.empty()) {
            int err = 0;
            long n = platform::send_now(fd_, bytes.data(), bytes.size(), err);
            if (n < 0 && err == EINTR) continue;
            if (n < 0 && err == EAGAIN) break;
            if (n < 0) throw std::system_error(err, std::generic_category(), "send");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        unsent_.append(bytes.data(), bytes.size());
        return;
    }
    while (!bytes.empty()) {
        int err = 0;
        long n = platform::send_some(fd_, bytes.data(), bytes.size(), err);
        if (n < 0) {
            if (err == EINTR) continue;
            // ETIMEDOUT: the client stopped taking the reply.
            throw std::system_error(err, std::generic_category(), "send");
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Connection::flush() {
    std::string rest;
    rest.swap(unsent_);
    const bool deferred = deferred_;
    deferred_ = false;
    write_all(rest);
    deferred_ = deferred;
}

// ---- Exchange ---------------------------------------------------------------

BodyOutcome Exchange::take_body() {
    BytesSource whole(conn_.unread());
    BodyOutcome out = read_body(head_, whole, kMaxBody, body_);
    conn_.consume(whole.consumed());
    if (out.status == 413) out.reason = PayloadTooLarge().what();
    if (out.status != 0) {
        body_.clear();
        close_ = true;
    }
    return out;
}

void Exchange::write_reply(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
    std::string out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(code);
    out += ' ';
    out += reason_phrase(code);
    out += "\r\nServer: ";
    out += server_name_;
    out += "\r\nDate: ";
    out += http_date();
    out += "\r\n";
    for (const auto& [k, v] : headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (close_) out += "Connection: close\r\n";
    // An HTTP/1.0 client keeps its connection only when told it may.
    else if (head_.version_major == 1 && head_.version_minor == 0 && head_.keep_alive())
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    out.append(body.data(), body.size());
    replied_ = true;
    conn_.write_all(out);
}

void Exchange::send(int code, std::string_view body, std::string_view ctype) {
    write_reply(code,
                {{"Content-Type", std::string(ctype)},
                 {"Content-Length", std::to_string(body.size())},
                 {"Cache-Control", "no-store"}},
                body);
}

void Exchange::send(int code, const Json& body) { send(code, util::dump(body, util::kCompact), kJsonType); }

void Exchange::send_with_headers(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) {
    auto all = headers;
    bool has_len = false;
    for (const auto& h : all)
        if (ascii_iequals(h.first, "Content-Length")) has_len = true;
    if (!has_len) all.emplace_back("Content-Length", std::to_string(body.size()));
    write_reply(code, all, body);
}

// ---- HttpServer -------------------------------------------------------------

HttpServer::HttpServer(ServerOptions opts, Handler handler) : opts_(std::move(opts)), handler_(std::move(handler)) {
    if (opts_.max_connections < 1) opts_.max_connections = 1;
    if (opts_.body_pace.min_rate == 0) opts_.body_pace.min_rate = 1;
    // A connection is with the pool at most once at a time.
    opts_.pool.most = std::min<size_t>(opts_.pool.most, static_cast<size_t>(opts_.max_connections));
    // Non-blocking: the loop takes what the queue holds and goes back to
    // waiting on its connections.
    int loops = opts_.loops;
    if (loops <= 0) loops = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMostLoops);
    listen_fd_ = platform::listen_tcp(opts_.host, opts_.port, opts_.backlog, port_);
    try {
        for (int i = 0; i < loops; ++i) {
            loops_.push_back(std::make_unique<Loop>());
            loops_.back()->waker = std::make_unique<platform::SocketWaker>();
        }
        pool_ = std::make_unique<WorkerPool>(opts_.pool, "http");
    } catch (...) {
        platform::close_socket(listen_fd_);
        throw;
    }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    accept_thread_ = std::thread([this] {
        platform::name_this_thread("http-loop");
        serve_forever();
    });
}

size_t HttpServer::bytes_held() const {
    size_t held = 0;
    for (const auto& loop : loops_) held += loop->held.load();
    return held;
}

bool HttpServer::take_place() {
    int open = active_.load();
    while (open < opts_.max_connections)
        if (active_.compare_exchange_weak(open, open + 1)) return true;
    return false;
}

// A complete head is waiting, or more bytes than any head may have. Only the
// bytes that came since the last look are searched (with the three before
// them, which may start the empty line), so a head sent a byte at a time
// costs no more than one sent at once.
static bool head_ready(std::string_view unread, size_t& scanned) {
    if (unread.size() > kMaxHead) return true;
    size_t from = scanned > 3 ? scanned - 3 : 0;
    scanned = unread.size();
    return find_head_end(unread.substr(from)).has_value();
}

void HttpServer::close_open(Open& c, bool linger) {
    platform::Socket fd = c.conn->fd();
    if (linger) lingering_close(fd);
    else platform::close_socket(fd);
    leave_place();
}

void HttpServer::leave_place() {
    std::lock_guard<std::mutex> g(mu_);
    active_.fetch_sub(1);
    idle_.notify_all();
}

// ---- the loop ---------------------------------------------------------------

bool HttpServer::request_ready(Open& c, Clock::time_point now) {
    if (!c.head) return head_ready(c.conn->unread(), c.scanned);
    if (body_arrived(*c.head, c.conn->unread(), kMaxBody, c.scan) != BodyArrival::partial) return true;
    // The body's pace: its grace, and a second for every `min_rate` bytes.
    const uint64_t came = c.conn->pending();
    const auto earned = std::chrono::milliseconds(
        std::min<uint64_t>(came * 1000 / opts_.body_pace.min_rate, 24ull * 3600 * 1000));
    c.deadline = std::min(c.body_from + opts_.body_pace.grace + earned, now + opts_.io_timeout);
    return false;
}

void HttpServer::dispatch(OpenPtr c) {
    {
        std::lock_guard<std::mutex> g(mu_);
        busy_fds_.insert(c->conn->fd());
    }
    if (pool_->submit([this, c] { run_requests(c); })) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        busy_fds_.erase(c->conn->fd());
    }
    close_open(*c, false);
}

void HttpServer::take_request(OpenPtr c) {
    if (!answer_on_loop(c)) dispatch(std::move(c));
}

bool HttpServer::answer_on_loop(OpenPtr& c) {
    if (!opts_.quick || c->head || stopping_.load()) return false;
    Connection& conn = *c->conn;
    std::optional<size_t> end = find_head_end(conn.unread());
    if (!end) return false;
    RequestHead head;
    if (parse_request_head(conn.unread().substr(0, *end), head).status != 0) return false;
    // A kept connection goes to the pool, whose thread then serves the
    // requests that follow on it without a hand-over.
    if (head.keep_alive() || !opts_.quick(head)) return false;
    // Only a request without a body: a body, even a bad one, is the pool's
    // to read and refuse.
    const auto length = head.header("Content-Length");
    if (head.header("Transfer-Encoding") || (length && *length != "0")) return false;
    After after = After::close;
    conn.defer_writes(true);
    try {
        after = serve_requests(*c);
    } catch (const std::system_error& e) {
        if (!platform::is_disconnect(e.code().value())) print_error(c->peer, e.what());
        close_open(*c, false);
        return true;
    } catch (const std::exception& e) {
        print_error(c->peer, e.what());
        close_open(*c, false);
        return true;
    }
    conn.defer_writes(false);
    if (after == After::close && !conn.has_unsent()) {
        close_open(*c, false);
        return true;
    }
    // The rest of the reply, and a lingering close, are a pool thread's: it
    // may wait on the client.
    c->after_flush = after;
    dispatch(std::move(c));
    return true;
}

void HttpServer::take_returned(Loop& loop, Clock::time_point now) {
    std::vector<OpenPtr> back;
    {
        std::lock_guard<std::mutex> g(mu_);
        back.swap(loop.returned);
    }
    for (auto& c : back) {
        c->scanned = 0;
        // A connection whose body is still coming keeps its times: the loop
        // reads the rest, at the body's pace.
        if (!c->head) {
            // The deadlines run from the reply and from the head's first
            // byte, however long the serving thread waited.
            c->since = c->idle_from;
            c->served = true;
            c->started = c->conn->pending() > 0;
            c->received = c->conn->pending();
            c->deadline = c->idle_from + opts_.idle_timeout;
            if (c->started) c->deadline = std::min(c->deadline, c->head_from + opts_.head_timeout);
        }
        if (request_ready(*c, now)) take_request(std::move(c));
        else loop.waiting.push_back(std::move(c));
    }
}

void HttpServer::close_expired(Loop& loop, Clock::time_point now) {
    std::erase_if(loop.waiting, [&](OpenPtr& c) {
        if (c->deadline > now) return false;
        if (c->head) {
            // A body that fell behind its pace is answered, off this thread.
            c->late = true;
            dispatch(std::move(c));
        } else {
            close_open(*c, false);
        }
        return true;
    });
}

bool HttpServer::wait_for_sockets(Loop& loop, Clock::time_point now) {
    bool can_accept =
        active_.load() < opts_.max_connections || connection_to_drop(loop, now) != loop.waiting.end();
    loop.polled.assign({{loop.waker->socket()}, {can_accept ? listen_fd_ : platform::kNoSocket}});
    auto next = now + std::chrono::seconds(1);
    for (const auto& c : loop.waiting) {
        loop.polled.push_back({c->conn->fd()});
        next = std::min(next, c->deadline);
    }
    // Requests that wait for a thread are looked at again when they would
    // stall, so the pool can grow.
    if (auto stall = pool_->grow_if_stalled(); stall.count() > 0) next = std::min(next, now + stall);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int poll_err = 0;
    int r = platform::wait_readable(loop.polled, static_cast<int>(std::max<long long>(wait, 0)), poll_err);
    if (r < 0) {
        if (poll_err != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    }
    if (loop.polled[0].ready) loop.waker->drain();
    return !stopping_.load();
}

void HttpServer::read_ready(Loop& loop, Clock::time_point now) {
    std::vector<OpenPtr> still;
    still.reserve(loop.waiting.size());
    for (size_t i = 0; i < loop.waiting.size(); ++i) {
        OpenPtr& c = loop.waiting[i];
        if (!loop.polled[i + 2].ready) {
            still.push_back(std::move(c));
            continue;
        }
        long n = c->conn->fill_now();
        if (n < 0 && c->head) {
            // A body cut short is answered (400), off this thread.
            c->ended = true;
            dispatch(std::move(c));
            continue;
        }
        if (n < 0) {
            close_open(*c, false);
            continue;
        }
        if (n > 0 && !c->started) {
            c->started = true;
            c->since = now;
            c->received = 0;
            c->deadline = std::min(c->deadline, now + opts_.head_timeout);
        }
        c->received += static_cast<uint64_t>(n);
        if (request_ready(*c, now)) take_request(std::move(c));
        else still.push_back(std::move(c));
    }
    loop.waiting.swap(still);
}

// When every place is taken, a waiting connection makes room for one in
// the listen queue. A connection kept alive after its reply can always go
// (its client reconnects). One whose request has not all come may be a
// client whose bytes are still on the way, so it goes only in a flood of
// such connections, where holding on to them would starve everyone; then
// the slowest sender goes first (a second is the least time counted, so a
// connection that has just begun is not judged by its first moment).
std::vector<HttpServer::OpenPtr>::iterator HttpServer::connection_to_drop(Loop& loop, Clock::time_point now) {
    auto& waiting = loop.waiting;
    auto idle = waiting.end();
    size_t unfinished = 0;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const Open& c = **it;
        if (c.served && !c.started && !c.head) {
            if (idle == waiting.end() || c.since < (*idle)->since) idle = it;
        } else {
            ++unfinished;
        }
    }
    loop.unfinished.store(unfinished);
    if (idle != waiting.end()) return idle;
    // A flood is judged over every loop's connections: each loop holds a
    // share of them.
    size_t everywhere = 0;
    for (const auto& other : loops_) everywhere += other->unfinished.load();
    const size_t flood = std::max<size_t>(8, static_cast<size_t>(opts_.max_connections) / 2);
    if (unfinished == 0 || everywhere < flood) return waiting.end();
    auto rate = [now](const Open& c) {
        double secs = std::max(1.0, std::chrono::duration<double>(now - c.since).count());
        return static_cast<double>(c.received) / secs;
    };
    return std::min_element(waiting.begin(), waiting.end(), [&](const OpenPtr& a, const OpenPtr& b) {
        double ra = rate(*a), rb = rate(*b);
        return ra != rb ? ra < rb : a->since < b->since;
    });
}

void HttpServer::accept_batch(Loop& loop, Clock::time_point now) {
    auto& waiting = loop.waiting;
    // A bounded batch, so the waiting connections are looked at again and
    // the other loops take their share of the queue.
    for (int i = 0; i < 16 && !stopping_.load(); ++i) {
        const bool placed = take_place();
        // Without a free place, one of this loop's connections makes room;
        // nothing else changes this loop's connections until it is closed.
        auto drop = placed ? waiting.end() : connection_to_drop(loop, now);
        if (!placed && drop == waiting.end()) break;  // the rest wait in the listen queue
        Peer peer;
        int err = 0;
        platform::Socket fd = platform::accept_connection(listen_fd_, opts_.io_timeout, peer.host, peer.port, err);
        if (fd == platform::kNoSocket) {
            if (placed) leave_place();
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if ((err == EMFILE || err == ENFILE) && !waiting.empty()) {
                // Out of descriptors: room is made whatever the rule above says.
                auto it = drop != waiting.end() ? drop : connection_to_drop(loop, now);
                if (it == waiting.end())
                    it = std::min_element(waiting.begin(), waiting.end(),
                                          [](const OpenPtr& a, const OpenPtr& b) { return a->since < b->since; });
                close_open(**it, false);
                waiting.erase(it);
                continue;
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            break;  // EAGAIN: the queue is empty (or another loop took it)
        }
        if (!placed) {
            // The closed connection's place passes to the new one: were it
            // given back first, another loop could take it meanwhile.
            platform::close_socket((*drop)->conn->fd());
            waiting.erase(drop);
        }
        auto c = std::make_shared<Open>();
        c->conn = std::make_unique<Connection>(fd);
        c->home = &loop;
        c->peer = std::move(peer);
        c->since = now;
        c->deadline = now + opts_.head_timeout;
        c->started = true;
        // The request often came with the connection.
        long n = c->conn->fill_now();
        if (n < 0) {
            close_open(*c, false);
            continue;
        }
        c->received = static_cast<uint64_t>(n);
        if (request_ready(*c, now)) take_request(std::move(c));
        else waiting.push_back(std::move(c));
    }
}

void HttpServer::run_loop(Loop& loop) {
    {
        std::lock_guard<std::mutex> g(mu_);
        loop.running = true;
    }
    while (!stopping_.load()) {
        auto now = Clock::now();
        take_returned(loop, now);
        close_expired(loop, now);
        if (!wait_for_sockets(loop, now)) continue;
        now = Clock::now();
        read_ready(loop, now);
        if (loop.polled[1].ready) accept_batch(loop, now);
        size_t held = 0;
        for (const auto& c : loop.waiting) held += c->conn->capacity();
        loop.held.store(held);
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& c : loop.returned) loop.waiting.push_back(std::move(c));
        loop.returned.clear();
        loop.running = false;
    }
    for (auto& c : loop.waiting) close_open(*c, false);
    loop.waiting.clear();
}

void HttpServer::serve_forever() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_.load()) return;
        ++loops_running_;
    }
    std::vector<std::thread> others;
    for (size_t i = 1; i < loops_.size(); ++i) {
        try {
            others.emplace_back([this, i] {
                platform::name_this_thread("http-loop-" + std::to_string(i + 1));
                run_loop(*loops_[i]);
            });
        } catch (const std::system_error& e) {
            // Fewer loops serve as well, only slower.
            std::fprintf(stderr, "[http] %s\n", e.what());
            break;
        }
    }
    run_loop(*loops_[0]);
    for (auto& t : others) t.join();
    std::lock_guard<std::mutex> g(mu_);
    --loops_running_;
    idle_.notify_all();
}

void HttpServer::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_.store(true);
        if (listen_fd_ != platform::kNoSocket) platform::shutdown_socket(listen_fd_, true);
        for (platform::Socket fd : busy_fds_) platform::shutdown_socket(fd, true);
    }
    for (auto& loop : loops_) loop->waker->wake();
    if (accept_thread_.joinable()) accept_thread_.join();
    if (pool_) pool_->stop();
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [this] { return loops_running_ == 0 && active_.load() == 0; });
    if (listen_fd_ != platform::kNoSocket) {
        platform::close_socket(listen_fd_);
        listen_fd_ = platform::kNoSocket;
    }
}

// ---- the pool's threads -------------------------------------------------------

void HttpServer::run_requests(OpenPtr c) {
    bool keep = false, linger = false;
    try {
        After after = After::close;
        if (c->after_flush) {
            after = *c->after_flush;
            c->after_flush.reset();
            c->conn->flush();
        } else if (!stopping_.load()) {
            after = serve_requests(*c);
        }
        keep = after == After::keep;
        linger = after == After::linger;
    } catch (const std::system_error& e) {
        if (!platform::is_disconnect(e.code().value())) print_error(c->peer, e.what());
    } catch (const std::exception& e) {
        print_error(c->peer, e.what());
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        busy_fds_.erase(c->conn->fd());
        if (keep && !stopping_.load() && c->home->running) {
            Loop& home = *c->home;
            home.returned.push_back(std::move(c));
            home.waker->wake();
            return;
        }
    }
    close_open(*c, linger);
}

std::optional<RequestHead> HttpServer::next_head(Open& c) {
    Connection& conn = *c.conn;
    std::optional<size_t> end = find_head_end(conn.unread());
    if (!end) {
        RequestHead none;
        Exchange ex(conn, none, c.peer, opts_.server_name);
        ex.close_after();
        ex.send(431, Json{{"ok", false}, {"error", "Request header fields too large"}});
        return std::nullopt;
    }
    RequestHead head;
    ParseOutcome parsed = parse_request_head(conn.unread().substr(0, *end), head);
    conn.consume(*end);
    if (parsed.status != 0) {
        Exchange ex(conn, RequestHead{}, c.peer, opts_.server_name);
        ex.close_after();
        ex.send(parsed.status, Json{{"ok", false}, {"error", parsed.reason}});
        return std::nullopt;
    }
    if (opts_.before_body) {
        Exchange ex(conn, head, c.peer, opts_.server_name);
        if (!opts_.before_body(ex)) {
            ex.close_after();
            if (!ex.replied()) ex.send(403, Json{{"ok", false}, {"error", "Refused"}});
            return std::nullopt;
        }
    }
    return head;
}

HttpServer::After HttpServer::serve_requests(Open& c) {
    Connection& conn = *c.conn;
    while (true) {
        std::optional<RequestHead> head;
        if (c.head) {
            head = std::move(c.head);
            c.head.reset();
        } else {
            head = next_head(c);
            if (!head) return After::linger;
            c.scan = {};
            c.late = false;
            c.ended = false;
        }
        if (c.late) {
            Exchange ex(conn, std::move(*head), c.peer, opts_.server_name);
            ex.close_after();
            ex.send(408, Json{{"ok", false}, {"error", "Request body did not arrive in time"}});
            return After::linger;
        }
        BodyArrival arrival = body_arrived(*head, conn.unread(), kMaxBody, c.scan);
        if (arrival == BodyArrival::partial && !c.ended) {
            long more = conn.fill_now();
            if (more > 0) arrival = body_arrived(*head, conn.unread(), kMaxBody, c.scan);
            c.ended = more < 0;
        }
        // A body that ended short is taken as it is: the reader refuses it.
        if (arrival == BodyArrival::partial && !c.ended) {
            // The loop reads the rest as it comes; no thread waits for it.
            c.head = std::move(head);
            c.body_from = Clock::now();
            c.since = c.body_from;
            c.received = conn.pending();
            return After::keep;
        }
        bool keep = head->keep_alive();
        Exchange ex(conn, std::move(*head), c.peer, opts_.server_name);
        if (arrival == BodyArrival::oversized) {
            ex.close_after();
            ex.send(413, Json{{"ok", false}, {"error", PayloadTooLarge().what()}});
            return After::linger;
        }
        BodyOutcome body = ex.take_body();
        if (body.status != 0) {
            // Nothing acts on a request whose body did not arrive whole.
            ex.send(body.status, Json{{"ok", false}, {"error", body.reason}});
            return After::linger;
        }
        try {
            handler_(ex);
        } catch (const PayloadTooLarge& e) {
            ex.close_after();
            if (!ex.replied()) ex.send(413, Json{{"ok", false}, {"error", e.what()}});
            return After::linger;
        }
        if (!ex.replied()) {
            ex.close_after();
            ex.send(500, Json{{"ok", false}, {"error", "no reply"}});
            return After::close;
        }
        if (ex.closing()) return After::linger;
        if (!keep) return After::close;
        c.idle_from = Clock::now();
        c.head_from = c.idle_from;
        bool ended = false;
        size_t scanned = 0;
        if (conn.pending() > 0 ? head_ready(conn.unread(), scanned) : wait_next_request(c, ended)) {
            // The next request has come: served here unless others wait
            // for a thread, who then go first.
            continue;
        }
        return ended ? After::close : After::keep;
    }
}

bool HttpServer::wait_next_request(Open& c, bool& ended) {
    Connection& conn = *c.conn;
    const auto until = c.idle_from + std::min(opts_.next_request_wait, opts_.idle_timeout);
    std::vector<platform::SocketWait> one{{conn.fd()}};
    while (!stopping_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left < 0) return false;
        one[0].ready = false;
        int err = 0;
        int r = platform::wait_readable(one, static_cast<int>(left), err);
        if (r < 0 && err == EINTR) continue;
        if (r <= 0) return false;
        long n = conn.fill_now();
        if (n < 0) {
            ended = true;
            return false;
        }
        if (n == 0) continue;
        c.head_from = Clock::now();
        size_t scanned = 0;
        // A complete head is served here; a partial one waits in the loop,
        // where a slow sender holds no thread.
        return head_ready(conn.unread(), scanned);
    }
    return false;
}

}  // namespace zandrel::web
