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

// Drops consumed bytes so the buffer does not grow with a long connection.
void compact(std::string& buf, size_t& pos) {
    if (pos > 0 && pos == buf.size()) {
        buf.clear();
        pos = 0;
    } else if (pos > 65536) {
        buf.erase(0, pos);
        pos = 0;
    }
}

}  // namespace

void Connection::pace_reads(const BodyPace& pace) {
    paced_ = true;
    pace_ = pace;
    if (pace_.min_rate == 0) pace_.min_rate = 1;
    paced_since_ = std::chrono::steady_clock::now();
    paced_bytes_ = 0;
}

void Connection::wait_for_paced_bytes() {
    using namespace std::chrono;
    const auto earned = milliseconds(static_cast<int64_t>(std::min<uint64_t>(
        paced_bytes_ * 1000 / pace_.min_rate, static_cast<uint64_t>(duration_cast<milliseconds>(hours(24)).count()))));
    const auto deadline = paced_since_ + pace_.grace + earned;
    while (true) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "recv");
        std::vector<platform::SocketWait> one{{fd_}};
        int err = 0;
        int r = platform::wait_readable(one, static_cast<int>(std::min<long long>(left, 60000)), err);
        if (r > 0) return;
        if (r < 0 && err != EINTR) throw std::system_error(err, std::generic_category(), "poll");
    }
}

bool Connection::fill() {
    compact(buf_, pos_);
    char tmp[16384];
    while (true) {
        if (paced_) wait_for_paced_bytes();
        int err = 0;
        long n = platform::receive(fd_, tmp, sizeof tmp, err);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            paced_bytes_ += static_cast<uint64_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (err == EINTR) continue;
        // ETIMEDOUT: the receive time-out passed, the client stopped sending.
        throw std::system_error(err, std::generic_category(), "recv");
    }
}

long Connection::fill_now() {
    compact(buf_, pos_);
    char tmp[16384];
    while (true) {
        int err = 0;
        long n = platform::receive_now(fd_, tmp, sizeof tmp, err);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return n;
        }
        if (n == 0) return -1;
        if (err == EINTR) continue;
        if (err == EAGAIN) return 0;
        return -1;
    }
}

bool Connection::read_line(std::string& line, size_t limit) {
    line.clear();
    while (true) {
        size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
            if (lf - pos_ > limit) throw std::length_error("line too long");
            line.assign(buf_, pos_, lf - pos_);
            pos_ = lf + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (buf_.size() - pos_ > limit) throw std::length_error("line too long");
        if (!fill()) {
            if (pos_ == buf_.size()) return false;
            line.assign(buf_, pos_, std::string::npos);
            pos_ = buf_.size();
            return true;
        }
    }
}

size_t Connection::read_exact(std::string& out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (pos_ == buf_.size() && !fill()) break;
        size_t take = std::min(n - got, buf_.size() - pos_);
        out.append(buf_, pos_, take);
        pos_ += take;
        got += take;
    }
    return got;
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

BodyOutcome Exchange::receive_body(const BodyPace& pace) {
    BodyOutcome out;
    conn_.pace_reads(pace);
    try {
        out = read_body(head_, conn_, kMaxBody, body_);
    } catch (const std::system_error& e) {
        conn_.unpaced();
        if (e.code().value() != ETIMEDOUT) throw;
        out = {408, "Request body did not arrive in time"};
    }
    conn_.unpaced();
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
    // Non-blocking: the loop takes what the queue holds and goes back to
    // waiting on its connections.
    listen_fd_ = platform::listen_tcp(opts_.host, opts_.port, opts_.backlog, port_);
    try {
        waker_ = std::make_unique<platform::SocketWaker>();
    } catch (...) {
        platform::close_socket(listen_fd_);
        throw;
    }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    accept_thread_ = std::thread([this] { serve_forever(); });
}

void HttpServer::wake() {
    if (waker_) waker_->wake();
}

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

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

// Bytes that arrived on a waiting connection: false when it ended.
template <class Open, class Duration>
static bool take_bytes(Open& c, Clock::time_point now, Duration head_timeout) {
    long n = c.conn->fill_now();
    if (n < 0) return false;
    if (n > 0 && !c.started) {
        c.started = true;
        c.deadline = std::min(c.deadline, now + head_timeout);
    }
    return true;
}

