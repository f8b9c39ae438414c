// The phone routes over a small shop: the home screen for each role, ledgers
// under the party rule, reports cut for the phone, last rates, the change
// watch and the reminder queue, and the routes of services plugged in later.
#include <map>

#include "fixture.hpp"
#include "compliance/compliance.hpp"
#include "support/restore.hpp"
#include "cctv/cctv.hpp"
#include "mobile/phone_handlers.hpp"
#include "mobile/services.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;

namespace {

Json owner() { return Json{{"id", "d1"}, {"name", "Asha"}, {"role", "owner"}}; }
Json salesman() { return Json{{"id", "d2"}, {"name", "Ravi"}, {"role", "salesman"}}; }

// The names come in the object's own order, and the expected lists below are not alphabetical, so
// comparing with them also fixes the order in which a route writes its fields.
std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

// Later services set for one test, cleared after it.
struct ServicesFor {
    explicit ServicesFor(mobile::PhoneServices s) { mobile::set_phone_services(std::move(s)); }
    // Leaves an empty set behind, not the one found before, so a test that still needs the earlier
    // services must use WithServices.
    ~ServicesFor() { mobile::set_phone_services({}); }
};

// Services changed for a part of a test, those found before put back after it.
struct WithServices {
    // The initialiser list runs before the body, so before already holds its own copy of the
    // current services when the new set goes in.
    explicit WithServices(mobile::PhoneServices s) : before(mobile::phone_services()) {
        mobile::set_phone_services(std::move(s));
    }
    ~WithServices() { mobile::set_phone_services(before); }
    mobile::PhoneServices before;
};

}  // namespace

