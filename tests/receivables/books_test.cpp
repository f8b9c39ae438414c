// Receivable bills, reminders, the statement and the daily MIS on small books.
#include <gtest/gtest.h>

#include "books.hpp"
#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "util/text.hpp"

using namespace zandrel;
using namespace zandrel::business;

namespace {

// Beta Stores of Alpha Traders: three bills of 30 credit days.
void beta_stores(zandrel::testing::Books& b, double closing) {
    // Retail Debtors sits one level below Sundry Debtors, so this party is found only if the group
    // tree is followed. On 2024-06-15 the first two bills are 67 and 44 days overdue, while
    // INV-140 is not due until 1 July.
    b.ledger("Beta Stores", "Retail Debtors", closing, "98765 43210");
    b.bill("Beta Stores", "INV-101", "2024-03-10", 10000, 30);
    b.bill("Beta Stores", "INV-117", "2024-04-02", 5000, 30);
    b.bill("Beta Stores", "INV-140", "2024-06-01", 3000, 30);
}

}  // namespace

// Covers how a due date is chosen: the ledger's credit days come first, and with none at all the
// bill date itself is the due date. Without a party name only debtors' bills are returned.
TEST(ReceivableBills, DueDatesAgesAndFilters) {
    zandrel::testing::Books b;
    b.ledger("P1", "Sundry Debtors", 100, "", 30);
    b.bill("P1", "A", "2024-04-01", 100, 15);   // ledger 30 wins
    b.ledger("P2", "Sundry Debtors", 100, "", 45);
    b.bill("P2", "B", "2024-04-01", 100);       // ledger 45
    b.ledger("P3", "Sundry Debtors", 100);
    b.bill("P3", "C", "2024-04-01", 100);       // none: due on the bill date
    b.bill("P3", "D", "2024-07-01", -40);       // advance, after the as-of date
    b.ledger("Supplier", "Sundry Creditors", -500);
    b.bill("Supplier", "S1", "2024-05-01", -500);
    b.bill("Gone", "G1", "2024-05-01", 70);      // no ledger
    auto& con = b.db();
    Json bills = receivable_bills(con, "2024-06-15");
    std::map<std::string, Json> by;
    for (const auto& x : bills) by[x["bill"]] = x;
    // A, B, C and D remain. S1 belongs to a creditor and G1 has no ledger that could place it
    // under the debtors.
    EXPECT_EQ(bills.size(), 4u);
    EXPECT_EQ(by["A"]["due_date"], "2024-05-01");
    // 1 April to 15 June is 75 days. The 30 credit days move the due date to 1 May, which leaves
    // 45 days overdue.
    EXPECT_EQ(by["A"]["age_days"], 75);
    EXPECT_EQ(by["A"]["overdue_days"], 45);
    EXPECT_EQ(by["B"]["due_date"], "2024-05-16");
    EXPECT_EQ(by["C"]["overdue_days"], by["C"]["age_days"]);
    // A bill dated after the as-of date is kept with a negative age: 1 July is 16 days ahead of 15
    // June.
    EXPECT_EQ(by["D"]["age_days"], -16);
    EXPECT_EQ(by["D"]["amount"], -40.0);
    // By name: any ledger, even one that no longer exists.
    EXPECT_EQ(receivable_bills(con, "2024-06-15", "Supplier").size(), 1u);
    Json gone = receivable_bills(con, "2024-06-15", "Gone");
    ASSERT_EQ(gone.size(), 1u);
    // With no ledger row to read, the mobile falls back to an empty string and the balance to 0
    // instead of failing.
    EXPECT_EQ(gone[0]["mobile"], "");
    EXPECT_EQ(gone[0]["ledger_balance"], 0);
    // Dates must be in year-month-day order; a day-first date is refused rather than read as
    // something else.
    EXPECT_THROW(receivable_bills(con, "15-06-2024"), ValueError);
}

