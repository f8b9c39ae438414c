// Each check finds what is planted in a small copy and nothing in a clean
// one, at the boundaries that decide it; run_all orders, counts and isolates.
#include <gtest/gtest.h>

#include "assistant/alerts/alerts.hpp"
#include "books.hpp"

using namespace zandrel;
using zandrel::testing::Books;
using zandrel::testing::Line;

namespace {

// The period given to the checks. The cases below place vouchers on 2024-03-31 and 2024-07-01, one
// day outside either end.
const std::string F = "2024-04-01", T = "2024-06-30";

// Cash, a bank, a party, an expense and the sales and tax ledgers.
void base(Books& b) {
    // The opening 1000 is the balance from which the cash tests count down.
    b.ledger("Cash", "Cash-in-Hand", 1000);
    // Sits in a sub-group of Cash-in-Hand, so a check that looked at the top group by name alone
    // would miss it.
    b.ledger("Shop Cash", "Petty Cash");
    b.ledger("HDFC", "Bank Accounts");
    b.ledger("Ravi Traders", "Sundry Debtors");
    // A debtor whose name contains "Cash", in contrast to the real cash ledgers above.
    b.ledger("Cash Customer", "Retail Debtors");
    b.ledger("Mehta Supplies", "Sundry Creditors");
    b.ledger("Rent", "Indirect Expenses");
    b.ledger("Sales", "Sales Accounts");
    b.ledger("Export Sales", "Sales Accounts");
    // The name holds the letters "nil", which the check for sales without GST treats as a reason
    // to leave a sale out.
    b.ledger("Vanilla Sales", "Sales Accounts");
    b.ledger("Purchase", "Purchase Accounts");
    b.ledger("Output CGST", "GST");
}

// Debits the receiver and credits the cash ledger by the same amount, so amt is given as a
// positive figure. The last argument lets a test pay from Shop Cash.
void cash_pay(Books& b, const std::string& date, const std::string& vno, const std::string& to, double amt,
              const std::string& cash = "Cash") {
    b.voucher({date, "Payment", "Payment", vno, to, amt, {{to, amt}, {cash, -amt}}});
}
// The reverse of cash_pay: Cash is debited and the payer credited, again with a positive amt.
void cash_receive(Books& b, const std::string& date, const std::string& vno, const std::string& from, double amt) {
    b.voucher({date, "Receipt", "Receipt", vno, from, amt, {{"Cash", amt}, {from, -amt}}});
}

}  // namespace

// The count is taken from the full list before the rows are cut, so an alert can report 250 while
// carrying 100.
TEST(AlertRecord, CountsEveryRowAndKeepsTheFirstHundred) {
    std::vector<tools::Row> rows;
    for (int i = 0; i < 250; ++i) rows.push_back(tools::Row{i});
    auto a = alerts::make_alert("x", "warn", "T", "D", {"n"}, rows);
    EXPECT_EQ(a.count, 250);
    ASSERT_EQ(a.rows.size(), 100u);
    // Row values start at 0, so the hundredth row kept holds 99; this shows that the cut keeps the
    // front of the list.
    EXPECT_EQ(a.rows[99][0], 99);
    // The last nullopt lifts the limit on rows; the one before it is the link.
    auto all = alerts::make_alert("x", "warn", "T", "D", {"n"}, rows, std::nullopt, std::nullopt);
    EXPECT_EQ(all.rows.size(), 250u);
    Json j = a.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "severity", "title", "detail", "count", "columns", "rows", "link"}));
    // An alert without a link still has the key, with null as its value.
    EXPECT_TRUE(j["link"].is_null());
}

