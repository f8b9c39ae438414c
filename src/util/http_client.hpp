#pragma once
// A small HTTP(S) client over libcurl for the program's outgoing calls: the
// Messages API and its relay, the maker's relay and update servers, and web
// sources. One request, one new connection; nothing is shared between calls,
// so any thread may call at any time.
//
// Transport failures are told apart, because callers retry only some of them:
// - ConnectError: the request never reached the peer whole (address lookup,
//   refused or reset connection, TLS failure, a time-out while connecting or
//   sending the request);
// - TimeoutError: the request was sent, but the reply did not come (or did not
//   finish) within the time-out;
// - TransferError: anything else on the wire (the connection dropped before or
//   during the reply, a reply that is not HTTP, a reply larger than allowed);
//   ShortReplyError, one of them, when the body ended short of its announced
//   size.
// An HTTP error status is no exception: the Response carries it.
//
// Redirects are not followed unless asked for. When they are, a redirect to
// another scheme, host or port drops the credential headers (Authorization,
// Cookie, x-api-key and any the caller names), so a key never travels to a
// host it was not meant for.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::util::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ConnectError : HttpError {
    using HttpError::HttpError;
};
struct TimeoutError : HttpError {
    using HttpError::HttpError;
};
struct TransferError : HttpError {
    using HttpError::HttpError;
};
// The reply's body ended before the size its Content-Length announced.
struct ShortReplyError : TransferError {
    using TransferError::TransferError;
};

struct Request {
    std::string method = "GET";  // GET, POST, PUT, DELETE, ...
    std::string url;
    // Sent in this order, exactly; the client adds only Host and
    // Content-Length (and no Accept, User-Agent or Expect of its own).
    Headers headers;
    std::string body;             // sent when not empty or when method is POST/PUT
    double connect_timeout = 30;  // seconds to establish the connection (TLS included)
    double timeout = 120;         // seconds without progress before giving up
    double total_timeout = 0;     // > 0: seconds the whole exchange may take (each redirect hop)
    bool follow_redirects = false;
    int max_redirects = 5;
    // Header names (any case) dropped when a redirect leaves the origin, in
    // addition to Authorization, Cookie, Proxy-Authorization and x-api-key.
    std::vector<std::string> credential_headers;
    bool verify_tls = true;
    std::string ca_file;             // extra CA bundle; empty: the system's
    size_t max_body = 256u << 20;    // larger replies fail with TransferError

    // Streaming, for bodies too large to hold (a downloaded set-up): with a
    // `sink` the body is neither kept in Response::body nor bounded by
    // max_body. `on_head` first sees the status and headers of the answer
    // that is not followed further (also when it has no body), then `sink`
    // gets the body in pieces of `piece_size` bytes (the last one shorter),
    // each followed by `on_progress` with the bytes so far and the
    // Content-Length (0 when the peer sent none or a bad one). An exception
    // thrown by any of them stops the transfer and reaches perform's caller.
    std::function<void(long status, const Headers& headers)> on_head;
    std::function<void(std::string_view piece)> sink;
    std::function<void(std::uint64_t received, std::uint64_t expected)> on_progress;
    size_t piece_size = 65536;
};

struct Response {
    long status = 0;
    Headers headers;  // names as the peer wrote them, in order
    std::string body;
    std::string url;  // the address that answered (after redirects)
    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
};

Response perform(const Request& req);

Response get(const std::string& url, const Headers& headers = {}, double timeout = 120);
Response post(const std::string& url, std::string body, const Headers& headers = {}, double timeout = 120);

// Scheme, host and port of an absolute URL, lower-cased ("https://a.b:443").
// Empty when the text is not an absolute http(s) URL.
std::string origin_of(std::string_view url);

}  // namespace zandrel::util::http
