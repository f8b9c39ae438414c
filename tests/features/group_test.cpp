// The group dashboard: one company's figures for a day, and the ranked,
// totalled and cached view over several companies.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "company_books.hpp"
#include "features/group.hpp"
#include "support/demo_store.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"

namespace zandrel {
namespace {

using testing::CompanyBooks;
using testing::DataFolder;

// A sale of `amount` to the debtor on `date`.
void sale(CompanyBooks& b, const std::string& guid, const std::string& date, double amount) {
    // The two entries cancel out: the debtor is debited with a positive amount and Sales credited
    // with a negative one, so a sale of 300 posts -300 to Sales.
    b.voucher(guid, date, "Sales", amount, {{"Sales", -amount}, {"Mehta", amount}});
}

// Each balance is set here by hand, and vouchers added later don't move it: three companies with
// these ledgers total 18,000 receivable, whatever they sold.
void standard_ledgers(CompanyBooks& b) {
    b.ledger("Sales", "Sales Accounts", 0);
    b.ledger("Purchase", "Purchase Accounts", 0);
    b.ledger("Mehta", "Retail Debtors", 6000);
}

TEST(GroupFigures, PeriodsBalancesAndOverdue) {
    DataFolder data;
    CompanyBooks b("Alpha");
    standard_ledgers(b);
    b.bill("Mehta", "M1", "2025-01-01", 4000);
    b.bill("Mehta", "M2", "2025-01-01", 6000);  // 10,000 overdue against a balance of 6,000
    // A customer in credit owes nothing overall, so its 300 bill adds nothing to overdue, though
    // its -100 still lowers receivable.
    b.ledger("In credit", "Sundry Debtors", -100);
    b.bill("In credit", "C1", "2025-01-01", 300);
    b.ledger("Due today", "Sundry Debtors", 500);
    // The bill falls due on the very day asked for, and the expected overdue of 6,000 leaves it
    // out: a bill counts only once its due day has passed.
    b.bill("Due today", "T1", "2025-05-15", 500);
    b.ledger("Advance", "Sundry Debtors", -200);
    b.bill("Advance", "A1", "2025-01-01", -200);
    b.ledger("Supplier", "Sundry Creditors", -700);
    b.ledger("Cash", "Cash-in-Hand", 1000);
    b.ledger("Bank", "Bank Accounts", 500);
    b.ledger("Overdraft", "Bank OD A/c", -2000);
    // The last day of one financial year and the first day of the next: seen from 15 May, the
    // March sale must stay out of sales_fy and the April one must count.
    sale(b, "s-mar", "2025-03-31", 500);
    sale(b, "s-apr", "2025-04-01", 1000);
    sale(b, "s-may", "2025-05-15", 300);
    // A credit note reduces sales: May comes to 300 - 100 = 200, and the year to 1000 + 300 - 100
    // = 1200.
    b.voucher("return", "2025-05-10", "Credit Note", 100, {{"Sales", 100}, {"Mehta", -100}});
    b.voucher("rcpt", "2025-05-15", "Receipt", 200, {{"Cash", 200}, {"Mehta", -200}});
    b.voucher("pay", "2025-05-01", "Payment", 50, {{"Cash", -50}, {"Supplier", 50}});
    b.voucher("buy", "2025-05-02", "Purchase", 400, {{"Purchase", 400}, {"Supplier", -400}});
    auto& con = b.db();

    // Receivable nets the debtors' balances, 6000 - 100 + 500 - 200 = 6200, while overdue is
    // Mehta's bills capped at the 6,000 balance. Bank nets the overdraft, 500 - 2000 = -1500.
    Json f = group::company_figures(con, "Alpha", "2025-05-15");
    EXPECT_EQ(f, Json::parse(R"({"company": "Alpha", "last_sync": "", "sales_today": 300.0, "receipts_today": 200.0,
        "sales_month": 200.0, "receipts_month": 200.0, "purchase_month": 400.0, "payments_month": 50.0,
        "sales_fy": 1200.0, "receivable": 6200.0, "overdue": 6000.0, "payable": 700.0, "cash": 1000.0,
        "bank": -1500.0})"))
        << f;

    struct Day {
        const char* day;
        double today, month, fy;
    };
    // Sales after the day asked for must not leak in. On 1 April the year holds only that day's
    // 1000, 31 March belongs to the year before, and 1 May still has an empty month but April's
    // 1000 in its year.
    for (const Day& d : {Day{"2025-04-01", 1000, 1000, 1000}, Day{"2025-03-31", 500, 500, 500},
                         Day{"2025-05-01", 0, 0, 1000}}) {
        Json g = group::company_figures(con, "Alpha", d.day);
        EXPECT_EQ(g["sales_today"].get<double>(), d.today) << d.day;
        EXPECT_EQ(g["sales_month"].get<double>(), d.month) << d.day;
        EXPECT_EQ(g["sales_fy"].get<double>(), d.fy) << d.day;
        EXPECT_EQ(g["cash"].get<double>(), 1000) << "balances are the last sync's whatever the day";
    }
    EXPECT_THROW(group::company_figures(con, "Alpha", "2025-13-01"), ValidationError);
}

// A company whose month's sales (May 2025) and year's sales are given.
void company_with_sales(const std::string& name, double month, double earlier) {
    // The books must outlast this object, because the dashboard is later asked for the company by
    // name alone.
    CompanyBooks b(name);
    standard_ledgers(b);
    b.meta("last_sync", "2025-05-15 09:00:00");
    if (month) sale(b, "m", "2025-05-10", month);
    // April lies in the same financial year as May but outside its month, so this amount raises
    // sales_fy and leaves sales_month alone.
    if (earlier) sale(b, "e", "2025-04-10", earlier);
    b.db();
}

TEST(GroupDashboard, RanksTotalsAndListsFailures) {
    DataFolder data;
    // Stored results outlive a single test, so the cache is emptied before and after; otherwise
    // figures from another test's data folder could be served.
    group::forget_cache();
    company_with_sales("Beta", 300, 0);
    company_with_sales("Alpha", 300, 5000);
    company_with_sales("Gamma", 900, 0);

    // Beta and Alpha tie at 300 for the month and keep the order they were asked in, although
    // Alpha sold more over the year. The company without books becomes an entry in errors and
    // doesn't stop the others.
    Json d = group::dashboard({"Beta", "Alpha", "Gamma", "Missing"}, std::string("2025-05-15"));
    std::vector<std::string> order;
    for (const auto& c : d["companies"]) order.push_back(c["company"]);
    EXPECT_EQ(order, (std::vector<std::string>{"Gamma", "Beta", "Alpha"}));
    EXPECT_EQ(d["count"], 3);
    EXPECT_EQ(d["date"], "2025-05-15");
    EXPECT_EQ(d["total"]["sales_month"], 1500.0);
    // The year's total is 300 + (300 + 5000) + 900 = 6500.
    EXPECT_EQ(d["total"]["sales_fy"], 6500.0);
    EXPECT_EQ(d["total"]["receivable"], 18000.0);
    EXPECT_EQ(d["companies"][0]["last_sync"], "2025-05-15 09:00:00");
    ASSERT_EQ(d["errors"].size(), 1u);
    EXPECT_EQ(d["errors"][0].get<std::string>().rfind("Missing: ", 0), 0u) << d["errors"];
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "date", "companies", "total", "count", "errors"}));

    Json empty = group::dashboard({});
    EXPECT_EQ(empty["count"], 0);
    EXPECT_EQ(empty["date"], util::to_iso(util::today_local()));
    // Twelve totals are the fourteen fields of a company's figures less company and last_sync,
    // which can't be summed.
    EXPECT_EQ(empty["total"].size(), 12u);
    for (const auto& [k, v] : empty["total"].items()) EXPECT_EQ(v, 0.0) << k;

    // An invalid day throws from company_figures, but here it is caught for each company
    // separately and the day is returned as it was given.
    Json bad = group::dashboard({"Alpha", "Beta"}, std::string("2025-13-01"));
    EXPECT_EQ(bad["date"], "2025-13-01");
    EXPECT_EQ(bad["errors"], Json::parse(R"(["Alpha: Invalid isoformat string: '2025-13-01'",
                                             "Beta: Invalid isoformat string: '2025-13-01'"])"));
    group::forget_cache();
}