// When every place is taken, a waiting connection makes room for one in
// the listen queue. A connection kept alive after its reply can always go
// (its client reconnects). One that has not sent its request yet may be a
// client whose bytes are still on the way, so it goes only in a flood of
// such connections, where holding on to them would starve everyone.
// Returns waiting.end() when none may go.
template <class Waiting>
static typename Waiting::iterator connection_to_drop(Waiting& waiting, size_t flood) {
    auto oldest_of = [&waiting](auto pred) {
        auto best = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (pred(**it) && (best == waiting.end() || (*it)->since < (*best)->since)) best = it;
        return best;
    };
    auto idle = oldest_of([](const auto& c) { return c.served && !c.started; });
    if (idle != waiting.end()) return idle;
    size_t unserved = std::count_if(waiting.begin(), waiting.end(), [](const auto& c) { return !c->served; });
    if (unserved >= flood) return oldest_of([](const auto&) { return true; });
    return waiting.end();
}

void HttpServer::close_open(Open& c, bool linger) {
    platform::Socket fd = c.conn->fd();
    if (linger) lingering_close(fd);
    else platform::close_socket(fd);
    // Nothing of `this` is touched after the count drops: `stop` may return
    // and the server be destroyed at once.
    std::lock_guard<std::mutex> g(mu_);
    active_.fetch_sub(1);
    idle_.notify_all();
}

void HttpServer::serve_forever() {
    looping_.store(true);
    std::vector<OpenPtr> waiting;
    std::vector<platform::SocketWait> pfds;

    auto dispatch = [this](OpenPtr c) {
        {
            std::lock_guard<std::mutex> g(mu_);
            busy_fds_.insert(c->conn->fd());
        }
        try {
            std::thread([this, c] { run_requests(c); }).detach();
        } catch (const std::system_error&) {
            {
                std::lock_guard<std::mutex> g(mu_);
                busy_fds_.erase(c->conn->fd());
            }
            close_open(*c, false);
        }
    };
    auto take = [this](Open& c, Clock::time_point now) { return take_bytes(c, now, opts_.head_timeout); };
    const size_t flood = std::max<size_t>(8, static_cast<size_t>(opts_.max_connections) / 2);
    auto victim = [&waiting, flood] { return connection_to_drop(waiting, flood); };
    auto evict = [this, &waiting](std::vector<OpenPtr>::iterator it) {
        close_open(**it, false);
        waiting.erase(it);
    };

    while (!stopping_.load()) {
        auto now = Clock::now();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto& c : returned_) {
                // The deadlines run from the reply and from the head's first
                // byte, however long the serving thread waited.
                c->since = c->idle_from;
                c->served = true;
                c->started = c->conn->pending() > 0;
                c->scanned = 0;
                c->deadline = c->idle_from + opts_.idle_timeout;
                if (c->started) c->deadline = std::min(c->deadline, c->head_from + opts_.head_timeout);
                waiting.push_back(std::move(c));
            }
            returned_.clear();
        }
        // Connections past their deadline are closed.
        std::erase_if(waiting, [&](const OpenPtr& c) {
            if (c->deadline > now) return false;
            close_open(*c, false);
            return true;
        });

        bool can_accept = active_.load() < opts_.max_connections || victim() != waiting.end();
        pfds.assign({{waker_->socket()}, {can_accept ? listen_fd_ : platform::kNoSocket}});
        auto next = now + std::chrono::seconds(1);
        for (const auto& c : waiting) {
            pfds.push_back({c->conn->fd()});
            next = std::min(next, c->deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        int poll_err = 0;
        int r = platform::wait_readable(pfds, static_cast<int>(std::max<long long>(wait, 0)), poll_err);
        if (r < 0) {
            if (poll_err == EINTR) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (pfds[0].ready) waker_->drain();
        if (stopping_.load()) break;
        now = Clock::now();

        std::vector<OpenPtr> still;
        still.reserve(waiting.size());
        for (size_t i = 0; i < waiting.size(); ++i) {
            OpenPtr& c = waiting[i];
            if (!pfds[i + 2].ready) {
                still.push_back(std::move(c));
            } else if (!take(*c, now)) {
                close_open(*c, false);
            } else if (head_ready(c->conn->unread(), c->scanned)) {
                dispatch(std::move(c));
            } else {
                still.push_back(std::move(c));
            }
        }
        waiting.swap(still);

        if (!pfds[1].ready) continue;
        // A bounded batch, so the waiting connections are looked at again.
        for (int i = 0; i < 64 && !stopping_.load(); ++i) {
            bool full = active_.load() >= opts_.max_connections;
            if (full && victim() == waiting.end()) break;  // the rest wait in the listen queue
            Peer peer;
            int err = 0;
            platform::Socket fd = platform::accept_connection(listen_fd_, opts_.io_timeout, peer.host, peer.port, err);
            if (fd == platform::kNoSocket) {
                if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
                if ((err == EMFILE || err == ENFILE) && !waiting.empty()) {
                    // Out of descriptors: room is made whatever the rule above says.
                    auto it = victim();
                    evict(it != waiting.end() ? it : std::min_element(waiting.begin(), waiting.end(),
                        [](const OpenPtr& a, const OpenPtr& b) { return a->since < b->since; }));
                    continue;
                }
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;  // EAGAIN: the queue is empty
            }
            if (full) evict(victim());
            active_.fetch_add(1);
            auto c = std::make_shared<Open>();
            c->conn = std::make_unique<Connection>(fd);
            c->peer = std::move(peer);
            c->since = now;
            c->deadline = now + opts_.head_timeout;
            c->started = true;
            // The request often came with the connection.
            if (!take(*c, now)) close_open(*c, false);
            else if (head_ready(c->conn->unread(), c->scanned)) dispatch(std::move(c));
            else waiting.push_back(std::move(c));
        }
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& c : returned_) waiting.push_back(std::move(c));
        returned_.clear();
        looping_.store(false);
    }
    for (auto& c : waiting) close_open(*c, false);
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
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [this] { return !looping_.load() && active_.load() == 0; });
    if (listen_fd_ != platform::kNoSocket) {
        platform::close_socket(listen_fd_);
        listen_fd_ = platform::kNoSocket;
    }
    waker_.reset();
}