// The receipt comes a day before the payment: 1000 + 5000 - 3000 keeps Cash above zero throughout,
// and both amounts are under the cash limits. A check that finds nothing must still return its
// column headings, which the last expectation holds for each of the twelve.
TEST(AlertChecks, CleanBooksFindNothingAndKeepTheirHeadings) {
    Books b;
    base(b);
    cash_receive(b, "2024-04-02", "R1", "Ravi Traders", 5000);
    cash_pay(b, "2024-04-03", "P1", "Rent", 3000);
    auto con = b.read();
    for (const auto& a : {alerts::cash_negative(con, F, T), alerts::cash_payment_limit(con, F, T),
                          alerts::cash_receipt_limit(con, F, T), alerts::credit_limit_crossed(con),
                          alerts::duplicate_vouchers(con, F, T), alerts::duplicate_supplier_bill(con, F, T),
                          alerts::future_dated(con, T), alerts::sales_without_gst(con, F, T),
                          alerts::negative_stock(con), alerts::party_without_gstin(con, F, T),
                          alerts::overdue_beyond_credit_days(con, "Co", T),
                          alerts::overdue_without_mobile(con, "Co", T)}) {
        EXPECT_EQ(a.count, 0) << a.id;
        EXPECT_TRUE(a.rows.empty()) << a.id;
        EXPECT_FALSE(a.columns.empty()) << a.id;
    }
}

// The balance is carried from day to day, and a ledger gives at most one row: its name, the first
// day below zero, the day of the lowest balance, and that balance. In the first case 1000 goes to
// -500, then 1500, then -1500, so the first negative day and the lowest day differ.
TEST(AlertChecks, CashNegativeWalksDaysFromTheStartBalance) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> days;  // net per day on Cash (opening 1000)
        std::vector<Json> row;                             // empty: no row
    };
    // A shortfall has to be more than half a rupee: -0.50 is passed over and -0.51 is listed. In
    // the last case the balances are -200, -100 and -200, and the earlier of the two equal lows is
    // reported.
    const std::vector<Case> cases = {
        {"first and lowest", {{"2024-04-05", -1500}, {"2024-04-06", 2000}, {"2024-04-07", -3000}},
         {"Cash", "2024-04-05", "2024-04-07", -1500.0}},
        {"-0.40 is no shortfall", {{"2024-04-05", -1000.40}}, {}},
        {"-0.51 is", {{"2024-04-05", -1000.51}}, {"Cash", "2024-04-05", "2024-04-05", -0.51}},
        {"-0.50 exactly is no shortfall", {{"2024-04-05", -1000.50}}, {}},
        {"equal lows keep the earlier", {{"2024-04-05", -1200}, {"2024-04-06", 100}, {"2024-04-07", -100}},
         {"Cash", "2024-04-05", "2024-04-05", -200.0}},
    };
    for (const auto& c : cases) {
        Books b;
        base(b);
        int n = 0;
        for (const auto& [d, amt] : c.days) {
            std::string vno = 'V' + std::to_string(++n);
            // The sign picks the voucher: a negative net becomes a payment of the positive amount,
            // a positive one a receipt.
            if (amt < 0) cash_pay(b, d, vno, "Rent", -amt);
            else cash_receive(b, d, vno, "Ravi Traders", amt);
        }
        auto con = b.read();
        auto a = alerts::cash_negative(con, F, T);
        if (c.row.empty()) {
            EXPECT_EQ(a.count, 0) << c.what;
        } else {
            ASSERT_EQ(a.count, 1) << c.what;
            // Both sides are turned into JSON arrays so that a row of mixed strings and numbers is
            // compared in one step.
            EXPECT_EQ(Json(a.rows[0]), Json(c.row)) << c.what;
        }
    }
}