TEST(PhoneHome, SalesmanGetsTheDayOwnerTheExtrasThatAnswer) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    // The home screen works from the local date of the day the test runs, so the vouchers are
    // dated from that and not with fixed dates. The one of yesterday must stay out of today's
    // figures: 1180 + 220.5 gives 1400.5 from two sales, while 999 is left out.
    const std::string today = util::to_iso(util::today_local());
    const std::string yesterday = util::to_iso(util::add_days(util::today_local(), -1));
    shop.b.voucher("t1", today, "Sales", "1", "Ravi Traders", 1180, {{"Ravi Traders", 1180}, {"Cash", -1180}});
    shop.b.voucher("t2", today, "Sales", "2", "Ravi Traders", 220.5, {{"Ravi Traders", 220.5}, {"Cash", -220.5}});
    shop.b.voucher("t3", today, "Receipt", "3", "Ravi Traders", 500, {{"Cash", 500}, {"Ravi Traders", -500}});
    shop.b.voucher("t4", yesterday, "Sales", "4", "Ravi Traders", 999, {{"Ravi Traders", 999}, {"Cash", -999}});
    shop.install("Co");
    cctv::set_data_dir(shop.b.dir.path());
    {
        // The events are written straight into the table, and the block closes this connection
        // before a route reads them. One is a recent high-risk deletion, one a recent reload, and
        // one a change from the year 2000, too old for a seven-day count.
        auto con = cctv::detail::db();
        con.prepare("INSERT INTO events (company, at, kind, risk, title) VALUES ('Co', ?, 'deleted', 'high', 'Sale 9')")
            .args(cctv::detail::now_text())
            .run();
        con.prepare("INSERT INTO events (company, at, kind, risk, title) VALUES ('Co', ?, 'reload', 'low', 'r')")
            .args(cctv::detail::now_text())
            .run();
        con.exec("INSERT INTO events (company, at, kind, risk, title) VALUES ('Co', '2000-01-01T00:00:00', "
                 "'changed', 'medium', 'Old one')");
    }
    auto [code, home] = mobile::handle(*shop.mob, "/home", Json::object(), salesman());
    ASSERT_EQ(code, 200) << home;
    // The salesman's answer ends after these thirteen fields; the owner's check further down skips
    // as many with begin() + 13 and looks at what follows.
    EXPECT_EQ(keys(home), (std::vector<std::string>{"ok", "company", "companies", "last_sync", "today", "month",
                                                   "receivable", "overdue", "overdue_top", "due_this_week_total",
                                                   "negative_stock_count", "summary", "trend"}));
    EXPECT_EQ(home["company"], "Co");
    EXPECT_EQ(home["companies"], Json({"Co"}));
    EXPECT_EQ(home["last_sync"], "2026-05-20 09:00:00");
    // Today's figures are today's alone.
    EXPECT_EQ(home["today"]["from"], today);
    EXPECT_EQ(home["today"]["to"], today);
    EXPECT_EQ(home["today"]["sales_invoice_value"], 1400.5);
    EXPECT_EQ(home["today"]["sales_count"], 2);
    EXPECT_EQ(home["today"]["receipts"], 500);
    EXPECT_EQ(home["today"]["receipt_count"], 1);
    // The trend: the last six months of the year's, the current one last.
    auto con = store::connect("Co", true);
    Json trend = business::daily_mis(con, "Co")["trend"];
    ASSERT_FALSE(trend.empty());
    // Early in the year the trend may hold fewer than six months; without the min, end() - keep
    // would point before the first one. With two months keep is 2 and both are expected.
    size_t keep = std::min<size_t>(6, trend.size());
    EXPECT_EQ(home["trend"], Json(std::vector<Json>(trend.end() - keep, trend.end())));

    // Without a compliance service: no dues; the other extras answer.
    {
        auto none = mobile::phone_services();
        none.compliance_all = nullptr;
        WithServices svc(none);
        std::tie(code, home) = mobile::handle(*shop.mob, "/home", Json::object(), owner());
    }
    ASSERT_EQ(code, 200) << home;
    auto k = keys(home);
    EXPECT_EQ(std::vector<std::string>(k.begin() + 13, k.end()),
              (std::vector<std::string>{"cash", "bank", "payable", "reminders", "cctv"}));
    // The change watch over every company's last seven days; open events of any age.
    EXPECT_EQ(home["cctv"], (Json{{"changed", 0}, {"deleted", 1}, {"backdated", 0}, {"cancelled", 0},
                                  {"below_cost", 0}, {"total", 1}, {"open", 2}, {"open_high", 1}}));

    // With a compliance service: only the dues of the phone companies, any case.
    ServicesFor svc({.compliance_all = [](core::AppContext&) {
        // The two rows differ where the route has to choose: CO is the phone's Co in other letters
        // and is kept, Elsewhere is not on the phone and is dropped.
        return Json::array({Json{{"id", "a"}, {"title", "GSTR-1"}, {"due", "2026-05-11"}, {"period", "Apr"},
                                 {"days_left", 1}, {"status", "soon"}, {"note", "x"}, {"company", "CO"}},
                            Json{{"id", "b"}, {"title", "TDS"}, {"due", "2026-05-07"}, {"period", "Apr"},
                                 {"days_left", 0}, {"status", "today"}, {"company", "Elsewhere"}}});
    }});
    std::tie(code, home) = mobile::handle(*shop.mob, "/home", Json::object(), owner());
    ASSERT_TRUE(home.contains("dues"));
    // id and note are not passed on; the row keeps these six fields, in this order.
    EXPECT_EQ(home["dues"].dump(),
              R"([{"company":"CO","title":"GSTR-1","period":"Apr","due":"2026-05-11","days_left":1,"status":"soon"}])");
    cctv::set_data_dir({});
}

