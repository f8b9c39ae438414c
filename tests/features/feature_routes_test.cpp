// The extra pages' GET routes over a real server and App on demo books: the
// group dashboard and the cash-flow forecast, their errors, the page table,
// and a feature answer that is a file.
#include <gtest/gtest.h>

#include <string>

#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "features/features.hpp"
#include "features/group.hpp"
#include "gp/fifo_gp.hpp"
#include "store/db.hpp"
#include "support/raw_client.hpp"
#include "util/dates.hpp"
#include "web_server/app_server_fixture.hpp"
#include "web/feature_reply.hpp"
#include "web/http_text.hpp"

namespace zandrel::web {
namespace {

using testing::http_request;
using testing::json_call;
using testing::json_request;
using Reply = testing::RawReply;

// The longest wait for the server's next bytes.
constexpr int kAnswerWaitMs = 60000;

// Has to match the server's text exactly, as whole answers are compared.
const char* const kNoData = "No data has been synced yet. Please run Sync first (Tally must be open).";

class FeatureRoutes : public testing::AppServer {
protected:
    FeatureRoutes() : AppServer(5, 400) {}
    void SetUp() override {
        // The group cache is reached through a free function and outlives the fixture, so it is
        // emptied before and after each test; otherwise one test could be answered with another's
        // figures.
        group::forget_cache();
        start_server("group.html", "<!doctype html><title>Group</title>", "");
    }
    void TearDown() override {
        group::forget_cache();
        AppServer::TearDown();
    }
    // A POST carries an empty JSON object and other methods a null Json, so the method alone
    // decides the body.
    Reply raw(const std::string& target, const std::string& method = "GET") {
        return json_request(server->port(), method, target, method == "POST" ? Json::object() : Json(), kAnswerWaitMs);
    }
    Json get(const std::string& target, int status = 200) {
        return json_call(server->port(), "GET", target, Json(), status, kAnswerWaitMs);
    }
};

TEST_F(FeatureRoutes, BeforeAnySync) {
    struct Case {
        const char* target;
        Json answer;
    };
    // The first two go through the single-company path, where an unknown name gets the same answer
    // as none. "__all__" reaches the combination with no forecast to add and brings its error.
    for (const Case& c : {Case{"/api/cashflow", {{"ok", false}, {"error", kNoData}}},
                          Case{"/api/cashflow?company=Nobody&weeks=4", {{"ok", false}, {"error", kNoData}}},
                          Case{"/api/cashflow?company=__all__", {{"ok", false}, {"error", "No company data"}}}})
        EXPECT_EQ(get(c.target), c.answer) << c.target;
    Json g = get("/api/group");
    EXPECT_EQ(g["count"], 0);
    EXPECT_EQ(g["errors"], Json::array());
}

TEST_F(FeatureRoutes, PagesAndPathsThatAreNotRoutes) {
    Reply page = raw("/group");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html><title>Group</title>");
    // Paths are matched whole and with their case: a trailing slash or a capital letter is enough
    // for a 404. The POST below shows that the method has to fit as well.
    for (const char* p : {"/group/", "/api/group/", "/api/Group", "/api/cashflow/", "/api/compliance/"})
        EXPECT_EQ(get(p, 404), Json::parse(R"({"ok": false, "error": "not found"})")) << p;
    Reply post = raw("/api/group", "POST");
    EXPECT_EQ(post.status, 404) << post.body;
}

TEST_F(FeatureRoutes, CashflowQueryValues) {
    app->syncer->sync_all();
    Json plain = get("/api/cashflow");
    ASSERT_TRUE(plain["ok"].get<bool>()) << plain;
    EXPECT_EQ(plain["company"], company);
    EXPECT_EQ(plain["weeks"].size(), 13u);
    EXPECT_EQ(plain["as_of"], util::to_iso(util::today_local()));
    EXPECT_EQ(plain["min_balance"], 0.0);
    EXPECT_GT(plain["other_days"].get<int>(), 0);

    struct Case {
        const char* query;
        const char* key;
        Json want;
    };
    for (const Case& c : {
             // The horizon is the last day of the last week: 4 weeks give 4 x 7 - 1 = 27 days. 100
             // weeks are cut to 26, which gives 181. The word "__all__" has to match exactly; in
             // capitals or after a blank it is taken as a company name and the answer is for the
             // synced company.
             Case{"?weeks=4", "horizon", util::to_iso(util::add_days(util::today_local(), 27))},
             Case{"?weeks=100", "horizon", util::to_iso(util::add_days(util::today_local(), 181))},
             Case{"?other=0", "other_days", 0},
             Case{"?min=2500.5", "min_balance", 2500.5},
             Case{"?weeks=x", "error", "invalid literal for int() with base 10: 'x'"},
             Case{"?weeks=4.5", "error", "invalid literal for int() with base 10: '4.5'"},
             Case{"?min=lots", "error", "could not convert string to float: 'lots'"},
             Case{"?company=__all__", "company", "All companies"},
             Case{"?company=__ALL__", "company", company},
             Case{"?company=%20__all__", "company", company},
         })
        EXPECT_EQ(get(std::string("/api/cashflow") + c.query)[c.key], c.want) << c.query;
    // The text "false" does not switch the other flows off, as 0 does above.
    EXPECT_EQ(get("/api/cashflow?other=false")["other_days"], plain["other_days"]);
    EXPECT_EQ(get("/api/cashflow?company=__all__")["companies"], Json::array({company}));
}

// The dashboard's sales are the toolbox's: the month's and the year's sales
// are the Sales Accounts row of the profit and loss for the same days.
TEST_F(FeatureRoutes, GroupFiguresAgreeWithTheReports) {
    app->syncer->sync_all();
    std::string last;
    {
        // The inner scope closes this connection before the server is asked for anything.
        auto con = store::connect(company, true);
        last = std::get<std::string>(*con.scalar("SELECT MAX(date) FROM vouchers"));
    }
    // The second day lies 45 days back and so always in an earlier month, which gives the month's
    // figure a different start.
    for (const std::string& day : {last, util::to_iso(util::add_days(*util::parse_iso(last), -45))}) {
        Json g = get("/api/group?date=" + day);
        ASSERT_EQ(g["count"], 1) << g;
        const Json& f = g["companies"][0];
        tools::ToolboxSettings settings;
        // Set high so that the profit and loss is not cut short before the Sales Accounts row.
        settings.preview_rows = 100000;
        tools::Toolbox tb(settings, company);
        // Looks the row up by its label and gives 0 when it is not there, as in a month without
        // sales.
        auto sales_row = [&](const std::string& from) {
            Json pl = tools::profit_and_loss(tb, from, day, "group");
            for (const auto& row : pl["rows"])
                if (row[1] == "Sales Accounts") return row[2].get<double>();
            return 0.0;
        };
        const util::Date d = *util::parse_iso(day);
        EXPECT_EQ(f["sales_month"].get<double>(),
                  sales_row(util::to_iso(util::Date{d.year(), d.month(), std::chrono::day{1}})))
            << day;
        // The year's figure runs from the first day of the financial year that holds the day, as
        // fy_bounds gives it.
        EXPECT_EQ(f["sales_fy"].get<double>(), sales_row(tools::fy_bounds(d).first)) << day;
        // Without this check a missing row would compare 0 with 0 and the test would prove
        // nothing.
        EXPECT_NE(f["sales_fy"].get<double>(), 0) << day;

    }
}

// The gross-profit report, its CSV download and a cost link saved and
// removed through the routes, on the demo books.
TEST_F(FeatureRoutes, GrossProfitReportCsvAndCostLinks) {
    EXPECT_EQ(get("/api/gp"), (Json{{"ok", false}, {"error", kNoData}}));
    app->syncer->sync_all();
    std::string last;
    {
        auto con = store::connect(company, true);
        last = std::get<std::string>(*con.scalar("SELECT MAX(date) FROM inventory_entries WHERE base_type='Sales'"));
    }
    const std::string first = util::to_iso(util::add_days(*util::parse_iso(last), -30));
    Json r = get("/api/gp?view=lines&limit=1000&from=" + last + "&to=" + first);  // given backwards: turned round
    ASSERT_TRUE(r["ok"].get<bool>()) << r;
    // The counts below, of the totals and of the CSV's rows, compare with this one page, so it has
    // to hold the whole period.
    ASSERT_FALSE(r["more"].get<bool>()) << "the demo books need all lines on one page here";
    EXPECT_EQ(r["from"], first);
    EXPECT_EQ(r["to"], last);
    EXPECT_EQ(r["company"], company);
    EXPECT_EQ(r["method_name"], "FIFO (oldest purchase first)");
    ASSERT_GT(r["lines"].size(), 0u);
    EXPECT_EQ(r["totals"]["lines"].get<std::size_t>(), r["lines"].size());
    const std::string yesterday = util::to_iso(util::add_days(util::today_local(), -1));
    // Without dates the report covers yesterday alone. A "from" without a "to" means that single
    // day, with a time of day cut off, and an unknown method such as lifo falls back to fifo.
    for (const auto& [query, from, to, method] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"", yesterday, yesterday, "fifo"},
             {"?from=" + last + "T09:30&method=avg", last, last, "avg"},
             {"?from=" + last + "&method=lifo", last, last, "fifo"}}) {
        Json one = get("/api/gp" + query);
        EXPECT_EQ(one["from"], from) << query;
        EXPECT_EQ(one["to"], to) << query;
        EXPECT_EQ(one["method"], method) << query;
    }

