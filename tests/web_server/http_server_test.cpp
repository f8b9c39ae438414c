// The HTTP server over loopback: framing, keep-alive, the exact reply
// headers, the body cap, malformed requests and quiet disconnects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>



#include "support/raw_client.hpp"
#include "util/errors.hpp"
#include "web/http_server.hpp"

namespace zandrel::web {
namespace {

using testing::RawClient;
using testing::RawReply;

// Echoes what it received: method, path and the body (read unless the path
// is /noread).
ServerOptions test_options() {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.server_name = "Kivo-AI/test";
    o.backlog = 16;
    return o;
}

class EchoServer {
public:
    explicit EchoServer(ServerOptions opts = test_options())
        : server_(opts, [this](Exchange& ex) {
              calls.fetch_add(1);
              if (ex.path() == "/throw") throw std::runtime_error("boom");
              if (ex.path() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
              if (ex.path() == "/wait") {
                  // Held until the test lets it go (at most 10 s).
                  for (int i = 0; i < 1000 && !released.load(); ++i)
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              if (ex.path() == "/quick/big") {
                  ex.send(200, std::string(8 << 20, 'q'), "text/plain");
                  return;
              }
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
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};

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
        {"chunked in capitals", "POST /x HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "abc"},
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
    // A bad length is refused before the route runs.
    RawClient cl(srv.port());
    cl.send("POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n");
    RawReply r = cl.read_reply();
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Content-Length is not a whole number"), std::string::npos);
}

// Two framings in one head, or a coding this server does not decode, would
// let a proxy in front and this server disagree on where a request ends; the
// bytes after it must never be answered as a request of their own.
TEST(HttpServer, AmbiguousBodyFramingIsRefusedAndClosed) {
    EchoServer srv;
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"chunked beside a length",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
        {"length before chunked",
         "POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunked after another coding", "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"chunked twice in one header", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
        {"chunked in two headers",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"a coding that is not chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n"},
        {"chunked with a parameter", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n"},
        {"empty coding beside a length", "POST /x HTTP/1.1\r\nTransfer-Encoding:\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        RawClient cl(srv.port());
        cl.send(request + smuggled);
        RawReply r = cl.read_reply();
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.header("Connection"), "close") << name;
        EXPECT_TRUE(cl.closed_by_server()) << name;
    }
    EXPECT_EQ(srv.calls.load(), 0);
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

TEST(HttpServer, BodyThatEndsShortOrMalformedIsRefusedAndNothingRuns) {
    EchoServer srv;
    struct C {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<C> cases = {
        {"17 of 100 bytes", "POST /ask HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"question\": \"x\"}", 400},
        {"chunk cut short", "POST /ask HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 400},
        {"no last chunk", "POST /ask HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 400},
        {"no end after the last chunk", "POST /ask HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", 400},
        {"chunk longer than its size", "POST /ask HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         400},
        {"bad chunk size", "POST /ask HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    };
    for (const auto& c : cases) {
        RawClient cl(srv.port());
        cl.send(c.request);
        cl.shutdown_write();
        RawReply r = cl.read_reply();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.header("Connection"), "close") << c.name;
    }
    EXPECT_EQ(srv.calls.load(), 0);
    // Trailer lines after the last chunk are read and dropped.
    RawClient cl(srv.port());
    cl.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\nGET /n HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_json(cl.read_reply())["body"], "ok");
    EXPECT_EQ(body_json(cl.read_reply())["path"], "/n");
}

TEST(HttpServer, HeadAndKeepAliveDeadlinesCloseSilentConnections) {
    ServerOptions o = test_options();
    o.head_timeout = std::chrono::milliseconds(300);
    o.idle_timeout = std::chrono::milliseconds(1000);
    EchoServer srv(o);
    RawClient silent(srv.port());
    RawClient half(srv.port());
    half.send("GET / HTTP/1.1\r\nHost: x\r\n");
    RawClient kept(srv.port());
    kept.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(kept.read_reply().status, 200);
    EXPECT_TRUE(silent.closed_by_server(3000));
    EXPECT_TRUE(half.closed_by_server(3000));
    EXPECT_TRUE(kept.closed_by_server(3000));
    // A kept-alive connection used within the deadline stays.
    RawClient busy(srv.port());
    for (int i = 0; i < 4; ++i) {
        busy.send("GET /again HTTP/1.1\r\n\r\n");
        ASSERT_EQ(busy.read_reply().status, 200) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The thread that wrote a reply waits on for the next request, yet the
// idle deadline still runs from the reply and the head deadline from the
// head's first byte: neither waits for the thread's own time to end.
TEST(HttpServer, DeadlinesHoldWhileTheServingThreadWaitsForTheNextRequest) {
    using namespace std::chrono;
    struct Case {
        milliseconds head, idle;
        bool partial;  // a piece of the next head after the reply
    } cases[] = {{milliseconds(5000), milliseconds(400), false}, {milliseconds(300), milliseconds(5000), true}};
    for (const auto& cs : cases) {
        ServerOptions o = test_options();
        o.head_timeout = cs.head;
        o.idle_timeout = cs.idle;
        o.next_request_wait = milliseconds(3000);
        EchoServer srv(o);
        RawClient c(srv.port());
        c.send("GET /a HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c.read_reply().status, 200);
        auto t0 = steady_clock::now();
        if (cs.partial) c.send("GET /b HTTP/1.1\r\nHost: x\r\n");
        EXPECT_TRUE(c.closed_by_server(2500)) << cs.partial;
        auto took = duration_cast<milliseconds>(steady_clock::now() - t0);
        EXPECT_LT(took, milliseconds(2000)) << cs.partial;
        EXPECT_GE(took, std::min(cs.head, cs.idle) - milliseconds(50)) << cs.partial;
    }
    // A client that sends its next request while the thread waits is served
    // on the same connection, again and again.
    EchoServer srv;
    RawClient c(srv.port());
    for (int i = 0; i < 50; ++i) {
        c.send("GET /n HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c.read_reply().status, 200) << i;
    }
    EXPECT_FALSE(c.closed_by_server(100));
}

// HTTP/1.0 keeps a connection only when asked, and then says so.
TEST(HttpServer, ConnectionHeaderByVersionAndAsk) {
    EchoServer srv;
    struct Case {
        const char* request;
        const char* header;  // the reply's Connection header, "" when none
        bool kept;
    } cases[] = {
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", true},
        {"GET / HTTP/1.0\r\n\r\n", "", false},
        {"GET / HTTP/1.1\r\n\r\n", "", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "", false},
    };
    for (const auto& cs : cases) {
        RawClient c(srv.port());
        c.send(cs.request);
        RawReply r = c.read_reply();
        ASSERT_EQ(r.status, 200) << cs.request;
        EXPECT_EQ(r.header("Connection"), cs.header) << cs.request;
        if (cs.kept) {
            c.send(cs.request);
            EXPECT_EQ(c.read_reply().status, 200) << cs.request;
        } else {
            EXPECT_TRUE(c.closed_by_server(2000)) << cs.request;
        }
    }
}

TEST(HttpServer, IdleSocketsDoNotKeepOthersOut) {
    ServerOptions o = test_options();
    o.max_connections = 16;  // a lowered limit stands for the open-file limit
    o.backlog = 1024;
    EchoServer srv(o);
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(srv.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
        idle.push_back(fd);
        if (i % 100 == 0) {
            EXPECT_LE(srv.server().active_connections(), 16);
        }
    }
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        RawReply r = testing::http_request(srv.port(), "GET", "/status");
        EXPECT_EQ(r.status, 200) << round;
        // A second on an idle machine; the bound leaves room for a loaded one.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << round;
        EXPECT_LE(srv.server().active_connections(), 16);
    }
    for (int fd : idle) ::close(fd);
}

TEST(HttpServer, ConnectionsPastTheLimitWaitAndAreServed) {
    ServerOptions o = test_options();
    o.max_connections = 2;
    EchoServer srv(o);
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            RawReply r = testing::http_request(srv.port(), "GET", "/slow");
            if (r.status == 200) ok.fetch_add(1);
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), 6);
}


TEST(HttpServer, AClientStillSendingItsRequestIsNotDroppedForOneInTheQueue) {
    ServerOptions o = test_options();
    o.max_connections = 2;
    EchoServer srv(o);
    RawClient busy(srv.port());
    busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Connected, its request still on the way: it takes the second place.
    RawClient late(srv.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This one waits in the listen queue; it must not push `late` out.
    std::thread queued([&] { EXPECT_EQ(testing::http_request(srv.port(), "GET", "/q").status, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    late.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(late.read_reply().status, 200);
    EXPECT_EQ(busy.read_reply().status, 200);
    queued.join();
}

// Sends `head`, then `piece` bytes of body every `every_ms` until the server
// answers or closes or `total` bytes are sent; gives the status (0: none).
int send_body_slowly(int port, const std::string& head, size_t piece, int every_ms, size_t total) {
    RawClient c(port);
    c.send(head);
    for (size_t sent = 0; sent < total; sent += piece) {
        c.send(std::string(piece, 'x'));
        RawReply r = c.read_reply(every_ms);
        if (r.status != 0) return r.status;
    }
    return c.read_reply(3000).status;
}

TEST(HttpServer, BodySentTooSlowlyIsCutOffAndOthersAreServed) {
    ServerOptions o = test_options();
    o.max_connections = 4;
    o.body_pace = BodyPace{std::chrono::milliseconds(300), 1000};
    EchoServer srv(o);
    // More trickling senders than places: each announces a large body and
    // sends a byte now and then, as a flood of them would.
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    std::vector<std::thread> senders;
    std::vector<int> statuses(5, -1);
    for (size_t i = 0; i < statuses.size(); ++i)
        senders.emplace_back([&, i] { statuses[i] = send_body_slowly(srv.port(), head, 1, 100, 60); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(testing::http_request(srv.port(), "GET", "/status", "", {}, 8000).status, 200);
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 408) << i;
    EXPECT_EQ(srv.calls.load(), 1);  // only /status reached the handler
    // A body that keeps coming above the least rate may take longer than
    // the grace: 2,000 bytes at 2,000 a second.
    EXPECT_EQ(send_body_slowly(srv.port(), "POST /x HTTP/1.1\r\nContent-Length: 2000\r\n\r\n", 100, 50, 2000),
              200);
}

// More senders than places, each announcing a large body and trickling it
// (within the pace, so the pace alone never cuts them off): a normal request
// is still answered at once, the slowest sender giving up its place, and what
// the server holds for those bodies is what came, not what was announced.
TEST(HttpServer, SlowBodiesInEveryPlaceMakeRoomForANormalRequest) {
    ServerOptions o = test_options();
    o.max_connections = 16;
    o.backlog = 64;
    o.body_pace = BodyPace{std::chrono::seconds(60), 1};
    EchoServer srv(o);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawClient>(srv.port()));
        slow.back()->send("POST /x HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n" + std::string(1100, 'x'));
    }
    for (int i = 0; i < 150 && srv.server().active_connections() < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(srv.server().active_connections(), 16);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(testing::http_request(srv.port(), "GET", "/status", "", {}, 5000).status, 200) << round;
        EXPECT_LE(srv.server().active_connections(), 16);
    }
    EXPECT_EQ(srv.calls.load(), 3);  // no cut body reached the handler
    // Some 1,100 bytes came on each: far from the 20 MB each announced.
    EXPECT_LT(srv.server().bytes_held(), 16u * 64 * 1024);
}

}  // namespace
}  // namespace zandrel::web

namespace zandrel::web {
namespace {

// The paths the loop may answer itself, as the routes mark the web folder's
// files.
ServerOptions quick_options(int loops) {
    ServerOptions o = test_options();
    o.backlog = 1024;
    o.loops = loops;
    o.quick = [](const RequestHead& head) { return head.path().rfind("/quick", 0) == 0; };
    return o;
}

const std::vector<std::pair<std::string, std::string>> kClose{{"Connection", "close"}};

TEST(HttpServer, ManyShortConnectionsOnSeveralLoopsAreAllAnsweredAndStopIsClean) {
    auto srv = std::make_unique<EchoServer>(quick_options(4));
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Quick answers from the loops and pool answers side by side.
                const std::string path = (i + t) % 2 ? "/quick/" + std::to_string(i) : "/pool/" + std::to_string(i);
                RawReply r = testing::http_request(srv->port(), "GET", path, "", kClose, 5000);
                if (r.status == 200 && body_json(r)["path"] == path)
                    ok.fetch_add(1);
                else
                    failed.fetch_add(1);
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), 16 * 40);
    EXPECT_EQ(failed.load(), 0);
    srv->server().stop();
    EXPECT_EQ(srv->server().active_connections(), 0);
    srv.reset();
}

TEST(HttpServer, QuickRequestsAreAnsweredWhileEveryPoolThreadIsBusy) {
    ServerOptions o = quick_options(1);
    o.pool.least = 1;
    o.pool.most = 1;
    EchoServer srv(o);
    RawClient held(srv.port());
    held.send("GET /wait HTTP/1.1\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 100 && srv.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(srv.calls.load(), 1);
    for (const char* path : {"/quick", "/quick/again", "/quick?x=1"}) {
        RawReply r = testing::http_request(srv.port(), "GET", path, "", kClose, 3000);
        EXPECT_EQ(r.status, 200) << path;
    }
    // A request that is not quick, or keeps its connection, waits for the
    // pool's one thread.
    RawClient kept(srv.port());
    kept.send("GET /quick HTTP/1.1\r\n\r\n");
    EXPECT_EQ(kept.read_reply(300).status, 0);
    srv.released.store(true);
    EXPECT_EQ(held.read_reply().status, 200);
    EXPECT_EQ(kept.read_reply().status, 200);
}

TEST(HttpServer, AQuickReplyTheClientIsSlowToTakeDoesNotHoldTheLoop) {
    EchoServer srv(quick_options(1));
    RawClient slow(srv.port());
    slow.send("GET /quick/big HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The reply is far larger than the socket takes at once, and nobody reads it yet.
    for (int i = 0; i < 100 && srv.calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) {
        RawReply r = testing::http_request(srv.port(), "GET", "/quick/small", "", kClose, 3000);
        EXPECT_EQ(r.status, 200) << i;
    }
    RawReply big = slow.read_reply();
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body, std::string(8 << 20, 'q'));
    EXPECT_TRUE(slow.closed_by_server());
}

}  // namespace
}  // namespace zandrel::web