TEST(PhoneLedger, PartyRuleAndTheNewestRows) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    // Pads to three digits so that the numbers sort as text in the order of i: 7 gives v007 and 22
    // gives v022. i must stay below 1000, because 3 - n.size() is unsigned and would wrap round
    // for a longer number.
    auto vno = [](int i) {
        std::string n = std::to_string(i);
        return "v" + std::string(3 - n.size(), '0') + n;
    };
    for (int i = 0; i < 320; ++i)
        shop.b.voucher('g' + std::to_string(i), "2026-05-01", "Sales", vno(i), "Shyam Retail", 10 + i,
                       {{"Shyam Retail", 10 + i}, {"Sales", -10 - i}});
    shop.install("Co");
    const Json period{{"party", "Shyam Retail"}, {"from", "2026-04-01"}, {"to", "2026-05-31"}};
    auto [code, st] = mobile::handle(*shop.mob, "/ledger", period, salesman());
    ASSERT_EQ(code, 200) << st;
    EXPECT_EQ(keys(st).front(), "ok");
    ASSERT_EQ(st["rows"].size(), 300u);

    // The opening row stays first, one row says how many older entries were
    // left out and what they bring forward, then the 298 newest entries; the
    // totals and the closing balance still cover every entry.
    auto con = store::connect("Co", true);
    // The uncut statement, read past the phone, is the yardstick: the opening row at index 0 and
    // entry i at index i + 1, 321 rows in all.
    Json full = business::statement(con, "Co", "Shyam Retail", "2026-04-01", "2026-05-31");
    ASSERT_EQ(full["rows"].size(), 321u);
    EXPECT_EQ(st["rows"][0], full["rows"][0]);
    EXPECT_EQ(st["rows"][0]["particulars"], "Opening Balance");
    EXPECT_EQ(st["rows"][1]["particulars"], "22 older entries not shown");
    // Index 22 is v021, the last entry left out, so its balance already has the 22 amounts from 10
    // to 31 in it, 451 together. Starting from it, the running balance of the next row still fits.
    EXPECT_EQ(st["rows"][1]["balance"], full["rows"][22]["balance"]);
    EXPECT_EQ(st["rows"][1]["debit"], 0);
    // From here on the phone's rows are the full ones moved by 21: row 2 is full row 23, and row
    // 299 is full row 320, the last.
    EXPECT_EQ(st["rows"][2], full["rows"][23]);
    EXPECT_EQ(st["rows"][2]["vno"], "v022");
    EXPECT_EQ(st["rows"][299]["vno"], "v319");
    for (const char* k : {"closing", "total_debit", "total_credit"}) EXPECT_EQ(st[k], full[k]) << k;
    EXPECT_EQ(st["rows_left_out"], 22);

    // Up to 300 rows everything is sent and nothing is said.
    std::tie(code, st) = mobile::handle(*shop.mob, "/ledger", Json{{"party", "Shyam Retail"}, {"from", "2026-05-02"}, {"to", "2026-05-31"}},
                                        salesman());
    ASSERT_EQ(code, 200) << st;
    EXPECT_EQ(st["rows"].size(), 1u);
    EXPECT_FALSE(st.contains("rows_left_out"));

    // A bank ledger, the cash ledger and a name that is in no book get the same refusal, so the
    // answer does not tell a salesman whether a ledger exists.
    for (const char* refused : {"HDFC Bank", "Cash", "Nobody"}) {
        std::tie(code, st) = mobile::handle(*shop.mob, "/ledger", Json{{"party", refused}}, salesman());
        EXPECT_EQ(code, 403) << refused;
        EXPECT_EQ(st["error"], "You can see party ledgers only");
    }
    std::tie(code, st) = mobile::handle(*shop.mob, "/ledger", Json{{"party", "HDFC Bank"}}, owner());
    EXPECT_EQ(code, 200);
    // The owner is not held by the party rule, so an unknown name gets past the refusal and fails
    // later. That failure leaves handle as an exception and not as a code, and a caller has to
    // catch it.
    EXPECT_THROW(mobile::handle(*shop.mob, "/ledger", Json{{"party", "Nobody"}}, owner()), std::exception);
}

