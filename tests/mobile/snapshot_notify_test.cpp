// The company records pushed to the relay and the notifier's ticks, against
// the relay fake.
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "cctv/cctv.hpp"
#include "fixture.hpp"
#include "mobile/notify.hpp"
#include "mobile/services.hpp"
#include "util/dates.hpp"
#include "util/http_client.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;

namespace {

const std::vector<std::string> kABG = {"Alpha Traders", "Beta Stores", "Gamma Agencies"};

std::vector<std::string> pushed(const Json& pushes, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < pushes.size(); ++i) out.push_back(pushes[i]["company"]);
    return out;
}

}  // namespace

TEST(PhoneSnapshots, PushOrderChangesRefusalsAndForce) {
    PhoneShop shop(kABG);
    shop.settings(Json{{"company", "Alpha Traders"}});
    EXPECT_TRUE(shop.mob->push_snapshot());
    Json p = shop.relay.snapshot_pushes();
    ASSERT_EQ(pushed(p), (std::vector<std::string>{"Beta Stores", "Gamma Agencies", "Alpha Traders"}));
    for (const auto& up : p) {
        EXPECT_EQ(up["main"], up["company"] == "Alpha Traders");
        EXPECT_EQ(up["companies"], Json(kABG));
        EXPECT_EQ(up["data"].contains("companies"), up["company"] == "Alpha Traders");
    }
    EXPECT_EQ(p[2]["data"]["companies"], Json(kABG));
    EXPECT_GT(shop.mob->last_snapshot(), 0);

    // Nothing changed: nothing sent, still a full success.
    EXPECT_TRUE(shop.mob->push_snapshot());
    EXPECT_EQ(shop.relay.snapshot_pushes().size(), 3u);
    double first = shop.mob->last_snapshot();

    // A forced push uploads all three; the refused record equals the text
    // last accepted, so the next push skips it and succeeds.
    shop.relay.fault(zandrel::testing::RelayFake::Fault::ok_false, 1, "/relay/pc/snapshot");
    EXPECT_FALSE(shop.mob->push_snapshot(true));
    EXPECT_EQ(shop.relay.calls_to("/relay/pc/snapshot").size(), 6u);
    EXPECT_EQ(shop.mob->last_snapshot(), first);
    EXPECT_TRUE(shop.mob->push_snapshot());
    EXPECT_EQ(shop.relay.calls_to("/relay/pc/snapshot").size(), 6u);

    // A record that cannot be built: one log line, the changed one still goes.
    {
        auto con = store::connect("Gamma Agencies", false);
        con.exec("DROP TABLE stock_items");
    }
    shop.b.meta("last_sync", "2026-05-21 09:00:00");
    shop.install("Beta Stores");
    EXPECT_FALSE(shop.mob->push_snapshot());
    auto calls = shop.relay.calls_to("/relay/pc/snapshot");
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls.back().body["company"], "Beta Stores");
    bool logged = false;
    for (const auto& l : shop.log()) logged |= l.rfind("[kivo-z] snapshot Gamma Agencies: ", 0) == 0;
    EXPECT_TRUE(logged);
}

// An upload may wait 60 s for the relay where every other relay call waits
// 40. When the wait runs out, the push stops there: the companies after it
// are not tried, the time of the last full push stays, and the texts the
// relay accepted before the time-out are kept, so they are not uploaded again.
TEST(PhoneSnapshots, AnUploadWaitsLongerAndATimeOutStopsThePush) {
    PhoneShop shop(kABG);
    shop.settings(Json{{"company", "Alpha Traders"}});
    std::mutex mu;
    std::vector<std::pair<std::string, util::http::Request>> seen;
    int time_out_at = 0;  // the nth upload gives up waiting (0: none)
    int uploads = 0;
    shop.mob->relay_transport = [&](const util::http::Request& r) {
        const std::string path = r.url.substr(r.url.find("/relay/"));
        {
            std::lock_guard lk(mu);
            seen.emplace_back(path, r);
            if (path == "/relay/pc/snapshot" && ++uploads == time_out_at)
                throw util::http::TimeoutError("no answer within " + std::to_string(int(r.timeout)) + " s");
        }
        return util::http::perform(r);
    };
    EXPECT_TRUE(shop.mob->push_snapshot());
    shop.mob->devices();
    {
        std::lock_guard lk(mu);
        int snapshots = 0, others = 0;
        for (const auto& [path, r] : seen) {
            SCOPED_TRACE(path);
            const double wait = path == "/relay/pc/snapshot" ? 60 : 40;
            (wait == 60 ? snapshots : others)++;
            EXPECT_EQ(r.timeout, wait);
            EXPECT_EQ(r.connect_timeout, wait);
        }
        EXPECT_EQ(snapshots, 3);
        EXPECT_GE(others, 1);
    }
    const double first = shop.mob->last_snapshot();
    ASSERT_GT(first, 0);

    // Every record changed; the second upload times out.
    shop.b.meta("last_sync", "2026-05-21 09:00:00");
    for (const auto& c : kABG) shop.install(c);
    {
        std::lock_guard lk(mu);
        uploads = 0;
        time_out_at = 2;
    }
    EXPECT_THROW(shop.mob->push_snapshot(), util::http::TimeoutError);
    EXPECT_EQ(shop.relay.calls_to("/relay/pc/snapshot").size(), 4u) << "the third company is not tried";
    EXPECT_EQ(shop.mob->last_snapshot(), first);
    {
        std::lock_guard lk(mu);
        time_out_at = 0;
    }
    // Beta went up before the time-out: only the two others go.
    EXPECT_TRUE(shop.mob->push_snapshot());
    auto calls = shop.relay.calls_to("/relay/pc/snapshot");
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4].body["company"], "Gamma Agencies");
    EXPECT_EQ(calls[5].body["company"], "Alpha Traders");
    EXPECT_GE(shop.mob->last_snapshot(), first);
}

