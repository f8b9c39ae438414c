/*
 * Accepts loopback connections on a background thread and plays one prepared answer on each. run()
 * polls for a connection and hands it to serve(), either directly or on a new thread; serve()
 * reads the request, records it under mu_, asks the handler for a Reply and acts it out by its
 * mode. The Reply builders put the bytes together beforehand, so serve() only decides when and how
 * they go out. The polling loops wake at short intervals to recheck stop_, which is how the
 * destructor ends them before it joins the threads.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "util/text.hpp"

namespace zandrel::testing {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// send may accept only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE, which would end the test
// program.
bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

const char* reason_of(int code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 529: return "Overloaded";
        default: return "Status";
    }
}

}  // namespace

std::string LoopbackHttp::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (util::ascii_lower(k) == util::ascii_lower(name)) return v;
    return {};
}

// Tells a missing header from one sent with an empty value, which header() reports alike.
bool LoopbackHttp::Request::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (util::ascii_lower(h.first) == util::ascii_lower(name)) return true;
    return false;
}

// ---- answers --------------------------------------------------------------------

LoopbackHttp::Reply LoopbackHttp::Reply::answer(int code, const std::string& body, const std::string& content_type,
                                                 const Headers& headers, const std::string& reason) {
    Reply r;
    r.bytes = "HTTP/1.1 " + std::to_string(code) + " " + (reason.empty() ? reason_of(code) : reason) + "\r\n";
    if (!content_type.empty()) r.bytes += "Content-Type: " + content_type + "\r\n";
    r.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    // Extra headers are appended, not merged: one named like a header written above goes out as a
    // second line.
    for (const auto& [k, v] : headers) r.bytes += k + ": " + v + "\r\n";
    r.bytes += "\r\n" + body;
    return r;
}

LoopbackHttp::Reply LoopbackHttp::Reply::ok(const std::string& body, const std::string& content_type) {
    return answer(200, body, content_type);
}

LoopbackHttp::Reply LoopbackHttp::Reply::until_close(const std::string& body, const std::string& content_type) {
    Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

LoopbackHttp::Reply LoopbackHttp::Reply::silent() {
    Reply r;
    r.mode = kSilent;
    return r;
}

LoopbackHttp::Reply LoopbackHttp::Reply::reset_mid(const std::string& body, size_t after) {
    Reply r = ok(body);
    r.mode = kReset;
    // The bytes minus the body are the head, so with a 100-byte head and `after` 10 the cut falls
    // at byte 110. serve() caps the value at the full length when `after` exceeds the body.
    r.reset_after = r.bytes.size() - body.size() + after;
    return r;
}

LoopbackHttp::Reply LoopbackHttp::Reply::close() {
    Reply r;
    r.mode = kClose;
    return r;
}

// ---- server ---------------------------------------------------------------------

LoopbackHttp::LoopbackHttp(Handler handler, bool concurrent) : handler_(std::move(handler)), concurrent_(concurrent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("loopback http: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose; bound_port() reads the number back after the bind.
    sockaddr_in a = loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("loopback http: bind failed");
    }
    port_ = bound_port(listen_fd_);
    // Started in the body, not the initializer list: concurrent_ and conns_ are declared after
    // thread_, and run() uses them as well as the listening socket.
    thread_ = std::thread([this] { run(); });
}

LoopbackHttp::~LoopbackHttp() {
    stop_ = true;
    // The accept thread must end first. It alone changes conns_, so after this join the list can
    // be walked without a lock.
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_)
        if (c.thread.joinable()) c.thread.join();
    ::close(listen_fd_);
}

std::string LoopbackHttp::url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_);
}

std::vector<LoopbackHttp::Request> LoopbackHttp::requests() const {
    // The caller gets a copy made under the lock and can read it while serving threads go on
    // adding requests.
    std::lock_guard lk(mu_);
    return requests_;
}

size_t LoopbackHttp::request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

std::vector<std::string> LoopbackHttp::bodies() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.body);
    return out;
}

bool LoopbackHttp::wait_stop(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return stop_;
}

// Keeps the connection open for `ms` (no limit when negative). False when the
// client hung up or the server is stopping before that.
bool LoopbackHttp::hold(int fd, int ms) {
    // For a negative `ms` this deadline is already past, but the loop consults it only when `ms`
    // is 0 or more.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (!stop_) {
        int wait = 20;
        if (ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            // Waits at most 20 ms so that stop_ is noticed soon, and less near the deadline: with
            // 7 ms left it waits 7.
            wait = static_cast<int>(std::min<long long>(wait, left.count()));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) continue;
        // Bytes arriving meanwhile are read and dropped. A result of 0 means the client has closed
        // its sending side, which counts as hanging up even if it could still receive.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return false;
    }
    return false;
}

void LoopbackHttp::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (concurrent_) {
            // Finished threads are joined before a new one is added. `done` is the last thing a
            // thread sets, so the join hardly delays the next accept.
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (it->done->load()) {
                    it->thread.join();
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
            // Held by pointer because the vector moves its Conn objects when it grows or erases,
            // while the running thread needs the flag to stay at one address.
            auto done = std::make_shared<std::atomic<bool>>(false);
            conns_.push_back(Conn{std::thread([this, fd, done] {
                                      serve(fd);
                                      ::close(fd);
                                      *done = true;
                                  }),
                                  done});
            continue;
        }
        serve(fd);
        ::close(fd);
    }
}

// Reads the head, then the body by its Content-Length. False when the client
// went away (or the server is stopping) before the head was complete.
bool LoopbackHttp::read_request(int fd, Request& req) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (!stop_) {
        // The 4 is the blank line's CRLF CRLF. With head_end at 120 and a Content-Length of 30,
        // reading goes on until 154 bytes are in.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (head_end != std::string::npos) continue;
        // Searches everything received so far, since the end of the head may be split between two
        // reads.
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;

        // The + 2 keeps the CRLF of the last line, so the header loop below finds an end for each
        // line.
        req.head = in.substr(0, head_end + 2);
        size_t line_end = req.head.find("\r\n");
        std::string line = req.head.substr(0, line_end);
        size_t sp = line.find(' ');
        size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
        req.method = line.substr(0, sp);
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, giving 2 characters from position 5:
        // "/a". Without a second space the target runs to the end of the line.
        if (sp != std::string::npos) req.target = line.substr(sp + 1, sp2 == std::string::npos ? sp2 : sp2 - sp - 1);
        for (size_t pos = line_end + 2; pos < req.head.size();) {
            size_t end = req.head.find("\r\n", pos);
            std::string h = req.head.substr(pos, end - pos);
            pos = end + 2;
            size_t colon = h.find(':');
            if (colon == std::string::npos) continue;
            req.headers.emplace_back(h.substr(0, colon), util::trim(h.substr(colon + 1)));
        }
        std::string length = req.header("Content-Length");
        // A missing or non-numeric Content-Length converts to 0, so the request is complete once
        // its head is.
        want = std::strtoul(length.c_str(), nullptr, 10);
    }
    if (head_end == std::string::npos) return false;
    // If the client stopped sending early, the body is simply shorter than announced; bytes beyond
    // `want` are left out.
    req.body = in.substr(head_end + 4, want);
    return true;
}

void LoopbackHttp::serve(int fd) {
    Request req;
    // A request whose head never completed is neither recorded nor shown to the handler.
    if (!read_request(fd, req)) return;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
    }
    // Called without mu_, so the handler may call requests() itself. In concurrent mode several
    // threads can be in it at once, and it must guard its own state.
    Reply r = handler_(req);
    switch (r.mode) {
        case Reply::kSilent:
            hold(fd, -1);
            break;
        case Reply::kClose:
            if (r.delay_ms > 0) hold(fd, r.delay_ms);
            break;
        case Reply::kReset: {
            send_all(fd, r.bytes.data(), std::min(r.reset_after, r.bytes.size()));
            // Gives the client time to read what was sent, as a reset can discard data still
            // waiting on its side.
            wait_stop(50);
            // Lingering with a zero timeout makes the close that follows serve() send a reset
            // instead of an orderly end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case Reply::kSend: {
            if (r.delay_ms > 0 && !hold(fd, r.delay_ms)) break;
            // For 10 bytes and a chunk of 4 the pieces are 4, 4 and 2, with a pause after the
            // first two only.
            size_t chunk = r.chunk ? r.chunk : std::max<size_t>(r.bytes.size(), 1);
            for (size_t off = 0; off < r.bytes.size() && !stop_; off += chunk) {
                if (!send_all(fd, r.bytes.data() + off, std::min(chunk, r.bytes.size() - off))) break;
                if (r.pause_ms && off + chunk < r.bytes.size()) wait_stop(r.pause_ms);
            }
            ::shutdown(fd, SHUT_WR);
            break;
        }
    }
}

}  // namespace zandrel::testing
