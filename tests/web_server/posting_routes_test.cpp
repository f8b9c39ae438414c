// The posting routes over a real server and App, with the Tally simulator and
// the fake outside software: a delivery with its token is checked, its
// unknown ledger mapped, posted and then seen as a duplicate; automatic
// posting; a pull whose commit moves last_pull only when something posted.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/outside_software.hpp"
#include "fakes/tally_sim.hpp"
#include "posting/posting.hpp"
#include "posting/xlsx_writer.hpp"
#include "util/text.hpp"
#include "app_server_fixture.hpp"
#include "store/db.hpp"
#include "store/sources.hpp"
#include "support/raw_client.hpp"
#include "support/tempdir.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/route_table.hpp"
#include "web/routes.hpp"

namespace zandrel::web {
namespace {

using testing::http_request;
using testing::json_call;
using testing::json_request;
using testing::RawReply;

// The size-limit uploads keep the server busy for seconds, many times longer
// under the sanitizers on a loaded machine. Every request here is answered,
// so the test waits for the answer, not for a fixed ten seconds.
constexpr int kAnswerWaitMs = 300000;

// Runs the posting endpoints over HTTP against an app whose books come from a simulator. Each test
// calls start() first, because it writes the config, syncs the books and picks the debtor that
// payload() names in its vouchers. A test then takes a delivery, a pull or a sheet through check,
// which hands out draft ids, to commit, which takes them. What a request leaves behind, such as a
// posted reference or a mapped name, decides later answers, so the steps inside a test depend on
// their order.
class PostingRoutes : public testing::AppServer {
protected:
    PostingRoutes() : AppServer(5, 80) {}
    // extra goes straight after the token line and so lands in the [json_post] section: "auto_post
    // = yes\n" becomes a key of that section, and an empty string leaves the token alone there.
    void start(const std::string& extra) {
        start_server("post.html", "<!doctype html><title>Post</title>", "[json_post]\ntoken = s3cret\n" + extra, true);
        posting::set_data_dir(config::data_dir());
        // The sync has to come before the masters are asked for, since the debtor is picked from
        // their answer and payload() relies on it.
        app->syncer->sync_all();
        Json m = get("/api/masters");
        debtor = m["debtors"][0];
    }
    // The posting folder stays set while the base class shuts down and is cleared only after that,
    // so the next test does not inherit it.
    void TearDown() override {
        AppServer::TearDown();
        posting::set_data_dir({});
    }
    // Parses the body whatever the status was, so error answers can be read through it too. A test
    // that cares about the status has to use raw_post() or http_request().
    Json get(const std::string& target) {
        return Json::parse(json_request(server->port(), "GET", target, Json(), kAnswerWaitMs).body);
    }
    // The headers are taken by value, so the added Content-Type stays out of the caller's list. A
    // caller that passed its own would send two, which is why the text/plain case below goes
    // through http_request() directly.
    RawReply raw_post(const std::string& path, const Json& body, std::vector<std::pair<std::string, std::string>> h = {}) {
        h.emplace_back("Content-Type", "application/json");
        return http_request(server->port(), "POST", path, body.dump(), h, kAnswerWaitMs);
    }
    Json post(const std::string& path, const Json& body) {
        return json_call(server->port(), "POST", path, body, 200, kAnswerWaitMs);
    }
    // One sales voucher of 1000 with 90 CGST and 90 SGST, which is 9% twice and fits the 18% sales
    // ledger. The ref is what later marks a voucher as a duplicate, so each delivery that should
    // post needs a fresh one.
    Json payload(const std::string& ref, const std::string& sales_ledger) {
        return Json{{"source", "Shop ERP"},
                    {"vouchers", Json::array({Json{{"ref_id", ref}, {"voucher_type", "Sales"}, {"date", "2024-06-10"},
                                                   {"party", debtor},
                                                   {"lines", Json::array({Json{{"ledger", sales_ledger}, {"amount", 1000}},
                                                                          Json{{"ledger", "Output CGST"}, {"amount", 90}},
                                                                          Json{{"ledger", "Output SGST"}, {"amount", 90}}})}}})}};
    }