TEST(PhoneSnapshots, MissingRecordsAskForAFullResendAtMostEveryFiveMinutes) {
    PhoneShop shop({"Alpha Traders"});
    EXPECT_FALSE(shop.mob->missing_snaps(nullptr));
    EXPECT_FALSE(shop.mob->missing_snaps(Json::array({"ALPHA TRADERS"})));
    EXPECT_TRUE(shop.mob->missing_snaps(Json::array()));
    EXPECT_FALSE(shop.mob->missing_snaps(Json::array()));  // within 300 s
    // The window is five minutes from the last re-send.
    shop.mob->resend_at = util::now_seconds() - 290;
    EXPECT_FALSE(shop.mob->missing_snaps(Json::array()));
    shop.mob->resend_at = util::now_seconds() - 310;
    EXPECT_TRUE(shop.mob->missing_snaps(Json::array()));
    EXPECT_FALSE(shop.mob->missing_snaps(Json::array()));
}

TEST(PhoneSnapshots, NoCompanyNoPush) {
    PhoneShop shop(std::vector<std::string>{});
    auto [name, rec] = shop.mob->snapshot();
    EXPECT_EQ(name, "");
    EXPECT_EQ(rec, Json::object());
    EXPECT_FALSE(shop.mob->push_snapshot());
    EXPECT_TRUE(shop.relay.calls_to("/relay/pc/snapshot").empty());
}

TEST(PhoneNotifier, TicksPushItemsAndKeepTheStateFile) {
    PhoneShop shop;
    cctv::set_data_dir(shop.b.dir.path());
    // The change watch's items alone: the dues of the App's compliance
    // calendar follow the wall clock and have tests of their own.
    auto services = mobile::phone_services();
    services.compliance_all = nullptr;
    mobile::set_phone_services(services);
    notify::Notifier n(*shop.app, *shop.mob);
    auto file = std::filesystem::path(notify::state_file());

    // Switched off: nothing at all, no file.
    shop.settings(Json{{"enabled", false}});
    EXPECT_EQ(n.tick(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    shop.settings(Json::object());

    // Not JSON in the file: an empty record; the first look only sets markers.
    util::write_atomic(file, "not json");
    EXPECT_EQ(n.tick(), 0);
    auto text = util::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"cctv_id": 0, "rem_ids": []})");
    EXPECT_TRUE(shop.relay.notifications().empty());

    {
        auto con = cctv::detail::db();
        con.exec("INSERT INTO events (company, kind, risk, title, party, amount) VALUES "
                 "('Co','deleted','high','Sale 5 deleted','Ravi Traders',1500),"
                 "('Co','changed','low','minor','',0)");
    }
    // A push the relay refuses: the state is not saved, the same item comes again.
    shop.relay.fault(zandrel::testing::RelayFake::Fault::ok_false, 1, "/relay/pc/notify");
    EXPECT_THROW(
        {
            try {
                n.tick();
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "relay test refusal");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(n.tick(), 1);
    auto calls = shop.relay.calls_to("/relay/pc/notify");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].body["items"][0]["title"], "\U0001F534 Tally CCTV: Sale 5 deleted");
    auto st = n.status();
    EXPECT_EQ(st.sent, 1);
    EXPECT_EQ(st.error, "");
    EXPECT_EQ(st.last.size(), 19u);
    text = util::read_file(file);
    EXPECT_EQ(*text, R"({"cctv_id": 2, "rem_ids": []})");

    // Nothing new: the file is written again, the count stays.
    EXPECT_EQ(n.tick(), 0);
    EXPECT_EQ(n.status().sent, 1);

    // A refusal without the relay's own message says "server refused"; the
    // counts of the relay's replies add up over the pushes that succeed.
    Json replies = Json::array({Json{{"ok", false}}, Json{{"ok", false}, {"error", ""}}, Json{{"ok", true}, {"sent", 3}},
                                Json{{"ok", true}, {"sent", "2"}}, Json{{"ok", true}}});
    size_t next = 0;
    shop.relay.on("/relay/pc/notify", [&](const Json&) { return replies[next++]; });
    auto add_event = [&](int i) {
        auto con = cctv::detail::db();
        con.prepare("INSERT INTO events (company, kind, risk, title) VALUES ('Co','deleted','high',?)")
            .args("Sale " + std::to_string(i) + " deleted")
            .run();
    };
    add_event(6);
    for (int i = 0; i < 2; ++i) {
        try {
            n.tick();
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "server refused");
        }
    }
    EXPECT_EQ(n.status().sent, 1);
    EXPECT_EQ(n.tick(), 1);
    EXPECT_EQ(n.status().sent, 4);
    add_event(7);
    EXPECT_EQ(n.tick(), 1);
    EXPECT_EQ(n.status().sent, 6);
    add_event(8);
    EXPECT_EQ(n.tick(), 1);
    EXPECT_EQ(n.status().sent, 6);  // no count in the reply adds nothing
    EXPECT_EQ(next, 5u);

    // The first tick waits half a minute after the start, later ones a minute.
    notify::Notifier fresh(*shop.app, *shop.mob);
    EXPECT_EQ(fresh.first_wait, 30);
    EXPECT_EQ(fresh.wait, 60);
    cctv::set_data_dir({});
}
