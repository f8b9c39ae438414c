#pragma once
// A small HTTP/1.1 server on 127.0.0.1 and a free port for tests of the
// program's HTTP clients. Each connection carries one request; the test's
// handler picks the answer, which can also misbehave (come late, trickle in
// pieces, stay silent, reset the connection, close without a word). Every request
// is recorded before the handler runs. Connections are served one at a time,
// in the order they arrive, unless the server is made `concurrent` (each
// connection on a thread of its own, for peers that hold a request open while
// others come in, like a long poll); the destructor stops the server and
// waits for those threads.
//
//   LoopbackHttp srv([](const LoopbackHttp::Request& r) {
//       return r.target == "/ping" ? LoopbackHttp::Reply::ok("{}", "application/json")
//                                  : LoopbackHttp::Reply::status(404);
//   });
//   client.get(srv.url() + "/ping");
//   srv.requests()[0].header("User-Agent")
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/free_port.hpp"

namespace zandrel::testing {

class LoopbackHttp {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        std::string target;  // as sent: path and query
        // The request line and the header lines, each ending in CRLF (the
        // blank line after them left out), exactly as received.
        std::string head;
        Headers headers;   // in the order received
        std::string body;  // by its Content-Length
        // The first header of that name (any case), or "".
        std::string header(std::string_view name) const;
        bool has_header(std::string_view name) const;
    };

    struct Reply {
        enum Mode {
            kSend,     // send `bytes`, then close
            kSilent,   // answer nothing until the client hangs up or the server stops
            kReset,    // send the first `reset_after` bytes, then reset the connection
            kClose,    // close at once without answering
        };
        Mode mode = kSend;
        std::string bytes;       // the whole answer, head and body
        size_t chunk = 0;        // kSend: in pieces of this size (0: at once)
        int pause_ms = 0;        // kSend: pause between pieces
        // kSend, kClose: wait this long before the first byte (or the close).
        // A client that hangs up meanwhile gets nothing, and the next
        // connection is served at once.
        int delay_ms = 0;
        size_t reset_after = 0;  // kReset: bytes sent before the reset

        // Any status with the usual reason phrase (or `reason`), the
        // Content-Type when one is given, a Content-Length and the extra headers.
        static Reply answer(int code, const std::string& body, const std::string& content_type = "",
                            const Headers& headers = {}, const std::string& reason = "");
        // A 200 answer with a Content-Length.
        static Reply ok(const std::string& body, const std::string& content_type = "text/plain; charset=utf-8");
        static Reply xml(const std::string& body) { return ok(body, "text/xml; charset=utf-8"); }
        // A 200 answer without Content-Length, ended by closing the connection.
        static Reply until_close(const std::string& body, const std::string& content_type = "text/plain; charset=utf-8");
        // answer() without a Content-Type.
        static Reply status(int code, const std::string& body = "", const Headers& headers = {},
                            const std::string& reason = "") {
            return answer(code, body, "", headers, reason);
        }
        static Reply silent();
        // A 200 answer cut off by a reset after `after` bytes of its body.
        static Reply reset_mid(const std::string& body, size_t after);
        static Reply close();
    };

    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttp(Handler handler, bool concurrent = false);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    int port() const { return port_; }
    // "http://<host>:<port>", no slash at the end.
    std::string url(const std::string& host = "127.0.0.1") const;
    std::vector<Request> requests() const;
    size_t request_count() const;
    // The requests' bodies, in order.
    std::vector<std::string> bodies() const;

private:
    void run();
    void serve(int fd);
    bool read_request(int fd, Request& req);
    bool wait_stop(int ms);
    bool hold(int fd, int ms);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
    bool concurrent_ = false;
    struct Conn {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Conn> conns_;  // concurrent: one per open connection (finished ones are joined as new ones come)
};

}  // namespace zandrel::testing