    std::string debtor;
};

TEST_F(PostingRoutes, DeliveredCheckedMappedPostedThenDuplicate) {
    start("");
    // The token's value is compared with its letter case, so S3CRET fails against s3cret. The
    // header's name is not: both X-KIVO-Token and x-kivo-token are accepted in these tests.
    RawReply no = raw_post("/api/post/inbox", payload("ERP-1", "Sales Acct"), {{"X-KIVO-Token", "S3CRET"}});
    EXPECT_EQ(no.status, 401);
    EXPECT_EQ(Json::parse(no.body)["error"], "X-KIVO-Token is wrong");
    // The token is right here, so the 415 comes from the content type alone.
    RawReply plain = http_request(server->port(), "POST", "/api/post/inbox", "{}", {{"Content-Type", "text/plain"}, {"x-kivo-token", "s3cret"}});
    EXPECT_EQ(plain.status, 415);
    RawReply empty = raw_post("/api/post/inbox", Json::object(), {{"x-kivo-token", "s3cret"}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(Json::parse(empty.body)["error"], "JSON has no 'ledgers' and no 'vouchers'");

    RawReply in = raw_post("/api/post/inbox", payload("ERP-1", "Sales Acct"), {{"x-kivo-token", "s3cret"}, {"X-KIVO-Source", "Shop"}});
    ASSERT_EQ(in.status, 200) << in.body;
    Json got = Json::parse(in.body);
    EXPECT_EQ(got["status"], "pending");
    std::string iid = got["inbox_id"];
    Json list = get("/api/post/inbox");
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_FALSE(list["items"][0].contains("payload"));
    // The delivery named its source twice, "Shop ERP" in the body and "Shop" in the header, and
    // the body's name wins.
    EXPECT_EQ(get("/api/post/inbox/get?id=" + iid)["item"]["source"], "Shop ERP");
    EXPECT_EQ(get("/api/post/inbox/get")["error"], "Wrong inbox id");

    Json c = post("/api/post/check", Json{{"inbox_id", iid}});
    ASSERT_EQ(c["ok"], true) << c.dump();
    // An inbox check does not send the payload back, whereas a spreadsheet check below does return
    // the one it built.
    EXPECT_TRUE(c["payload"].is_null());
    // row refers into c, which is assigned again after the mapping. It must not be used past that
    // point, so the later lines index c afresh.
    const Json& row = c["rows"][0];
    ASSERT_EQ(row["status"], "missing") << row.dump();
    EXPECT_EQ(row["missing"][0]["name"], "Sales Acct");
    Json m = post("/api/post/map", Json{{"kind", "ledger"}, {"from", "Sales Acct"}, {"to", "Sales - GST 18%"}});
    // The map keeps the name it maps from in lower case, "sales acct", while the target ledger
    // keeps its own spelling.
    EXPECT_EQ(m["map"]["ledger"]["sales acct"], "Sales - GST 18%");
    EXPECT_EQ(get("/api/post/map")["map"], m["map"]);
    c = post("/api/post/check", Json{{"inbox_id", iid}});
    ASSERT_EQ(c["rows"][0]["status"], "ok") << c.dump();
    // The draft id comes from the second check, the one made after the mapping. The inbox id goes
    // along as well, and the item then reads "posted".
    Json res = post("/api/post/commit", Json{{"draft_ids", Json::array({c["rows"][0]["draft_id"]})}, {"inbox_id", iid}});
    ASSERT_EQ(res["posted"], 1) << res.dump();
    EXPECT_EQ(get("/api/post/inbox/get?id=" + iid)["item"]["status"], "posted");
    Json recent = get("/api/post/recent");
    EXPECT_EQ(recent["items"][0]["ref_id"], "ERP-1");
    c = post("/api/post/check", Json{{"inbox_id", iid}});
    EXPECT_EQ(c["rows"][0]["status"], "duplicate");

    // With no status given the item becomes "rejected", even though it was posted a moment ago.
    Json st = post("/api/post/inbox/status", Json{{"id", iid}});
    EXPECT_EQ(st["item"]["status"], "rejected");
    EXPECT_FALSE(st["item"].contains("payload"));
    EXPECT_EQ(post("/api/post/inbox/status", Json{{"id", iid}, {"status", "done"}})["error"], "Wrong status");
    EXPECT_EQ(raw_post("/api/post/other", Json::object()).status, 404);
    EXPECT_EQ(post("/api/post/check", Json::object())["error"], "JSON data not found");
}

TEST_F(PostingRoutes, AutoPostOfACleanDelivery) {
    start("auto_post = yes\n");
    RawReply in = raw_post("/api/post/inbox", payload("ERP-2", "Sales - GST 18%"), {{"X-KIVO-Token", "s3cret"}});
    ASSERT_EQ(in.status, 200) << in.body;
    Json got = Json::parse(in.body);
    EXPECT_EQ(got["status"], "posted") << got.dump();
    EXPECT_EQ(got["message"], "1 posted to Tally, 0 failed");
    // A new ref keeps this from being a duplicate, so the unknown ledger is the one thing wrong.
    // That single failing record leaves the delivery pending, and the message counts it.
    RawReply bad = raw_post("/api/post/inbox", payload("ERP-3", "Unknown Ledger"), {{"X-KIVO-Token", "s3cret"}});
    Json b = Json::parse(bad.body);
    EXPECT_EQ(b["status"], "pending");
    EXPECT_EQ(b["message"], "Received in the Kivo AI Inbox - the user will check it and post it to Tally (1 records have errors - not auto posted)");
}

TEST_F(PostingRoutes, PullCheckedAndCommittedMovesLastPullOnlyWhenPosted) {
    start("");
    // payload() needs the debtor, so start() has to run before the outside software is built. Its
    // key must equal the api_key saved below.
    testing::OutsideSoftware sw("erp-key", payload("PULL-1", "Sales - GST 18%"));
    Json saved = sources::save(Json{{"type", "webapp"}, {"name", "Shop ERP"}, {"url", sw.url()}, {"api_key", "erp-key"}});
    std::string sid = saved.value("id", "");
    ASSERT_FALSE(sid.empty()) << saved.dump();

    Json c = post("/api/post/check", Json{{"source_id", sid}});
    ASSERT_EQ(c["ok"], true) << c.dump();
    EXPECT_FALSE(c["pulled_at"].is_null());
    EXPECT_EQ(sw.auth_seen()[0], "Bearer erp-key");
    // There is no last_pull yet, so the first request carries no "since" at all.
    EXPECT_FALSE(sw.since_seen()[0]);
    // The attempt is noted at the check already, apart from last_pull, which waits for a commit.
    EXPECT_TRUE(sources::get(sid)->contains("last_pull_try"));
    // Nothing posted: last_pull stays unset.
    post("/api/post/commit", Json{{"draft_ids", Json::array({"no-such"})}, {"source_id", sid}, {"pulled_at", c["pulled_at"]}});
    EXPECT_FALSE(sources::get(sid)->contains("last_pull"));
    post("/api/post/commit", Json{{"draft_ids", Json::array({c["rows"][0]["draft_id"]})}, {"source_id", sid}, {"pulled_at", c["pulled_at"]}});
    // last_pull takes the time of the pull, not of the commit. Vouchers added in the other
    // software between the two are therefore still asked for next time.
    EXPECT_EQ((*sources::get(sid))["last_pull"], c["pulled_at"]);
    // The next pull asks from there; an inbox check with a source id pulls nothing.
    post("/api/post/check", Json{{"source_id", sid}});
    EXPECT_EQ(*sw.since_seen()[1], c["pulled_at"].get<std::string>());
    Json item = posting::inbox_add(payload("X", "Sales - GST 18%"));
    Json both = post("/api/post/check", Json{{"inbox_id", item["id"]}, {"source_id", sid}});
    EXPECT_TRUE(both["payload"].is_null());
    EXPECT_TRUE(both["pulled_at"].is_null());
    EXPECT_EQ(sw.since_seen().size(), 2u);
}

TEST_F(PostingRoutes, SpreadsheetCheckedPostedThenDuplicate) {
    start("");
    using excel_import::Cell;
    auto t = [](const char* s) { return Cell(std::string(s)); };
    // The sheet's header is row 1, so the vouchers are rows 2 and 3. The date 45453 is Excel's day
    // number for 2024-06-10, as 45292 is 2024-01-01 and 161 days follow. The last row stops after
    // Amount, which leaves its sales ledger empty and makes it the failing one.
    std::vector<std::vector<Cell>> rows = {
        {t("Voucher Type"), t("Date"), t("Voucher No"), t("Party"), t("Amount"), t("Sales Ledger"), t("CGST Ledger"),
         t("CGST"), t("SGST Ledger"), t("SGST")},
        {t("Sales"), Cell(45453LL), Cell(501LL), t(debtor.c_str()), Cell(1000LL), t("Sales - GST 18%"),
         t("Output CGST"), Cell(90LL), t("Output SGST"), Cell(90LL)},
        {t("Sales"), Cell(45453LL), t("502"), t(debtor.c_str()), Cell(10LL)},
    };
    std::string book = excel_import::write_workbook(rows);
    Json body{{"data", util::base64_encode(book)}, {"filename", "june.xlsx"}, {"company", company}};
    Json c = post("/api/post/excel", body);
    ASSERT_EQ(c["ok"], true) << c.dump();
    EXPECT_EQ(c["payload"]["source"], "Excel: june.xlsx");
    ASSERT_EQ(c["rows"].size(), 2u);
    EXPECT_EQ(c["rows"][0]["status"], "ok") << c["rows"][0].dump();
    EXPECT_EQ(c["rows"][0]["source_rows"], "Excel row 2");
    EXPECT_EQ(c["rows"][1]["status"], "error");
    EXPECT_EQ(c["rows"][1]["message"], "row 3: No item - please fill the 'Sales/Purchase Ledger' column");

    Json res = post("/api/post/commit", Json{{"draft_ids", Json::array({c["rows"][0]["draft_id"]})}});
    ASSERT_EQ(res["posted"], 1) << res.dump();
    Json again = post("/api/post/excel", body);
    EXPECT_EQ(again["rows"][0]["status"], "duplicate") << again["rows"][0].dump();
    // Commit refuses a posted reference, so a forced check shows it so too.
    body["force"] = true;
    EXPECT_EQ(post("/api/post/excel", body)["rows"][0]["status"], "duplicate");

    // The size limit is on the decoded file, in decimal megabytes.
    std::string big = "PK" + std::string(15'000'000 - 2, 'x');
    // Exactly 15,000,000 bytes pass the size check and fail later, as the file starts with PK but
    // is no workbook. One byte more, added below, gives the size error instead.
    Json at_limit = post("/api/post/excel", Json{{"data", util::base64_encode(big)}, {"filename", "big.xlsx"}});
    EXPECT_EQ(at_limit["error"],
              "This does not look like an .xlsx file. If it is an old .xls, use 'Save As \xe2\x86\x92 .xlsx' in Excel.");
    big += ' ';
    EXPECT_EQ(post("/api/post/excel", Json{{"data", util::base64_encode(big)}})["error"], "File is larger than 15 MB");
    // QUJD is a complete group of four, so the fifth character is padding that belongs to nothing.
    EXPECT_EQ(post("/api/post/excel", Json{{"data", "QUJD="}})["error"], "Incorrect padding");
    // The name alone decides here, in capitals too: the request has no data, yet the answer is
    // about the .xls ending.
    EXPECT_EQ(post("/api/post/excel", Json{{"filename", "Old.XLS"}})["error"],
              "Old .xls files do not work - in Excel use 'Save As \xe2\x86\x92 Excel Workbook (.xlsx)'");
}

}  // namespace
}  // namespace zandrel::web
