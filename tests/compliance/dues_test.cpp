// The due-date rules on worked examples, and the calendar's statuses.
#include <gtest/gtest.h>

#include "compliance/compliance.hpp"
#include "compliance/fixture.hpp"

namespace zandrel::compliance {
namespace {

using testing::day;

// The DateRules tests hand dues() a window of dates and a complete settings object, so the rules
// are tried without books or saved state. with() lays a test's choices over the defaults, and
// ids() shrinks the rows to short strings that can be compared as one list. The Calendar tests go
// through what save_settings() and mark_done() have stored, and look at what calendar() adds to
// each due: days left, status and the filed mark. Their steps build on each other, so the order of
// saving, marking and clearing matters.
Json with(Json s) {
    // This is a copy, so kDefaults stays unchanged. Starting from the full set matters because
    // dues() throws when a key it needs, such as tds, is absent.
    Json d = kDefaults;
    for (auto& [k, v] : s.items()) d[k] = v;
    return d;
}

// "due id@date" for each row.
std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    // The order of the rows is kept, so comparing these lists tests the sorting as well as the
    // dates.
    for (const auto& d : list) out.push_back(d["id"].get<std::string>() + "@" + d["due"].get<std::string>());
    return out;
}

// A day beyond the month's end is pulled back to its last day, and a month outside 1 to 12 rolls
// into another year. The due rules can then count months forward or back without handling the turn
// of the year themselves.
TEST(DateRules, SmallFunctions) {
    EXPECT_EQ(util::to_iso(day_of(2024, 2, 30)), "2024-02-29");
    EXPECT_EQ(util::to_iso(day_of(2025, 2, 30)), "2025-02-28");
    EXPECT_EQ(util::to_iso(day_of(2024, 13, 31)), "2025-01-31");
    EXPECT_EQ(util::to_iso(day_of(2024, 4, 31)), "2024-04-30");
    EXPECT_EQ(month_label(2024, 13), "Jan 2025");
    // Month 0 is the December before, so -12 is the December before that, and 25 is one month past
    // two full years.
    EXPECT_EQ(ym(2024, 0), std::make_pair(2023, 12));
    EXPECT_EQ(ym(2024, -11), std::make_pair(2023, 1));
    EXPECT_EQ(ym(2024, -12), std::make_pair(2022, 12));
    EXPECT_EQ(ym(2024, 25), std::make_pair(2026, 1));
    // The pair is the quarter of the April to March year and the month in which it ends: January
    // belongs to quarter 4, which ends in month 3.
    EXPECT_EQ(quarter_of(1), std::make_pair(4, 3));
    EXPECT_EQ(quarter_of(4), std::make_pair(1, 6));
    EXPECT_EQ(quarter_of(12), std::make_pair(3, 12));
    // The second year is cut to two digits and keeps its zero, so 1999 gives 00.
    EXPECT_EQ(fy_label(2024), "2024-25");
    EXPECT_EQ(fy_label(1999), "1999-00");
}

// Monthly GST and TDS come from the defaults and are not set here. Quarter 4 of the year that
// began in 2024 runs from January to March 2025, hence the id 2024-q4 for returns due in May 2025.
TEST(DateRules, MayWithMonthlyGstTdsAndTcs) {
    const Json s = with({{"tcs", true}, {"advance_tax", false}, {"gstr9", false}, {"itr", "none"}});
    const Json list = dues("Shop", day("2025-05-01"), day("2025-05-31"), s);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"tcspay-2025-04@2025-05-07", "tdspay-2025-04@2025-05-07",
                                                   "gstr1-2025-04@2025-05-11", "tcsret-2024-q4@2025-05-15",
                                                   "gstr3b-2025-04@2025-05-20", "tdsret-2024-q4@2025-05-31"}));
    EXPECT_EQ(list[0], Json::parse(R"({"id": "tcspay-2025-04", "kind": "TCS", "title": "TCS deposit",
        "due": "2025-05-07", "period": "Apr 2025", "note": ""})"));
    EXPECT_EQ(list[3]["period"], "Q4 2024-25");
    EXPECT_EQ(list[5]["title"], "TDS return (24Q / 26Q)");
}

