// The automatic reminder routes over a real server and App: the page's data,
// the mail settings without the password, and the actions' plain refusals.
#include <gtest/gtest.h>

#include "core/config.hpp"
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

// Each test starts its own app on a data folder that holds no company copy yet, so the routes
// first answer as they do before any sync; a test calls copy() when it needs them to get past
// that.
class AutoremRoutes : public testing::AppRoutesTest {
protected:
    void SetUp() override {
        testing::AppStart s;
        s.config_ini = "[tally]\nport = " + std::to_string(testing::free_port()) +
                       "\n[daily_report]\nsmtp_user = shop@example.com\nsmtp_password = s3cret-pw\n";
        // The store takes its folder from the config in this hook, and TearDown sets it back to an
        // empty path once the app has stopped, so that the next test does not inherit it.
        s.before_app = [](config::Config&) { store::set_data_dir(config::data_dir()); };
        start_app(std::move(s));
    }
    void TearDown() override {
        stop_app();
        store::set_data_dir({});
    }
    // For checks of the status or of the exact body text; get() and post() hand back only the
    // parsed answer.
    RawReply raw(const std::string& method, const std::string& target, const Json& body = Json()) {
        return json_request(server->port(), method, target, body);
    }
    Json get(const std::string& target) { return json_call(server->port(), "GET", target); }
    Json post(const std::string& target, const Json& body) { return json_call(server->port(), "POST", target, body); }
    // A company database with nothing in it but its name, which is enough for the routes to stop
    // answering that no data has been synced.
    void copy() {
        store::Db db = store::connect("Demo");
        store::set_meta(db, "company", std::string("Demo"));
        store::commit(db);
    }
};

TEST_F(AutoremRoutes, PageDataAndTheMailSettingsWithoutThePassword) {
    RawReply mail = raw("GET", "/api/autorem/mail");
    // The raw text is searched rather than one field, so the password would be found under any
    // key.
    EXPECT_EQ(mail.body.find("s3cret"), std::string::npos);
    EXPECT_EQ(Json::parse(mail.body).dump(),
              R"({"ok":true,"host":"","port":587,"user":"shop@example.com","email_to":"","password_set":true,)"
              R"("encrypted":false,"warning":""})");
    // Comparing the dumped text also fails on a key that is added, lost or moved.
    EXPECT_EQ(get("/api/autorem/counts").dump(), R"({"ok":true,"waiting":0,"missing":0,"wa_pending":0,"enabled":false})");
    Json v = get("/api/autorem");
    EXPECT_EQ(v["open"], Json::array());
    EXPECT_EQ(v["next"], "");
    EXPECT_EQ(get("/api/autorem/history?company=&from=2026-01-01")["rows"], Json::array());
    EXPECT_EQ(get("/api/autorem/parties")["error"],
              "No data has been synced yet. Please run Sync first (Tally must be open).");
    EXPECT_EQ(raw("GET", "/api/autorem/other").status, 404);
    EXPECT_EQ(raw("POST", "/api/autorem/other", Json::object()).status, 404);
}

TEST_F(AutoremRoutes, ActionsAnswerTheirRefusalsPlainly) {
    EXPECT_EQ(post("/api/autorem/settings", {{"time", "25:00"}})["error"], "Time must be like 10:30");
    // Switched on but with an empty list of days is accepted as a setting; there is then no next
    // run, and "next" stays empty.
    Json s = post("/api/autorem/settings", {{"enabled", true}, {"days", Json::array()}});
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["next"], "");
    // Approving without ids is no refusal: it succeeds with nothing done. The snooze below names
    // an id but no date, and is refused for the date.
    EXPECT_EQ(post("/api/autorem/decide", {{"action", "approve"}}).dump(), R"({"ok":true,"done":0})");
    EXPECT_EQ(post("/api/autorem/decide", {{"action", "snooze"}, {"ids", {"x"}}})["error"],
              "Give the promise / snooze date");
    EXPECT_EQ(post("/api/autorem/wa_sent", Json::object())["error"], "Reminder not found");
    EXPECT_EQ(post("/api/autorem/party", {{"party", "A"}})["error"],
              "No data has been synced yet. Please run Sync first (Tally must be open).");
    copy();
    // The error here is just the name of the field that was left out.
    EXPECT_EQ(post("/api/autorem/party", {{"company", "demo"}})["error"], "party");
    EXPECT_EQ(post("/api/autorem/party", {{"party", "A"}, {"email", "not-mail"}})["error"],
              "'not-mail' is not an email address");
    EXPECT_EQ(post("/api/autorem/party", {{"party", "A"}, {"paused", false}}).dump(), R"({"ok":true})");
    EXPECT_EQ(post("/api/autorem/test_email", Json::object())["error"],
              "E-mail is not set up: fill in Settings > E-mail account");
    // With the form's values the test is of them, checked as a save checks them.
    EXPECT_EQ(post("/api/autorem/test_email", {{"host", "no server"}, {"user", "a@b.in"}})["error"],
              "SMTP server is not valid (e.g. smtp.gmail.com)");
    Json run = post("/api/autorem/run", {{"dry", true}, {"sync", true}});
    EXPECT_EQ(run["ok"], true);
    EXPECT_EQ(run["dry"], true);
    // The one company listed is the one copy() made.
    EXPECT_EQ(run["companies"][0]["company"], "Demo");
}

}  // namespace
}  // namespace zandrel::web
