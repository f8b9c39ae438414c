// The compliance page's routes over a real server and App on demo books:
// the month's view, the settings and "filed" ticks, the dues of all
// companies, and the compliance alert in the alerts report and the daily MIS.
#include <gtest/gtest.h>

#include <string>

#include "compliance/compliance.hpp"
#include "support/raw_client.hpp"
#include "support/restore.hpp"
#include "util/dates.hpp"
#include "web_server/app_server_fixture.hpp"

namespace zandrel::web {
namespace {

// Compared word for word with the server's answer, so the two texts have to change together.
const char* const kNoData = "No data has been synced yet. Please run Sync first (Tally must be open).";
// The longest wait for the server's next bytes.
constexpr int kAnswerWaitMs = 60000;

class ComplianceRoutes : public testing::AppServer {
protected:
    ComplianceRoutes() : AppServer(7, 300) {}
    void SetUp() override { start(); }
    void start() { start_server("compliance.html", "<!doctype html><title>Compliance</title>", ""); }
    // Runs the fixture's own TearDown in the middle of a test and starts again, so that what
    // follows depends on what was kept on disk.
    void restart() {
        AppServer::TearDown();
        start();
    }
    testing::RawReply call(const std::string& method, const std::string& target) {
        return testing::json_request(server->port(), method, target, Json(), kAnswerWaitMs);
    }
    // Passes 200 as the expected status, as post() does: refusals such as a wrong setting also
    // arrive with 200 and are told by "ok" and "error". call() gives the raw reply instead.
    Json get(const std::string& target) { return testing::json_call(server->port(), "GET", target, Json(), 200, kAnswerWaitMs); }
    Json post(const std::string& target, const Json& body) {
        return testing::json_call(server->port(), "POST", target, body, 200, kAnswerWaitMs);
    }
    // Local noon of a day, as the wall clock.
    void today_is(int y, int m, int d) { testing::set_local_clock(y, m, d); }
    // Gives a null Json when the view has no due with this id; callers that could meet this check
    // is_null() first.
    static Json due(const Json& view, const std::string& id) {
        for (const auto& d : view["dues"])
            if (d["id"] == id) return d;
        return Json();
    }
    testing::ClockRestore clock;
};

// Without data a question about one company is an error, while the list over all companies is
// simply empty and ok. A tick is refused as well.
TEST_F(ComplianceRoutes, BeforeAnySync) {
    EXPECT_EQ(get("/api/compliance"), (Json{{"ok", false}, {"error", kNoData}}));
    EXPECT_EQ(get("/api/compliance/all"), (Json{{"ok", true}, {"dues", Json::array()}}));
    EXPECT_EQ(post("/api/compliance/done", {{"id", "gstr1-2025-04"}}), (Json{{"ok", false}, {"error", kNoData}}));
    auto page = call("GET", "/compliance");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<!doctype html><title>Compliance</title>");
}

TEST_F(ComplianceRoutes, TheMonthOfTheView) {
    app->syncer->sync_all();
    // Without a period the view takes the month before today's, here February.
    today_is(2025, 3, 14);
    const Json v = get("/api/compliance");
    ASSERT_TRUE(v["ok"].get<bool>()) << v;
    std::vector<std::string> keys;
    for (auto& [k, val] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "company", "settings", "state_used", "dues", "period", "from", "to",
                                              "checks", "gst", "last_sync"}));
    EXPECT_EQ(v["company"], company);
    EXPECT_EQ(v["period"], "2025-02");
    EXPECT_EQ(v["checks"].size(), 9u);
    EXPECT_NE(v["last_sync"], "");
    // The dues always cover 31 days back to 75 ahead, whatever the month.
    for (const auto& d : v["dues"]) {
        EXPECT_GE(d["days_left"].get<int>(), -31);
        EXPECT_LE(d["days_left"].get<int>(), 75);
    }
    // Only the checks and figures follow the chosen period; the dues are counted from today and
    // stay equal.
    EXPECT_EQ(get("/api/compliance?period=2024-02")["dues"], v["dues"]);

    struct Case {
        const char* period;
        const char* key;
        Json want;
    };
    // The first four characters are read as the year and those from the sixth on as the month.
    // "2024-7" thus gives month 7, "ab-01" fails on 'ab-0', and "2024" leaves nothing for the
    // month. February ends on the 29th in 2024 and on the 28th in 2023.
    for (const Case& c : {Case{"2024-12", "to", "2024-12-31"}, Case{"2024-02", "from", "2024-02-01"},
                          Case{"2024-02", "to", "2024-02-29"}, Case{"2023-02", "to", "2023-02-28"},
                          Case{"2024-7", "period", "2024-07"}, Case{"2024-13", "error", "month must be in 1..12"},
                          Case{"2024-00", "error", "month must be in 1..12"},
                          Case{"ab-01", "error", "invalid literal for int() with base 10: 'ab-0'"},
                          Case{"2024", "error", "invalid literal for int() with base 10: ''"}})
        EXPECT_EQ(get(std::string("/api/compliance?period=") + c.period)[c.key], c.want) << c.period;
    // The last day of January checks two things at once: the step back crosses the year, and a
    // 31st causes no skipped month.
    today_is(2025, 1, 31);
    EXPECT_EQ(get("/api/compliance")["period"], "2024-12");
}

