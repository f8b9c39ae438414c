// The relay call every relay exchange goes through, the web page's pair /
// devices / revoke, and the installation identity both relay paths send.
#include <chrono>
#include <future>
#include <thread>

#include "core/secret.hpp"
#include "fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/messages_fake.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::RelayFake;

namespace {

// Measured on the steady clock, so a change of the wall clock during a test cannot upset the time
// limits checked below.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Runs pair, devices and revoke against the relay fake, then compares what the fake recorded with
// the identity the program reports.
TEST(RelayCall, SendsTheHeadersAndTheInstallationIdentity) {
    zandrel::testing::PhoneShop shop;
    Json r = shop.mob->pair("राम", "owner");
    EXPECT_EQ(r["ok"], true);
    shop.mob->devices();
    shop.mob->revoke("dev-none");

    // The list is taken before the last revoke of this test, so it holds the first three calls, in
    // the order they were made.
    auto calls = shop.relay.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Read after the calls went out: the comparison below holds only if the identity stays the
    // same from one call to the next.
    auto id = mobile::installation_identity();
    EXPECT_FALSE(id.license.empty());
    EXPECT_FALSE(id.machine.empty());
    for (const auto& c : calls) {
        EXPECT_FALSE(c.refused) << c.path;
        EXPECT_EQ(c.user_agent, "Kivo-AI-app");
        EXPECT_EQ(c.content_type, "application/json");
        EXPECT_EQ(c.license, id.license);
        EXPECT_EQ(c.machine, id.machine);
    }
    EXPECT_EQ(calls[0].path, "/relay/pc/pair");
    EXPECT_EQ(calls[0].body, (Json{{"name", "राम"}, {"role", "owner"}}));
    EXPECT_EQ(calls[1].path, "/relay/pc/devices");
    // A call without arguments still sends a JSON object, {}, and not null or an empty body.
    EXPECT_EQ(calls[1].body, Json::object());
    EXPECT_EQ(calls[2].body, (Json{{"id", "dev-none"}}));
    // The relay's refusal comes back as it was sent.
    EXPECT_EQ(shop.mob->revoke("dev-none"), (Json{{"ok", false}, {"error", "Phone not found"}}));
}

TEST(RelayCall, BodyEscapesEveryNonAsciiCharacter) {
    // What the relay receives is ASCII: the name travels as \u escapes.
    std::string raw;
    // The handler writes to raw by reference. raw is declared before srv, so it outlives the
    // server that fills it.
    zandrel::testing::LoopbackHttp srv([&](const zandrel::testing::LoopbackHttp::Request& r) {
        raw = r.body;
        return zandrel::testing::LoopbackHttp::Reply::ok("{\"ok\": true}", "application/json");
    });
    zandrel::testing::PhoneShop shop;
    // Set once the shop is built, so that pair goes to srv, which keeps the raw body text.
    shop.cfg->ai_proxy_url = srv.url();
    shop.mob->pair("राम ₹", "salesman");
    EXPECT_EQ(raw, R"({"name": "\u0930\u093e\u092e \u20b9", "role": "salesman"})");
}

// Draws the line between a reply and an exception: a refusal or an HTTP error status comes back as
// ok false with an error text, while a 200 that is not JSON, or a connection that fails, throws.
TEST(RelayCall, RelayAnswersBecomeRepliesOrErrors) {
    struct Case {
        RelayFake::Fault fault;
        bool throws;
        Json reply;
    };
    const Case cases[] = {
        {RelayFake::Fault::ok_false, false, Json{{"ok", false}, {"error", "relay test refusal"}}},
        {RelayFake::Fault::html_502, false, Json{{"ok", false}, {"error", "server error 502"}}},
        {RelayFake::Fault::json_403, false,
         Json{{"ok", false}, {"error", "This PC is not allowed on the Kivo AI server"}}},
        {RelayFake::Fault::non_json_200, true, nullptr},
        {RelayFake::Fault::refuse, true, nullptr},
    };
    zandrel::testing::PhoneShop shop;
    for (const auto& c : cases) {
        shop.relay.fault(c.fault);
        if (c.throws) {
            // The number of the fault is printed on failure, as the loop would not otherwise show
            // which case broke.
            EXPECT_ANY_THROW(shop.mob->devices()) << static_cast<int>(c.fault);
        } else {
            EXPECT_EQ(shop.mob->devices(), c.reply) << static_cast<int>(c.fault);
        }
    }
    // A stalled relay ends in the call's own time-out.
    shop.relay.fault(RelayFake::Fault::stall);
    auto t0 = std::chrono::steady_clock::now();
    // The limit of 1 belongs to this call alone. The 10 s bound leaves room for a slow machine,
    // yet a call that ignored its limit and waited 40 s would fail it.
    EXPECT_ANY_THROW(shop.mob->call("/relay/pc/devices", Json::object(), 1));
    EXPECT_LT(seconds_since(t0), 10);
    // Nobody listening.
    shop.cfg->ai_proxy_url = "http://127.0.0.1:" + std::to_string(zandrel::testing::free_port());
    EXPECT_ANY_THROW(shop.mob->devices());
}

// An empty address must throw before anything is sent; the fake's empty call list shows that no
// request reached it by another way.
TEST(RelayCall, NoRelayAddressSendsNothing) {
    zandrel::testing::PhoneShop shop;
    shop.cfg->ai_proxy_url = "";
    EXPECT_THROW(shop.mob->pair("a", "owner"), std::runtime_error);
    EXPECT_THROW(shop.mob->devices(), std::runtime_error);
    EXPECT_THROW(shop.mob->revoke("x"), std::runtime_error);
    EXPECT_TRUE(shop.relay.calls().empty());
}

TEST(RelayCall, AHeldPollDoesNotDelayOtherCalls) {
    zandrel::testing::PhoneShop shop;
    shop.relay.set_max_hold(3);
    // The poll runs on its own thread because the relay holds it for up to 3 s.
    auto poll = std::async(std::launch::async, [&] {
        return shop.mob->call("/relay/pc/poll", Json{{"company", "Co"}, {"wait", 3}});
    });
    // Gives the poll time to reach the relay first; otherwise devices could finish before there is
    // a held call to wait behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(shop.mob->devices()["ok"], true);
    // If calls took turns, devices would wait out the rest of the hold, about 2.8 s, and miss this
    // limit.
    EXPECT_LT(seconds_since(t0), 1.5);
    EXPECT_EQ(poll.get()["ok"], true);
}

TEST(InstallationIdentity, KeptProtectedAndStable) {
    zandrel::testing::PhoneShop shop;
    auto id = mobile::installation_identity();
    std::string file = *util::read_file(mobile::identity_file());
    // The licence must not be readable in the file, while the machine value is stored as it is.
    EXPECT_EQ(file.find(id.license), std::string::npos);
    Json stored = Json::parse(file);
    EXPECT_TRUE(secret::is_protected(stored["license"].get<std::string>()));
    EXPECT_EQ(stored["machine"], id.machine);

    // Read again from the file: the same identity.
    mobile::forget_installation_identity();
    auto again = mobile::installation_identity();
    EXPECT_EQ(again.license, id.license);
    EXPECT_EQ(again.machine, id.machine);

    // A credential found in the clear is replaced by a protected new one.
    util::write_atomic(mobile::identity_file(),
                       util::dump(Json{{"machine", id.machine}, {"license", "clear-text-credential"}}));
    // Drops the identity kept in memory. Without this the next call could return the old one and
    // not look at the rewritten file.
    mobile::forget_installation_identity();
    auto fresh = mobile::installation_identity();
    EXPECT_NE(fresh.license, "clear-text-credential");
    EXPECT_EQ(fresh.machine, id.machine);
    EXPECT_EQ(util::read_file(mobile::identity_file())->find("clear-text-credential"), std::string::npos);
}

// The assistant's requests are built on another path than the phone calls, so the two identity
// headers are checked there separately.
TEST(InstallationIdentity, TheAssistantsRelayPathSendsItToo) {
    zandrel::testing::PhoneShop shop;
    zandrel::testing::MessagesFake fake;
    fake.push(zandrel::testing::MessagesFake::text("ok"));
    shop.cfg->ai_proxy_url = fake.url();
    shop.app->agent->call_claude("s", Json::array({Json{{"role", "user"}, {"content", "q"}}}), "web", "", "q1");
    auto id = mobile::installation_identity();
    auto r = fake.requests().at(0);
    EXPECT_EQ(r.header("x-zandrel-machine"), id.machine);
    EXPECT_EQ(r.header("x-zandrel-license"), id.license);
}
