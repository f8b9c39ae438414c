/*
 * Speaks HTTP/1.1 over a plain socket, so a test controls the bytes sent and sees the reply as the
 * server wrote it. http_request() composes a request, sends it on a fresh RawClient and reads one
 * reply; json_request() and json_call() build on that. read_reply() collects bytes through fill()
 * into buf_, and whatever lies beyond one reply stays there for the next, so replies on a kept
 * connection can be read in turn.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace zandrel::testing {

namespace {

// Header names compare without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) { return util::ascii_lower(a) == util::ascii_lower(b); }

}  // namespace

std::string RawReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
    return "";
}

bool RawReply::has(const std::string& name) const {
    for (const auto& h : headers)
        if (same_name(h.first, name)) return true;
    return false;
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
}

RawClient::~RawClient() { close(); }

void RawClient::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again after an explicit close, when it may
    // already belong to another descriptor.
    fd_ = -1;
}

void RawClient::send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may have closed: the reply tells
        off += static_cast<size_t>(n);
    }
}

// False covers a timeout, a closed connection and an error alike. The timeout applies to one wait,
// so a reply arriving in pieces may take longer in total.
bool RawClient::fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
}

RawReply RawClient::read_reply(int timeout_ms) {
    RawReply r;
    size_t end;
    // If the head never completes, the reply is returned unfilled and the partial bytes stay in
    // buf_.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(timeout_ms)) return r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" yields 404.
    r.status = std::stoi(r.status_line.substr(9, 3));
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        // `pos` is at the CRLF before the line, hence the + 2. The last line has no CRLF after it,
        // because the head was cut there, and runs to the end.
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t c = line.find(':');
        // Skips the colon and one space, so it relies on the server writing "Name: value".
        if (c != std::string::npos) r.headers.emplace_back(line.substr(0, c), line.substr(c + 2));
        pos = next;
    }
    // The body is framed by Content-Length alone. Without that header it is empty, and any bytes
    // after the head remain in buf_.
    size_t len = static_cast<size_t>(std::stoull(r.header("Content-Length").empty() ? "0" : r.header("Content-Length")));
    while (buf_.size() < len)
        if (!fill(timeout_ms)) break;
    // After a timeout or early close this is the part that arrived, with no other sign of the
    // shortfall than its length.
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
}

bool RawClient::closed_by_server(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    // MSG_PEEK leaves a waiting byte for a later read. Only an orderly close gives 0; waiting data
    // or a reset gives false.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

RawReply http_request(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers, int timeout_ms) {
    RawClient c(port);
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& h : headers)
        if (same_name(h.first, "Host")) has_host = true;
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    bool has_len = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        if (same_name(k, "Content-Length") || same_name(k, "Transfer-Encoding")) has_len = true;
    }
    // A POST announces its length even when empty. A Content-Length or Transfer-Encoding from the
    // caller suppresses this line, so a test can send framing that doesn't match the body.
    if (!has_len && (!body.empty() || method == "POST")) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    c.send(req);
    return c.read_reply(timeout_ms);
}

RawReply json_request(int port, const std::string& method, const std::string& target, const Json& body, int timeout_ms) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (method == "POST") headers.emplace_back("Content-Type", "application/json");
    // A null `body` means no body at all, not the JSON text "null".
    return http_request(port, method, target, body.is_null() ? "" : body.dump(), headers, timeout_ms);
}

Json json_call(int port, const std::string& method, const std::string& target, const Json& body, int status,
               int timeout_ms) {
    RawReply r = json_request(port, method, target, body, timeout_ms);
    // A mismatch marks the test as failed without ending it, so the body is still parsed below.
    EXPECT_EQ(r.status, status) << method << " " << target << " " << r.body;
    return Json::parse(r.body);
}

}  // namespace zandrel::testing
