// The open bills, payment delays, week placement and combination of the
// cash-flow forecast, each on a small copy made by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "company_books.hpp"
#include "features/cashflow.hpp"
#include "util/dates.hpp"

namespace zandrel {
namespace {

using testing::CompanyBooks;
using testing::DataFolder;

// The result of parse_iso is dereferenced unchecked, so each date given here has to be a valid ISO
// literal.
util::Date day(const char* iso) { return *util::parse_iso(iso); }
std::string plus(const char* iso, int days) { return util::to_iso(util::add_days(day(iso), days)); }

// ---- open bills -----------------------------------------------------------------------

struct BillCase {
    // Serves as the ledger's name as well as the failure message. The cases share one company, so
    // two cases with the same text would mix their bills.
    const char* party;
    double closing;
    std::vector<double> bills;
    std::vector<double> expected;  // the bills returned, in order
    double unbilled;               // 0: none
};

// The cases are written into one company, reconciled in a single call, and the result is picked
// apart by party. Bills above the balance are scaled by balance over bills: 500 / (600 + 400) =
// 0.5 gives 300 and 200. Bills below it leave the rest unbilled: 1500 - 1000 = 500. A difference
// of 0.4 rupee does neither, and a balance of 0.5 or less returns no bill even with 600 pending.
TEST(CashflowBills, EachPartyIsReconciledWithItsLedgerBalance) {
    const std::vector<BillCase> cases = {
        {"bills make the balance", 1000, {600, 400}, {600, 400}, 0},
        {"part unbilled", 1500, {1000}, {1000}, 500},
        {"bills above the balance are scaled", 500, {600, 400}, {300, 200}, 0},
        {"within half a rupee over", 1000.4, {1000}, {1000}, 0},
        {"bill within half a rupee above", 1000, {1000.4}, {1000.4}, 0},
        {"balance of half a rupee", 0.5, {600}, {}, 0},
        {"balance zero", 0, {600}, {}, 0},
        {"balance in credit", -200, {600}, {}, 0},
        {"no bill", 800, {}, {}, 800},
        {"an advance is never a bill", 300, {-300}, {}, 300},
        {"half a rupee is no bill", 10, {0.5}, {}, 10},
        {"just over half a rupee is", 10, {0.51}, {0.51}, 9.49},
    };
    DataFolder data;
    CompanyBooks b("Alpha");
    for (const auto& c : cases) {
        // Retail Debtors sits below Sundry Debtors, so the call for Sundry Debtors has to find
        // these ledgers through the group tree and not by their direct parent.
        b.ledger(c.party, "Retail Debtors", c.closing);
        int n = 0;
        for (double amount : c.bills) b.bill(c.party, "B" + std::to_string(++n), "2025-05-01", amount);
    }
    auto [bills, unbilled] = cashflow::detail::bills(b.db(), "Sundry Debtors", day("2025-06-01"));
    for (const auto& c : cases) {
        std::vector<double> got;
        for (const auto& bill : bills)
            if (bill.party == c.party) got.push_back(bill.amount);
        EXPECT_EQ(got, c.expected) << c.party;
        double u = 0;
        for (const auto& [party, amount] : unbilled)
            if (party == c.party) u = amount;
        EXPECT_DOUBLE_EQ(u, c.unbilled) << c.party;
    }
}

// Three customers cover the ways a due date comes about, and one supplier shows the other side.
// Without terms on ledger or bill the due date is the bill's own date. A bill without a date
// counts as dated on the forecast day, 1 June, and the ledger's 10 days run on to 11 June.
TEST(CashflowBills, DueDatesAndTheSupplierSide) {
    DataFolder data;
    CompanyBooks b("Alpha");
    b.ledger("Longer ledger terms", "Sundry Debtors", 100, 45);
    b.bill("Longer ledger terms", "L1", "2025-05-01", 100, 30);
    b.ledger("No terms", "Sundry Debtors", 100);
    b.bill("No terms", "N1", "2025-05-01", 100);
    b.ledger("Undated", "Sundry Debtors", 100, 10);
    b.bill("Undated", "U1", "", 100);
    // What is owed to a supplier is a credit, held as a negative balance and a negative bill; the
    // result below gives it back as a positive 2000.
    b.ledger("Supplier", "Sundry Creditors", -2000);
    b.bill("Supplier", "S1", "2025-05-10", -2000, 15);
    auto [bills, unbilled] = cashflow::detail::bills(b.db(), "Sundry Debtors", day("2025-06-01"));
    // An ASSERT, because the lines below index into the list. Their indexes rest on the order L1,
    // N1, U1, which is both the order of insertion and the alphabetical order of the parties.
    ASSERT_EQ(bills.size(), 3u);
    EXPECT_TRUE(unbilled.empty());
    EXPECT_EQ(util::to_iso(bills[0].due), "2025-06-15");  // the ledger's 45 days beat the bill's 30
    EXPECT_EQ(util::to_iso(bills[1].due), "2025-05-01");
    EXPECT_EQ(bills[2].bill_date, "2025-06-01");
    EXPECT_EQ(util::to_iso(bills[2].due), "2025-06-11");

    auto [owed, none] = cashflow::detail::bills(b.db(), "Sundry Creditors", day("2025-06-01"));
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].party, "Supplier");
    EXPECT_DOUBLE_EQ(owed[0].amount, 2000);
    EXPECT_EQ(util::to_iso(owed[0].due), "2025-05-25");
    EXPECT_TRUE(none.empty());
}