// Cash goes to 1000 - 5000 = -4000 in March and has no line in the period, so it isn't reported.
// Shop Cash opens at 0 and falls to -700 on a day within the period, so the single row belongs to
// it.
TEST(AlertChecks, CashNegativeLooksOnlyAtDaysWithLinesAndAtEveryCashLedger) {
    Books b;
    base(b);
    // Negative before the period, no lines inside it: no row.
    cash_pay(b, "2024-03-20", "P0", "Rent", 5000);
    // A cash ledger under a sub-group of Cash-in-Hand is walked too.
    cash_pay(b, "2024-05-01", "P1", "Rent", 700, "Shop Cash");
    auto con = b.read();
    auto a = alerts::cash_negative(con, F, T);
    ASSERT_EQ(a.count, 1);
    EXPECT_EQ(a.rows[0][0], "Shop Cash");
    EXPECT_EQ(a.rows[0][3], -700.0);
}

// Sums are made per party and day, from the cash lines and not from the voucher's amount, and must
// be above the limit to be listed.
TEST(AlertChecks, CashPaymentLimitBoundariesAndTheCashActuallyPaid) {
    struct Case {
        const char* what;
        std::function<void(Books&)> plant;
        std::vector<Json> row;
    };
    // Each case plants its vouchers in a fresh copy; an empty row means that no alert is expected.
    const std::vector<Case> cases = {
        {"exactly 10,000 is allowed", [](Books& b) { cash_pay(b, "2024-04-10", "P1", "Rent", 10000); }, {}},
        {"10,000.50 is not", [](Books& b) { cash_pay(b, "2024-04-10", "P1", "Rent", 10000.50); },
         {"2024-04-10", "Rent", 10000.5, "P1"}},
        {"two payments on one day add up",
         [](Books& b) {
             // Each payment is under the limit, but together they make 12,000. Both voucher
             // numbers go into the one row, joined by a comma without a space.
             cash_pay(b, "2024-04-10", "P1", "Mehta Supplies", 6000);
             cash_pay(b, "2024-04-10", "P2", "Mehta Supplies", 6000);
         },
         {"2024-04-10", "Mehta Supplies", 12000.0, "P1,P2"}},
        {"cash into the bank never counts",
         [](Books& b) { b.voucher({"2024-04-10", "Contra", "Contra", "C1", "", 50000, {{"HDFC", 50000}, {"Cash", -50000}}}); },
         {}},
        {"only the cash part of a cash-and-bank payment",
         [](Books& b) {
             // The voucher is for 50,000 but just 5,000 of it leaves Cash, which is under the
             // limit.
             b.voucher({"2024-04-10", "Payment", "Payment", "P1", "Mehta Supplies", 50000,
                        {{"Mehta Supplies", 50000}, {"Cash", -5000}, {"HDFC", -45000}}});
         },
         {}},
        {"several cash lines count the other line once",
         [](Books& b) {
             // Two cash lines of 6,000 face one Rent line of 12,000. Pairing each cash line with
             // the full Rent line would double the sum to 24,000.
             b.voucher({"2024-04-10", "Payment", "Payment", "P1", "Rent", 12000,
                        {{"Rent", 12000}, {"Cash", -6000}, {"Shop Cash", -6000}}});
         },
         {"2024-04-10", "Rent", 12000.0, "P1"}},
        {"cancelled payments do not count",
         [](Books& b) {
             // The empty string is the reference and the 1 after it is the cancelled flag.
             b.voucher({"2024-04-10", "Payment", "Payment", "P1", "Rent", 20000, {{"Rent", 20000}, {"Cash", -20000}},
                        "", 1});
         },
         {}},
    };
    for (const auto& c : cases) {
        Books b;
        base(b);
        c.plant(b);
        auto con = b.read();
        auto a = alerts::cash_payment_limit(con, F, T);
        // The title is checked in the cases without rows as well, since it depends on the limit
        // and not on what was found.
        EXPECT_EQ(a.title, "Cash payment above ₹10,000 to one party in a day");
        if (c.row.empty()) {
            EXPECT_EQ(a.count, 0) << c.what;
        } else {
            ASSERT_EQ(a.count, 1) << c.what;
            EXPECT_EQ(Json(a.rows[0]), Json(c.row)) << c.what;
        }
    }
    Books b;
    base(b);
    auto con = b.read();
    // A different limit shows up in the title, grouped in thousands as 150,000.
    EXPECT_EQ(alerts::cash_payment_limit(con, F, T, 150000).title, "Cash payment above ₹150,000 to one party in a day");
}