TEST(DateRules, WorkedExamples) {
    struct Case {
        const char* what;
        Json settings;
        const char* from;
        const char* to;
        std::vector<std::string> want;  // every row of the window
    };
    // This turns off what the defaults turn on, so a row in a case comes from the options that
    // case adds. The case "nothing applies" proves it: eleven years with these settings give no
    // row.
    const Json quiet = {{"gst", "none"}, {"tds", false}, {"advance_tax", false}, {"itr", "none"}, {"gstr9", false}};
    auto only = [&](Json extra) {
        Json s = quiet;
        for (auto& [k, v] : extra.items()) s[k] = v;
        return with(s);
    };
    // An id names the period the return is for, not the month it is due: gstr1q-2025-06 is due on
    // 13 July. Some windows start late to keep other dues out. 21 December skips GSTR-3B of the
    // 20th, and 8 January skips the monthly deposits of the 7th. TDS of March is the exception to
    // the 7th and waits until 30 April, while TCS does not.
    const std::vector<Case> cases = {
        {"qrmp without a state: the 24th", only({{"gst", "qrmp"}}), "2025-07-01", "2025-07-31",
         {"gstr1q-2025-06@2025-07-13", "gstr3bq-2025-06@2025-07-24"}},
        {"qrmp in Maharashtra written loosely", only({{"gst", "qrmp"}, {"state", "  MahaRASHTRA "}}), "2025-07-01",
         "2025-07-31", {"gstr1q-2025-06@2025-07-13", "gstr3bq-2025-06@2025-07-22"}},
        {"qrmp in Delhi", only({{"gst", "qrmp"}, {"state", "Delhi"}}), "2025-07-20", "2025-07-31",
         {"gstr3bq-2025-06@2025-07-24"}},
        {"qrmp, first two months of the quarter", only({{"gst", "qrmp"}}), "2025-05-01", "2025-06-30",
         {"iff-2025-04@2025-05-13", "pmt06-2025-04@2025-05-25", "iff-2025-05@2025-06-13",
          "pmt06-2025-05@2025-06-25"}},
        {"TDS of March by 30 April, TCS by 7 April", only({{"tds", true}, {"tcs", true}}), "2025-04-01",
         "2025-04-30", {"tcspay-2025-03@2025-04-07", "tdspay-2025-03@2025-04-30"}},
        {"returns of October to December in January", only({{"tds", true}, {"tcs", true}}), "2025-01-08",
         "2025-01-31", {"tcsret-2024-q3@2025-01-15", "tdsret-2024-q3@2025-01-31"}},
        {"return without audit", only({{"itr", "non_audit"}}), "2025-07-01", "2025-07-31", {"itr-2024@2025-07-31"}},
        {"audit case", only({{"itr", "audit"}}), "2025-09-01", "2025-10-31",
         {"taxaudit-2024@2025-09-30", "itr-2024@2025-10-31"}},
        {"GSTR-9 for monthly filers", only({{"gst", "monthly"}, {"gstr9", true}}), "2025-12-21", "2025-12-31",
         {"gstr9-2024@2025-12-31"}},
        {"composition: no GSTR-9, GSTR-4 in April", only({{"gst", "composition"}, {"gstr9", true}}), "2025-04-01",
         "2025-04-30", {"cmp08-2025-03@2025-04-18", "gstr4-2024@2025-04-30"}},
        {"composition: CMP-08 in July", only({{"gst", "composition"}}), "2025-07-01", "2025-07-31",
         {"cmp08-2025-06@2025-07-18"}},
        {"advance tax of a year", only({{"advance_tax", true}}), "2024-06-01", "2025-03-31",
         {"advtax-2024-06@2024-06-15", "advtax-2024-09@2024-09-15", "advtax-2024-12@2024-12-15",
          "advtax-2025-03@2025-03-15"}},
        {"both ends of the window count", only({{"tds", true}}), "2025-05-07", "2025-06-07",
         {"tdspay-2025-04@2025-05-07", "tdsret-2024-q4@2025-05-31", "tdspay-2025-05@2025-06-07"}},
        {"nothing applies", only({}), "2020-01-01", "2030-12-31", {}},
        {"end before start", with({}), "2025-05-02", "2025-05-01", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(dues("Shop", day(c.from), day(c.to), c.settings)), c.want) << c.what;
}

TEST(DateRules, NotesOrderAndHint) {
    const Json qrmp = with({{"gst", "qrmp"}, {"tds", false}, {"advance_tax", false}, {"itr", "none"}});
    // The window is a single day, so a row appears only if the due falls exactly there. Without a
    // state the 24th is assumed and the note asks for one.
    Json l = dues("Shop", day("2025-07-24"), day("2025-07-24"), qrmp);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["note"], "Set your state in the settings: 22nd or 24th depends on the state");
    // The last argument is a state to fall back on when the settings have none. Kerala moves the
    // due to the 22nd and the note goes away; below, Delhi in the settings overrules it and the
    // 22nd is empty.
    l = dues("Shop", day("2025-07-22"), day("2025-07-22"), qrmp, "Kerala");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["note"], "");
    Json own = qrmp;
    own["state"] = "Delhi";
    EXPECT_EQ(dues("Shop", day("2025-07-22"), day("2025-07-22"), own, "Kerala").size(), 0u) << "own state wins";

    // Same day: ordered by kind, then title.
    const Json all = with({{"pf_esi", true}, {"itr", "none"}});
    l = dues("Shop", day("2025-06-15"), day("2025-06-15"), all);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["kind"], "Income tax");
    EXPECT_EQ(l[0]["title"], "Advance tax (15% of the year's tax)");
    EXPECT_EQ(l[0]["period"], "FY 2025-26");
    EXPECT_EQ(l[1]["kind"], "PF/ESI");

    // A missing key is an error and is not read as "off", so a return cannot vanish from the list
    // unnoticed.
    Json missing = with({});
    missing.erase("tds");
    EXPECT_THROW(dues("Shop", day("2025-05-01"), day("2025-05-31"), missing), std::exception);
}

