// The balance-confirmation and accountant-link routes over a real server and
// App with the relay server fake: the company resolved before the path of the
// family, the page's calls from parties to CSV, the link and the push.
#include <gtest/gtest.h>

#include "confirm/ca.hpp"
#include "confirm/confirmation.hpp"
#include "core/config.hpp"
#include "fakes/relay_confirm.hpp"
#include "fakes/relay_fake.hpp"
#include "features/company_books.hpp"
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

// Takes balance confirmations and the accountant link through their whole life over HTTP, with a
// fake relay standing between the PC and the other side. Books written to the local copy give the
// parties, create turns a party into a request with a token, the fake answers for that token, and
// sync brings the answer into the list and the CSV. Sync throttle, link state, data protection and
// data folder are shared by the whole process, so the fixture sets them up before the App starts
// and puts them back after it stops.
const char* const kNoData = "No data has been synced yet. Please run Sync first (Tally must be open).";

class ConfirmRoutes : public testing::AppRoutesTest {
protected:
    void SetUp() override {
        confirmation::reset_sync_throttle();
        ca::reset_state();
        testing::AppStart s;
        s.config_ini = "[tally]\nport = " + std::to_string(testing::free_port()) + "\n";
        s.web_files = {{"confirm.html", "<!doctype html><title>Confirm</title>"}};
        // The App must find these in place when it starts. The proxy address is pointed at the
        // fake, which is how the confirmation and link calls reach it.
        s.before_app = [this](config::Config& c) {
            platform::set_data_protection(platform::make_file_key_protection(dir / "keys"));
            c.ai_proxy_url = relay.url() + "/v1/messages";
            store::set_data_dir(config::data_dir());
            std::filesystem::create_directories(config::data_dir());
        };
        start_app(std::move(s));
    }
    void TearDown() override {
        // The App stops first, so that no request still running can lose its data protection or
        // data folder.
        stop_app();
        platform::set_data_protection(nullptr);
        store::set_data_dir({});
        confirmation::reset_sync_throttle();
        ca::reset_state();
    }
    // The two debtors lie on either side of the default minimum: Ravi owes 5000 and is listed,
    // Tiny owes 0.5 and shows up only when a lower minimum is asked for. The voucher's lines sum
    // to zero, 5000 and -5000.
    void books() {
        testing::CompanyBooks b("Shop One");
        b.ledger("Ravi", "Sundry Debtors", 5000);
        b.ledger("Tiny", "Sundry Debtors", 0.5);
        b.voucher("v1", "2025-02-10", "Sales", 5000, {{"Ravi", 5000}, {"Sales", -5000}});
        b.db();
    }
    RawReply raw(const std::string& method, const std::string& target, const Json& body = Json()) {
        return json_request(server->port(), method, target, body);
    }
    // A POST without a body sends an empty object, while a GET stays without one. Refusals in
    // these routes come with status 200 and ok false, so another status is passed only where the
    // path or method itself is not served.
    Json call(const std::string& method, const std::string& target, const Json& body = Json(), int status = 200) {
        return json_call(server->port(), method, target, method == "POST" && body.is_null() ? Json::object() : body,
                         status);
    }

    // Declared before fake, which is built on it: members are made in this order and destroyed in
    // reverse.
    testing::RelayFake relay;
    testing::ConfirmRelay fake{relay};
};

TEST_F(ConfirmRoutes, WithoutACopyEveryConfirmPathTellsSo) {
    const Json no_data{{"ok", false}, {"error", kNoData}};
    // The last path, status, is not served by POST at all, yet it gets the same answer as the
    // others here. Once there are books, it gives 404.
    for (const char* p : {"/api/confirm/create", "/api/confirm/wa", "/api/confirm/sync", "/api/confirm/status"})
        EXPECT_EQ(call("POST", p, Json{{"token", "x"}}), no_data) << p;
    EXPECT_EQ(call("GET", "/api/confirm/list"), no_data);
    EXPECT_EQ(call("GET", "/api/confirm/parties"), no_data);
    // The accountant link needs no company; not linked, the push asks nobody.
    const Json st = call("POST", "/api/ca/push");
    EXPECT_EQ(st["linked"], false);
    EXPECT_TRUE(relay.calls_to("/relay/pc/ca/push").empty());
    // A push without a link answers with the same object as the status call.
    EXPECT_EQ(call("GET", "/api/ca/status"), st);
    call("POST", "/api/ca/status", Json::object(), 404);
}

