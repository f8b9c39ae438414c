/*
 * Runs a loopback HTTP server on one background thread, so that a test can choose the answer and
 * see what the client sent. The constructor binds and listens before it starts the thread; run()
 * polls for a connection and hands it to serve(), which reads one request, records it and plays
 * out the StubReply that the handler returns. Recorded heads and bodies are shared with the test's
 * thread under mu_, while the waiting loops watch the atomic stop_ so that the destructor can
 * join. The handler runs on the server thread, so its captures are used from there too.
 */
#include "stub_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zandrel::tally::testing {

StubReply StubReply::ok(const std::string& body, const std::string& content_type) {
    StubReply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

StubReply StubReply::until_close(const std::string& body) {
    StubReply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + body;
    return r;
}

StubReply StubReply::status(int code, const std::string& reason, const std::string& body) {
    StubReply r;
    r.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

StubReply StubReply::silent() {
    StubReply r;
    r.mode = kSilent;
    return r;
}

StubReply StubReply::reset_mid(const std::string& body, size_t after) {
    StubReply r = ok(body);
    r.mode = kReset;
    // Total less body is the head's length, so the cut falls within the body: with a 5003-byte
    // body and after = 100, the head and 100 body bytes go out although 5003 were announced.
    r.reset_after = r.bytes.size() - body.size() + after;
    return r;
}

StubServer::StubServer(Handler h) : handler_(std::move(h)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() then tells which one.
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses listen_fd_ at once.
    thread_ = std::thread([this] { run(); });
}

StubServer::~StubServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Join before close: until the thread ends it may still poll or accept on this descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> StubServer::bodies() const {
    std::lock_guard<std::mutex> lk(mu_);
    return bodies_;
}

std::vector<std::string> StubServer::heads() const {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
}

// Sleeps in 5 ms steps and returns true early once stop_ is set, so a long pause does not hold up
// the destructor.
bool StubServer::wait_stop(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stop_) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stop_;
}

void StubServer::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit brings the loop back to stop_ even when no client connects.
        int rc = ::poll(&p, 1, 50);
        if (rc <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
    }
}

void StubServer::serve(int fd) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    size_t want = 0;
    // Read the head, then the body by its Content-Length.
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        if (head_end == std::string::npos) {
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = in.substr(0, head_end);
                std::string low;
                for (char c : head) low += char(std::tolower(static_cast<unsigned char>(c)));
                size_t cl = low.find("content-length:");
                // The name is sought in the lower-cased copy, whose offsets equal the original's;
                // 15 is the length of "content-length:". Without that header the body counts as
                // empty.
                want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
            }
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    // The client left, or the stop came, before a whole head: nothing is recorded and the handler
    // is not asked.
    if (head_end == std::string::npos) {
        ::close(fd);
        return;
    }
    std::string body = in.substr(head_end + 4, want);
    {
        // Recorded before the answer goes out, so a client that has its answer finds its request
        // here.
        std::lock_guard<std::mutex> lk(mu_);
        bodies_.push_back(body);
        heads_.push_back(in.substr(0, head_end));
    }
    StubReply r = handler_(body);
    switch (r.mode) {
        case StubReply::kSilent:
            while (!wait_stop(20)) {
            }
            break;
        case StubReply::kCloseNoReply:
            break;
        case StubReply::kReset: {
            ::send(fd, r.bytes.data(), std::min(r.reset_after, r.bytes.size()), MSG_NOSIGNAL);
            wait_stop(50);
            // Lingering for zero seconds makes close() send a reset instead of an orderly end.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case StubReply::kSend: {
            // A chunk of 0 means all bytes at once; with no bytes the loop never starts, so a step
            // of 0 cannot spin.
            size_t chunk = r.chunk ? r.chunk : r.bytes.size();
            for (size_t off = 0; off < r.bytes.size() && !stop_; off += chunk) {
                ::send(fd, r.bytes.data() + off, std::min(chunk, r.bytes.size() - off), MSG_NOSIGNAL);
                if (r.pause_ms && off + chunk < r.bytes.size()) wait_stop(r.pause_ms);
            }
            ::shutdown(fd, SHUT_WR);
            break;
        }
    }
    ::close(fd);
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace zandrel::tally::testing
