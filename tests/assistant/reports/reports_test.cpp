// Every report on the hand-made companies of fixture.cpp, against figures
// worked out by hand. Rows are compared as JSON text, so an integer 0 and a
// real 0.0 are told apart as the model would see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "fixture.hpp"
#include "support/tempdir.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "store/db.hpp"
#include "util/sqlite.hpp"

namespace {

using namespace zandrel;
using namespace zandrel::tools;
using zandrel::testing::TempDir;

// Sets today's local date for the length of a test.
class FixedToday {
public:
    // Swaps the clock behind `util::clock()` for one that stands still at noon of the given local
    // day. Month and day are passed as people write them, so `FixedToday(2024, 4, 30)` is 30 April
    // 2024. The object must be alive before the report is called, because a date left out is
    // worked out from the clock during the call.
    explicit FixedToday(int y, int m, int d) : saved_(util::clock()) {
        std::tm tm{};
        // `std::tm` counts years from 1900 and months from 0, while the day of the month starts at
        // 1. For 2024, 4, 30 the fields become 124, 3 and 30.
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        // Noon is far from both ends of the day, so an hour gained or lost through summer time
        // cannot move the moment to a neighbouring date.
        tm.tm_hour = 12;
        // A negative value makes `mktime` find out for itself whether summer time holds on that
        // day. A plain 0 would claim standard time and could shift the hour.
        tm.tm_isdst = -1;
        auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        // `util::clock()` gives access to the process-wide clock itself, so this assignment
        // reaches all code that asks for the time. The lambda copies `at`, since the local
        // variable is gone once the constructor returns.
        util::clock() = [at] { return at; };
    }
    // Putting the clock back in the destructor also covers a test that ends early through a failed
    // `ASSERT` or an exception. Without it the tests run afterwards in the same process would go
    // on seeing the fixed day.
    ~FixedToday() { util::clock() = saved_; }

private:
    // The clock found at construction. With two nested objects each one restores what it found, so
    // they have to be destroyed in reverse order, as scopes do.
    util::Clock saved_;
};

// Shares three databases between the tests of this suite, because building them for each test
// would repeat the same work. The price is that a test must leave the databases and the directory
// as it found them: one that needs changed data works on a copy, and one that adds a file removes
// it again. Toolboxes are not shared, so the datasets and the suggestion kept in one cannot leak
// into another test.
class Reports : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, and `TearDownTestSuite` once
    // after the last. The file names used here must match those that `open` picks from the company
    // name.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        zandrel::testing::make_fixture_co(*dir_ / "fixture.db");
        zandrel::testing::make_cd_co(*dir_ / "cd.db");
        zandrel::testing::make_gp_co(*dir_ / "gp.db");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Opens a new toolbox on the database of the given company. Two names are tested for, and
    // whatever else is passed ends at `cd.db`, so a new company needs its own branch here as well
    // as a file in `SetUpTestSuite`. The data directory is the shared temporary one, which is
    // where the test of the saved settled date puts its `cd_settled.json`.
    std::unique_ptr<Toolbox> open(const std::string& company) {
        ToolboxSettings s;
        s.data_dir = dir_->path();
        s.preview_rows = 40;
        return std::make_unique<Toolbox>(s, company,
                                         *dir_ / (company == zandrel::testing::kFixtureCo ? "fixture.db"
                                                  : company == zandrel::testing::kGpCo    ? "gp.db"
                                                                                   : "cd.db"));
    }

    // Static because the suite-level set-up and tear-down are static functions, and a pointer so
    // that the directory is made and given up at those two moments rather than during the
    // program's static initialisation.
    static TempDir* dir_;
};
TempDir* Reports::dir_ = nullptr;

// One row of a table-driven test: a call of a report and what it must leave behind. `run` returns
// only the preview; `check_case` uses the id in it to find the full dataset, so the expected rows
// are the whole table and not an excerpt.
struct Case {
    const char* label;
    // Takes the toolbox as an argument rather than capturing one, which lets the same case run
    // against several databases. `outstanding_cases` relies on this: its list is used once on the
    // shared file and once on a warmed copy.
    std::function<DatasetPreview(Toolbox&)> run;
    const char* title;
    const char* columns;  // JSON list, or nullptr to skip
    const char* rows;     // JSON list of lists
};

// Parses the expected text and writes it out again with the same function that writes the actual
// rows. Line breaks and spacing in the raw strings therefore do not count, while 0 and 0.0 stay
// different, since the parser keeps integers and reals apart.
std::string canon(const char* json_text) { return util::dump(Json::parse(json_text)); }

// Runs one case and compares title, columns and rows of the dataset it stored. It returns void
// because the fatal GoogleTest macros leave the function with a bare `return`. That return ends
// only this case, so `run_cases` still goes on to the next one, and the trace puts the label into
// each failure message.
void check_case(Toolbox& tb, const Case& c) {
    SCOPED_TRACE(c.label);
    DatasetPreview p;
    try {
        p = c.run(tb);
    } catch (const std::exception& e) {
        // An exception is turned into a failure of this case. Left to fly, it would end the whole
        // test and hide the results of the cases after it.
        FAIL() << "threw: " << e.what();
    }
    // The record is found through the toolbox and not deleted here, so it is used only while `tb`
    // is alive. The null check has to be fatal because the lines below read through the pointer.
    DatasetRecord* ds = tb.find_dataset(p.at("dataset_id").get<std::string>());
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->title, c.title);
    // Cases that repeat a report with the same layout pass nullptr, which keeps the column list in
    // one place per layout.
    if (c.columns) {
        EXPECT_EQ(util::dump(Json(ds->columns)), canon(c.columns));
    }
    Json rows = Json::array();
    // The rows are gathered into one array and compared as a single text, so a wrong order, a
    // missing row and a surplus row fail just as a wrong figure does.
    for (auto& r : ds->rows) rows.push_back(Json(r));
    EXPECT_EQ(util::dump(rows), canon(c.rows));
}

// Gives each case a toolbox of its own, so that no case can pass thanks to a dataset made by an
// earlier one. The opener comes in as a function because `open` is a protected member of
// `Reports`: the lambda written inside the test body may call it, this free function may not.
void run_cases(Reports* self, std::function<std::unique_ptr<Toolbox>()> open, const std::vector<Case>& cases) {
    (void)self;
    for (auto& c : cases) {
        auto tb = open();
        check_case(*tb, c);
    }
}

// Turns the outcome of a call into text, so that a refusal can be checked with one `EXPECT_EQ`. A
// `ToolError` gives its bare message. Another exception gets a prefix, so even the right words in
// the wrong exception type do not match, and a call that succeeds gives "no error".
std::string tool_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const ToolError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// A copy of the store's schema at `path` holding what `sql` writes, in one
// transaction.
void make_copy(const std::filesystem::path& path, const std::string& sql) {
    // The schema has to exist before the connection is used for the inserts. Each connection in
    // this file that writes is opened with false as its second argument; the one opened with true
    // is only read from, as the source of a `VACUUM INTO`.
    store::create_database(path);
    auto con = store::connect_path(path, false);
    // With an explicit transaction SQLite writes to disk once, at the commit, instead of once per
    // statement. If a statement in `sql` fails and throws, the commit is not reached.
    store::begin(con);
    con.exec(sql);
    store::commit(con);
}

// First and last day of the year used by most cases. Being `const char*`, the two go unchanged
// into parameters that take optional text and into the JSON arguments of `tb.run`.
const char* FY_F = "2024-04-01";
const char* FY_T = "2025-03-31";

// ---- ledger statement ---------------------------------------------------------

TEST_F(Reports, LedgerStatement) {
    // The balance is a running sum: 1000 + 11800 = 12800, less 5000 = 7800, less 1180 = 6620 for
    // the first party. Opening and closing are rows of their own, and the side a line does not use
    // is an integer 0. In the cash statement the journal J/1 credits 1000 against Rent 700 and a
    // discount of 300, so Rent is the name shown. With the start after the end no line falls in
    // the period, and Beta's opening takes in everything before 1 July: 5000 + 2360 - 500 = 6860.
    run_cases(this, [&] { return open(zandrel::testing::kFixtureCo); },
              {
                  {"party with an opening from an earlier sale, a cancelled sale left out",
                   [](Toolbox& tb) { return ledger_statement(tb, "Alpha Traders", "2024-04-01", "2024-06-30"); },
                   "Ledger: Alpha Traders (2024-04-01 to 2024-06-30)",
                   R"j(["date","voucher_type","voucher_no","particulars","narration","debit","credit","balance_dr_plus"])j",
                   R"j([["2024-04-01","","","Opening Balance","",0,0,1000.0],
                       ["2024-04-01","Sales","S/1","Sales","",11800.0,0,12800.0],
                       ["2024-04-10","Receipt","R/1","Cash","",0,5000.0,7800.0],
                       ["2024-05-25","Credit Note","CN/1","Sales","",0,1180.0,6620.0],
                       ["2024-06-30","","","Closing Balance","",0,0,6620.0]])j"},
                  {"name typed in lower case; a journal shows its largest other ledger",
                   [](Toolbox& tb) { return ledger_statement(tb, "cash", FY_F, FY_T); },
                   "Ledger: Cash (2024-04-01 to 2025-03-31)", nullptr,
                   R"j([["2024-04-01","","","Opening Balance","",0,0,10000.0],
                       ["2024-04-10","Receipt","R/1","Alpha Traders","",5000.0,0,15000.0],
                       ["2024-06-10","Journal","J/1","Rent","",0,1000.0,14000.0],
                       ["2024-06-15","Counter Sale","CS/1","Sales","",1000.0,0,15000.0],
                       ["2024-06-20","Receipt","R/2","Beta Stores","",500.0,0,15500.0],
                       ["2025-03-31","","","Closing Balance","",0,0,15500.0]])j"},
                  {"narration carried; a line on the last day is a row",
                   [](Toolbox& tb) { return ledger_statement(tb, "Rent", "2024-05-01", "2024-05-05"); },
                   "Ledger: Rent (2024-05-01 to 2024-05-05)", nullptr,
                   R"j([["2024-05-01","","","Opening Balance","",0,0,0],
                       ["2024-05-05","Payment","PY/1","HDFC Bank","May rent",2000.0,0,2000.0],
                       ["2024-05-05","","","Closing Balance","",0,0,2000.0]])j"},
                  {"no lines: opening and closing only",
                   [](Toolbox& tb) { return ledger_statement(tb, "Zeta Dormant", FY_F, FY_T); },
                   "Ledger: Zeta Dormant (2024-04-01 to 2025-03-31)", nullptr,
                   R"j([["2024-04-01","","","Opening Balance","",0,0,0],
                       ["2025-03-31","","","Closing Balance","",0,0,0]])j"},
                  {"start after end: closing equals opening",
                   [](Toolbox& tb) { return ledger_statement(tb, "Beta Stores", "2024-07-01", "2024-06-01"); },
                   "Ledger: Beta Stores (2024-07-01 to 2024-06-01)", nullptr,
                   R"j([["2024-07-01","","","Opening Balance","",0,0,6860.0],
                       ["2024-06-01","","","Closing Balance","",0,0,6860.0]])j"},
              });
}

// A successful call comes first so that there is a suggestion to look at and one stored dataset to
// count. The refused calls after it must then leave that count alone.
TEST_F(Reports, LedgerStatementSuggestsTallyAndRefusesBadInput) {
    auto tb = open(zandrel::testing::kFixtureCo);
    ledger_statement(*tb, "Alpha Traders", "2024-04-01", "2024-06-30");
    // Fatal, because the next lines read through `tally_action` and an empty one must not be
    // dereferenced.
    ASSERT_TRUE(tb->tally_action);
    EXPECT_EQ(tb->tally_action->report, "LEDGER");
    EXPECT_EQ(tb->tally_action->ledger.value_or(""), "Alpha Traders");
    EXPECT_EQ(tb->tally_action->to_date.value_or(""), "2024-06-30");

    // The start date is refused although the end is left out, and the message quotes the text
    // exactly as it was given. The empty ledger name below is refused with its own message rather
    // than looked up.
    EXPECT_EQ(tool_error([&] { ledger_statement(*tb, "Alpha Traders", "01/04/2024", std::nullopt); }),
              "Date '01/04/2024' must be in YYYY-MM-DD format");
    EXPECT_EQ(tool_error([&] { ledger_statement(*tb, "", std::nullopt, std::nullopt); }), "ledger name is required");
    // Still the one dataset of the first call: input is refused before anything is stored.
    EXPECT_EQ(tb->datasets.size(), 1u);
}

