#pragma once
// A tiny loopback HTTP server for the Tally client's tests: it accepts one
// connection at a time, reads the request and then does what the test's
// handler says (answer with canned bytes, slowly or not, stay silent, reset).
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::tally::testing {

struct StubReply {
    enum Mode { kSend, kSilent, kReset, kCloseNoReply } mode = kSend;
    std::string bytes;     // the whole HTTP answer, head and body
    size_t chunk = 0;      // send in pieces of this size (0: at once)
    int pause_ms = 0;      // pause between pieces
    size_t reset_after = 0;  // kReset: bytes sent before the reset

    // A 200 answer with a Content-Length.
    static StubReply ok(const std::string& body, const std::string& content_type = "text/xml; charset=utf-8");
    // An answer without Content-Length, ended by closing the connection.
    static StubReply until_close(const std::string& body);
    static StubReply status(int code, const std::string& reason, const std::string& body = "");
    static StubReply silent();
    static StubReply reset_mid(const std::string& body, size_t after);
};

class StubServer {
public:
    using Handler = std::function<StubReply(const std::string& body)>;
    explicit StubServer(Handler h);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> bodies() const;
    std::vector<std::string> heads() const;

private:
    void run();
    void serve(int fd);
    bool wait_stop(int ms);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> bodies_, heads_;
    std::thread thread_;
};

// A port on 127.0.0.1 with nothing listening on it.
int closed_port();

}  // namespace zandrel::tally::testing
