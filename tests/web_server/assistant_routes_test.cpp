// The assistant's routes over a real server and App: alerts, saved reports
// (save an answer, list, run, delete) and the cash-discount statement with
// its settled-up-to date.
#include <gtest/gtest.h>

#include <set>

#include "assistant/saved_reports/saved_reports.hpp"
#include "core/config.hpp"
#include "store/db.hpp"
#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "support/tempdir.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"
#include "util/records_changed.hpp"

namespace zandrel::web {
namespace {

using testing::json_call;

// Sends real HTTP requests to the assistant's routes and checks the JSON that comes back. SetUp
// stacks a Config, an App, the Routes and an HttpServer on a temporary folder, and TearDown takes
// them down in reverse. copy() writes a tiny company straight into the store, so no Tally is
// needed, and a test calls it before asking for company figures. The hook on changed records
// raises a counter, which lets the tests tell requests that stored something from those that were
// refused.
class AssistantRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        config::set_base_dir(dir.path());
        dir.write("web/index.html", "<!doctype html><title>Kivo AI</title>");
        // A free port with no Tally behind it: the routes have to answer from the local copy
        // alone.
        dir.write("config.ini", "[tally]\nport = " + std::to_string(testing::free_port()) + "\n[server]\nport = 8765\n");
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        app = std::make_unique<App>(*cfg, [](const std::string&) {});
        routes = std::make_unique<Routes>(*app, RouteOptions{dir / "web", config::data_dir()});
        server = std::make_unique<HttpServer>(ServerOptions{"127.0.0.1", 0}, routes->handler());
        // The server listens on port 0, so the system picks the port and it is known only once the
        // server exists. The routes learn it before start(), so that no request arrives while they
        // still lack it.
        routes->set_bound("127.0.0.1", server->port());
        server->start();
        // The hook is process-wide and holds this fixture's address, which is why TearDown removes
        // it before anything else.
        util::set_records_changed_hook([this] { ++backups; });
    }
    void TearDown() override {
        util::set_records_changed_hook(nullptr);
        // The server goes first because its handler belongs to the routes, and the routes go
        // before the App they refer to.
        server.reset();
        routes.reset();
        app.reset();
        config::set_base_dir({});
    }
    Json get(const std::string& target) { return json_call(server->port(), "GET", target); }
    // Refusals in these tests also arrive with status 200 and are told apart by "ok": false in the
    // body.
    Json post(const std::string& target, const Json& body, int status = 200) {
        return json_call(server->port(), "POST", target, body, status);
    }
    // Company "Demo": Sharma Traders bought for 10,000 on 1 June 2024 and paid
    // 9,800 in cash on 4 June; R Sharma and a cash payment of 12,000 as faults.
    void copy() {
        store::Db db = store::connect("Demo");
        store::set_meta(db, "company", std::string("Demo"));
        store::set_meta(db, "last_sync", std::string("2024-06-20 10:00:00"));
        // Debits are positive and credits negative, so the entries of a voucher add up to zero.
        // Sharma Traders gets 10,000 from the sale and -9,800 from the receipt, which leaves the
        // 200 given as the ledger's closing balance.
        db.exec(
            "INSERT INTO group_tree VALUES ('Cash-in-Hand','Cash-in-Hand',0),('Sundry Debtors','Sundry Debtors',0),"
            "('Sales Accounts','Sales Accounts',0),('Indirect Expenses','Indirect Expenses',0);"
            "INSERT INTO ledgers(name,parent,opening,closing) VALUES ('Cash','Cash-in-Hand',0,0),"
            "('Sharma Traders','Sundry Debtors',0,200),('R Sharma','Sundry Debtors',0,0),('Sales','Sales Accounts',0,0),"
            "('Rent','Indirect Expenses',0,0);"
            "INSERT INTO vouchers(guid,date,vtype,base_type,vno,party,reference,cancelled,optional,amount) VALUES "
            "('g1','2024-06-01','Sales','Sales','S1','Sharma Traders','',0,0,10000),"
            "('g2','2024-06-04','Receipt','Receipt','R1','Sharma Traders','',0,0,9800),"
            "('g3','2024-06-05','Payment','Payment','P1','Rent','',0,0,12000);"
            "INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) VALUES "
            "('g1','2024-06-01','Sales','Sales','S1','Sharma Traders','Sharma Traders',10000),"
            "('g1','2024-06-01','Sales','Sales','S1','Sharma Traders','Sales',-10000),"
            "('g2','2024-06-04','Receipt','Receipt','R1','Sharma Traders','Cash',9800),"
            "('g2','2024-06-04','Receipt','Receipt','R1','Sharma Traders','Sharma Traders',-9800),"
            "('g3','2024-06-05','Payment','Payment','P1','Rent','Rent',12000),"
            "('g3','2024-06-05','Payment','Payment','P1','Rent','Cash',-12000);");
        // Without the commit, the connections the server opens for its requests would not see
        // these rows.
        store::commit(db);
    }