// ---- payment delays ---------------------------------------------------------------------

TEST(CashflowDelays, MediansOfSettledBillsInTheLookBack) {
    DataFolder data;
    CompanyBooks b("Alpha");
    for (const char* c : {"C1", "C2", "C3", "C4", "C5", "C6", "C7"}) b.ledger(c, "Retail Debtors", 0);
    b.ledger("S1", "Sundry Creditors", 0);
    // Numbers the bills and their vouchers. Fresh guids matter, since alloc() leaves an existing
    // voucher as it is, with its first date.
    int n = 0;
    // A bill raised on `start` and settled on `settled`, its allocations
    // summing to `left`.
    auto settled = [&](const char* party, const char* start, const char* settled, std::optional<int> cd = {},
                       double left = 0) {
        const std::string bill = "bill" + std::to_string(++n);
        b.alloc("v" + std::to_string(n) + "a", start, party, bill, "New Ref", 1000, cd);
        // The two amounts add up to `left`: with 0.8 they are 1000 and -999.2. Credit days go on
        // the raising allocation alone.
        b.alloc("v" + std::to_string(n) + "b", settled, party, bill, "Agst Ref", -1000 + left);
    };
    settled("C1", "2025-01-01", "2025-02-20", 30);  // due 31 January: 20 days late
    settled("C1", "2025-03-01", "2025-03-01");       // on its day: 0
    // Delays of 3 and 4 days have their middle at 3.5, and 3 is expected: the half day is dropped,
    // as it is with 5 and 6 for C5.
    settled("C2", "2025-04-01", "2025-04-04");
    settled("C2", "2025-05-01", "2025-05-05");
    settled("C3", "2025-04-01", "2025-04-03");
    settled("C3", "2025-05-01", "2025-05-10");
    settled("C3", "2025-06-01", "2025-07-11");
    settled("C4", "2025-01-01", "2025-07-20");  // 200 days late counts 120; one bill only
    // Remainders of 0.8 and -1 still count as settled, 1.5 does not. Counting the third bill's
    // single day would leave C5 at 5 but lower the median over all bills from 5 to 4.
    settled("C5", "2025-04-01", "2025-04-06", {}, 0.8);
    settled("C5", "2025-05-01", "2025-05-07", {}, -1);
    settled("C5", "2025-06-01", "2025-06-02", {}, 1.5);  // not settled
    // The settling date decides, not the date the bill was raised: the next bill dates from before
    // the look-back too, yet it counts because it was settled on the first day.
    settled("C6", "2024-12-01", "2024-12-30");           // the day before the look-back
    settled("C6", "2024-12-30", "2024-12-31");           // its first day: 1
    settled("S1", "2025-04-01", "2025-04-30");           // suppliers do not count
    settled("S1", "2025-05-01", "2025-05-30");
    b.alloc("v-open", "2025-05-05", "C7", "opening bill", "Agst Ref", -50);  // no start in the history

    // The look-back from 31 December 2025 starts 365 days earlier. Sorted, the eleven counted
    // delays are 0 1 2 3 4 5 6 9 20 40 120, and the sixth is the default.
    auto [usual, dflt] = cashflow::pay_delays(b.db(), day("2025-12-31"));
    // All counted: 20 0 | 3 4 | 2 9 40 | 120 | 5 6 | 1: the median is 5.
    EXPECT_EQ(dflt, 5);
    // C4 and C6 have one counted bill apiece and so get no delay of their own. C1 has 0 and 20,
    // whose middle is 10.
    EXPECT_EQ(usual, (cashflow::Delays{{"C1", 10}, {"C2", 3}, {"C3", 9}, {"C5", 5}}));

    DataFolder empty_data;
    CompanyBooks none("Empty");
    auto [nothing, ten] = cashflow::pay_delays(none.db(), day("2025-12-31"));
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(ten, 10);
}

