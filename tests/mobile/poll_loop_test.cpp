// The relay poll loop, one cycle at a time: the back-off after failed
// cycles, the switch and the missing address, and the requests of a poll
// answered on threads of their own.
#include "fixture.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;
using zandrel::testing::RelayFake;

namespace {

// Records the loop's waits instead of waiting.
struct Waits {
    std::mutex mu;
    std::vector<double> seen;
    // m keeps a pointer to this object, so no cycle may run once it is gone. The wait returns at
    // once, which lets a test run through minutes of back-off.
    void attach(mobile::Mobile& m) {
        m.wait = [this](double s) {
            std::lock_guard lk(mu);
            seen.push_back(s);
            return false;
        };
    }
    // Empties the list, so a check sees just the waits since the one before.
    std::vector<double> take() {
        std::lock_guard lk(mu);
        auto out = seen;
        seen.clear();
        return out;
    }
};

}  // namespace

TEST(PollLoop, BacksOffAfterFailedCyclesAndStartsAgainAfterAnAcceptedPoll) {
    PhoneShop shop({"Co"});
    Waits w;
    w.attach(*shop.mob);
    shop.mob->poll_wait = 0;
    shop.relay.fault(RelayFake::Fault::ok_false, 7, "/relay/pc/poll");
    // The wait doubles from 5 with each failure in a row and stops at 120, where 80 would
    // otherwise become 160. The relay has seven refusals set, so the eighth cycle below is
    // accepted and does not wait.
    for (int i = 0; i < 7; ++i) shop.mob->cycle();
    EXPECT_EQ(w.take(), (std::vector<double>{5, 10, 20, 40, 80, 120, 120}));
    EXPECT_EQ(shop.mob->state()["connected"], false);
    EXPECT_EQ(shop.mob->state()["error"], "relay test refusal");

    shop.mob->cycle();  // accepted
    EXPECT_TRUE(w.take().empty());
    EXPECT_EQ(shop.mob->state()["connected"], true);
    EXPECT_EQ(shop.mob->state()["error"], "");
    EXPECT_EQ(shop.relay.calls_to("/relay/pc/poll").back().body, (Json{{"company", "Co"}, {"wait", 0}}));

    // One failure after the accepted poll waits 5 again, not 120, so success has reset the
    // back-off.
    shop.relay.fault(RelayFake::Fault::html_502, 1, "/relay/pc/poll");
    shop.mob->cycle();
    EXPECT_EQ(w.take(), (std::vector<double>{5}));
    EXPECT_EQ(shop.mob->state()["error"], "server error 502");
}

TEST(PollLoop, SwitchedOffOrWithoutAddressItWaitsAMinuteAndSendsNothing) {
    PhoneShop shop({"Co"});
    Waits w;
    w.attach(*shop.mob);
    shop.relay.fault(RelayFake::Fault::ok_false, 2, "/relay/pc/poll");
    shop.mob->poll_wait = 0;
    shop.mob->cycle();
    shop.mob->cycle();
    // Drops the 5 and 10 of the two failures; the back-off itself now stands at 20.
    w.take();

    shop.settings(Json{{"enabled", false}});
    shop.mob->cycle();
    EXPECT_EQ(w.take(), (std::vector<double>{60}));
    EXPECT_EQ(shop.mob->state()["error"], "off");
    size_t calls = shop.relay.calls().size();

    shop.settings(Json{{"enabled", true}});
    shop.cfg->ai_proxy_url = "";
    shop.mob->cycle();
    EXPECT_EQ(w.take(), (std::vector<double>{60}));
    EXPECT_EQ(shop.mob->state()["connected"], false);
    EXPECT_NE(shop.mob->state()["error"], "");
    EXPECT_EQ(shop.relay.calls().size(), calls);

    // The back-off goes on where it was.
    shop.cfg->ai_proxy_url = shop.relay.url();
    // Third failure after 5 and 10, so 20. Had the two waits of a minute counted as failures it
    // would be 80, and 5 had they reset it.
    shop.relay.fault(RelayFake::Fault::refuse, 1, "/relay/pc/poll");
    shop.mob->cycle();
    EXPECT_EQ(w.take(), (std::vector<double>{20}));
}

TEST(PollLoop, RequestsOfAPollAreAnsweredAndTheLoopStopsWithTheApp) {
    PhoneShop shop({"Co"});
    shop.relay.set_max_hold(0.2);
    shop.mob->poll_wait = 1;
    Json dev = shop.relay.pair_device("Ravi", "salesman");
    std::vector<std::string> ids;
    // Sent before the loop starts, so the three requests are already waiting when it first polls.
    // The ids keep the order of the paths, which ties each reply to its request.
    for (const char* p : {"/approve", "/cctv", "/nothing"}) ids.push_back(shop.relay.send_request(dev["id"], p));
    shop.mob->start();
    EXPECT_EQ(shop.relay.wait_reply(ids[0], 10)["body"]["error"], "Only the owner / accountant can approve entries");
    EXPECT_EQ(shop.relay.wait_reply(ids[1], 10)["body"]["error"], "Only the owner / accountant can see Tally CCTV");
    EXPECT_EQ(shop.relay.wait_reply(ids[2], 10)["code"], 404);
    EXPECT_EQ(shop.mob->state()["connected"], true);
    // The App's destructor sets the stop event and waits for the loops.
    auto t0 = std::chrono::steady_clock::now();
    shop.app.reset();
    // The 10 seconds leave room for a poll still under way but would not cover a loop that sat out
    // a wait of a minute.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10);
}