    testing::TempDir dir;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<App> app;
    std::unique_ptr<Routes> routes;
    std::unique_ptr<HttpServer> server;
    // Counts calls of the records-changed hook; no backup is made here.
    int backups = 0;
};

TEST_F(AssistantRoutes, AlertsFullAndSummary) {
    // Asked before copy(), when there is no company to report on, so the route must refuse and not
    // return an empty list.
    Json none = get("/api/alerts");
    EXPECT_EQ(none["ok"], false);
    copy();
    // The name is matched without regard to case, and the answer carries the stored spelling
    // "Demo".
    Json a = get("/api/alerts?company=demo&date=2024-06-20");
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "company", "date", "fy_from", "alerts", "counts", "errors", "last_sync"}));
    EXPECT_EQ(a["company"], "Demo");
    // The year starts on 1 April, so 20 June 2024 falls in the one that began on 2024-04-01.
    EXPECT_EQ(a["fy_from"], "2024-04-01");
    EXPECT_EQ(a["last_sync"], "2024-06-20 10:00:00");
    // The flag is needed because a loop that finds no such alert would otherwise pass unnoticed.
    // The amount is that of voucher P1, the Rent paid in cash.
    bool cash = false;
    for (const auto& x : a["alerts"])
        if (x["id"] == "cash_40a3") {
            cash = true;
            EXPECT_EQ(x["rows"][0][2], 12000.0);
        }
    EXPECT_TRUE(cash) << a.dump();
    // The value 0 does not switch the short form off: the alerts still come without their rows.
    Json s = get("/api/alerts?company=Demo&date=2024-06-20&summary=0");
    for (const auto& x : s["alerts"]) {
        std::vector<std::string> k;
        for (auto& [kk, v] : x.items()) k.push_back(kk);
        EXPECT_EQ(k, (std::vector<std::string>{"id", "severity", "title", "count", "link"}));
    }
    // Dates must be in ISO form; a day-first date is refused, not reinterpreted.
    EXPECT_EQ(get("/api/alerts?company=Demo&date=20-06-2024")["ok"], false);
}