// ---- placement -------------------------------------------------------------------------

struct PlaceCase {
    const char* what;
    bool customer;
    int due_in;  // days from today, the bill's date with no credit days
    int weeks;
    int week;    // 1-based week expected; 0: after the horizon; -1: doubtful
};

// Week n covers days 7(n - 1) to 7n - 1 from today, so 13 weeks end on day 90. A customer is
// expected 10 days after the due date: due in 80 lands on day 90, due in 81 falls after. An
// expected day already past moves to day 14, which is week 3 and beyond a two-week horizon. An
// overdue supplier bill goes to week 2. A customer bill more than 180 days overdue is doubtful
// instead.
TEST(CashflowForecast, BillsLandInTheirWeek) {
    // Without payment history every customer gets the default delay of 10 days.
    const std::vector<PlaceCase> cases = {
        {"customer due 180 days ago: expected in two weeks", true, -180, 13, 3},
        {"customer due 181 days ago: doubtful", true, -181, 13, -1},
        {"customer paying today", true, -10, 13, 1},
        {"customer a day late: expected in two weeks", true, -11, 13, 3},
        {"customer expected on the horizon", true, 80, 13, 13},
        {"customer expected the day after", true, 81, 13, 0},
        {"overdue customer, two weeks", true, -30, 2, 0},
        {"supplier due today", false, 0, 13, 1},
        {"supplier due yesterday", false, -1, 13, 2},
        {"supplier due on the horizon", false, 90, 13, 13},
        {"supplier due the day after", false, 91, 13, 0},
        {"overdue supplier, one week", false, -1, 1, 0},
    };
    const char* today = "2025-06-01";
    for (const auto& c : cases) {
        DataFolder data;
        CompanyBooks b("Case");
        b.ledger("Party", c.customer ? "Sundry Debtors" : "Sundry Creditors", c.customer ? 700 : -700);
        b.bill("Party", "B1", plus(today, c.due_in), c.customer ? 700 : -700);
        Json f = cashflow::forecast(b.db(), "Case", c.weeks, today, false);
        const char* column = c.customer ? "in_customers" : "out_suppliers";
        int placed = 0;
        for (const auto& w : f["weeks"])
            if (w[column].get<double>() != 0) placed = w["week"].get<int>();
        // A doubtful case passes only with the full 700 in the doubtful sum; otherwise `placed`
        // keeps its 0 or week number and the comparison fails.
        if (c.week == -1) placed = f["doubtful"].get<double>() == 700 ? -1 : placed;
        EXPECT_EQ(placed, c.week) << c.what;
        const char* after = c.customer ? "after_horizon_in" : "after_horizon_out";
        EXPECT_EQ(f[after].get<double>(), c.week == 0 ? 700 : 0) << c.what;
    }
}

TEST(CashflowForecast, AWeekListsItsTwentyFiveLargestParties) {
    DataFolder data;
    CompanyBooks b("Case");
    const char* today = "2025-06-01";
    // Twenty-six customers, each expected this week (the default delay of
    // 10 days after a bill due 10 days ago); C0 owes the least.
    for (int i = 0; i < 26; ++i) {
        const std::string party = "C" + std::to_string(i);
        b.ledger(party, "Sundry Debtors", 100 + i);
        b.bill(party, "B1", plus(today, -10), 100 + i);
    }
    Json f = cashflow::forecast(b.db(), "Case", 13, today, false);
    const Json& listed = f["weeks"][0]["receipts"];
    ASSERT_EQ(listed.size(), 25u) << listed;
    EXPECT_EQ(listed[0], (Json{{"party", "C25"}, {"amount", 125.0}}));
    // C0 with 100 is the one that drops out; C1 with 101 closes the list.
    EXPECT_EQ(listed[24]["party"], "C1");
    EXPECT_EQ(f["weeks"][0]["in_customers"], 2925.0) << "the week's sum counts every party";
}