    Reply csv = raw("/api/gp/csv?from=" + first + "&to=" + last);
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
    std::string name = company;
    std::replace(name.begin(), name.end(), ' ', '_');
    const std::string csv_name = "GP_" + name + "_" + first + "_to_" + last + ".csv";
    EXPECT_EQ(csv.header("Content-Disposition"),
              "attachment; filename=\"" + csv_name + "\"; filename*=UTF-8''" + csv_name);
    // The file opens with the UTF-8 byte order mark. The literal is split after it because the B
    // of "Bill" is a hex digit and would be read as part of the escape \xBF.
    const std::string title = "\xEF\xBB\xBF" "Bill-wise GP - " + company + " - " + first + " to " + last +
                              " - cost: FIFO (oldest purchase first)\r\nDate,Voucher,No.,";
    EXPECT_EQ(csv.body.substr(0, title.size()), title);
    std::size_t rows = 0;
    // Counts line ends, stepping over both characters each time. Three lines come on top of the
    // sale lines, the title and the column heading among them.
    for (std::size_t at = 0; (at = csv.body.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
    EXPECT_EQ(rows, r["lines"].size() + 3);

    // A cost link on the first sale line: refused beyond the lot, saved at a
    // typed rate, then removed.
    Json line;
    // The is_null() test keeps the first line that is no return; later ones do not replace it.
    for (const auto& l : r["lines"])
        if (!l["is_return"].get<bool>() && line.is_null()) line = l;
    const std::string key = line["key"].get<std::string>();
    std::string query_key;
    // Percent-encodes everything but letters and digits, so a blank, 0x20, becomes %20. The byte
    // is unsigned because isalnum must not be given a negative value and because c >> 4 has to
    // stay an index from 0 to 15.
    for (unsigned char c : key) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c)) query_key += static_cast<char>(c);
        else query_key += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    Json lots = get("/api/gp/lots?key=" + query_key);
    ASSERT_TRUE(lots["ok"].get<bool>()) << lots;
    auto post = [&](const Json& body) { return json_call(server->port(), "POST", "/api/gp/link", body, 200, kAnswerWaitMs); };
    // The first sale may have no earlier purchase to draw from; then there is no lot to overdraw
    // and the step is passed over.
    if (!lots["lots"].empty()) {
        Json too_much = post(Json{{"key", key}, {"alloc", Json::array({Json{{"lot", lots["lots"][0]["lot"]}, {"qty", 1e6}}})}});
        EXPECT_EQ(too_much["ok"], false);
        EXPECT_NE(too_much["error"].get<std::string>().find(" left at that time"), std::string::npos) << too_much;
    }
    const double qty = line["qty"].get<double>();
    // The lot "RATE" stands for a typed rate instead of a purchase, and the rate may come as text.
    // The whole quantity is chosen by hand, so nothing is left for FIFO to cost.
    EXPECT_EQ(post(Json{{"key", key}, {"alloc", Json::array({Json{{"lot", "RATE"}, {"qty", qty}, {"rate", "2"}}})}}),
              (Json{{"ok", true}, {"manual", true}, {"chosen", qty}, {"fifo", 0.0}}));
    Json linked = get("/api/gp?view=lines&limit=1000&from=" + first + "&to=" + last);
    for (const auto& l : linked["lines"])
        if (l["key"] == key) {
            EXPECT_EQ(l["manual"], "manual");
            // The typed rate of 2 applies to the full quantity: a line of 5 pieces would cost 10.
            EXPECT_DOUBLE_EQ(l["cost"].get<double>(), gp::round_to(qty * 2));
        }
    EXPECT_EQ(linked["totals"]["manual_lines"], 1);
    // A post without "alloc" removes the link, and the whole quantity goes back to FIFO.
    EXPECT_EQ(post(Json{{"key", key}}), (Json{{"ok", true}, {"manual", false}, {"chosen", 0.0}, {"fifo", qty}}));
    EXPECT_EQ(get("/api/gp?from=" + first + "&to=" + last)["totals"]["manual_lines"], 0);
}

