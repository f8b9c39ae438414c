// The company record for the phones, built over a small copy whose group tree
// puts ledgers directly and indirectly under each group the record lists.
#include <gtest/gtest.h>

#include "mobile/snapshot.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::mobile {
namespace {

using testing::TempDir;

// A company database in a temporary folder, filled in one transaction by the constructor; the
// tests then open their own connections through path. t must stay ahead of path, because members
// are initialised in the order they are declared and path is built from t.
struct Copy {
    TempDir t;
    std::filesystem::path path = t / "Alpha.db";
    Copy() {
        store::create_database(path);
        auto con = store::connect_path(path, false);
        store::begin(con);
        store::set_meta(con, "company", "Alpha Traders");
        store::set_meta(con, "last_sync", "2026-12-13 10:00:00");
        struct G {
            const char *name, *parent;
        } groups[] = {{"Current Assets", nullptr},        {"Sundry Debtors", "Current Assets"},
                      {"Retail Debtors", "Sundry Debtors"}, {"Current Liabilities", nullptr},
                      {"Sundry Creditors", "Current Liabilities"}, {"Cash-in-Hand", "Current Assets"},
                      {"Bank Accounts", "Current Assets"}, {"Sales Accounts", nullptr},
                      {"Purchase Accounts", nullptr},    {"Indirect Expenses", nullptr}};
        // A top group is stored with the parent "Primary", but the walk up the tree ends at its
        // null parent, so Primary gets no ancestor row. Retail Debtors gets three rows: itself,
        // Sundry Debtors and Current Assets.
        for (const auto& g : groups) {
            con.prepare("INSERT INTO groups(name,parent) VALUES(?,?)")
                .args(std::string(g.name), std::string(g.parent ? g.parent : "Primary"))
                .run();
            // Each group is its own ancestor, and so is every group above it.
            for (const char* a = g.name; a;) {
                con.prepare("INSERT INTO group_tree(group_name,ancestor,depth) VALUES(?,?,0)")
                    .args(std::string(g.name), std::string(a))
                    .run();
                const char* up = nullptr;
                // Looks up the parent of the current ancestor by name. up starts as null on each
                // round, so a top group ends the walk.
                for (const auto& h : groups)
                    if (std::string(h.name) == a) up = h.parent;
                a = up;
            }
        }
        struct L {
            const char *name, *parent, *primary, *state;
        } ledgers[] = {
            {"Ravi Traders", "Retail Debtors", "Current Assets", "Gujarat"},
            {"Both Sides Co", "Sundry Debtors", "Current Assets", nullptr},
            {"Mehta Supply", "Sundry Creditors", "Current Liabilities", "Gujarat"},
            {"Cash", "Cash-in-Hand", "Current Assets", ""},
            {"HDFC Bank", "Bank Accounts", "Current Assets", "Maharashtra"},
            {"Sales GST", "Sales Accounts", "Sales Accounts", nullptr},
            {"Purchase GST", "Purchase Accounts", "Purchase Accounts", nullptr},
            {"Rent", "Indirect Expenses", nullptr, nullptr},
        };
        // A missing state is stored in two forms, NULL for Both Sides Co and empty text for Cash,
        // and Rent has a NULL primary group, so the builder meets each form.
        for (const auto& l : ledgers) {
            auto s = con.prepare("INSERT INTO ledgers(name,parent,primary_group,state) VALUES(?,?,?,?)");
            s.bind(1, l.name).bind(2, l.parent);
            if (l.primary) s.bind(3, l.primary);
            else s.bind(3, nullptr);
            if (l.state) s.bind(4, l.state);
            else s.bind(4, nullptr);
            s.run();
        }
        // A ledger under both the debtors and the creditors (the tree says so).
        con.exec("INSERT INTO group_tree(group_name,ancestor,depth) VALUES('Sundry Debtors','Sundry Creditors',1)");
        con.exec("UPDATE ledgers SET parent='Sundry Debtors' WHERE name='Both Sides Co'");

        struct I {
            const char* name;
            const char* unit;
            std::optional<double> qty, rate;
            const char* parent;
        } items[] = {
            {"Bolt", "Nos", 1.23456, 99.999, "Hardware"},  // never sold: closing rate
            {"Nut", "Nos", std::nullopt, 5.0, "Hardware"},  // only sold at rate 0
            {"Washer", nullptr, 0.0, std::nullopt, nullptr},
            {"Screw", "Box", 10.0, 1.0, "Hardware"},       // sold twice: the later rate
        };
        // An absent quantity or rate goes in as NULL, which is not the same as the stored 0.0 of
        // Washer's quantity.
        for (const auto& i : items) {
            auto s = con.prepare("INSERT INTO stock_items(name,unit,closing_qty,closing_rate,parent) VALUES(?,?,?,?,?)");
            s.bind(1, i.name);
            if (i.unit) s.bind(2, i.unit);
            else s.bind(2, nullptr);
            if (i.qty) s.bind(3, *i.qty);
            else s.bind(3, nullptr);
            if (i.rate) s.bind(4, *i.rate);
            else s.bind(4, nullptr);
            if (i.parent) s.bind(5, i.parent);
            else s.bind(5, nullptr);
            s.run();
        }
        // Shared by all calls of sale through the reference capture, so each voucher gets its own
        // guid and number.
        int n = 0;
        // Writes one voucher and its single item line, with quantity 1 so that amount and rate
        // agree. The cancelled and optional flags go on the voucher row alone, so the item line by
        // itself does not show that a sale must be left out.
        auto sale = [&](const std::string& date, const std::string& item, double rate, int cancelled = 0,
                        int optional = 0, const std::string& base = "Sales") {
            std::string guid = "g" + std::to_string(++n);
            con.prepare("INSERT INTO vouchers(guid,date,vtype,base_type,vno,party,cancelled,optional,amount) "
                        "VALUES(?,?,?,?,?,'Ravi Traders',?,?,?)")
                .args(guid, date, base, base, std::to_string(n), cancelled, optional, rate)
                .run();
            con.prepare("INSERT INTO inventory_entries(guid,date,vtype,base_type,item,qty,rate,amount,direction) "
                        "VALUES(?,?,?,?,?,1,?,?,'out')")
                .args(guid, date, base, base, item, rate, rate)
                .run();
        };
        sale("2026-10-01", "Screw", 30.0);
        sale("2026-11-01", "Screw", 12.125);  // an exact tie: to even
        sale("2026-12-01", "Screw", 99.0, 1);  // later but cancelled, optional or a purchase: not a sale
        sale("2026-12-02", "Screw", 98.0, 0, 1);
        sale("2026-12-03", "Screw", 97.0, 0, 0, "Purchase");
        sale("2026-11-05", "Nut", 0.0);
        sale("2026-09-10", "Washer", 40.0);  // the latest date wins, not the last line stored
        sale("2026-08-01", "Washer", 45.0);
        // Until this commit the connections the tests open later would not see the rows.
        store::commit(con);
    }
};

// Checks the record as a whole: which keys it has and in what order, how ledgers are sorted into
// its lists, and how rates are chosen and rounded.
TEST(SnapshotBuild, ListsRatesStateAndSummaryOfTheCopy) {
    Copy c;
    auto con = store::connect_path(c.path, true);
    SnapshotInputs in;
    in.vtypes = {{"receipt", "Receipt"}, {"sales", "Sales"}};
    // R names no ledger of the copy, and the round entry is absent from the defaults expected
    // below.
    in.defaults = {{"sales", "Sales GST"}, {"purchase", "Purchase GST"}, {"cash", "Cash"}, {"round", "R"}};
    in.day = "2026-12-13";
    Json rec = build_snapshot(con, "Alpha Traders", in);

    // The keys are gathered in the order the record holds them, so a moved key fails as well as a
    // missing one. There is no companies key, since the inputs name none yet.
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"company", "state", "parties", "ledgers", "cash_bank", "items", "vtypes",
                                              "default", "sales_ledgers", "purchase_ledgers", "last_sync", "summary"}));
    // Compared as text, so key order and empty values count too. Ravi Traders is found through
    // Retail Debtors, one level below Sundry Debtors. Both Sides Co falls under debtors and
    // creditors alike, yet is listed once, as a debtor.
    EXPECT_EQ(rec["parties"].dump(), R"([{"n":"Both Sides Co","t":"d","st":""},{"n":"Mehta Supply","t":"c","st":"Gujarat"},{"n":"Ravi Traders","t":"d","st":"Gujarat"}])");
    // The three parties are left out here, and Rent keeps its missing group as null instead of
    // empty text.
    EXPECT_EQ(rec["ledgers"].dump(),
              R"([{"n":"Cash","g":"Current Assets"},{"n":"HDFC Bank","g":"Current Assets"},{"n":"Purchase GST","g":"Purchase Accounts"},{"n":"Rent","g":null},{"n":"Sales GST","g":"Sales Accounts"}])");
    EXPECT_EQ(rec["cash_bank"], Json({"Cash", "HDFC Bank"}));
    // Quantities round to three places, 1.23456 to 1.235, and rates to two, 99.999 to 100.0.
    // Screw's last valid sale, 12.125, lies exactly between 12.12 and 12.13 and goes to the even
    // 12.12. Nut's sale at 0 is passed over for its closing rate 5.0, and Washer takes 40.0 from
    // September, not 45.0 from August. A NULL unit or group becomes empty text, a NULL quantity
    // 0.0.
    EXPECT_EQ(rec["items"].dump(),
              R"([{"n":"Bolt","u":"Nos","q":1.235,"r":100.0,"g":"Hardware"},{"n":"Nut","u":"Nos","q":0.0,"r":5.0,"g":"Hardware"},{"n":"Screw","u":"Box","q":10.0,"r":12.12,"g":"Hardware"},{"n":"Washer","u":"","q":0.0,"r":40.0,"g":""}])");
    EXPECT_EQ(rec["default"].dump(), R"({"cash":"Cash","sales":"Sales GST","purchase":"Purchase GST"})");
    EXPECT_EQ(rec["sales_ledgers"], Json({"Sales GST"}));
    EXPECT_EQ(rec["purchase_ledgers"], Json({"Purchase GST"}));
    EXPECT_EQ(rec["state"], "Gujarat");  // held by two ledgers, Maharashtra by one
    EXPECT_EQ(rec["last_sync"], "2026-12-13 10:00:00");
    std::vector<std::string> skeys;
    for (auto it = rec["summary"].begin(); it != rec["summary"].end(); ++it) skeys.push_back(it.key());
    EXPECT_EQ(skeys, (std::vector<std::string>{"date", "sales_today", "month_sales", "month_receipts", "receivable",
                                               "payable", "cash", "bank", "overdue"}));
    EXPECT_EQ(rec["summary"]["date"], "2026-12-13");

    // The settings' state wins; the main company's record lists the companies.
    in.state = "Delhi";
    in.companies = Json({"Alpha Traders", "Beta Stores"});
    rec = build_snapshot(con, "Alpha Traders", in);
    EXPECT_EQ(rec["state"], "Delhi");
    EXPECT_EQ(rec["companies"], Json({"Alpha Traders", "Beta Stores"}));
}