TEST(PhoneReports, RateStockAndOutstandingForThePhone) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    for (int i = 0; i < 600; ++i) shop.b.item("Item " + std::to_string(1000 + i), i);
    shop.b.item("Bolt", 12.5, "Box");
    // voucher() is given ledger amounts only, so the item line is put into inventory_entries by
    // hand. The quantity is 1, which makes rate and amount the same number; guid serves as the
    // voucher number too.
    auto line = [&](const std::string& guid, const std::string& date, const std::string& base, double rate) {
        shop.b.voucher(guid, date, base, guid, "Ravi Traders", rate, {{"Ravi Traders", rate}});
        shop.b.con.prepare("INSERT INTO inventory_entries(guid,date,vtype,base_type,party,item,qty,rate,amount) "
                           "VALUES(?,?,?,?,'Ravi Traders','Bolt',1,?,?)")
            .args(guid, date, base, base, rate, rate)
            .run();
    };
    // Two sales on different days show that the newer rate wins, 45 over 40. The purchase is later
    // than both, so a lookup that mixed the kinds would answer 30 for a sale.
    line("s1", "2026-04-01", "Sales", 40);
    line("s2", "2026-05-01", "Sales", 45);
    line("p1", "2026-05-02", "Purchase", 30);
    shop.install("Co");

    // rate and date are null when the party has no such line for the item, while stock and unit
    // need no party. An unknown item is still answered with 200, its stock null and its unit
    // empty.
    struct Case {
        Json body;
        Json rate, date, stock, unit;
    } cases[] = {
        {{{"item", "Bolt"}, {"party", "Ravi Traders"}}, 45.0, "2026-05-01", 12.5, "Box"},
        {{{"item", "Bolt"}, {"party", "Ravi Traders"}, {"kind", "purchase"}}, 30.0, "2026-05-02", 12.5, "Box"},
        {{{"item", "Bolt"}, {"party", "Ravi Traders"}, {"kind", "Purchase"}}, 45.0, "2026-05-01", 12.5, "Box"},
        {{{"item", "Bolt"}, {"party", "Shyam Retail"}}, nullptr, nullptr, 12.5, "Box"},
        {{{"item", "Bolt"}}, nullptr, nullptr, 12.5, "Box"},
        {{{"item", "Nothing"}, {"party", "Ravi Traders"}}, nullptr, nullptr, nullptr, ""},
    };
    // purchase is matched letter by letter: the third case, with a capital P, gets the sales rate
    // of 45 and not 30.
    for (const auto& c : cases) {
        auto [code, r] = mobile::handle(*shop.mob, "/rate", c.body, salesman());
        ASSERT_EQ(code, 200) << c.body;
        EXPECT_EQ(r, (Json{{"ok", true}, {"rate", c.rate}, {"date", c.date}, {"stock", c.stock}, {"unit", c.unit}}))
            << c.body;
    }

    auto [code, rep] = mobile::handle(*shop.mob, "/stock", Json::object(), salesman());
    ASSERT_EQ(code, 200) << rep;
    EXPECT_EQ(keys(rep), (std::vector<std::string>{"ok", "title", "columns", "rows", "note", "count"}));
    EXPECT_EQ(rep["rows"].size(), 500u);
    EXPECT_EQ(rep["count"], 601);
    std::tie(code, rep) = mobile::handle(*shop.mob, "/outstanding", Json{{"detail", "yes"}}, salesman());
    ASSERT_EQ(code, 200) << rep;
    EXPECT_TRUE(rep["rows"].is_array());

    // Without a kind the receivables are shown, not the payables.
    std::tie(code, rep) = mobile::handle(*shop.mob, "/outstanding", Json{{"kind", ""}}, salesman());
    ASSERT_EQ(code, 200) << rep;
    auto [rcode, receivable] = mobile::handle(*shop.mob, "/outstanding", Json{{"kind", "receivable"}}, salesman());
    auto [pcode, payable] = mobile::handle(*shop.mob, "/outstanding", Json{{"kind", "payable"}}, salesman());
    // The equality would also hold if kind were ignored altogether; the differing titles on the
    // next line rule that out.
    EXPECT_EQ(rep, receivable);
    EXPECT_NE(rep["title"], payable["title"]);
    EXPECT_NE(rep["rows"].dump().find("Ravi Traders"), std::string::npos) << rep;
    EXPECT_EQ(rep["rows"].dump().find("Mohan Supplies"), std::string::npos) << rep;
}

