/*
 * Drives TallySimulator as a client would, with XML requests over a real socket, and compares the
 * answers with the books it holds. Requests come from two builders, one for collections and one
 * for line-table reports; answers go through parse_xml and objects, or through fields_of for the
 * flat report form. Both voucher forms are reduced to Seen so that they can be compared directly.
 * Expected values come from sim.books(), a copy that stays put while the simulator changes, and
 * sim.answer gives a reply without the socket for use as a reference.
 */
#include <gtest/gtest.h>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "raw_http.hpp"
#include "util/text.hpp"

#include <atomic>
#include <set>
#include <thread>

using namespace zandrel;
using namespace zandrel::fakes;
using namespace zandrel::fakes::testing;

namespace {

// Few vouchers keep the tests quick; indexes used later, such as voucher 50 or 299, rely on the
// number passed here.
Books small_books(int companies = 1, std::size_t vouchers = 60) {
    DemoOptions o;
    o.vouchers = vouchers;
    o.companies = companies;
    return make_demo_books(o);
}

// A collection request as the Tally client writes it.
std::string collection_request(const std::string& type, const std::string& fetch, const std::string& company = "",
                               const std::string& from = "", const std::string& to = "",
                               const std::vector<std::string>& filters = {}, const std::string& name = "ZandrelColl") {
    // An empty company or date leaves its variable out altogether, so the simulator falls back on
    // its own choice. Values go in unescaped, so a caller must pass text that is already valid
    // inside XML.
    std::string sv = "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
    if (!company.empty()) sv += "<SVCURRENTCOMPANY>" + company + "</SVCURRENTCOMPANY>";
    if (!from.empty()) sv += "<SVFROMDATE TYPE=\"Date\">" + from + "</SVFROMDATE>";
    if (!to.empty()) sv += "<SVTODATE TYPE=\"Date\">" + to + "</SVTODATE>";
    std::string r = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>" +
                    name + "</ID></HEADER><BODY><DESC><STATICVARIABLES>" + sv +
                    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"" + name + "\" ISMODIFY=\"No\"><TYPE>" + type +
                    "</TYPE><NATIVEMETHOD>" + fetch + "</NATIVEMETHOD>";
    // Each filter becomes a formula of its own and is named in the collection: two filters give
    // "ZdrF0,ZdrF1" and two SYSTEM elements. The text is copied as it stands, which is why callers
    // write "&gt;" for a greater-than sign.
    std::string names, systems;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (i) names += ',';
        names += "ZdrF";
        names += std::to_string(i);
        systems += "<SYSTEM TYPE=\"Formulae\" NAME=\"ZdrF" + std::to_string(i) + "\">" + filters[i] + "</SYSTEM>";
    }
    if (!filters.empty()) r += "<FILTERS>" + names + "</FILTERS>";
    r += "</COLLECTION>" + systems + "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    return r;
}

// An envelope that asks for nothing, enough to see that the port answers.
const char* kPing = "<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>";

// Follows BODY, DATA, COLLECTION and returns that element's children with the tag, or an empty
// list when a step is absent, as in an error answer. The pointers belong to root and die with it.
std::vector<const XNode*> objects(const XNode& root, const std::string& tag) {
    const XNode* data = root.child("BODY") ? root.child("BODY")->child("DATA") : nullptr;
    const XNode* coll = data ? data->child("COLLECTION") : nullptr;
    return coll ? coll->children(tag) : std::vector<const XNode*>{};
}

}  // namespace

// Reads the company list, narrows it to one company, then pings. The second name holds an
// ampersand, so a missing escape would break the parse.
TEST(TallySim, ListsTheLoadedCompaniesAndAnswersThePing) {
    TallySimulator sim(small_books(2));
    ASSERT_NE(sim.port(), 0);
    // Names no company, since this is the request by which a client learns which ones are there.
    auto r = raw_post(sim.port(), collection_request("Company",
        "Name, StartingFrom, BooksFrom, EndingAt, AltVchId, AltMstId, LastVoucherDate, GUID"));
    ASSERT_EQ(r.outcome, RawReply::Ok);
    EXPECT_EQ(r.status, 200);
    auto root = parse_xml(r.body);
    ASSERT_TRUE(root) << r.body;
    auto cos = objects(*root, "COMPANY");
    ASSERT_EQ(cos.size(), 2u);
    EXPECT_EQ(cos[0]->attr("NAME"), "Shree Ganesh Traders");
    EXPECT_EQ(cos[1]->attr("NAME"), "Patel Hardware & Paints");
    EXPECT_EQ(cos[0]->child_text("BOOKSFROM"), "20230401");
    EXPECT_EQ(cos[0]->child_text("STARTINGFROM"), "20230401");
    EXPECT_EQ(cos[0]->child_text("ENDINGAT"), "20250331");
    Books b = sim.books();
    // The books keep dates as 2023-04-01 while the answers carry 20230401, so the dashes go before
    // comparing.
    EXPECT_EQ(cos[0]->child_text("LASTVOUCHERDATE"), util::replace_all(b.companies[0].last_voucher_date(), "-", ""));
    EXPECT_EQ(util::trim(cos[0]->child_text("ALTVCHID")), std::to_string(b.companies[0].alt_vch_id));

    // Given in lower case on purpose: the company is found regardless of case but is listed under
    // its own spelling.
    sim.set_open_companies({"patel hardware & paints"});
    root = parse_xml(raw_post(sim.port(), collection_request("Company", "Name")).body);
    ASSERT_TRUE(root);
    // Fetched again because replacing root freed the nodes that the old pointers named.
    cos = objects(*root, "COMPANY");
    ASSERT_EQ(cos.size(), 1u);
    EXPECT_EQ(cos[0]->attr("NAME"), "Patel Hardware & Paints");

    auto p = raw_post(sim.port(), kPing);
    EXPECT_EQ(p.status, 200);
    EXPECT_TRUE(parse_xml(p.body));
    // Two company lists and the ping; sim.books() in between is a direct call and does not count.
    EXPECT_EQ(sim.request_count(), 3u);
}