// Unlike the payment check, reaching the limit is enough here: 200,000 is listed and 199,999.99 is
// not. Receipts from one party on one day are added first, so 150,000 + 50,000 counts as well.
TEST(AlertChecks, CashReceiptLimitIncludesTheBound) {
    struct Case {
        const char* what;
        std::vector<double> receipts;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"exactly 200,000 in one voucher", {200000}, true},
        {"200,000 in two vouchers", {150000, 50000}, true},
        {"one paisa less", {199999.99}, false},
    };
    for (const auto& c : cases) {
        Books b;
        base(b);
        int n = 0;
        for (double r : c.receipts) cash_receive(b, "2024-05-02", 'R' + std::to_string(++n), "Ravi Traders", r);
        auto con = b.read();
        auto a = alerts::cash_receipt_limit(con, F, T);
        EXPECT_EQ(a.count, c.listed ? 1 : 0) << c.what;
        if (c.listed) {
            EXPECT_EQ(a.rows[0][2], 200000.0) << c.what;
        }
        // The title is fixed text: even with a limit of 5 it still speaks of ₹2 lakh.
        EXPECT_EQ(alerts::cash_receipt_limit(con, F, T, 5).title, "Cash receipt of ₹2 lakh or more in a day");
    }
    // The receipt part of a cash-and-bank receipt only.
    Books b;
    base(b);
    // 100,000 of the 250,000 came in as cash, so the party stays under the limit although the
    // voucher is above it.
    b.voucher({"2024-05-02", "Receipt", "Receipt", "R1", "Ravi Traders", 250000,
               {{"Cash", 100000}, {"HDFC", 150000}, {"Ravi Traders", -250000}}});
    auto con = b.read();
    EXPECT_EQ(alerts::cash_receipt_limit(con, F, T).count, 0);
}

// The row holds the closing balance, the limit and the excess: 120,000 - 100,000 = 20,000. A limit
// of 0 and a missing limit both mean that no limit is set, and a creditor isn't looked at even
// with a balance far above its limit.
TEST(AlertChecks, CreditLimitCrossed) {
    Books b;
    base(b);
    b.ledger("Over Ltd", "Sundry Debtors", 0, 120000, "", 100000);
    b.ledger("No Limit Ltd", "Sundry Debtors", 0, 500000, "", 0);
    b.ledger("Null Limit Ltd", "Retail Debtors", 0, 500000);
    b.ledger("Supplier Over", "Sundry Creditors", 0, 120000, "", 100);
    auto con = b.read();
    auto a = alerts::credit_limit_crossed(con);
    ASSERT_EQ(a.count, 1);
    EXPECT_EQ(Json(a.rows[0]), Json({"Over Ltd", 120000.0, 100000.0, 20000.0}));

    // Over the limit by the difference of the unrounded figures, then rounded:
    // 1000.006 - 500.004 is 500.00, not 1000.01 - 500.00.
    {
        Books e;
        base(e);
        // The exact excess is 500.002, which rounds to 500.00. Subtracting the rounded figures
        // would give 500.01, so this pins the order of the two steps.
        e.ledger("Edge Ltd", "Sundry Debtors", 0, 1000.006, "", 500.004);
        auto ce = e.read();
        auto edge = alerts::credit_limit_crossed(ce);
        ASSERT_EQ(edge.count, 1);
        EXPECT_EQ(Json(edge.rows[0]), Json({"Edge Ltd", 1000.01, 500.0, 500.0}));
    }

    // A copy written before the column existed finds nothing.
    Books old;
    // The column is dropped through the writing connection before read() opens its own, so the
    // check meets the older layout from the start.
    old.db().exec("ALTER TABLE ledgers DROP COLUMN credit_limit");
    auto c2 = old.read();
    auto none = alerts::credit_limit_crossed(c2);
    EXPECT_EQ(none.count, 0);
    // The headings are empty here, unlike in a clean run, where the check returns its columns
    // without rows.
    EXPECT_TRUE(none.columns.empty());
}