TEST(Reminders, AlphaTradersWorkedExample) {
    zandrel::testing::Books b;
    beta_stores(b, 12000);
    auto& con = b.db();
    // The 30 is the least number of days overdue and the 1 the least amount. The fixed last date
    // keeps the ages independent of the day the test runs.
    Json rows = reminders(con, "Alpha Traders", 30, 1, std::nullopt, "2024-06-15");
    ASSERT_EQ(rows.size(), 1u);
    const Json& r = rows[0];
    EXPECT_EQ(r["mobile"], "919876543210");
    EXPECT_EQ(r["mobile_raw"], "98765 43210");
    EXPECT_EQ(r["mobile_source"], "tally");
    EXPECT_EQ(r["total_pending"], 12000.0);
    // The two overdue bills add up to 15,000, but the ledger owes just 12,000, so the overdue
    // amount is capped there. The 3,000 cut off is reported as on-account money.
    EXPECT_EQ(r["overdue_amount"], 12000.0);
    EXPECT_EQ(r["overdue_bills"], 2);
    // Counted from the bill date, not the due date: 10 March to 15 June is 97 days, though INV-101
    // is only 67 days overdue.
    EXPECT_EQ(r["oldest_days"], 97);
    EXPECT_EQ(r["on_account_adjusted"], 3000.0);
    // The rupee sign's bytes stand in a literal of their own because a hex escape would swallow
    // the digits that follow it. INV-140 is absent, as it is not yet due.
    EXPECT_EQ(r["message"],
              "Dear Beta Stores,\n"
              "This is a friendly reminder from Alpha Traders that a total of \xE2\x82\xB9" "12,000 is pending on your 2 "
              "bill(s) (oldest bill is 97 days old).\n"
              "\xE2\x80\xA2 INV-101 (10-03-2024) : \xE2\x82\xB9" "10,000\n"
              "\xE2\x80\xA2 INV-117 (02-04-2024) : \xE2\x82\xB9" "5,000\n"
              "\xE2\x80\xA2 Less on-account/advance payment received from you: -\xE2\x82\xB9" "3,000\n"
              "Kindly make the payment at the earliest. If you have already paid, please ignore this message.\n"
              "Thank you.");
    EXPECT_EQ(r["whatsapp"], wa_link("919876543210", r["message"].get<std::string>()));
    EXPECT_EQ(r["last_sent"], "");
    EXPECT_EQ(r["bills"].size(), 2u);

    // A saved number wins; the sent log shows; a template with {total}.
    save_mobile("Alpha Traders", "Beta Stores", "91234 56789");
    std::string at = mark_sent("Alpha Traders", "Beta Stores");
    // The custom text replaces the whole default message. {total} brings only the grouped figure,
    // so a template has to supply its own rupee sign.
    Json again = reminders(con, "Alpha Traders", 30, 1, "{party}: {total}", "2024-06-15");
    EXPECT_EQ(again[0]["mobile_source"], "saved");
    EXPECT_EQ(again[0]["mobile"], "919123456789");
    EXPECT_EQ(again[0]["last_sent"], at);
    EXPECT_EQ(again[0]["message"], "Beta Stores: 12,000");
    // An unknown placeholder stops the call with an error, so no message goes out with a gap or a
    // raw {amt} in it.
    EXPECT_THROW(reminders(con, "Alpha Traders", 30, 1, "{amt}", "2024-06-15"), TemplateError);
}

