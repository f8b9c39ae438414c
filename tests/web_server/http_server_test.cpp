// The HTTP server over loopback: framing, keep-alive, the exact reply
// headers, the body cap, malformed requests and quiet disconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "raw_client.hpp"
#include "util/errors.hpp"
#include "web/http_server.hpp"

namespace zandrel::web {
namespace {

using testing::RawClient;
using testing::RawReply;

// Echoes what it received: method, path and the body (read unless the path
// is /noread).
class EchoServer {
public:
    EchoServer()
        : server_(ServerOptions{"127.0.0.1", 0, "Kivo-AI/test", 16}, [](Exchange& ex) {
              if (ex.path() == "/throw") throw std::runtime_error("boom");
              if (ex.path() == "/big") {
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  ex.send(200, std::string(8 << 20, 'x'), "text/plain");
                  return;
              }
              std::string body;
              if (ex.path() != "/noread") {
                  try {
                      body = ex.raw_body();
                  } catch (const ValidationError& e) {
                      ex.send(400, Json{{"ok", false}, {"error", e.what()}});
                      return;
                  }
              }
              ex.send(200, Json{{"method", ex.request().method}, {"path", ex.path()}, {"body", body},
                                {"len", body.size()}});
          }) {
        server_.start();
    }
    ~EchoServer() { server_.stop(); }
    int port() const { return server_.port(); }
    HttpServer& server() { return server_; }

private:
    HttpServer server_;
};

Json body_json(const RawReply& r) { return Json::parse(r.body); }

TEST(HttpServer, KeepAliveWithExactReplyHeaders) {
    EchoServer srv;
    RawClient c(srv.port());
    c.send("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nGET /b?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    RawReply a = c.read_reply();
    RawReply b = c.read_reply();
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(body_json(b)["path"], "/b");
    ASSERT_EQ(a.headers.size(), 5u);
    const char* order[] = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a.headers[i].first, order[i]);
    EXPECT_EQ(a.header("Server"), "Kivo-AI/test");
    EXPECT_EQ(a.header("Date").substr(a.header("Date").size() - 4), " GMT");
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_FALSE(a.has("Connection"));
    EXPECT_FALSE(c.closed_by_server(200));  // the connection stays open
}

TEST(HttpServer, BodyFramingTable) {
    EchoServer srv;
    struct C {
        const char* name;
        std::string request;
        std::string body;
    };
    const std::vector<C> cases = {
        {"content-length", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"chunks with an extension",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;name=v\r\nefghi\r\n0\r\n\r\n",
         "abcdefghi"},
        {"chunked listed second, capitals",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
        {"chunked wins over a length",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
        {"no length: empty body", "POST /x HTTP/1.1\r\n\r\n", ""},
        {"length zero", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        RawClient cl(srv.port());
        cl.send(c.request);
        RawReply r = cl.read_reply();
        ASSERT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(body_json(r)["body"], c.body) << c.name;
        // The connection is still in step for a next request.
        cl.send("GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_json(cl.read_reply())["path"], "/next") << c.name;
    }
}

TEST(HttpServer, BodyNotReadIsSkippedBeforeTheNextRequest) {
    EchoServer srv;
    RawClient c(srv.port());
    c.send("POST /noread HTTP/1.1\r\nContent-Length: 27\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\nGET /real HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_json(c.read_reply())["path"], "/noread");
    EXPECT_EQ(body_json(c.read_reply())["path"], "/real");
}

TEST(HttpServer, BodyCapRefusesByLengthAndByChunks) {
    EchoServer srv;
    {
        RawClient c(srv.port());
        c.send("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n");
        RawReply r = c.read_reply();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(body_json(r)["ok"], false);
        EXPECT_TRUE(c.closed_by_server());
    }
    {
        // One chunk above the cap, announced before its data.
        RawClient c(srv.port());
        c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1900001\r\n");
        EXPECT_EQ(c.read_reply().status, 413);
    }
    {
        // Many small chunks that together pass the cap.
        RawClient c(srv.port());
        c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
        for (int i = 0; i < 26; ++i) c.send(chunk);
        EXPECT_EQ(c.read_reply().status, 413);
    }
    {
        // Exactly at the cap is accepted.
        RawClient c(srv.port());
        c.send("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBody) + "\r\n\r\n" +
               std::string(kMaxBody, 'b'));
        RawReply r = c.read_reply(30000);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_json(r)["len"], kMaxBody);
    }
}

TEST(HttpServer, MalformedRequestsAreRefusedAndClosed) {
    EchoServer srv;
    struct C {
        std::string request;
        int status;
    };
    const std::vector<C> cases = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        RawClient cl(srv.port());
        cl.send(c.request);
        RawReply r = cl.read_reply();
        EXPECT_EQ(r.status, c.status) << c.request.substr(0, 30);
        EXPECT_TRUE(cl.closed_by_server()) << c.request.substr(0, 30);
    }
    // A bad length reaches the route as a value error.
    RawClient cl(srv.port());
    cl.send("POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
    RawReply r = cl.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Content-Length is not a whole number"), std::string::npos);
}

TEST(HttpServer, DisconnectsAreQuietOtherErrorsAreReported) {
    EchoServer srv;
    ::testing::internal::CaptureStderr();
    {
        RawClient c(srv.port());
        c.send("GET /big HTTP/1.1\r\n\r\n");
    }  // gone before the 8 MB reply is written
    {
        RawClient c(srv.port());
        c.send("POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    }  // gone in the middle of the body
    for (int i = 0; i < 100 && srv.server().active_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string quiet = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    ::testing::internal::CaptureStderr();
    RawClient c(srv.port());
    c.send("GET /throw HTTP/1.1\r\n\r\n");
    RawReply r = c.read_reply();
    EXPECT_EQ(r.status, 0);  // the connection ends without a reply
    for (int i = 0; i < 100 && srv.server().active_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string loud = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(loud.find("request from ('127.0.0.1'"), std::string::npos) << loud;
    EXPECT_NE(loud.find("boom"), std::string::npos);
}

TEST(HttpServer, SecondServerOnTheSamePortFailsWithAddressInUse) {
    EchoServer srv;
    try {
        HttpServer again(ServerOptions{"127.0.0.1", srv.port()}, [](Exchange&) {});
        FAIL() << "bound twice";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
    }
}

TEST(HttpServer, StopEndsIdleKeepAliveConnections) {
    auto srv = std::make_unique<EchoServer>();
    RawClient c(srv->port());
    c.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(c.read_reply().status, 200);
    auto t0 = std::chrono::steady_clock::now();
    srv.reset();  // stop() waits for the idle connection's thread
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace zandrel::web