TEST(AlertChecks, DuplicateVouchers) {
    // The amount is fixed at 11,800, so two calls differ just in what a case passes: number, type,
    // party, date or one of the two flags.
    auto sale = [](Books& b, const std::string& vno, const std::string& vtype, const std::string& party,
                   const std::string& date, int cancelled = 0, int optional = 0) {
        b.voucher({date, vtype, "Sales", vno, party, 11800, {{party, 11800}, {"Sales", -11800}}, "", cancelled, optional});
    };
    // A null row stands for a case in which no alert is expected.
    struct Case {
        const char* what;
        std::function<void(Books&)> plant;
        Json row;
    };
    // Vouchers are duplicates when type, date, party and amount agree. The row then gives the
    // number of copies and their voucher numbers, joined by a comma and a space. An optional or
    // cancelled copy doesn't count, which leaves one voucher and so no duplicate. Sales to Cash
    // are left out, as equal counter sales on a day are ordinary.
    const std::vector<Case> cases = {
        {"two equal sales", [&](Books& b) { sale(b, "S1", "Sales", "Ravi Traders", "2024-04-10"); sale(b, "S2", "Sales", "Ravi Traders", "2024-04-10"); },
         Json({"Sales", "2024-04-10", "Ravi Traders", 11800.0, 2, "S1, S2"})},
        {"three make 3", [&](Books& b) { for (auto v : {"S1", "S2", "S3"}) sale(b, v, "Sales", "Ravi Traders", "2024-04-10"); },
         Json({"Sales", "2024-04-10", "Ravi Traders", 11800.0, 3, "S1, S2, S3"})},
        {"one optional", [&](Books& b) { sale(b, "S1", "Sales", "Ravi Traders", "2024-04-10"); sale(b, "S2", "Sales", "Ravi Traders", "2024-04-10", 0, 1); }, Json()},
        {"one cancelled", [&](Books& b) { sale(b, "S1", "Sales", "Ravi Traders", "2024-04-10"); sale(b, "S2", "Sales", "Ravi Traders", "2024-04-10", 1); }, Json()},
        {"party is cash", [&](Books& b) { sale(b, "S1", "Sales", "Cash", "2024-04-10"); sale(b, "S2", "Sales", "Cash", "2024-04-10"); }, Json()},
        {"different voucher types", [&](Books& b) { sale(b, "S1", "Sales", "Ravi Traders", "2024-04-10"); sale(b, "S2", "Sales GST", "Ravi Traders", "2024-04-10"); }, Json()},
        {"before the period", [&](Books& b) { sale(b, "S1", "Sales", "Ravi Traders", "2024-03-31"); sale(b, "S2", "Sales", "Ravi Traders", "2024-03-31"); }, Json()},
        {"journals never", [&](Books& b) {
             // Two equal journals for one party: the base type alone keeps them out.
             for (auto v : {"J1", "J2"}) b.voucher({"2024-04-10", "Journal", "Journal", v, "Ravi Traders", 500, {}});
         }, Json()},
    };
    for (const auto& c : cases) {
        Books b;
        base(b);
        c.plant(b);
        auto con = b.read();
        auto a = alerts::duplicate_vouchers(con, F, T);
        if (c.row.is_null()) {
            EXPECT_EQ(a.count, 0) << c.what;
        } else {
            ASSERT_EQ(a.count, 1) << c.what;
            EXPECT_EQ(Json(a.rows[0]), c.row) << c.what;
        }
    }
}