// Days left is the due date less today. Below zero is late, zero is today, 1 up to remind_days is
// soon and anything beyond is later: with a reminder of 3 days, 8 May is soon and 7 May is not.
TEST(Calendar, StatusesDaysLeftAndMarks) {
    testing::ComplianceBooks b;
    save_settings("Shop", {{"gst", "monthly"}, {"tds", false}, {"advance_tax", false}, {"itr", "none"},
                           {"gstr9", false}, {"remind_days", 3}});
    struct Case {
        const char* today;
        const char* id;
        int days_left;
        const char* status;
    };
    for (const Case& c : {Case{"2025-05-11", "gstr1-2025-04", 0, "today"},
                          Case{"2025-05-12", "gstr1-2025-04", -1, "late"},
                          Case{"2025-05-08", "gstr1-2025-04", 3, "soon"},
                          Case{"2025-05-07", "gstr1-2025-04", 4, "later"}}) {
        const Json cal = calendar("Shop", nullptr, 31, 75, day(c.today));
        // Without this flag the case would pass when the due is not in the calendar at all, as the
        // checks inside the loop would never run.
        bool seen = false;
        for (const auto& d : cal["dues"])
            if (d["id"] == c.id) {
                seen = true;
                EXPECT_EQ(d["days_left"], c.days_left) << c.today;
                EXPECT_EQ(d["status"], c.status) << c.today;
                EXPECT_TRUE(d["done"].is_null());
            }
        EXPECT_TRUE(seen) << c.today;
    }
    // A late due ticked filed is "filed" and stays in the list; clearing the
    // tick makes it late again.
    mark_done("Shop", "gstr1-2025-04", true, "PC", "ARN 123");
    // The due is returned as a copy, so it outlives the temporary calendar it was found in. A null
    // value means that the id is not in the list.
    auto find = [](const Json& cal, const char* id) {
        for (const auto& d : cal["dues"])
            if (d["id"] == id) return d;
        return Json();
    };
    Json d = find(calendar("Shop", nullptr, 31, 75, day("2025-05-21")), "gstr1-2025-04");
    EXPECT_EQ(d["status"], "filed");
    // Filing changes the status but not the count of days, which is still 11 less 21.
    EXPECT_EQ(d["days_left"], -10);
    EXPECT_EQ(d["done"]["note"], "ARN 123");
    mark_done("Shop", "gstr1-2025-04", false);
    EXPECT_EQ(find(calendar("Shop", nullptr, 31, 75, day("2025-05-21")), "gstr1-2025-04")["status"], "late");

    // The window: exactly 31 days back is in, 32 is out.
    EXPECT_FALSE(find(calendar("Shop", nullptr, 31, 75, day("2025-06-11")), "gstr1-2025-04").is_null());
    // From 11 May to 11 June is 31 days and to 12 June 32, so one day decides whether the due is
    // in the list.
    EXPECT_TRUE(find(calendar("Shop", nullptr, 31, 75, day("2025-06-12")), "gstr1-2025-04").is_null());

    // remind_days 0: nothing is "soon".
    save_settings("Shop", {{"remind_days", 0}});
    // On 10 May the due is one day away, which the earlier reminder of 3 days would have called
    // soon.
    EXPECT_EQ(find(calendar("Shop", nullptr, 31, 75, day("2025-05-10")), "gstr1-2025-04")["status"], "later");
}

// With no state in the settings, the one found most often among the parties is used: Gujarat has
// two ledgers against one for Maharashtra, and the blank and null states do not win. Without a
// connection there is nothing to count and the state stays empty. A state saved in the settings
// comes before the parties.
TEST(Calendar, StateUsed) {
    testing::ComplianceBooks b;
    b.party("A", "Sundry Debtors", nullptr, "Gujarat");
    b.party("B", "Sundry Debtors", nullptr, "Gujarat");
    b.party("C", "Sundry Debtors", nullptr, "Maharashtra");
    b.party("D", "Sundry Debtors", nullptr, "  ");
    b.party("E", "Sundry Debtors", nullptr, nullptr);
    auto& con = b.db();
    EXPECT_EQ(company_state(con), "Gujarat");
    EXPECT_EQ(calendar("Shop", &con)["state_used"], "Gujarat");
    EXPECT_EQ(calendar("Shop", nullptr)["state_used"], "");
    save_settings("Shop", {{"state", "Kerala"}});
    const Json cal = calendar("Shop", &con);
    EXPECT_EQ(cal["state_used"], "Kerala");
    std::vector<std::string> keys;
    // The keys are collected in the order the object holds them, so this fixes their order as well
    // as their names.
    for (auto& [k, v] : cal.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"company", "settings", "state_used", "dues"}));
}

}  // namespace
}  // namespace zandrel::compliance