// Puts one party on each side of every limit: balance above the overdue sum, balance in credit,
// too many bills to print, and bills right at the day and amount limits.
TEST(Reminders, CapsLimitsAndOrder) {
    zandrel::testing::Books b;
    beta_stores(b, 18000);
    // The balance is below zero, so nothing is owed and the party is left out despite its old bill
    // of 900.
    b.ledger("In Credit", "Sundry Debtors", -5);
    b.bill("In Credit", "X1", "2024-01-01", 900);
    b.ledger("Many-CUST-A-12", "Sundry Debtors", 1e6, "");
    // Twelve bills, M1 to M12, dated 1 to 12 January. Days below 10 are padded with a zero to keep
    // the dates in ISO form.
    for (int i = 1; i <= 12; ++i) b.bill("Many-CUST-A-12", 'M' + std::to_string(i), "2024-01-" + (i < 10 ? '0' + std::to_string(i) : std::to_string(i)), 100);
    b.ledger("Edge", "Sundry Debtors", 1e6);
    // With no credit days the bill is due on its own date, and 16 May to 15 June is exactly 30
    // days. Its 0.99 is still below the least amount of 1, so Edge is missing from the first list.
    b.bill("Edge", "E30", "2024-05-16", 0.99);  // overdue exactly 30 days
    b.bill("Edge", "E29", "2024-05-17", 500);   // 29 days: not counted
    auto& con = b.db();
    Json rows = reminders(con, "Co", 30, 1, std::nullopt, "2024-06-15");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["party"], "Beta Stores");
    // The balance of 18,000 is above the 15,000 overdue, so nothing is capped and the on-account
    // line is left out of the message.
    EXPECT_EQ(rows[0]["overdue_amount"], 15000.0);
    EXPECT_EQ(rows[0]["on_account_adjusted"], 0);
    EXPECT_EQ(rows[0]["message"].get<std::string>().find("Less on-account"), std::string::npos);
    const Json& many = rows[1];
    EXPECT_EQ(many["overdue_bills"], 12);
    // The record keeps all twelve bills; only the message text stops after ten and counts the
    // other two.
    EXPECT_EQ(many["bills"].size(), 12u);
    std::string msg = many["message"];
    // A result of 0 from rfind with position 0 means the text starts with this. The greeting drops
    // the code part of the ledger name.
    EXPECT_EQ(msg.rfind("Dear Many,", 0), 0u);
    EXPECT_NE(msg.find("\xE2\x80\xA2 ...and 2 more bill(s)"), std::string::npos);
    EXPECT_NE(msg.find("M10 ("), std::string::npos);
    // The opening bracket after the number ties the search to one whole bill name, so M1 cannot be
    // taken for M10 or M11.
    EXPECT_EQ(msg.find("M11 ("), std::string::npos);
    EXPECT_EQ(many["mobile"], "");
    // Without a number the link still carries the message, so the sender can pick the contact by
    // hand.
    EXPECT_EQ(many["whatsapp"].get<std::string>().rfind(std::string(kWaBase) + "?text=", 0), 0u);
    // min_amount 0.99 lists Edge with its one 30-day bill.
    Json low = reminders(con, "Co", 30, 0.99, std::nullopt, "2024-06-15", "Edge");
    // An amount equal to the limit passes. The 500 of E29 is not added, since that bill is only 29
    // days overdue.
    ASSERT_EQ(low.size(), 1u);
    EXPECT_EQ(low[0]["overdue_bills"], 1);
}

