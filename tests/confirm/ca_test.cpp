// The accountant link: linking with a code, the stored record, unlinking,
// the summary, the push with its filing ticks, and the "ca-push" thread.
#include <chrono>
#include <future>
#include <thread>

#include "compliance/compliance.hpp"
#include "shop.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"

using namespace zandrel;
using zandrel::testing::ConfirmShop;
namespace zt = zandrel::testing;

namespace {

std::string link_error(ConfirmShop& s, const Json& code) {
    try {
        ca::link(*s.app, *s.mob, code);
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

// Waits until the relay has seen `n` pushes and no push runs.
bool pushes_settle(ConfirmShop& s, std::size_t n) {
    for (int i = 0; i < 200; ++i) {
        if (s.fake.pushes().size() >= n && !ca::pushing()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace

TEST(CaLink, CodeRecordStatusAndUnlink) {
    ConfirmShop s;
    zt::set_local_clock(2025, 3, 15);
    EXPECT_EQ(ca::status(), (Json{{"ok", true}, {"linked", false}, {"ca", Json::object()}, {"last_push", 0.0},
                                  {"error", ""}}));
    EXPECT_EQ(link_error(s, " ab12cd "), "This code is not valid or has expired");
    EXPECT_EQ(s.fake.link_bodies().back(), (Json{{"code", "AB12CD"}, {"client", "Shop"}}));
    link_error(s, 4711);
    EXPECT_EQ(s.fake.link_bodies().back()["code"], "4711");
    s.fake.script("/relay/pc/ca/link", Json{{"ok", false}, {"error", ""}});
    EXPECT_EQ(link_error(s, nullptr), "The Kivo AI server did not answer - check the internet connection");
    EXPECT_EQ(s.fake.link_bodies().back()["code"], "");
    s.app->portal = "";
    EXPECT_EQ(link_error(s, "AB12CD"), "No Kivo AI server address is set (proxy_url in the [ai] section of config.ini)");
    s.app->portal = s.relay.url();
    EXPECT_FALSE(std::filesystem::exists(store::data_dir() / "ca_link.json"));

    s.fake.add_code("AB12CD", Json{{"name", "CA Mehta"}, {"code", "MEHTA-1"}, {"linked", "never"}, {"city", "સુરત"}});
    const Json r = ca::link(*s.app, *s.mob, "ab12cd");
    const Json record{{"code", "MEHTA-1"}, {"name", "CA Mehta"}, {"linked", "2025-03-15"}, {"city", "સુરત"}};
    EXPECT_EQ(r, (Json{{"ok", true}, {"ca", record}}));
    EXPECT_EQ(ca::link_info(), record);
    // Written as the state files are: indent 1, non-ASCII kept.
    EXPECT_NE(util::read_file(store::data_dir() / "ca_link.json")->find("\n \"name\": \"CA Mehta\""), std::string::npos);
    EXPECT_NE(util::read_file(store::data_dir() / "ca_link.json")->find("સુરત"), std::string::npos);
    // The link starts a push of its own.
    ASSERT_TRUE(pushes_settle(s, 1));
    EXPECT_EQ(ca::status()["linked"], true);
    EXPECT_GT(ca::status()["last_push"].get<double>(), 0);

    // Unlink forgets the link even when the relay does not answer.
    s.relay.fault(zt::RelayFake::Fault::refuse, 1, "/relay/pc/ca/unlink");
    EXPECT_EQ(ca::unlink(*s.mob), (Json{{"ok", true}}));
    EXPECT_EQ(ca::status()["linked"], false);
    EXPECT_EQ(ca::unlink(*s.mob), (Json{{"ok", true}}));
    util::write_atomic(store::data_dir() / "ca_link.json", "{not json");
    EXPECT_EQ(ca::status()["linked"], false);
}

TEST(CaPush, AppliesTicksToComplianceAndTellsEveryFailure) {
    ConfirmShop s;
    zt::set_local_clock(2025, 3, 15);
    s.party("Ravi", "Sundry Debtors", 5000);
    s.fake.add_code("C1", Json{{"name", "CA Mehta"}});
    ca::save(Json{{"code", "C1"}, {"name", "CA Mehta"}});
    s.fake.set_linked(true);

    // Two ticks: one filed by its named person, one cleared; the log says two.
    compliance::mark_done("Shop", "gstr3b-2025-01", true, "PC", "");
    const std::string t1 = s.fake.tick("Shop", "gstr1-2025-02", true, "Mehta");
    const std::string t2 = s.fake.tick("Shop", "gstr3b-2025-01", false);
    ca::push(*s.app, *s.mob);
    const Json marks = compliance::done_marks("Shop");
    ASSERT_TRUE(marks.contains("gstr1-2025-02")) << marks;
    EXPECT_EQ(marks["gstr1-2025-02"]["by"], "Mehta");
    EXPECT_FALSE(marks.contains("gstr3b-2025-01"));
    EXPECT_TRUE(s.app->logged("[ca] 2 filed tick(s) from the CA"));
    ASSERT_EQ(s.fake.acks().size(), 1u);
    EXPECT_EQ(s.fake.acks()[0], (Json{{"ids", {t1, t2}}}));
    EXPECT_EQ(ca::status()["error"], "");

    // What was pushed: the company's summary with the previous month.
    const Json body = s.fake.pushes().back();
    EXPECT_EQ(body["client"], "Shop");
    EXPECT_EQ(body["data"]["version"], 1);
    const Json& entry = body["data"]["companies"][0];
    std::vector<std::string> keys;
    for (auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"company", "last_sync", "dues", "checks", "gst", "period", "settings",
                                              "figures", "confirmations"}));
    EXPECT_EQ(entry["period"], "Feb 2025");
    EXPECT_EQ(entry["checks"][0].size(), 3u);
    EXPECT_EQ(entry["confirmations"], Json::object());
    for (const auto& d : entry["dues"]) EXPECT_EQ(d["status"], d["status_before"]);

    // A push with nothing new ends well and logs nothing more.
    const double before = ca::status()["last_push"].get<double>();
    zt::set_local_clock(2025, 3, 15, 12, 30);
    ca::push(*s.app, *s.mob);
    EXPECT_GT(ca::status()["last_push"].get<double>(), before);
    EXPECT_EQ(s.fake.acks().size(), 1u);

    struct Case {
        Json reply;
        std::string error;
    };
    // A text past 200 characters keeps its first 200 (counted as characters).
    const std::string long_text = std::string(199, 'x') + "\u0A96\u0A97 and more";
    const Case cases[] = {
        {Json{{"ok", true}, {"linked", false}}, "The CA link was removed on the server - link again if needed"},
        {Json{{"ok", false}, {"error", long_text}}, std::string(199, 'x') + "\u0A96"},
        {Json{{"ok", false}}, "server refused"},
        {Json{{"ok", false}, {"error", "Over quota"}}, "Over quota"},
        {Json{{"ok", true}, {"actions", {{{"id", 9}, {"company", "Shop"}, {"done", true}}}}},
         "A filing tick from the CA has no due_id"},
    };
    for (const auto& c : cases) {
        const double last = ca::status()["last_push"].get<double>();
        s.fake.script("/relay/pc/ca/push", c.reply);
        ca::push(*s.app, *s.mob);
        EXPECT_EQ(ca::status()["error"], c.error);
        EXPECT_EQ(ca::status()["last_push"].get<double>(), last) << c.error;
    }
    EXPECT_TRUE(std::filesystem::exists(store::data_dir() / "ca_link.json"));
    // "linked": null is no word of an unlinking: the push ends well.
    s.fake.script("/relay/pc/ca/push", Json{{"ok", true}, {"linked", nullptr}});
    ca::push(*s.app, *s.mob);
    EXPECT_EQ(ca::status()["error"], "");
    EXPECT_EQ(ca::status()["linked"], true);
    // The relay away: its failure, cut to 200 characters.
    s.relay.fault(zt::RelayFake::Fault::refuse, 1, "/relay/pc/ca/push");
    ca::push(*s.app, *s.mob);
    EXPECT_NE(ca::status()["error"], "");
    EXPECT_LE(ca::status()["error"].get<std::string>().size(), 200u);
    EXPECT_FALSE(ca::pushing());

    // Not linked: nothing is sent.
    const auto sent = s.fake.pushes().size();
    ca::unlink(*s.mob);
    ca::push(*s.app, *s.mob);
    EXPECT_EQ(s.fake.pushes().size(), sent);
}

TEST(CaPush, OneAtATimeAndTheThreadEndsAtTheStopEvent) {
    ConfirmShop s;
    ca::save(Json{{"code", "C1"}});
    s.fake.set_linked(true);
    // The first push's relay call is held; a second push returns at once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    s.mob->relay_transport = [released](const util::http::Request& r) {
        released.wait();
        return util::http::perform(r);
    };
    auto first = std::async(std::launch::async, [&] { ca::push(*s.app, *s.mob); });
    for (int i = 0; i < 400 && !ca::pushing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ca::pushing());
    ca::push(*s.app, *s.mob);
    EXPECT_TRUE(ca::pushing()) << "the second push left the first one's flag alone";
    release.set_value();
    first.get();
    EXPECT_FALSE(ca::pushing());
    EXPECT_EQ(s.relay.calls_to("/relay/pc/ca/push").size(), 1u);
    s.mob->relay_transport = nullptr;

    // The thread pushes after its first wait, then waits again; the stop
    // event ends it at once.
    ca::start(*s.app, *s.mob, 0, 3600);
    ASSERT_TRUE(pushes_settle(s, 2));
    ca::start(*s.app, *s.mob, 3600, 3600);
    const auto t0 = std::chrono::steady_clock::now();
    s.app->stop_signal()->set();
    s.mob.reset();  // waits for both threads
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(s.fake.pushes().size(), 2u);
}

TEST(CaSummary, CompaniesThatFailAndThePreviousMonth) {
    ConfirmShop s;
    zt::set_local_clock(2025, 1, 5);
    // A second copy whose ledgers table is missing: its entry tells the failure.
    {
        zt::CompanyBooks broken("Broken Co");
        broken.con.exec("DROP VIEW IF EXISTS v_ledger_entries");
        broken.con.exec("DROP TABLE ledger_entries");
        broken.db();
    }
    const Json sum = ca::summary(*s.app);
    ASSERT_EQ(sum["companies"].size(), 2u);
    for (const auto& c : sum["companies"]) {
        if (c["company"] == "Shop") {
            EXPECT_EQ(c["period"], "Dec 2024");
        } else {
            EXPECT_EQ(c.size(), 2u) << c;
            EXPECT_TRUE(c.contains("error"));
        }
    }
}
