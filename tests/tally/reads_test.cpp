// The collection reads from canned answers of a loopback stub: the request
// each sends and the records it makes.
#include <gtest/gtest.h>

#include <sstream>

#include "support/loopback_http.hpp"
#include "tally/commands.hpp"
#include "tally/tally_client.hpp"

using namespace zandrel;
using namespace zandrel::tally;
using zandrel::testing::LoopbackHttp;
using Reply = zandrel::testing::LoopbackHttp::Reply;

namespace {

// Wraps the given objects as the one collection of an answer. With an empty string the collection
// is still there but holds nothing, which the reads take as "none of these" and not as a failed
// answer.
std::string envelope(const std::string& objects) {
    return "<ENVELOPE><BODY><DATA><COLLECTION>" + objects + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

// A stub answering every request with the answer its handler picks.
struct Tally {
    // Declared before the server, whose handler calls it. Members are set up in the order they are
    // declared, so the answer is in place before a request can arrive, and it outlives the server
    // when the stub is destroyed.
    std::function<std::string(const std::string&)> answer;
    // The handler keeps a pointer to this very object, so a Tally must stay where it was built; a
    // copy's or moved object's handler would still call the old one.
    LoopbackHttp server{[this](const LoopbackHttp::Request& r) { return Reply::xml(answer(r.body)); }};
    // Takes its address from the server, so it has to stay declared after it.
    TallyClient client{server.url(), 5};
    explicit Tally(std::function<std::string(const std::string&)> a) : answer(std::move(a)) {}
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The tests use it to count filter terms in a request and line ends in an output.
size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

// Each case gives the type asked for, the answer and the names expected. Objects of the type are
// taken whatever the case of their tag, and the blank in "Cost Centre" is dropped to match
// COSTCENTRE. If a collection has nothing of the type, its other objects are taken instead, as
// with X and Y. Without a collection the upper-case tag is looked for at any depth, so the nested
// "n" is found and the mixed-case "b" is not.
TEST(ExportCollection, PicksTheObjects) {
    struct Case {
        std::string obj_type, answer;
        std::vector<std::string> names;
    } cases[] = {
        {"VoucherType", envelope("<VOUCHERTYPE NAME=\"a\"/><X NAME=\"x\"/><VoucherType NAME=\"b\"/>"), {"a", "b"}},
        {"Ledger", envelope("<X NAME=\"x\"/><Y NAME=\"y\"/>"), {"x", "y"}},
        {"Ledger", envelope(""), {}},
        {"VoucherType", "<ENVELOPE><VOUCHERTYPE NAME=\"a\"><VOUCHERTYPE NAME=\"n\"/></VOUCHERTYPE><VoucherType NAME=\"b\"/></ENVELOPE>",
         {"a", "n"}},
        {"Cost Centre", envelope("<COSTCENTRE NAME=\"c\"/>"), {"c"}},
    };
    for (const auto& c : cases) {
        Tally t([&](const std::string&) { return c.answer; });
        std::vector<std::string> names;
        for (const auto& el : t.client.export_collection(c.obj_type, {"Name"})) names.push_back(name_of(el));
        EXPECT_EQ(names, c.names) << c.answer;
    }
    // Only a collection says there is none: an answer with neither a
    // collection nor an object of the type fails the read.
    for (const char* answer : {"<ENVELOPE/>", "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>",
                               "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA></DATA></BODY></ENVELOPE>"}) {
        // The stub lives for one turn of the loop only, so its handler may refer to the loop's own
        // variable.
        Tally t([&](const std::string&) { return std::string(answer); });
        EXPECT_THROW(t.client.vouchers("Co", "2024-04-01", "2024-04-01"), TallyAnswerError) << answer;
    }
    // A LINEERROR after the objects still fails the read.
    Tally t([](const std::string&) {
        return "<ENVELOPE><COLLECTION><LEDGER NAME=\"a\"/></COLLECTION><LINEERROR>Bad</LINEERROR></ENVELOPE>";
    });
    // The ledger before the error is well formed, so a client that stopped at the collection would
    // return it as if the read had succeeded.
    EXPECT_THROW(t.client.ledgers("Co"), TallyError);
}

TEST(Reads, CompaniesAndMasters) {
    Tally t([](const std::string& req) -> std::string {
        // This test has to come before the next one. Both companies() and company_info() ask for
        // the type Company, and AltVchId among the fields is what tells the first from the second
        // here.
        if (req.find("<TYPE>Company</TYPE>") != std::string::npos && req.find("AltVchId") != std::string::npos)
            return envelope(R"(<COMPANY NAME=""><NAME>Acme Traders</NAME><STARTINGFROM>20240401</STARTINGFROM>
                <BOOKSFROM>1-Apr-2024</BOOKSFROM><ENDINGAT>20250331</ENDINGAT><ALTVCHID> 1234</ALTVCHID></COMPANY>
                <COMPANY NAME="B"/>)");
        if (req.find("<TYPE>Company</TYPE>") != std::string::npos)
            return envelope(R"(<COMPANY NAME="Acme Traders"><STATENAME>Gujarat</STATENAME><COUNTRYNAME>India</COUNTRYNAME>
                <GSTREGISTRATIONNUMBER>24AAAAA0000A1Z5</GSTREGISTRATIONNUMBER></COMPANY>)");
        if (req.find("<TYPE>Group</TYPE>") != std::string::npos)
            return envelope(R"(<GROUP NAME="Sales Accounts"><PARENT>Primary</PARENT><ISREVENUE>Yes</ISREVENUE>
                <AFFECTSGROSSPROFIT>Yes</AFFECTSGROSSPROFIT><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE></GROUP><GROUP/>)");
        if (req.find("<TYPE>VoucherType</TYPE>") != std::string::npos)
            return envelope(R"(<VOUCHERTYPE NAME="Sales"><PARENT>Sales</PARENT></VOUCHERTYPE>)");
        if (req.find("<TYPE>StockGroup</TYPE>") != std::string::npos)
            return envelope(R"(<STOCKGROUP NAME="Fans"><PARENT></PARENT></STOCKGROUP>)");
        if (req.find("<TYPE>CostCategory</TYPE>") != std::string::npos)
            return envelope(R"(<COSTCATEGORY NAME="Primary Cost Category"/>)");
        if (req.find("<TYPE>CostCentre</TYPE>") != std::string::npos)
            return envelope(R"(<COSTCENTRE NAME="Mumbai"><PARENT>West</PARENT></COSTCENTRE>)");
        // A type that none of the branches knows gets an empty collection, so a read that asked
        // for the wrong type shows up as a missing record and not as an error.
        return envelope("");
    });
    auto cos = t.client.companies();
    ASSERT_EQ(cos.size(), 2u);
    // The NAME attribute is empty, so the name comes from the child element. Both 20240401 and
    // 1-Apr-2024 become 2024-04-01, the blank before 1234 is skipped, and fields the answer leaves
    // out stay empty or 0.
    EXPECT_EQ(cos[0], (TallyCompanyRecord{"Acme Traders", "2024-04-01", "2024-04-01", "2025-03-31", "", 1234, 0}));
    EXPECT_EQ(cos[1].name, "B");
    auto groups = t.client.groups("Acme Traders");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (GroupRecord{"Sales Accounts", "Primary", true, true, false}));
    // A group without a name or any field is not dropped; it comes back as a default record, so a
    // caller of groups() has to expect an empty name.
    EXPECT_EQ(groups[1], GroupRecord{});
    EXPECT_EQ(t.client.voucher_types("A"), (std::vector<VoucherTypeRecord>{{"Sales", "Sales"}}));
    EXPECT_EQ(t.client.stock_groups("A"), (std::vector<StockGroupRecord>{{"Fans", ""}}));
    EXPECT_EQ(t.client.cost_categories("A"), (std::vector<CostCategoryRecord>{{"Primary Cost Category"}}));
    EXPECT_EQ(t.client.cost_centres("A"), (std::vector<CostCentreRecord>{{"Mumbai", "West", ""}}));
    EXPECT_EQ(t.client.company_info("Acme Traders"), (CompanyInfoRecord{"Gujarat", "India", "24AAAAA0000A1Z5"}));
    // The stub sends the same company for both spellings, so it is the client that compares the
    // names, and it does so case by case: "acme traders" finds nothing, which is an empty optional
    // and no error.
    EXPECT_EQ(t.client.company_info("acme traders"), std::nullopt);
    // The bodies stand in the order the requests were sent: companies() first, then groups().
    // Reads added above the first two would shift these indexes.
    auto bodies = t.server.bodies();
    // The list of companies is asked for without naming a current company, while a read of
    // masters, checked below, has to name the one it is for.
    EXPECT_EQ(bodies[0].find("SVCURRENTCOMPANY"), std::string::npos);
    EXPECT_NE(bodies[0].find("<NATIVEMETHOD>Name, StartingFrom, BooksFrom, EndingAt, AltVchId, AltMstId, "
                             "LastVoucherDate, GUID</NATIVEMETHOD>"),
              std::string::npos);
    EXPECT_NE(bodies[1].find("<SVCURRENTCOMPANY>Acme Traders</SVCURRENTCOMPANY>"), std::string::npos);
}

TEST(Reads, CompaniesCommand) {
    Tally t([](const std::string&) {
        return envelope(R"(<COMPANY NAME="Acme"><BOOKSFROM>20240401</BOOKSFROM><LASTVOUCHERDATE>20250320</LASTVOUCHERDATE></COMPANY>
                           <COMPANY NAME="Empty"/>)");
    });
    std::ostringstream out;
    EXPECT_EQ(companies_command(t.server.url(), 5, out), 0);
    // A company without dates is still listed: the books date is left blank and the missing last
    // voucher date turns into "no vouchers yet".
    EXPECT_EQ(out.str(), "  Acme   (books from 2024-04-01, last voucher 2025-03-20)\n  Empty   (books from , no vouchers yet)\n");
    std::ostringstream err;
    // A free port is one nothing is bound to, so the connection is refused at once and the command
    // reports it without waiting for its time limit.
    std::string url = "http://127.0.0.1:" + std::to_string(zandrel::testing::free_port());
    EXPECT_EQ(companies_command(url, 5, err), 1);
    // A search backwards from position 0 can match only at the start, so this checks that the
    // output begins with the message. The count below holds the whole failure to a single line.
    EXPECT_EQ(err.str().rfind("ERROR: Could not connect to Tally (" + url + ")", 0), 0u) << err.str();
    EXPECT_EQ(count_of(err.str(), "\n"), 1u);
}

TEST(Reads, LedgersPartiesAndStock) {
    Tally t([](const std::string& req) -> std::string {
        if (req.find("<TYPE>StockItem</TYPE>") != std::string::npos)
            return envelope(R"(<STOCKITEM NAME="Fan"><PARENT>Fans</PARENT><BASEUNITS>Nos</BASEUNITS>
                <OPENINGBALANCE>120 Nos</OPENINGBALANCE><OPENINGVALUE>-6000.00</OPENINGVALUE>
                <CLOSINGBALANCE>12 Nos</CLOSINGBALANCE><CLOSINGVALUE>-600.00</CLOSINGVALUE><CLOSINGRATE>50.00/Nos</CLOSINGRATE></STOCKITEM>)");
        // Both party_details() and ledgers() ask for ledgers, and only the first names
        // LedMailingDetails. Anything that is neither this nor a stock item read falls through to
        // the plain ledger answer at the end.
        if (req.find("LedMailingDetails") != std::string::npos)
            return envelope(R"(
              <LEDGER NAME="Ravi"><LEDSTATENAME>Maharashtra</LEDSTATENAME><MAILINGNAME>Own</MAILINGNAME>
                <ADDRESS.LIST><ADDRESS>Own 1</ADDRESS></ADDRESS.LIST>
                <LEDMAILINGDETAILS.LIST><APPLICABLEFROM>20230401</APPLICABLEFROM><MAILINGNAME>New</MAILINGNAME><STATE>Gujarat</STATE>
                  <ADDRESS.LIST><ADDRESS>1</ADDRESS><ADDRESS> </ADDRESS><ADDRESS>2</ADDRESS><ADDRESS>3</ADDRESS><ADDRESS>4</ADDRESS>
                  <ADDRESS>5</ADDRESS><ADDRESS>6</ADDRESS><ADDRESS>7</ADDRESS><ADDRESS>8</ADDRESS></ADDRESS.LIST></LEDMAILINGDETAILS.LIST>
                <LEDMAILINGDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><MAILINGNAME>Old</MAILINGNAME></LEDMAILINGDETAILS.LIST>
                <LEDGSTREGDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><GSTIN>27OLD</GSTIN></LEDGSTREGDETAILS.LIST>
              </LEDGER>
              <LEDGER NAME="Sita"><LEDSTATENAME>Maharashtra</LEDSTATENAME>
                <LEDMAILINGDETAILS.LIST><STATE></STATE><ADDRESS.LIST></ADDRESS.LIST></LEDMAILINGDETAILS.LIST>
                <ADDRESS.LIST><ADDRESS>Own</ADDRESS></ADDRESS.LIST></LEDGER>
              <LEDGER NAME="Nothing"/>
              <LEDGER NAME="RegOnly"><GSTREGISTRATIONTYPE>Regular</GSTREGISTRATIONTYPE></LEDGER>
              <LEDGER><NAME></NAME><PARTYGSTIN>X</PARTYGSTIN></LEDGER>)");
        return envelope(R"(
          <LEDGER NAME="Ravi"><NAME>Other</NAME><PARENT>Sundry Debtors</PARENT><OPENINGBALANCE>-1500.00</OPENINGBALANCE>
            <CLOSINGBALANCE>2,500.00</CLOSINGBALANCE><PARTYGSTIN>27ABC</PARTYGSTIN><LEDSTATENAME>Maharashtra</LEDSTATENAME>
            <LEDGERMOBILE></LEDGERMOBILE><LEDGERPHONE>2345678</LEDGERPHONE><BILLCREDITPERIOD>30 Days</BILLCREDITPERIOD>
            <CREDITLIMIT>-50000.00</CREDITLIMIT><ISBILLWISEON>Yes</ISBILLWISEON>
            <BILLALLOCATIONS.LIST><NAME>B1</NAME><BILLDATE>20240315</BILLDATE><OPENINGBALANCE>-1500.00</OPENINGBALANCE>
              <BILLCREDITPERIOD>45 Days</BILLCREDITPERIOD></BILLALLOCATIONS.LIST>
            <BILLALLOCATIONS.LIST><NAME></NAME></BILLALLOCATIONS.LIST></LEDGER>
          <LEDGER><NAME>Cash</NAME><ISBILLWISEON>No</ISBILLWISEON></LEDGER>
          <LEDGER/>)");
    });
    auto ls = t.client.ledgers("Co", "2025-03-31");
    ASSERT_EQ(ls.size(), 3u);
    // The ledger's balances change sign: -1500.00 becomes 1500, and 2,500.00 loses its comma and
    // becomes -2500. The credit limit of -50000.00 turns positive as well, but the bill's own
    // opening amount keeps its minus. The name attribute wins over the child "Other", the phone
    // number is used where the mobile one is empty, the bill keeps its own 45 days beside the
    // ledger's 30, and the bill without a name is left out.
    LedgerRecord want{"Ravi", "Sundry Debtors", 1500.0, -2500.0, "27ABC", "Maharashtra", "2345678", "", 30, 50000.0,
                      true, {{"B1", "2024-03-15", -1500.0, 45}}};
    EXPECT_EQ(ls[0], want);
    EXPECT_EQ(ls[1].name, "Cash");
    EXPECT_EQ(ls[1].is_billwise, false);
    // Three states are kept apart: Yes is true, No is false, and a ledger that does not say has no
    // value. Reading the last as false would hide that Tally gave no answer.
    EXPECT_EQ(ls[2].is_billwise, std::nullopt);
    EXPECT_EQ(ls[2].name, "");
    std::string req = t.server.bodies().back();
    EXPECT_NE(req.find("<NATIVEMETHOD>Name, Parent, OpeningBalance, ClosingBalance, PartyGSTIN"), std::string::npos);
    // The date goes out as eight digits without dashes. Only the end of the period is sent, since
    // a ledger read has no start date.
    EXPECT_NE(req.find("<SVTODATE TYPE=\"Date\">20250331</SVTODATE>"), std::string::npos);
    EXPECT_EQ(req.find("SVFROMDATE"), std::string::npos);

    auto no_closing = t.client.ledgers("Co", "", false);
    // The stub sends a closing balance all the same, so the client must ignore it when it was not
    // asked for and leave the field without a value, not at 0.
    EXPECT_EQ(no_closing[0].closing, std::nullopt);
    req = t.server.bodies().back();
    EXPECT_EQ(req.find("ClosingBalance"), std::string::npos);
    EXPECT_EQ(req.find("SVTODATE"), std::string::npos);

    auto parties = t.client.party_details("Co");
    // Five ledgers are answered and three come back. "Nothing" has no details to give and the last
    // one has an empty name, while "RegOnly" is kept for its registration type alone.
    ASSERT_EQ(parties.size(), 3u);
    EXPECT_EQ(parties[0].first, "Ravi");
    // The mailing entry that applies from 20230401 wins over the one from 20170701 and over the
    // ledger's own name, state and address. Of its nine address lines the blank one is skipped and
    // the first six of the rest are kept, so 7 and 8 are cut off. The GSTIN comes from the
    // registration entry.
    EXPECT_EQ(parties[0].second, (PartyDetailsRecord{"New", {"1", "2", "3", "4", "5", "6"}, "Gujarat", "", "", "27OLD", ""}));
    EXPECT_EQ(parties[1].first, "Sita");
    // Sita's mailing entry exists but its state and address are empty, so each falls back to the
    // ledger's own field. An empty entry must not blank out what the ledger itself holds.
    EXPECT_EQ(parties[1].second.address, std::vector<std::string>{"Own"});
    EXPECT_EQ(parties[1].second.state, "Maharashtra");
    EXPECT_EQ(parties[2].first, "RegOnly");

    auto items = t.client.stock_items("Co");
    ASSERT_EQ(items.size(), 1u);
    // Units are cut from the numbers: "120 Nos" is 120 and "50.00/Nos" is 50. The values change
    // sign, -6000.00 to 6000, while the quantities keep theirs.
    EXPECT_EQ(items[0], (StockItemRecord{"Fan", "Fans", "", "Nos", 120.0, 6000.0, 12.0, 600.0, 50.0}));
}

TEST(Reads, LedgerClosingsBatchesAndQuotedNames) {
    Tally t([](const std::string& req) {
        // Answers every ledger; the client keeps those of the batch only.
        (void)req;
        // The same four ledgers answer each request. "l1" differs from the requested "L1" in case
        // only and must not be taken for it.
        return envelope(R"(<LEDGER NAME="L0"><CLOSINGBALANCE>-150</CLOSINGBALANCE></LEDGER>
            <LEDGER NAME="l1"><CLOSINGBALANCE>1</CLOSINGBALANCE></LEDGER>
            <LEDGER NAME="L80"><CLOSINGBALANCE>200</CLOSINGBALANCE></LEDGER>
            <LEDGER NAME="Say &quot;Hi&quot;"><CLOSINGBALANCE>-7</CLOSINGBALANCE></LEDGER>)");
    });
    EXPECT_TRUE(t.client.ledger_closings("Co", {}).empty());
    // With no names there is nothing to ask, so no request goes out. A filter built from an empty
    // list would have no terms.
    EXPECT_TRUE(t.server.bodies().empty());
    std::vector<std::string> names;
    // Makes L0 to L80, 81 names, which is one more than two full batches of 40 and so forces a
    // third batch with a single name.
    for (int i = 0; i < 81; ++i) names.push_back('L' + std::to_string(i));
    names.push_back("Say \"Hi\"");
    auto m = t.client.ledger_closings("Co", names, "2025-03-31");
    auto bodies = t.server.bodies();
    ASSERT_EQ(bodies.size(), 4u);  // 40, 40, 1 names, then one unfiltered read
    EXPECT_EQ(count_of(bodies[0], "$Name = "), 40u);
    EXPECT_NE(bodies[0].find("$Name = \"L0\" OR $Name = \"L1\" OR "), std::string::npos);
    EXPECT_EQ(count_of(bodies[2], "$Name = "), 1u);
    // The formula ends straight after its only name; a trailing OR from joining the terms would
    // show here.
    EXPECT_NE(bodies[2].find("$Name = \"L80\"</SYSTEM>"), std::string::npos);
    // A name holding a double quote is not put into a formula, where the quote would end the text
    // early. It is looked up in a read without a filter, and the client picks it out by name.
    EXPECT_EQ(bodies[3].find("<FILTERS>"), std::string::npos);
    EXPECT_NE(bodies[0].find("<ID>ZandrelClosing</ID>"), std::string::npos);
    // Signs are turned as in the ledger read: -150 becomes 150 and 200 becomes -200. Names asked
    // for but not answered, such as L2, have no entry, so a caller cannot count on finding each
    // name it passed.
    std::map<std::string, double> want = {{"L0", 150.0}, {"L80", -200.0}, {"Say \"Hi\"", 7.0}};
    EXPECT_EQ(m, want);
}

TEST(Reads, BalancesAndLiveBalance) {
    Tally t([](const std::string& req) -> std::string {
        if (req.find("<TYPE>StockItem</TYPE>") != std::string::npos)
            return envelope(R"(<STOCKITEM NAME="Fan"><CLOSINGBALANCE>12 Nos</CLOSINGBALANCE><CLOSINGVALUE>-600</CLOSINGVALUE></STOCKITEM>)");
        if (req.find("ZandrelOpenL") != std::string::npos)
            return envelope(R"(<LEDGER NAME="Cash"><CLOSINGBALANCE>-150</CLOSINGBALANCE></LEDGER><LEDGER/>)");
        if (req.find("$Name = \"Cash\"") != std::string::npos)
            return envelope(R"(<LEDGER NAME="Cash"><PARENT>Cash-in-Hand</PARENT><CLOSINGBALANCE>-150</CLOSINGBALANCE></LEDGER>
                               <LEDGER NAME="Second"/>)");
        return envelope("");
    });
    auto b = t.client.balances_on("Co", "2024-04-01", "2024-09-30");
    // The ledger without a name or balance is kept under an empty key. Its missing balance counts
    // as 0 and the sign change makes that -0.0, which compares equal to 0.0.
    EXPECT_EQ(b.ledgers, (std::map<std::string, double>{{"Cash", 150.0}, {"", -0.0}}));
    EXPECT_EQ(b.stock.at("Fan"), (StockBalance{12.0, 600.0}));
    EXPECT_NE(t.server.bodies()[0].find("<SVFROMDATE TYPE=\"Date\">20240401</SVFROMDATE><SVTODATE TYPE=\"Date\">20240930"),
              std::string::npos);
    // The quote is dropped from the name before it goes into the formula: the stub answers only to
    // "Cash", so any other form would find nothing. Of the two ledgers answered, the first is the
    // one returned.
    EXPECT_EQ(t.client.ledger_live_balance("Co", "Ca\"sh"), (LiveLedgerBalance{"Cash", "Cash-in-Hand", 150.0}));
    EXPECT_EQ(t.server.bodies().back().find("SVTODATE"), std::string::npos);
    EXPECT_EQ(t.client.ledger_live_balance("Co", "Nobody"), std::nullopt);
}

TEST(Reads, BillsOn) {
    struct Case {
        std::string bills_answer, bill_answer;
        size_t requests;
        // The number of bills expected, or no value where bills_on() should return none because
        // neither object type gave it any.
        std::optional<size_t> bills;
        bool raises;
    } cases[] = {
        {envelope(R"(<BILLS NAME="B1"><PARENT>Ravi</PARENT><BILLDATE>20240301</BILLDATE><CLOSINGBALANCE>-0.005</CLOSINGBALANCE>
                     <BILLCREDITPERIOD>30 Days</BILLCREDITPERIOD></BILLS>
                     <BILLS NAME="B2"><PARENT>Ravi</PARENT><CLOSINGBALANCE>0.004</CLOSINGBALANCE></BILLS>
                     <BILLS NAME="B3"><CLOSINGBALANCE>10</CLOSINGBALANCE></BILLS>
                     <BILLS><PARENT>Ravi</PARENT><CLOSINGBALANCE>10</CLOSINGBALANCE></BILLS>)"),
         "", 1, 1, false},
        {"<ENVELOPE><LINEERROR>Unknown type Bills</LINEERROR></ENVELOPE>",
         envelope(R"(<BILL NAME="B1"><PARENT>Ravi</PARENT><CLOSINGBALANCE>-10</CLOSINGBALANCE></BILL>)"), 2, 1, false},
        {envelope(""), envelope(""), 2, std::nullopt, false},
        {"<ENVELOPE><LINEERROR>Unknown type Bills</LINEERROR></ENVELOPE>",
         "<ENVELOPE><LINEERROR>Unknown type Bill</LINEERROR></ENVELOPE>", 2, std::nullopt, true},
        {"<html><body>a web page<br></body></html>", "", 1, std::nullopt, true},
    };
    for (const auto& c : cases) {
        Tally t([&](const std::string& req) {
            return req.find("<TYPE>Bills</TYPE>") != std::string::npos ? c.bills_answer : c.bill_answer;
        });
        std::optional<std::vector<OpeningBillRecord>> got;
        if (c.raises) {
            EXPECT_THROW(t.client.bills_on("Co", "2024-04-01", "2024-09-30"), TallyError);
        } else {
            got = t.client.bills_on("Co", "2024-04-01", "2024-09-30");
            ASSERT_EQ(got.has_value(), c.bills.has_value());
            if (got) {
                EXPECT_EQ(got->size(), *c.bills);
            }
        }
        EXPECT_EQ(t.server.bodies().size(), c.requests) << c.bills_answer;
        // The filter keeps settled bills from being sent at all, and it stands in the first
        // request in each case, the failing ones included.
        EXPECT_NE(t.server.bodies()[0].find("NOT $$IsEmpty:$ClosingBalance"), std::string::npos);
    }
    Tally t([](const std::string&) {
        return envelope(R"(<BILLS NAME="B1"><PARENT>Ravi</PARENT><BILLDATE>20240301</BILLDATE><CLOSINGBALANCE>-0.005</CLOSINGBALANCE>
                           <BILLCREDITPERIOD>45.9</BILLCREDITPERIOD></BILLS>)");
    });
    auto got = t.client.bills_on("Co", "2024-04-01", "2024-09-30");
    ASSERT_TRUE(got);
    // The amount changes sign, -0.005 to 0.005, and credit days are cut to whole days, not
    // rounded: 45.9 gives 45.
    EXPECT_EQ((*got)[0], (OpeningBillRecord{"Ravi", "B1", "2024-03-01", 0.005, 45}));
    // A lost Tally is no refusal: it is raised, not swallowed.
    TallyClient gone("http://127.0.0.1:" + std::to_string(zandrel::testing::free_port()), 5);
    EXPECT_THROW(gone.bills_on("Co", "2024-04-01", "2024-09-30"), TallyError);
}

TEST(Reads, VouchersRequestAndIndex) {
    Tally t([](const std::string& req) -> std::string {
        // The two forms of the index are told apart by the name in the request: the report answers
        // in V01 to V03 lines, the collection in VOUCHER objects.
        if (req.find("KivoVchIndex") != std::string::npos)
            return "<ENVELOPE><V01>g1</V01><V02>5</V02><V03>2024-04-01</V03></ENVELOPE>";
        if (req.find("ZandrelIndex") != std::string::npos)
            return envelope("<VOUCHER><GUID>g1</GUID><DATE>20240401</DATE></VOUCHER><VOUCHER><GUID></GUID></VOUCHER>");
        return envelope("<VOUCHER><GUID>g1</GUID><ALTERID>5</ALTERID></VOUCHER>");
    });
    auto v = t.client.vouchers("Co", "2024-04-01", "2024-04-30", 1234);
    ASSERT_EQ(v.size(), 1u);
    std::string req = t.server.bodies().back();
    EXPECT_NE(req.find("<NATIVEMETHOD>Date, VoucherTypeName, VoucherNumber, PartyLedgerName, Narration, Reference, "
                       "IsCancelled, IsOptional, IsInvoice, GUID, MasterID, AlterID, AllLedgerEntries, "
                       "AllInventoryEntries</NATIVEMETHOD><FILTERS>ZdrF0</FILTERS>"),
              std::string::npos);
    // The comparison is strict, so the voucher with alteration id 1234 itself is not read again.
    // The sign is escaped because the formula stands inside XML.
    EXPECT_NE(req.find(">$AlterID &gt; 1234</SYSTEM>"), std::string::npos);
    // An id of 0 means the whole period, and no filter is sent.
    t.client.vouchers("Co", "2024-04-01", "2024-04-30", 0);
    EXPECT_EQ(t.server.bodies().back().find("FILTERS"), std::string::npos);
    // April has 30 days, so the date is refused as invalid input although its form is right.
    EXPECT_THROW(t.client.vouchers("Co", "2024-04-01", "2024-04-31"), ValidationError);

    EXPECT_EQ(t.client.voucher_index("Co", "2024-04-01", "2024-04-30"),
              (std::vector<VoucherIndexRow>{{"g1", 5, "2024-04-01"}}));
    // The collection form leaves the alteration id at 0 here because the answer has none, and the
    // voucher with an empty GUID is dropped since nothing could refer to it.
    EXPECT_EQ(t.client.voucher_index("Co", "2024-04-01", "2024-04-30", false),
              (std::vector<VoucherIndexRow>{{"g1", 0, "2024-04-01"}}));
    EXPECT_EQ(t.client.voucher_ids("Co", "2024-04-01", "2024-04-30"), (std::vector<VoucherIdRow>{{"g1", 5}}));
}

TEST(Reads, UserFields) {
    Tally t([](const std::string& req) -> std::string {
        if (req.find("ZandrelProbe") != std::string::npos) {
            // One unknown field fails the whole request it stands in. EnteredBy can therefore be
            // found only if it is also asked for without BadField.
            if (req.find("BadField") != std::string::npos)
                return "<ENVELOPE><LINEERROR>Unknown method BadField</LINEERROR></ENVELOPE>";
            return envelope(R"(<VOUCHER><ENTEREDBY>zeta</ENTEREDBY></VOUCHER><VOUCHER><ENTEREDBY>Alpha</ENTEREDBY></VOUCHER>
                <VOUCHER><ENTEREDBY>zeta</ENTEREDBY></VOUCHER><VOUCHER><ENTEREDBY>beta</ENTEREDBY></VOUCHER>
                <VOUCHER><ENTEREDBY></ENTEREDBY></VOUCHER>)");
        }
        return envelope(R"(<VOUCHER><GUID>g0</GUID><ENTEREDBY>ravi</ENTEREDBY></VOUCHER>
            <VOUCHER><GUID>g1</GUID><ENTEREDBY></ENTEREDBY></VOUCHER>
            <VOUCHER><GUID>stranger</GUID><ENTEREDBY>x</ENTEREDBY></VOUCHER>
            <VOUCHER><GUID>g40</GUID><ALTEREDBY>sita</ALTEREDBY></VOUCHER>)");
    });
    EXPECT_TRUE(t.client.voucher_users("Co", {}, "2024-04-01", "2024-04-30", {"EnteredBy"}).empty());
    EXPECT_TRUE(t.server.bodies().empty());
    std::vector<std::string> guids;
    // Makes g0 to g40, 41 ids, which gives one full batch of 40 and a second with g40 alone.
    for (int i = 0; i < 41; ++i) guids.push_back('g' + std::to_string(i));
    auto users = t.client.voucher_users("Co", guids, "2024-04-01", "2024-04-30", {"EnteredBy", "AlteredBy"});
    auto bodies = t.server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(count_of(bodies[0], "$GUID = \""), 40u);
    EXPECT_NE(bodies[1].find(">$GUID = \"g40\"</SYSTEM>"), std::string::npos);
    EXPECT_NE(bodies[0].find("<NATIVEMETHOD>GUID, EnteredBy, AlteredBy</NATIVEMETHOD>"), std::string::npos);
    // Only vouchers with at least one filled field get an entry: g1 is answered with an empty
    // value and is left out. "stranger" was never asked for and is dropped, and g40 lists only the
    // field it has.
    VoucherUsersMap want = {{"g0", {{"EnteredBy", "ravi"}}}, {"g40", {{"AlteredBy", "sita"}}}};
    EXPECT_EQ(users, want);

    auto probed = t.client.probe_user_fields("Co", "2024-01-01", "2024-04-01", {"BadField", "EnteredBy"});
    // The values of a field come once each and in order, so the two "zeta" become one and the
    // empty value is gone. BadField has no entry at all, which is how a caller learns that Tally
    // does not know it.
    ProbedFieldsMap want_probe = {{"EnteredBy", {"Alpha", "beta", "zeta"}}};
    EXPECT_EQ(probed, want_probe);
    // A name that is not a plain field name would stand in the request as
    // it is: it is refused before anything is sent.
    const auto sent = t.server.bodies().size();
    for (const std::string bad : {"Entered By", "X</NATIVEMETHOD>", "A,B", "$GUID", "", "1st"}) {
        SCOPED_TRACE(bad);
        // The good name beside the bad one does not help: one bad name refuses the whole call,
        // before the first batch is sent.
        EXPECT_THROW(t.client.voucher_users("Co", guids, "2024-04-01", "2024-04-30", {"EnteredBy", bad}),
                     ValidationError);
        EXPECT_THROW(t.client.probe_user_fields("Co", "2024-01-01", "2024-04-01", {bad}), ValidationError);
    }
    // Compared with the count taken before the loop, as the reads above have already sent requests
    // of their own.
    EXPECT_EQ(t.server.bodies().size(), sent);
    // Losing Tally is not "the field is unknown".
    TallyClient gone("http://127.0.0.1:" + std::to_string(zandrel::testing::free_port()), 5);
    EXPECT_THROW(gone.probe_user_fields("Co", "2024-01-01", "2024-04-01", {"EnteredBy"}), TallyError);
}
