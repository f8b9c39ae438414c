// The notification families: what is new for each, the texts of the items,
// the markers they leave in the state record, and the amount text.
#include <gtest/gtest.h>

#include <ctime>

#include "cctv/cctv.hpp"
#include "core/config.hpp"
#include "mobile/mobile.hpp"
#include "mobile/notify.hpp"
#include "support/fake_app.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"
#include "util/sqlite.hpp"

namespace zandrel::notify {
namespace {

using testing::TempDir;

// Digits are grouped the Indian way, the last three and then pairs, after rounding to whole rupees
// with halves going to the even neighbour: 0.5 gives 0, 1.5 and 2.5 both give 2. Null and the
// empty text count as zero, text is trimmed and read as a number, and what cannot be read as one
// ("abc", "nan", an array) gives an empty text. The sign is taken before rounding, so -0.4 keeps
// its minus.
TEST(NotifyInr, AmountTexts) {
    struct Case {
        Json v;
        const char* want;
    } cases[] = {
        {1234567.89, "\u20B912,34,568"},
        {-500, "-\u20B9500"},
        {999, "\u20B9999"},
        {1000, "\u20B91,000"},
        {100000, "\u20B91,00,000"},
        {12345678901.0, "\u20B912,34,56,78,901"},
        {"12345.6", "\u20B912,346"},
        {" 42 ", "\u20B942"},
        {nullptr, "\u20B90"},
        {"", "\u20B90"},
        {0, "\u20B90"},
        {"abc", ""},
        {Json::array({1}), ""},
        {-0.4, "-\u20B90"},
        {999.5, "\u20B91,000"},
        {0.5, "\u20B90"},
        {1.5, "\u20B92"},
        {2.5, "\u20B92"},
        {"nan", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::rupees_of(c.v), c.want) << c.v.dump();
}

// A change-watch database of our own with events written row by row.
struct CctvDb {
    TempDir t;
    // The change-watch store is found through a global folder setting, so it must point here
    // before the first add and be cleared again in the destructor, which runs before the folder
    // member itself goes.
    CctvDb() { cctv::set_data_dir(t.path()); }
    ~CctvDb() { cctv::set_data_dir({}); }
    void add(const std::string& company, const std::string& kind, const std::string& risk, const Json& title,
             const Json& party, const Json& amount, const Json& user) {
        auto con = cctv::detail::db();
        auto s = con.prepare(
            "INSERT INTO events (company, at, kind, risk, title, party, amount, by_user) VALUES (?,?,?,?,?,?,?,?)");
        // Null stays an SQL NULL and numbers are stored as doubles; anything else must be a
        // string, as get throws on other types.
        auto v = [](const Json& j) -> util::sql::Value {
            if (j.is_null()) return nullptr;
            if (j.is_number()) return j.get<double>();
            return j.get<std::string>();
        };
        s.args(company, std::string("2026-12-13T10:00:00"), kind, risk);
        s.bind(5, v(title)).bind(6, v(party)).bind(7, v(amount)).bind(8, v(user));
        s.run();
    }
    // Only company, kind, risk and title are filled in; time, party, amount and user are left to
    // the table's defaults.
    void add_many(int n, const std::string& risk) {
        auto con = cctv::detail::db();
        // One transaction around the loop spares a separate commit for each of the hundreds of
        // rows.
        con.exec("BEGIN");
        auto s = con.prepare("INSERT INTO events (company, kind, risk, title) VALUES ('Alpha','changed',?,'t')");
        for (int i = 0; i < n; ++i) {
            s.bind(1, risk).run();
            // A statement that has run must be reset before its parameter can be bound again for
            // the next row.
            s.reset();
        }
        con.exec("COMMIT");
    }
};

TEST(NotifyCctv, FirstLookSetsTheMarkerOnlyAndLaterLooksAnnounceNewHighAndMediumEvents) {
    CctvDb db;
    db.add_many(500, "high");
    Json st = Json::object();
    // A state without a marker means a first look: the highest id present becomes the starting
    // point and the 500 old events are not announced.
    EXPECT_TRUE(cctv_items(st, std::nullopt).empty());
    EXPECT_EQ(st["cctv_id"], 500);

    // These four get the ids 501 to 504. The first two lack a title, one as empty text and one as
    // null, and each leaves out other parts of the body as well.
    db.add("Alpha", "deleted", "high", "", nullptr, 1500, "Ravi");
    db.add("Alpha", "deleted", "medium", nullptr, "Beta Stores", 0, nullptr);
    db.add("Alpha", "changed", "low", "Low one", "P", 10, nullptr);
    db.add("Other Co", "changed", "high", "Elsewhere", "P", 10, nullptr);
    // The allowed set holds the name in lower case while the events say "Alpha", so the match must
    // not depend on case.
    Json items = cctv_items(st, Allowed(std::set<std::string>{"alpha"}));
    EXPECT_EQ(st["cctv_id"], 504);  // past the low-risk and the other company's events too
    ASSERT_EQ(items.size(), 2u);
    // Comparing the dumped text also fixes the order of the keys. The empty title falls back to
    // the kind, "deleted", and the null party leaves no gap in the body.
    EXPECT_EQ(items[0].dump(),
              Json({{"kind", "cctv"},
                    {"risk", "high"},
                    {"company", "Alpha"},
                    {"title", "\U0001F534 Tally CCTV: deleted"},
                    {"body", "\u20B91,500 \u00B7 by Ravi \u00B7 Alpha"},
                    {"url", "/z/#cctv"},
                    {"tag", "cctv-501"}})
                  .dump());
    EXPECT_EQ(items[1]["title"], "\U0001F3A5 Tally CCTV: deleted");
    // An amount of 0 and a missing user are both left out, so only party and company remain.
    EXPECT_EQ(items[1]["body"], "Beta Stores \u00B7 Alpha");

    // Without a company restriction the other company's event would have come.
    st["cctv_id"] = 503;
    items = cctv_items(st, std::nullopt);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["title"], "\U0001F534 Tally CCTV: Elsewhere");
    // An empty list of phone companies allows none.
    st["cctv_id"] = 500;
    // An empty set is not the same as std::nullopt, which stands for no restriction at all.
    EXPECT_TRUE(cctv_items(st, Allowed(std::set<std::string>{})).empty());
}

TEST(NotifyCctv, AtMost200PerLookAndAMarkerAboveTheTopStartsAgain) {
    CctvDb db;
    // A marker of 0 is a real marker, unlike a missing one, so this is no first look and events
    // from id 1 on are announced.
    Json st = {{"cctv_id", 0}, {"other", "kept"}};
    db.add_many(250, "high");
    Json items = cctv_items(st, std::nullopt);
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items.front()["tag"], "cctv-1");
    EXPECT_EQ(items.back()["tag"], "cctv-200");
    EXPECT_EQ(st["cctv_id"], 250);  // the 50 beyond are passed over
    EXPECT_EQ(st["other"], "kept");