TEST(CashflowForecast, UsualDelayMovesTheExpectedDate) {
    DataFolder data;
    CompanyBooks b("Alpha");
    b.ledger("Prompt", "Sundry Debtors", 900);
    // Two bills settled after 3 days each give Prompt a delay of its own; a single one would leave
    // it on the default. Both come to zero, so the balance of 900 is the open bill alone.
    b.alloc("h1", "2025-03-01", "Prompt", "old1", "New Ref", 100);
    b.alloc("h2", "2025-03-04", "Prompt", "old1", "Agst Ref", -100);
    b.alloc("h3", "2025-04-01", "Prompt", "old2", "New Ref", 100);
    b.alloc("h4", "2025-04-04", "Prompt", "old2", "Agst Ref", -100);
    b.bill("Prompt", "open", "2025-06-06", 900);  // due in 5 days, paid 3 days late: day 8
    Json f = cashflow::forecast(b.db(), "Alpha", 13, "2025-06-01", false);
    EXPECT_EQ(f["usual_delay_days"], 3);
    // Day 8 lies in week 2, days 7 to 13. The due date alone, day 5, would give week 1, and a
    // delay of 10 days week 3.
    EXPECT_EQ(f["weeks"][1]["in_customers"], 900.0);
    EXPECT_EQ(f["weeks"][1]["receipts"], Json::parse(R"([{"party": "Prompt", "amount": 900.0}])"));
}

TEST(CashflowForecast, WeeksHorizonUnbilledBalancesAndTheRunningBalance) {
    DataFolder data;
    CompanyBooks b("Alpha");
    // The opening balance is the sum of these three: 1000 + 500 - 2000 = -500. The overdraft
    // counts although its group stands under Current Liabilities, while the cash figure takes in
    // the first ledger alone.
    b.ledger("Cash", "Cash-in-Hand", 1000);
    b.ledger("Bank", "Bank Accounts", 500);
    b.ledger("Overdraft", "Bank OD A/c", -2000);
    // Neither party has a bill, so both balances are unbilled and spread evenly: 800 over eight
    // weeks and 400 over four make 100 a week on each side.
    b.ledger("Customer", "Sundry Debtors", 800);
    b.ledger("Supplier", "Sundry Creditors", -400);
    auto& con = b.db();

    Json f = cashflow::forecast(con, "Alpha", 13, "2025-06-01", false, 0);
    EXPECT_EQ(f["weeks"].size(), 13u);
    EXPECT_EQ(f["horizon"], "2025-08-30");  // today + 90
    EXPECT_EQ(f["weeks"][12]["start"], "2025-08-24");
    EXPECT_EQ(f["opening"], -500.0);
    EXPECT_EQ(f["cash"], 1000.0);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(f["weeks"][i]["in_customers"], i < 8 ? 100.0 : 0.0) << i;
        EXPECT_EQ(f["weeks"][i]["out_suppliers"], i < 4 ? 100.0 : 0.0) << i;
    }
    EXPECT_EQ(f["unbilled_receivable"], 800.0);
    EXPECT_EQ(f["unbilled_payable"], 400.0);
    // -500 opening: weeks 1-4 net 0, weeks 5-8 +100 each, then flat.
    EXPECT_EQ(f["weeks"][0]["closing"], -500.0);
    EXPECT_TRUE(f["weeks"][0]["low"].get<bool>());
    EXPECT_EQ(f["lowest"], Json::parse(R"({"week": 1, "start": "2025-06-01", "balance": -500.0})"));
    EXPECT_EQ(f["closing"], -100.0);
    EXPECT_EQ(f["total_in_customers"], 800.0);
    EXPECT_EQ(f["other_days"], 0);

    // Four weeks are too few to spread the 800 over eight, so 800 / 4 = 200 a week comes in
    // against 100 going out.
    Json four = cashflow::forecast(con, "Alpha", 4, "2025-06-01", false, -100);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(four["weeks"][i]["in_customers"], 200.0);
    // Net +100 a week from -500; with -100 as the minimum, a week ending at
    // exactly -100 is not low.
    EXPECT_EQ(four["weeks"][2]["closing"], -200.0);
    EXPECT_TRUE(four["weeks"][2]["low"].get<bool>());
    EXPECT_EQ(four["weeks"][3]["closing"], -100.0);
    EXPECT_FALSE(four["weeks"][3]["low"].get<bool>());
    // The number of weeks is held between 1 and 26: 0 gives one week and 100 gives 26.
    EXPECT_EQ(cashflow::forecast(con, "Alpha", 0, "2025-06-01")["weeks"].size(), 1u);
    EXPECT_EQ(cashflow::forecast(con, "Alpha", 100, "2025-06-01")["weeks"].size(), 26u);
}