// A report is saved from an answer the App has kept under its rid. keep_result() puts such answers
// in directly, so no assistant has to be asked.
TEST_F(AssistantRoutes, SavedReportsSaveListRunDelete) {
    copy();
    EXPECT_EQ(post("/api/saved/save", {{"rid", "gone"}, {"name", "x"}}),
              Json({{"ok", false}, {"error", "This answer has expired - ask again, then save"}}));
    // The answer exists, but its only step looks up names and fetches no table, so there is
    // nothing that could be run again later.
    app->keep_result("r1", Json{{"question", "q"}, {"steps", Json::array({{{"tool", "find_names"}, {"input", Json::object()}}})}});
    EXPECT_EQ(post("/api/saved/save", {{"rid", "r1"}}),
              Json({{"ok", false}, {"error", "This answer has no report to save (it did not fetch any data table)."}}));
    // Neither refusal may report a change of records.
    EXPECT_EQ(backups, 0);

    // The null error marks the step as one that succeeded, and its SQL is what the saved report
    // runs again.
    app->keep_result("r2", Json{{"question", "Sales of Sharma Traders"},
                                {"steps", Json::array({{{"tool", "run_sql"},
                                                        {"input", {{"sql", "SELECT vno FROM vouchers WHERE party='Sharma Traders'"}}},
                                                        {"error", nullptr}}})}});
    Json saved = post("/api/saved/save", {{"rid", "r2"}, {"name", "Party sales"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["item"]["name"], "Party sales");
    EXPECT_EQ(backups, 1);
    Json list = get("/api/saved");
    ASSERT_EQ(list["items"].size(), 1u);
    std::string id = list["items"][0]["id"];

    Json ran = post("/api/saved/run", {{"company", "Demo"}, {"id", id}});
    EXPECT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_EQ(ran["company"], "Demo");
    // The query is run afresh on Demo: S1 and R1 carry the party Sharma Traders, while P1 belongs
    // to Rent, hence two rows.
    EXPECT_EQ(ran["datasets"][0]["rows"].size(), 2u);
    EXPECT_EQ(post("/api/saved/run", {{"id", "nope"}}), Json({{"ok", false}, {"error", "Saved report not found"}}));

    EXPECT_EQ(post("/api/saved/delete", {{"id", id}}), Json({{"ok", true}}));
    EXPECT_EQ(backups, 2);
    // The same id a second time is an error, not a silent success.
    EXPECT_EQ(post("/api/saved/delete", {{"id", id}}), Json({{"ok", false}, {"error", "Saved report not found"}}));
    EXPECT_EQ(get("/api/saved")["items"], Json::array());
}

// The same request is sent before and after a settled date is stored, so the differences in the
// answer come from that date alone.
TEST_F(AssistantRoutes, CashDiscountStatementAndSettledDate) {
    copy();
    // The blanks around the party name are deliberate: they must be trimmed before the ledger is
    // looked up.
    Json base{{"company", "Demo"}, {"party", " Sharma Traders "}, {"from_date", "2024-04-01"},
              {"to_date", "2024-06-30"}, {"as_of", "2024-06-20"}};
    Json r = post("/api/report/cd", base);
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The bill of 10,000 less the 9,800 received three days later leaves 200; that whole rest is
    // allowed as discount, so the balance is nil.
    EXPECT_EQ(r["answer"], "Sharma Traders (as of 2024-06-20) - 1 bills. Bills ₹10,000.00, received ₹9,800.00, "
                           "CD ₹200.00, balance ₹0.00.");
    EXPECT_EQ(r["party"], "Sharma Traders");
    EXPECT_TRUE(r["settled_upto"].is_null());

    EXPECT_EQ(post("/api/report/cd/settle", {{"company", "Demo"}, {"party", "Sharma Traders"}, {"upto", "31/05/2024"}}),
              Json({{"ok", false}, {"error", "Please enter a valid date"}}));
    // The refused date must not have been stored or reported as a change.
    EXPECT_EQ(backups, 0);
    // A time after the date is cut off, so only 2024-06-30 is stored.
    EXPECT_EQ(post("/api/report/cd/settle", {{"company", "Demo"}, {"party", "Sharma Traders"}, {"upto", "2024-06-30T10:00"}}),
              Json({{"ok", true}, {"settled_upto", "2024-06-30"}}));
    EXPECT_EQ(backups, 1);
    r = post("/api/report/cd", base);
    EXPECT_EQ(r["settled_upto"], "2024-06-30");
    std::string ans = r["answer"];
    // The closing sentence is 41 plain ASCII characters long. Counting from the end avoids the
    // rupee signs earlier in the text, which take several bytes each.
    EXPECT_EQ(ans.substr(ans.size() - 41), " Hisab done till 30-06-2024 (green rows).");
    // Leaving "upto" out clears the stored date, and the reply shows it as null.
    EXPECT_EQ(post("/api/report/cd/settle", {{"company", "Demo"}, {"party", "Sharma Traders"}}),
              Json({{"ok", true}, {"settled_upto", nullptr}}));

    EXPECT_EQ(post("/api/report/cd", {{"company", "Demo"}, {"party", "   "}}),
              Json({{"ok", false}, {"error", "Please select a party"}}));
    // Part of a name is not taken as a match even though it fits; the user has to choose from the
    // suggestions.
    Json s = post("/api/report/cd", {{"company", "Demo"}, {"party", "Sharma"}});
    EXPECT_EQ(s["ok"], false);
    EXPECT_EQ(s["error"], "No party named 'Sharma'. Did you mean:");
    // Collected in a set because the order of the suggestions is not part of the check, only that
    // both Sharma ledgers are among at most five.
    std::set<std::string> names;
    for (const auto& n : s["suggest"]) names.insert(n.get<std::string>());
    EXPECT_TRUE(names.count("Sharma Traders") && names.count("R Sharma"));
    EXPECT_LE(s["suggest"].size(), 5u);
    // A percentage that is not a number is refused, not replaced by a default.
    Json bad = post("/api/report/cd", {{"company", "Demo"}, {"party", "Sharma Traders"}, {"cd_percent", "two"}});
    EXPECT_EQ(bad["ok"], false);
}

}  // namespace
}  // namespace zandrel::web