    // A marker of 900 with a top id of 250 can't belong to this database. It is pulled down to 250
    // without announcing anything; left at 900, it would hide new events until their ids passed
    // it.
    st["cctv_id"] = 900;
    EXPECT_TRUE(cctv_items(st, std::nullopt).empty());
    EXPECT_EQ(st["cctv_id"], 250);
}

Json view_of(const Json& open) { return Json{{"ok", true}, {"open", open}}; }

// The id is Json rather than a string because the tests pass both texts and numbers.
Json rem(const Json& id, const std::string& party, const Json& amount, const std::string& status = "waiting") {
    return Json{{"id", id}, {"party", party}, {"amount", amount}, {"status", status}};
}

TEST(NotifyReminders, NewWaitingRemindersAreSummedUpOnce) {
    // Five of the seven are waiting. Their sum is 1000 + 2000.5 + 0 + 0 + 250 = 3250.5, with null
    // as zero and "250" read as a number, and the half rounds to the even 3,250. Three parties are
    // named and the other two only counted.
    Json open = Json::array({rem("a1", "Alpha", 1000), rem("a2", "Beta", 2000.5), rem("a3", "Gamma", 0),
                             rem("a4", "Delta", nullptr), rem("a5", "Omega", "250"), rem("m1", "Missing Co", 9, "missing"),
                             rem("p1", "Approved Co", 9, "approved")});
    Json st = Json::object();
    Json items = reminder_items(st, [&] { return view_of(open); });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].dump(), Json({{"kind", "reminder"},
                                     {"title", "\U0001F514 5 payment reminder(s) to approve"},
                                     {"body", "Alpha, Beta, Gamma and 2 more \u2013 \u20B93,250 due"},
                                     {"url", "/z/#rem"},
                                     {"tag", "rem-" + util::to_iso(util::today_local())}})
                                   .dump());
    EXPECT_EQ(st["rem_ids"], Json({"a1", "a2", "a3", "a4", "a5"}));

    // The same still waiting: nothing.
    EXPECT_TRUE(reminder_items(st, [&] { return view_of(open); }).empty());

    // One approved, one newly waiting (numeric id): only the new one.
    open.erase(0);
    // The new reminder is added last, yet its id heads the record below: ids are kept as text, in
    // sorted order, so 17 becomes "17" and stands before "a2".
    open.push_back(rem(17, "Zeta", 1234567.5));
    items = reminder_items(st, [&] { return view_of(open); });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["title"], "\U0001F514 1 payment reminder(s) to approve");
    EXPECT_EQ(items[0]["body"], "Zeta \u2013 \u20B912,34,568 due");
    EXPECT_EQ(st["rem_ids"], Json({"17", "a2", "a3", "a4", "a5"}));

    // An id that stopped waiting and waits again is announced again.
    open = Json::array({rem("a1", "Alpha", 10)});
    // The empty view wipes the remembered ids, which makes a1 new again in the next call.
    reminder_items(st, [&] { return view_of(Json::array()); });
    EXPECT_EQ(reminder_items(st, [&] { return view_of(open); }).size(), 1u);
}

