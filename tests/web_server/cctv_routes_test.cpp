// The Tally CCTV routes over a real server and App: the page's data read and
// the three actions, with their plain answers to bad input and a closed Tally.
#include <gtest/gtest.h>

#include <mutex>

#include "cctv/cctv.hpp"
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

// Drives the CCTV routes over HTTP with events written straight into the CCTV store, so no sync
// has to find them first. The tests write through cctv::detail and read back through the server,
// which works because both use the same database. The settings test relies on nothing but the
// replies, while check_users also needs a synced copy, made by copy() halfway through.
class CctvRoutes : public testing::AppRoutesTest {
protected:
    void SetUp() override {
        // Tally's port answers nothing: a closed Tally.
        testing::AppStart s;
        // Requests go to server->port(), not to the 8765 written here.
        s.config_ini = "[tally]\nport = " + std::to_string(testing::free_port()) + "\n[server]\nport = 8765\n";
        start_app(std::move(s));
    }
    Json get(const std::string& target) { return json_call(server->port(), "GET", target); }
    Json post(const std::string& target, const Json& body) { return json_call(server->port(), "POST", target, body); }
    // A synced copy of company "Demo" (without vouchers).
    void copy() {
        store::Db db = store::connect("Demo");
        store::set_meta(db, "company", std::string("Demo"));
        store::commit(db);
    }
    // Returns the id that the routes know the event by. It has to be read from the same
    // connection, since SQLite keeps the last rowid per connection. Two calls with these equal
    // values still make two events.
    std::int64_t event() {
        auto con = cctv::detail::db();
        cctv::VoucherPicture p;
        p.vtype = "Sales";
        cctv::detail::event(con, "Demo", "deleted", "high", "g", &p, "Sales 1 DELETED", {"x"}, cctv::detail::now_text());
        return con.last_insert_rowid();
    }
};

TEST_F(CctvRoutes, PageDataAndItsFilters) {
    Json d = get("/api/cctv");
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    // Json keeps the order of insertion, so this checks the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "events", "users", "summary", "today", "settings", "companies"}));
    EXPECT_EQ(d["events"], Json::array());
    EXPECT_EQ(d["settings"], cctv::kDefaults);

    const std::int64_t a = event(), b = event();
    post("/api/cctv/seen", {{"ids", {a}}});
    // Only "1" turns the filter on: "yes" still returns both events, while open=1 drops the seen a
    // and leaves b first.
    EXPECT_EQ(get("/api/cctv?open=yes")["events"].size(), 2u);
    EXPECT_EQ(get("/api/cctv?open=1")["events"].at(0)["id"], b);
    // The days value decodes to " 7 ", so spaces around the number are accepted.
    EXPECT_EQ(get("/api/cctv?days=%207%20&company=Demo")["summary"]["deleted"], 2);
    EXPECT_EQ(get("/api/cctv?company=Other")["events"].size(), 0u);

    for (const char* bad : {"abc", "1.5", "7days"}) {
        Json r = get(std::string("/api/cctv?days=") + bad);
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_NE(r["error"].get<std::string>().find(bad), std::string::npos) << r.dump();
    }
}

TEST_F(CctvRoutes, Actions) {
    EXPECT_EQ(post("/api/cctv/seen", Json::object()), Json({{"ok", true}, {"done", 0}}));
    const std::int64_t id = event();
    // An id may come as text. Marking it again counts 0, because done counts the events that
    // changed.
    EXPECT_EQ(post("/api/cctv/seen", {{"ids", {std::to_string(id)}}, {"note", "ok"}})["done"], 1);
    EXPECT_EQ(post("/api/cctv/seen", {{"ids", {id}}})["done"], 0);
    EXPECT_EQ(post("/api/cctv/seen", {{"ids", {"x"}}})["ok"], false);

    EXPECT_EQ(post("/api/cctv/settings", {{"backdate_days", "x"}}),
              Json({{"ok", false}, {"error", "Back-dated after (days) must be a number"}}));
    Json s = post("/api/cctv/settings", {{"backdate_days", "9"}, {"other", 1}});
    EXPECT_EQ(s["ok"], true);
    // The text "9" is stored as the number 9, and the unknown key "other" does not make the call
    // fail.
    EXPECT_EQ(s["settings"]["backdate_days"], 9);
    EXPECT_EQ(post("/api/cctv/settings", {{"user_fields", {{"entered", "A\"B"}}}})["ok"], false);

    // No copy yet, then a closed Tally.
    Json r = post("/api/cctv/check_users", {{"company", ""}});
    EXPECT_EQ(r, Json({{"ok", false}, {"error", "No data has been synced yet. Please run Sync first (Tally must be open)."}}));
    copy();
    r = post("/api/cctv/check_users", {{"company", ""}});
    EXPECT_EQ(r["ok"], false);
    const std::string err = r["error"].get<std::string>();
    // The words in the brackets depend on the connection error, so only the text on either side is
    // checked. The request names no company; Demo comes from the copy.
    EXPECT_EQ(err.rfind("Tally is not answering (", 0), 0u) << err;
    EXPECT_NE(err.find(") - open Tally with Demo"), std::string::npos) << err;
}

}  // namespace
}  // namespace zandrel::web