TEST(CashflowForecast, OtherFlowsLeaveOutPartiesAndTransfers) {
    DataFolder data;
    CompanyBooks b("Alpha");
    b.ledger("Cash", "Cash-in-Hand", 0);
    b.ledger("Bank", "Bank Accounts", 0);
    b.ledger("Charges", "Indirect Expenses", 0);
    b.ledger("Supplier", "Sundry Creditors", 0);
    b.meta("data_from", "2025-05-02");  // 30 days of data before 1 June
    b.voucher("charge", "2025-05-10", "Payment", 70, {{"Bank", -70}, {"Charges", 70}});
    b.voucher("income", "2025-05-20", "Receipt", 140, {{"Bank", 140}, {"Charges", -140}});
    // Left out of the other flows, since supplier payments reach the forecast through the open
    // bills and would count twice.
    b.voucher("supplier", "2025-05-11", "Payment", 500, {{"Bank", -500}, {"Supplier", 500}});
    // Both lines are cash or bank ledgers, so the money only changes place and is no flow.
    b.voucher("transfer", "2025-05-12", "Contra", 1000, {{"Bank", 1000}, {"Cash", -1000}});
    b.voucher("today", "2025-06-01", "Payment", 99, {{"Bank", -99}, {"Charges", 99}});
    auto& con = b.db();
    auto flows = cashflow::detail::other_flows(con, day("2025-06-01"));
    EXPECT_EQ(flows.days, 30);
    EXPECT_DOUBLE_EQ(flows.in, 32.67);   // 140 x 7 / 30
    EXPECT_DOUBLE_EQ(flows.out, 16.33);  // 70 x 7 / 30
    // Three days of data, 2 to 4 May, are counted as 7, so a short history does not swell the
    // weekly figure.
    EXPECT_EQ(cashflow::detail::other_flows(con, day("2025-05-05")).days, 7);

    Json f = cashflow::forecast(con, "Alpha", 2, "2025-06-01", true);
    EXPECT_EQ(f["weeks"][1]["in_other"], 32.67);
    // The weekly figures are rounded before use: 32.67 - 16.33 = 16.34, and two weeks of 16.33
    // make 32.66 where the unrounded 16.333 would make 32.67.
    EXPECT_EQ(f["weeks"][1]["net"], 16.34);
    EXPECT_EQ(f["total_out_other"], 32.66);
    EXPECT_EQ(f["other_days"], 30);
}

TEST(CashflowForecast, ManyCashAndBankLedgersStillForecast) {
    // More ledgers than SQLite takes bound parameters in one statement.
    DataFolder data;
    CompanyBooks b("Alpha");
    for (int i = 0; i < 40000; ++i) b.ledger("Bank " + std::to_string(i), "Bank Accounts", 1);
    b.ledger("Charges", "Indirect Expenses", 0);
    // With no data_from set the span is 90 days, and 490 / 90 rounds to 5.44.
    b.voucher("charge", "2025-05-10", "Payment", 70, {{"Bank 7", -70}, {"Charges", 70}});
    Json f = cashflow::forecast(b.db(), "Alpha", 1, "2025-06-01", true);
    EXPECT_EQ(f["opening"], 40000.0);
    EXPECT_EQ(f["other_weekly_out"], 5.44);  // 70 x 7 / 90
}

// ---- combine ----------------------------------------------------------------------------

Json week(int n, double closing, Json receipts = Json::array()) {
    // `n` becomes the last digit of the start date, so it must stay between 1 and 9. The net
    // agrees with the flows: 10 + 1 - 5 - 2 = 4.
    return Json{{"week", n},          {"start", "2025-06-0" + std::to_string(n)}, {"end", "x"},
                {"in_customers", 10}, {"in_other", 1},      {"out_suppliers", 5},
                {"out_other", 2},     {"receipts", receipts}, {"payments", Json::array()},
                {"net", 4},           {"closing", closing}, {"low", false}};
}