TEST(GroupDashboard, ServesAStoredResultForItsAge) {
    DataFolder data;
    group::forget_cache();
    company_with_sales("Alpha", 300, 0);
    company_with_sales("Beta", 100, 0);
    auto saved = util::clock();
    // Whole seconds, so the ages below are exact in the cache's arithmetic.
    std::chrono::system_clock::time_point t =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // The clock reads t by reference, so advancing t moves time for the cache. The saved clock has
    // to be put back before t goes out of scope.
    util::clock() = [&] { return t; };
    auto month_sales = [](const Json& d) { return d["total"]["sales_month"].get<double>(); };

    // No day is given, so the month is today's and the May 2025 sales needn't fall in it; the
    // checks below therefore compare with this first result, not with fixed amounts.
    Json first = group::dashboard({"Alpha", "Beta"});
    // One more sale today in Alpha's copy.
    auto sell = [](const std::string& guid, double amount) {
        auto con = store::connect("Alpha", false);
        const std::string today = util::to_iso(util::today_local());
        con.prepare("INSERT INTO vouchers(guid, date, base_type, cancelled, optional, amount) "
                    "VALUES (?, ?, 'Sales', 0, 0, ?)")
            .args(guid, today, amount)
            .run();
        // The ledger line carries the opposite sign to the voucher's amount, as in sale(); the
        // debtor's side is left out because only sales are compared.
        con.prepare("INSERT INTO ledger_entries(guid, date, base_type, ledger, amount) VALUES (?, ?, 'Sales', "
                    "'Sales', ?)")
            .args(guid, today, -amount)
            .run();
    };
    sell("later", 50);
    t += std::chrono::seconds(59);
    EXPECT_EQ(group::dashboard({"Alpha", "Beta"}), first) << "the stored result, copies changed or not";
    EXPECT_EQ(group::dashboard({"Alpha", "Beta"}, std::string()), first) << "no day and an empty day share";
    EXPECT_EQ(month_sales(group::dashboard({"Beta", "Alpha"})), month_sales(first) + 50) << "another order";
    // An age limit of 0 refuses any stored result, and the fresh one replaces it under the same
    // key.
    EXPECT_EQ(month_sales(group::dashboard({"Alpha", "Beta"}, std::nullopt, 0)), month_sales(first) + 50);
    // The result just stored (at 59 s) serves for 60 s, and not a moment longer.
    sell("later still", 25);
    t += std::chrono::milliseconds(59999);
    EXPECT_EQ(month_sales(group::dashboard({"Alpha", "Beta"})), month_sales(first) + 50);
    // Now the result is exactly 60 s old, so it is recomputed and both sales show: 50 + 25 = 75.
    t += std::chrono::milliseconds(1);
    Json again = group::dashboard({"Alpha", "Beta"});
    EXPECT_EQ(month_sales(again), month_sales(first) + 75) << "a result as old as the limit is computed again";
    util::clock() = saved;
    group::forget_cache();
}