TEST_F(ConfirmRoutes, FromPartiesToTheCsv) {
    books();
    EXPECT_EQ(raw("GET", "/confirm").body, "<!doctype html><title>Confirm</title>");
    Json p = call("GET", "/api/confirm/parties");
    EXPECT_EQ(p["company"], "Shop One");
    ASSERT_EQ(p["parties"].size(), 1u) << p;
    EXPECT_EQ(p["parties"][0]["party"], "Ravi");
    // With the minimum at 0.1, Tiny's 0.5 counts too, which makes two parties.
    EXPECT_EQ(call("GET", "/api/confirm/parties?min=0.1&group=both")["parties"].size(), 2u);
    EXPECT_EQ(call("GET", "/api/confirm/parties?min=lots")["error"], "could not convert string to float: 'lots'");
    call("POST", "/api/confirm/status", Json{{"company", "shop one"}}, 404);

    EXPECT_EQ(call("POST", "/api/confirm/create", Json{{"parties", Json::array()}})["error"],
              "Please tick at least one party");
    // The company is matched without regard to case. The empty from date is filled in by the route
    // and comes out as 2024-04-01 in the CSV below.
    const Json made = call("POST", "/api/confirm/create",
                           Json{{"company", "shop one"}, {"parties", {"Ravi"}}, {"from", ""}, {"to", "2025-03-31"}});
    ASSERT_EQ(made["count"], 1) << made;
    const std::string token = made["made"][0]["token"];
    EXPECT_EQ(call("POST", "/api/confirm/wa", Json{{"token", token}}), (Json{{"ok", true}}));
    // The answer waits at the relay; the list shows it only after the sync that follows.
    fake.answer(token, "confirmed", 5000, "Ravi", "ok");
    // The check says how many open requests it asked about.
    EXPECT_EQ(call("POST", "/api/confirm/sync"), (Json{{"ok", true}, {"asked", 1}}));
    const Json list = call("GET", "/api/confirm/list?company=Shop%20One");
    EXPECT_EQ(list["rows"][0]["status"], "confirmed");
    EXPECT_EQ(list["counts"]["confirmed"], 1);

    RawReply csv = raw("GET", "/api/confirm/csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    // The space in the company name becomes an underscore, and the name is sent both plain and in
    // the UTF-8 form.
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"Balance_confirmations_Shop_One.csv\"; "
                                                 "filename*=UTF-8''Balance_confirmations_Shop_One.csv");
    // The file begins with the UTF-8 byte order mark, which lets spreadsheet programs read names
    // in other scripts correctly.
    EXPECT_EQ(csv.body.rfind("\xEF\xBB\xBFParty,", 0), 0u);
    EXPECT_NE(csv.body.find("\r\nRavi,2024-04-01,2025-03-31,5000.0,confirmed,"), std::string::npos) << csv.body;

    // Cancelling works on an answered request as well, and the row then leaves the list.
    EXPECT_EQ(call("POST", "/api/confirm/cancel", Json{{"tokens", {token}}}), (Json{{"ok", true}}));
    EXPECT_TRUE(call("GET", "/api/confirm/list")["rows"].empty());
}

TEST_F(ConfirmRoutes, LinkPushAndUnlink) {
    books();
    EXPECT_EQ(call("POST", "/api/ca/link", Json{{"code", "nope"}}),
              (Json{{"ok", false}, {"error", "This code is not valid or has expired"}}));
    fake.add_code("K9", Json{{"name", "CA Shah"}});
    // The code is trimmed and put in upper case before it is looked up, so " k9" finds K9, and the
    // status later shows it as K9.
    const Json linked = call("POST", "/api/ca/link", Json{{"code", " k9"}});
    EXPECT_EQ(linked["ca"]["name"], "CA Shah");
    fake.set_linked(true);
    const Json st = call("POST", "/api/ca/push");
    EXPECT_EQ(st["linked"], true);
    EXPECT_EQ(st["ca"]["code"], "K9");
    EXPECT_EQ(call("POST", "/api/ca/unlink"), (Json{{"ok", true}}));
    // Reading the status again shows that the link is gone, not just that the unlink call answered
    // ok.
    EXPECT_EQ(call("GET", "/api/ca/status")["linked"], false);
}

}  // namespace
}  // namespace zandrel::web