// A companion given no reminder scheduler (a program without payment
// reminders) announces none and keeps what it announced before.
TEST(NotifyReminders, WithoutASchedulerNothingIsAnnounced) {
    TempDir dir;
    dir.write("config.ini", "[tally]\nhost = 127.0.0.1\n");
    config::Config cfg(dir / "config.ini", [](const std::string&) {});
    testing::FakeApp app(cfg);
    mobile::Mobile mob(app);
    Json st = {{"rem_ids", {"x"}}};
    // This overload takes the companion itself instead of a view function. It must give an empty
    // array, not null, and leave the remembered ids alone.
    EXPECT_EQ(reminder_items(st, mob), Json::array());
    EXPECT_EQ(st["rem_ids"], Json({"x"}));
}

TEST(NotifyReminders, AFailingViewLeavesTheMarker) {
    Json st = {{"rem_ids", {"x"}}};
    // The error reaches the caller, and the ids may only be replaced after the view has been read;
    // otherwise a failed look would lose track of what was announced.
    EXPECT_THROW(reminder_items(st, []() -> Json { throw std::runtime_error("queue unreadable"); }),
                 std::runtime_error);
    EXPECT_EQ(st["rem_ids"], Json({"x"}));
}

// The due date and period are fixed texts; the tests vary days_left, which alone decides the
// wording and whether the day is announced.
Json due(const std::string& company, int days_left, const std::string& status = "soon",
         const std::string& title = "GSTR-3B") {
    return Json{{"id", "gstr3b-2026-11"}, {"kind", "gst"}, {"title", title}, {"due", "2026-12-20"},
                {"period", "Nov 2026"}, {"days_left", days_left}, {"status", status}, {"company", company}};
}