Json company(const std::string& name, std::vector<Json> weeks, bool ok = true, int delay = 10) {
    Json f = {{"ok", ok}, {"company", name}, {"as_of", "2025-06-01"}, {"weeks", weeks}, {"min_balance", 0},
              {"usual_delay_days", delay}, {"other_days", 90}, {"horizon", "2025-06-21"}};
    for (const char* k : {"opening", "cash", "closing", "total_in_customers", "total_out_suppliers", "total_in_other",
                          "total_out_other", "doubtful", "after_horizon_in", "after_horizon_out", "other_weekly_in",
                          "other_weekly_out", "unbilled_receivable", "unbilled_payable"})
        f[k] = 1.005;
    return f;
}

Json items(const std::string& prefix, int n, double first) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(Json{{"party", prefix + std::to_string(i)}, {"amount", first - i}});
    return out;
}

TEST(CashflowCombine, AddsCompaniesWeekByWeek) {
    EXPECT_EQ(cashflow::combine({}), Json::parse(R"({"ok": false, "error": "No company data"})"));
    EXPECT_EQ(cashflow::combine({company("A", {week(1, 0)}, false)})["error"], "No company data");

    Json one = cashflow::combine({company("Alpha Traders", {week(1, -1, Json::parse(R"([{"party": "Mehta Stores", "amount": 5}])"))})});
    EXPECT_EQ(one["company"], "All companies");
    EXPECT_EQ(one["companies"], Json::array({"Alpha Traders"}));
    EXPECT_EQ(one["last_sync"], "");
    EXPECT_EQ(one["weeks"][0]["receipts"][0]["party"], "Mehta Stores (Alpha Traders)");
    EXPECT_EQ(one["opening"], 1.0);  // 1.005 is stored just below: ties never arise

    // B is not ok and is left out of names and sums. A and C together close at -500, then -300 -
    // 500 = -800, and -800 again; the earlier of the equal lows is reported.
    Json three = cashflow::combine({company("A", {week(1, -500), week(2, -300), week(3, -300)}, true, 7),
                                    company("B", {week(1, 0), week(2, 0), week(3, 0)}, false),
                                    company("C", {week(1, 0), week(2, -500), week(3, -500)})});
    EXPECT_EQ(three["companies"], Json::array({"A", "C"}));
    EXPECT_EQ(three["usual_delay_days"], 7);
    EXPECT_EQ(three["weeks"][0]["in_customers"], 20.0);
    EXPECT_EQ(three["weeks"][0]["closing"], -500.0);
    EXPECT_EQ(three["weeks"][1]["closing"], -800.0);
    EXPECT_EQ(three["lowest"], Json::parse(R"({"week": 2, "start": "2025-06-02", "balance": -800.0})"));
    // 1.005 + 1.005 rounds to 2.01; rounding each company first would give 2.0.
    EXPECT_EQ(three["total_in_customers"], 2.01);
    std::vector<std::string> keys;
    for (auto it = three["weeks"][0].begin(); it != three["weeks"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"week", "start", "end", "in_customers", "in_other", "out_suppliers",
                                              "out_other", "net", "closing", "low", "receipts", "payments"}));

    // The 25 largest of 35, equal amounts in company order.
    Json many = cashflow::combine({company("A", {week(1, 0, items("a", 20, 100))}),
                                   company("B", {week(1, 0.01, items("b", 15, 100))})});
    const Json& r = many["weeks"][0]["receipts"];
    // A runs from 100 to 81 and B from 100 to 86. The first 24 places are the pairs from 100 to
    // 89, so the 25th is A's 88.
    ASSERT_EQ(r.size(), 25u);
    EXPECT_EQ(r[0]["party"], "a0 (A)");
    EXPECT_EQ(r[1]["party"], "b0 (B)");
    EXPECT_EQ(r[24]["amount"], 88);
    // Closing 0.01 against a minimum of 0 is not low; -0.01 is.
    EXPECT_FALSE(many["weeks"][0]["low"].get<bool>());
    EXPECT_TRUE(cashflow::combine({company("A", {week(1, -0.01)})})["weeks"][0]["low"].get<bool>());

    // A forecast shorter than the first fails rather than read past its end.
    EXPECT_ANY_THROW(cashflow::combine({company("A", {week(1, 0), week(2, 0)}), company("B", {week(1, 0)})}));
}

}  // namespace
}  // namespace zandrel