// On demo books the dashboard says what the reports say. Its sales are the
// Sales Accounts head of the profit and loss for the same dates. Its
// receivable is the balance of the debtors' ledgers: the outstanding report's
// total of pending bills, plus what parties paid "On Account" without naming
// a bill (those allocations are no bill, so the outstanding report never
// lists them, yet they are in the balance), read here from the books as they
// were made, not from the copy.
TEST(GroupFigures, OnDemoBooksTheyAgreeWithTheReports) {
    DataFolder data;
    const fakes::Company c = fakes::make_demo_company("Demo Traders", 11, 3000, 2023, 2);
    const auto path = store::db_path(c.name);
    testing::store_demo_company(c, path);
    const std::string day = c.last_voucher_date();
    ASSERT_FALSE(day.empty());

    auto con = store::connect_path(path, true);
    const Json f = group::company_figures(con, c.name, day);

    tools::ToolboxSettings s;
    s.data_dir = config::data_dir();
    s.preview_rows = 0;
    tools::Toolbox tb(s, c.name, path);
    // Finds the head's amount in the report's full dataset rather than its preview, which is set
    // to no rows. A missing head fails the test but returns 0, so the remaining checks still run.
    auto sales_head = [&](const std::string& from) {
        auto out = tools::profit_and_loss(tb, from, day, "group");
        for (auto& r : tb.find_dataset(out["dataset_id"].get<std::string>())->rows)
            if (r[1] == "Sales Accounts") return r[2].get<double>();
        ADD_FAILURE() << "no Sales Accounts head from " << from;
        return 0.0;
    };
    // Keeping the first eight characters, "YYYY-MM-", and adding "01" gives the first of the
    // month.
    EXPECT_NEAR(f["sales_month"].get<double>(), sales_head(day.substr(0, 8) + "01"), 0.005);
    EXPECT_NEAR(f["sales_fy"].get<double>(), sales_head(tools::fy_bounds(*util::parse_iso(day)).first), 0.005);
    // Without this, two zeros would agree and prove nothing.
    EXPECT_GT(f["sales_fy"].get<double>(), 0.0);

    auto out = tools::outstanding(tb, "receivable");
    double bills = 0;
    for (auto& r : tb.find_dataset(out["dataset_id"].get<std::string>())->rows) bills += r[1].get<double>();
    std::set<std::string> debtors;
    auto st = con.prepare(
        "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor='Sundry Debtors')");
    while (st.step()) debtors.insert(st.col_text(0));
    fakes::Paise on_account = 0;
    // Amounts keep their sign and are summed in paise, converted to rupees only for the
    // comparison.
    auto add = [&](const fakes::LedgerEntry& e) {
        if (!debtors.count(e.ledger)) return;
        for (const auto& b : e.bills)
            if (b.type == "On Account") on_account += b.amount;
    };
    for (const auto& v : c.vouchers) {
        if (!v.posted()) continue;
        for (const auto& e : v.ledger_entries) add(e);
        // Vouchers with stock items also carry ledger lines under each item, and their bill
        // allocations would be missed if only the voucher's own entries were read.
        for (const auto& i : v.inventory)
            for (const auto& a : i.accounting) add(a);
    }
    EXPECT_NE(on_account, 0) << "the demo books should hold payments on account";
    EXPECT_NEAR(f["receivable"].get<double>(), bills + testing::rupees(on_account), 0.005)
        << "bills " << bills << ", on account " << testing::rupees(on_account);
}

}  // namespace
}  // namespace zandrel