TEST(Statement, StartRulesLinesAndTotals) {
    zandrel::testing::Books b;
    // The closing of 6,000 differs on purpose from what the vouchers add up to: the statement is
    // checked against 6,150, which comes from the opening and the entries.
    b.ledger("Party", "Sundry Debtors", 6000, "111", std::nullopt, 1000);
    b.ledger("Sales", "Sales Accounts");
    b.ledger("Freight", "Sales Accounts");
    b.ledger("Cash", "Cash-in-Hand");
    b.voucher("g0", "2024-03-20", "Sales", "1", "Party", 500, {{"Party", 500}, {"Sales", -500}});
    // Two ledgers stand against the party here. The larger one, Freight at 5,000 against Sales at
    // 1,000, is expected as the particulars.
    b.voucher("g1", "2024-04-01", "Journal", "9", "Party", 6000, {{"Party", 6000}, {"Sales", -1000}, {"Freight", -5000}});
    b.voucher("g2", "2024-04-01", "Receipt", "10", "Party", 1500, {{"Party", -1500}, {"Cash", 1500}});
    // The party's line is the only one, so there is no other ledger to name and the narration is
    // shown instead.
    b.voucher("g3", "2024-04-02", "Journal", "11", "Party", 100, {{"Party", 100}}, 0, "self note");
    b.voucher("g4", "2024-04-03", "Sales", "12", "Party", 700, {{"Party", 700}, {"Sales", -700}}, 1);  // cancelled
    b.voucher("g5", "2024-07-01", "Sales", "13", "Party", 50, {{"Party", 50}, {"Sales", -50}});
    auto& con = b.db();
    Json s = statement(con, "Co", "Party", std::nullopt, "2025-03-31");
    // No start date was given and there are no bills, so the statement begins with the financial
    // year of its end date, on 1 April.
    EXPECT_EQ(s["from_date"], "2024-04-01");
    const Json& rows = s["rows"];
    // The opening row and four vouchers. g0 falls before the start and is folded into the opening,
    // while the cancelled g4 is left out.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0]["particulars"], "Opening Balance");
    EXPECT_EQ(rows[0]["balance"], 1500.0);  // 1000 + the March sale
    // Voucher numbers are compared as text within a day, so the receipt comes ahead of the journal
    // entered before it.
    EXPECT_EQ(rows[1]["vno"], "10");          // "10" sorts before "9"
    EXPECT_EQ(rows[1]["particulars"], "Cash");
    EXPECT_EQ(rows[2]["particulars"], "Freight");
    EXPECT_EQ(rows[3]["particulars"], "self note");
    // 1,500 opening - 1,500 + 6,000 + 100 + 50 = 6,150. The debit total comes to the same figure
    // only because the opening equals the receipt; the opening itself is not counted as a debit.
    EXPECT_EQ(s["closing"], 6150.0);
    EXPECT_EQ(s["total_debit"], 6150.0);
    EXPECT_EQ(s["total_credit"], 1500.0);
    EXPECT_EQ(s["party"]["mobile"], "111");
    // Ledger names must match exactly, including upper and lower case.
    EXPECT_THROW(statement(con, "Co", "party"), ValueError);
    // The check above already proves that the call throws; this one catches the error to compare
    // its wording.
    try {
        statement(con, "Co", "party");
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Ledger 'party' not found");
    }
    // 1 April already belongs to the new year, while 31 March still belongs to the one that began
    // on 1 April 2023.
    EXPECT_EQ(statement(con, "Co", "Party", std::nullopt, "2024-04-01")["from_date"], "2024-04-01");
    EXPECT_EQ(statement(con, "Co", "Party", std::nullopt, "2024-03-31")["from_date"], "2023-04-01");
    // A range without vouchers still gives the opening row, here 6,100 from everything before May,
    // and closes on that same balance.
    Json empty = statement(con, "Co", "Party", "2024-05-01", "2024-05-31");
    EXPECT_EQ(empty["rows"].size(), 1u);
    EXPECT_EQ(empty["closing"], empty["rows"][0]["balance"]);
}

TEST(Statement, StartFollowsTheOldestPositiveBill) {
    zandrel::testing::Books b;
    b.ledger("P", "Sundry Debtors", 10);
    b.bill("P", "feb", "2023-02-10", 10);
    b.bill("P", "adv", "2021-01-01", -10);  // a negative bill does not count
    b.ledger("Q", "Sundry Debtors", 10);
    b.bill("Q", "jun", "2023-06-10", 10);
    save_mobile("Co", "Q", "  ");
    auto& con = b.db();
    // The end date's own year would start on 1 April 2024, but the unpaid bill of February 2023
    // pulls the start back to its year, 1 April 2022. The advance of 2021 would have pulled it
    // back further.
    EXPECT_EQ(statement(con, "Co", "P", std::nullopt, "2024-05-01")["from_date"], "2022-04-01");
    EXPECT_EQ(statement(con, "Co", "Q", std::nullopt, "2024-05-01")["from_date"], "2023-04-01");
    // A saved number made only of spaces comes out as an empty mobile, not as blanks.
    EXPECT_EQ(statement(con, "Co", "Q", std::nullopt, "2024-05-01")["party"]["mobile"], "");
}

