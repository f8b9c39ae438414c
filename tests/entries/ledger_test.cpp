// Ledger drafts: the LEDGER import, its preview, the checks in order.
#include <gtest/gtest.h>

#include "entries_fixture.hpp"

namespace zandrel::entries {
namespace {

using testing::EntriesBooks;

// Cuts the single LEDGER element out of the import, so a test can compare it whole without the
// envelope around it. The blank in "<LEDGER " keeps the search from stopping at tags such as
// <LEDGERMOBILE>. The 9 is the length of "</LEDGER>", which puts the closing tag inside the cut.
std::string body_of(const std::string& xml) {
    auto a = xml.find("<LEDGER ");
    auto b = xml.find("</LEDGER>");
    return xml.substr(a, b + 9 - a);
}

// Fills the request with untidy input and compares the whole LEDGER body as one string, so the
// order of the elements is fixed by this test as much as their values.
TEST(LedgerDraft, AFullLedger) {
    EntriesBooks b;
    auto con = b.con();
    LedgerRequest r;
    // Outer blanks go and the inner run of three shrinks to one, giving "Gupta & Sons". The title
    // and the data hold that plain form; the ampersand is escaped in the XML alone.
    r.name = "  Gupta   & Sons ";
    r.group = "sundry debtors";
    // Rounded to two places, this becomes 1500.46. A debit is written with a minus in the XML, so
    // -1500.46 there, while the preview shows the bare size followed by Dr.
    r.opening_balance = 1500.456;
    r.opening_side = "debit";
    // Twelve digits remain once the plus and blanks are dropped, and the last ten of them are
    // kept: 9876543210.
    r.mobile = "+91 98765 43210";
    // Trimmed and put in capitals before it is written. No state is set in this request, so Uttar
    // Pradesh comes from the leading 09 of this number.
    r.gstin = " 09abcde1234f1z5 ";
    // Commas and line breaks both split the address, and the empty piece between the two line
    // breaks is dropped, which leaves three ADDRESS elements. The preview shows the text as it was
    // given.
    r.address = "12 Main Rd, Kanpur\n\nNear <Gate>";
    r.email = "a@b.in";
    r.credit_days = 30;
    r.credit_limit = 50000;
    r.pincode = "208001";
    auto d = draft_ledger(con, "Demo & Co", r);
    EXPECT_EQ(d->kind, "ledger");
    EXPECT_EQ(d->title, "New ledger: Gupta & Sons");
    EXPECT_EQ(body_of(d->xml),
              "<LEDGER NAME=\"Gupta &amp; Sons\" ACTION=\"Create\"><NAME.LIST><NAME>Gupta &amp; Sons</NAME></NAME.LIST>"
              "<PARENT>Sundry Debtors</PARENT><ISBILLWISEON>Yes</ISBILLWISEON><OPENINGBALANCE>-1500.46</OPENINGBALANCE>"
              "<LEDGERMOBILE>9876543210</LEDGERMOBILE><EMAIL>a@b.in</EMAIL>"
              "<GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE><PARTYGSTIN>09ABCDE1234F1Z5</PARTYGSTIN>"
              "<LEDSTATENAME>Uttar Pradesh</LEDSTATENAME><STATENAME>Uttar Pradesh</STATENAME><COUNTRYNAME>India</COUNTRYNAME>"
              "<PINCODE>208001</PINCODE><ADDRESS.LIST><ADDRESS>12 Main Rd</ADDRESS><ADDRESS>Kanpur</ADDRESS>"
              "<ADDRESS>Near &lt;Gate&gt;</ADDRESS></ADDRESS.LIST><BILLCREDITPERIOD>30 Days</BILLCREDITPERIOD>"
              "<CREDITLIMIT>-50000.00</CREDITLIMIT></LEDGER>");
    EXPECT_NE(d->xml.find("<REPORTNAME>All Masters</REPORTNAME>"), std::string::npos);
    EXPECT_NE(d->xml.find("<SVCURRENTCOMPANY>Demo &amp; Co</SVCURRENTCOMPANY>"), std::string::npos);
    Json p = d->preview;
    // The literal is split after the rupee sign because a hex escape takes in as many hex digits
    // as follow it; joined up, the 1 of the amount would become part of the escape.
    EXPECT_EQ(p["Opening balance"], "\xe2\x82\xb9" "1,500.46 Dr");
    EXPECT_EQ(p["Mobile"], "9876543210");
    EXPECT_EQ(p["State"], "Uttar Pradesh");
    EXPECT_EQ(p["Credit days"], "30");
    EXPECT_EQ(p["Bill-wise"], "Yes");
    EXPECT_EQ(p["Address"], r.address);
    // The group was typed in small letters, yet there is no "Took ... as ..." warning: a
    // difference in letter case alone counts as an exact match.
    EXPECT_EQ(d->warnings, Json::array({"Opening balance is not split bill-wise - Tally will show it as 'On Account'"}));
    EXPECT_EQ(d->data, (Json{{"name", "Gupta & Sons"}, {"group", "Sundry Debtors"}}));
}

TEST(LedgerDraft, PlainLedgerDefaultsAndAQuoteInTheName) {
    EntriesBooks b;
    auto con = b.con();
    LedgerRequest r;
    r.name = "Rent \"Shop\"";
    r.group = "Indirect Expenses";
    auto d = draft_ledger(con, "C", r);
    // The quotation mark is escaped in the NAME attribute, where it would end the value, but stays
    // plain in the NAME element. An opening balance that was not given is still written, as -0.00,
    // while the preview shows a dash for it.
    EXPECT_EQ(body_of(d->xml),
              "<LEDGER NAME=\"Rent &quot;Shop&quot;\" ACTION=\"Create\"><NAME.LIST><NAME>Rent \"Shop\"</NAME></NAME.LIST>"
              "<PARENT>Indirect Expenses</PARENT><ISBILLWISEON>No</ISBILLWISEON><OPENINGBALANCE>-0.00</OPENINGBALANCE>"
              "</LEDGER>");
    EXPECT_EQ(d->preview["Opening balance"], "-");
    EXPECT_EQ(d->preview["Credit days"], "-");
    EXPECT_EQ(d->preview["Bill-wise"], "No");
    EXPECT_TRUE(d->warnings.empty());

    r.name = "Rent Two";
    r.opening_balance = 1500;
    r.opening_side = " dr";  // a blank before the d: credit
    auto c = draft_ledger(con, "C", r);
    // A credit opening is written without a minus, the reverse of the debit in the full ledger
    // above.
    EXPECT_NE(c->xml.find("<OPENINGBALANCE>1500.00</OPENINGBALANCE>"), std::string::npos);
    EXPECT_EQ(c->preview["Opening balance"], "\xe2\x82\xb9" "1,500.00 Cr");
}

// Credit terms: the number 0 or an empty text asks for nothing; "0" typed
// as text is written as typed; a limit of either sign is written as a credit.
TEST(LedgerDraft, CreditTermsTypedOrLeftOut) {
    EntriesBooks b;
    auto con = b.con();
    // One row of credit terms with the XML they must give. The typed flags carry what the number
    // alone cannot: days 0 with the flag off writes nothing, days 0 with the flag on writes "0
    // Days".
    struct Case {
        std::int64_t days;
        bool days_typed;
        double limit;
        bool limit_typed;
        const char* xml;  // what follows the opening balance
        const char* preview_days;
    };
    const Case cases[] = {
        {0, false, 0, false, "</LEDGER>", "-"},
        {0, true, 0, true, "<BILLCREDITPERIOD>0 Days</BILLCREDITPERIOD><CREDITLIMIT>-0.00</CREDITLIMIT></LEDGER>", "0"},
        {45, false, 50000, false,
         "<BILLCREDITPERIOD>45 Days</BILLCREDITPERIOD><CREDITLIMIT>-50000.00</CREDITLIMIT></LEDGER>", "45"},
        {0, false, 1234.5, true, "<CREDITLIMIT>-1234.50</CREDITLIMIT></LEDGER>", "-"},
        // Tally's own data gives limits with a minus: the size is the limit.
        {0, false, -50000, true, "<CREDITLIMIT>-50000.00</CREDITLIMIT></LEDGER>", "-"},
        {0, false, -9999999999999.99, true, "<CREDITLIMIT>-9999999999999.99</CREDITLIMIT></LEDGER>", "-"},
    };
    int n = 0;
    for (const auto& c : cases) {
        LedgerRequest r;
        r.name = "Terms " + std::to_string(++n);
        r.group = "Indirect Expenses";
        // Days and limit are judged apart from each other: the row with limit 1234.5 and no days
        // writes CREDITLIMIT without BILLCREDITPERIOD.
        r.credit_days = c.days;
        r.credit_days_typed = c.days_typed;
        r.credit_limit = c.limit;
        r.credit_limit_typed = c.limit_typed;
        auto d = draft_ledger(con, "C", r);
        const std::string body = body_of(d->xml);
        const std::string tail = "<OPENINGBALANCE>-0.00</OPENINGBALANCE>";
        // No row sets an opening balance, so the body holds the same zero element each time, and
        // what follows it is exactly the credit terms and the closing tag.
        EXPECT_EQ(body.substr(body.find(tail) + tail.size()), c.xml) << n;
        EXPECT_EQ(d->preview["Credit days"], c.preview_days) << n;
    }
    // Text counts as typed when something other than blanks is in it. A JSON number or null does
    // not count, which is how the number 0 and the text "0" come to mean different things.
    for (const auto& [v, typed] : std::vector<std::pair<Json, bool>>{
             {"0", true}, {" 7 ", true}, {"", false}, {"  ", false}, {0, false}, {nullptr, false}})
        EXPECT_EQ(typed_text(v), typed) << v;
}

TEST(LedgerDraft, WarningsComeInTheirOrder) {
    EntriesBooks b;
    auto con = b.con();
    LedgerRequest r;
    // Close enough to the stored ABC Traders to bring a warning, but not the same name, so the
    // draft still goes through. The warnings then follow the order name, group, opening balance.
    r.name = "ABC-Traders";
    r.group = "Sundry  Debtors";
    r.opening_balance = 10;
    auto d = draft_ledger(con, "C", r);
    EXPECT_EQ(d->warnings, Json::array({"A similar ledger already exists: ABC Traders - is it the same one?",
                                        "Took 'Sundry  Debtors' as 'Sundry Debtors'",
                                        "Opening balance is not split bill-wise - Tally will show it as 'On Account'"}));
}

TEST(LedgerDraft, ChecksInOrder) {
    EntriesBooks b;
    auto con = b.con();
    struct Case {
        std::function<void(LedgerRequest&)> set;
        std::string message;
    };
    // Rows with two faults fix the order of the checks. An existing name beats a bad GSTIN, an
    // unknown group beats a bad GSTIN, and a bad GSTIN beats a bad mobile. Swapping two checks in
    // the drafting code changes which message comes out and fails the row.
    const std::vector<Case> cases{
        {[](LedgerRequest& r) { r.name = "   "; }, "Ledger name is required"},
        {[](LedgerRequest& r) { r.name = std::string(101, 'x'); }, "Keep the ledger name under 100 characters"},
        {[](LedgerRequest& r) { r.name = "abc traders"; r.gstin = "bad"; },
         "Ledger 'ABC Traders' already exists in Tally - it will not be created again"},
        {[](LedgerRequest& r) { r.group = "Nothing Like It"; r.gstin = "bad"; },
         "Group 'Nothing Like It' not found in Tally. Similar names: "},
        {[](LedgerRequest& r) { r.gstin = "09abcde1234f1z"; r.mobile = "1"; },
         "GSTIN '09ABCDE1234F1Z' is not in the correct format (15 characters, like 09ABCDE1234F1Z5)"},
        {[](LedgerRequest& r) { r.mobile = "98765 4321 0"; r.mobile += "9"; }, "Mobile '98765 4321 09' is not valid (10 digits needed)"},
        {[](LedgerRequest& r) { r.opening_balance = std::nan(""); }, "Opening balance is not a number"},
        {[](LedgerRequest& r) { r.credit_limit = INFINITY; }, "Credit limit is not a number"},
        {[](LedgerRequest& r) { r.credit_limit = -10000000000000.00; },
         "Credit limit -10000000000000 is more than Tally can keep exactly"},
    };
    size_t before = draft_store().size();
    for (const auto& c : cases) {
        LedgerRequest r;
        // The base request is valid, so the refusal can come only from what the row changes.
        r.name = "New One";
        r.group = "Sundry Debtors";
        c.set(r);
        try {
            draft_ledger(con, "C", r);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const UserError& e) {
            // Compares just the start of the message, since some go on after the expected part,
            // such as the one that lists similar names.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    // A refused request must leave nothing in the store, so the count is the same after the whole
    // run of refusals.
    EXPECT_EQ(draft_store().size(), before);
    LedgerRequest ok;
    // The edge of the length rule: 100 characters pass, while the 101 in the table above are
    // refused. A mobile without a single digit counts as not given and shows a dash, unlike the
    // eleven digits refused above.
    ok.name = std::string(100, 'y');
    ok.group = "Sundry Debtors";
    ok.mobile = "no digits";
    EXPECT_EQ(draft_ledger(con, "C", ok)->preview["Mobile"], "-");
}

TEST(LedgerDraft, TextsTallyCannotReadAreRefusedNamingTheField) {
    EntriesBooks b;
    auto con = b.con();
    struct Case {
        std::function<void(LedgerRequest&)> set;
        std::string message;  // empty: accepted
    };
    // The message names the first bad character, so 7F followed by 08 reports U+007F. A byte that
    // is not valid UTF-8 is reported as U+FFFD. Tabs and line breaks in an address pass, and so do
    // Devanagari letters and a four-byte emoji.
    const std::vector<Case> cases{
        {[](LedgerRequest& r) { r.name = "Sharma\x01Traders"; },
         "Ledger name has a character that Tally cannot read (U+0001) - please remove it"},
        // A vertical tab in a name is white space, cleaned like any other.
        {[](LedgerRequest& r) { r.name = "Sharma\x0bTraders\x0b"; }, ""},
        {[](LedgerRequest& r) { r.address = "Shop 4\x0b"; }, "Address has a character that Tally cannot read (U+000B)"},
        {[](LedgerRequest& r) { r.address = "12 MG Road\x1f"; }, "Address has a character that Tally cannot read (U+001F)"},
        {[](LedgerRequest& r) { r.email = "a@b.in\x7f\x08"; }, "Email has a character that Tally cannot read (U+007F)"},
        {[](LedgerRequest& r) { r.pincode = "\xEF\xBF\xBF"; }, "Pincode has a character that Tally cannot read (U+FFFF)"},
        {[](LedgerRequest& r) { r.state = "Goa\xff"; }, "State has a character that Tally cannot read (U+FFFD)"},
        {[](LedgerRequest& r) { r.address = "Line one\nLine two\tend"; }, ""},
        {[](LedgerRequest& r) { r.name = "\xE0\xA4\xB6\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAE\xE0\xA4\xBE \xF0\x9F\x98\x80"; }, ""},
    };
    for (const auto& c : cases) {
        LedgerRequest r;
        r.name = "New One";
        r.group = "Sundry Debtors";
        c.set(r);
        // Counted afresh for each row, because accepted rows stand between the refused ones and
        // may add drafts of their own.
        size_t before = draft_store().size();
        try {
            auto d = draft_ledger(con, "C", r);
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const UserError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
            // Needed beside the comparison above: for a row that should be accepted, the expected
            // text is empty and a prefix of length 0 matches whatever was thrown.
            EXPECT_FALSE(c.message.empty()) << e.what();
            EXPECT_EQ(draft_store().size(), before);
        }
    }
}

TEST(LedgerDraft, LongAddressKeepsWholeElementsWithin2000) {
    EntriesBooks b;
    auto con = b.con();
    LedgerRequest r;
    r.name = "Far Away";
    r.group = "Sundry Creditors";
    std::string addr;
    // An element here takes 34 bytes with a one-digit number and 35 with two digits. Ten of the
    // first and 47 of the second make 1985 bytes; one more would make 2020. So the list has to
    // stop long before the 200th piece.
    for (int i = 0; i < 200; ++i) addr += "Street number " + std::to_string(i) + ",";
    r.address = addr;
    auto d = draft_ledger(con, "C", r);
    auto a = d->xml.find("<ADDRESS.LIST>") + 14;
    auto e = d->xml.find("</ADDRESS.LIST>");
    std::string inner = d->xml.substr(a, e - a);
    EXPECT_LE(inner.size(), 2000u);
    // The lower bound catches a cut that gives up too early, and the check after it catches one
    // that lands inside an element.
    EXPECT_GT(inner.size(), 1900u);
    EXPECT_EQ(inner.substr(inner.size() - 10), "</ADDRESS>");
    EXPECT_EQ(inner.find("<ADDRESS>Street number 0</ADDRESS>"), 0u);

    r.name = "Only Commas";
    // Separators alone leave no pieces, yet the list element is still written, empty, because the
    // address text itself was not empty.
    r.address = ",,\n,";
    EXPECT_NE(draft_ledger(con, "C", r)->xml.find("<ADDRESS.LIST></ADDRESS.LIST>"), std::string::npos);
}

}  // namespace
}  // namespace zandrel::entries