// References are compared per supplier, with outer spaces and letter case ignored.
TEST(AlertChecks, DuplicateSupplierBill) {
    auto buy = [](Books& b, const std::string& vno, const std::string& party, const std::string& ref, int optional = 0) {
        b.voucher({"2024-04-12", "Purchase", "Purchase", vno, party, 1000, {}, ref, 0, optional});
    };
    {
        Books b;
        base(b);
        buy(b, "B1", "Mehta Supplies", "INV-7");
        // Matches B1 once trimmed and put in one case.
        buy(b, "B2", "Mehta Supplies", " inv-7 ");
        // The same bill number from another supplier is no duplicate.
        buy(b, "B3", "Other Supplier", "INV-7");
        // Blank references must not match each other, or every purchase entered without a bill
        // number would be listed.
        buy(b, "B4", "Mehta Supplies", "  ");
        buy(b, "B5", "Mehta Supplies", "  ");
        buy(b, "B6", "Other Supplier", "X1");
        // Optional, so B6 is left without a partner.
        buy(b, "B7", "Other Supplier", "X1", 1);
        auto con = b.read();
        auto a = alerts::duplicate_supplier_bill(con, F, T);
        ASSERT_EQ(a.count, 1);
        EXPECT_EQ(a.rows[0][0], "Mehta Supplies");
        // Two vouchers remain in the group, B1 and B2; the next column names them with their
        // dates.
        EXPECT_EQ(a.rows[0][2], 2);
        EXPECT_EQ(a.rows[0][3], "B1 (2024-04-12), B2 (2024-04-12)");
    }
}

TEST(AlertChecks, FutureDatedSalesWithoutGstNegativeStock) {
    Books b;
    base(b);
    // Dated on the last day itself, which is not yet future. Its tax line of 0 is enough to keep
    // it out of the check for sales without GST.
    b.voucher({"2024-06-30", "Sales", "Sales", "F0", "Ravi Traders", 100, {{"Ravi Traders", 100}, {"Sales", -100}, {"Output CGST", 0}}});
    // The last argument marks it optional. An optional voucher is still reported as future dated,
    // while the cancelled one after it is not.
    b.voucher({"2024-07-01", "Sales", "Sales", "F1", "Ravi Traders", 100, {}, "", 0, 1});
    b.voucher({"2024-07-02", "Sales", "Sales", "F2", "Ravi Traders", 100, {}, "", 1});
    b.voucher({"2024-05-01", "Sales", "Sales", "S1", "Ravi Traders", 500, {{"Ravi Traders", 500}, {"Sales", -500}}});
    b.voucher({"2024-05-01", "Sales", "Sales", "S2", "Ravi Traders", 900, {{"Ravi Traders", 900}, {"Vanilla Sales", -900}}});
    // Left out because of the export ledger, though it has no tax line.
    b.voucher({"2024-05-01", "Sales", "Sales", "S3", "Ravi Traders", 700, {{"Ravi Traders", 700}, {"Export Sales", -700}}});
    // The tax line of 100 makes up the difference between 700 of sales and the party's 800.
    b.voucher({"2024-05-01", "Sales", "Sales", "S4", "Ravi Traders", 800, {{"Ravi Traders", 800}, {"Sales", -700}, {"Output CGST", -100}}});
    b.stock("A", -2);
    b.stock("B", -5);
    // Zero is the boundary: an item with no stock left isn't negative.
    b.stock("C", 0);
    auto con = b.read();

    auto fut = alerts::future_dated(con, T);
    ASSERT_EQ(fut.count, 1);
    EXPECT_EQ(fut.rows[0][2], "F1");

    auto gst = alerts::sales_without_gst(con, F, T);
    ASSERT_EQ(gst.count, 1);  // S1; S2's "Vanilla" holds "nil" and is left out
    EXPECT_EQ(gst.rows[0][1], "S1");

    auto neg = alerts::negative_stock(con);
    ASSERT_EQ(neg.count, 2);
    // The largest shortfall comes first, so B at -5 stands before A at -2 although A was added
    // first.
    EXPECT_EQ(neg.rows[0][0], "B");
    EXPECT_EQ(neg.rows[1][0], "A");
}