// Announcements come 3 days and 1 day ahead, on the day itself, and 1, 3 and 7 days late; the days
// between stay silent. The risk is "high" from the due day on, and before it the key is still
// there with an empty text.
TEST(NotifyDues, WhenTextsRiskAndWhichDaysAreAnnounced) {
    struct Case {
        int days;
        const char* when;  // nullptr: no item
        const char* risk;
    } cases[] = {
        {3, "in 3 days", ""},          {1, "tomorrow", ""},
        {0, "TODAY", "high"},          {-1, "LATE by 1 day(s)", "high"},
        {-3, "LATE by 3 day(s)", "high"}, {-7, "LATE by 7 day(s)", "high"},
        {2, nullptr, ""},              {-2, nullptr, ""},
        {-8, nullptr, ""},             {4, nullptr, ""},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh state, because a look marks the day and a second one on the same
        // day would return nothing.
        Json st = Json::object();
        Json items = due_items(st, [&] { return Json::array({due("Alpha Traders", c.days)}); }, std::nullopt,
                               testing::local_time(2026, 12, 13, 9, 0));
        if (!c.when) {
            EXPECT_TRUE(items.empty()) << c.days;
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << c.days;
        EXPECT_EQ(items[0].dump(),
                  Json({{"kind", "due"},
                        {"risk", c.risk},
                        {"company", "Alpha Traders"},
                        {"title", std::string("\U0001F4C5 GSTR-3B due ") + c.when},
                        {"body", "Nov 2026 \u00B7 Alpha Traders \u00B7 due 2026-12-20"},
                        {"url", "/z/#comp"},
                        {"tag", "due-Alpha Traders-GSTR-3B-Nov 2026"}})
                      .dump());
    }
}

TEST(NotifyDues, OnceADayFromNineFiledAndOtherCompaniesSkippedLongTagsCut) {
    int calls = 0;
    Json list = Json::array({due("Alpha Traders", 0), due("Alpha Traders", 1, "filed"), due("Beta Stores", 0),
                             due("ALPHA TRADERS", 3, "soon",
                                 "A very long name of a statutory return that goes on and on")});
    auto dues = [&] {
        ++calls;
        return list;
    };
    Allowed allowed(std::set<std::string>{"alpha traders"});
    Json st = {{"due_day", "2026-12-12"}};
    // One minute before nine the calendar is not even asked and the day is not marked, so the look
    // at nine still takes place.
    EXPECT_TRUE(due_items(st, dues, allowed, testing::local_time(2026, 12, 13, 8, 59)).empty());
    EXPECT_EQ(st["due_day"], "2026-12-12");
    EXPECT_EQ(calls, 0);

    Json items = due_items(st, dues, allowed, testing::local_time(2026, 12, 13, 9, 0));
    EXPECT_EQ(st["due_day"], "2026-12-13");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["title"], "\U0001F4C5 GSTR-3B due TODAY");
    std::string tag = items[1]["tag"];
    // The prefix "due-ALPHA TRADERS-" takes 18 of the 60 characters, which leaves 42 for the
    // title; it breaks off at "return tha" and the period no longer fits.
    EXPECT_EQ(tag, std::string("due-ALPHA TRADERS-A very long name of a statutory return that goes").substr(0, 60));
    EXPECT_EQ(util::cp_count(tag), 60u);

    EXPECT_TRUE(due_items(st, dues, allowed, testing::local_time(2026, 12, 13, 9, 1)).empty());
    // Only the look at nine reached the calendar; those at 8:59 and 9:01 returned before calling
    // it.
    EXPECT_EQ(calls, 1);

    // A failing calendar still counts the day as looked at.
    Json st2 = Json::object();
    // The day is marked before the calendar is called, so a calendar that throws is not asked
    // again until the next day.
    EXPECT_THROW(due_items(st2, []() -> Json { throw std::runtime_error("calendar"); }, std::nullopt,
                           testing::local_time(2026, 12, 13, 10, 0)),
                 std::runtime_error);
    EXPECT_EQ(st2["due_day"], "2026-12-13");

    // Without a compliance service nothing is looked at.
    Json st3 = Json::object();
    // An empty function stands for the missing service. The check comes before the day is marked,
    // so the state gets no due_day.
    EXPECT_TRUE(due_items(st3, std::function<Json()>(), std::nullopt, testing::local_time(2026, 12, 13, 10, 0)).empty());
    EXPECT_FALSE(st3.contains("due_day"));
}

}  // namespace
}  // namespace zandrel::notify
