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
    listen_fd_ = platform::listen_tcp(opts_.host, opts_.port, opts_.backlog, port_);
    try {
        waker_ = std::make_unique<platform::SocketWaker>();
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

void HttpServer::wake() {
    if (waker_) waker_->wake();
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

void HttpServer::take_returned(Clock::time_point now) {
    std::vector<OpenPtr> back;
    {
        std::lock_guard<std::mutex> g(mu_);
        back.swap(returned_);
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
        if (request_ready(*c, now)) dispatch(std::move(c));
        else waiting_.push_back(std::move(c));
    }
}

void HttpServer::close_expired(Clock::time_point now) {
    std::erase_if(waiting_, [&](OpenPtr& c) {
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

bool HttpServer::wait_for_sockets(Clock::time_point now) {
    bool can_accept = active_.load() < opts_.max_connections || connection_to_drop(now) != waiting_.end();
    polled_.assign({{waker_->socket()}, {can_accept ? listen_fd_ : platform::kNoSocket}});
    auto next = now + std::chrono::seconds(1);
    for (const auto& c : waiting_) {
        polled_.push_back({c->conn->fd()});
        next = std::min(next, c->deadline);
    }
    // Requests that wait for a thread are looked at again when they would
    // stall, so the pool can grow.
    if (auto stall = pool_->grow_if_stalled(); stall.count() > 0) next = std::min(next, now + stall);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int poll_err = 0;
    int r = platform::wait_readable(polled_, static_cast<int>(std::max<long long>(wait, 0)), poll_err);
    if (r < 0) {
        if (poll_err != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    }
    if (polled_[0].ready) waker_->drain();
    return !stopping_.load();
}

void HttpServer::read_ready(Clock::time_point now) {
    std::vector<OpenPtr> still;
    still.reserve(waiting_.size());
    for (size_t i = 0; i < waiting_.size(); ++i) {
        OpenPtr& c = waiting_[i];
        if (!polled_[i + 2].ready) {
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
        if (request_ready(*c, now)) dispatch(std::move(c));
        else still.push_back(std::move(c));
    }
    waiting_.swap(still);
}

// When every place is taken, a waiting connection makes room for one in
// the listen queue. A connection kept alive after its reply can always go
// (its client reconnects). One whose request has not all come may be a
// client whose bytes are still on the way, so it goes only in a flood of
// such connections, where holding on to them would starve everyone; then
// the slowest sender goes first (a second is the least time counted, so a
// connection that has just begun is not judged by its first moment).
std::vector<HttpServer::OpenPtr>::iterator HttpServer::connection_to_drop(Clock::time_point now) {
    auto idle = waiting_.end();
    size_t unfinished = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const Open& c = **it;
        if (c.served && !c.started && !c.head) {
            if (idle == waiting_.end() || c.since < (*idle)->since) idle = it;
        } else {
            ++unfinished;
        }
    }
    if (idle != waiting_.end()) return idle;
    const size_t flood = std::max<size_t>(8, static_cast<size_t>(opts_.max_connections) / 2);
    if (unfinished < flood) return waiting_.end();
    auto rate = [now](const Open& c) {
        double secs = std::max(1.0, std::chrono::duration<double>(now - c.since).count());
        return static_cast<double>(c.received) / secs;
    };
    return std::min_element(waiting_.begin(), waiting_.end(), [&](const OpenPtr& a, const OpenPtr& b) {
        double ra = rate(*a), rb = rate(*b);
        return ra != rb ? ra < rb : a->since < b->since;
    });
}

void HttpServer::accept_batch(Clock::time_point now) {
    // A bounded batch, so the waiting connections are looked at again.
    for (int i = 0; i < 64 && !stopping_.load(); ++i) {
        bool full = active_.load() >= opts_.max_connections;
        if (full && connection_to_drop(now) == waiting_.end()) break;  // the rest wait in the listen queue
        Peer peer;
        int err = 0;
        platform::Socket fd = platform::accept_connection(listen_fd_, opts_.io_timeout, peer.host, peer.port, err);
        if (fd == platform::kNoSocket) {
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if ((err == EMFILE || err == ENFILE) && !waiting_.empty()) {
                // Out of descriptors: room is made whatever the rule above says.
                auto it = connection_to_drop(now);
                if (it == waiting_.end())
                    it = std::min_element(waiting_.begin(), waiting_.end(),
                                          [](const OpenPtr& a, const OpenPtr& b) { return a->since < b->since; });
                close_open(**it, false);
                waiting_.erase(it);
                continue;
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            break;  // EAGAIN: the queue is empty
        }
        if (full) {
            auto it = connection_to_drop(now);
            close_open(**it, false);
            waiting_.erase(it);
        }
        active_.fetch_add(1);
        auto c = std::make_shared<Open>();
        c->conn = std::make_unique<Connection>(fd);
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
        if (request_ready(*c, now)) dispatch(std::move(c));
        else waiting_.push_back(std::move(c));
    }
}

void HttpServer::serve_forever() {
    looping_.store(true);
    while (!stopping_.load()) {
        auto now = Clock::now();
        take_returned(now);
        close_expired(now);
        if (!wait_for_sockets(now)) continue;
        now = Clock::now();
        read_ready(now);
        if (polled_[1].ready) accept_batch(now);
        size_t held = 0;
        for (const auto& c : waiting_) held += c->conn->capacity();
        held_.store(held);
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& c : returned_) waiting_.push_back(std::move(c));
        returned_.clear();
        looping_.store(false);
    }
    for (auto& c : waiting_) close_open(*c, false);
    waiting_.clear();
    std::lock_guard<std::mutex> g(mu_);
    idle_.notify_all();
}

void HttpServer::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_.store(true);
        if (listen_fd_ != platform::kNoSocket) platform::shutdown_socket(listen_fd_, true);
        for (platform::Socket fd : busy_fds_) platform::shutdown_socket(fd, true);
    }
    wake();
    if (accept_thread_.joinable()) accept_thread_.join();
    if (pool_) pool_->stop();
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [this] { return !looping_.load() && active_.load() == 0; });
    if (listen_fd_ != platform::kNoSocket) {
        platform::close_socket(listen_fd_);
        listen_fd_ = platform::kNoSocket;
    }
    waker_.reset();
}

// ---- the pool's threads -------------------------------------------------------

void HttpServer::run_requests(OpenPtr c) {
    bool keep = false, linger = false;
    try {
        After after = stopping_.load() ? After::close : serve_requests(*c);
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
        if (keep && !stopping_.load() && looping_.load()) {
            returned_.push_back(std::move(c));
            wake();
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
