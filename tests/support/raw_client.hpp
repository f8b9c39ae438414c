#pragma once
// A plain socket client for the server and route tests: sends exact bytes,
// reads replies framed by Content-Length, so a test sees the wire as it is.
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zandrel::testing {

struct RawReply {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent
    bool has(const std::string& name) const;
};

class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes);
    // One reply; status 0 when the connection ended first.
    RawReply read_reply(int timeout_ms = 10000);
    // True when the server closed the connection (reads EOF within the time).
    bool closed_by_server(int timeout_ms = 3000);
    // Ends the sending side; replies can still be read.
    void shutdown_write();
    void close();

private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string buf_;
};

// One request on a new connection; the reply is read as RawClient::read_reply
// does, with `timeout_ms` as its longest wait for the next bytes.
RawReply http_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}, int timeout_ms = 10000);

// A call of a JSON route as the pages make it: a POST carries `body` as JSON
// text (nothing when it is null) with Content-Type application/json; a GET
// carries nothing.
RawReply json_request(int port, const std::string& method, const std::string& target, const Json& body = Json(),
                      int timeout_ms = 10000);
// The same call, its status checked against `status` (a failure names the
// call and shows the answer) and its answer parsed.
Json json_call(int port, const std::string& method, const std::string& target, const Json& body = Json(),
               int status = 200, int timeout_ms = 10000);

}  // namespace zandrel::testing