// Adds vouchers on both sides of the day and month limits and checks which of them reach each
// figure.
TEST(SnapshotBuild, SummaryFiguresOfTheDayAndTheMonth) {
    Copy c;
    {
        auto con = store::connect_path(c.path, false);
        store::begin(con);
        // Starting at 100, with guids that begin with "v", keeps these vouchers apart from those
        // the copy already holds under "g".
        int n = 100;
        // A voucher with its ledger lines (debit positive).
        auto voucher = [&](const std::string& date, const std::string& base, double amount,
                           std::vector<std::pair<std::string, double>> lines) {
            std::string guid = "v" + std::to_string(++n);
            con.prepare("INSERT INTO vouchers(guid,date,vtype,base_type,vno,party,cancelled,optional,amount) "
                        "VALUES(?,?,?,?,?,'Ravi Traders',0,0,?)")
                .args(guid, date, base, base, std::to_string(n), amount)
                .run();
            // The amounts of each voucher add up to zero, as in 1180 - 1000 - 180.
            for (const auto& [ledger, amt] : lines)
                con.prepare("INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) "
                            "VALUES(?,?,?,?,?,'Ravi Traders',?,?)")
                    .args(guid, date, base, base, std::to_string(n), ledger, amt)
                    .run();
        };
        voucher("2026-12-13", "Sales", 1180, {{"Ravi Traders", 1180}, {"Sales GST", -1000}, {"Cash", -180}});
        voucher("2026-12-13", "Sales", 236, {{"Ravi Traders", 236}, {"Sales GST", -200.25}, {"Cash", -35.75}});
        voucher("2026-12-12", "Sales", 590, {{"Ravi Traders", 590}, {"Sales GST", -500}, {"Cash", -90}});
        voucher("2026-12-05", "Receipt", 700, {{"Cash", 700}, {"Ravi Traders", -700}});
        // The last day of the month before, so it must stay out of the month's receipts.
        voucher("2026-11-30", "Receipt", 300, {{"Cash", 300}, {"Ravi Traders", -300}});
        // In the same month but a day after the record's day, so it must not count either.
        voucher("2026-12-14", "Receipt", 50, {{"Cash", 50}, {"Ravi Traders", -50}});
        store::commit(con);
    }
    auto con = store::connect_path(c.path, true);
    SnapshotInputs in;
    in.day = "2026-12-13";
    Json summary = build_snapshot(con, "Alpha Traders", in)["summary"];
    EXPECT_EQ(summary["date"], "2026-12-13");
    // The sales ledger lines of the day, 1000 + 200.25, with the sign turned; the voucher amounts
    // would give 1416.
    EXPECT_EQ(summary["sales_today"], 1200.25);
    // The month adds the 500 of 12 December to the day's 1200.25.
    EXPECT_EQ(summary["month_sales"], 1700.25);
    EXPECT_EQ(summary["month_receipts"], 700);
}

// Two records with the same content must give the same text however their keys were inserted, at
// the inner level too. The order of a list is content, so [2, 1] in place of [1, 2] must change
// the text.
TEST(SnapshotBuild, CanonicalTextIgnoresKeyOrderOnly) {
    Json a = {{"b", 1}, {"a", {{"y", "x"}, {"x", Json::array({1, 2})}}}};
    Json b = {{"a", {{"x", Json::array({1, 2})}, {"y", "x"}}}, {"b", 1}};
    EXPECT_EQ(canonical_text(a), canonical_text(b));
    Json c = {{"a", {{"x", Json::array({2, 1})}, {"y", "x"}}}, {"b", 1}};
    EXPECT_NE(canonical_text(a), canonical_text(c));
}

}  // namespace
}  // namespace zandrel::mobile