// The particulars of a line are its voucher's other ledger with the largest
// amount: of two equal ones the voucher's earlier line (not the first name in
// order), a line without an amount only when nothing else has one.
TEST(ReportsParticulars, LargestOtherLineEarlierOnEqualAmounts) {
    // The ties need vouchers the shared companies do not have, so this test builds a small
    // database of its own and does not use the `Reports` suite.
    TempDir dir;
    const auto path = dir / "ties.db";
    // Three journals with Rent on one side. J/1 has two other lines of -300, J/2 has a line
    // without an amount in front of one of -100, and J/3 has nothing but lines without an amount
    // on the other side. The order of the inserted lines matters, since the expected names depend
    // on which line comes first in its voucher.
    make_copy(path,
        "INSERT INTO ledgers(name,parent,primary_group,nature,opening,state,credit_days,credit_limit,is_billwise)"
        " VALUES ('Rent','Indirect Expenses','Indirect Expenses','Expense',0,'',0,0,0),"
        " ('Cash','Cash-in-Hand','Current Assets','Asset',0,'',0,0,0);"
        "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,"
        "cancelled,optional,amount) VALUES"
        " ('j1',1,1,'2024-07-01','Journal','Journal','J/1','','','',0,0,600),"
        " ('j2',2,2,'2024-07-02','Journal','Journal','J/2','','','',0,0,100),"
        " ('j3',3,3,'2024-07-03','Journal','Journal','J/3','','','',0,0,100);"
        "INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) VALUES"
        " ('j1','2024-07-01','Journal','Journal','J/1','','Rent',600),"
        " ('j1','2024-07-01','Journal','Journal','J/1','','Zeta Traders',-300),"
        " ('j1','2024-07-01','Journal','Journal','J/1','','Alpha Traders',-300),"
        " ('j2','2024-07-02','Journal','Journal','J/2','','Rent',100),"
        " ('j2','2024-07-02','Journal','Journal','J/2','','Suspense',NULL),"
        " ('j2','2024-07-02','Journal','Journal','J/2','','Cash',-100),"
        " ('j3','2024-07-03','Journal','Journal','J/3','','Rent',100),"
        " ('j3','2024-07-03','Journal','Journal','J/3','','Suspense',NULL),"
        " ('j3','2024-07-03','Journal','Journal','J/3','','Round Off',NULL);");
    ToolboxSettings s;
    s.data_dir = dir.path();
    Toolbox tb(s, "Ties Co", path);
    auto p = ledger_statement(tb, "Rent", "2024-07-01", "2024-07-31");
    DatasetRecord* ds = tb.find_dataset(p.at("dataset_id").get<std::string>());
    ASSERT_NE(ds, nullptr);
    // Opening, three journals, closing. The length is checked fatally because the next lines index
    // rows 1 to 3; column 3 is the particulars.
    ASSERT_EQ(ds->rows.size(), 5u);
    // Zeta comes before Alpha in the voucher but after it in the alphabet, so a tie settled by
    // name would fail here.
    EXPECT_EQ(ds->rows[1][3], "Zeta Traders");
    // Suspense stands earlier in J/2 but has no amount, so Cash with -100 goes first.
    EXPECT_EQ(ds->rows[2][3], "Cash");
    // Neither other line of J/3 has an amount, and again the earlier one gives the name.
    EXPECT_EQ(ds->rows[3][3], "Suspense");
}

// The statements of `ledgers` over `periods` on the copy at `path`, drawn
// before any warm-up and again after one, in the same order; nothing is
// kept afterwards.
std::pair<std::vector<std::string>, std::vector<std::string>> statements_cold_and_warm(
    const std::filesystem::path& path, const std::string& company, const std::vector<const char*>& ledgers,
    const std::vector<std::pair<std::string, std::string>>& periods) {
    // Draws the same statements twice and returns both lists for the caller to compare entry by
    // entry. The outer loop runs over the ledgers and the inner one over the periods, so with 8
    // periods the statement at index 9 belongs to the second ledger and the second period.
    ToolboxSettings s;
    s.data_dir = path.parent_path();
    // Opens a new toolbox on each run, so the second run can meet what the warm-up kept. The rows
    // are stored as JSON text, which makes the later comparison exact to the last digit and
    // sensitive to integer against real.
    auto statements = [&] {
        std::vector<std::string> out;
        Toolbox tb(s, company, path);
        for (const char* ledger : ledgers)
            for (const auto& [f, t] : periods) {
                auto p = ledger_statement(tb, ledger, f, t);
                out.push_back(Json(tb.find_dataset(p.at("dataset_id").get<std::string>())->rows).dump());
            }
        return out;
    };
    // What a warm-up keeps belongs to the class and not to one toolbox, so an earlier test may
    // have left something. Clearing it first makes the first list come from the database lines
    // alone.
    Toolbox::drop_kept();
    auto cold = statements();
    Toolbox::warm_up(path);
    {
        // Shows that the warm-up took effect. If nothing had been kept, the second list would be
        // drawn the same way as the first, and the comparison would pass without testing anything.
        // The checks are `EXPECT` because `ASSERT` cannot be used in a function that returns a
        // value.
        Toolbox tb(s, company, path);
        EXPECT_NE(tb.ledger_months(), nullptr);
        EXPECT_NE(tb.particulars(), nullptr);
    }
    auto warm = statements();
    // Leaves the process as it was found, since the kept data would otherwise outlive the caller's
    // temporary directory. A caller that wants the warm state afterwards has to warm up again.
    Toolbox::drop_kept();
    return {std::move(cold), std::move(warm)};
}

// The warm-up's month sums must give every statement exactly what walking
// its lines gives: dates short of a day or odd in form, a line in a cancelled
// or optional voucher, a line without an amount, periods starting mid-month,
// on a month's first day, before every line and after every line.
TEST(ReportsStatementMonths, WarmedMonthsGiveTheSameStatements) {
    // Built so that a sum per month and a walk over the lines could differ: the dates sit on the
    // edges of months, the amounts have two decimals, and a few vouchers are cancelled, optional
    // or lack an amount. Both ways must still give the same text for each statement.
    TempDir dir;
    const auto path = dir / "months.db";
    // Holds everything up to the vouchers, while `lines` below collects the ledger entries of the
    // same vouchers. Two strings are needed because one loop fills both, and each must end up as
    // one unbroken INSERT statement. Rent opens at 1250.5, so an opening balance has to be carried
    // into the sums as well.
    std::string sql =
        "INSERT INTO meta(key, value) VALUES ('vouchers_written', '3');"
        "INSERT INTO ledgers(name,parent,primary_group,nature,opening,state,credit_days,credit_limit,is_billwise)"
        " VALUES ('Rent','Indirect Expenses','Indirect Expenses','Expense',1250.5,'',0,0,0),"
        " ('Cash','Cash-in-Hand','Current Assets','Asset',0,'',0,0,0);"
        "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,"
        "cancelled,optional,amount) VALUES";
    // The list is in text order. "2024-05" sorts after "2024-04-30" and before "2024-05-01", while
    // "2024-1" sorts after "2024-07-01", because its sixth character 1 is greater than 0. These
    // two have no day part, so code that cuts a date into month and day must not lose or misplace
    // them.
    const char* dates[] = {"2024-03-31", "2024-04-01", "2024-04-15", "2024-04-30", "2024-05",  "2024-05-01",
                           "2024-05-17", "2024-06-02", "2024-06-30", "2024-07-01", "2024-1",   "2025-01-09"};
    std::string lines = "INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) VALUES";
    // Counts vouchers across both loops, 12 dates with 3 vouchers each, so it runs from 0 to 35.
    // The guid, the voucher number, the amount and the choice of special cases are all derived
    // from it.
    int n = 0;
    for (const char* d : dates)
        for (int k = 0; k < 3; ++k, ++n) {
            const std::string g = "'v" + std::to_string(n) + "'";
            // Whole part and two decimals are built as text, so SQLite parses the digits itself.
            // For n = 12 the whole part is 100 + 444 = 544 and the decimals are 2 and 5, giving
            // 544.25.
            const std::string amount = std::to_string(100 + n * 37) + "." + std::to_string(n % 10) + std::to_string(n % 7);
            // The remainders choose the special vouchers: 5, 16 and 27 are cancelled, 7, 20 and 33
            // are optional. The comma goes in front of each tuple but the first, so the list needs
            // no trimming at its end.
            sql += std::string(n ? "," : "") + " (" + g + "," + std::to_string(n + 1) + "," + std::to_string(n + 1) + ",'" + d +
                   "','Payment','Payment','P/" + std::to_string(n) + "','','','',"  + (n % 11 == 5 ? "1" : "0") + "," +
                   (n % 13 == 7 ? "1" : "0") + "," + amount + ")";
            // Two lines per voucher, Rent with the amount and Cash with its negative. For n = 3
            // and n = 20 the Rent line holds NULL while the Cash line keeps its figure, so voucher
            // 20 is both optional and without an amount on Rent.
            lines += std::string(n ? "," : "") + " (" + g + ",'" + d + "','Payment','Payment','P/" + std::to_string(n) +
                     "','','Rent'," + (n % 17 == 3 ? std::string("NULL") : amount) + "), (" + g + ",'" + d +
                     "','Payment','Payment','P/" + std::to_string(n) + "','','Cash',-" + amount + ")";
        }
    // The semicolon between the parts ends the voucher INSERT. Both lists are complete only after
    // the loop, which is why the database is made here and not earlier.
    make_copy(path, sql + ";" + lines + ";");

    ToolboxSettings s;
    s.data_dir = dir.path();
    // Eight periods for two ledgers make 16 statements. The sixth period ends on 2024-03-31, the
    // date of the earliest lines; the seventh starts after the latest one, so all lines count
    // towards its opening; and the last is a single day.
    const std::vector<std::pair<std::string, std::string>> periods = {
        {"2024-04-01", "2025-03-31"}, {"2024-04-16", "2024-06-30"}, {"2024-05-01", "2024-05-31"},
        {"2024-05-02", "2024-07-31"}, {"2024-07-01", "2025-03-31"}, {"2023-04-01", "2024-03-31"},
        {"2025-04-01", "2026-03-31"}, {"2024-06-30", "2024-06-30"}};
    const auto [walked, summed] = statements_cold_and_warm(path, "Months Co", {"Rent", "Cash"}, periods);
    // Fatal because the loop below uses one index for both lists.
    ASSERT_EQ(walked.size(), summed.size());
    for (std::size_t i = 0; i < walked.size(); ++i) EXPECT_EQ(walked[i], summed[i]) << "statement " << i;
    // A change of the vouchers leaves the months behind.
    {
        auto con = store::connect_path(path, false);
        con.exec("UPDATE meta SET value = '4' WHERE key = 'vouchers_written'");
    }
    Toolbox tb(s, "Months Co", path);
    EXPECT_EQ(tb.ledger_months(), nullptr);
}