void HttpServer::run_requests(OpenPtr c) {
    bool keep = false, linger = false;
    try {
        After after = serve_requests(*c);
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

HttpServer::After HttpServer::serve_requests(Open& c) {
    Connection& conn = *c.conn;
    const Peer& peer = c.peer;
    while (true) {
        std::string_view pending = std::string_view(conn.buffer()).substr(conn.buffer_pos());
        std::optional<size_t> end = find_head_end(pending);
        if (!end && pending.size() <= kMaxHead) {
            bool ended = false;
            if (wait_next_request(c, ended)) continue;
            if (ended) return After::close;
            return After::keep;  // the rest of the next head is still to come
        }
        if (!end) {
            RequestHead none;
            Exchange ex(conn, none, peer, opts_.server_name);
            ex.close_after();
            ex.send(431, Json{{"ok", false}, {"error", "Request header fields too large"}});
            return After::linger;
        }
        std::string_view head_text = pending.substr(0, *end);
        RequestHead head;
        ParseOutcome parsed = parse_request_head(head_text, head);
        conn.buffer_pos() += *end;
        if (parsed.status != 0) {
            Exchange ex(conn, RequestHead{}, peer, opts_.server_name);
            ex.close_after();
            ex.send(parsed.status, Json{{"ok", false}, {"error", parsed.reason}});
            return After::linger;
        }
        bool keep = head.keep_alive();
        Exchange ex(conn, std::move(head), peer, opts_.server_name);
        if (opts_.before_body && !opts_.before_body(ex)) {
            ex.close_after();
            if (!ex.replied()) ex.send(403, Json{{"ok", false}, {"error", "Refused"}});
            return After::linger;
        }
        BodyOutcome body = ex.receive_body(opts_.body_pace);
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
    }
}

bool HttpServer::wait_next_request(Open& c, bool& ended) {
    Connection& conn = *c.conn;
    if (conn.pending() > 0) return false;  // part of a head: the loop holds it to its deadline
    const auto until = std::min(c.idle_from + std::min(opts_.next_request_wait, opts_.idle_timeout),
                                c.idle_from + opts_.idle_timeout);
    std::vector<platform::SocketWait> one{{conn.fd()}};
    while (!stopping_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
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