// The report's bills, items and lines a page at a time: the pages of each
// put together are the list of the report made afresh, every page carries
// the totals of the whole period, and a page that is no list is refused. The
// report is kept between pages and made again once the copy changes.
TEST_F(FeatureRoutes, GrossProfitPagesPutTogetherAreTheWholeReport) {
    app->syncer->sync_all();
    // The log folded in behind the sync changes the copy's files, which
    // rightly makes a kept report again: the pages are asked after it.
    app->syncer->settle();
    std::string first, last;
    {
        auto con = store::connect(company, true);
        last = std::get<std::string>(*con.scalar("SELECT MAX(date) FROM inventory_entries WHERE base_type='Sales'"));
    }
    first = util::to_iso(util::add_days(*util::parse_iso(last), -60));
    // Begins with "&" because it follows other parameters in most requests; where it comes first,
    // substr(1) drops that character.
    const std::string period = "&from=" + first + "&to=" + last + "&method=avg";
    // Computes the report directly from the database, past the routes and the report they keep, so
    // it serves as an independent measure.
    auto afresh = [&] {
        auto con = store::connect(company, true);
        gp::ComputeArgs args;
        args.from = first;
        args.to = last;
        args.method = "avg";
        return gp::to_json(gp::compute(con, args));
    };
    auto joined = [&](const std::string& view, std::size_t limit) {
        Json rows = Json::array();
        for (std::size_t offset = 0;;) {
            Json page = get("/api/gp?view=" + view + "&limit=" + std::to_string(limit) + "&offset=" +
                            std::to_string(offset) + period);
            EXPECT_EQ(page["view"], view);
            EXPECT_FALSE(page.contains(view == "lines" ? "bills" : "lines"));
            for (const auto& row : page[view]) rows.push_back(row);
            // Moves on by the rows received and not by the limit, so a short page cannot leave a
            // gap.
            offset += page[view].size();
            // An empty page ends the loop even if it claims more, as the offset would no longer
            // move. The last page is returned too, for its totals.
            if (!page["more"].get<bool>() || page[view].empty()) return std::make_pair(rows, page);
        }
    };
    const Json whole = afresh();
    // More than ten lines make sure that a limit of 7 needs at least two pages.
    ASSERT_GT(whole["lines"].size(), 10u) << "the demo books need more sales in the period";
    // The counter belongs to the whole program and may already stand above 0, so the checks
    // compare with this starting value.
    const std::size_t made = features::gp_reports_made();
    for (const char* view : {"bills", "items", "lines"}) {
        SCOPED_TRACE(view);
        auto [rows, last_page] = joined(view, 7);
        EXPECT_EQ(rows, whole[view]);
        EXPECT_EQ(last_page["total"], whole[view].size());
        EXPECT_EQ(last_page["totals"], whole["totals"]);
        EXPECT_EQ(last_page["method_name"], "Moving average cost");
    }
    EXPECT_EQ(features::gp_reports_made(), made + 1) << "every page after the first is cut from the kept report";

    // The default page: the first bills, at most 200.
    Json first_page = get("/api/gp?" + period.substr(1));
    EXPECT_EQ(first_page["view"], "bills");
    EXPECT_EQ(first_page["offset"], 0);
    EXPECT_EQ(first_page["bills"].size(), std::min<std::size_t>(200, whole["bills"].size()));
    EXPECT_EQ(get("/api/gp?view=everything" + period), (Json{{"ok", false}, {"error", "'view' must be bills, items or lines"}}));
    EXPECT_EQ(get("/api/gp?limit=1001" + period), (Json{{"ok", false}, {"error", "'limit' must be from 1 to 1000"}}));

    // A sale of the period written over in the copy: the report is made again
    // and shows it.
    {
        // Opened without the `true` used for reading elsewhere, because this connection writes.
        // The scope closes it before the next request.
        auto con = store::connect(company);
        auto st = con.prepare("UPDATE inventory_entries SET amount = amount * 3 WHERE rowid = (SELECT MIN(rowid) FROM "
                              "inventory_entries WHERE base_type='Sales' AND date BETWEEN ? AND ?)");
        st.args(first, last);
        st.step();
    }
    const Json changed = afresh();
    // Makes sure the update really moved the totals; otherwise a stale report would pass the
    // checks below.
    ASSERT_NE(changed["totals"], whole["totals"]);
    EXPECT_EQ(joined("lines", 50).first, changed["lines"]);
    EXPECT_EQ(get("/api/gp?" + period.substr(1))["totals"], changed["totals"]);
    // The two refused requests and the default page made no report. After the write the first page
    // made one new report, and the pages after it and the last request were served from that: 1 +
    // 1 = 2.
    EXPECT_EQ(features::gp_reports_made(), made + 2);
}

