// The forecast, the payment delays, the dashboard's figures, the daily MIS
// and the receivable bills give the same figures from the bill lines the warm-up
// keeps as from the copy's own lines, on varied books.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/alerts/alerts.hpp"
#include "assistant/tools/toolbox.hpp"
#include "company_books.hpp"
#include "features/cashflow.hpp"
#include "features/group.hpp"
#include "receivables/business.hpp"
#include "support/demo_store.hpp"
#include "util/dates.hpp"

namespace zandrel {
namespace {

using testing::CompanyBooks;
using testing::DataFolder;

// Every figure that reads bills, as text to the last digit, on `day`:
// first from the copy alone, then from what `kept` holds.
std::vector<std::string> figures(util::sql::Db& con, const std::string& company, const std::string& day,
                                 const store::KeptLines& kept) {
    std::vector<std::string> out;
    const util::Date d = *util::parse_iso(day);
    for (int back : {30, 365, 2000}) {
        const auto [usual, dflt] = cashflow::pay_delays(con, d, back, kept);
        std::string text = std::to_string(back) + ": " + std::to_string(dflt);
        for (const auto& [party, days] : usual) text += " " + party + "=" + std::to_string(days);
        out.push_back(text);
    }
    for (int weeks : {1, 13, 26})
        out.push_back(cashflow::forecast(con, company, weeks, day, true, 1000, kept).dump());
    out.push_back(group::company_figures(con, company, day, kept).dump());
    Json mis = business::daily_mis(con, company, day, 5, kept);
    mis.erase("generated");  // the clock's minute
    out.push_back(mis.dump());
    out.push_back(business::receivable_bills(con, day, std::nullopt, kept).dump());
    // The reminder lists (any overdue days, and the alerts' 30) and every
    // alert: the overdue ones read the same bills.
    for (int days : {0, 30}) {
        Json whole = business::reminders(con, company, days, 1, std::nullopt, day, std::nullopt, kept);
        out.push_back(whole.dump());
        // The rows the alerts read are the whole list's without their
        // message, link and bills.
        for (auto& row : whole) {
            row.erase("message");
            row.erase("whatsapp");
            row.erase("bills");
        }
        EXPECT_EQ(business::overdue_parties(con, company, days, 1, day, kept).dump(), whole.dump());
    }
    out.push_back(alerts::run_all(con, company, day, 4, kept).to_json().dump());
    return out;
}

// The figures from the copy, then from the lines the warm-up kept; returns
// those from the copy.
std::vector<std::string> expect_kept_figures_match(const std::filesystem::path& path, const std::string& company,
                                                   const std::string& day) {
    tools::Toolbox::drop_kept();
    {
        // The warm-up keeps the lines only of a copy that counts its voucher
        // writes, as a sync's copy does.
        auto writer = store::connect_path(path, false);
        store::set_meta(writer, "vouchers_written", "1");
        store::commit(writer);
    }
    auto con = store::connect_path(path, true);
    const std::vector<std::string> plain = figures(con, company, day, {});
    tools::Toolbox::warm_up(path);
    tools::Toolbox tb(tools::ToolboxSettings{}, company, path);
    const store::KeptLines kept = tb.kept_lines();
    EXPECT_NE(kept.bills, nullptr) << "the warm-up keeps the bill lines";
    EXPECT_EQ(figures(tb.con(), company, day, kept), plain);
    tb.close();
    tools::Toolbox::drop_kept();
    return plain;
}

// Whether the delays of the longest look-back name some customer's usual
// delay: the comparison proves little otherwise.
bool names_a_usual_delay(const std::vector<std::string>& figures) {
    return figures.at(2).find('=') != std::string::npos;
}

struct DemoCase {
    unsigned seed;
    int vouchers;
    int year;
};

TEST(KeptFigures, DemoBooksGiveTheCopysFigures) {
    for (const DemoCase& c : std::vector<DemoCase>{{11, 3000, 2023}, {5, 1500, 2024}, {29, 4000, 2022}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        DataFolder data;
        const fakes::Company books = fakes::make_demo_company("Demo " + std::to_string(c.seed), c.seed, c.vouchers,
                                                              c.year, 2);
        const auto path = store::db_path(books.name);
        testing::store_demo_company(books, path);
        const std::string day = books.last_voucher_date();
        ASSERT_FALSE(day.empty());
        EXPECT_TRUE(names_a_usual_delay(expect_kept_figures_match(path, books.name, day)));
        // A day within the books: bills raised later still count as they do
        // from the copy.
        expect_kept_figures_match(path, books.name, util::to_iso(util::add_days(*util::parse_iso(day), -200)));
    }
}

// Lines the demo books never hold: bills without a name, an "Advance", "On
// Account", lines without a day, an amount or credit days, text credit days,
// cancelled and optional vouchers, a bill settled over
// several days, one that raises twice, and sums that depend on the order of
// their amounts.
TEST(KeptFigures, OddLinesGiveTheCopysFigures) {
    DataFolder data;
    CompanyBooks b("Odd");
    b.ledger("C1", "Retail Debtors", 5000, 10);
    b.ledger("C2", "Sundry Debtors", 1e15, 0);
    b.ledger("C3", "Sundry Debtors", -20);
    b.ledger("S1", "Sundry Creditors", -900, 5);
    b.ledger("Cash", "Cash-in-Hand", 300);
    b.bill("C1", "OB/1", "2025-01-05", 700, 15);
    b.alloc("v1", "2025-02-01", "C1", "B1", "New Ref", 1000, 30);
    b.alloc("v2", "2025-02-10", "C1", "B1", "Agst Ref", -400);
    b.alloc("v3", "2025-03-20", "C1", "B1", "Agst Ref", -599.5);
    b.alloc("v4", "2025-01-15", "C1", "B1", "New Ref", 0.5, 45);
    b.alloc("v5", "2025-02-02", "C1", "OB/1", "Agst Ref", -700);
    b.alloc("v6", "2025-02-03", "C1", "B2", "Advance", -250);
    b.alloc("v7", "2025-02-04", "C1", "B2", "On Account", 99);
    b.alloc("v8", "2025-03-01", "C2", "X", "New Ref", 1e15);
    b.alloc("v9", "2025-03-02", "C2", "X", "Agst Ref", 0.1);
    b.alloc("v10", "2025-03-03", "C2", "X", "Agst Ref", -1e15);
    b.alloc("v11", "2025-03-04", "C2", "X", "Agst Ref", 0.2);
    b.alloc("v12", "2025-03-05", "C3", "Y", "New Ref", 80);
    b.alloc("v13", "2025-03-09", "C3", "Y", "Agst Ref", -80);
    b.alloc("v14", "2025-03-15", "C3", "Y", "New Ref", 50);
    b.alloc("v15", "2025-03-18", "C3", "Y", "Agst Ref", -50);
    b.alloc("v16", "2025-02-20", "S1", "P1", "New Ref", -900, 5);
    b.alloc("v17", "2025-03-21", "S1", "P2", "New Ref", -300);
    b.alloc("v18", "2025-03-22", "S1", "P2", "Agst Ref", 300);
    b.con.exec(
        "INSERT INTO vouchers(guid,date,vtype,base_type,vno,party,cancelled,optional,amount) VALUES "
        "('vc','2025-03-01','Receipt','Receipt','c','',1,0,0),('vo','2025-03-01','Receipt','Receipt','o','',0,1,0),"
        "('vn','2025-03-01','Receipt','Receipt','n','',0,0,0);"
        "INSERT INTO bill_entries VALUES ('vc','2025-03-01','Receipt','c','C1','B1','Agst Ref',-1,NULL),"
        "('vo','2025-03-01','Receipt','o','C1','B1','Agst Ref',-1,NULL),"
        "('vn',NULL,'Receipt','n','C1','B3','New Ref',120,NULL),"
        "('vn','2025-03-06','Receipt','n','C1',NULL,'New Ref',60,20),"
        "('vn','2025-03-07','Receipt','n','C1',NULL,'Agst Ref',-60,'x'),"
        "('vn','2025-03-08','Receipt','n','C1','B4','New Ref',NULL,7),"
        "('vn','2025-03-08','Receipt','n','C1','B4',NULL,5,7),"
        "('vn','2025-03-09','Receipt','n','C1','B4','Agst Ref',-1,NULL),"
        "('vn','2025-03-10','Receipt','n',NULL,'B4','Agst Ref',-1,NULL),"
        "('vn','2025-03-10','Receipt','n','Nobody','Z','New Ref',10,NULL),"
        "('vx','2025-03-10','Receipt','x','C1','B1','Agst Ref',-1,NULL);");
    b.db();
    for (const char* day : {"2025-03-31", "2025-02-05", "2024-12-31"}) {
        SCOPED_TRACE(day);
        const auto plain = expect_kept_figures_match(store::db_path("Odd"), "Odd", day);
        if (std::string(day) == "2025-03-31") { EXPECT_TRUE(names_a_usual_delay(plain)); }
    }
}

}  // namespace
}  // namespace zandrel
