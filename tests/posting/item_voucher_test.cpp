// Item invoices and orders: amounts, rates, units, orders and bill names.
#include <gtest/gtest.h>

#include "posting/posting_fixture.hpp"
#include "util/regex.hpp"

namespace zandrel::posting {
namespace {

// Builds item vouchers in memory, drafts them against the test books and compares the resulting
// XML, preview, data and warnings with exact expected text. Nothing is sent to Tally here. Most
// tests start from one sample sale, change a field or two and draft it again, so the sample's
// figures carry through the whole suite: items of 500 and 500 plus 180 tax make 1,180. Input that
// must not become a draft is checked by the wording of its refusal.
struct ItemVouchers : ::testing::Test {
    testing::PostingBooks books;

    ItemVoucher sales(const std::string& vt = "Sales", const std::string& base = "Sales") {
        ItemVoucher v;
        v.company = "Demo";
        v.vt = vt;
        v.base = base;
        v.date = "2025-01-05";
        v.party = "ABC Traders";
        v.items = {item("Steel Rod", 5, 100), item("Bolt", 2, 250)};
        v.others = {LedgerLine{"Output GST", "cr", 180}};
        v.default_ledger = "Sales GST 18%";
        return v;
    }
    // Quantity, rate and amount stay optional so that a test can tell a value left out from a
    // value of 0. The unit, ledger and order number are left for the test to set.
    static ItemRecord item(const std::string& name, std::optional<double> qty, std::optional<double> rate,
                           std::optional<double> amount = std::nullopt) {
        ItemRecord r;
        r.item = name;
        r.qty = qty;
        r.rate = rate;
        r.amount = amount;
        return r;
    }
    entries::DraftPtr draft(const ItemVoucher& v) {
        auto con = books.con();
        return draft_item_voucher(con, v);
    }
    // Gives the text of an EntryError, or "(accepted)" when the draft went through, so that a
    // missing refusal shows up as a plain text mismatch. Other exceptions pass through and fail
    // the test.
    std::string refusal(const ItemVoucher& v) {
        try {
            draft(v);
        } catch (const EntryError& e) {
            return e.what();
        }
        return "(accepted)";
    }
};

// Plain substring search: a part spanning several elements also fixes their order and that nothing
// stands between them.
bool has(const std::string& xml, const std::string& part) { return xml.find(part) != std::string::npos; }

TEST_F(ItemVouchers, SalesAndPurchaseSides) {
    auto d = draft(sales());
    EXPECT_EQ(d->title, "Sales (item) ₹1,180.00 - ABC Traders");
    // The sign and the flag go together: a debit is written as Yes with a negative amount, a
    // credit as No with a positive one. The sale debits the party by 1,180 and credits the items
    // and tax.
    EXPECT_TRUE(has(d->xml, "<LEDGERNAME>ABC Traders</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>-1180.00</AMOUNT>"));
    EXPECT_TRUE(has(d->xml, "<LEDGERNAME>Output GST</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>180.00</AMOUNT>"));
    EXPECT_TRUE(has(d->xml, "<STOCKITEMNAME>Steel Rod</STOCKITEMNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><RATE>100/Kg</RATE><AMOUNT>500.00</AMOUNT><ACTUALQTY> 5 Kg</ACTUALQTY>"));
    EXPECT_TRUE(has(d->xml, "<VOUCHER VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\"><DATE>20250105</DATE>"));
    // The preview lists the party first, then the two items, then the tax, which is why the tax is
    // at index 3.
    const Json& lines = d->preview["lines"];
    EXPECT_EQ(lines[0], (Json{{"ledger", "ABC Traders"}, {"debit", 1180.0}, {"credit", 0.0}}));
    EXPECT_EQ(lines[1]["ledger"], "Steel Rod (5 Kg @ 100) → Sales GST 18%");
    EXPECT_EQ(lines[3]["credit"], 180.0);
    EXPECT_EQ(d->data["items"], 2);
    EXPECT_EQ(d->data["is_order"], false);
    EXPECT_EQ(d->preview["fields"]["Items"], "2");
    EXPECT_EQ(d->preview["fields"]["Total amount"], "₹1,180.00");

    // A purchase turns every side round: the party is credited and the items are debited.
    auto p = sales("Purchase", "Purchase");
    p.party = "Supplier X";
    p.others = {LedgerLine{"Input GST", "dr", 180}};
    d = draft(p);
    EXPECT_TRUE(has(d->xml, "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>1180.00</AMOUNT>"));
    EXPECT_TRUE(has(d->xml, "<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales GST 18%</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>-500.00</AMOUNT>"));
    // A credit line on a purchase lowers what the party is owed: 1,000 - 180 = 820.
    p.others = {LedgerLine{"Input GST", "cr", 180}};
    EXPECT_EQ(draft(p)->data["amount"], 820.0);
    // Neither the voucher nor the item names a ledger now, and the refusal names the first item
    // that lacks one.
    p.default_ledger.reset();
    EXPECT_EQ(refusal(p),
              "A purchase ledger is required for 'Steel Rod' ('item_ledger' in the voucher or 'ledger' in the item)");
}

TEST_F(ItemVouchers, PartyAmountAndTotal) {
    auto v = sales();
    // A debit on a sale is taken off the party amount: 1,180 - 50 = 1,130. Raised to 1,200 it
    // would leave -20, which is refused.
    v.others.push_back(LedgerLine{"Discount", "dr", 50});
    EXPECT_EQ(draft(v)->data["amount"], 1130.0);
    v.others.back().amount = 1200;
    EXPECT_EQ(refusal(v), "Party amount comes to 0 or less - please check the lines");
    v = sales();
    // The stated total may be off by 1 and no more: 1,181 against 1,180 passes, 1,181.01 does not.
    v.expect_total = 1181;
    EXPECT_NO_THROW(draft(v));
    v.expect_total = 1181.01;
    EXPECT_EQ(refusal(v), "JSON total is ₹1,181.01 but items + tax come to ₹1,180.00");
}

// Tally adds up the lines as they are written, each to the paisa, and
// refuses a party amount that differs from them by a paisa.
TEST_F(ItemVouchers, PartyAmountIsTheSumOfTheLinesAsWritten) {
    auto v = sales();  // items 1,000.00
    // The double nearest to 1.005 lies just below it, so each line is written as 1.00. Adding
    // before rounding would give 1,002.01 instead of 1,002.00.
    v.others = {LedgerLine{"Output GST", "cr", 1.005}, LedgerLine{"Output GST", "cr", 1.005}};  // each 1.00
    auto d = draft(v);
    EXPECT_TRUE(has(d->xml, "<LEDGERNAME>Output GST</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>1.00</AMOUNT>"))
        << d->xml;
    EXPECT_EQ(d->data["amount"], 1002.0);
    EXPECT_TRUE(has(d->xml, "<ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>-1002.00</AMOUNT>")) << d->xml;
}

// Item amounts with a third decimal are each rounded to the paisa before
// they are added up, as Tally adds the lines written: 10.125 twice is 20.24,
// not the 20.25 of the sum rounded.
TEST_F(ItemVouchers, ItemAmountsAreRoundedOneByOneBeforeThePartyAmount) {
    auto v = sales();
    // 10.125 is exact in binary, a true tie, and is expected to go to the even digit, 10.12.
    // Rounding ties upwards would give 20.26.
    v.items = {item("Steel Rod", 1, std::nullopt, 10.125), item("Bolt", 1, std::nullopt, 10.125)};
    v.others.clear();
    auto d = draft(v);
    EXPECT_EQ(d->data["amount"], 20.24);
    EXPECT_TRUE(has(d->xml, "<ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>-20.24</AMOUNT>")) << d->xml;
}

TEST_F(ItemVouchers, RatesAmountsAndWarnings) {
    struct Case {
        std::optional<double> qty, rate, amount;
        double want_rate, want_amount;
        bool warn;
    };
    // A missing rate is amount / quantity to four decimals (100 / 3 = 33.3333), and a missing
    // amount is quantity × rate (4 × 25.5 = 102). When all three are given the amount stands, and
    // a mismatch only warns. At the limit, 4 × 500.5 = 2,002 is 2 away from 2,000, just the 0.1 %
    // allowed; from 1,999.99 it is 2.01 away and warns.
    const Case cases[] = {
        {3, std::nullopt, 100, 33.3333, 100, false},
        {4, 25.5, std::nullopt, 25.5, 102, false},
        {10, 100, 1050, 100, 1050, true},
        {10, 100, 1000.9, 100, 1000.9, false},
        // The tolerance is the larger of 1 and 0.1 % of the amount, itself allowed.
        {4, 125.25, 500, 125.25, 500, false},
        {4, 500.5, 2000, 500.5, 2000, false},
        {4, 500.5, 1999.99, 500.5, 1999.99, true},
    };
    for (const auto& c : cases) {
        auto v = sales();
        v.items = {item("Loose", c.qty, c.rate, c.amount)};
        v.others.clear();
        auto d = draft(v);
        EXPECT_EQ(d->data["amount"], c.want_amount);
        // The item has no unit, so nothing follows the slash.
        EXPECT_TRUE(has(d->xml, "<RATE>" + fmtn(c.want_rate) + "/</RATE>"));
        EXPECT_EQ(d->warnings.size(), c.warn ? 1u : 0u);
    }
    auto v = sales();
    v.items = {item("Loose", 10, 100, 1050)};
    EXPECT_EQ(draft(v)->warnings[0], "Loose: qty × rate (₹1,000.00) and amount (₹1,050.00) do not match");
    for (double q : {0.0, -2.0}) {
        v.items = {item("Bolt", q, 10)};
        EXPECT_EQ(refusal(v), "Quantity for 'Bolt' must be more than 0");
    }
    v.items = {item("Bolt", 2, std::nullopt)};
    EXPECT_EQ(refusal(v), "Rate or amount is required for 'Bolt'");
    v.items = {item("Bolt", 2, 0), item("Steel Rod", 1, 10)};
    EXPECT_NO_THROW(draft(v));  // a rate of 0 is a rate
}

TEST_F(ItemVouchers, Units) {
    auto v = sales();
    v.others.clear();
    v.items = {item("Bolt", 5, 1)};
    // Units are compared without regard to case, so "nos" matches the books' Nos and gives no
    // warning.
    v.items[0].unit = "nos";
    EXPECT_TRUE(draft(v)->warnings.empty());
    v.items[0].unit = "Pcs";
    auto d = draft(v);
    EXPECT_EQ(d->warnings[0], "Bolt: JSON unit is 'Pcs' but Tally unit is 'Nos' - used the Tally unit");
    EXPECT_TRUE(has(d->xml, "<RATE>1/Nos</RATE>"));
    // The books supply no unit for this item, so the JSON's unit is used as it is and without a
    // warning. With no unit on either side the quantity is written bare.
    v.items = {item("Nut", 5, 120)};
    v.items[0].unit = "Box";
    d = draft(v);
    EXPECT_TRUE(d->warnings.empty());
    EXPECT_TRUE(has(d->xml, "<ACTUALQTY> 5 Box</ACTUALQTY>"));
    v.items = {item("Nut", 5, 120)};
    d = draft(v);
    EXPECT_TRUE(has(d->xml, "<RATE>120/</RATE>"));
    EXPECT_TRUE(has(d->xml, "<ACTUALQTY> 5</ACTUALQTY>"));
}

TEST_F(ItemVouchers, BillNames) {
    auto v = sales();
    auto d = draft(v);
    // A pattern is needed because the four hex digits of a generated bill name are not known
    // beforehand; the prefix and the voucher date are.
    util::Regex re("<BILLALLOCATIONS\\.LIST><NAME>KIVO/20250105/[0-9A-F]{4}</NAME><BILLTYPE>New Ref</BILLTYPE><AMOUNT>-1180\\.00</AMOUNT>");
    EXPECT_TRUE(re.search(d->xml)) << d->xml;
    v.bill_mode = "on_account";
    d = draft(v);
    EXPECT_TRUE(has(d->xml, "<BILLALLOCATIONS.LIST><BILLTYPE>On Account</BILLTYPE>"));
    EXPECT_EQ(d->preview["fields"]["Bill-wise"], "On Account");
    v.bill_mode = "agst_ref";
    v.bill_name = "INV-7";
    EXPECT_TRUE(has(draft(v)->xml, "<NAME>INV-7</NAME><BILLTYPE>Agst Ref</BILLTYPE>"));
    // A mode that is not recognised falls back to a new reference but keeps the bill name given.
    v.bill_mode = "fifo";
    EXPECT_TRUE(has(draft(v)->xml, "<NAME>INV-7</NAME><BILLTYPE>New Ref</BILLTYPE>"));
    v = sales();
    // With no bill name given, the voucher number becomes the bill name in place of a generated
    // one.
    v.number = 1045;
    d = draft(v);
    EXPECT_TRUE(has(d->xml, "<VOUCHERNUMBER>1045</VOUCHERNUMBER>"));
    EXPECT_TRUE(has(d->xml, "<NAME>1045</NAME>"));
    v = sales();
    // A cash party gets no bill allocation, and the preview then leaves the field out instead of
    // showing it empty. This sample also lacks a number and a narration: the preview shows
    // placeholders, while the XML has no narration element.
    v.party = "Cash";
    d = draft(v);
    EXPECT_FALSE(has(d->xml, "BILLALLOCATIONS"));
    EXPECT_FALSE(d->preview["fields"].contains("Bill-wise"));
    EXPECT_EQ(d->preview["fields"]["Voucher no"], "(Tally will set it)");
    EXPECT_EQ(d->preview["fields"]["Narration"], "-");
    EXPECT_FALSE(has(d->xml, "<NARRATION>"));
}

TEST_F(ItemVouchers, Orders) {
    auto v = sales("Sales Order", "Sales Order");
    // With no order number of its own the order takes the voucher number, and with no due date it
    // takes the voucher date.
    v.number = "SO-12";
    auto d = draft(v);
    EXPECT_FALSE(has(d->xml, "BILLALLOCATIONS"));
    EXPECT_TRUE(has(d->xml, "<BATCHNAME>Primary Batch</BATCHNAME><ORDERNO>SO-12</ORDERNO>"));
    EXPECT_TRUE(has(d->xml, "<ORDERDUEDATE P=\"5-Jan-2025\">5-Jan-2025</ORDERDUEDATE>"));
    EXPECT_EQ(d->preview["fields"]["Order No"], "SO-12");
    EXPECT_EQ(d->preview["fields"]["Order due"], "05-01-2025");
    EXPECT_EQ(d->data["is_order"], true);

    v = sales("Sales Order", "Sales Order");
    // Numbers set on the items are shown sorted, not in item order.
    v.items[0].order_no = "PO-2";
    v.items[1].order_no = "PO-1";
    EXPECT_EQ(draft(v)->preview["fields"]["Order No"], "PO-1, PO-2");
    // One item without a number is enough for a refusal, since the voucher has none to fall back
    // on.
    v.items[1].order_no = "";
    EXPECT_EQ(refusal(v), "Order No. is required for an order - give 'order_no' in the voucher (or in each item)");
    v = sales("Sales Order", "Sales Order");
    v.order_no = "SO-1";
    // A time after the date is dropped, but a date written day first is refused, not
    // reinterpreted.
    v.order_due = "2025-02-01T10:00";
    EXPECT_TRUE(has(draft(v)->xml, "P=\"1-Feb-2025\""));
    v.order_due = "05-01-2025";
    EXPECT_EQ(refusal(v), "Order due date '05-01-2025' must be YYYY-MM-DD");
}

TEST_F(ItemVouchers, EscapesNames) {
    auto v = sales();
    v.party = "M&M Stores";
    v.vt = "Sales";
    auto d = draft(v);
    EXPECT_TRUE(has(d->xml, "<PARTYLEDGERNAME>M&amp;M Stores</PARTYLEDGERNAME>"));
    // No raw ampersand may remain anywhere in the XML, whereas the title is plain text and keeps
    // the name unescaped.
    EXPECT_FALSE(has(d->xml, "M&M"));
    EXPECT_EQ(d->title, "Sales (item) ₹1,180.00 - M&M Stores");
}

}  // namespace
}  // namespace zandrel::posting