TEST(AlertChecks, PartyWithoutGstin) {
    Books b;
    base(b);
    // A GSTIN made of spaces counts as missing.
    b.ledger("Blank Gstin Co", "Sundry Creditors", 0, 0, "   ");
    b.ledger("Has Gstin Co", "Sundry Debtors", 0, 0, "27ABCDE1234F1Z5");
    // Has no GSTIN, but its single voucher is cancelled, so there is no activity to report.
    b.ledger("Cancelled Only", "Sundry Debtors");
    b.voucher({"2024-05-01", "Purchase", "Purchase", "B1", "Blank Gstin Co", 400, {}});
    b.voucher({"2024-05-01", "Sales", "Sales", "S1", "Has Gstin Co", 400, {}});
    b.voucher({"2024-05-01", "Sales", "Sales", "S2", "Cash Customer", 400, {}});
    b.voucher({"2024-05-01", "Sales", "Sales", "S3", "Cancelled Only", 400, {}, "", 1});
    auto con = b.read();
    auto a = alerts::party_without_gstin(con, F, T);
    ASSERT_EQ(a.count, 1);
    // The row gives the party, its group, the number of vouchers and their total. Cash Customer
    // has no GSTIN and a sale of 400, yet is not listed.
    EXPECT_EQ(Json(a.rows[0]), Json({"Blank Gstin Co", "Sundry Creditors", 1, 400.0}));
}

// Cash falls from 1000 to -4000 and then to -24000, which is still one row, as it is one ledger.
// The second payment is also above the cash limit. The sale has no tax line and its party no
// GSTIN, which gives the two info alerts.
TEST(RunAll, OrdersCountsAndIsolatesAFailingCheck) {
    Books b;
    base(b);
    cash_pay(b, "2024-05-01", "P1", "Rent", 5000);     // cash negative (critical, 1)
    cash_pay(b, "2024-05-02", "P2", "Rent", 20000);    // also 40A(3) (warn)
    b.stock("A", -1);                                  // warn
    b.stock("B", -2);                                  // warn, count 2
    b.voucher({"2024-05-03", "Sales", "Sales", "S1", "Ravi Traders", 500, {{"Ravi Traders", 500}, {"Sales", -500}}});
    auto con = b.read();

    // An exception from one check must become an entry in errors while the other checks still
    // report.
    alerts::set_cctv_hook([](const std::string&) -> std::optional<alerts::AlertRecord> {
        throw std::runtime_error("watch log unreadable");
    });
    alerts::set_compliance_hook([](util::sql::Db&, const std::string& company) -> std::optional<alerts::AlertRecord> {
        return alerts::make_alert("compliance", "critical", "GST return due", company, {"x"},
                                  {tools::Row{1}, tools::Row{2}, tools::Row{3}}, std::string("/compliance"));
    });
    auto rep = alerts::run_all(con, "Test Co", std::string("2024-06-15"));
    // The hooks outlive this test, so they are taken off as soon as the run is done.
    alerts::set_cctv_hook(nullptr);
    alerts::set_compliance_hook(nullptr);

    EXPECT_EQ(rep.date, "2024-06-15");
    EXPECT_EQ(rep.fy_from, "2024-04-01");
    std::vector<std::string> ids;
    for (const auto& a : rep.alerts) ids.push_back(a.id);
    // critical by count (compliance 3, cash 1), then warn (stock 2, 40A(3) 1), then info in
    // check-list order.
    EXPECT_EQ(ids, (std::vector<std::string>{"compliance", "cash_negative", "negative_stock", "cash_40a3", "sales_no_gst", "no_gstin"}));
    // These are numbers of alerts and not of rows: the two critical alerts hold four rows between
    // them.
    EXPECT_EQ(rep.counts(), Json({{"critical", 2}, {"warn", 2}, {"info", 2}}));
    EXPECT_EQ(rep.errors, std::vector<std::string>{"watch log unreadable"});
    Json j = rep.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"company", "date", "fy_from", "alerts", "counts", "errors"}));
}

