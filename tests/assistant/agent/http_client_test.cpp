// The HTTP client under the Messages API request: redirects and failures.
#include <gtest/gtest.h>

#include "support/messages_fake.hpp"
#include "util/http_client.hpp"

using namespace zandrel;
using zandrel::testing::MessagesFake;
namespace http = zandrel::util::http;

namespace {

// Uses the fake's error reply as a carrier for any status with an empty body. The default 307
// requires the client to repeat the method and the body at the new address.
MessagesFake::Reply redirect_to(const std::string& url, int status = 307) {
    auto r = MessagesFake::error(status, "");
    r.headers.emplace_back("Location", url);
    return r;
}

// Carries three kinds of header: a plain one, x-api-key, which is not listed as a credential, and
// a custom token listed in another case. Dropping both secrets needs a built-in rule for x-api-key
// and name matching that ignores case.
http::Request post_with_key(const std::string& url) {
    http::Request r;
    r.method = "POST";
    r.url = url;
    r.body = "{}";
    r.headers = {{"content-type", "application/json"}, {"x-api-key", "secret"}, {"X-Custom-Token", "t"}};
    r.follow_redirects = true;
    r.credential_headers = {"x-custom-token"};
    r.timeout = 5;
    return r;
}

}  // namespace

TEST(HttpClient, RedirectsAreOffUnlessAskedAndKeepKeysAtHome) {
    MessagesFake a, b;
    // Not asked: the 3xx answer comes back as it is.
    a.push(redirect_to(b.url()));
    http::Request plain = post_with_key(a.url());
    plain.follow_redirects = false;
    EXPECT_EQ(http::perform(plain).status, 307);
    EXPECT_EQ(b.request_count(), 0u);

    // Same origin: the headers travel on; another origin: credentials are dropped.
    a.push(redirect_to(a.url() + "?again"));
    a.push(redirect_to(b.url()));
    b.push(MessagesFake::text("ok"));
    auto res = http::perform(post_with_key(a.url()));
    EXPECT_EQ(res.status, 200);
    auto ra = a.requests();
    // Request 0 is the plain call above, 1 starts the chain and 2 follows the redirect within the
    // same origin.
    ASSERT_EQ(ra.size(), 3u);
    EXPECT_EQ(ra[2].header("x-api-key"), "secret");
    EXPECT_EQ(ra[2].method, "POST");
    auto rb = b.requests();
    ASSERT_EQ(rb.size(), 1u);
    // The port is part of an origin, so two servers on one host already count as different.
    EXPECT_FALSE(rb[0].has_header("x-api-key"));
    EXPECT_FALSE(rb[0].has_header("x-custom-token"));
    EXPECT_EQ(rb[0].header("content-type"), "application/json");
    EXPECT_EQ(rb[0].body, "{}");

    // 303 turns into a GET without body.
    a.push(redirect_to(b.url(), 303));
    b.push(MessagesFake::text("ok"));
    http::perform(post_with_key(a.url()));
    EXPECT_EQ(b.requests().back().method, "GET");
    EXPECT_TRUE(b.requests().back().body.empty());
}

TEST(HttpClient, FailuresAreToldApart) {
    int closed;
    {
        MessagesFake gone;
        closed = gone.port();
    }
    EXPECT_THROW(http::get("http://127.0.0.1:" + std::to_string(closed) + "/"), http::ConnectError);
    EXPECT_THROW(http::get("ftp://127.0.0.1/"), http::HttpError);

    MessagesFake f;
    f.push(MessagesFake::slow(MessagesFake::text("late"), std::chrono::milliseconds(2500)));
    // A limit of 1 second against an answer after 2.5 seconds.
    EXPECT_THROW(http::get(f.url(), {}, 1), http::TimeoutError);
    f.push(MessagesFake::dropped());
    EXPECT_THROW(http::post(f.url(), "{}", {}, 5), http::TransferError);

    http::Request big;
    big.url = f.url();
    // The reply holds 100 x's alone, well over 10 bytes. Too long a body is an error and is not
    // handed back cut.
    big.max_body = 10;
    f.push(MessagesFake::text(std::string(100, 'x')));
    EXPECT_THROW(http::perform(big), http::TransferError);

    // Scheme and host are lowered and the default port is filled in, so equal origins compare as
    // equal strings. A query ends the host part even without a slash, and an address without a
    // host gives an empty string.
    EXPECT_EQ(http::origin_of("HTTPS://Example.com/x"), "https://example.com:443");
    EXPECT_EQ(http::origin_of("http://a.b:8080?q"), "http://a.b:8080");
    EXPECT_EQ(http::origin_of("mailto:x@y"), "");
}