TEST_F(ComplianceRoutes, SettingsAndTicks) {
    app->syncer->sync_all();
    today_is(2025, 5, 12);
    // The number arrives as text, and 20 is cut to the upper limit of 15.
    Json s = post("/api/compliance/settings", {{"settings", {{"gst", "qrmp"}, {"remind_days", "20"}}}});
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["settings"]["gst"], "qrmp");
    EXPECT_EQ(s["settings"]["remind_days"], 15);
    // The values are matched with their case, so "Monthly" is refused although "monthly" is
    // allowed.
    EXPECT_EQ(post("/api/compliance/settings", {{"settings", {{"gst", "Monthly"}}}}),
              (Json{{"ok", false}, {"error", "GST filing must be monthly, qrmp, composition or none"}}));
    EXPECT_EQ(post("/api/compliance/settings", {{"settings", {{"itr", "x"}}}}),
              (Json{{"ok", false}, {"error", "ITR must be non_audit, audit or none"}}));
    // The two refused posts have left the earlier setting in place.
    EXPECT_EQ(get("/api/compliance")["settings"]["gst"], "qrmp");
    post("/api/compliance/settings", {{"settings", {{"gst", "monthly"}}}});

    struct Case {
        Json body;
        bool filed;
        const char* note;
    };
    // The cases run in order on one due, each replacing the mark before it. Without "done" the due
    // is filed, and the text "no" also counts as true because it is not empty. 0, null and false
    // take the tick away again, so the due is back to late, and a note of 42 is kept as text.
    for (const Case& c : {Case{{{"id", "gstr1-2025-04"}}, true, ""},
                          Case{{{"id", "gstr1-2025-04"}, {"note", nullptr}}, true, ""},
                          Case{{{"id", "gstr1-2025-04"}, {"note", 42}}, true, "42"},
                          Case{{{"id", "gstr1-2025-04"}, {"done", "no"}, {"note", "ARN 1"}}, true, "ARN 1"},
                          Case{{{"id", "gstr1-2025-04"}, {"done", 0}}, false, ""},
                          Case{{{"id", "gstr1-2025-04"}, {"done", nullptr}}, false, ""},
                          Case{{{"id", "gstr1-2025-04"}, {"done", false}}, false, ""}}) {
        Json body = c.body;
        body["company"] = company;
        EXPECT_EQ(post("/api/compliance/done", body), (Json{{"ok", true}})) << body;
        const Json d = due(get("/api/compliance"), "gstr1-2025-04");
        // Stops here if the due is missing, since the lines below read its fields.
        ASSERT_FALSE(d.is_null());
        EXPECT_EQ(d["status"], c.filed ? "filed" : "late") << body;
        if (c.filed) {
            EXPECT_EQ(d["done"]["by"], "PC");
            EXPECT_EQ(d["done"]["note"], c.note) << body;
        }
    }
    // A number as id is stored as its text.
    post("/api/compliance/done", {{"id", 12}});
    EXPECT_TRUE(compliance::done_marks(company).contains("12"));

    // A tick stays after the program starts again.
    post("/api/compliance/done", {{"id", "tdspay-2025-04"}, {"note", "challan 7"}});
    restart();
    const Json d = due(get("/api/compliance"), "tdspay-2025-04");
    EXPECT_EQ(d["status"], "filed");
    EXPECT_EQ(d["done"]["note"], "challan 7");
}

TEST_F(ComplianceRoutes, UrgentDuesAlertsAndDailyMis) {
    app->syncer->sync_all();
    today_is(2025, 5, 12);
    // Monthly GST and TDS by default: every unfiled due of the last 31 days
    // is late (TDS of April five days, GSTR-1 of April one day); GSTR-3B in
    // eight days is "later".
    const Json all = get("/api/compliance/all");
    ASSERT_EQ(all["ok"], true);
    // Id and status are joined so that one comparison covers which dues are urgent, their state
    // and their order by due date.
    std::vector<std::string> ids;
    for (const auto& d : all["dues"]) {
        ids.push_back(d["id"].get<std::string>() + ":" + d["status"].get<std::string>());
        EXPECT_EQ(d["company"], company);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"gstr1-2025-03:late", "gstr3b-2025-03:late", "tdspay-2025-03:late",
                                             "tdspay-2025-04:late", "gstr1-2025-04:late"}));

    Json alerts = get("/api/alerts");
    Json found;
    for (const auto& a : alerts["alerts"])
        if (a["id"] == "compliance") found = a;
    ASSERT_FALSE(found.is_null()) << alerts;
    EXPECT_EQ(found["severity"], "critical");
    // The alert opens with the TDS due of 7 May, five days before 12 May, and not with the older
    // March dues that head the list above.
    EXPECT_EQ(found["rows"][0], Json::array({"2025-05-07", "TDS deposit (challan 281)", "Apr 2025", "LATE by 5 days"}));

    Json mis = get("/api/daily");
    bool in_mis = false;
    for (const auto& a : mis["alerts"]) in_mis = in_mis || a["title"] == "Compliance: return / tax due";
    EXPECT_TRUE(in_mis) << mis["alerts"];

    // Filed dues leave the urgent list; a due within the reminder days joins it.
    post("/api/compliance/done", {{"id", "gstr1-2025-04"}});
    EXPECT_EQ(get("/api/compliance/all")["dues"].size(), 4u);
    // GSTR-3B of April is eight days away, so a reminder span of exactly 8 takes it in. It joins
    // the four late dues at the end, having the latest date.
    compliance::save_settings(company, {{"remind_days", 8}});
    const Json soon = get("/api/compliance/all")["dues"];
    ASSERT_EQ(soon.size(), 5u) << soon;
    EXPECT_EQ(soon[4]["id"], "gstr3b-2025-04");
    EXPECT_EQ(soon[4]["status"], "soon");
}

}  // namespace
}  // namespace zandrel::web
