// Voucher drafts: the checks in order, the VOUCHER import with its bill
// allocations, the preview and the title.
#include <gtest/gtest.h>

#include "entries_fixture.hpp"
#include "util/dates.hpp"
#include "util/regex.hpp"

namespace zandrel::entries {
namespace {

using testing::EntriesBooks;

// The amount is passed as JSON, so a test can give a number or a text and have it reach the
// drafting code in the form it was typed.
Json line(const std::string& ledger, const char* side, Json amount) {
    return Json{{"ledger", ledger}, {"side", side}, {"amount", std::move(amount)}};
}

// The default date lies after the start of the books and in the past, so a test that does not care
// about dates gets neither a refusal nor a "Date is after today" warning.
VoucherRequest req(const std::string& type, Json lines, const std::string& date = "2024-06-10") {
    VoucherRequest r;
    r.voucher_type = type;
    r.lines = std::move(lines);
    r.date = date;
    return r;
}

// Cuts out the VOUCHER element for a comparison of the whole body. The blank after "<VOUCHER"
// keeps <VOUCHERTYPENAME> and <VOUCHERNUMBER> from matching, and 10 is the length of "</VOUCHER>".
std::string body_of(const std::string& xml) {
    auto a = xml.find("<VOUCHER ");
    auto b = xml.find("</VOUCHER>");
    return xml.substr(a, b + 10 - a);
}

TEST(VoucherDraft, SalesAsAnAccountingVoucher) {
    EntriesBooks b;
    auto con = b.con();
    // The type is typed in small letters and one amount as text; both are accepted. The sides meet
    // at 1180 against 1000 + 180.
    auto d = draft_voucher(con, "Demo Co",
                           req("sales", Json::array({line("ABC Traders", "dr", 1180), line("Sales", "cr", 1000),
                                                     line("Output GST", "cr", "180")})));
    std::string x = body_of(d->xml);
    // A pattern is needed because the made-up bill name ends in four hex digits that the test
    // cannot know. It also fixes the signs: a debit line has ISDEEMEDPOSITIVE Yes and a negative
    // amount, a credit line No and a positive one, and the bill allocation repeats the amount of
    // its line.
    util::Regex shape(
        "^<VOUCHER VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\"><DATE>20240610</DATE>"
        "<EFFECTIVEDATE>20240610</EFFECTIVEDATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
        "<PERSISTEDVIEW>Accounting Voucher View</PERSISTEDVIEW><ISINVOICE>No</ISINVOICE>"
        "<PARTYLEDGERNAME>ABC Traders</PARTYLEDGERNAME><PARTYNAME>ABC Traders</PARTYNAME>"
        "<BASICBASEPARTYNAME>ABC Traders</BASICBASEPARTYNAME><PARTYMAILINGNAME>ABC Traders</PARTYMAILINGNAME>"
        "<BASICBUYERNAME>ABC Traders</BASICBUYERNAME><CONSIGNEEMAILINGNAME>ABC Traders</CONSIGNEEMAILINGNAME>"
        "<CMPGSTSTATE>Uttar Pradesh</CMPGSTSTATE>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>ABC Traders</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
        "<ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>-1180.00</AMOUNT><BILLALLOCATIONS.LIST>"
        "<NAME>Zdr/20240610/[0-9A-F]{4}</NAME><BILLTYPE>New Ref</BILLTYPE><AMOUNT>-1180.00</AMOUNT>"
        "</BILLALLOCATIONS.LIST></ALLLEDGERENTRIES.LIST>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>"
        "<ISPARTYLEDGER>No</ISPARTYLEDGER><AMOUNT>1000.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Output GST</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>"
        "<ISPARTYLEDGER>No</ISPARTYLEDGER><AMOUNT>180.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>$",
        0);
    EXPECT_TRUE(shape.full_match(x)) << x;
    EXPECT_EQ(d->title, "Sales voucher \xe2\x82\xb9" "1,180.00 - ABC Traders");
    const Json& f = d->preview["fields"];
    EXPECT_EQ(f["Date"], "10-06-2024");
    EXPECT_EQ(f["Voucher no"], "(Tally will set it)");
    EXPECT_EQ(f["Narration"], "-");
    EXPECT_EQ(f["Party GSTIN"], "-");
    EXPECT_EQ(f["Place of supply"], "-");
    // Twelve characters reach just past "Zdr/", which leaves out the date and the changing digits.
    EXPECT_EQ(f["Bill-wise"].get<std::string>().substr(0, 12), "New Ref Zdr/");
    // Preview amounts are plain numbers without a sign; the side is told by which of the two keys
    // holds the amount.
    EXPECT_EQ(d->preview["lines"][0], (Json{{"ledger", "ABC Traders"}, {"debit", 1180.0}, {"credit", 0}}));
    EXPECT_EQ(d->preview["total"], 1180.0);
    EXPECT_EQ(d->data, (Json{{"voucher_type", "Sales"}, {"date", "2024-06-10"}, {"party", "ABC Traders"}, {"amount", 1180.0}}));
    EXPECT_EQ(d->warnings, Json::array({"This will be an accounting voucher (not an item-wise invoice) - stock will not change"}));

    auto inv = req("Sales", Json::array({line("ABC Traders", "dr", 1180), line("Sales", "cr", 1180)}));
    // Asking for an invoice changes the view, adds VCHENTRYMODE and writes the lines as
    // LEDGERENTRIES.LIST in place of ALLLEDGERENTRIES.LIST. The stock warning goes as well, since
    // it belongs to the accounting form.
    inv.invoice = true;
    auto di = draft_voucher(con, "Demo Co", inv);
    EXPECT_NE(di->xml.find("OBJVIEW=\"Invoice Voucher View\""), std::string::npos);
    EXPECT_NE(di->xml.find("<ISINVOICE>Yes</ISINVOICE><VCHENTRYMODE>Accounting Invoice</VCHENTRYMODE>"), std::string::npos);
    EXPECT_NE(di->xml.find("<LEDGERENTRIES.LIST>"), std::string::npos);
    EXPECT_TRUE(di->warnings.empty());
    auto noparty = req("Sales", Json::array({line("Cash", "dr", 10), line("Sales", "cr", 10)}));
    // Cash is not a party ledger, and without a party the request for an invoice is passed over:
    // the voucher falls back to the accounting view and is not refused.
    noparty.invoice = true;
    EXPECT_NE(draft_voucher(con, "C", noparty)->xml.find("Accounting Voucher View"), std::string::npos);
}

TEST(VoucherDraft, BillModes) {
    EntriesBooks b;
    auto con = b.con();
    // This one request is changed step by step below, so a later case depends on the fields that
    // the earlier ones set or cleared.
    auto receipt = req("Receipt", Json::array({line("Cash", "dr", 500), line("ABC Traders", "cr", 500)}));
    auto d = draft_voucher(con, "C", receipt);
    // A Receipt without a bill mode goes On Account, where the Sales above made a New Ref. An On
    // Account allocation has no NAME element.
    EXPECT_NE(d->xml.find("<AMOUNT>500.00</AMOUNT><BILLALLOCATIONS.LIST><BILLTYPE>On Account</BILLTYPE><AMOUNT>500.00</AMOUNT>"),
              std::string::npos);
    EXPECT_EQ(d->preview["fields"]["Bill-wise"], "On Account  \xe2\x82\xb9" "500.00");
    EXPECT_EQ(d->xml.find("<PARTYNAME>"), std::string::npos);  // no party block outside invoice types

    // Settling against a bill needs its name. Without one the mode falls back to On Account and
    // does not fail; the next step adds the name and gets Agst Ref.
    receipt.bill_mode = "agst_ref";
    EXPECT_NE(draft_voucher(con, "C", receipt)->xml.find("<BILLTYPE>On Account</BILLTYPE>"), std::string::npos);
    receipt.bill_name = "B-12";
    EXPECT_NE(draft_voucher(con, "C", receipt)->xml.find("<NAME>B-12</NAME><BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>500.00</AMOUNT>"),
              std::string::npos);
    // The bill name has to be cleared before the switch to new_ref, so that the name R-5 can come
    // only from the reference.
    receipt.bill_name = nullptr;
    receipt.bill_mode = "new_ref";
    receipt.reference = "R-5";
    EXPECT_NE(draft_voucher(con, "C", receipt)->xml.find("<NAME>R-5</NAME><BILLTYPE>New Ref</BILLTYPE>"), std::string::npos);
    // With the reference gone, the voucher number names the new bill. With neither of them, as in
    // the Sales test, a Zdr/ name is made up.
    receipt.reference = nullptr;
    receipt.voucher_number = 123;
    auto n = draft_voucher(con, "C", receipt);
    EXPECT_NE(n->xml.find("<VOUCHERNUMBER>123</VOUCHERNUMBER>"), std::string::npos);
    EXPECT_NE(n->xml.find("<NAME>123</NAME><BILLTYPE>New Ref</BILLTYPE>"), std::string::npos);
    // The preview keeps the number as the JSON number that was given, while the XML holds it as
    // text.
    EXPECT_EQ(n->preview["fields"]["Voucher no"], 123);
    // Zero counts as no number, so the VOUCHERNUMBER element is left out.
    receipt.voucher_number = 0;
    receipt.bill_mode = "FIFO";  // other letter case: on account
    auto z = draft_voucher(con, "C", receipt);
    EXPECT_EQ(z->xml.find("<VOUCHERNUMBER>"), std::string::npos);
    EXPECT_NE(z->xml.find("<BILLTYPE>On Account</BILLTYPE>"), std::string::npos);

    // FIFO: the receipt settles the oldest bills, in the entry's sign.
    auto fifo = req("Receipt", Json::array({line("HDFC Bank", "dr", 1200), line("Customer A", "cr", 1200)}));
    // Customer A has 600 open on B1 and 700 on B2. The 1200 takes all of B1 and 600 of B2, with
    // nothing left for On Account. The party line is a credit, so both parts are positive.
    fifo.bill_mode = "fifo";
    auto df = draft_voucher(con, "C", fifo);
    EXPECT_NE(df->xml.find("<AMOUNT>1200.00</AMOUNT><BILLALLOCATIONS.LIST><NAME>B1</NAME><BILLTYPE>Agst Ref</BILLTYPE>"
                           "<AMOUNT>600.00</AMOUNT></BILLALLOCATIONS.LIST><BILLALLOCATIONS.LIST><NAME>B2</NAME>"
                           "<BILLTYPE>Agst Ref</BILLTYPE><AMOUNT>600.00</AMOUNT></BILLALLOCATIONS.LIST>"),
              std::string::npos);
    EXPECT_EQ(df->preview["fields"]["Bill-wise"],
              "Agst Ref B1  \xe2\x82\xb9" "600.00\nAgst Ref B2  \xe2\x82\xb9" "600.00");

    // A Journal between two bill-wise parties allocates on both lines.
    auto j = req("Journal", Json::array({line("ABC Traders", "dr", 250), line("Supplier X", "cr", 250)}));
    j.bill_mode = "agst_ref";
    j.bill_name = "B-12";
    auto dj = draft_voucher(con, "C", j);
    // With allocations on two lines, each row of the preview opens with its ledger name. The cases
    // above, with one such line, leave the name out.
    EXPECT_EQ(dj->preview["fields"]["Bill-wise"],
              "ABC Traders: Agst Ref B-12  \xe2\x82\xb9" "250.00\nSupplier X: Agst Ref B-12  \xe2\x82\xb9" "250.00");
    // Both ledgers are parties here; the title takes the one on the first line.
    EXPECT_EQ(dj->title, "Journal voucher \xe2\x82\xb9" "250.00 - ABC Traders");
}

TEST(VoucherDraft, NamesAmountsAndNarration) {
    EntriesBooks b;
    auto con = b.con();
    // The sides may be written out in full and in any letter case. The number and the text name
    // the same amount, so the voucher balances.
    auto r = req("Journal", Json::array({line("M&M Stores", "Debit", 1234567.5), line("Rent", "CREDIT", "1234567.50")}));
    r.narration = "Rent for <June> & July";
    auto d = draft_voucher(con, "C", r);
    EXPECT_NE(d->xml.find("<LEDGERNAME>M&amp;M Stores</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
                          "<ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>-1234567.50</AMOUNT>"),
              std::string::npos);
    // Escaping is done for the XML alone; the preview below shows the narration as it was typed.
    EXPECT_NE(d->xml.find("<NARRATION>Rent for &lt;June&gt; &amp; July</NARRATION>"), std::string::npos);
    EXPECT_NE(d->xml.find("<AMOUNT>1234567.50</AMOUNT>"), std::string::npos);
    EXPECT_EQ(d->preview["fields"]["Total amount"], "\xe2\x82\xb9" "1,234,567.50");
    EXPECT_EQ(d->preview["fields"]["Narration"], "Rent for <June> & July");
    EXPECT_EQ(d->title, "Journal voucher \xe2\x82\xb9" "1,234,567.50 - M&M Stores");

    // Neither ledger is a party, so the title ends at the amount, the Party row shows a dash and
    // no line gets a bill allocation.
    auto plain = draft_voucher(con, "C", req("Journal", Json::array({line("Rent", "dr", 250), line("Output GST", "cr", 250)})));
    EXPECT_EQ(plain->title, "Journal voucher \xe2\x82\xb9" "250.00");
    EXPECT_EQ(plain->preview["fields"]["Party"], "-");
    EXPECT_EQ(plain->xml.find("<ISPARTYLEDGER>Yes"), std::string::npos);
    EXPECT_EQ(plain->xml.find("BILLALLOCATIONS"), std::string::npos);

    // A voucher type holding a quotation mark cannot end its attribute early.
    EntriesBooks q("INSERT INTO voucher_types VALUES ('Sales \"Local\"','Sales','Sales');");
    auto c2 = q.con();
    auto dq = draft_voucher(c2, "C", req("Sales \"Local\"", Json::array({line("Cash", "dr", 1), line("Sales", "cr", 1)})));
    // The attribute needs the quotation marks escaped, while the element that follows keeps them
    // plain. Both forms have to give back the same voucher type name.
    EXPECT_NE(dq->xml.find("<VOUCHER VCHTYPE=\"Sales &quot;Local&quot;\" ACTION"), std::string::npos);
    EXPECT_NE(dq->xml.find("<VOUCHERTYPENAME>Sales \"Local\"</VOUCHERTYPENAME>"), std::string::npos);
}

TEST(VoucherDraft, WarningsInOrder) {
    EntriesBooks b;
    auto con = b.con();
    // Worked out from the local clock when the test runs, so the date is still in the future
    // whenever that is.
    std::string tomorrow = util::to_iso(util::add_days(util::today_local(), 1));
    auto d = draft_voucher(con, "C",
                           req("Cash  Sale", Json::array({line("ABC  Traders", "dr", 10), line("Sales", "cr", 10)}), tomorrow));
    // The warnings follow the order of the checks: voucher type, date, ledgers, then the form of
    // the voucher. A future date brings a warning, not a refusal.
    EXPECT_EQ(d->warnings, Json::array({"Took 'Cash  Sale' as 'Cash Sale'", "Date is after today",
                                        "Took 'ABC  Traders' as 'ABC Traders'",
                                        "This will be an accounting voucher (not an item-wise invoice) - stock will not change"}));
    // Rent against Customer B moves no money through Cash or a bank. For a Payment that is just a
    // question to the user, whereas a Contra with such a ledger is refused in the checks further
    // down.
    auto p = draft_voucher(con, "C", req("Payment", Json::array({line("Rent", "dr", 10), line("Customer B", "cr", 10)})));
    EXPECT_EQ(p->warnings, Json::array({"Payment has no Cash/Bank ledger - should this be a Journal?"}));
    auto today = req("Receipt", Json::array({line("Cash", "dr", 10), line("Customer A", "cr", 10), line("Customer B", "cr", 0.004)}));
    // Without a date the draft takes today's, which brings no warning because today is not after
    // today.
    today.date.reset();
    today.lines.erase(2);
    auto t = draft_voucher(con, "C", today);
    EXPECT_EQ(t->data["date"], util::to_iso(util::today_local()));
    EXPECT_EQ(t->data["party"], "Customer A");
    EXPECT_TRUE(t->warnings.empty());
}

TEST(VoucherDraft, TextsTallyCannotReadAreRefusedNamingTheField) {
    EntriesBooks b;
    auto con = b.con();
    // A balanced pair that passes the other checks, so the bad text is the one reason left for a
    // refusal.
    Json two = Json::array({line("Cash", "dr", 100), line("Sales", "cr", 100)});
    struct Case {
        std::function<void(VoucherRequest&)> set;
        std::string message;
    };
    // White space gets no pardon here: the vertical tab that is cleaned out of a ledger name is
    // refused in a voucher number. The bill name is built with a length of 3, because a plain C
    // string would end at its zero byte and the character under test would be lost.
    const std::vector<Case> cases{
        {[](VoucherRequest& r) { r.narration = "paid\x01"; }, "Narration has a character that Tally cannot read (U+0001)"},
        {[](VoucherRequest& r) { r.voucher_number = "INV\x0b" "7"; }, "Voucher number has a character that Tally cannot read (U+000B)"},
        {[](VoucherRequest& r) { r.reference = "R\x1b"; }, "Reference has a character that Tally cannot read (U+001B)"},
        {[](VoucherRequest& r) { r.bill_name = std::string("B\0" "1", 3); }, "Bill name has a character that Tally cannot read"},
    };
    for (const auto& c : cases) {
        VoucherRequest r = req("Sales", two);
        c.set(r);
        try {
            draft_voucher(con, "C", r);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const EntryError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    // The last guard of every drafting path: no draft holds what XML cannot carry.
    EXPECT_THROW(new_draft("voucher", "C", "t", Json::object(), "<X>\x02</X>", Json::array(), Json::object()), EntryError);
}

TEST(VoucherDraft, ChecksInOrder) {
    EntriesBooks b;
    auto con = b.con();
    // Shared by the rows whose fault lies in the type or the date, so their lines give no second
    // reason for a refusal.
    Json two = Json::array({line("Cash", "dr", 100), line("Sales", "cr", 100)});
    struct Case {
        VoucherRequest r;
        std::string message;
    };
    // Rows with more than one fault fix the order. A bad date beats too few lines, an unknown
    // ledger beats its bad side and zero amount, and a bad amount beats a bad side. 0.004 rounds
    // to nothing and is refused as zero. The texts "nan" and "inf" are read as numbers but refused
    // as amounts. A blank before "dr" is refused here, where a ledger's opening side takes it as a
    // credit.
    const std::vector<Case> cases{
        {req("", two), "Voucher type name is required"},
        {req("Sales Order", two),
         "'Sales Order' (Sales Order) entries cannot be made by AI yet. Supported: Contra, Credit Note, Debit Note, "
         "Journal, Payment, Purchase, Receipt, Sales"},
        {req("Sales", two, "2024-13-01"), "Could not read date '2024-13-01' (use YYYY-MM-DD)"},
        {req("Sales", two, "20240610"), "Could not read date '20240610' (use YYYY-MM-DD)"},
        {req("Sales", two, "   "), "Could not read date '' (use YYYY-MM-DD)"},
        {req("Sales", two, "2023-03-31"), "Date 2023-03-31 is before the books start date (2023-04-01)"},
        {req("Sales", Json::array({line("Cash", "dr", 1)}), "bad"), "Could not read date 'bad' (use YYYY-MM-DD)"},
        {req("Sales", Json::array()), "At least 2 ledger lines are needed (one Debit, one Credit)"},
        {req("Sales", Json::array({line("Nowhere Ltd", "x", 0), line("Cash", "dr", 1)})),
         "Ledger 'Nowhere Ltd' not found in Tally. Similar names: "},
        {req("Sales", Json::array({line("cash", "x", 0.004), line("Sales", "cr", 1)})), "Amount for 'Cash' must be more than 0"},
        {req("Sales", Json::array({line("Cash", "dr", -100), line("Sales", "cr", 1)})), "Amount for 'Cash' must be more than 0"},
        {req("Sales", Json::array({line("Cash", "dr", "nan"), line("Sales", "cr", 1)})), "Amount for 'Cash' must be more than 0"},
        {req("Sales", Json::array({line("Cash", "dr", "inf"), line("Sales", "cr", 1)})), "Amount for 'Cash' must be more than 0"},
        {req("Sales", Json::array({line("Cash", "d", 1), line("Sales", "cr", 1)})), "Please give side 'dr' or 'cr' for 'Cash'"},
        {req("Sales", Json::array({line("Cash", " dr", 1), line("Sales", "cr", 1)})), "Please give side 'dr' or 'cr' for 'Cash'"},
        {req("Sales", Json::array({Json{{"ledger", "Cash"}, {"amount", 1}}, line("Sales", "cr", 1)})),
         "Please give side 'dr' or 'cr' for 'Cash'"},
        {req("Sales", Json::array({line("Cash", "dr", 500), line("Sales", "dr", 500)})),
         "Debit (\xe2\x82\xb9" "1,000.00) and Credit (\xe2\x82\xb9" "0.00) do not match - difference \xe2\x82\xb9" "1,000.00"},
        {req("Sales", Json::array({line("Cash", "dr", 100), line("Sales", "cr", 99.99)})),
         "Debit (\xe2\x82\xb9" "100.00) and Credit (\xe2\x82\xb9" "99.99) do not match - difference \xe2\x82\xb9" "0.01"},
        {req("Contra", Json::array({line("Cash", "dr", 100), line("Rent", "cr", 100)})),
         "Contra allows only Cash/Bank ledgers - not 'Rent'"},
        {req("Sales", Json::array({line("Cash", "dr", "1,500"), line("Sales", "cr", 1500)})), "Amount '1,500' is not a number"},
    };
    size_t before = draft_store().size();
    for (const auto& c : cases) {
        try {
            draft_voucher(con, "C", c.r);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UserError& e) {
            // A prefix is enough: the message for an unknown ledger goes on with names that depend
            // on the books.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    // None of the refusals may leave a draft behind, whichever check stopped it.
    EXPECT_EQ(draft_store().size(), before);

    // Accepted edges: the books' first day, 0.005 as 0.01.
    EXPECT_NO_THROW(draft_voucher(con, "C", req("Sales", two, "2023-04-01")));
    // Amounts are rounded before they are compared, so 0.005 and the text " 0.01 " balance at one
    // paisa. The blanks around the text do no harm.
    auto tiny = draft_voucher(con, "C", req("Journal", Json::array({line("Cash", "dr", 0.005), line("Rent", "cr", " 0.01 ")})));
    EXPECT_EQ(tiny->preview["total"], 0.01);
    // Ten lines of 0.10 add up to exactly 1.00.
    Json ten = Json::array();
    // Added up as doubles, ten times 0.1 gives 0.9999999999999999. The exact 1.0 expected below
    // holds only if the sum is kept in whole paise or rounded.
    for (int i = 0; i < 10; ++i) ten.push_back(line("Rent", "dr", 0.1));
    ten.push_back(line("Cash", "cr", 1));
    EXPECT_EQ(draft_voucher(con, "C", req("Journal", ten))->preview["total"], 1.0);
}

// Tally refuses a voucher one paisa out of balance, so drafting does too,
// whichever side is larger and however the amounts lie in binary.
TEST(VoucherDraft, BalanceIsJudgedInWholePaise) {
    EntriesBooks b;
    auto con = b.con();
    const std::string rupee = "\xe2\x82\xb9";
    // Debits and credits are JSON arrays with one voucher line for each amount, so a side can hold
    // several amounts whose sum is not exact in binary.
    struct Case {
        Json debits, credits;
        std::string refusal;  // empty: drafted
    };
    // In doubles 5.01 - 5.00 comes out just under 0.01, so a test for a gap of at least 0.01 would
    // let that row through. The other way round, 0.1 + 0.2 is not equal to 0.3, so comparing raw
    // sums would refuse a voucher that balances. Counting paise gets both right: 501 against 500,
    // and 30 against 30.
    const std::vector<Case> cases{
        {{5.01}, {5.00}, "Debit (" + rupee + "5.01) and Credit (" + rupee + "5.00) do not match - difference " + rupee + "0.01"},
        {{5.00}, {5.01}, "Debit (" + rupee + "5.00) and Credit (" + rupee + "5.01) do not match - difference " + rupee + "0.01"},
        {{1234.57}, {1234.56},
         "Debit (" + rupee + "1,234.57) and Credit (" + rupee + "1,234.56) do not match - difference " + rupee + "0.01"},
        {{10}, {9.99}, "Debit (" + rupee + "10.00) and Credit (" + rupee + "9.99) do not match - difference " + rupee + "0.01"},
        {{9999999999999.99}, {9999999999999.98},
         "Debit (" + rupee + "9,999,999,999,999.99) and Credit (" + rupee +
             "9,999,999,999,999.98) do not match - difference " + rupee + "0.01"},
        {{0.1, 0.2}, {0.31}, "Debit (" + rupee + "0.30) and Credit (" + rupee + "0.31) do not match - difference " + rupee + "0.01"},
        {{5.01}, {5.01}, ""},
        {{1234.57}, {1234.57}, ""},
        {{0.1, 0.2}, {0.3}, ""},
        {{1000.1, 0.2}, {1000.3}, ""},
        {{9999999999999.99}, {9999999999999.99}, ""},
        {{2.675}, {2.67}, ""},  // 2.675 lies just below the tie in binary
    };
    for (const auto& c : cases) {
        Json lines = Json::array();
        // Rent and Cash are not bill-wise and a Journal takes both, so the balance is the one
        // check that can refuse these lines.
        for (const auto& a : c.debits) lines.push_back(line("Rent", "dr", a));
        for (const auto& a : c.credits) lines.push_back(line("Cash", "cr", a));
        const std::string what = c.debits.dump() + " against " + c.credits.dump();
        try {
            draft_voucher(con, "C", req("Journal", lines));
            // Reached when the draft was made; a row that names a refusal fails here with its
            // amounts in the message.
            EXPECT_EQ(c.refusal, "") << what << " was drafted";
        } catch (const EntryError& e) {
            // The whole message is compared, not just its start, because the three amounts in it
            // are what this test is about. A row that should be drafted has an empty refusal, so
            // an error fails it here.
            EXPECT_EQ(e.what(), c.refusal) << what;
        }
    }
}

}  // namespace
}  // namespace zandrel::entries