// The warm-up's particulars must name what the statement's own lookup names,
// line for line: equal amounts either way (the earlier line wins), lines
// without an amount (after every line with one), the statement's ledger as
// the largest line or twice in a voucher, a line without a ledger, amounts
// kept as text or as whole numbers, a voucher of one ledger only, a voucher
// whose lines are apart in the table, cancelled and optional vouchers, and
// vouchers on one day with one number (their order is the lookup's too).
TEST(ReportsStatementParticulars, WarmedPicksNameWhatTheLookupNames) {
    // Each small letter is one voucher with a special mix of lines. The test has two halves: first
    // the names found with and without the warm-up are compared with each other, then the names
    // for Rent are compared with a list written by hand.
    TempDir dir;
    const auto path = dir / "picks.db";
    // One ledger entry in short form; its date and voucher number are looked up from the voucher
    // when the SQL is built.
    struct Line {
        const char* guid;
        const char* ledger;  // nullptr: no ledger
        // Goes into the statement without added quotes. This is how one field can carry a real
        // number, NULL, a quoted text or a CAST, and it also means that a value must be valid SQL
        // by itself.
        const char* amount;  // SQL text of the value
    };
    // The order of the entries is the order in the table, and it decides ties. In voucher a both
    // Zeta and Alpha have 300, so Zeta wins. In f the line of 900 has no ledger and cannot give a
    // name, so Cash with 250 does. In h the amounts -60 and -60.0 count as equal, which again
    // leaves the earlier line, Cash. The lines of j and k are interleaved so that a voucher cannot
    // be taken for one unbroken run of rows.
    const std::vector<Line> lines = {
        {"a", "Rent", "600"}, {"a", "Zeta", "-300"}, {"a", "Alpha", "-300"},          // equal amounts
        {"b", "Rent", "100"}, {"b", "Suspense", "NULL"}, {"b", "Cash", "-100"},      // no amount below any
        {"c", "Rent", "100"}, {"c", "Suspense", "NULL"}, {"c", "Round Off", "NULL"}, // only lines without one
        {"d", "Cash", "-900"}, {"d", "Rent", "500"}, {"d", "Rent", "400"},           // the ledger twice, not largest
        {"e", "Rent", "-700"}, {"e", "Cash", "350"}, {"e", "Bank", "350.0"},         // the ledger largest
        {"f", "Rent", "250"}, {"f", nullptr, "-900"}, {"f", "Cash", "-250"},         // a line without a ledger
        {"g", "Rent", "80"}, {"g", "Cash", "'-95 text'"}, {"g", "Bank", "-20"},      // an amount kept as text
        {"h", "Rent", "80"}, {"h", "Cash", "CAST(-60 AS INTEGER)"}, {"h", "Bank", "-60.0"},  // a whole number
        {"i", "Rent", "50"}, {"i", "Rent", "-50"},                                   // one ledger only
        {"j", "Rent", "300"}, {"k", "Cash", "-40"}, {"j", "Bank", "-300"}, {"k", "Rent", "40"},  // apart
        {"j", "Cash", "300"},
        {"x", "Rent", "999"}, {"x", "Cash", "-999"},                                 // cancelled
        {"y", "Rent", "888"}, {"y", "Bank", "-888"},                                 // optional
        {"s1", "Rent", "10"}, {"s1", "Cash", "-10"}, {"s2", "Rent", "-20"}, {"s2", "Bank", "20"},  // one day, one number
    };
    std::string sql =
        "INSERT INTO meta(key, value) VALUES ('vouchers_written', '1');"
        "INSERT INTO ledgers(name,parent,primary_group,nature,opening,state,credit_days,credit_limit,is_billwise)"
        " VALUES ('Rent','Indirect Expenses','Indirect Expenses','Expense',125,'',0,0,0),"
        " ('Cash','Cash-in-Hand','Current Assets','Asset',0,'',0,0,0),"
        " ('Bank','Bank Accounts','Current Assets','Asset',0,'',0,0,0),"
        " ('Zeta','Sundry Creditors','Current Liabilities','Liability',0,'',0,0,0),"
        " ('Alpha','Sundry Creditors','Current Liabilities','Liability',0,'',0,0,0),"
        " ('Suspense','Suspense A/c','Suspense A/c','Liability',0,'',0,0,0),"
        " ('Round Off','Indirect Expenses','Indirect Expenses','Expense',0,'',0,0,0);"
        "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,"
        "cancelled,optional,amount) VALUES";
    // The position in this list gives the master id and, for all but s1 and s2, the day in July.
    // It must hold each guid used in `lines`, since the entries take their date and number from
    // the voucher row.
    const std::vector<std::string> guids = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "x", "y", "s1", "s2"};
    for (std::size_t n = 0; n < guids.size(); ++n) {
        const std::string& g = guids[n];
        // Only s1 and s2 begin with an s. They share the date 2024-08-01 and the number 7, so date
        // and number alone cannot tell them apart in a statement.
        const bool same_day = g[0] == 's';
        // Index 0 gives 2024-07-01 and index 8 gives 2024-07-09, both with a padding zero; index 9
        // gives 2024-07-10. Without the padding the dates would not be in ISO form and would sort
        // wrongly as text.
        const std::string date = same_day ? "2024-08-01" : "2024-07-" + std::string(n < 9 ? "0" : "") + std::to_string(n + 1);
        // The narration is the letter n followed by the guid, for instance "ns1". It appears in
        // the statement rows and serves further down as the key that ties a row to its voucher.
        // The voucher s2 is a Receipt while the others are Journals, so the two vouchers of the
        // shared day also differ in type.
        sql += std::string(n ? "," : "") + " ('" + g + "'," + std::to_string(n + 1) + "," + std::to_string(n + 1) + ",'" +
               date + "','" + (g == "s2" ? "Receipt" : "Journal") + "','Journal','" + (same_day ? "7" : g) + "','','n" +
               g + "',''," + (g == "x" ? "1" : "0") + "," + (g == "y" ? "1" : "0") + ",0)";
    }
    sql += ";INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) VALUES";
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const Line& l = lines[n];
        // Date and number are read from the voucher row by subqueries, so the vouchers have to be
        // inserted first; the statements stand in that order in `sql`. A nullptr ledger becomes an
        // unquoted NULL, which is a different thing from a ledger named by empty text.
        sql += std::string(n ? "," : "") + " ('" + l.guid + "',(SELECT date FROM vouchers WHERE guid='" + l.guid +
               "'),'Journal','Journal',(SELECT vno FROM vouchers WHERE guid='" + l.guid + "'),''," +
               (l.ledger ? "'" + std::string(l.ledger) + "'" : std::string("NULL")) + "," + l.amount + ")";
    }
    make_copy(path, sql + ";");

    ToolboxSettings s;
    s.data_dir = dir.path();
    // Five ledgers over three periods give 15 statements. The second period runs from voucher d to
    // voucher x and so begins and ends in the middle of the data, and the third is the single day
    // shared by s1 and s2.
    const auto [looked_up, picked] = statements_cold_and_warm(
        path, "Picks Co", {"Rent", "Cash", "Bank", "Zeta", "Suspense"},
        {{"2024-04-01", "2025-03-31"}, {"2024-07-04", "2024-07-12"}, {"2024-08-01", "2024-08-01"}});
    // Fatal for the sake of the shared index in the next loop.
    ASSERT_EQ(looked_up.size(), picked.size());
    for (std::size_t i = 0; i < looked_up.size(); ++i) EXPECT_EQ(looked_up[i], picked[i]) << "statement " << i;
    // What the lookup names, so that both paths cannot be wrong alike.
    const std::map<std::string, std::string> rent = {{"na", "Zeta"},  {"nb", "Cash"}, {"nc", "Suspense"},
                                                     {"nd", "Cash"},  {"ne", "Cash"}, {"nf", "Cash"},
                                                     {"ng", "Cash"},  {"nh", "Cash"}, {"ni", ""},
                                                     {"nj", "Bank"},  {"nk", "Cash"}, {"ns1", "Cash"},
                                                     {"ns2", "Bank"}};
    // Needed again because `statements_cold_and_warm` dropped what it had warmed. The hand-written
    // names are thus checked on the warmed path; the comparison above carries the result over to
    // the plain lookup.
    Toolbox::warm_up(path);
    Toolbox tb(s, "Picks Co", path);
    auto p = ledger_statement(tb, "Rent", "2024-04-01", "2025-03-31");
    // A reference into the dataset held by `tb`, so the toolbox has to stay alive for the whole
    // loop.
    const auto& rows = tb.find_dataset(p.at("dataset_id").get<std::string>())->rows;
    std::size_t named = 0;
    for (const auto& r : rows) {
        auto it = rent.find(r[4].get<std::string>());
        // Passes over rows whose narration is not in the list, such as the opening and closing
        // rows, whose narration is empty.
        if (it == rent.end()) continue;
        EXPECT_EQ(r[3], it->second) << r[4];
        ++named;
    }
    // Guards against a loop that skips everything. Thirteen vouchers are in the list, and the
    // second Rent lines of d and i bring the count to 15.
    EXPECT_EQ(named, 15u);  // vouchers d and i have two lines of the ledger each
    // The kept data refers to a database in a temporary directory and must not be met by later
    // tests.
    Toolbox::drop_kept();
}

// ---- group summary ------------------------------------------------------------

TEST_F(Reports, GroupSummary) {
    // Closing is opening plus debit less credit: Alpha has 1000 + 11800 - 6180 = 6620, where 6180
    // is the receipt of 5000 and the credit note of 1180. For May alone the April lines move into
    // the opening, 1000 + 11800 - 5000 = 7800, and the closing comes out the same. A group typed
    // in lower case is shown as it is stored, and `sub_group` names the group a ledger hangs from
    // directly.
    run_cases(this, [&] { return open(zandrel::testing::kFixtureCo); },
              {
                  {"sub-groups included, zero ledger left out, largest closing first",
                   [](Toolbox& tb) { return group_summary(tb, "sundry debtors", FY_F, FY_T); },
                   "Group Summary: Sundry Debtors (2024-04-01 to 2025-03-31)",
                   R"j(["ledger","sub_group","opening","debit","credit","closing"])j",
                   R"j([["Beta Stores","Delhi Debtors",5000.0,2360.0,500.0,6860.0],
                       ["Alpha Traders","Sundry Debtors",1000.0,11800.0,6180.0,6620.0]])j"},
                  {"lines before the period move to the opening",
                   [](Toolbox& tb) { return group_summary(tb, "Sundry Debtors", "2024-05-01", "2024-05-31"); },
                   "Group Summary: Sundry Debtors (2024-05-01 to 2024-05-31)", nullptr,
                   R"j([["Beta Stores","Delhi Debtors",5000.0,2360.0,0.0,7360.0],
                       ["Alpha Traders","Sundry Debtors",7800.0,0.0,1180.0,6620.0]])j"},
                  {"expense heads",
                   [](Toolbox& tb) { return group_summary(tb, "Indirect Expenses", FY_F, FY_T); },
                   "Group Summary: Indirect Expenses (2024-04-01 to 2025-03-31)", nullptr,
                   R"j([["Rent","Indirect Expenses",0.0,2700.0,0.0,2700.0],
                       ["Discount Allowed","Indirect Expenses",0.0,300.0,0.0,300.0]])j"},
              });
}

// ---- profit and loss ------------------------------------------------------------

TEST_F(Reports, ProfitAndLoss) {
    // Income less both expense heads gives the last row: 12000 - 3000 - 4000 = 5000. Returns are
    // already inside the heads, so a period with nothing but a credit note shows income of -1000
    // and the same loss. The value of `by` is matched exactly, which is why "Group" falls through
    // to the ledger layout. With no lines at all the result is an integer 0, not 0.0.
    run_cases(this, [&] { return open(zandrel::testing::kFixtureCo); },
              {
                  {"by primary group",
                   [](Toolbox& tb) { return profit_and_loss(tb, FY_F, FY_T, "group"); },
                   "Profit & Loss (2024-04-01 to 2025-03-31)", R"j(["nature","head","amount"])j",
                   R"j([["Income","Sales Accounts",12000.0],
                       ["Expense","Indirect Expenses",3000.0],
                       ["Expense","Purchase Accounts",4000.0],
                       ["Result","Net Profit (without stock adjustment)",5000.0]])j"},
                  {"by ledger (any other by, other letter case included)",
                   [](Toolbox& tb) { return profit_and_loss(tb, FY_F, FY_T, "Group"); },
                   "Profit & Loss (2024-04-01 to 2025-03-31)", nullptr,
                   R"j([["Income","Sales",12000.0],
                       ["Expense","Discount Allowed",300.0],
                       ["Expense","Rent",2700.0],
                       ["Expense","Purchase",4000.0],
                       ["Result","Net Profit (without stock adjustment)",5000.0]])j"},
                  {"returns only: a negative income head",
                   [](Toolbox& tb) { return profit_and_loss(tb, "2024-05-21", "2024-05-31", std::nullopt); },
                   "Profit & Loss (2024-05-21 to 2024-05-31)", nullptr,
                   R"j([["Income","Sales Accounts",-1000.0],
                       ["Result","Net Profit (without stock adjustment)",-1000.0]])j"},
                  {"no income or expense lines: the result row alone",
                   [](Toolbox& tb) { return profit_and_loss(tb, "2023-01-01", "2023-01-31", std::nullopt); },
                   "Profit & Loss (2023-01-01 to 2023-01-31)", nullptr,
                   R"j([["Result","Net Profit (without stock adjustment)",0]])j"},
              });
}

// ---- trial balance --------------------------------------------------------------