namespace {

// The fast voucher read's report request, as the client builds it from its
// line table: one part, line and field set per line letter.
struct Line {
    // One letter ties a row of the table together: it names the part, the line, the fields and the
    // answer's tags. The collection is what the part repeats over, and subs lists the letters of
    // the lines opened below each of its rows.
    char letter;
    std::string collection;
    std::vector<std::string> fields;
    std::string subs;
};

// The ampersand goes first; done last, it would turn a fresh "&lt;" into "&amp;lt;".
std::string xml_escape(const std::string& s) {
    return util::replace_all(util::replace_all(util::replace_all(s, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

// Writes the whole report definition into the request: the form opens part V, each part repeats
// its line over a collection, lines open further parts through subs, and fields carry a formula
// and the tag for its value. Company and formulas are escaped here, while fetch, dates and the
// report name go in as given.
std::string report_request(const std::vector<Line>& lines, const std::string& report, const std::string& company,
                           const std::string& from, const std::string& to, long min_alter_id = 0,
                           const std::string& fetch = "Narration, PartyLedgerName, Reference, AllLedgerEntries, AllInventoryEntries") {
    std::string sv = "<SVEXPORTFORMAT>XML (Data Interchange)</SVEXPORTFORMAT><SVCURRENTCOMPANY>" + xml_escape(company) +
                     "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">" + from + "</SVFROMDATE><SVTODATE TYPE=\"Date\">" + to +
                     "</SVTODATE>";
    std::string r = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>" +
                    report + "</ID></HEADER><BODY><DESC><STATICVARIABLES>" + sv +
                    "</STATICVARIABLES><TDL><TDLMESSAGE><REPORT NAME=\"" + report +
                    "\"><FORMS>KivoFastForm</FORMS></REPORT><FORM NAME=\"KivoFastForm\"><PARTS>KivoPV</PARTS></FORM>";
    for (const auto& l : lines)
        r += std::string("<PART NAME=\"KivoP") + l.letter + "\"><LINES>KivoL" + l.letter + "</LINES><REPEAT>KivoL" +
             l.letter + " : " + l.collection + "</REPEAT><SCROLLED>Vertical</SCROLLED></PART>";
    // Numbers fields from one with two digits: index 0 gives "01" and index 9 gives "10".
    // fields_of looks for exactly this form, a letter and two digits, so a line may have at most
    // 99 fields.
    auto nn = [](size_t i) { return i + 1 < 10 ? '0' + std::to_string(i + 1) : std::to_string(i + 1); };
    for (const auto& l : lines) {
        r += std::string("<LINE NAME=\"KivoL") + l.letter + "\"><FIELDS>";
        for (size_t i = 0; i < l.fields.size(); ++i) r += (i ? "," : "") + std::string("KivoF") + l.letter + nn(i);
        r += "</FIELDS>";
        // V with subs "LI" opens part L and then part I, so ledger rows come before stock rows in
        // the answer.
        for (char s : l.subs) {
            r += "<EXPLODE>KivoP";
            r += s;
            r += "</EXPLODE>";
        }
        r += "</LINE>";
    }
    for (const auto& l : lines)
        for (size_t i = 0; i < l.fields.size(); ++i)
            r += std::string("<FIELD NAME=\"KivoF") + l.letter + nn(i) + "\"><SET>" + xml_escape(l.fields[i]) +
                 "</SET><XMLTAG>" + l.letter + nn(i) + "</XMLTAG></FIELD>";
    r += "<COLLECTION NAME=\"KivoFastColl\"><TYPE>Voucher</TYPE>";
    if (!fetch.empty()) r += "<FETCH>" + fetch + "</FETCH>";
    // Zero means no lower limit. Otherwise the filter is strict: 100 asks for vouchers from
    // alteration id 101 on.
    if (min_alter_id)
        r += "<FILTER>KivoFastFlt</FILTER></COLLECTION><SYSTEM TYPE=\"Formulae\" NAME=\"KivoFastFlt\">$AlterID &gt; " +
             std::to_string(min_alter_id) + "</SYSTEM>";
    else
        r += "</COLLECTION>";
    return r + "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
}

// Gives an amount in Tally's sign, a debit negative, and turns the "(-)" marker into a plain
// minus. The result can then be compared as text with the AMOUNT of a collection answer.
const std::string kAmt =
    "$$StringFindAndReplace:(if $$IsDebit:$Amount then -$$NumValue:$Amount else $$NumValue:$Amount):\"(-)\":\"-\"";

// The order of fields is a contract with seen_in_report, which picks values by position: in V,
// position 0 is the GUID, 2 the alteration id, 3 the date and 5 the number. A field put in the
// middle shifts those after it. B and K hang below both L and A, so their rows belong to whichever
// of these came last.
const std::vector<Line> kFastLines = {
    {'V', "KivoFastColl",
     {"$Guid", "$MasterID", "$AlterID", "$$PyrlYYYYMMDDFormat:$Date:\"-\"", "$VoucherTypeName", "$VoucherNumber",
      "$PartyLedgerName", "$Narration", "$Reference", "if $IsCancelled then 1 else 0", "if $IsOptional then 1 else 0"},
     "LI"},
    {'L', "AllLedgerEntries", {"$LedgerName", kAmt}, "BK"},
    {'B', "BillAllocations", {"$Name", "$BillType", kAmt, "$$Number:$BillCreditPeriod"}, ""},
    {'K', "CategoryAllocations", {"$Category"}, "C"},
    {'C', "CostCentreAllocations", {"$Name", kAmt}, ""},
    {'I', "AllInventoryEntries",
     {"$StockItemName", "$BilledQty", "$ActualQty", "$Rate", kAmt, "if $IsDeemedPositive then 1 else 0",
      "$$CollectionField:$GodownName:1:BatchAllocations"},
     "A"},
    {'A', "AccountingAllocations", {"$LedgerName", kAmt}, "BK"},
};

// Three fields and no sub-lines, so the flat answer holds exactly three values a voucher; the
// index checks below step through it by three.
const std::vector<Line> kIndexLines = {
    {'V', "KivoFastColl", {"$Guid", "$AlterID", "$$PyrlYYYYMMDDFormat:$Date:\"-\""}, ""}};

// The fields of a report answer in order: (tag, raw value).
std::vector<std::pair<std::string, std::string>> fields_of(const std::string& answer) {
    // Scans the text instead of building a tree and takes just elements named by a capital and a
    // digit in three characters, such as V01. Other tags are stepped over one at a time, so fields
    // inside wrappers are still found. Values stay escaped.
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while ((at = answer.find('<', at)) != std::string::npos) {
        size_t close = answer.find('>', at);
        std::string tag = answer.substr(at + 1, close - at - 1);
        if (tag.size() == 3 && std::isupper(static_cast<unsigned char>(tag[0])) && std::isdigit(static_cast<unsigned char>(tag[1]))) {
            size_t end = answer.find("</" + tag + ">", close);
            out.emplace_back(tag, answer.substr(close + 1, end - close - 1));
            // The closing tag "</V01>" is six characters long, so the search goes on right behind
            // it.
            at = end + 6;
        } else {
            at = close + 1;
        }
    }
    return out;
}

// What both voucher reads say of each voucher, in a form that can be compared:
// guid, alter id, date, and each ledger line as "name=amount".
struct Seen {
    // The defaulted comparison takes in every member, so the order of the entries in the three
    // lists counts as well as their text.
    std::string guid, alter_id, date, vno;
    std::vector<std::string> lines, stock, bills;
    bool operator==(const Seen&) const = default;
};

std::string unescape(std::string s) {
    // The ampersand comes last: "&amp;lt;" must end as "&lt;", whereas undoing it first would go
    // on to make it "<".
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#13;", "\r"}, {"&#10;", "\n"}, {"&amp;", "&"}})
        s = util::replace_all(s, from, to);
    return s;
}

// Lists a voucher's own ledger entries first and then the allocations of its stock items. That is
// the order in which the report opens L before I, so both forms fill lines alike.
std::vector<Seen> seen_in_collection(const XNode& root) {
    std::vector<Seen> out;
    for (const XNode* v : objects(root, "VOUCHER")) {
        Seen s{v->child_text("GUID"), util::trim(v->child_text("ALTERID")), v->child_text("DATE"), v->child_text("VOUCHERNUMBER"), {}, {}, {}};
        for (const XNode* e : v->children("ALLLEDGERENTRIES.LIST")) {
            s.lines.push_back(e->child_text("LEDGERNAME") + "=" + e->child_text("AMOUNT"));
            for (const XNode* b : e->children("BILLALLOCATIONS.LIST"))
                s.bills.push_back(b->child_text("NAME") + "/" + b->child_text("BILLTYPE") + "=" + b->child_text("AMOUNT"));
        }
        for (const XNode* i : v->children("ALLINVENTORYENTRIES.LIST")) {
            // child returns the first match, which pairs with the report's formula asking for the
            // godown of batch 1.
            const XNode* batch = i->child("BATCHALLOCATIONS.LIST");
            // The collection says "Yes" where the report's formula writes 1, so the flag is
            // brought to 1 or 0.
            s.stock.push_back(i->child_text("STOCKITEMNAME") + "|" + i->child_text("BILLEDQTY") + "|" + i->child_text("RATE") +
                              "|" + i->child_text("AMOUNT") + "|" + (i->child_text("ISDEEMEDPOSITIVE") == "Yes" ? "1" : "0") +
                              "|" + (batch ? batch->child_text("GODOWNNAME") : ""));
            for (const XNode* a : i->children("ACCOUNTINGALLOCATIONS.LIST"))
                s.lines.push_back(a->child_text("LEDGERNAME") + "=" + a->child_text("AMOUNT"));
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Rebuilds vouchers from the flat list of fields. Values pile up in row until a tag ending in 01
// opens the next row: after V01 to V11, the arrival of L01 stores the voucher, and the L row then
// goes to that voucher. Sub-rows attach to out.back(), so a V row must come before them.
std::vector<Seen> seen_in_report(const std::string& answer) {
    std::vector<Seen> out;
    std::vector<std::string> row;
    char letter = 0;
    auto flush = [&] {
        // Nothing has been gathered before the first 01 tag.
        if (!letter) return;
        auto t = [&](size_t i) { return util::trim(unescape(row.at(i))); };
        // Dashes leave the date so that it has the collection's form, 20230401.
        if (letter == 'V') out.push_back(Seen{t(0), t(2), util::replace_all(t(3), "-", ""), t(5), {}, {}, {}});
        else if (letter == 'L' || letter == 'A') out.back().lines.push_back(t(0) + "=" + t(1));
        else if (letter == 'B') out.back().bills.push_back(t(0) + "/" + t(1) + "=" + t(2));
        else if (letter == 'I') out.back().stock.push_back(t(0) + "|" + t(1) + "|" + t(3) + "|" + t(4) + "|" + t(5) + "|" + t(6));
        // Clears for the letters K and C too: their rows are read but not kept, as Seen has no
        // place for cost centres.
        row.clear();
    };
    for (auto& [tag, value] : fields_of(answer)) {
        // Must flush before the letter changes, since flush uses it to decide what the gathered
        // row is.
        if (tag.substr(1) == "01") {
            flush();
            letter = tag[0];
        }
        row.push_back(value);
    }
    // No further 01 tag follows the last row, so it has to be stored here.
    flush();
    return out;
}

}  // namespace

// Reads the master kinds in the table and compares their counts with the books, then looks closely
// at the raw form of a group and at the figures of the ledgers.
TEST(TallySim, CollectionReadsOfEveryMasterKind) {
    TallySimulator sim(small_books());
    // c refers into this copy, so b has to outlive all its uses.
    const Books b = sim.books();
    const Company& c = b.companies[0];
    struct Case {
        std::string type, fetch, tag;
        size_t count;
    } cases[] = {
        {"Group", "Name, Parent, IsRevenue, AffectsGrossProfit, IsDeemedPositive, GUID", "GROUP", c.groups.size()},
        {"VoucherType", "Name, Parent", "VOUCHERTYPE", c.voucher_types.size()},
        {"StockGroup", "Name, Parent", "STOCKGROUP", c.stock_groups.size()},
        {"CostCategory", "Name", "COSTCATEGORY", c.cost_categories.size()},
        {"CostCentre", "Name, Parent, Category", "COSTCENTRE", c.cost_centres.size()},
        {"Unit", "Name", "UNIT", c.units.size()},
        {"Godown", "Name, Parent", "GODOWN", c.godowns.size()},
        {"Ledger", "Name, Parent, OpeningBalance, ClosingBalance, PartyGSTIN, LedStateName, LedgerMobile, LedgerPhone, "
                   "Email, BillCreditPeriod, CreditLimit, IsBillWiseOn, GUID, BillAllocations",
         "LEDGER", c.ledgers.size()},
        {"StockItem", "Name, Parent, Category, BaseUnits, OpeningBalance, OpeningValue, ClosingBalance, ClosingValue, "
                      "ClosingRate, GUID",
         "STOCKITEM", c.stock_items.size()},
    };
    for (const auto& k : cases) {
        auto r = raw_post(sim.port(), collection_request(k.type, k.fetch, c.name, "", "20240331"));
        // The client drops control characters that XML forbids before parsing.
        auto root = parse_xml(util::replace_all(r.body, "&#4;", ""));
        ASSERT_TRUE(root) << k.type;
        auto objs = objects(*root, k.tag);
        EXPECT_EQ(objs.size(), k.count) << k.type;
        for (const XNode* o : objs) EXPECT_FALSE(o->attr("NAME").empty()) << k.type;
        // Every fetched method comes back as a child tagged in capitals.
        auto methods = util::split(k.fetch, ",");
        // Takes the second method where there is one, as Name is also an attribute and would prove
        // less: "Name, Parent, IsRevenue" gives PARENT.
        std::string first = util::upper(util::trim(methods[methods.size() > 1 ? 1 : 0]));
        // CostCategory and Unit fetch nothing but the name, and the ledgers get their own checks
        // further down.
        if (!objs.empty() && k.type != "Ledger" && k.type != "CostCategory" && k.type != "Unit") {
            EXPECT_TRUE(objs[0]->child(first)) << k.type << " " << first;
        }
    }
    // Top-level groups name Tally's Primary behind a control character.
    auto r = raw_post(sim.port(), collection_request("Group", "Name, Parent", c.name));
    // Compared as raw text, because XML 1.0 forbids the character behind "&#4;" and the parser
    // would reject the answer.
    EXPECT_NE(r.body.find("<GROUP NAME=\"Capital Account\" RESERVEDNAME=\"\">\r\n<NAME TYPE=\"String\">Capital Account</NAME>\r\n<PARENT TYPE=\"String\">&#4; Primary</PARENT>"), std::string::npos);

    // Ledger figures as on a date, in Tally's sign (a debit negative).
    auto closings = ledger_closings(c, "2024-03-31");
    auto root = parse_xml(raw_post(sim.port(), collection_request("Ledger", "Name, OpeningBalance, ClosingBalance, BillAllocations",
                                                                  c.name, "", "20240331")).body);
    ASSERT_TRUE(root);
    int with_bills = 0;
    for (const XNode* l : objects(*root, "LEDGER")) {
        const Ledger* led = c.find_ledger(l->attr("NAME"));
        ASSERT_TRUE(led) << l->attr("NAME");
        // The books count a debit as positive and the answer as negative, hence the minus: 1500.00
        // in debit is sent as -1500.00. Both sides are taken up to 31 March 2024.
        EXPECT_EQ(l->child_text("CLOSINGBALANCE"), paise_text(-closings[led->name])) << led->name;
        EXPECT_EQ(l->child_text("OPENINGBALANCE"), paise_text(-led->opening));
        auto bills = l->children("BILLALLOCATIONS.LIST");
        // The sizes must agree before the loop reads both lists by one index.
        ASSERT_EQ(bills.size(), led->opening_bills.size());
        for (size_t i = 0; i < bills.size(); ++i) {
            EXPECT_EQ(bills[i]->child_text("OPENINGBALANCE"), paise_text(-led->opening_bills[i].amount));
            EXPECT_EQ(bills[i]->child_text("BILLDATE"), util::replace_all(led->opening_bills[i].date, "-", ""));
        }
        with_bills += !bills.empty();
    }
    // Without this the bill checks would also pass if no ledger had a bill.
    EXPECT_GT(with_bills, 0);
}

// Reads the same vouchers in several ways and demands the same content from them: collection
// against books, fast report against collection, index against collection, and last the Day Book
// for one day.
TEST(TallySim, VoucherReadsAgreeAcrossCollectionFastReportIndexAndDayBook) {
    TallySimulator sim(small_books(1, 400));
    const Books b = sim.books();
    const Company& c = b.companies[0];
    const std::string fetch = "Date, VoucherTypeName, VoucherNumber, PartyLedgerName, Narration, Reference, IsCancelled, "
                              "IsOptional, IsInvoice, GUID, MasterID, AlterID, AllLedgerEntries, AllInventoryEntries";
    struct Case {
        // The windows are the full two years, one quarter, and the full span limited to the last
        // 40 alteration ids, which is how an incremental read asks.
        std::string from, to;
        long min_alter_id;
    } cases[] = {{"20230401", "20250331", 0}, {"20230701", "20230930", 0}, {"20230401", "20250331", c.alt_vch_id - 40}};
    for (const auto& k : cases) {
        std::vector<std::string> filters;
        if (k.min_alter_id) filters.push_back("$AlterID &gt; " + std::to_string(k.min_alter_id));
        auto coll = parse_xml(raw_post(sim.port(), collection_request("Voucher", fetch, c.name, k.from, k.to, filters)).body);
        ASSERT_TRUE(coll);
        auto normal = seen_in_collection(*coll);
        // What the books hold for the window, in Tally's order.
        std::vector<const Voucher*> want;
        // Both ends of the window belong to it; dates of eight digits compare correctly as text.
        // The alteration limit is strict, like the filter sent above.
        for (const auto& v : c.vouchers)
            if (util::replace_all(v.date, "-", "") >= k.from && util::replace_all(v.date, "-", "") <= k.to &&
                v.alter_id > k.min_alter_id)
                want.push_back(&v);
        // By date, then by master id within a day, so a back-dated voucher moves forward to its
        // date however late it was entered.
        std::stable_sort(want.begin(), want.end(), [](auto* x, auto* y) {
            return x->date != y->date ? x->date < y->date : x->master_id < y->master_id;
        });
        ASSERT_EQ(normal.size(), want.size());
        // Keeps the comparisons from passing on an empty window.
        ASSERT_FALSE(want.empty());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(normal[i].guid, want[i]->guid);
            // seen_in_collection puts ledger entries and item allocations in one list: two entries
            // and three items with one allocation each must give five lines.
            EXPECT_EQ(normal[i].lines.size(), want[i]->ledger_entries.size() + [&] {
                size_t n = 0;
                for (const auto& inv : want[i]->inventory) n += inv.accounting.size();
                return n;
            }());
        }
        auto fast = seen_in_report(raw_post(sim.port(), report_request(kFastLines, "KivoFastVch", c.name, k.from, k.to, k.min_alter_id)).body);
        ASSERT_EQ(fast.size(), normal.size());
        // Compares whole Seen values, so order, amounts, bills and stock must all agree between
        // the two forms.
        for (size_t i = 0; i < normal.size(); ++i) EXPECT_EQ(fast[i], normal[i]) << normal[i].vno;

        // The index is compared for the two windows without an alteration limit.
        if (k.min_alter_id) continue;
        auto index = raw_post(sim.port(), report_request(kIndexLines, "KivoVchIndex", c.name, k.from, k.to, 0, "")).body;
        auto rows = fields_of(index);
        ASSERT_EQ(rows.size(), normal.size() * 3);
        // Values lie flat, so voucher 2 has its GUID at 6, its alteration id at 7 and its date at
        // 8.
        for (size_t i = 0; i < normal.size(); ++i) {
            EXPECT_EQ(rows[i * 3].second, normal[i].guid);
            EXPECT_EQ(rows[i * 3 + 1].second, normal[i].alter_id);
            EXPECT_EQ(util::replace_all(rows[i * 3 + 2].second, "-", ""), normal[i].date);
        }
    }
    // The Day Book of one busy day lists that day's vouchers in full, user
    // fields with their DESC attributes.
    const Voucher* with_udf = nullptr;
    // Keeps the last voucher with user fields; the pointer stays valid because c belongs to the
    // constant copy b.
    for (const auto& v : c.vouchers)
        if (!v.udfs.empty()) with_udf = &v;
    ASSERT_TRUE(with_udf);
    std::string day = util::replace_all(with_udf->date, "-", "");
    std::string req = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>Day Book</ID>"
                      "</HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>" +
                      c.name + "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">" + day + "</SVFROMDATE><SVTODATE TYPE=\"Date\">" +
                      day + "</SVTODATE><EXPLODEFLAG>Yes</EXPLODEFLAG></STATICVARIABLES></DESC></BODY></ENVELOPE>";
    auto r = raw_post(sim.port(), req);
    auto root = parse_xml(r.body);
    ASSERT_TRUE(root) << r.body.substr(0, 400);
    std::vector<const XNode*> vs;
    // Searched through the whole tree, as objects would need the exact path of a collection
    // answer.
    root->find_all("VOUCHER", vs);
    size_t on_day = 0;
    for (const auto& v : c.vouchers) on_day += v.date == with_udf->date;
    // The report must hold the full day, not just the voucher that led here.
    EXPECT_EQ(vs.size(), on_day);
    // The attribute carries the field's name between backquotes, which is looked for in the raw
    // text.
    EXPECT_NE(r.body.find("DESC=\"`" + with_udf->udfs[0].first + "`\""), std::string::npos);
}

TEST(TallySim, FiltersCompaniesAndRefusals) {
    TallySimulator sim(small_books(1, 300));
    const Books b = sim.books();
    const Company& c = b.companies[0];
    // Gives the NAME of each object, or its GUID where there is no such attribute, as for
    // vouchers. An answer that does not parse gives an empty list, which the checks on size and
    // content below then catch.
    auto names_of = [&](const std::string& body, const std::string& tag) {
        std::vector<std::string> out;
        auto root = parse_xml(body);
        if (root)
            for (const XNode* o : objects(*root, tag)) out.push_back(o->attr("NAME").empty() ? o->child_text("GUID") : o->attr("NAME"));
        return out;
    };
    // Ledgers by name (case does not matter to Tally), vouchers by GUID.
    auto ls = names_of(raw_post(sim.port(), collection_request("Ledger", "Name, ClosingBalance", c.name, "", "",
                                                               {"$Name = \"Cash\" OR $Name = \"hdfc bank\""}, "ZandrelClosing")).body, "LEDGER");
    // Asked for as "hdfc bank" but returned in the spelling of the books.
    EXPECT_EQ(ls, (std::vector<std::string>{"Cash", "HDFC Bank"}));
    // Asks for the later voucher first; only the number of hits is checked, so their order is left
    // open.
    const Voucher& v1 = c.vouchers[5];
    const Voucher& v2 = c.vouchers[50];
    auto gs = names_of(raw_post(sim.port(), collection_request("Voucher", "GUID, EnteredBy", c.name, "20230401", "20250331",
                                                               {"$GUID = \"" + v2.guid + "\" OR $GUID = \"" + v1.guid + "\""},
                                                               "ZandrelUsers")).body, "VOUCHER");
    EXPECT_EQ(gs.size(), 2u);
    // Pending bills as on a date: only those with a balance.
    auto bills = names_of(raw_post(sim.port(), collection_request("Bills", "Name, Parent, BillDate, ClosingBalance, BillCreditPeriod",
                                                                  c.name, "20230401", "20231231", {"NOT $$IsEmpty:$ClosingBalance"},
                                                                  "ZandrelOpenB")).body, "BILLS");
    // The end of the period serves as the date of the balances, so the count must match
    // pending_bills for that same day.
    EXPECT_EQ(bills.size(), pending_bills(c, "2023-12-31").size());
    EXPECT_FALSE(bills.empty());

    // Tally's refusals come as a LINEERROR below the root.
    struct Case {
        // want is the beginning of the message, not all of it; "Could not set" is enough for the
        // report case.
        std::string request, want;
    } refusals[] = {
        {collection_request("Ledger", "Name", "No Such Company"), "Could not set 'SVCurrentCompany' to 'No Such Company'"},
        {collection_request("Ledger", "Name", c.name, "", "", {"$$NoSuchFunction:$Name"}), "Unknown function $$nosuchfunction"},
        {collection_request("Planet", "Name", c.name), "Unknown Type 'Planet'"},
        {report_request(kIndexLines, "KivoVchIndex", "No Such Company", "20230401", "20230430"), "Could not set"},
        {"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>Balance Sheet X</ID>"
         "</HEADER><BODY></BODY></ENVELOPE>", "Could not find Report 'Balance Sheet X'"},
    };
    for (const auto& k : refusals) {
        auto root = parse_xml(raw_post(sim.port(), k.request).body);
        ASSERT_TRUE(root);
        std::vector<const XNode*> errs;
        // Looks through the whole tree, so exactly one error may stand anywhere in the answer.
        root->find_all("LINEERROR", errs);
        ASSERT_EQ(errs.size(), 1u) << k.want;
        // rfind with position 0 can match only at the start of the text.
        EXPECT_EQ(errs[0]->text.rfind(k.want, 0), 0u) << errs[0]->text;
    }
    Behaviour refuse;
    refuse.refused_types = {"Bills"};
    refuse.refused_methods = {"EnteredBy"};
    sim.set_behaviour(refuse);
    // The first request is refused for its type, the second for one of its methods although
    // vouchers themselves are still served.
    for (const auto& req : {collection_request("Bills", "Name", c.name), collection_request("Voucher", "GUID, EnteredBy", c.name)})
        EXPECT_NE(raw_post(sim.port(), req).body.find("<LINEERROR>"), std::string::npos);
    // The refusal goes by the exact type: with "Bills" refused, "Bill" is still answered, which
    // leaves a client another way to ask.
    EXPECT_EQ(raw_post(sim.port(), collection_request("Bill", "Name", c.name)).body.find("<LINEERROR>"), std::string::npos);
}

// Goes through the failure modes one after another on one simulator. Refuse comes first and Normal
// last, so the table also shows that the port takes connections again and that nothing of an
// earlier mode stays behind.
TEST(TallySim, MisbehavesOnDemand) {
    TallySimulator sim(small_books(1, 30));
    const std::string req = collection_request("Company", "Name, BooksFrom");
    // Taken while the behaviour is still the default, as the reference for the slow answer.
    const std::string normal = sim.answer(req);
    ASSERT_NE(normal.find("<COMPANY NAME="), std::string::npos);
    struct Case {
        Mode mode;
        RawReply::Outcome outcome;
        // Zero means no check. The reset case expects 200, since the head arrives before the
        // connection breaks.
        int status;
        std::string body_has;  // empty: no check
    } cases[] = {
        {Mode::Refuse, RawReply::Refused, 0, ""},
        {Mode::Silent, RawReply::TimedOut, 0, ""},
        {Mode::Slow, RawReply::Ok, 200, "<COMPANY NAME="},
        {Mode::ResetMidAnswer, RawReply::Reset, 200, ""},
        {Mode::LineError, RawReply::Ok, 200, "<LINEERROR>Could not find Report &apos;Unknown&apos;</LINEERROR>"},
        {Mode::LicenseServer, RawReply::Ok, 200, "License Server"},
        {Mode::WebPage, RawReply::Ok, 200, "<!DOCTYPE html>"},
        {Mode::HttpError, RawReply::Ok, 500, ""},
        {Mode::Garbage, RawReply::Ok, 200, "Tally busy"},
        {Mode::Normal, RawReply::Ok, 200, "<COMPANY NAME="},
    };
    for (const auto& k : cases) {
        Behaviour b;
        b.mode = k.mode;
        // Set for all modes, but meant for Slow: 100 bytes at a time make several pieces of an
        // answer longer than that.
        b.trickle_bytes = 100;
        // Pauses long enough that a busy machine's reader still sees them
        // as separate pieces.
        b.trickle_ms = 20;
        sim.set_behaviour(b);
        // 400 ms bounds each read, not the whole answer, so pauses of 20 ms never come near it,
        // while the silent case costs that wait once.
        auto r = raw_post(sim.port(), req, 400);
        EXPECT_EQ(r.outcome, k.outcome) << int(k.mode);
        if (k.status) {
            EXPECT_EQ(r.status, k.status) << int(k.mode);
        }
        if (!k.body_has.empty()) {
            EXPECT_NE(r.body.find(k.body_has), std::string::npos) << int(k.mode) << r.body;
        }
        if (k.mode == Mode::Slow) {
            // Slowness may change the timing but not one byte.
            EXPECT_EQ(r.body, normal);
            EXPECT_GT(r.pieces, 1);
        }
        if (k.mode == Mode::Garbage) {
            // The text arrives with status 200, so only the parser can tell that it is no answer.
            EXPECT_FALSE(parse_xml(r.body));
        }
    }
    // The loop ended in Normal mode, so this shows the plain reply to a GET.
    EXPECT_EQ(raw_post(sim.port(), req, 400, "GET").body, "<RESPONSE>TallyPrime Server is Running</RESPONSE>");
    Behaviour canned;
    canned.mode = Mode::Canned;
    // Three bytes that are not valid UTF-8; they must arrive untouched, so canned text may not
    // pass through any encoding step. The escape ends before X because X is no hex digit.
    canned.canned = "\xFF\xFEX";
    sim.set_behaviour(canned);
    EXPECT_EQ(raw_post(sim.port(), req).body, "\xFF\xFEX");
}

// Serves one company list in different encodings and compares the raw bytes. The name mixes
// Devanagari, an accented Latin letter and an ampersand, so lost characters, single-byte letters
// and escaping all show.
TEST(TallySim, AnswersInOtherEncodings) {
    Books books = small_books(1, 10);
    books.companies[0].name = "श्री Café & Co";
    TallySimulator sim(std::move(books));
    const std::string req = collection_request("Company", "Name");
    // Taken before any encoding is set; the other expected answers are derived from it.
    const std::string utf8 = sim.answer(req);
    ASSERT_NE(utf8.find("श्री Café &amp; Co"), std::string::npos);
    // Writes each code point as one 16-bit unit, which holds for characters up to U+FFFF, as in
    // this name; others would need a surrogate pair. The letter é, U+00E9, becomes E9 00 in
    // little-endian order and 00 E9 in big-endian.
    auto utf16 = [](const std::string& s, bool le) {
        std::string out;
        for (char32_t cp : util::to_u32(s)) {
            char16_t u = static_cast<char16_t>(cp);
            out += le ? static_cast<char>(u & 0xFF) : static_cast<char>(u >> 8);
            out += le ? static_cast<char>(u >> 8) : static_cast<char>(u & 0xFF);
        }
        return out;
    };
    // In windows-1252 the Devanagari word becomes four question marks, one for each of its four
    // code points, while é has a place there as the single byte E9. The forms with a byte order
    // mark differ from their partners just by the leading bytes, under the same charset name.
    struct Case {
        Encoding e;
        std::string want;
        std::string charset;
    } cases[] = {
        {Encoding::Utf8, utf8, "utf-8"},
        {Encoding::Utf8Bom, "\xEF\xBB\xBF" + utf8, "utf-8"},
        {Encoding::Utf16LE, utf16(utf8, true), "utf-16"},
        {Encoding::Utf16LEBom, "\xFF\xFE" + utf16(utf8, true), "utf-16"},
        {Encoding::Utf16BE, utf16(utf8, false), "utf-16"},
        {Encoding::Utf16BEBom, "\xFE\xFF" + utf16(utf8, false), "utf-16"},
        {Encoding::Cp1252, util::replace_all(utf8, "श्री Café", "???? Caf\xE9"), "windows-1252"},
    };
    for (const auto& k : cases) {
        Behaviour b;
        b.encoding = k.e;
        sim.set_behaviour(b);
        auto r = raw_post(sim.port(), req);
        EXPECT_EQ(r.body, k.want) << int(k.e);
        EXPECT_NE(r.headers.find("charset=" + k.charset), std::string::npos) << r.headers;
    }
    // Non-ASCII as numeric character references, as some Tally releases write it.
    Behaviour refs;
    // A fresh Behaviour, so the encoding left by the loop is gone.
    refs.char_refs = true;
    sim.set_behaviour(refs);
    auto r = raw_post(sim.port(), req);
    // The references are decimal code points: é is U+00E9, hence 233. The ampersand keeps its
    // named form.
    EXPECT_NE(r.body.find("&#2358;&#2381;&#2352;&#2368; Caf&#233; &amp; Co"), std::string::npos);
    auto root = parse_xml(r.body);
    ASSERT_TRUE(root);
    // The parser resolves the references, so the name must come back exactly as it was set.
    EXPECT_EQ(objects(*root, "COMPANY").at(0)->attr("NAME"), "श्री Café & Co");
}

// Covers two kinds of waiting: a period beyond the limit gets no answer at all, while a delay
// holds the answer back and then gives it.
TEST(TallySim, LongPeriodsHangAndDelaysHold) {
    TallySimulator sim(small_books(1, 30));
    Behaviour b;
    // May counted with both ends is 31 days and is answered; April 2023 to March 2024 is 366 days
    // and hangs.
    b.max_period_days = 31;
    sim.set_behaviour(b);
    const std::string co = "Shree Ganesh Traders";
    auto month = raw_post(sim.port(), collection_request("Voucher", "GUID", co, "20230501", "20230531"), 2000);
    EXPECT_EQ(month.outcome, RawReply::Ok);
    // A short wait, because the test is expected to spend all of it.
    auto year = raw_post(sim.port(), collection_request("Voucher", "GUID", co, "20230401", "20240331"), 300);
    EXPECT_EQ(year.outcome, RawReply::TimedOut);
    // The limit must hold for reports as well as for collections.
    auto fast_year = raw_post(sim.port(), report_request(kIndexLines, "KivoVchIndex", co, "20230401", "20240331"), 300);
    EXPECT_EQ(fast_year.outcome, RawReply::TimedOut);
    // Resets the period limit too, so that only the delay is at work below.
    b = {};
    b.delay_ms = 300;
    sim.set_behaviour(b);
    // 100 ms end before the 300 ms delay does; the next call waits up to 2000 ms and gets the
    // answer.
    EXPECT_EQ(raw_post(sim.port(), kPing, 100).outcome, RawReply::TimedOut);
    EXPECT_EQ(raw_post(sim.port(), kPing, 2000).outcome, RawReply::Ok);
}

// Makes five changes in a fixed order and checks the alteration id that each leaves, then reads
// back what an incremental client and the index would see.
TEST(TallySim, VoucherChangesBumpAlterIdsAsTallyDoes) {
    TallySimulator sim(small_books(1, 40));
    const std::string co = "Shree Ganesh Traders";
    // a, d and x refer into this copy, so their GUIDs and dates stay readable after the
    // simulator's own vouchers have changed or gone.
    const Books before = sim.books();
    const Company& c0 = before.companies[0];
    // The company's one alteration counter, which masters and vouchers share.
    std::int64_t top = c0.last_alter_id;
    const Voucher& a = c0.vouchers[3];
    const Voucher& d = c0.vouchers[7];
    const Voucher& x = c0.vouchers[9];

    Voucher fresh = a;
    // GUID and master id are cleared so that the copy does not pass for the voucher it was taken
    // from; the simulator returns the new GUID.
    fresh.guid.clear();
    fresh.master_id = 0;
    fresh.vno = "NEW/1";
    std::string g = sim.add_voucher(co, fresh);
    // The order fixes the expected ids: adding takes top + 1, this change top + 2, cancelling top
    // + 3, back-dating top + 4 and deleting top + 5.
    sim.alter_voucher(co, a.guid, [](Voucher& v) { v.narration = "changed"; });
    sim.cancel_voucher(co, x.guid);
    sim.backdate_voucher(co, d.guid, "2023-04-02");
    sim.delete_voucher(co, c0.vouchers[11].guid);
    // An unknown voucher or company throws and uses up no alteration id, as the counter's check at
    // top + 5 confirms.
    EXPECT_THROW(sim.delete_voucher(co, "no-such-guid"), std::invalid_argument);
    EXPECT_THROW(sim.add_voucher("Nobody", fresh), std::invalid_argument);

    const Books after = sim.books();
    const Company& c = after.companies[0];
    // One voucher was added and one deleted, so the number is the same.
    EXPECT_EQ(c.vouchers.size(), c0.vouchers.size());
    EXPECT_EQ(c.find_voucher(g)->alter_id, top + 1);
    EXPECT_EQ(c.find_voucher(a.guid)->alter_id, top + 2);
    EXPECT_TRUE(c.find_voucher(x.guid)->cancelled);
    EXPECT_EQ(c.find_voucher(x.guid)->alter_id, top + 3);
    EXPECT_EQ(c.find_voucher(d.guid)->date, "2023-04-02");
    EXPECT_EQ(c.alt_vch_id, top + 5) << "a deletion moves the company's alteration id too";
    EXPECT_EQ(c.find_voucher(c0.vouchers[11].guid), nullptr);
    EXPECT_GT(c.find_voucher(g)->master_id, c0.last_master_id - 1);

    // An incremental read sees exactly the changed vouchers that remain.
    auto root = parse_xml(raw_post(sim.port(), collection_request("Voucher", "GUID, AlterID", co, "20230401", "20250331",
                                                                  {"$AlterID &gt; " + std::to_string(top)})).body);
    ASSERT_TRUE(root);
    std::set<std::string> changed;
    for (const XNode* v : objects(*root, "VOUCHER")) changed.insert(v->child_text("GUID"));
    // Four of the five changes show. The deleted voucher is in no answer, so a client cannot learn
    // of a deletion from this read alone.
    EXPECT_EQ(changed, (std::set<std::string>{g, a.guid, x.guid, d.guid}));
    // The index lists the back-dated voucher under its new date, among the first.
    auto rows = fields_of(raw_post(sim.port(), report_request(kIndexLines, "KivoVchIndex", co, "20230401", "20250331")).body);
    // at counts values, not vouchers, and moves by three so that it always rests on a GUID.
    size_t at = 0;
    while (at < rows.size() && rows[at].second != d.guid) at += 3;
    // Fails if the voucher was not found, before its date two places further on is read.
    ASSERT_LT(at + 2, rows.size());
    EXPECT_EQ(rows[at + 2].second, "2023-04-02");
    // Fifteen values are five vouchers, so the back-dated one must stand among the first five.
    EXPECT_LT(at, 5 * 3u);
}

// Sixteen clients send five requests each while another thread keeps writing to the simulator's
// state; all 80 answers must equal the one taken beforehand.
TEST(TallySim, ManyClientsAtOnce) {
    TallySimulator sim(small_books(1, 200));
    const std::string req = report_request(kFastLines, "KivoFastVch", "Shree Ganesh Traders", "20230401", "20250331");
    const std::string want = sim.answer(req);
    std::vector<std::thread> ts;
    // The clients only count here; the check itself runs in the main thread after the joins.
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                if (raw_post(sim.port(), req).body == want) ++ok;
        });
    std::thread changer([&] {
        // Sets the same empty list again and again, which must not alter the answers but makes
        // writes fall between the reads.
        for (int k = 0; k < 20; ++k) sim.set_open_companies({});
    });
    // The threads use sim and req by reference, so they must all end before the test returns.
    for (auto& t : ts) t.join();
    changer.join();
    EXPECT_EQ(ok.load(), 80);
}

// First lets two answers through before a failure sets in, then changes the books from within a
// request.
TEST(TallySim, CutsOffAfterSomeAnswersAndLetsTestsChangeBooksMidway) {
    TallySimulator sim(small_books(1, 20));
    const std::string req = collection_request("Company", "Name, AltVchId");
    for (Mode m : {Mode::ResetMidAnswer, Mode::Refuse, Mode::Silent}) {
        Behaviour b;
        b.mode = m;
        // Two requests are answered normally and the third meets the mode. Each set_behaviour
        // starts the count again, or the second mode would fail at its first request.
        b.fail_after = 2;
        sim.set_behaviour(b);
        EXPECT_EQ(raw_post(sim.port(), req).status, 200) << int(m);
        EXPECT_EQ(raw_post(sim.port(), req).status, 200) << int(m);
        auto third = raw_post(sim.port(), req, 300);
        // The three modes fail in different ways, so the check asks only that the answer is not
        // whole.
        EXPECT_NE(third.outcome, RawReply::Ok) << int(m);
    }
    // A change made while a request is on its way shows in that answer.
    Behaviour b;
    // The hook runs before the answer is built and calls back into the simulator, so it must be
    // run at a point where with_books can be entered.
    b.on_request = [&](const std::string&) {
        sim.with_books([](Books& books) { books.companies[0].alt_vch_id = 424242; });
    };
    sim.set_behaviour(b);
    // Numbers are written with a leading blank, which the raw comparison has to include.
    EXPECT_NE(raw_post(sim.port(), req).body.find("<ALTVCHID TYPE=\"Number\"> 424242</ALTVCHID>"), std::string::npos);
}

// What the simulator keeps between requests (the vouchers by GUID, the
// closing balances over all vouchers) answers byte for byte as a pass over
// the books does, however the books change in between: in place through
// with_books (a GUID rewritten, shared by two vouchers, a voucher appended,
// one removed, one back-dated, an amount moved) and through the single
// changes, which keep nothing until the next request.
TEST(TallySim, KeptLookupsAnswerAsAPassOverTheBooks) {
    TallySimulator sim(small_books(1, 300));
    // Copies the name, because the books returned here are gone at the end of the line.
    const std::string co = sim.books().companies[0].name;
    // Runs the same comparisons after each round of changes against a fresh copy of the books. The
    // calls also leave the simulator with kept lookups, so the changes that follow meet them
    // filled, not empty.
    auto check = [&](const std::string& when) {
        const Books b = sim.books();
        const Company& c = b.companies[0];
        // Picked by GUID (the look-up), and the same pick that only a pass can
        // decide; upper case and an unknown GUID among them.
        std::string any;
        // These positions are the ones the changes below touch: 3 and 40 come to share a GUID, 41
        // is back-dated, 150 has amounts moved and 299 is removed.
        for (std::size_t i : {3u, 40u, 41u, 150u, 299u}) {
            if (i >= c.vouchers.size()) continue;
            std::string g = c.vouchers[i].guid;
            // GUIDs must match regardless of case on both ways of answering.
            if (i == 40) g = util::upper(g);
            any += (any.empty() ? "" : " OR ") + ("$GUID = \"" + g + "\"");
        }
        any += " OR $GUID = \"no-such-guid\"";
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"20230401", "20250331"}, {"20230501", "20230930"}}) {
            const std::string fetch = "GUID, AlterID, Date, VoucherNumber, EnteredBy, AllLedgerEntries";
            auto kept = sim.answer(collection_request("Voucher", fetch, co, from, to, {any}, "ZandrelUsers"));
            // A double NOT leaves the truth of the filter unchanged but hides the plain list of
            // GUIDs, so the answer has to come from testing the vouchers.
            auto pass = sim.answer(collection_request("Voucher", fetch, co, from, to, {"NOT NOT (" + any + ")"}, "ZandrelUsers"));
            EXPECT_EQ(kept, pass) << when << " " << from;
            // Two empty answers would be equal as well, so at least one voucher must be there.
            EXPECT_NE(kept.find("<VOUCHER"), std::string::npos) << when << " " << from;
        }
        // Closing balances up to the last voucher and beyond.
        auto all = ledger_closings(c);
        for (const std::string to : {"", "20991231"}) {
            auto root = parse_xml(sim.answer(collection_request("Ledger", "Name, ClosingBalance", co, "", to)));
            ASSERT_TRUE(root);
            auto ledgers = objects(*root, "LEDGER");
            ASSERT_EQ(ledgers.size(), c.ledgers.size());
            for (const XNode* l : ledgers)
                EXPECT_EQ(l->child_text("CLOSINGBALANCE"), paise_text(-all[l->attr("NAME")])) << when << " " << l->attr("NAME");
        }
        // Closing stock likewise, beside a simulator that keeps nothing yet.
        TallySimulator fresh(b);
        for (const std::string to : {"", "20991231"}) {
            const std::string req =
                collection_request("StockItem", "Name, ClosingBalance, ClosingValue, ClosingRate", co, "", to);
            const std::string kept = sim.answer(req);
            EXPECT_EQ(kept, fresh.answer(req)) << when;
            EXPECT_NE(kept.find("<CLOSINGVALUE"), std::string::npos) << when;
        }
    };
    check("as made");
    // The edits go straight into the vouchers, past the calls for single changes, so the simulator
    // has to notice on its own that its kept lookups no longer hold.
    sim.with_books([](Books& books) {
        auto& vs = books.companies[0].vouchers;
        vs[3].guid = vs[40].guid;  // two vouchers share a GUID
        Voucher copy = vs[150];
        // Read before the erase, after which index 299 would name another voucher. The number of
        // vouchers stays the same, so a check of the size alone would not reveal the change.
        copy.guid = vs[299].guid;
        vs.erase(vs.begin() + 299);
        vs.push_back(copy);
        vs[41].date = vs.front().date;
        if (vs[150].ledger_entries.size() >= 2) {
            // The same 12345 paise, 123.45 rupees, is added at one end and taken off at the other,
            // so the voucher still totals zero while two closing balances move.
            vs[150].ledger_entries.front().amount += 12345;
            vs[150].ledger_entries.back().amount -= 12345;
        }
    });
    check("after with_books");
    // A new copy, since positions and GUIDs are no longer those of the first one.
    const Books b = sim.books();
    sim.alter_voucher(co, b.companies[0].vouchers[150].guid, [](Voucher& v) {
        if (v.ledger_entries.size() >= 2) {
            v.ledger_entries.front().amount += 700;
            v.ledger_entries.back().amount -= 700;
        }
    });
    sim.backdate_voucher(co, b.companies[0].vouchers[299].guid, b.companies[0].vouchers.front().date);
    // This GUID is the one shared with voucher 3, so the check afterwards also covers a lookup in
    // which a duplicate has just been removed.
    sim.delete_voucher(co, b.companies[0].vouchers[40].guid);
    check("after single changes");
}