// A company named at length, in two scripts.
fakes::Books long_named_books() {
    fakes::Books books = testing::small_demo_books(5, 150);
    // Mixes three-byte and one-byte characters, so that cutting by bytes and cutting by code
    // points give different names.
    books.companies[0].name = "\u0936\u094D\u0930\u0940 \u092E\u0939\u093E\u0932\u0915\u094D\u0937\u094D\u092E\u0940 "
                              "Enterprises Private Limited";
    return books;
}

class LongNamedCompany : public testing::AppServer {
protected:
    // Hands its own books to the fixture, so the sync below creates the company under the long
    // name.
    LongNamedCompany() : AppServer(long_named_books()) {}
    void SetUp() override { start_server("group.html", "<!doctype html><title>Group</title>", ""); }
};

TEST_F(LongNamedCompany, TheGrossProfitFileNameKeepsThirtyCharactersOfTheName) {
    app->syncer->sync_all();
    Reply csv = json_request(server->port(), "GET", "/api/gp/csv?from=2024-04-01&to=2024-04-30", Json(), kAnswerWaitMs);
    ASSERT_EQ(csv.status, 200) << csv.body;
    // Blanks become "_" first; then the first thirty code points stay.
    const std::string kept = "\u0936\u094D\u0930\u0940_\u092E\u0939\u093E\u0932\u0915\u094D\u0937\u094D\u092E\u0940_"
                             "Enterprises_Pr";
    // The kept name has 4 + 1 + 10 + 1 + 14 = 30 code points but 58 bytes. The header's encoding
    // comes from the program's own function, so this checks the cut of the name and not the
    // encoding.
    EXPECT_EQ(csv.header("Content-Disposition"),
              content_disposition("attachment", "GP_" + kept + "_2024-04-01_to_2024-04-30.csv"));
}