TEST_F(Reports, TrialBalance) {
    // Balances run from the opening to the given day, not from the start of a year. Sales
    // therefore stand at 13000 here against 12000 in the profit and loss, the other 1000 being the
    // sale before the year. Current assets are 6620 + 6860 + 15500 + 48000 = 76980, and both sides
    // add up to 83980. The side a head does not use holds an integer 0. A `by` that is not
    // recognised is used as the heading of the first column.
    run_cases(this, [&] { return open(zandrel::testing::kFixtureCo); },
              {
                  {"by primary group at the year end",
                   [](Toolbox& tb) { return trial_balance(tb, "2025-03-31", std::nullopt); },
                   "Trial Balance as on 2025-03-31", R"j(["group","nature","debit","credit"])j",
                   R"j([["Current Assets","Asset",76980.0,0],
                       ["Indirect Expenses","Expense",3000.0,0],
                       ["Purchase Accounts","Expense",4000.0,0],
                       ["Sales Accounts","Income",0,13000.0],
                       ["Capital Account","Liability",0,65000.0],
                       ["Current Liabilities","Liability",0,5980.0]])j"},
                  {"by ledger; zero ledgers left out; lines on the date included",
                   [](Toolbox& tb) { return trial_balance(tb, "2024-04-30", "ledger"); },
                   "Trial Balance as on 2024-04-30", R"j(["ledger","nature","debit","credit"])j",
                   R"j([["Alpha Traders","Asset",7800.0,0],
                       ["Beta Stores","Asset",5000.0,0],
                       ["Cash","Asset",15000.0,0],
                       ["HDFC Bank","Asset",50000.0,0],
                       ["Purchase","Expense",5000.0,0],
                       ["Sales","Income",0,11000.0],
                       ["Capital","Liability",0,65000.0],
                       ["Gamma Supplies","Liability",0,5900.0],
                       ["Output GST","Liability",0,900.0]])j"},
                  {"a line dated exactly on the as-of day counts (the purchase of 2024-04-15)",
                   [](Toolbox& tb) { return trial_balance(tb, "2024-04-15", "ledger"); },
                   "Trial Balance as on 2024-04-15", nullptr,
                   R"j([["Alpha Traders","Asset",7800.0,0],
                       ["Beta Stores","Asset",5000.0,0],
                       ["Cash","Asset",15000.0,0],
                       ["HDFC Bank","Asset",50000.0,0],
                       ["Purchase","Expense",5000.0,0],
                       ["Sales","Income",0,11000.0],
                       ["Capital","Liability",0,65000.0],
                       ["Gamma Supplies","Liability",0,5900.0],
                       ["Output GST","Liability",0,900.0]])j"},
                  {"a by of another letter case gives ledger heads under that name",
                   [](Toolbox& tb) { return trial_balance(tb, "2024-03-31", "Group"); },
                   "Trial Balance as on 2024-03-31", R"j(["Group","nature","debit","credit"])j",
                   R"j([["Alpha Traders","Asset",1000.0,0],
                       ["Beta Stores","Asset",5000.0,0],
                       ["Cash","Asset",10000.0,0],
                       ["HDFC Bank","Asset",50000.0,0],
                       ["Sales","Income",0,1000.0],
                       ["Capital","Liability",0,65000.0]])j"},
              });
}

TEST_F(Reports, TrialBalanceDefaultsToTodayAndBalances) {
    // Must stand before the call, since the missing date is filled in from the clock. The day
    // chosen matches the by-ledger case above, so the expected figures are already known.
    FixedToday today(2024, 4, 30);
    auto tb = open(zandrel::testing::kFixtureCo);
    auto p = trial_balance(*tb, std::nullopt, "ledger");
    EXPECT_EQ(p["title"], "Trial Balance as on 2024-04-30");
    // The same nine ledgers as in the case with 2024-04-30 written out.
    EXPECT_EQ(p["row_count"], 9);
    // Debits are 7800 + 5000 + 15000 + 50000 + 5000 and credits 11000 + 65000 + 5900 + 900, both
    // 82800. Equal totals show that no ledger was dropped from one side.
    EXPECT_EQ(util::dump(p["column_totals"]), R"j({"debit": 82800.0, "credit": 82800.0})j");
    ASSERT_TRUE(tb->tally_action);
    EXPECT_EQ(tb->tally_action->report, "TRIALBALANCE");
    EXPECT_EQ(tb->tally_action->to_date.value_or(""), "2024-04-30");
}

TEST_F(Reports, TrialBalanceRefusesADateThatIsNotISO) {
    auto tb = open(zandrel::testing::kFixtureCo);
    // Each text breaks one rule: day first, slashes, a month of one digit, a day that February
    // does not have, and a leading space. The last two show that the calendar is checked and that
    // input is not trimmed.
    for (const char* bad : {"31-03-2025", "2025/03/31", "2025-3-31", "2025-02-30", " 2025-03-31"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(tool_error([&] { trial_balance(*tb, std::string(bad), std::nullopt); }),
                  std::string("Date '") + bad + "' must be in YYYY-MM-DD format");
    }
    // One toolbox serves all the attempts, so a single check at the end covers them all.
    EXPECT_TRUE(tb->datasets.empty());
}

// ---- cost-centre report -----------------------------------------------------------

TEST_F(Reports, CostCentreReport) {
    using O = OptText;
    // Profit is income less expense, 6000 - 700 = 5300 for South. The allocation of a cash line is
    // neither, so it goes into `other_dr_plus`, where a credit is negative, and it leaves the
    // profit alone. That column appears only if some row needs it, so code reading the result
    // should look columns up by name. Text filters ignore letter case, and the title shows the
    // stored spelling.
    run_cases(
        this, [&] { return open(zandrel::testing::kFixtureCo); },
        {
            {"by cost centre; an asset allocation shows as other",
             [](Toolbox& tb) { return cost_centre_report(tb, O{}, O{}, O{}, O{}, O{}, FY_F, FY_T); },
             "Cost Centre (2024-04-01 to 2025-03-31) - cost centre wise",
             R"j(["cost_centre","income","expense","profit","other_dr_plus"])j",
             R"j([["South",6000.0,700.0,5300.0,-1000.0],
                 ["North",5000.0,0.0,5000.0,0.0],
                 ["Delhi Office",0.0,2000.0,-2000.0,0.0]])j"},
            {"by parent cost centre",
             [](Toolbox& tb) {
                 // Delhi Office lies under North, so its expense of 2000 joins North's income of
                 // 5000 and gives 3000. North and South have no parent row here and stand under
                 // their own names.
                 return cost_centre_report(tb, O{}, "cost_centre_parent", O{}, O{}, O{}, FY_F, FY_T);
             },
             "Cost Centre (2024-04-01 to 2025-03-31) - cost centre parent wise", nullptr,
             R"j([["North",5000.0,2000.0,3000.0,0.0],
                 ["South",6000.0,700.0,5300.0,-1000.0]])j"},
            {"a cost centre includes its sub-centres; no other column when all other is zero",
             [](Toolbox& tb) { return cost_centre_report(tb, "north", O{}, O{}, O{}, O{}, FY_F, FY_T); },
             "Cost Centre - North (2024-04-01 to 2025-03-31) - cost centre wise",
             R"j(["cost_centre","income","expense","profit"])j",
             R"j([["North",5000.0,0.0,5000.0],["Delhi Office",0.0,2000.0,-2000.0]])j"},
            {"by month in calendar order",
             [](Toolbox& tb) { return cost_centre_report(tb, O{}, "month", O{}, O{}, O{}, FY_F, FY_T); },
             "Cost Centre (2024-04-01 to 2025-03-31) - month wise", nullptr,
             R"j([["2024-04",10000.0,0.0,10000.0,0.0],
                 ["2024-05",1000.0,2000.0,-1000.0,0.0],
                 ["2024-06",0.0,700.0,-700.0,-1000.0]])j"},
            {"single allocations under a group filter",
             [](Toolbox& tb) {
                 // Lists single allocations instead of sums, limited to ledgers of the given
                 // group. Only 700 of journal J/1 shows, since its Rent line is the one that
                 // carries an allocation within that group.
                 return cost_centre_report(tb, O{}, "voucher", O{}, O{}, "indirect expenses", FY_F, FY_T);
             },
             "Cost Centre - Indirect Expenses (2024-04-01 to 2025-03-31) - vouchers",
             R"j(["date","vtype","vno","party","ledger","cost_centre","debit","credit","narration"])j",
             R"j([["2024-05-05","Payment","PY/1","","Rent","Delhi Office",2000.0,0.0,"May rent"],
                 ["2024-06-10","Journal","J/1","","Rent","South",700.0,0.0,""]])j"},
            {"ledger wise, largest net first",
             [](Toolbox& tb) { return cost_centre_report(tb, O{}, "ledger", O{}, O{}, O{}, FY_F, FY_T); },
             "Cost Centre (2024-04-01 to 2025-03-31) - ledger wise",
             R"j(["ledger","ledger_group","nature","debit","credit","net_dr_plus"])j",
             R"j([["Sales","Sales Accounts","Income",1000.0,12000.0,-11000.0],
                 ["Rent","Indirect Expenses","Expense",2700.0,0.0,2700.0],
                 ["Cash","Cash-in-Hand","Asset",0.0,1000.0,-1000.0]])j"},
            {"category and ledger filters, empty text is no filter",
             [](Toolbox& tb) { return cost_centre_report(tb, "", O{}, "Branches", "Sales", O{}, FY_F, FY_T); },
             "Cost Centre - Branches, Sales (2024-04-01 to 2025-03-31) - cost centre wise", nullptr,
             R"j([["South",6000.0,0.0,6000.0],["North",5000.0,0.0,5000.0]])j"},
            {"nothing in the period: four columns, no rows",
             [](Toolbox& tb) {
                 // An empty period is a valid answer with headings and no rows. A company without
                 // any allocation at all is refused instead, as the next test shows.
                 return cost_centre_report(tb, O{}, O{}, O{}, O{}, O{}, "2023-01-01", "2023-12-31");
             },
             "Cost Centre (2023-01-01 to 2023-12-31) - cost centre wise",
             R"j(["cost_centre","income","expense","profit"])j", "[]"},
        });
}

TEST_F(Reports, CostCentreReportRefusals) {
    // Two refusals on two companies: an unknown `by` where cost centres exist, and a company that
    // has none.
    auto tb = open(zandrel::testing::kFixtureCo);
    EXPECT_EQ(tool_error([&] { cost_centre_report(*tb, std::nullopt, "branch", std::nullopt, std::nullopt,
                                                  std::nullopt, FY_F, FY_T); }),
              "by: cost_centre | cost_centre_parent | category | ledger_group | ledger | month | voucher");
    auto cd = open(zandrel::testing::kCdCo);
    // Called with the toolbox alone, so the refusal does not depend on a period or a filter having
    // been given.
    EXPECT_EQ(tool_error([&] { cost_centre_report(*cd); }),
              "No cost centre entries in the synced data. Either this company does not use cost centres, or the "
              "data was synced before cost centres were added - run a full sync (Sync > Full sync).");
    // The failed call must leave neither a dataset nor a suggestion behind in the toolbox it was
    // made on.
    EXPECT_TRUE(tb->datasets.empty());
    EXPECT_FALSE(tb->tally_action);
}

// ---- sales and purchase -------------------------------------------------------------