// Builds one record with a known answer for each figure, then renders it as text and as e-mail.
// The later parts reuse and change that same record, so their order matters.
TEST(DailyMis, FiguresOfAReportDay) {
    zandrel::testing::Books b;
    b.ledger("Cash", "Cash-in-Hand", 1000.4);
    b.ledger("Petty", "Cash-in-Hand", -0.6);
    b.ledger("Tiny", "Cash-in-Hand", 0.4);
    b.ledger("HDFC", "Bank Accounts", 5000);
    // An overdrawn bank is a negative closing, so it lowers the bank total: 5,000 - 20,000 =
    // -15,000.
    b.ledger("OD", "Bank OD A/c", -20000);
    b.ledger("Sales", "Sales Accounts");
    b.ledger("Purchase", "Purchase Accounts");
    b.ledger("Vendor", "Sundry Creditors", -7000);
    b.ledger("A", "Sundry Debtors", 40);
    b.bill("A", "a1", "2025-01-01", 100);  // overdue, capped to 40
    b.ledger("B", "Sundry Debtors", 500);
    b.bill("B", "due0", "2025-03-05", 200);  // due on the report day
    b.bill("B", "due7", "2025-03-12", 300);  // due in 7 days
    b.bill("B", "due8", "2025-03-13", 999);  // 8 days: not this week
    b.ledger("C", "Sundry Debtors", -10);
    b.bill("C", "c1", "2024-10-01", 100);   // in credit: not listed
    // The party line carries the invoice value and the Sales line the net value. The 180 between
    // them has no line of its own here, which lets the test tell the two sales figures apart.
    b.voucher("s1", "2025-03-04", "Sales", "1", "A", 1180, {{"A", 1180}, {"Sales", -1000}});
    b.voucher("s2", "2025-03-04", "Credit Note", "2", "A", 118, {{"A", -118}, {"Sales", 100}});
    b.voucher("r1", "2025-03-04", "Receipt", "3", "A", 50, {{"A", -50}, {"Cash", 50}});
    b.voucher("p1", "2025-02-10", "Purchase", "4", "Vendor", 700, {{"Vendor", -700}, {"Purchase", 700}});
    b.voucher("x1", "2025-03-04", "Sales", "5", "A", 999, {{"A", 999}, {"Sales", -999}}, 1);  // cancelled
    b.item("Widget", -5);
    b.item("Gadget", -2);
    b.item("Fine", 3);
    b.meta("last_sync", "2025-03-05 08:00");
    auto& con = b.db();
    Json r = daily_mis(con, "Co & Sons", "2025-03-05");
    EXPECT_EQ(r.size(), 23u);
    // The record keeps its keys in the order they were added; an object sorted by key would begin
    // with ageing.
    EXPECT_EQ(r.begin().key(), "company");
    // The credit note is taken off both figures: 1,000 - 100 = 900 net and 1,180 - 118 = 1,062 by
    // invoice. It does not raise the count, and the cancelled sale of 999 enters none of them.
    EXPECT_EQ(r["yesterday"]["sales"], 900.0);
    EXPECT_EQ(r["yesterday"]["sales_invoice_value"], 1062.0);
    EXPECT_EQ(r["yesterday"]["sales_count"], 1);
    EXPECT_EQ(r["yesterday"]["receipts"], 50.0);
    // A total with no vouchers is written as a whole-number 0, not 0.0. Comparing the dumped text
    // catches that difference, which a numeric comparison would not.
    EXPECT_EQ(r["yesterday"]["payments"].dump(), "0");
    EXPECT_EQ(r["fy"]["purchase"], 700.0);
    EXPECT_EQ(r["cash"].size(), 2u);
    // 1,000.4 - 0.6 = 999.8. Tiny's 0.4 is left out of the total as well as the list; with it the
    // sum would be 1,000.2.
    EXPECT_EQ(r["cash_total"], 999.8);
    EXPECT_EQ(r["bank"].back()["ledger"], "OD");
    EXPECT_EQ(r["bank_total"], -15000.0);
    EXPECT_EQ(r["payable_total"], 7000.0);
    // A 40, B 500 and C -10 give 530, so a debtor in credit lowers the total although it is not
    // listed as overdue.
    EXPECT_EQ(r["receivable_total"], 530.0);
    EXPECT_EQ(r["overdue_parties"], 1);
    EXPECT_EQ(r["overdue_top"][0]["amount"], 40.0);
    // Both ends of the week count: a bill due on the report day and one due seven days later.
    EXPECT_EQ(r["due_this_week"].size(), 2u);
    EXPECT_EQ(r["due_this_week"][0]["bill"], "due0");
    EXPECT_EQ(r["due_this_week_total"], 500.0);
    EXPECT_EQ(r["negative_stock_count"], 2);
    EXPECT_EQ(r["negative_stock"][0]["item"], "Widget");
    EXPECT_EQ(r["trend"].size(), 12u);
    EXPECT_EQ(r["trend"][0]["month"], "Apr 24");
    EXPECT_EQ(r["trend"][11]["month"], "Mar 25");
    EXPECT_EQ(r["ageing"].size(), 6u);
    // The ageing takes the bills at their full amounts, so B shows 1,499 although its ledger
    // balance is only 500.
    EXPECT_EQ(r["ageing"][0]["amount"], 1499.0);  // not due: 200 + 300 + 999

    Json april = daily_mis(con, "Co", "2025-04-01");
    EXPECT_EQ(april["trend"].size(), 1u);
    // On the first day of a year the day before belongs to the old year, while the year's figures
    // start afresh and the trend holds April alone.
    EXPECT_EQ(april["yesterday"]["from"], "2025-03-31");
    EXPECT_EQ(april["fy"]["from"], "2025-04-01");
    EXPECT_THROW(daily_mis(con, "Co", "2025-13-01"), ValueError);

    // The text and the HTML e-mail of the same record.
    r["gp_yesterday"] = Json{{"gp", 250}, {"gp_pct", nullptr}, {"sales", 900}, {"pending_lines", 2}};
    r["alerts"] = Json::array({Json{{"severity", "info"}, {"title", "I1"}, {"count", 1}},
                               Json{{"id", "negative_stock"}, {"severity", "warn"}, {"title", "Negative stock"}, {"count", 2}},
                               Json{{"severity", "critical"}, {"title", "C <1>"}, {"count", 3}}});
    std::string text = mis_text(r);
    auto lines = util::split(text, "\n");
    EXPECT_EQ(lines[0], "*Co & Sons - MIS 05-03-2025*");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "*Yesterday:* Sales \xE2\x82\xB9" "900 (1) | Purchase \xE2\x82\xB9" "0 | Receipt \xE2\x82\xB9" "50 | Payment \xE2\x82\xB9" "0");
    EXPECT_EQ(lines[4], "*Yesterday's GP:* \xE2\x82\xB9" "250 (0.0%) on sales \xE2\x82\xB9" "900 - cost from purchases (FIFO)");
    // The cash figure is rounded just for display: 999.8 becomes 1,000.
    EXPECT_EQ(lines[5], "*Cash:* \xE2\x82\xB9" "1,000 | *Bank:* \xE2\x82\xB9-15,000");
    EXPECT_EQ(lines[7], "*Overdue:* \xE2\x82\xB9" "40 (1 parties)");
    EXPECT_EQ(lines[8], "Top overdue: A \xE2\x82\xB9" "40");
    EXPECT_EQ(lines[9], "Due this week: \xE2\x82\xB9" "500 (2 bills)");
    EXPECT_EQ(lines[10], "\xE2\x9A\xA0 2 items with negative stock");
    // The text keeps only alerts above info and leaves out negative stock, which has a line of its
    // own. The angle brackets stay raw here and are escaped only in the e-mail.
    EXPECT_EQ(lines[11], "*Alerts:* C <1> (3)");
    EXPECT_EQ(lines.back(), "_Kivo AI - Your AI assistant for Tally_");

    std::string html = mis_email_html(r);
    auto h = util::split(html, "\n");
    // Each section of the e-mail takes one line, so the checks below can address a section by its
    // index.
    ASSERT_EQ(h.size(), 18u);
    EXPECT_NE(h[2].find(">Co &amp; Sons</div>"), std::string::npos);
    EXPECT_NE(h[3].find("Daily MIS \xC2\xB7 05-03-2025 \xC2\xB7 data up to 2025-03-05 08:00"), std::string::npos);
    // Cash and bank are added before rounding: 999.8 - 15,000 = -14,000.2, shown as -14,000.
    EXPECT_NE(h[5].find("Cash + Bank</div><div style='font:600 19px Segoe UI,Arial;color:#1b1f24'>\xE2\x82\xB9-14,000"), std::string::npos);
    EXPECT_NE(h[6].find("color:#c4320a'>\xE2\x82\xB9" "40<"), std::string::npos);
    EXPECT_NE(h[11].find("(0.0%) on sales \xE2\x82\xB9" "900 \xE2\x80\x93 cost from the purchases (FIFO) \xC2\xB7 2 line(s) estimated"), std::string::npos);
    EXPECT_NE(h[12].find("Top overdue parties"), std::string::npos);
    EXPECT_NE(h[13].find("Bills due this week (\xE2\x82\xB9" "500)"), std::string::npos);
    EXPECT_NE(h[13].find(">05-03<"), std::string::npos);
    EXPECT_NE(h[14].find("2 stock items have negative stock"), std::string::npos);
    // Unlike the text, the e-mail also lists info alerts, in a quieter colour.
    EXPECT_NE(h[15].find("<li style=\"color:#475467\">I1 (1)</li>"), std::string::npos);
    EXPECT_NE(h[15].find("<li style=\"color:#c4320a\">C &lt;1&gt; (3)</li>"), std::string::npos);
    EXPECT_EQ(h[17], "</div></div>");

    // The stock check's alert, in the full form and in the short form the
    // daily record carries (no id): the negative stock shows once in each.
    for (const Json& stock : {Json{{"id", "negative_stock"}, {"severity", "warn"}, {"title", "Negative stock"}, {"count", 2}},
                              Json{{"severity", "warn"}, {"title", "Negative stock"}, {"count", 2}, {"link", nullptr}}}) {
        // Works on a copy so that each pass starts from the same record.
        Json one = r;
        one["alerts"] = Json::array({stock});
        const std::string t = mis_text(one), e = mis_email_html(one);
        EXPECT_EQ(t.find("Negative stock"), std::string::npos) << stock;
        // Once the stock alert is dropped nothing is left to list, so the heading has to go too.
        EXPECT_EQ(t.find("*Alerts:*"), std::string::npos) << stock;
        EXPECT_NE(t.find("2 items with negative stock"), std::string::npos) << stock;
        EXPECT_EQ(e.find("Negative stock"), std::string::npos) << stock;
        EXPECT_EQ(e.find(">Alerts</h3>"), std::string::npos) << stock;
        EXPECT_NE(e.find("2 stock items have negative stock"), std::string::npos) << stock;
    }

    // A bare record: no GP, no alerts, empty optional lines still counted.
    Json bare = daily_mis(con, "Co", "2024-01-01");
    // Sections without data leave an empty line behind, so the line count equals that of the full
    // record.
    EXPECT_EQ(util::split(mis_email_html(bare), "\n").size(), 18u);
    std::string t = mis_text(bare);
    EXPECT_EQ(t.find("GP"), std::string::npos);
    EXPECT_NE(t.back(), '\n');
}