// Outcomes kept from one run may stand in for reading the company copy again, but the hook for the
// watch has to run every time. The counter watched tells the two apart.
TEST(RunAll, KeptCopyChecksAreTakenAndTheOtherChecksRunAgain) {
    Books b;
    base(b);
    cash_pay(b, "2024-05-01", "P1", "Rent", 5000);  // cash negative
    b.stock("A", -1);
    int watched = 0;
    alerts::set_cctv_hook([&watched](const std::string&) -> std::optional<alerts::AlertRecord> {
        ++watched;
        return alerts::make_alert("cctv", "warn", "Changed entries", "", {"x"}, {tools::Row{1}});
    });
    alerts::CopyChecks copy;
    Json filled, plain, taken, after;
    std::vector<std::string> errors_after;
    {
        auto con = b.read();
        // The kept set is empty at this point, so this run does the checks and fills it. The next
        // run has no kept set and serves as the yardstick.
        filled = alerts::run_all(con, "Test Co", std::string("2024-06-15"), 4, {}, &copy).to_json();
        plain = alerts::run_all(con, "Test Co", std::string("2024-06-15")).to_json();
        // Filled alone, by the copy's checks only: the same run after.
        alerts::CopyChecks alone;
        alerts::fill_copy_checks(con, "Test Co", std::string("2024-06-15"), 4, alone);
        // The two full runs called the hook once each; fill_copy_checks did not call it.
        EXPECT_EQ(watched, 2);
        EXPECT_EQ(alerts::run_all(con, "Test Co", std::string("2024-06-15"), 4, {}, &alone).to_json(), plain);
    }
    // The copy changes so that a check reading it would fail: the kept
    // outcomes are taken, the watch's check runs again.
    b.db().exec("DROP TABLE stock_items");
    {
        auto con = b.read();
        taken = alerts::run_all(con, "Test Co", std::string("2024-06-15"), 4, {}, &copy).to_json();
        // Without the kept outcomes the stock check reads the missing table, which proves that the
        // run before it did not.
        errors_after = alerts::run_all(con, "Test Co", std::string("2024-06-15")).errors;
    }
    // The hook holds a reference to the local counter, so it must be gone before this function
    // returns.
    alerts::set_cctv_hook(nullptr);

    EXPECT_TRUE(copy.filled);
    // More outcomes than alerts: this copy has just negative cash and negative stock to find, so
    // checks that found nothing are kept too and needn't run again.
    EXPECT_EQ(copy.outcomes.size(), 10u);
    EXPECT_EQ(filled, plain);
    EXPECT_EQ(taken, filled);
    // One call for each of the five run_all calls: filled, plain, the one with alone, taken, and
    // the one for errors_after.
    EXPECT_EQ(watched, 5);
    ASSERT_EQ(errors_after.size(), 1u);
    EXPECT_NE(errors_after[0].find("stock_items"), std::string::npos);
}

// Two kinds of failure are kept apart. A check that can't read its table adds one error and the
// report is still returned; a day that isn't written year first makes the call itself throw.
TEST(RunAll, ADatabaseErrorIsOneErrorAndABadDayStopsTheCall) {
    Books b;
    base(b);
    b.db().exec("DROP TABLE stock_items");
    auto con = b.read();
    auto rep = alerts::run_all(con, "Test Co", std::string("2024-06-15"));
    ASSERT_EQ(rep.errors.size(), 1u);
    EXPECT_NE(rep.errors[0].find("stock_items"), std::string::npos);
    EXPECT_THROW(alerts::run_all(con, "Test Co", std::string("15-06-2024")), ValidationError);
}
