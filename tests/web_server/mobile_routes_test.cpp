// The phone companion's web routes over a real server and App, with the relay
// server fake: status, entries, devices and settings; pairing and removing a
// phone, deciding on an entry, posting at once, the settings save.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/relay_fake.hpp"
#include "mobile/mobile.hpp"
#include "mobile/phone_entries.hpp"
#include "platform/data_protection.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "store/db.hpp"
#include "support/app_server.hpp"
#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "support/tempdir.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

namespace zandrel::web {
namespace {

using testing::json_call;
using testing::json_request;
using testing::RawReply;

// Drives the phone companion's routes through real HTTP requests, with the entry store on disk and
// a fake relay in place of the remote server. Tests put entries straight into the store or phones
// into the relay, call a route, then check the reply and what the store or relay holds afterwards.
// The store, mobile and data protection settings are shared by the whole process, so SetUp points
// them at this test's folders before the App is made and TearDown clears them once it has stopped.
class MobileRoutes : public testing::AppRoutesTest {
protected:
    void SetUp() override {
        testing::AppStart s;
        // A free port has nothing listening on it, so Tally looks closed to the App. The post_now
        // check relies on this.
        s.config_ini = "[tally]\nport = " + std::to_string(testing::free_port()) + "\n";
        s.before_app = [this](config::Config& c) {
            platform::set_data_protection(platform::make_file_key_protection(dir / "keys"));
            c.ai_proxy_url = relay.url() + "/v1/messages";
            store::set_data_dir(config::data_dir());
            mobile::set_data_dir(config::data_dir());
        };
        start_app(std::move(s));
    }
    void TearDown() override {
        // The App stops first, because its server could still be using the folders and the
        // protection that the next lines take away.
        stop_app();
        platform::set_data_protection(nullptr);
        mobile::set_data_dir({});
        store::set_data_dir({});
    }
    // Returns the reply with its status and unparsed body, for checks on a refusal's HTTP status.
    // The get and post helpers below hand back only the JSON.
    RawReply raw(const std::string& method, const std::string& target, const Json& body = Json()) {
        return json_request(server->port(), method, target, body);
    }
    Json get(const std::string& target) { return json_call(server->port(), "GET", target); }
    Json post(const std::string& target, const Json& body = Json::object()) {
        return json_call(server->port(), "POST", target, body);
    }
    // Stores a receipt of 10 directly, without a phone or the relay, so a test can start from any
    // status, even one the program doesn't know.
    void entry(const std::string& id, const std::string& status) {
        Json row = Json{{"id", id},          {"device_id", "d1"}, {"by_name", "Ravi"},  {"role", "salesman"},
                        {"created", "2026-05-20T10:00:00"}, {"company", "Co"}, {"entry", {{"type", "receipt"}, {"amount", 10}}},
                        {"status", status},  {"message", ""},     {"vno", ""},          {"updated", "2026-05-20T10:00:00"},
                        {"approved_by", nullptr}};
        mobile::add_entry(row);
    }