TEST(PhoneWatchAndReminders, ChangeWatchEventsAndTheQueueFromThePhone) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    cctv::set_data_dir(shop.b.dir.path());
    {
        auto con = cctv::detail::db();
        con.exec("INSERT INTO events (company, at, kind, risk, title) VALUES ('Co', '2000-01-01T00:00:00', "
                 "'deleted', 'high', 'Old one')");
        for (int i = 0; i < 160; ++i)
            con.prepare("INSERT INTO events (company, at, kind, risk, title) VALUES ('Co', ?, 'changed', 'medium', 't')")
                .args(cctv::detail::now_text())
                .run();
    }
    auto [code, a] = mobile::handle(*shop.mob, "/cctv", Json{{"days", "0"}}, owner());
    ASSERT_EQ(code, 200) << a;
    EXPECT_EQ(a["events"].size(), 150u);
    EXPECT_EQ(keys(a), (std::vector<std::string>{"ok", "events", "summary"}));
    EXPECT_THROW(mobile::handle(*shop.mob, "/cctv", Json{{"days", "a week"}}, owner()), std::exception);

    std::tie(code, a) = mobile::handle(*shop.mob, "/cctv/seen", Json::object(), owner());
    EXPECT_EQ(a, (Json{{"ok", true}, {"done", 0}}));
    std::tie(code, a) = mobile::handle(*shop.mob, "/cctv/seen", Json{{"ids", {1, 2}}}, owner());
    EXPECT_EQ(a["done"], 2);
    // days = 0 sets no age limit, which the search needs: event 1 was put in first and is dated
    // 2000.
    auto ev = cctv::events(cctv::EventQuery{.days = 0});
    bool found = false;
    for (const auto& e : ev)
        if (e["id"] == 1) {
            found = true;
            EXPECT_EQ(e["seen_by"], "Asha (Kivo Z)");
        }
    EXPECT_TRUE(found);

    std::tie(code, a) = mobile::handle(*shop.mob, "/autorem", Json::object(), owner());
    ASSERT_EQ(code, 200) << a;
    EXPECT_EQ(keys(a), (std::vector<std::string>{"ok", "open", "recent", "enabled", "mode", "next"}));
    std::tie(code, a) = mobile::handle(*shop.mob, "/autorem/decide", Json{{"id", 5}, {"action", "hold"}}, owner());
    EXPECT_EQ(code, 400);
    EXPECT_EQ(a["error"], "action must be approve, skip or snooze");
    std::tie(code, a) = mobile::handle(*shop.mob, "/autorem/wa_sent", Json{{"id", "none"}}, owner());
    EXPECT_EQ(code, 400);
    EXPECT_EQ(a["error"], "Reminder not found");
    std::tie(code, a) = mobile::handle(*shop.mob, "/autorem/list", Json::object(), owner());
    EXPECT_EQ(code, 404);
    EXPECT_EQ(a["error"], "unknown request /autorem/list");
    cctv::set_data_dir({});
}

