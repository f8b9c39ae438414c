/*
 * Exercises the Toolbox against small SQLite copies: period defaults, name resolution, datasets,
 * the native report action and argument binding by name. Most calls go through run, as the model's
 * would, while the helpers beneath it are also called directly. Later tests cover what outlives a
 * toolbox: read connections, names and posted voucher sets kept per copy in static state, renewed
 * when the counts in the meta table change. As that state and the clock belong to the whole
 * process, tests that depend on them reset them or compare against a starting value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "assistant/tools/toolbox.hpp"
#include "store/bills.hpp"
#include "tools_fixture.hpp"
#include "util/dates.hpp"

namespace zandrel::tools {
namespace {

using testing::ToolboxFixture;

// The two HDFC ledgers are there to tie in a fuzzy search. Neither masters_written nor
// vouchers_written is set, so tests that rely on those counts insert them themselves.
const char* kBooks = R"SQL(
INSERT INTO meta VALUES ('company', 'Demo Co'), ('data_from', '2024-04-01'), ('data_to', '2025-03-31'),
  ('voucher_count', '1234'), ('last_sync', '2026-12-12 09:30:00');
INSERT INTO groups (name, primary_group) VALUES ('Sundry Debtors', 'Current Assets'), ('Bank Accounts', 'Bank Accounts'),
  ('Cash-in-Hand', 'Current Assets'), ('Sales Accounts', 'Sales Accounts'), ('indirect', 'Indirect Expenses');
INSERT INTO ledgers (name, parent, primary_group, closing) VALUES ('Cash', 'Cash-in-Hand', 'Current Assets', 1500.5),
  ('HDFC Bank', 'Bank Accounts', 'Bank Accounts', -200), ('HDFC Bank OD A/c', 'Bank Accounts', 'Bank Accounts', 0),
  ('ABC Traders', 'Sundry Debtors', 'Current Assets', 1000), ('Sales', 'Sales Accounts', 'Sales Accounts', -5000),
  ('Rent', 'indirect', 'Indirect Expenses', 300);
INSERT INTO voucher_types (name, base_type) VALUES ('Sales', 'Sales'), ('Receipt', 'Receipt');
INSERT INTO stock_items (name, parent) VALUES ('Widget', 'Goods');
)SQL";

// Sets "today" for the duration of a test (noon, so every zone sees the same day).
class FixedToday {
public:
    // The clock is replaced for the whole process, so the earlier one is saved first and put back
    // by the destructor, even when an assertion leaves the test early.
    explicit FixedToday(int y, unsigned m, unsigned d) : saved_(util::clock()) {
        using namespace std::chrono;
        auto day = sys_days{year{y} / month{m} / d} + hours{12};
        // The day is captured by value, because the function outlives this constructor.
        util::clock() = [day] { return system_clock::time_point(day); };
    }
    ~FixedToday() { util::clock() = saved_; }

private:
    util::Clock saved_;
};

TEST(FyBounds, FinancialYearOfADate) {
    using namespace std::chrono;
    // 31 March 2024 still belongs to the year begun in April 2023, and 1 April opens the next.
    // With a March start the year ends on the last day of February, the 29th in 2024 and the 28th
    // in 2023.
    struct Case {
        util::Date d;
        int start_month;
        const char *from, *to;
    } cases[] = {
        {2024y / 3 / 31, 4, "2023-04-01", "2024-03-31"}, {2024y / 4 / 1, 4, "2024-04-01", "2025-03-31"},
        {2024y / 2 / 29, 4, "2023-04-01", "2024-03-31"}, {2024y / 12 / 31, 1, "2024-01-01", "2024-12-31"},
        {2023y / 5 / 10, 3, "2023-03-01", "2024-02-29"}, {2022y / 5 / 10, 3, "2022-03-01", "2023-02-28"},
    };
    for (const auto& c : cases) {
        auto [f, t] = fy_bounds(c.d, c.start_month);
        EXPECT_EQ(f, c.from);
        EXPECT_EQ(t, c.to);
    }
    // A start month outside the calendar is refused instead of being wrapped round to January.
    EXPECT_THROW(fy_bounds(2024y / 1 / 1, 13), std::invalid_argument);
}

TEST(Toolbox, PeriodDefaultsToTheFinancialYearSoFar) {
    ToolboxFixture fx;
    auto tb = fx.make();
    using P = std::pair<std::string, std::string>;
    // A missing or empty from becomes the start of today's financial year, and a missing or empty
    // to becomes today. Each is filled on its own: with to given as 2026-03-31, from is still
    // 2026-04-01, which lies after it.
    struct Case {
        int y;
        unsigned m, d;
        std::optional<std::string> from, to;
        P expected;
    } cases[] = {
        {2026, 12, 12, {}, {}, {"2026-04-01", "2026-12-12"}},
        {2027, 2, 15, {}, {}, {"2026-04-01", "2027-02-15"}},
        {2027, 3, 31, {}, {}, {"2026-04-01", "2027-03-31"}},
        {2027, 4, 1, {}, {}, {"2027-04-01", "2027-04-01"}},
        {2026, 12, 12, "2025-01-01", {}, {"2025-01-01", "2026-12-12"}},
        {2026, 12, 12, {}, "2026-03-31", {"2026-04-01", "2026-03-31"}},
        {2026, 12, 12, "", "", {"2026-04-01", "2026-12-12"}},
        {2026, 12, 12, "2026-02-30", "2026-13-45", {"2026-02-30", "2026-13-45"}},  // form only
    };
    for (const auto& c : cases) {
        // One toolbox serves all the cases while today changes, so today has to be read at each
        // call and not when the toolbox is made.
        FixedToday t(c.y, c.m, c.d);
        EXPECT_EQ(tb->dates(c.from, c.to), c.expected);
    }
    // The form is strict: no other separator, no missing zero, no space at either end, and no
    // digits outside ASCII.
    for (const char* bad : {"01/04/2026", "2026-4-1", " 2026-04-01", "2026-04-01 ", "२०२६-०४-०१"}) {
        try {
            tb->dates(std::string(bad), std::nullopt);
            ADD_FAILURE() << bad;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Date '") + bad + "' must be in YYYY-MM-DD format");
        }
    }
    // The from value is checked first.
    try {
        tb->dates(std::string("x"), std::string("y"));
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "Date 'x' must be in YYYY-MM-DD format");
    }
}

TEST(Toolbox, DatasetsAreNumberedPerToolbox) {
    ToolboxFixture fx;
    auto tb = fx.make();
    EXPECT_EQ(tb->dataset("a", {"x"}, {}).id, "d1");
    tb->dataset("b", {"x"}, {{1}});
    tb->dataset("c", {"x"}, {{2}});
    // The reference leads to the stored dataset and not to a copy, so the title changed through it
    // is what find_dataset returns.
    auto& d4 = tb->dataset("d", {"x"}, {{3}});
    EXPECT_EQ(d4.id, "d4");
    d4.title = "changed";
    EXPECT_EQ(tb->find_dataset("d4")->title, "changed");
    EXPECT_FALSE(tb->find_dataset("d4")->to_json().contains("chart"));
    // Numbering starts again at d1 in a new toolbox, so an id means something only within the
    // toolbox that gave it.
    EXPECT_EQ(fx.make()->dataset("e", {}, {}).id, "d1");
    tb->close();
    tb->close();  // twice is harmless
}

TEST(Toolbox, ClientTimeOutIsAtMostThirtySeconds) {
    ToolboxFixture fx;
    ToolboxSettings s;
    // The setting is capped and not replaced: 180 becomes 30, while 10 stays 10.
    s.tally_timeout = 180;
    EXPECT_EQ(fx.make(s)->client().timeout(), 30);
    s.tally_timeout = 10;
    EXPECT_EQ(fx.make(s)->client().timeout(), 10);
}

TEST(Toolbox, ResolveTakesExactThenCaselessThenAClearFuzzyWinner) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    EXPECT_EQ(tb->resolve("ledger", std::string("Cash")), "Cash");
    EXPECT_EQ(tb->resolve("ledger", std::string("cash")), "Cash");
    EXPECT_EQ(tb->resolve("ledger", std::string("Cash ")), "Cash");        // 1.0 after normalising
    EXPECT_EQ(tb->resolve("ledger", std::string("abc")), "ABC Traders");  // 0.9, clear lead
    EXPECT_EQ(tb->resolve("item", std::string("widgets")), "Widget");     // a single candidate
    // 'hdfc' scores 0.9 against two ledgers, so neither leads and the name is refused. The message
    // offers five of the six ledgers with their scores. The copy has no cost centres, so that list
    // ends empty after "Similar: ".
    struct Refusal {
        const char* kind;
        std::optional<std::string> name;
        const char* message;
    } refusals[] = {
        {"ledger", std::nullopt, "ledger name is required"},
        {"group", std::string(""), "group name is required"},
        {"ledger", std::string("hdfc"),
         "No exact ledger named 'hdfc' found. Similar: HDFC Bank (0.9); HDFC Bank OD A/c (0.9); Cash (0.25); "
         "ABC Traders (0.133); Rent (0.0)"},
        {"cost_centre", std::string("north"), "No exact cost_centre named 'north' found. Similar: "},
    };
    for (const auto& r : refusals) {
        try {
            tb->resolve(r.kind, r.name);
            ADD_FAILURE() << r.message;
        } catch (const ToolError& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }
}

TEST(Toolbox, ResolveNeedsALeadOfEightHundredths) {
    // 0.952 against 0.917: the best is good but does not lead by 0.08.
    ToolboxFixture fx(R"J(INSERT INTO ledgers (name) VALUES ('Shah Trader'), ('Shah Traders');)J");
    auto tb = fx.make();
    EXPECT_THROW(tb->resolve("ledger", std::string("shah trade")), ToolError);
    // Equality without regard to case is tried before any scoring, so the close rival 'Shah
    // Trader' does not matter here.
    EXPECT_EQ(tb->resolve("ledger", std::string("shah traders")), "Shah Traders");
}

TEST(Toolbox, FindNamesAddsGroupAndBalanceForLedgers) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    Json r = tb->run("find_names", {{"kind", "ledger"}, {"text", "abc"}});
    ASSERT_FALSE(r.empty());
    // Comparing the dumped text fixes the order of the keys and the balance as a decimal number,
    // 1000.0.
    EXPECT_EQ(util::dump(r[0]), R"J({"name": "ABC Traders", "match": 0.9, "group": "Sundry Debtors", "current_balance": 1000.0})J");
    Json items = tb->run("find_names", {{"kind", "item"}, {"text", "wid"}});
    // Other kinds carry just the name and the score; group and balance are extras for ledgers.
    EXPECT_EQ(util::dump(items), R"J([{"name": "Widget", "match": 0.85}])J");
    // Empty text is not refused here, unlike in resolve: all five groups come back with a score of
    // 0. 'indirect' leads although it was inserted last, so equal scores do not follow the order
    // of insertion.
    Json empty = tb->find_names("group", std::string(""));
    ASSERT_EQ(empty.size(), 5u);
    EXPECT_EQ(empty[0]["name"], "indirect");
    EXPECT_EQ(empty[0]["match"], 0.0);
    try {
        tb->run("find_names", {{"kind", "party"}, {"text", "x"}});
        ADD_FAILURE();
    } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "kind: ledger | group | item | stock_group | voucher_type | cost_centre | cost_category");
    }
}

TEST(Toolbox, DataInfoReportsTheCopyAndTheCurrentYear) {
    // Both today and current_fy are taken from the clock, so it must be fixed for the whole answer
    // to be compared as text.
    FixedToday t(2026, 12, 12);
    ToolboxFixture fx(kBooks);
    Json d = fx.make()->run("data_info", Json::object());
    // Meta keys the copy lacks, such as books_from, come back as empty strings, and voucher_count
    // stays the text it is stored as. The five groups give four primary groups, sorted, since two
    // of them share Current Assets. current_fy is the full year up to 31 March, not cut off at
    // today.
    EXPECT_EQ(util::dump(d),
              R"J({"company": "Demo Co", "data_from": "2024-04-01", "data_to": "2025-03-31", "voucher_count": "1234", )J"
              R"J("last_sync": "2026-12-12 09:30:00", "books_from": "", "sync_start": "", "open_on": "", )J"
              R"J("today": "2026-12-12", "current_fy": ["2026-04-01", "2027-03-31"], )J"
              R"J("voucher_types": [{"name": "Sales", "base_type": "Sales"}, {"name": "Receipt", "base_type": "Receipt"}], )J"
              R"J("primary_groups": ["Bank Accounts", "Current Assets", "Indirect Expenses", "Sales Accounts"]})J");
    // A copy with the schema but no rows still answers, with empty values in place of an error.
    ToolboxFixture empty;
    Json e = empty.make()->data_info();
    EXPECT_EQ(e["company"], "");
    EXPECT_TRUE(e["voucher_types"].empty());
}

TEST(Toolbox, NativeReportRequestsAndSuggestions) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    // The report key is accepted in lower case and comes back in capitals.
    Json r = tb->run("open_tally_report", {{"report", "daybook"}});
    EXPECT_EQ(util::dump(r), R"J({"ok": true, "will_open": {"report": "DAYBOOK", "tally_report": "Day Book", )J"
                             R"J("description": "Day Book (all vouchers)", "explicit": true}})J");
    // A suggestion never replaces an explicit request, and is not even checked.
    tb->suggest_tally("NOSUCH", Json::object());
    EXPECT_EQ(tb->tally_action->report, "DAYBOOK");

    auto tb2 = fx.make();
    // A suggestion has its names resolved as a request does: "cash" becomes "Cash" and "sundry
    // debtors" takes the spelling of the books.
    tb2->suggest_tally("LEDGER", {{"ledger", "cash"}, {"group", "sundry debtors"}});
    EXPECT_EQ(util::dump(tb2->tally_action->to_json()),
              R"J({"report": "LEDGER", "tally_report": "Ledger Vouchers", "description": "Account of one ledger/party )J"
              R"J((vouchers + running balance)", "explicit": false, "ledger": "Cash", "group": "Sundry Debtors"})J");
    // Among suggestions the latest wins, as long as nothing explicit was asked for.
    tb2->suggest_tally("TRIALBALANCE", Json::object());
    EXPECT_EQ(tb2->tally_action->report, "TRIALBALANCE");
    // An explicit request replaces the suggestion, and the empty to_date is left out of the action
    // altogether.
    tb2->run("open_tally_report", {{"report", "BALANCESHEET"}, {"from_date", "2024-04-01"}, {"to_date", ""}});
    EXPECT_EQ(util::dump(tb2->tally_action->to_json()),
              R"J({"report": "BALANCESHEET", "tally_report": "Balance Sheet", "description": "Balance Sheet", )J"
              R"J("explicit": true, "from_date": "2024-04-01"})J");

    // An empty ledger counts as missing. Case is forgiven in a report key but a leading space is
    // not, so " LEDGER" gets the list of valid keys.
    struct Refusal {
        Json input;
        std::string message;
    } refusals[] = {
        {{{"report", "LEDGER"}}, "LEDGER report needs 'ledger'"},
        {{{"report", "LEDGER"}, {"ledger", ""}}, "LEDGER report needs 'ledger'"},
        {{{"report", "VOUCHERREGISTER"}}, "VOUCHERREGISTER report needs 'voucher_type'"},
        {{{"report", "GROUPSUMMARY"}, {"group", "zzqq"}}, "No exact group named 'zzqq' found. Similar: "},
        {{{"report", " LEDGER"}, {"ledger", "Cash"}},
         "report must be one of: LEDGER, LEDGEROUTSTANDING, GROUPSUMMARY, GROUPVOUCHERS, GROUPOUTSTANDING, "
         "BILLSRECEIVABLE, BILLSPAYABLE, STOCKITEM, STOCKGROUP, STOCKSUMMARY, BALANCESHEET, PROFITLOSS, TRIALBALANCE, "
         "DAYBOOK, VOUCHERREGISTER"},
        // Dates that travel to Tally must have the ISO form.
        {{{"report", "DAYBOOK"}, {"from_date", "1-4-2024</SVFROMDATE>"}},
         "Date '1-4-2024</SVFROMDATE>' must be in YYYY-MM-DD format"},
    };
    for (const auto& f : refusals) {
        try {
            tb2->run("open_tally_report", f.input);
            ADD_FAILURE() << f.message;
        } catch (const ToolError& e) {
            // Only the start of the message is compared, since the refusal for 'zzqq' goes on with
            // a list of similar groups.
            EXPECT_EQ(std::string(e.what()).rfind(f.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(tb2->tally_action->report, "BALANCESHEET");  // unchanged by a refusal
    }
}

TEST(Toolbox, DispatchBindsArgumentsByName) {
    ToolboxFixture fx(kBooks);
    auto tb = fx.make();
    // Toolbox helpers are no tools even when their arguments are wrong: the name is checked before
    // the arguments are bound.
    EXPECT_THROW(tb->run("resolve", {{"kind", "ledger"}}), NotATool);
    EXPECT_THROW(tb->run("_dataset", Json::object()), NotATool);
    EXPECT_THROW(tb->run("find_names", {{"kind", "ledger"}}), ToolArgumentError);           // text left out
    // No dataset d1 exists in this toolbox, yet the error is about the arguments, so binding fails
    // before the tool looks for its data.
    EXPECT_THROW(tb->run("present", {{"dataset_id", "d1"}, {"colour", "red"}}), ToolArgumentError);
    EXPECT_THROW(tb->run("ledger_statement", {{"from_date", "2024-04-01"}}), ToolArgumentError);
    // A value of the wrong type is refused and not converted, so 42 never becomes the text of a
    // query.
    EXPECT_THROW(tb->run("run_sql", {{"sql", 42}}), ToolArgumentError);
    EXPECT_THROW(tb->run("present", {{"dataset_id", "d1"}, {"y", "amount"}}), ToolArgumentError);
    // Defaults fill what is left out.
    Json p = tb->run("run_sql", {{"sql", "SELECT 1 AS one"}});
    EXPECT_EQ(p["title"], "Query result");
    EXPECT_EQ(tb->run("alerts", Json::object())["title"], "Alerts");
    EXPECT_THROW(tb->run("alerts", {{"day", "2024-04-01"}}), ToolArgumentError);
}

}  // namespace
}  // namespace zandrel::tools

namespace zandrel::tools {
namespace {

// A toolbox takes the read connection and names the last one of the same copy
// left, and reads the names again when the masters changed: by the sync's
// count of master writes, or (a copy without it) by any change at all; a copy
// made anew at the same path is opened anew.
TEST(Toolbox, KeptNamesServeTheNextQuestionUntilTheMastersChange) {
    ToolboxFixture fx(kBooks);
    // Writes through a connection of its own that closes on return, as a change made from outside
    // any toolbox.
    auto write = [&](const std::string& sql) {
        auto con = store::connect_path(fx.path(), false);
        con.exec(sql);
        store::commit(con);
    };
    // The temporary toolbox is gone at the end of the statement, which leaves its connection and
    // names for the one made next.
    EXPECT_EQ(fx.make()->resolve("ledger", std::string("cash")), "Cash");
    // No count of master writes: any change makes the names read again.
    write("INSERT INTO ledgers (name) VALUES ('Cartage')");
    EXPECT_EQ(fx.make()->resolve("ledger", std::string("cartage")), "Cartage");
    // With the count: a change elsewhere keeps them, a master write renews them.
    write("INSERT INTO meta VALUES ('masters_written', '1')");
    EXPECT_EQ(fx.make()->resolve("ledger", std::string("cartage")), "Cartage");
    write("UPDATE meta SET value = 'x' WHERE key = 'last_sync'");
    // The six ledgers of kBooks and 'Cartage' make seven; the changed last_sync is no master write
    // and leaves the names as they were.
    EXPECT_EQ(fx.make()->names("ledger").size(), 7u);
    // The new ledger and the raised count are committed together. With the count left at 1 the
    // kept names would still be taken as current and 'Octroi' would not be among them.
    write("INSERT INTO ledgers (name) VALUES ('Octroi'); UPDATE meta SET value = '2' WHERE key = 'masters_written'");
    EXPECT_EQ(fx.make()->resolve("ledger", std::string("octroi")), "Octroi");

    // Two toolboxes at once each have a connection of their own.
    {
        auto a = fx.make();
        auto b = fx.make();
        // A kept connection serves one toolbox at a time, so the second toolbox alive gets
        // another.
        EXPECT_NE(a->con().handle(), b->con().handle());
        EXPECT_EQ(b->resolve("ledger", std::string("rent")), "Rent");
    }
    // The copy removed and made again: nothing of the old file is used.
    std::filesystem::remove(fx.path());
    // The write-ahead log and shared memory files belong to the old database and must go with it,
    // or SQLite could find the old log beside the new file.
    std::filesystem::remove(fx.path().string() + "-wal");
    std::filesystem::remove(fx.path().string() + "-shm");
    store::create_database(fx.path());
    write("INSERT INTO ledgers (name) VALUES ('Freight')");
    auto fresh = fx.make();
    EXPECT_EQ(fresh->names("ledger"), std::vector<std::string>{"Freight"});
}

}  // namespace
}  // namespace zandrel::tools

namespace zandrel::tools {
namespace {

// The guids of a set, sorted, to compare two sets whole.
std::vector<std::string> guids_of(const util::StringSet& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size(); ++i) out.emplace_back(s.text(i));
    // Sorting frees the comparison from the order in which the set holds its entries.
    std::sort(out.begin(), out.end());
    return out;
}

// A warm-up leaves the posted set, the names and a read connection for the
// first question, which then reads nothing of them again; after the vouchers
// change it gives the new set; toolboxes asking at once read the set once;
// a warm-up that finds no copy fails alone.
TEST(Toolbox, WarmUpFillsWhatTheFirstQuestionWouldBuild) {
    // g3 is cancelled and g4 optional, so the posted set is g1 and g2.
    ToolboxFixture fx(std::string(kBooks) + R"SQL(
INSERT INTO meta VALUES ('vouchers_written', '1'), ('masters_written', '1');
INSERT INTO vouchers (guid, date, vtype, cancelled, optional) VALUES ('g1', '2024-05-01', 'Sales', 0, 0),
  ('g2', '2024-05-02', 'Sales', 0, 0), ('g3', '2024-05-03', 'Sales', 1, 0), ('g4', '2024-05-04', 'Sales', 0, 1);
)SQL");
    auto write = [&](const std::string& sql) {
        auto con = store::connect_path(fx.path(), false);
        con.exec(sql);
        store::commit(con);
    };
    // Kept data is shared by all tests in the process, so it is dropped to make the warm-up start
    // from nothing.
    Toolbox::drop_kept();
    Toolbox::warm_up(fx.path());
    // Read after the warm-up, this is the starting value for the checks below; the counter is
    // never compared with a fixed number because earlier tests may have raised it.
    const std::size_t built = Toolbox::posted_builds();
    {
        auto tb = fx.make();
        EXPECT_EQ(guids_of(tb->posted_guids()), (std::vector<std::string>{"g1", "g2"}));
        // An unchanged counter shows that the set came from the warm-up and was not read again.
        EXPECT_EQ(Toolbox::posted_builds(), built);
        auto con = store::connect_path(fx.path(), true);
        // The kept set is checked against one read straight from the copy by the store.
        EXPECT_EQ(guids_of(tb->posted_guids()), guids_of(store::posted_guids(con)));
        EXPECT_EQ(tb->resolve("ledger", std::string("hdfc bank")), "HDFC Bank");
    }

    // A voucher cancelled and one added, as a sync writes them.
    write("UPDATE vouchers SET cancelled=1 WHERE guid='g2'; INSERT INTO vouchers (guid, cancelled, optional) "
          "VALUES ('g5', 0, 0); UPDATE meta SET value='2' WHERE key='vouchers_written'");
    Toolbox::warm_up(fx.path());
    // The raised vouchers_written count makes the kept set out of date, so this warm-up builds
    // exactly one more.
    EXPECT_EQ(Toolbox::posted_builds(), built + 1);
    {
        auto tb = fx.make();
        EXPECT_EQ(guids_of(tb->posted_guids()), (std::vector<std::string>{"g1", "g5"}));
        EXPECT_EQ(Toolbox::posted_builds(), built + 1);
    }

    // Several questions at once after a change: one read, one set.
    write("UPDATE meta SET value='3' WHERE key='vouchers_written'");
    {
        // The boxes are declared outside the threads and outlive them, so the set pointers
        // gathered from them are still valid when compared.
        std::vector<std::unique_ptr<Toolbox>> boxes;
        for (int i = 0; i < 4; ++i) boxes.push_back(fx.make());
        // Sized before the threads start, so each writes to a slot of its own without a lock and
        // nothing is moved in memory.
        std::vector<const util::StringSet*> seen(boxes.size());
        std::vector<std::thread> ts;
        for (std::size_t i = 0; i < boxes.size(); ++i)
            ts.emplace_back([&, i] { seen[i] = &boxes[i]->posted_guids(); });
        // Joining comes before the checks, since until then a slot may still be empty or being
        // written.
        for (auto& t : ts) t.join();
        EXPECT_EQ(Toolbox::posted_builds(), built + 2);
        // The addresses are compared and not the contents: all four toolboxes must share one set.
        for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    }

    // No copy: the warm-up fails, and nothing else does.
    EXPECT_ANY_THROW(Toolbox::warm_up(fx.path().parent_path() / "missing.db"));
    // A failed warm-up must not leave a new, empty database behind at the missing path.
    EXPECT_FALSE(std::filesystem::exists(fx.path().parent_path() / "missing.db"));
    Toolbox::drop_kept();
    auto tb = fx.make();
    EXPECT_EQ(guids_of(tb->posted_guids()), (std::vector<std::string>{"g1", "g5"}));
}

// Whether this process holds a file descriptor on the file or its side files.
bool held_open(const std::filesystem::path& file) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can close between the listing and the reading of its link; the error code
        // lets the loop skip it instead of throwing.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        // Matching the start of the path also catches the "-wal" and "-shm" files, and a removed
        // file, whose link target Linux shows with " (deleted)" at the end.
        if (!ec && target.rfind(file.string(), 0) == 0) return true;
    }
    return false;
}

// A removed company's copy: dropping it forgets its connection (and so lets
// go of the file), names and posted set, and nothing of another copy; a
// question still open then keeps nothing once the file is gone; a copy made
// anew under the same name is read afresh.
TEST(Toolbox, DroppingOneCopyForgetsAllOfItAndNothingElse) {
    const std::string counted = std::string(kBooks) + R"SQL(
INSERT INTO meta VALUES ('vouchers_written', '1'), ('masters_written', '1');
INSERT INTO vouchers (guid, date, vtype, cancelled, optional) VALUES ('g1', '2024-05-01', 'Sales', 0, 0);
)SQL";
    // The two copies hold the same rows and the same counts, so they can be told apart by path
    // alone.
    ToolboxFixture gone(counted), other(counted);
    Toolbox::drop_kept();
    for (const auto* fx : {&gone, &other}) {
        Toolbox::warm_up(fx->path());
        EXPECT_TRUE(Toolbox::keeps(fx->path()));
    }
    EXPECT_TRUE(held_open(gone.path()));
    Toolbox::drop_kept(gone.path());
    EXPECT_FALSE(Toolbox::keeps(gone.path()));
    EXPECT_FALSE(held_open(gone.path()));
    EXPECT_TRUE(Toolbox::keeps(other.path()));
    EXPECT_TRUE(held_open(other.path()));

    {
        // This toolbox stays open while its copy is dropped and deleted, as when a company is
        // removed in the middle of a question.
        auto asking = gone.make();
        EXPECT_EQ(guids_of(asking->posted_guids()), std::vector<std::string>{"g1"});
        EXPECT_EQ(asking->resolve("ledger", std::string("cash")), "Cash");
        Toolbox::drop_kept(gone.path());
        for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(gone.path().string() + side);
    }
    // Checked after the toolbox has closed, the moment at which it would otherwise have left its
    // connection, names and set for the next one.
    EXPECT_FALSE(Toolbox::keeps(gone.path()));
    EXPECT_FALSE(held_open(gone.path()));

    store::create_database(gone.path());
    {
        auto con = store::connect_path(gone.path(), false);
        // The new copy carries the same counts of '1' as the old one, so the counts cannot show
        // that the file changed. Getting 'Freight' and g9 below proves that nothing was carried
        // over by path and count.
        con.exec(R"SQL(
INSERT INTO meta VALUES ('vouchers_written', '1'), ('masters_written', '1');
INSERT INTO ledgers (name) VALUES ('Freight');
INSERT INTO vouchers (guid, date, vtype, cancelled, optional) VALUES ('g9', '2024-06-01', 'Sales', 0, 0);
)SQL");
        store::commit(con);
    }
    auto fresh = gone.make();
    EXPECT_EQ(fresh->names("ledger"), std::vector<std::string>{"Freight"});
    EXPECT_EQ(guids_of(fresh->posted_guids()), std::vector<std::string>{"g9"});
    Toolbox::drop_kept();
}

}  // namespace
}  // namespace zandrel::tools
