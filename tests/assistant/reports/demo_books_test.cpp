// The trial balance on demo books stored through the store's writers: it
// balances, and each ledger's balance is the ledger closing the books give.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "fakes/demo_books.hpp"
#include "store/db.hpp"
#include "support/demo_store.hpp"
#include "support/tempdir.hpp"
#include "tally/records.hpp"
#include "util/json.hpp"

namespace {

using namespace zandrel;
namespace fk = zandrel::fakes;

using zandrel::testing::rupees;
using zandrel::testing::store_demo_company;

// The books stored at `path` with some vouchers cancelled or optional, and
// some lines whose voucher row is gone: none of them may count.
void store_with_unposted(const fk::Company& c, const std::filesystem::path& path) {
    store_demo_company(c, path);
    auto con = store::connect_path(path, false);
    con.exec("UPDATE vouchers SET cancelled=1 WHERE rowid % 17 = 0");
    con.exec("UPDATE vouchers SET optional=1 WHERE rowid % 23 = 0");
    con.exec("DELETE FROM vouchers WHERE rowid % 29 = 0");
}

TEST(DemoBooks, TrialBalanceBalancesAndAgreesWithLedgerClosings) {
    zandrel::testing::TempDir dir;
    fk::Company c = fk::make_demo_company("Demo Traders", 11, 3000, 2023, 2);
    const auto path = dir / "demo.db";
    store_demo_company(c, path);

    tools::ToolboxSettings s;
    s.data_dir = dir.path();
    s.preview_rows = 0;
    const std::string as_of = c.last_voucher_date();
    ASSERT_FALSE(as_of.empty());

    tools::Toolbox tb(s, c.name, path);
    auto by_ledger = tools::trial_balance(tb, as_of, "ledger");
    auto totals = by_ledger["column_totals"];
    ASSERT_TRUE(totals.contains("debit") && totals.contains("credit"));
    EXPECT_GT(totals["debit"].get<double>(), 0.0);
    EXPECT_NEAR(totals["debit"].get<double>(), totals["credit"].get<double>(), 0.005);

    // Every ledger's balance is the closing the books compute, to the paisa;
    // ledgers without a row have a zero balance.
    std::map<std::string, double> shown;
    for (auto& r : tb.find_dataset(by_ledger["dataset_id"].get<std::string>())->rows)
        shown[r[0].get<std::string>()] = r[2].get<double>() - r[3].get<double>();
    int checked = 0;
    for (auto& [name, paise] : fk::ledger_closings(c, as_of)) {
        SCOPED_TRACE(name);
        auto it = shown.find(name);
        EXPECT_NEAR(it == shown.end() ? 0.0 : it->second, rupees(paise), 0.005);
        ++checked;
    }
    EXPECT_GT(checked, 20);

    auto by_group = tools::trial_balance(tb, as_of, "group");
    EXPECT_NEAR(by_group["column_totals"]["debit"].get<double>(), by_group["column_totals"]["credit"].get<double>(),
                0.005);
}

// The group summary agrees, ledger by ledger and to the paisa, with the same
// sums put to SQLite over the posted lines, both for a group holding many of
// the lines (read in one pass over the table) and for a small one (read
// through the ledger index), with some vouchers not posted.
TEST(DemoBooks, GroupSummaryAgreesWithTheViewSums) {
    zandrel::testing::TempDir dir;
    fk::Company c = fk::make_demo_company("Demo Traders", 5, 3000, 2023, 2);
    const auto path = dir / "demo.db";
    store_demo_company(c, path);
    {
        auto con = store::connect_path(path, false);
        con.exec("UPDATE vouchers SET cancelled=1 WHERE rowid % 13 = 0");
        con.exec("DELETE FROM vouchers WHERE rowid % 31 = 0");
    }
    tools::ToolboxSettings s;
    s.data_dir = dir.path();
    s.preview_rows = 0;
    tools::Toolbox tb(s, c.name, path);
    const std::string f = "2024-01-01", t = c.last_voucher_date();
    const double all = tb.q("SELECT COUNT(*) FROM ledger_entries").rows.at(0).at(0).get<double>();
    bool big = false, small = false;
    for (auto& g : tb.q("SELECT name FROM groups").rows) {
        const std::string group = g[0].get<std::string>();
        auto want = tb.q(
            "SELECT l.name, IFNULL(l.opening,0) + IFNULL((SELECT SUM(amount) FROM v_ledger_entries e WHERE e.ledger=l.name"
            " AND e.date<?2),0), IFNULL((SELECT SUM(debit) FROM v_ledger_entries e WHERE e.ledger=l.name AND e.date"
            " BETWEEN ?2 AND ?3),0), IFNULL((SELECT SUM(credit) FROM v_ledger_entries e WHERE e.ledger=l.name AND"
            " e.date BETWEEN ?2 AND ?3),0), (SELECT COUNT(*) FROM ledger_entries e WHERE e.ledger=l.name) FROM ledgers l"
            " WHERE l.parent IN (SELECT group_name FROM group_tree WHERE ancestor=?1)",
            {group, f, t});
        double lines = 0;
        for (auto& r : want.rows) lines += r[4].get<double>();
        if (lines == 0) continue;
        (lines * 4 > all ? big : small) = true;
        SCOPED_TRACE(group);
        auto out = tools::group_summary(tb, group, f, t);
        std::map<std::string, std::vector<double>> got;
        for (auto& r : tb.find_dataset(out["dataset_id"].get<std::string>())->rows)
            got[r[0].get<std::string>()] = {r[2].get<double>(), r[3].get<double>(), r[4].get<double>()};
        for (auto& r : want.rows) {
            SCOPED_TRACE(r[0].get<std::string>());
            const std::vector<double> w{r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
            auto it = got.find(r[0].get<std::string>());
            if (it == got.end()) {
                for (double v : w) EXPECT_NEAR(v, 0.0, 0.005);
                continue;
            }
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(it->second[i], w[i], 0.005) << i;
        }
    }
    EXPECT_TRUE(big && small);
}

// The pending bills the reports work out in one pass agree, bill by bill and
// to the paisa, with the same question put to SQLite as a grouped query over
// the bill lines of posted vouchers, on any day and on none.
TEST(DemoBooks, PendingBillsAgreeWithTheGroupedQuery) {
    zandrel::testing::TempDir dir;
    fk::Company c = fk::make_demo_company("Demo Traders", 11, 3000, 2023, 2);
    const auto path = dir / "demo.db";
    store_with_unposted(c, path);
    tools::ToolboxSettings s;
    s.data_dir = dir.path();
    s.preview_rows = 0;
    tools::Toolbox tb(s, c.name, path);
    const std::string last = c.last_voucher_date();
    const std::string mid = "2024-09-30";
    for (const std::string kind : {"receivable", "payable"}) {
        for (const std::optional<std::string>& as_of : {std::optional<std::string>(), std::optional<std::string>(mid),
                                                        std::optional<std::string>(last)}) {
            SCOPED_TRACE(kind + " as of " + as_of.value_or("today"));
            const std::string group = kind == "receivable" ? "Sundry Debtors" : "Sundry Creditors";
            auto expect = tb.q(
                "WITH allb AS (SELECT ledger, bill_name, date, amount, credit_days, 'Opening' AS bill_type"
                " FROM opening_bills UNION ALL SELECT b.ledger, b.bill_name, b.date, b.amount, b.credit_days,"
                " b.bill_type FROM bill_entries b JOIN vouchers v ON v.guid=b.guid AND v.cancelled=0 AND v.optional=0"
                " WHERE ?1 IS NULL OR b.date <= ?1)"
                " SELECT ledger, bill_name, ROUND(SUM(amount),2) FROM allb WHERE bill_type <> 'On Account' AND ledger IN"
                " (SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=?2))"
                " GROUP BY ledger, bill_name HAVING ABS(SUM(amount)) > 0.5",
                {as_of ? util::sql::Value(*as_of) : util::sql::Value(nullptr), group});
            std::map<std::pair<std::string, std::string>, double> want, got;
            const double sign = kind == "receivable" ? 1 : -1;
            for (auto& r : expect.rows)
                want[{r[0].get<std::string>(), r[1].is_null() ? "" : r[1].get<std::string>()}] = sign * r[2].get<double>();
            auto out = tools::outstanding(tb, kind, std::nullopt, as_of, true, false);
            for (auto& r : tb.find_dataset(out["dataset_id"].get<std::string>())->rows)
                got[{r[0].get<std::string>(), r[1].is_null() ? "" : r[1].get<std::string>()}] = r[6].get<double>();
            ASSERT_FALSE(want.empty());
            ASSERT_EQ(got.size(), want.size());
            for (auto& [k, v] : want) {
                SCOPED_TRACE(k.first + " / " + k.second);
                ASSERT_TRUE(got.count(k));
                EXPECT_NEAR(got[k], v, 0.001);
            }
        }
    }
    // A ledger statement's opening is the ledger's opening and its posted
    // lines before the period.
    auto led = tb.q("SELECT ledger FROM v_ledger_entries GROUP BY ledger ORDER BY COUNT(*) DESC LIMIT 1");
    const std::string name = led.rows.at(0).at(0).get<std::string>();
    auto want = tb.q("SELECT IFNULL((SELECT opening FROM ledgers WHERE name=?1),0) + IFNULL((SELECT SUM(amount)"
                     " FROM v_ledger_entries WHERE ledger=?1 AND date<?2),0)",
                     {name, mid});
    auto st = tools::ledger_statement(tb, name, mid, last);
    auto& first = tb.find_dataset(st["dataset_id"].get<std::string>())->rows.at(0);
    EXPECT_NEAR(first[7].get<double>(), want.rows.at(0).at(0).get<double>(), 0.005);
}

// What the warm-up keeps (the month sums and particulars of the statements,
// the bill lines of the outstanding) must answer exactly what reading the
// copy answers: the busiest ledger over its year and from mid-year, a ledger
// with an opening balance, and the bills (opening bills, On Account lines,
// advances and Agst Ref settlements, cancelled, optional and vanished
// vouchers) bill-wise and aged, now and on past days, by side and by party.
TEST(DemoBooks, WarmedAnswersAreTheAnswersReadFromTheCopy) {
    zandrel::testing::TempDir dir;
    fk::Company c = fk::make_demo_company("Demo Traders", 7, 4000, 2023, 2);
    const auto path = dir / "demo.db";
    store_with_unposted(c, path);
    // Kept reads are shared while this count stands.
    store::connect_path(path, false).exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('vouchers_written', '1')");
    tools::ToolboxSettings s;
    s.data_dir = dir.path();
    s.preview_rows = 0;
    const std::string last = c.last_voucher_date();
    std::string busiest, with_opening, debtor, creditor;
    {
        tools::Toolbox tb(s, c.name, path);
        busiest = tb.q("SELECT ledger FROM v_ledger_entries GROUP BY ledger ORDER BY COUNT(*) DESC, ledger LIMIT 1")
                      .rows.at(0).at(0).get<std::string>();
        with_opening = tb.q("SELECT l.name FROM ledgers l WHERE ABS(l.opening) > 0.5 AND EXISTS (SELECT 1 FROM"
                            " ledger_entries e WHERE e.ledger=l.name) ORDER BY ABS(l.opening) DESC, l.name LIMIT 1")
                           .rows.at(0).at(0).get<std::string>();
        debtor = tb.q("SELECT ledger FROM opening_bills WHERE ledger IN (SELECT name FROM ledgers WHERE parent IN"
                      " (SELECT group_name FROM group_tree WHERE ancestor='Sundry Debtors')) ORDER BY ledger LIMIT 1")
                     .rows.at(0).at(0).get<std::string>();
        creditor = tb.q("SELECT ledger FROM bill_entries WHERE ledger IN (SELECT name FROM ledgers WHERE parent IN"
                        " (SELECT group_name FROM group_tree WHERE ancestor='Sundry Creditors')) GROUP BY ledger"
                        " ORDER BY COUNT(*) DESC, ledger LIMIT 1")
                       .rows.at(0).at(0).get<std::string>();
    }
    using Report = std::function<Json(tools::Toolbox&)>;
    using Opt = std::optional<std::string>;
    const std::vector<std::pair<std::string, Report>> cases = {
        {"busiest ledger, its year",
         [&](tools::Toolbox& tb) { return tools::ledger_statement(tb, busiest, "2024-04-01", "2025-03-31"); }},
        {"busiest ledger from mid-year",
         [&](tools::Toolbox& tb) { return tools::ledger_statement(tb, busiest, "2024-09-17", last); }},
        {"a ledger with an opening balance",
         [&](tools::Toolbox& tb) { return tools::ledger_statement(tb, with_opening, "2023-04-01", last); }},
        {"a ledger with an opening balance, mid-month",
         [&](tools::Toolbox& tb) { return tools::ledger_statement(tb, with_opening, "2024-02-15", "2024-11-30"); }},
        {"receivable bill-wise",
         [&](tools::Toolbox& tb) { return tools::outstanding(tb, "receivable", Opt(), Opt(last), true, false); }},
        {"receivable ageing mid-year",
         [&](tools::Toolbox& tb) { return tools::outstanding(tb, "receivable", Opt(), Opt("2024-09-30"), false, false); }},
        {"receivable bill-wise overdue, today",
         [&](tools::Toolbox& tb) { return tools::outstanding(tb, "receivable", Opt(), Opt(), true, true); }},
        {"payable bill-wise mid-year",
         [&](tools::Toolbox& tb) { return tools::outstanding(tb, "payable", Opt(), Opt("2024-09-30"), true, false); }},
        {"a debtor with opening bills",
         [&](tools::Toolbox& tb) { return tools::outstanding(tb, "receivable", Opt(debtor), Opt(last), false, false); }},
        {"a creditor's bills",
         [&](tools::Toolbox& tb) { return tools::outstanding(tb, "payable", Opt(creditor), Opt(last), true, false); }},
    };
    auto answers = [&] {
        std::vector<std::string> out;
        for (const auto& [label, report] : cases) {
            tools::Toolbox tb(s, c.name, path);
            auto p = report(tb);
            out.push_back(Json(tb.find_dataset(p["dataset_id"].get<std::string>())->rows).dump());
        }
        return out;
    };
    tools::Toolbox::drop_kept();
    const auto read = answers();
    tools::Toolbox::warm_up(path);
    {
        tools::Toolbox tb(s, c.name, path);
        ASSERT_NE(tb.ledger_months(), nullptr);
        ASSERT_NE(tb.particulars(), nullptr);
        ASSERT_NE(tb.bill_lines(), nullptr);
    }
    const auto kept = answers();
    tools::Toolbox::drop_kept();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_GT(read[i].size(), 200u);  // rows to compare, not an empty table
        EXPECT_EQ(read[i], kept[i]);
    }
}

}  // namespace