TEST_F(Reports, SalesPurchase) {
    using O = OptText;
    // Returns count with a minus in the amounts but are counted apart in the last column: Alpha
    // has 11800 - 1180 = 10620 with tax and 10000 - 1000 = 9000 without. Choosing an item, or
    // grouping by one, changes the layout to quantity, unit, value and rate. Widget then has 10 -
    // 1 = 9 pieces worth 9000, a rate of 1000. The party Cash has no state, which comes out as
    // null and not as empty text.
    run_cases(
        this, [&] { return open(zandrel::testing::kFixtureCo); },
        {
            {"sales by party, returns subtracted, cancelled and optional left out",
             [](Toolbox& tb) { return sales_purchase(tb, "sales", FY_F, FY_T, O{}, O{}, O{}, std::nullopt); },
             "Sales by party (2024-04-01 to 2025-03-31)",
             R"j(["party","invoice_value_incl_tax","taxable_value","sales_vouchers","return_vouchers"])j",
             R"j([["Alpha Traders",10620.0,9000.0,1,1],
                 ["Beta Stores",2360.0,2000.0,1,0],
                 ["Cash",1000.0,1000.0,1,0]])j"},
            {"by month in calendar order",
             [](Toolbox& tb) { return sales_purchase(tb, "sales", FY_F, FY_T, "month", O{}, O{}, std::nullopt); },
             "Sales by month (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["2024-04",11800.0,10000.0,1,0],["2024-05",1180.0,1000.0,1,1],["2024-06",1000.0,1000.0,1,0]])j"},
            {"by voucher type: a user-made sales type counts as a sale",
             [](Toolbox& tb) {
                 // The credit note is a row of its own here, with negative amounts, 0 sales and 1
                 // return. The three rows add up to 14160 + 1000 - 1180 = 13980, the same sum as
                 // by party.
                 return sales_purchase(tb, "sales", FY_F, FY_T, "voucher_type", O{}, O{}, std::nullopt);
             },
             "Sales by voucher type (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Sales",14160.0,12000.0,2,0],["Counter Sale",1000.0,1000.0,1,0],["Credit Note",-1180.0,-1000.0,0,1]])j"},
            {"by state of the party ledger",
             [](Toolbox& tb) { return sales_purchase(tb, "sales", FY_F, FY_T, "state", O{}, O{}, std::nullopt); },
             "Sales by state (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Gujarat",10620.0,9000.0,1,1],["Delhi",2360.0,2000.0,1,0],[null,1000.0,1000.0,1,0]])j"},
            {"purchases net of debit notes",
             [](Toolbox& tb) { return sales_purchase(tb, "purchase", FY_F, FY_T, O{}, O{}, O{}, std::nullopt); },
             "Purchase by party (2024-04-01 to 2025-03-31)",
             R"j(["party","invoice_value_incl_tax","taxable_value","purchase_vouchers","return_vouchers"])j",
             R"j([["Gamma Supplies",4720.0,4000.0,1,1]])j"},
            {"item analysis",
             [](Toolbox& tb) { return sales_purchase(tb, "sales", FY_F, FY_T, "item", O{}, O{}, std::nullopt); },
             "Sales by item (2024-04-01 to 2025-03-31)",
             R"j(["item","net_qty","unit","net_value","avg_rate","vouchers"])j",
             R"j([["Widget",9.0,"Nos",9000.0,1000.0,2],["Gadget",6.0,"Nos",3000.0,500.0,2]])j"},
            {"item analysis by stock group",
             [](Toolbox& tb) {
                 // The rate is worked out again for the group and is not an average of rates: 9
                 // and 6 pieces make 15, 9000 and 3000 make 12000, so the rate is 800. Averaging
                 // 1000 and 500 would give 750.
                 return sales_purchase(tb, "sales", FY_F, FY_T, "item_group", O{}, O{}, std::nullopt);
             },
             "Sales by item group (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Hardware",15.0,"Nos",12000.0,800.0,4]])j"},
            {"one item per party",
             [](Toolbox& tb) { return sales_purchase(tb, "sales", FY_F, FY_T, "party", O{}, "widget", std::nullopt); },
             "Sales by party (2024-04-01 to 2025-03-31) - Widget", nullptr,
             R"j([["Alpha Traders",9.0,"Nos",9000.0,1000.0,2]])j"},
            {"purchase item lines net of returns",
             [](Toolbox& tb) { return sales_purchase(tb, "purchase", FY_F, FY_T, "item", O{}, O{}, std::nullopt); },
             "Purchase by item (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Widget",16.0,"Nos",4000.0,250.0,2]])j"},
            {"party filter and top_n",
             [](Toolbox& tb) {
                 // Alpha has two vouchers in the year, S/1 and CN/1, and a limit of 1 leaves the
                 // sale. The key joins number, date and party.
                 return sales_purchase(tb, "sales", FY_F, FY_T, "voucher", "alpha traders", O{}, 1);
             },
             "Sales by voucher (2024-04-01 to 2025-03-31) - Alpha Traders", nullptr,
             R"j([["S/1 | 2024-04-01 | Alpha Traders",11800.0,10000.0,1,0]])j"},
            {"top_n keeps the largest",
             [](Toolbox& tb) { return sales_purchase(tb, "sales", FY_F, FY_T, O{}, O{}, O{}, 2); },
             "Sales by party (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Alpha Traders",10620.0,9000.0,1,1],["Beta Stores",2360.0,2000.0,1,0]])j"},
            {"top_n given with a fraction is cut toward zero",
             [](Toolbox& tb) {
                 // Goes through `tb.run` with JSON arguments, because a direct call takes a whole
                 // number and could not carry 2.7. The result must equal that of the case before,
                 // with a limit of 2.
                 return tb.run("sales_purchase", {{"kind", "sales"}, {"from_date", FY_F}, {"to_date", FY_T}, {"top_n", 2.7}});
             },
             "Sales by party (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Alpha Traders",10620.0,9000.0,1,1],["Beta Stores",2360.0,2000.0,1,0]])j"},
        });
}

TEST_F(Reports, SalesPurchaseNoteTotalsAndSuggestion) {
    auto tb = open(zandrel::testing::kFixtureCo);
    // Grouping by item is chosen because it has columns that must not be added up. Quantity and
    // rate are missing from the totals below, while value and voucher count are there: 9000 + 3000
    // and 2 + 2.
    auto p = sales_purchase(*tb, "sales", FY_F, FY_T, "item", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p["note"], "Credit Note (returns) have been subtracted");
    EXPECT_EQ(util::dump(p["column_totals"]), R"j({"net_value": 12000.0, "vouchers": 4})j");
    ASSERT_TRUE(tb->tally_action);
    EXPECT_EQ(tb->tally_action->report, "VOUCHERREGISTER");
    EXPECT_EQ(tb->tally_action->voucher_type.value_or(""), "Sales");
}

// ---- outstanding ----------------------------------------------------------------------

std::vector<Case> outstanding_cases() {
    using O = OptText;
    // The list is built by a function so that two tests can run it, once on the plain database and
    // once on the lines kept by a warm-up. Age counts from the bill date and overdue days from the
    // due date. On 2024-06-30 bill S/1 is 90 days old, which is still the 61 to 90 bucket, and 60
    // days overdue. Its pending amount is 11800 - 5000 - 1180 = 5620. An advance is a negative
    // bill, so Beta totals 5000 + 2360 - 500 = 6860. Untouched buckets hold an integer 0.
    return {
            {"receivable ageing: buckets, an advance, sub-group debtors",
             [](Toolbox& tb) { return outstanding(tb, O{}, O{}, "2024-06-30", false, false); },
             "Receivable outstanding (ageing as on 2024-06-30)",
             R"j(["party","total_pending","0_30_days","31_60_days","61_90_days","above_90_days","oldest_bill_days"])j",
             R"j([["Beta Stores",6860.0,-500.0,2360.0,0,5000.0,121],
                 ["Alpha Traders",6620.0,0,0,5620.0,1000.0,102]])j"},
            {"bill-wise, by party then bill date",
             [](Toolbox& tb) { return outstanding(tb, "receivable", O{}, "2024-06-30", true, false); },
             "Receivable bills",
             R"j(["party","bill_no","bill_date","due_date","age_days","overdue_days","pending"])j",
             R"j([["Alpha Traders","S/0","2024-03-20","2024-03-20",102,102,1000.0],
                 ["Alpha Traders","S/1","2024-04-01","2024-05-01",90,60,5620.0],
                 ["Beta Stores","OB/1","2024-03-01","2024-03-31",121,91,5000.0],
                 ["Beta Stores","S/2","2024-05-20","2024-05-20",41,41,2360.0],
                 ["Beta Stores","ADV/1","2024-06-20","2024-06-20",10,10,-500.0]])j"},
            {"overdue only, as of a past day: the credit note after it is not yet taken off, later bills not there",
             [](Toolbox& tb) { return outstanding(tb, "receivable", O{}, "2024-05-15", true, true); },
             "Receivable bills", nullptr,
             R"j([["Alpha Traders","S/0","2024-03-20","2024-03-20",56,56,1000.0],
                 ["Alpha Traders","S/1","2024-04-01","2024-05-01",44,14,6800.0],
                 ["Beta Stores","OB/1","2024-03-01","2024-03-31",75,45,5000.0]])j"},
            {"a due date on the as-of date is not overdue; the advance after it is not there",
             [](Toolbox& tb) { return outstanding(tb, "receivable", "Beta Stores", "2024-05-20", false, false); },
             "Receivable bills - Beta Stores", nullptr,
             R"j([["Beta Stores","OB/1","2024-03-01","2024-03-31",80,50,5000.0],
                 ["Beta Stores","S/2","2024-05-20","2024-05-20",0,0,2360.0]])j"},
            {"a bill paid later was open that day, whole",
             [](Toolbox& tb) { return outstanding(tb, "receivable", "Alpha Traders", "2024-04-05", false, false); },
             "Receivable bills - Alpha Traders", nullptr,
             R"j([["Alpha Traders","S/0","2024-03-20","2024-03-20",16,16,1000.0],
                 ["Alpha Traders","S/1","2024-04-01","2024-05-01",4,0,11800.0]])j"},
            {"before any bill of the party: no bills, not today's balance",
             [](Toolbox& tb) { return outstanding(tb, "receivable", "Alpha Traders", "2024-03-19", false, false); },
             "Receivable bills - Alpha Traders", nullptr, "[]"},
            {"ageing bounds: 29 and 60 days",
             [](Toolbox& tb) { return outstanding(tb, O{}, O{}, "2024-04-30", false, false); },
             "Receivable outstanding (ageing as on 2024-04-30)", nullptr,
             R"j([["Alpha Traders",7800.0,6800.0,1000.0,0,0,41],["Beta Stores",5000.0,0,5000.0,0,0,60]])j"},
            {"ageing bounds: 30 and 61 days",
             [](Toolbox& tb) { return outstanding(tb, O{}, O{}, "2024-05-01", false, false); },
             "Receivable outstanding (ageing as on 2024-05-01)", nullptr,
             R"j([["Alpha Traders",7800.0,6800.0,1000.0,0,0,42],["Beta Stores",5000.0,0,0,5000.0,0,61]])j"},
            {"ageing bounds: 31 days",
             [](Toolbox& tb) { return outstanding(tb, O{}, O{}, "2024-05-02", false, false); },
             "Receivable outstanding (ageing as on 2024-05-02)", nullptr,
             R"j([["Alpha Traders",7800.0,0,7800.0,0,0,43],["Beta Stores",5000.0,0,0,5000.0,0,62]])j"},
            {"payable turns the sign round; the debit note of the day after is not yet taken off",
             [](Toolbox& tb) { return outstanding(tb, "payable", O{}, "2024-06-30", false, false); },
             "Payable outstanding (ageing as on 2024-06-30)", nullptr,
             R"j([["Gamma Supplies",5900.0,0,0,5900.0,0,76]])j"},
            {"payable once the debit note is in",
             [](Toolbox& tb) { return outstanding(tb, "payable", O{}, "2024-07-01", false, false); },
             "Payable outstanding (ageing as on 2024-07-01)", nullptr,
             R"j([["Gamma Supplies",4720.0,0,0,4720.0,0,77]])j"},
            {"a debtor asked as payable shows negative pending",
             [](Toolbox& tb) { return outstanding(tb, "payable", "alpha traders", "2024-06-30", false, false); },
             "Payable bills - Alpha Traders", nullptr,
             R"j([["Alpha Traders","S/0","2024-03-20","2024-03-20",102,102,-1000.0],
                 ["Alpha Traders","S/1","2024-04-01","2024-05-01",90,60,-5620.0]])j"},
    };
}

TEST_F(Reports, Outstanding) {
    // Uses the shared database as it was built, without a warm-up in this test.
    run_cases(this, [&] { return open(zandrel::testing::kFixtureCo); }, outstanding_cases());
}

// After the warm-up the bills come from the lines it kept: the same answers,
// and an opening bill changed since (the masters, which leave the vouchers'
// count alone) still shows.
TEST_F(Reports, OutstandingFromTheWarmUpsBillLines) {
    // Works on a copy because the test writes to the database further down, and the other tests of
    // the suite count on `fixture.db` staying as it is.
    const auto path = *dir_ / "warm.db";
    // `VACUUM INTO` refuses a target that already has content, so a file left by an earlier run in
    // the same directory is removed first.
    std::filesystem::remove(path);
    // Writes a complete and consistent copy without changing the source, so the source can be
    // opened with true. The path is placed between single quotes in the SQL and so must not
    // contain one.
    store::connect_path(*dir_ / "fixture.db", true).exec("VACUUM INTO '" + path.string() + "'");
    {
        // The block closes the writing connection before the warm-up reads the file. Each database
        // that is warmed in these tests has a value for `vouchers_written` in its meta table by
        // then.
        auto con = store::connect_path(path, false);
        store::set_meta(con, "vouchers_written", "1");
        store::commit(con);
    }
    ToolboxSettings s;
    s.data_dir = dir_->path();
    s.preview_rows = 40;
    // Clears what earlier tests may have kept, so the lines used below come from this warm-up.
    Toolbox::drop_kept();
    Toolbox::warm_up(path);
    for (const auto& c : outstanding_cases()) {
        Toolbox tb(s, zandrel::testing::kFixtureCo, path);
        // Shows for each case that the kept lines are really there. Without this the cases could
        // pass by reading the database, which the plain test already covers.
        ASSERT_NE(tb.bill_lines(), nullptr);
        check_case(tb, c);
    }
    {
        auto con = store::connect_path(path, false);
        // Changes an opening bill but leaves `vouchers_written` as it is, so the kept lines remain
        // in use. OB/1 has to go from 5000 to 5250 all the same, which holds only if opening bills
        // are read afresh and not taken from the warm-up.
        con.exec("UPDATE opening_bills SET amount = amount + 250 WHERE bill_name = 'OB/1'");
    }
    // Returns the rows together with whether kept lines were available, so that one comparison
    // covers the figures and the path by which they were found. Each call opens its own toolbox
    // and so sees the state of that moment.
    auto rows = [&] {
        Toolbox tb(s, zandrel::testing::kFixtureCo, path);
        auto p = outstanding(tb, "receivable", std::string("Beta Stores"), std::string("2024-05-20"), false, false);
        Json out = Json::array();
        for (auto& r : tb.find_dataset(p.at("dataset_id").get<std::string>())->rows) out.push_back(Json(r));
        return std::make_pair(util::dump(out), tb.bill_lines() != nullptr);
    };
    const auto [warm, kept] = rows();
    EXPECT_TRUE(kept);
    EXPECT_EQ(warm, canon(R"j([["Beta Stores","OB/1","2024-03-01","2024-03-31",80,50,5250.0],
                               ["Beta Stores","S/2","2024-05-20","2024-05-20",0,0,2360.0]])j"));
    // With the kept lines gone the same question is answered from the database. The rows must be
    // equal and the flag false, which shows that both paths agree after the change as well.
    Toolbox::drop_kept();
    EXPECT_EQ(rows(), std::make_pair(warm, false));
}

