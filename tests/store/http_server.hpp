/*
 * Accepts connections one at a time on a background thread, reads the request head, notes it,
 * calls the handler and writes the reply before closing. The constructor has the socket listening
 * and the port known before the thread starts, so a client may connect as soon as it returns. The
 * request list is shared between that thread and the test and is guarded by a mutex.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 and a free port for the connection test:
// one request per connection, answered by a handler, every request recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::testing {

class HttpServer {
public:
    struct Request {
        std::string path;
        std::string head;  // request line and headers as received
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::string> headers;  // "Name: value"
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit HttpServer(Handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname reads the chosen number back after
        // bind.
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~HttpServer() {
        // Set before the shutdown, so that when accept fails the loop sees the flag and returns
        // instead of trying again.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_);
    }
    std::vector<Request> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::string in;
            char buf[4096];
            // Reads up to the blank line that ends the headers; a head split over several packets
            // is joined here.
            while (in.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            Request r;
            r.head = in;
            // The path lies between the first two spaces: "GET /a HTTP/1.1" gives "/a". With fewer
            // than two spaces it stays empty.
            size_t sp = in.find(' ');
            size_t sp2 = in.find(' ', sp + 1);
            if (sp != std::string::npos && sp2 != std::string::npos) r.path = in.substr(sp + 1, sp2 - sp - 1);
            {
                // The lock ends before the handler runs, so a handler may call requests() without
                // a deadlock.
                std::lock_guard lk(mu_);
                requests_.push_back(r);
            }
            Reply rep = handler_(r);
            std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nContent-Length: " +
                              std::to_string(rep.body.size()) + "\r\nConnection: close\r\n";
            for (const auto& h : rep.headers) out += h + "\r\n";
            out += "\r\n" + rep.body;
            size_t off = 0;
            // send may take just part of the data, so the offset moves on by what was accepted.
            while (off < out.size()) {
                ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace zandrel::testing
