// The HTTP client's streaming sink, which the updater downloads through: the
// head first, the body in pieces of the asked size, progress after each,
// redirects followed without their bodies, and a sink's error stopping it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/loopback_http.hpp"
#include "util/http_client.hpp"

namespace zandrel {
namespace {

using testing::LoopbackHttp;

TEST(HttpStream, HeadThenPiecesThenProgressAcrossARedirect) {
    std::string body;
    for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i) + ",";
    LoopbackHttp srv(
        [&](const LoopbackHttp::Request& r) {
            if (r.target == "/moved") return LoopbackHttp::Reply::status(302, "redirect body", {{"Location", "/file"}});
            auto reply = LoopbackHttp::Reply::ok(body, "application/octet-stream");
            reply.chunk = 7000;
            return reply;
        },
        true);
    util::http::Request req;
    req.url = srv.url() + "/moved";
    req.follow_redirects = true;
    req.piece_size = 65536;
    std::vector<std::string> events;
    std::string got;
    std::vector<size_t> sizes;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    req.on_head = [&](long status, const util::http::Headers&) { events.push_back("head " + std::to_string(status)); };
    req.sink = [&](std::string_view piece) {
        if (events.size() == 1) events.push_back("body");
        got.append(piece);
        sizes.push_back(piece.size());
    };
    req.on_progress = [&](std::uint64_t received, std::uint64_t expected) { progress.emplace_back(received, expected); };
    util::http::Response res = util::http::perform(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body"}));
    EXPECT_EQ(got, body);
    ASSERT_EQ(sizes.size(), (body.size() + 65535) / 65536);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 65536u);
    ASSERT_EQ(progress.size(), sizes.size());
    EXPECT_EQ(progress.back().first, body.size());
    EXPECT_EQ(progress.back().second, body.size());
}

TEST(HttpStream, ErrorStatusReachesTheHeadAndAThrowingSinkStops) {
    LoopbackHttp srv([](const LoopbackHttp::Request& r) {
        if (r.target == "/missing") return LoopbackHttp::Reply::status(404, "gone");
        return LoopbackHttp::Reply::ok(std::string(300000, 'x'));
    });
    util::http::Request req;
    req.url = srv.url() + "/missing";
    bool sunk = false;
    req.on_head = [](long status, const util::http::Headers&) {
        if (status != 200) throw std::runtime_error("status " + std::to_string(status));
    };
    req.sink = [&](std::string_view) { sunk = true; };
    try {
        util::http::perform(req);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "status 404");
    }
    EXPECT_FALSE(sunk);

    req.url = srv.url() + "/big";
    size_t pieces = 0;
    req.sink = [&](std::string_view) {
        if (++pieces == 2) throw std::length_error("disk full");
    };
    EXPECT_THROW(util::http::perform(req), std::length_error);
    EXPECT_EQ(pieces, 2u);
}

}  // namespace
}  // namespace zandrel