TEST_F(Reports, OutstandingAsOfTodayIsOutstandingNow) {
    // Fixes the clock on the very date passed below, so that a date left out and a date written
    // out mean the same day.
    FixedToday today(2025, 3, 31);
    for (const char* kind : {"receivable", "payable"}) {
        SCOPED_TRACE(kind);
        auto tb = open(zandrel::testing::kFixtureCo);
        // Asks for the bill-wise rows with everything else equal. Comparing two live answers
        // instead of fixed figures keeps the test about one thing only: naming today must not
        // change anything.
        auto rows_of = [&](const OptText& as_of) {
            auto p = outstanding(*tb, std::string(kind), std::nullopt, as_of, true, false);
            Json rows = Json::array();
            for (auto& r : tb->find_dataset(p.at("dataset_id").get<std::string>())->rows) rows.push_back(Json(r));
            return util::dump(rows);
        };
        EXPECT_EQ(rows_of(std::string("2025-03-31")), rows_of(std::nullopt));
    }
}

TEST_F(Reports, OutstandingFallsBackToPartyBalances) {
    using O = OptText;
    // With no bills to list, the report gives a balance for each party. Balances of 0.5 or less
    // either way are left out, while -2500 stays and sorts after the positive ones. For a past day
    // the balance is built from the lines: Kappa has 10000 + 2000 - 5000 = 7000 on 11 May, 6500
    // after the credit note of 500, and -2500 once 9000 comes in on 15 July. The columns differ
    // from the ageing layout, so a caller cannot assume one fixed set.
    run_cases(this, [&] { return open(zandrel::testing::kCdCo); },
              {
                  {"today's receivable balances over 0.5, largest first",
                   [](Toolbox& tb) { return outstanding(tb, O{}, O{}, O{}, false, false); },
                   "Receivable (party balances)", R"j(["party","group","balance"])j",
                   R"j([["Mu Mart","Sundry Debtors",2000.0],["Kappa Retail","Sundry Debtors",-2500.0]])j"},
                  // As of a day: the opening balance and the lines up to that
                  // day, not today's balance.
                  {"as of a day, the credit note of the next day not yet taken off",
                   [](Toolbox& tb) { return outstanding(tb, O{}, O{}, "2024-05-11", false, false); },
                   "Receivable (party balances)", R"j(["party","group","balance"])j",
                   R"j([["Rho Rate","Sundry Debtors",10000.0],["Kappa Retail","Sundry Debtors",7000.0],
                       ["Mu Mart","Sundry Debtors",2000.0],["Psi Advance","Sundry Debtors",2000.0],
                       ["Omega Opening","Sundry Debtors",30.0]])j"},
                  {"as of a day, that day's receipt counted",
                   [](Toolbox& tb) { return outstanding(tb, O{}, "Kappa Retail", "2024-07-15", false, false); },
                   "Receivable (party balances)", nullptr, R"j([["Kappa Retail","Sundry Debtors",-2500.0]])j"},
                  {"as of the day before that receipt",
                   [](Toolbox& tb) { return outstanding(tb, O{}, "Kappa Retail", "2024-07-14", false, false); },
                   "Receivable (party balances)", nullptr, R"j([["Kappa Retail","Sundry Debtors",6500.0]])j"},
                  {"payable",
                   [](Toolbox& tb) { return outstanding(tb, "payable", O{}, O{}, true, false); },
                   "Payable (party balances)", nullptr, R"j([["Creditor One","Sundry Creditors",750.0]])j"},
                  {"a party whose balance is 0.5 or less",
                   [](Toolbox& tb) { return outstanding(tb, O{}, "Nu Tiny", O{}, false, false); },
                   "Receivable (party balances)", nullptr, "[]"},
              });
    // A separate toolbox for the note, the totals and the suggestion, which `check_case` does not
    // look at.
    auto tb = open(zandrel::testing::kCdCo);
    auto p = outstanding(*tb, std::nullopt, std::nullopt, std::nullopt, false, false);
    EXPECT_EQ(p["note"], "Bill-wise data not found (bill-wise off in Tally?), so ledger balance is shown");
    // The fallback gives no column totals at all, and the empty object is what the caller sees.
    EXPECT_EQ(util::dump(p["column_totals"]), "{}");
    EXPECT_EQ(tb->tally_action->report, "BILLSRECEIVABLE");
}

TEST_F(Reports, OutstandingRefusesABadAsOfDate) {
    auto tb = open(zandrel::testing::kFixtureCo);
    // Day first, a 31 June that does not exist, and a word. The last one shows that relative dates
    // are not understood here.
    for (const char* bad : {"30-06-2024", "2024-06-31", "today"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(tool_error([&] { outstanding(*tb, std::nullopt, std::nullopt, std::string(bad), false, false); }),
                  std::string("Date '") + bad + "' must be in YYYY-MM-DD format");
    }
    EXPECT_TRUE(tb->datasets.empty());
}

// ---- stock summary ----------------------------------------------------------------------

TEST_F(Reports, StockSummary) {
    using O = OptText;
    // The period governs only the inward and outward quantities. Limiting it to April changes
    // Widget from 21 and 14 to 20 and 10, while the closing stays at 16 pieces, 16 x 346.15 =
    // 5538.4. An item without closing figures shows null, which sorts after a real 0.0. Item and
    // group filters both have to match, so Widget within Tools gives no row and no error.
    run_cases(
        this, [&] { return open(zandrel::testing::kFixtureCo); },
        {
            {"every item, largest closing value first, missing value last",
             [](Toolbox& tb) { return stock_summary(tb, O{}, O{}, FY_F, FY_T); },
             "Stock Summary (inward/outward 2024-04-01 to 2025-03-31; closing = latest in Tally)",
             R"j(["item","group","unit","inward_qty","outward_qty","closing_qty","closing_rate","closing_value"])j",
             R"j([["Widget","Hardware","Nos",21.0,14.0,16.0,346.15,5538.4],
                 ["Gadget","Hardware","Nos",0.0,6.0,4.0,300.0,1200.0],
                 ["Bolt","Small Hardware","Nos",0.0,0.0,8.0,12.5,100.0],
                 ["Gizmo","Tools","Nos",0.0,0.0,0.0,50.0,0.0],
                 ["Freebie","Tools","Nos",0.0,0.0,null,null,null]])j"},
            {"a stock group takes in the items of its sub-groups",
             [](Toolbox& tb) { return stock_summary(tb, O{}, "hardware", "2024-04-01", "2024-04-30"); },
             "Stock Summary (inward/outward 2024-04-01 to 2024-04-30; closing = latest in Tally)", nullptr,
             R"j([["Widget","Hardware","Nos",20.0,10.0,16.0,346.15,5538.4],
                 ["Gadget","Hardware","Nos",0.0,0.0,4.0,300.0,1200.0],
                 ["Bolt","Small Hardware","Nos",0.0,0.0,8.0,12.5,100.0]])j"},
            {"a sub-group alone",
             [](Toolbox& tb) { return stock_summary(tb, O{}, "Small Hardware", FY_F, FY_T); },
             "Stock Summary (inward/outward 2024-04-01 to 2025-03-31; closing = latest in Tally)", nullptr,
             R"j([["Bolt","Small Hardware","Nos",0.0,0.0,8.0,12.5,100.0]])j"},
            {"an item outside the given group gives no row",
             [](Toolbox& tb) { return stock_summary(tb, "widget", "Tools", FY_F, FY_T); },
             "Stock Summary (inward/outward 2024-04-01 to 2025-03-31; closing = latest in Tally)", nullptr, "[]"},
        });
    auto tb = open(zandrel::testing::kFixtureCo);
    auto p = stock_summary(*tb, "widget", "Tools", FY_F, FY_T);
    // The suggestion follows from the item being named in the call, and it is there although the
    // table came out empty.
    EXPECT_EQ(tb->tally_action->report, "STOCKITEM");
    // The same toolbox is used again without filters, and `p` now holds the preview of the full
    // table.
    p = stock_summary(*tb, std::nullopt, std::nullopt, FY_F, FY_T);
    EXPECT_EQ(p["note"], "Closing qty/value is as per last sync (2025-04-15 10:00:00)");
    // Only the closing value is added up: 5538.4 + 1200 + 100 + 0, with the missing value of
    // Freebie adding nothing. Quantities of different items are not summed.
    EXPECT_EQ(util::dump(p["column_totals"]), R"j({"closing_value": 6838.4})j");
}

// ---- gross profit and average cost ------------------------------------------------------------

TEST_F(Reports, AverageCost) {
    // Average cost is opening value plus purchases up to the given day, divided by the matching
    // quantity and rounded to four decimals. The rounding matters to the comparison: 10000 / 30 is
    // expected as 333.3333 and not as the nearest double to a third.
    auto tb = open(zandrel::testing::kFixtureCo);
    auto mid = avg_cost(*tb, "2024-06-30");
    EXPECT_DOUBLE_EQ(mid.at("Widget"), 333.3333);  // (5000 + 5000) / (10 + 20)
    EXPECT_DOUBLE_EQ(mid.at("Gadget"), 300.0);
    EXPECT_DOUBLE_EQ(mid.at("Bolt"), 12.5);  // no stock bought: the closing rate
    EXPECT_DOUBLE_EQ(mid.at("Gizmo"), 50.0);
    // An item with no purchase and no closing rate still gets an entry, with cost 0, so `at` does
    // not throw for it.
    EXPECT_DOUBLE_EQ(mid.at("Freebie"), 0.0);
    EXPECT_EQ(mid.size(), 5u);
    // The debit note of 2024-07-01 returns 4 for 1000: 9000 / 26.
    EXPECT_DOUBLE_EQ(avg_cost(*tb, "2024-07-01").at("Widget"), 346.1538);
}

TEST_F(Reports, GrossProfit) {
    using O = OptText;
    // Cost is quantity times average cost at the end of the period. South has half of S/1 (5
    // Widgets, 1730.77), all of S/2 (4 Gadgets, 1200) and the return of one Widget (-346.15),
    // together 2584.62. On sales of 6000 that leaves 3415.38, or 56.92%. By item the bill value
    // equals the sales value, so tax is not spread over items. A return has sales, cost and profit
    // all negative, which gives a positive percentage: -653.85 / -1000 = 65.38%.
    run_cases(
        this, [&] { return open(zandrel::testing::kFixtureCo); },
        {
            {"by cost centre: shares of a split sale, a return, the unallocated rest",
             [](Toolbox& tb) { return gross_profit(tb, O{}, FY_F, FY_T, O{}, O{}, O{}, std::nullopt); },
             "Gross profit - cost centre wise (2024-04-01 to 2025-03-31)",
             R"j(["cost_centre","bill_value","sales_value","cost","gross_profit","gp_pct"])j",
             R"j([["South",7080.0,6000.0,2584.62,3415.38,56.92],
                 ["North",5900.0,5000.0,1730.77,3269.23,65.38],
                 ["(No cost centre)",1000.0,1000.0,600.0,400.0,40.0]])j"},
            {"by item",
             [](Toolbox& tb) { return gross_profit(tb, "item", FY_F, FY_T, O{}, O{}, O{}, std::nullopt); },
             "Gross profit - item wise (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["Widget",9000.0,9000.0,3115.38,5884.62,65.38],["Gadget",3000.0,3000.0,1800.0,1200.0,40.0]])j"},
            {"by month in calendar order",
             [](Toolbox& tb) { return gross_profit(tb, "month", FY_F, FY_T, O{}, O{}, O{}, std::nullopt); },
             "Gross profit - month wise (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["2024-04",11800.0,10000.0,3461.54,6538.46,65.38],
                 ["2024-05",1180.0,1000.0,853.85,146.15,14.62],
                 ["2024-06",1000.0,1000.0,600.0,400.0,40.0]])j"},
            {"by party under a cost-centre filter",
             [](Toolbox& tb) { return gross_profit(tb, "party", FY_F, FY_T, "north", O{}, O{}, std::nullopt); },
             "Gross profit - party wise (2024-04-01 to 2025-03-31) - North", nullptr,
             R"j([["Alpha Traders",5900.0,5000.0,1730.77,3269.23,65.38]])j"},
            {"one item by party",
             [](Toolbox& tb) { return gross_profit(tb, "party", FY_F, FY_T, O{}, O{}, "Gadget", std::nullopt); },
             "Gross profit - party wise (2024-04-01 to 2025-03-31) - Gadget", nullptr,
             R"j([["Beta Stores",2000.0,2000.0,1200.0,800.0,40.0],["Cash",1000.0,1000.0,600.0,400.0,40.0]])j"},
            {"top_n",
             [](Toolbox& tb) { return gross_profit(tb, "voucher", FY_F, FY_T, O{}, O{}, O{}, 2); },
             "Gross profit - voucher wise (2024-04-01 to 2025-03-31)", nullptr,
             R"j([["CN/1 | 2024-05-25 | Alpha Traders",-1180.0,-1000.0,-346.15,-653.85,65.38],
                 ["CS/1 | 2024-06-15 | Cash",1000.0,1000.0,600.0,400.0,40.0]])j"},
        });
}