TEST(PhoneLaterServices, UnknownUntilPluggedInThenShapedForThePhone) {
    PhoneShop shop({"Alpha Traders", "Beta Stores"});
    shop.pair({owner(), salesman()});
    {
        // With no compliance or quotation service set, the requests are unknown.
        auto none = mobile::phone_services();
        none.compliance_calendar = nullptr;
        none.compliance_mark_done = nullptr;
        none.quote = nullptr;
        WithServices svc(none);
        for (const char* p : {"/compliance", "/compliance/done", "/quote/list"}) {
            auto [code, a] = mobile::handle(*shop.mob, p, Json::object(), owner());
            EXPECT_EQ(code, 404) << p;
            EXPECT_EQ(a["error"], std::string("unknown request ") + p);
        }
    }
    // The bill-photo reader, the group figures, the cash flow, the
    // compliance calendar and the quotations come with every App, not only with the server.
    // An empty request may be refused by the service itself; what matters is
    // that a service takes it.
    for (const char* p : {"/billphoto/read", "/group", "/cashflow", "/quote/list"}) {
        // A service may refuse in its answer or by throwing, so both ways are checked for the
        // unknown request text. value() with a default keeps an answer without an error field from
        // failing here.
        try {
            auto [code, a] = mobile::handle(*shop.mob, p, Json::object(), owner());
            EXPECT_NE(a.value("error", ""), std::string("unknown request ") + p) << code << a;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), std::string("unknown request ") + p);
        }
    }

    // The services below write their arguments here by reference. calls is declared before svc, so
    // svc is destroyed first and clears the services while the list still exists.
    std::vector<std::string> calls;
    mobile::PhoneServices s;
    s.cash_forecast = [&](core::AppContext&, const std::string& c, int weeks) {
        calls.push_back(c + "/" + std::to_string(weeks));
        Json week = {{"week", 1}, {"receipts", Json::array()}, {"payments", Json::array()}};
        for (int i = 0; i < 12; ++i) week["receipts"].push_back(Json{{"party", "P"}, {"amount", i}});
        return Json{{"ok", true}, {"company", c}, {"weeks", Json::array({week})}};
    };
    // The route asks for 31 days back and 45 ahead. The later due comes first and no company is
    // given, so the sorting and the company name seen in the answer are the route's work.
    s.compliance_calendar = [](const std::string& c, util::sql::Db&, int back, int ahead) {
        EXPECT_EQ(back, 31);
        EXPECT_EQ(ahead, 45);
        return Json::array({Json{{"id", c + "-1"}, {"due", "2026-05-20"}}, Json{{"id", c + "-2"}, {"due", "2026-05-11"}}});
    };
    s.compliance_mark_done = [&](const std::string& c, const std::string& id, bool done, const std::string& who) {
        calls.push_back(c + "/" + id + "/" + (done ? "yes" : "no") + "/" + who);
        return Json{{"ok", true}};
    };
    s.billphoto_read = [&](core::AppContext&, const std::string& c, const std::string& image, const std::string& type,
                           const std::string& who) {
        calls.push_back(c + "/" + image + "/" + type + "/" + who);
        return Json{{"ok", true}, {"company", c}, {"bill", {{"raw", 1}}}, {"entry", Json::object()}};
    };
    ServicesFor svc(s);

    // all goes to the service as the name __all__ and comes back to the phone as All companies;
    // 5.9 weeks are cut to 5, not rounded to 6.
    auto [code, a] = mobile::handle(*shop.mob, "/cashflow", Json{{"all", true}, {"weeks", 5.9}}, owner());
    ASSERT_EQ(code, 200) << a;
    EXPECT_EQ(a["company"], "All companies");
    EXPECT_EQ(a["weeks"][0]["receipts"].size(), 8u);
    // The name is matched whatever its capitals, and the service gets the books' own spelling.
    // Without weeks it is asked for 8.
    std::tie(code, a) = mobile::handle(*shop.mob, "/cashflow", Json{{"company", "beta stores"}}, owner());
    EXPECT_EQ(a["company"], "Beta Stores");
    EXPECT_EQ(calls, (std::vector<std::string>{"__all__/5", "Beta Stores/8"}));

    std::tie(code, a) = mobile::handle(*shop.mob, "/compliance", Json::object(), owner());
    ASSERT_EQ(code, 200) << a;
    std::vector<std::string> ids;
    for (const auto& d : a["dues"]) ids.push_back(d["id"].get<std::string>() + "@" + d["company"].get<std::string>());
    // The dues of both companies are merged by date, the 11th before the 20th; on the same date
    // the companies keep their own order.
    EXPECT_EQ(ids, (std::vector<std::string>{"Alpha Traders-2@Alpha Traders", "Beta Stores-2@Beta Stores",
                                             "Alpha Traders-1@Alpha Traders", "Beta Stores-1@Beta Stores"}));

    calls.clear();
    // No company and no done are given: the first company is taken and done counts as yes.
    mobile::handle(*shop.mob, "/compliance/done", Json{{"id", "gst-1"}}, owner());
    const Json nameless{{"id", "d9"}, {"role", "owner"}};  // paired without a name
    shop.pair({nameless});
    mobile::handle(*shop.mob, "/compliance/done", Json{{"id", "gst-1"}, {"done", false}}, nameless);
    // Without a type the image is passed on as image/jpeg. The raw bill the service returns is
    // kept from the phone.
    std::tie(code, a) = mobile::handle(*shop.mob, "/billphoto/read", Json{{"image", "abc"}}, salesman());
    ASSERT_EQ(code, 200);
    EXPECT_FALSE(a.contains("bill"));
    EXPECT_EQ(calls, (std::vector<std::string>{"Alpha Traders/gst-1/yes/Asha (Kivo Z)",
                                               "Alpha Traders/gst-1/no/? (Kivo Z)",
                                               "Alpha Traders/abc/image/jpeg/Ravi (Kivo Z)"}));
}