TEST(FeatureFiles, AFeatureAnswerCanBeAFile) {
    // The name holds quotes and a line break, which put into a header unchanged would end the
    // quoted value early and start a second header line.
    features::RouteResult file(200, features::FileReply{"a,b\r\n1,2\r\n", "text/csv; charset=utf-8",
                                                        "Balance \"A\"\r\nSet-Cookie: x.csv", "attachment"});
    features::RouteResult json(200, Json{{"ok", true}});
    features::RouteResult inline_pdf(200, features::FileReply{"%PDF-1.4", "application/pdf", "Q-1.pdf", ""});
    // A company named in Gujarati: an ASCII stand-in and the exact name.
    features::RouteResult gujarati(200, features::FileReply{"a", "text/csv; charset=utf-8",
                                                            "GP_\xE0\xAA\xB5\xE0\xAB\x87.csv", "attachment"});
    // The handler captures the results by reference, so they are declared before the server and
    // outlive it. Port 0 lets the system pick a free one; the requests below ask the server which
    // it is.
    HttpServer server({"127.0.0.1", 0}, [&](Exchange& ex) {
        if (ex.path() == "/file") send_feature_result(ex, file);
        else if (ex.path() == "/pdf") send_feature_result(ex, inline_pdf);
        else if (ex.path() == "/gujarati") send_feature_result(ex, gujarati);
        else send_feature_result(ex, json);
    });
    server.start();
    Reply f = http_request(server.port(), "GET", "/file");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "a,b\r\n1,2\r\n");
    EXPECT_EQ(f.header("Content-Type"), "text/csv; charset=utf-8");
    // The plain name turns quotes into "_" and drops the line break. The encoded name also loses
    // the break but keeps the quotes as %22.
    EXPECT_EQ(f.header("Content-Disposition"), "attachment; filename=\"Balance _A_Set-Cookie: x.csv\"; "
                                               "filename*=UTF-8''Balance%20%22A%22Set-Cookie%3A%20x.csv");
    // Two lines of three characters and a line end each: 5 + 5 = 10 bytes.
    EXPECT_EQ(f.header("Content-Length"), "10");
    EXPECT_EQ(f.header("Cache-Control"), "no-store");
    EXPECT_EQ(f.header("Set-Cookie"), "");
    EXPECT_EQ(http_request(server.port(), "GET", "/pdf").header("Content-Disposition"),
              "inline; filename=\"Q-1.pdf\"; filename*=UTF-8''Q-1.pdf");
    // Each Gujarati code point becomes one "_", not each of its three bytes: two of them after the
    // "_" already in the name make three. The encoded form keeps all six bytes.
    EXPECT_EQ(http_request(server.port(), "GET", "/gujarati").header("Content-Disposition"),
              "attachment; filename=\"GP___.csv\"; filename*=UTF-8''GP_%E0%AA%B5%E0%AB%87.csv");
    Reply j = http_request(server.port(), "GET", "/json");
    EXPECT_EQ(Json::parse(j.body), (Json{{"ok", true}}));
    EXPECT_EQ(j.header("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace zandrel::web