TEST_F(Reports, GrossProfitShowsAnUnallocatedRestAboveATenthOfAPercent) {
    auto tb = open(zandrel::testing::kGpCo);
    auto p = gross_profit(*tb, std::nullopt, FY_F, FY_T, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    DatasetRecord* ds = tb->find_dataset(p.at("dataset_id").get<std::string>());
    ASSERT_NE(ds, nullptr);
    std::map<std::string, double> sales;
    // Column 0 is the cost centre and column 2 the sales value without tax. Collecting them in a
    // map makes the check independent of the row order, and comparing whole maps also catches a
    // surplus row.
    for (auto& r : ds->rows) sales[r[0].get<std::string>()] = r[2].get<double>();
    // 50 of the first sale (0.5%) stands apart; 5 of the second (0.05%) is
    // taken for rounding and shown nowhere.
    EXPECT_EQ(sales, (std::map<std::string, double>{{"North", 9950.0}, {"South", 9995.0}, {"(No cost centre)", 50.0}}));
}

TEST_F(Reports, GrossProfitNote) {
    // Checks the wording of the note, which carries figures of its own, then a product without a
    // cost, and last a period without sales.
    auto tb = open(zandrel::testing::kFixtureCo);
    auto p = gross_profit(*tb, std::nullopt, FY_F, FY_T, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p["note"],
              "Cost = average cost of the items (opening + purchases up to 2025-03-31). Bill value = invoice total "
              "incl. tax; GP % on sales value without tax. Total: sales 12,000, GP 7,085 (59.0%).");
    // The totals add up the rounded rows: 2584.62 + 1730.77 + 600 = 4915.39. By item the same cost
    // is 3115.38 + 1800 = 4915.38, so a difference of a paisa between two groupings is to be
    // expected. The note rounds further, 7084.61 to 7,085.
    EXPECT_EQ(util::dump(p["column_totals"]),
              R"j({"bill_value": 13980.0, "sales_value": 12000.0, "cost": 4915.39, "gross_profit": 7084.61})j");
    EXPECT_FALSE(tb->tally_action);

    // The single sale of April 2025 is of Freebie, whose cost is 0, so the whole 100 counts as
    // profit. The note has to name the item, since 100% would mislead without that.
    p = gross_profit(*tb, "party", "2025-04-01", "2025-04-30", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(util::dump(p["rows"]), R"j([["Beta Stores", 100.0, 100.0, 0.0, 100.0, 100.0]])j");
    EXPECT_EQ(p["note"],
              "Cost = average cost of the items (opening + purchases up to 2025-04-30). Bill value = invoice total "
              "incl. tax; GP % on sales value without tax. Total: sales 100, GP 100 (100.0%). No cost found for: "
              "Freebie (counted at 0).");

    // Unlike the cost-centre report, which gives an empty table, a period without sales is refused
    // here with a message.
    EXPECT_EQ(tool_error([&] {
                  gross_profit(*tb, std::nullopt, "2023-01-01", "2023-01-31", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt);
              }),
              "No sales vouchers between 2023-01-01 and 2023-01-31");
}

TEST(GpKey, VoucherLevelKeys) {
    // A voucher as JSON with an empty party. The two checks that follow need the party empty, so
    // it is filled in only after them.
    Json v{{"guid", "g"}, {"date", "2024-05-25"}, {"vno", "CN/1"}, {"party", ""}, {"base_type", "Credit Note"}};
    EXPECT_EQ(gp_key("party", v), "(cash)");
    // A grouping the function does not know is treated like "party", so a misspelt name gives
    // party keys and no error at this level.
    EXPECT_EQ(gp_key("anything", v), "(cash)");
    // The month is the year and month part of the ISO date, which also sorts in calendar order as
    // text.
    EXPECT_EQ(gp_key("month", v), "2024-05");
    v["party"] = "Alpha";
    EXPECT_EQ(gp_key("voucher", v), "CN/1 | 2024-05-25 | Alpha");
}

// ---- cash-discount statement --------------------------------------------------------------------

struct CdArgs {
    const char* party;
    OptText from_date, to_date;
    // The defaults describe one rule: 2% up to day 5, then 0.01 of a percent less for each further
    // day. That uses up the 2% in 200 days, so nothing is left from day 205 on.
    double cd_percent = 2.0;
    std::int64_t cd_days = 5;
    double cd_drop = 0.01;
    // `as_of` is the day the statement is drawn for, and `settled` the date up to which bills are
    // marked as done. If `settled` is left out, a date saved in the data directory can take its
    // place.
    OptText as_of, settled;
};

// Spreads the struct over the long parameter list, so that a case names its party and figures in
// braces. The order must follow `cash_discount_statement`, where several neighbouring parameters
// have the same type and a swap would still compile.
DatasetPreview cd(Toolbox& tb, const CdArgs& a) {
    return cash_discount_statement(tb, a.party, a.from_date, a.to_date, a.cd_percent, a.cd_days, a.cd_drop, a.as_of,
                                   a.settled);
}

TEST_F(Reports, CashDiscountStatement) {
    using O = OptText;
    // A receipt settles more than its own amount. After 30 days the rate is 2 - 25 x 0.01 = 1.75%,
    // so 5000 settles 5000 / 0.9825 = 5089.06 and the discount is 89.06. With the credit note of
    // 500 taken at face value, 4410.94 is left. On 15 July the rate is 1%, so 4366.83 clears that
    // rest and the same receipt goes on to S/11 at its own 1.39%. A paid bill has null as its rate
    // for today, since there is nothing left to discount.
    run_cases(
        this, [&] { return open(zandrel::testing::kCdCo); },
        {
            {"receipt at 30 days earns 1.75%; a credit note earns none",
             [](Toolbox& tb) { return cd(tb, {"Kappa Retail", O{}, O{}, 2.0, 5, 0.01, "2024-06-30", O{}}); },
             "Bill-wise receipts & cash discount: Kappa Retail (as of 2024-06-30)",
             R"j(["Bill No","Bill Date","Bill Amount","Receipt Amount (FIFO)","CD (Auto)","Balance Amount",
                 "Receipts adjusted","CD % if paid today","Status"])j",
             R"j([["S/10","2024-04-01",10000.0,5500.0,89.06,4410.94,
                  "5,000.00 on 2024-05-01 (30d, CD 1.75%); 500.00 on 2024-05-12 (41d, CD 0.00%)",1.15,"Part paid"],
                 ["S/11","2024-05-10",2000.0,0.0,0.0,2000.0,"-",1.54,"Unpaid"]])j"},
            {"cd_days given with a fraction is cut toward zero (5.9 is 5 days)",
             [](Toolbox& tb) {
                 // Runs through the JSON entry because the direct parameter is a whole number. The
                 // rows must equal those of the case before, which used 5 days.
                 return tb.run("cash_discount_statement",
                               {{"party", "Kappa Retail"}, {"as_of", "2024-06-30"}, {"cd_days", 5.9}});
             },
             "Bill-wise receipts & cash discount: Kappa Retail (as of 2024-06-30)", nullptr,
             R"j([["S/10","2024-04-01",10000.0,5500.0,89.06,4410.94,
                  "5,000.00 on 2024-05-01 (30d, CD 1.75%); 500.00 on 2024-05-12 (41d, CD 0.00%)",1.15,"Part paid"],
                 ["S/11","2024-05-10",2000.0,0.0,0.0,2000.0,"-",1.54,"Unpaid"]])j"},
            {"one receipt settles two bills with their own discounts",
             [](Toolbox& tb) { return cd(tb, {"Kappa Retail", O{}, O{}, 2.0, 5, 0.01, "2024-07-31", O{}}); },
             "Bill-wise receipts & cash discount: Kappa Retail (as of 2024-07-31)", nullptr,
             R"j([["S/10","2024-04-01",10000.0,9866.83,133.17,0.0,
                  "5,000.00 on 2024-05-01 (30d, CD 1.75%); 500.00 on 2024-05-12 (41d, CD 0.00%); 4,366.83 on 2024-07-15 (105d, CD 1.00%)",
                  null,"Paid"],
                 ["S/11","2024-05-10",2000.0,1972.2,27.8,0.0,"1,972.20 on 2024-07-15 (66d, CD 1.39%)",null,"Paid"]])j"},
            {"bills up to the settled-up-to date are marked; the shown period does not change figures",
             [](Toolbox& tb) {
                 // The period ends on 30 April and so hides S/11, but the receipts of May still
                 // count for S/10. The adjustment therefore runs over all bills first, and the
                 // period only picks which of them to show. The settled mark replaces "Part paid"
                 // while the balance stays as it is.
                 return cd(tb, {"kappa retail", O{}, "2024-04-30", 2.0, 5, 0.01, "2024-06-30", "2024-04-30"});
             },
             "Bill-wise receipts & cash discount: Kappa Retail (as of 2024-06-30)", nullptr,
             R"j([["S/10","2024-04-01",10000.0,5500.0,89.06,4410.94,
                  "5,000.00 on 2024-05-01 (30d, CD 1.75%); 500.00 on 2024-05-12 (41d, CD 0.00%)",1.15,"✓ Hisab done"]])j"},
            {"money received before the bill is an advance without discount",
             [](Toolbox& tb) { return cd(tb, {"Mu Mart", O{}, O{}, 2.0, 5, 0.01, "2024-04-30", O{}}); },
             "Bill-wise receipts & cash discount: Mu Mart (as of 2024-04-30)", nullptr,
             R"j([["S/20","2024-04-10",5000.0,3000.0,0.0,2000.0,"3,000.00 advance of 2024-04-05 (no CD)",1.85,"Part paid"]])j"},
            {"a debit opening is the first bill, dated books_from",
             [](Toolbox& tb) { return cd(tb, {"Omega Opening", O{}, O{}, 2.0, 5, 0.01, "2024-04-30", O{}}); },
             "Bill-wise receipts & cash discount: Omega Opening (as of 2024-04-30)", nullptr,
             R"j([["Opening","2024-04-01",1500.0,1470.0,30.0,0.0,"1,470.00 on 2024-04-03 (2d, CD 2.00%)",null,"Paid"]])j"},
            {"a credit opening is applied as an advance",
             [](Toolbox& tb) { return cd(tb, {"Psi Advance", O{}, O{}, 2.0, 5, 0.01, "2024-04-30", O{}}); },
             "Bill-wise receipts & cash discount: Psi Advance (as of 2024-04-30)", nullptr,
             R"j([["S/40","2024-04-20",3000.0,1000.0,0.0,2000.0,"1,000.00 advance of 2024-04-01 (no CD)",1.95,"Part paid"]])j"},
        });
}

TEST_F(Reports, CashDiscountRateByAge) {
    // Days counted from a bill of 2024-04-01, to either side of both turning points: day 5 still
    // has the full rate and day 6 has 1.99, day 204 has 0.01 and day 205 has nothing. The last row
    // shows that the rate stays at zero and does not turn negative. Rates are kept as text, so
    // leftover digits from the subtraction would show as a failure.
    struct {
        const char* as_of;
        const char* rate;
    } cases[] = {{"2024-04-06", "2.0"},  {"2024-04-07", "1.99"}, {"2024-10-22", "0.01"},
                 {"2024-10-23", "0.0"},  {"2025-03-31", "0.0"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.as_of);
        auto tb = open(zandrel::testing::kCdCo);
        auto p = cd(*tb, {"Rho Rate", std::nullopt, std::nullopt, 2.0, 5, 0.01, std::string(c.as_of), std::nullopt});
        // Row 0 is the party's first bill, and column 7 is the rate if paid today.
        EXPECT_EQ(util::dump(p["rows"][0][7]), c.rate);
    }
}