// The phone over the App's own compliance calendar: the home screen's dues,
// the calendar of every company the phone sees, and a tick that names the
// phone.
TEST(PhoneCompliance, DuesAndTicksFromTheCalendar) {
    PhoneShop shop({"Alpha Traders", "Beta Stores"});
    shop.pair({owner(), salesman()});
    // Made before the clock is set, so that its destructor can put the earlier clock back for the
    // tests after this one.
    zandrel::testing::ClockRestore clock;
    // On 12 May 2025 the April GSTR-1, due on the 11th, is one day late, which gives the two
    // companies different states: ticked is filed, unticked is late.
    zandrel::testing::set_local_clock(2025, 5, 12);

    auto [code, a] = mobile::handle(*shop.mob, "/compliance/done", Json{{"id", "gstr1-2025-04"}}, owner());
    ASSERT_EQ(code, 200) << a;
    const Json mark = compliance::done_marks("Alpha Traders")["gstr1-2025-04"];
    EXPECT_EQ(mark["by"], "Asha (Kivo Z)");
    EXPECT_EQ(mark["note"], "");

    std::tie(code, a) = mobile::handle(*shop.mob, "/compliance", Json::object(), owner());
    ASSERT_EQ(code, 200) << a;
    std::map<std::string, std::string> status;
    for (const auto& d : a["dues"])
        if (d["id"] == "gstr1-2025-04") status[d["company"].get<std::string>()] = d["status"].get<std::string>();
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"Alpha Traders", "filed"}, {"Beta Stores", "late"}}));

    // The home screen lists the urgent dues only: the filed one is not there.
    std::tie(code, a) = mobile::handle(*shop.mob, "/home", Json::object(), owner());
    ASSERT_EQ(code, 200) << a;
    std::vector<std::string> gstr1;
    // Rows on the home screen carry no id, so the due is found by title and period.
    for (const auto& d : a["dues"])
        if (d["title"] == "GSTR-1" && d["period"] == "Apr 2025") gstr1.push_back(d["company"].get<std::string>());
    EXPECT_EQ(gstr1, (std::vector<std::string>{"Beta Stores"}));
}