TEST(DailyMis, EdgesOfTheBucketsListsAndLines) {
    // Report day 05-03-2025; bills without credit days fall due on their date.
    zandrel::testing::Books b;
    b.ledger("Sales", "Sales Accounts");
    const std::string long_name = "A Very Long Party Name That Goes On And On";  // 42 characters
    struct Party {
        std::string name;
        std::string bill_date;
        double amount;
    } parties[] = {
        {long_name, "2025-02-01", 5000},  // the largest: first in the top list
        {"Day90", "2024-12-05", 1000},     // 90 days: still 61-90
        {"Day60", "2025-01-04", 100},      // 60 days: 31-60
        {"Day91", "2024-12-04", 10},       // 91 days: 91-180
        {"Day61", "2025-01-03", 1},        // 61 days: 61-90
        {"Over", "2025-01-01", 0.51},      // just above the half rupee: listed
    };
    // Balance and bill are equal for these parties, so the cap on the overdue amount changes
    // nothing and only the bucket and list limits are tested.
    for (const auto& p : parties) {
        b.ledger(p.name, "Sundry Debtors", p.amount);
        b.bill(p.name, p.name + "-1", p.bill_date, p.amount);
    }
    b.ledger("Half", "Sundry Debtors", 0.5);  // capped to exactly 0.5: not listed
    b.bill("Half", "h1", "2025-01-01", 100);
    b.ledger("Soon", "Sundry Debtors", 11);
    for (int i = 1; i <= 11; ++i) b.bill("Soon", "d" + std::to_string(i), "2025-03-06", 1);
    // The March trend month ends on the report day.
    b.voucher("t1", "2025-03-05", "Sales", "1", "Day90", 100, {{"Day90", 100}, {"Sales", -100}});
    b.voucher("t2", "2025-03-06", "Sales", "2", "Day90", 1000, {{"Day90", 1000}, {"Sales", -1000}});
    auto& con = b.db();
    Json r = daily_mis(con, "Co", "2025-03-05");

    EXPECT_EQ(r["overdue_parties"], 6);
    // 5,000 + 1,000 + 100 + 10 + 1 + 0.51 = 6,111.51. Half's 0.5 is missing from the total as well
    // as from the count of six.
    EXPECT_EQ(r["overdue_total"].dump(), "6111.51");
    // The list stops at five, so Over, the smallest of the six, is counted but not shown.
    ASSERT_EQ(r["overdue_top"].size(), 5u);
    EXPECT_EQ(r["overdue_top"][0]["party"], long_name);
    EXPECT_EQ(r["overdue_top"][1]["oldest_days"], 90);
    Json buckets = Json::object();
    for (const auto& a : r["ageing"]) buckets[a["bucket"].get<std::string>()] = a["amount"];
    EXPECT_EQ(buckets["31-60 days"].dump(), "5100.0");   // 32 days and 60 days
    // 1,000 + 1 + 0.51 + 100. The last is Half's bill at full value: the cap that keeps Half off
    // the overdue list does not touch the ageing.
    EXPECT_EQ(buckets["61-90 days"].dump(), "1101.51");  // 61, 63 (twice) and 90 days
    EXPECT_EQ(buckets["91-180 days"].dump(), "10.0");
    EXPECT_EQ(r["trend"].back()["month"], "Mar 25");
    // The sale of 1,000 dated the day after the report is not included, although it lies in the
    // same month.
    EXPECT_EQ(r["trend"].back()["sales"].dump(), "100.0");
    EXPECT_EQ(r["due_this_week"].size(), 11u);

    // Text: three top parties, names cut at 28 characters; four important alerts.
    r["alerts"] = Json::array();
    for (auto [sev, title] : {std::pair{"warn", "W1"}, {"info", "I1"}, {"critical", "C1"}, {"warn", "W2"},
                              {"warn", "W3"}, {"warn", "W4"}, {"critical", "C2"}})
        r["alerts"].push_back(Json{{"severity", sev}, {"title", title}, {"count", 1}});
    std::string text = mis_text(r);
    EXPECT_NE(text.find("\nTop overdue: " + long_name.substr(0, 28) + " \xE2\x82\xB9" "5,000; Day90 \xE2\x82\xB9" "1,000; Day60 \xE2\x82\xB9" "100\n"),
              std::string::npos)
        << text;
    // The first four alerts that are not info, in the order of the record. C2 is critical but
    // comes too late, so severity does not move an alert forward.
    EXPECT_NE(text.find("\n*Alerts:* W1 (1); C1 (1); W2 (1); W3 (1)\n"), std::string::npos) << text;

    // E-mail: every top party with its days, at most ten due rows under the week's total.
    auto h = util::split(mis_email_html(r), "\n");
    ASSERT_EQ(h.size(), 18u);
    EXPECT_NE(h[12].find(">90 days</td>"), std::string::npos) << h[12];
    EXPECT_NE(h[12].find(">Day61<"), std::string::npos);  // the fifth: the e-mail has no cut at three
    size_t rows = 0;
    // Steps through the section's table rows by searching again just past each match.
    for (size_t at = h[13].find("<tr>"); at != std::string::npos; at = h[13].find("<tr>", at + 1)) ++rows;
    EXPECT_EQ(rows, 10u);
    // The heading keeps the total of all eleven bills even though one of them has no row.
    EXPECT_NE(h[13].find("Bills due this week (\xE2\x82\xB9" "11)"), std::string::npos);
}