TEST_F(Reports, CashDiscountNoteAndRecord) {
    auto tb = open(zandrel::testing::kCdCo);
    auto p = cd(*tb, {"Kappa Retail", std::nullopt, std::nullopt, 2.0, 5, 0.01, "2024-06-30", std::nullopt});
    // The number of days in the note is worked out from the arguments: 5 + 2 / 0.01 = 205. It must
    // therefore change along with them, as the calls further down check.
    EXPECT_EQ(p["note"],
              "CD rule: Rs 2 per Rs 100 (2%) if paid within 5 days of the bill date, then 1 paise per Rs 100 less for "
              "every extra day (0 after 205 days). Receipts adjusted oldest bill first; receipt + CD settles the bill. "
              "Credit notes get no CD.");
    // The balance total is 4410.94 + 2000. The percentage column is left out, because adding up
    // rates would mean nothing.
    EXPECT_EQ(util::dump(p["column_totals"]),
              R"j({"Bill Amount": 12000.0, "Receipt Amount (FIFO)": 5500.0, "CD (Auto)": 89.06, "Balance Amount": 6410.94})j");
    DatasetRecord* ds = tb->find_dataset(p["dataset_id"].get<std::string>());
    ASSERT_NE(ds, nullptr);
    // The style refers to the status text itself, so the text in the map and the one written into
    // the rows have to stay the same, tick included.
    EXPECT_EQ(util::dump(ds->row_style.value_or(Json())), R"j({"col": "Status", "map": {"✓ Hisab done": "done"}})j");
    // Without a settled date the key is still present, with null as its value.
    EXPECT_EQ(util::dump(ds->extra), R"j({"party": "Kappa Retail", "settled_upto": null})j");
    EXPECT_FALSE(tb->tally_action);

    // Now 10 + 3 / 0.05 = 70 days. The settled date adds a sentence at the end, where it is
    // written day first, although the argument is in ISO form.
    p = cd(*tb, {"Kappa Retail", std::nullopt, std::nullopt, 3, 10, 0.05, "2024-06-30", "2024-04-30"});
    EXPECT_EQ(p["note"],
              "CD rule: Rs 3 per Rs 100 (3%) if paid within 10 days of the bill date, then 5 paise per Rs 100 less for "
              "every extra day (0 after 70 days). Receipts adjusted oldest bill first; receipt + CD settles the bill. "
              "Credit notes get no CD. Green rows = hisab done till 30-04-2024.");
    // With a drop of 0 the discount never runs out, so there is no last day to work out and a dash
    // takes its place. Dividing by the drop would not give a usable number.
    p = cd(*tb, {"Kappa Retail", std::nullopt, std::nullopt, 1.5, 5, 0, "2024-06-30", std::nullopt});
    EXPECT_NE(p["note"].get<std::string>().find("then 0 paise per Rs 100 less for every extra day (0 after - days)"),
              std::string::npos);
    EXPECT_EQ(util::dump(p["rows"][1][7]), "1.5");  // the rate never falls
}

TEST_F(Reports, CashDiscountUsesTheSavedSettledDate) {
    // The saved state is nested by company and then by party, so the same party name in another
    // company has its own date. The keys must match the names used when the toolbox is opened and
    // the report is called.
    Json saved{{"CD Co", {{"Kappa Retail", {{"upto", "2024-04-30"}, {"marked_on", "2024-05-01"}}}}}};
    // Written before the call into the directory that `open` passes as `data_dir`.
    util::write_json_state(dir_->path() / "cd_settled.json", saved);
    auto tb = open(zandrel::testing::kCdCo);
    auto p = cd(*tb, {"Kappa Retail", std::nullopt, std::nullopt, 2.0, 5, 0.01, "2024-06-30", std::nullopt});
    // Removed as soon as the report is made, because the directory is shared: other tests call the
    // report for this party without a settled date and expect no mark.
    std::filesystem::remove(dir_->path() / "cd_settled.json");
    // The escaped bytes are the UTF-8 form of the tick that is written out elsewhere in these
    // tests. S/10 of 1 April falls within the saved date, while S/11 of 10 May does not and keeps
    // its usual status.
    EXPECT_EQ(p["rows"][0][8], "\xE2\x9C\x93 Hisab done");
    EXPECT_EQ(p["rows"][1][8], "Unpaid");
    EXPECT_EQ(tb->find_dataset(p["dataset_id"].get<std::string>())->extra["settled_upto"], "2024-04-30");
}

TEST_F(Reports, CashDiscountRefusals) {
    auto tb = open(zandrel::testing::kCdCo);
    const std::string kappa = "Kappa Retail";
    // Each case spoils one argument and leaves the others valid, so the message can come only from
    // that argument. The rate must stay below 100, because a receipt is divided by one minus the
    // rate, which would be zero at 100%. The last two have valid input but no bill to show: one
    // period starts after the bills, the other statement ends a day before the first of them.
    struct {
        CdArgs args;
        std::string error;
    } cases[] = {
        {{"Kappa Retail", {}, {}, 100, 5, 0.01, "2024-06-30", {}}, "cd_percent must be from 0 to below 100"},
        {{"Kappa Retail", {}, {}, 150, 5, 0.01, "2024-06-30", {}}, "cd_percent must be from 0 to below 100"},
        {{"Kappa Retail", {}, {}, -1, 5, 0.01, "2024-06-30", {}}, "cd_percent must be from 0 to below 100"},
        {{"Kappa Retail", {}, {}, 2, -1, 0.01, "2024-06-30", {}}, "cd_days must not be negative"},
        {{"Kappa Retail", {}, {}, 2, 5, -0.01, "2024-06-30", {}}, "cd_drop_per_day must not be negative"},
        {{"Kappa Retail", {}, {}, 2, 5, 0.01, "30-06-2024", {}}, "Date '30-06-2024' must be in YYYY-MM-DD format"},
        {{"Kappa Retail", {}, {}, 2, 5, 0.01, "2024-06-31", {}}, "Date '2024-06-31' must be in YYYY-MM-DD format"},
        {{"Kappa Retail", "2024/04/01", {}, 2, 5, 0.01, "2024-06-30", {}},
         "Date '2024/04/01' must be in YYYY-MM-DD format"},
        {{"Kappa Retail", {}, {}, 2, 5, 0.01, "2024-06-30", "yesterday"},
         "Date 'yesterday' must be in YYYY-MM-DD format"},
        {{"Kappa Retail", "2025-01-01", {}, 2, 5, 0.01, "2024-06-30", {}},
         "No bills found for Kappa Retail in this period"},
        {{"Kappa Retail", {}, {}, 2, 5, 0.01, "2024-03-31", {}}, "No bills found for Kappa Retail in this period"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(tool_error([&] { cd(*tb, c.args); }), c.error);
    }
    // Only the start of the help is checked here, not which names are offered, since those depend
    // on the parties in the database.
    EXPECT_NE(tool_error([&] { cd(*tb, {"Zzzz Qqqq", {}, {}, 2, 5, 0.01, "2024-06-30", {}}); }).find("Similar:"),
              std::string::npos);
    // The toolbox is the same one throughout, so this covers all the refusals above.
    EXPECT_TRUE(tb->datasets.empty());
}

// Large tables are made on several threads: every index once, in ranges
// that cover the whole, and a failure in any range reaches the caller.
TEST(ReportHelpers, InParallelCoversEachIndexOnceAndPassesFailures) {
    // Nothing at all, a single index, a size just under twenty thousand, and one that does not
    // divide evenly, where a rounding slip would lose or repeat the last few indexes.
    for (std::size_t n : {0, 1, 19999, 100003}) {
        SCOPED_TRACE(n);
        // One int per index. Ranges that do not overlap then write to different objects, which
        // threads may do without a lock; a `vector<bool>` packs several flags together and would
        // not allow that.
        std::vector<int> seen(n, 0);
        report_detail::in_parallel(n, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) ++seen[i];
        });
        // An index left out stays at 0 and one visited twice reaches 2. Counting the ones finds
        // both mistakes, and for n = 0 the count is 0.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_THROW(report_detail::in_parallel(100000,
                                            [](std::size_t from, std::size_t) {
                                                // The first range succeeds and a later one fails, so
                                                // the test also needs 100000 to be split into more
                                                // than one range. An exception that leaves a
                                                // thread's function ends the program, so it has to
                                                // be caught there and thrown again in the caller.
                                                if (from > 0) throw std::runtime_error("range failed");
                                            }),
                 std::runtime_error);
}

// Bill-wise outstanding of a book with more bills than one thread makes rows
// for: each party's bills by the day raised, then by name, every figure as
// SQLite works it out from the same lines (cancelled vouchers left out).
TEST(ReportsLarge, BillWiseOfManyBillsMatchesTheLines) {
    TempDir dir;
    const auto path = dir / "many.db";
    // Recursive queries make 7 parties and 25000 vouchers with one bill each. Multiplying by 7919
    // and by 31 scatters dates and bill names, so the table's own order is not the order wanted;
    // 31 shares no factor with 25000, which keeps the names distinct. One voucher in 50 is
    // cancelled, leaving 24500 bills. Amounts end in .5, which a double holds exactly. The group
    // rows are needed so that the parties count as debtors.
    make_copy(path,
        "INSERT INTO groups(name,parent,primary_group,nature,is_revenue,affects_gp) VALUES"
        " ('Current Assets','Primary','Current Assets','Asset',0,0),"
        " ('Sundry Debtors','Current Assets','Current Assets','Asset',0,0);"
        "INSERT INTO group_tree(group_name,ancestor,depth) VALUES ('Current Assets','Current Assets',0),"
        " ('Sundry Debtors','Sundry Debtors',0), ('Sundry Debtors','Current Assets',1);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<6)"
        " INSERT INTO ledgers(name,parent,primary_group,nature,opening,state,credit_days,credit_limit,is_billwise)"
        " SELECT 'Party '||i,'Sundry Debtors','Current Assets','Asset',0,'',0,0,1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<24999)"
        " INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,"
        "cancelled,optional,amount) SELECT 'g'||i,i,i,date('2024-04-01','+'||(i*7919%365)||' days'),'Sales',"
        "'Sales',i,'Party '||(i%7),'','',i%50=0,0,0 FROM n;"
        "INSERT INTO bill_entries(guid,date,vtype,vno,ledger,bill_name,bill_type,amount,credit_days)"
        " SELECT guid,date,'Sales',vno,party,'B'||(master_id*31%25000),'New Ref',100.5+master_id%97,"
        "master_id%45 FROM vouchers;");
    ToolboxSettings s;
    s.data_dir = dir.path();
    Toolbox tb(s, "Many", path);
    // The expected table is computed by SQL in the column order of the bill-wise report: party,
    // bill, both dates, age, overdue days and amount. Overdue is held at 0 for bills not yet due.
    // `?1` is bound once and used in both places. Bill names sort as text, so B10 comes before B2.
    auto want = tb.q(
        "SELECT b.ledger, b.bill_name, b.date, date(b.date,'+'||b.credit_days||' days'),"
        " CAST(julianday(?1)-julianday(b.date) AS INTEGER),"
        " MAX(0, CAST(julianday(?1)-julianday(b.date,'+'||b.credit_days||' days') AS INTEGER)), b.amount"
        " FROM bill_entries b JOIN vouchers v ON v.guid=b.guid AND v.cancelled=0"
        " ORDER BY b.ledger, b.date, b.bill_name",
        {std::string("2025-06-30")});
    // Makes sure that the data is really large. If the generating SQL went wrong and gave a few
    // rows, the comparison would still pass without reaching the size this test is about.
    ASSERT_GT(want.rows.size(), 20000u);
    auto p = outstanding(tb, std::string("receivable"), std::nullopt, std::string("2025-06-30"), true, false);
    const auto& got = tb.find_dataset(p.at("dataset_id").get<std::string>())->rows;
    ASSERT_EQ(got.size(), want.rows.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Fatal inside the loop, so one shifted row stops the test instead of printing a message
        // for each of the thousands after it.
        ASSERT_EQ(util::dump(Json(got[i])), util::dump(Json(want.rows[i]))) << "row " << i;
    }
    // One party: its own bills, the same figures.
    auto one = outstanding(tb, std::string("receivable"), std::string("Party 3"), std::string("2025-06-30"), true, false);
    const auto& mine = tb.find_dataset(one.at("dataset_id").get<std::string>())->rows;
    std::vector<Row> want_mine;
    // Filters the expected rows, which keeps their order by date and name, so no second query is
    // needed for the single party.
    for (const auto& r : want.rows)
        if (r[0] == "Party 3") want_mine.push_back(r);
    // A seventh of the 24500 bills is about 3500, so this is a check of the filter as well as of
    // the size.
    ASSERT_GT(want_mine.size(), 3000u);
    ASSERT_EQ(mine.size(), want_mine.size());
    for (std::size_t i = 0; i < mine.size(); ++i)
        ASSERT_EQ(util::dump(Json(mine[i])), util::dump(Json(want_mine[i]))) << "row " << i;
}

}  // namespace