    zandrel::testing::RelayFake relay;
};

TEST_F(MobileRoutes, StatusEntriesDevicesAndSettings) {
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(get("/api/mobile/summary").dump(),
              R"({"connected":false,"error":"","tally":"","waiting_approval":0,"approved":0,"failed":0,"posted":0,)"
              R"("rejected":0,"enabled":true})");
    entry("a", "approved");
    entry("f", "failed");
    entry("w", "waiting_approval");
    // An unknown status must not disturb the three counts below, yet the entry still appears in
    // the unfiltered list.
    entry("x", "odd");
    Json s = get("/api/mobile/summary");
    EXPECT_EQ(s["approved"], 1);
    EXPECT_EQ(s["failed"], 1);
    EXPECT_EQ(s["waiting_approval"], 1);

    auto ids = [](const Json& r) {
        std::vector<std::string> out;
        for (const auto& e : r["entries"]) out.push_back(e["id"]);
        // Sorted so that the checks depend on which entries come back and not on their order.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(ids(get("/api/mobile/entries")), (std::vector<std::string>{"a", "f", "w", "x"}));
    EXPECT_EQ(ids(get("/api/mobile/entries?status=approved,,failed")), (std::vector<std::string>{"a", "f"}));
    // The filter skips an empty piece, as the line above shows, but doesn't trim spaces: %20failed
    // is read as " failed", which matches no entry, so only "a" is left.
    EXPECT_EQ(ids(get("/api/mobile/entries?status=approved,%20failed")), (std::vector<std::string>{"a"}));

    relay.pair_device("Asha", "owner");
    Json d = get("/api/mobile/devices");
    EXPECT_EQ(d["ok"], true);
    EXPECT_EQ(d["devices"][0]["name"], "Asha");
    EXPECT_EQ(get("/api/mobile/settings")["settings"]["enabled"], true);

    // Without a relay address the page is told, not given a fault.
    cfg->ai_proxy_url = "";
    // The address was cleared while the App was running, so this also shows that the route uses
    // the current setting and not one remembered from the start.
    Json none = get("/api/mobile/devices");
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["error"], "No Kivo AI server address is set (proxy_url in the [ai] section of config.ini)");
}

TEST_F(MobileRoutes, PairRevokeAndTheRelaysRefusals) {
    Json p = post("/api/mobile/pair", Json{{"name", "Ravi"}});
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(relay.calls_to("/relay/pc/pair").back().body, (Json{{"name", "Ravi"}, {"role", "salesman"}}));
    // A missing name is sent on as an empty string, and the role falls back to salesman in both
    // calls.
    post("/api/mobile/pair", Json::object());
    EXPECT_EQ(relay.calls_to("/relay/pc/pair").back().body, (Json{{"name", ""}, {"role", "salesman"}}));
    // This claims the code from the first pairing, so a second pairing request must not cancel the
    // first.
    Json dev = relay.claim(p["code"]);
    EXPECT_EQ(post("/api/mobile/revoke", Json{{"id", dev["id"]}})["ok"], true);
    EXPECT_TRUE(relay.devices().empty());

    relay.fault(zandrel::testing::RelayFake::Fault::html_502);
    // The relay's HTML error page has to reach the user as a short JSON error, not as a parsing
    // failure.
    EXPECT_EQ(post("/api/mobile/revoke", Json{{"id", "x"}}), (Json{{"ok", false}, {"error", "server error 502"}}));

    // The path exists for GET only, so a POST to it gets the same JSON 404 as an unknown path.
    RawReply other = raw("POST", "/api/mobile/summary", Json::object());
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(Json::parse(other.body), (Json{{"ok", false}, {"error", "not found"}}));
}

TEST_F(MobileRoutes, DecidePostNowAndSettings) {
    entry("w", "waiting_approval");
    entry("p", "posted");
    // Approval is given as the number 1 and still counts as yes. Of the two changes only the
    // amount is taken: 10 becomes 25, while the type stays receipt.
    Json r = post("/api/mobile/decide", Json{{"id", "w"}, {"approve", 1}, {"changes", {{"amount", 25}, {"type", "payment"}}}});
    EXPECT_EQ(r, (Json{{"ok", true}}));
    Json row = mobile::get_entry("w");
    EXPECT_EQ(row["status"], "approved");
    EXPECT_EQ(row["approved_by"], "Office PC");
    EXPECT_EQ(row["entry"], (Json{{"type", "receipt"}, {"amount", 25}}));
    // A posted entry is final, so a decision on it is refused. The empty request below takes the
    // same path as an unknown id.
    EXPECT_EQ(post("/api/mobile/decide", Json{{"id", "p"}}),
              (Json{{"ok", false}, {"error", "This entry is already posted"}}));
    EXPECT_EQ(post("/api/mobile/decide", Json::object()), (Json{{"ok", false}, {"error", "Entry not found"}}));

    // Tally is not running: nothing posts, the counts come back.
    Json now = post("/api/mobile/post_now");
    EXPECT_EQ(now["ok"], true);
    // The approved entry is "w" from the decision above, and the posted one is "p", stored that
    // way at the start, so neither count comes from this call.
    EXPECT_EQ(now["approved"], 1);
    EXPECT_EQ(now["posted"], 1);
    EXPECT_EQ(now["tally"], "closed");

    Json saved = post("/api/mobile/settings", Json{{"post_seconds", 30}, {"unknown", 1}});
    EXPECT_EQ(saved["ok"], true);
    EXPECT_EQ(saved["settings"]["post_seconds"], 30);
    EXPECT_FALSE(saved["settings"].contains("unknown"));
    // Reading the settings again shows that the value was kept and not merely echoed in the reply
    // to the save.
    EXPECT_EQ(get("/api/mobile/settings")["settings"]["post_seconds"], 30);
}

}  // namespace
}  // namespace zandrel::web
