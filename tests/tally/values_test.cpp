// Value conversion and request building.
#include <gtest/gtest.h>

#include "tally/tally_client.hpp"

using namespace zandrel;
using namespace zandrel::tally;

// The number is taken from wherever it first appears and the text round it is ignored, so
// "x-3.25y" gives -3.25. Commas are dropped whatever the grouping: "1,23,456.50 Dr" becomes
// 123456.5. A minus counts when it touches the digits; in "(-)1,000.00" a bracket stands between,
// so the result is positive. Text without digits gives 0 rather than an error.
TEST(Values, Num) {
    struct Case {
        const char* in;
        double want;
    } cases[] = {{"", 0.0},           {"abc", 0.0},       {"1,23,456.50 Dr", 123456.5}, {"(-)1,000.00", 1000.0},
                 {"-250.00", -250.0}, {" 10 Nos", 10.0},  {"1.", 1.0},                 {"12.5/Nos", 12.5},
                 {"--5", -5.0},       {"x-3.25y", -3.25}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(number_value(c.in), c.want) << c.in;
    // The fraction is cut off towards zero, not rounded down: -45.9 gives -45, where rounding down
    // would give -46.
    EXPECT_EQ(whole_number_value("45.9"), 45);
    EXPECT_EQ(whole_number_value("-45.9"), -45);
    EXPECT_EQ(whole_number_value("30 Days"), 30);
    EXPECT_EQ(whole_number_value(" 1234"), 1234);
}

// The unit is what follows the leading number, up to an equals sign, without the slash and outer
// spaces. "10 Box of 12 Nos" keeps "Box of 12 Nos" because no equals sign ends it sooner. With no
// number in front, plain "Nos" gives an empty string.
TEST(Values, UnitOf) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"12 Nos = 1 Box", "Nos"}, {"12 Nos=1 Box", "Nos"}, {"100.00/Kgs", "Kgs"}, {" 3.000 Pcs ", "Pcs"},
                 {"10 Box of 12 Nos", "Box of 12 Nos"}, {"5", ""}, {"Nos", ""}, {"2 / Nos", "Nos"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(unit_of(c.in), c.want) << c.in;
}

// Eight digits are merely split, with no calendar check, so "20241399" comes back as "2024-13-99".
// Forms that start with the day must be real dates: "31-Feb-2024" gives an empty string. A
// two-digit year is accepted beside a month name, 68 becoming 2068 and 69 becoming 1969, but
// "01-04-24" gives an empty string.
TEST(Values, Tdate) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"20240401", "2024-04-01"}, {" 20240401 ", "2024-04-01"}, {"20241399", "2024-13-99"},
                 {"01-APR-2024", "2024-04-01"}, {"1-4-2024", "2024-04-01"}, {"1-Apr-68", "2068-04-01"},
                 {"1-Apr-69", "1969-04-01"}, {"2024-04-01", "2024-04-01"}, {"01/04/2024", "2024-04-01"},
                 {"31-Feb-2024", ""}, {"01-04-24", ""}, {"Apr 1, 2024", ""}, {"", ""}, {"29-Feb-2024", "2024-02-29"}};
    for (const auto& c : cases) EXPECT_EQ(tdate(c.in), c.want) << c.in;
}

TEST(Values, YesEscapeAndDates) {
    EXPECT_TRUE(yes("Yes"));
    EXPECT_TRUE(yes(" YES "));
    // Short or related words do not count as yes; an empty value means false.
    for (const char* s : {"No", "Y", "True", ""}) EXPECT_FALSE(yes(s)) << s;
    // Double quotes stay as they are, which is valid in element text; the company name in
    // StaticVars expects the same.
    EXPECT_EQ(escape("A & B <Stores> \"x\""), "A &amp; B &lt;Stores&gt; \"x\"");
    EXPECT_EQ(to_tally_date("2024-04-01"), "20240401");
    EXPECT_EQ(checked_tally_date("2024-04-01"), "20240401");
    EXPECT_EQ(checked_tally_date("20240401"), "20240401");
    EXPECT_EQ(checked_tally_date(""), "");
    // Unlike tdate, this check refuses eight digits that are no calendar date, such as "20241301".
    // It also refuses a value that carries markup, which would otherwise close the date element
    // early.
    for (const char* bad : {"2024-02-30", "2024/04/01", "1-4-2024", "20241301", "2024-04-01</SVTODATE>", "abc"})
        EXPECT_THROW(checked_tally_date(bad), ValidationError) << bad;
}

TEST(Values, TxtAndNameRule) {
    XmlParseError err;
    auto root = parse_xml(R"(<L NAME=""><NAME> Other </NAME><BLANK>   </BLANK><EMPTY/></L>)", err);
    ASSERT_TRUE(root);
    EXPECT_EQ(name_of(*root), "Other");
    // An element holding just spaces is present and yields its trimmed, empty text. The default is
    // for an element without text, a missing element or a null parent.
    EXPECT_EQ(txt(root.get(), "BLANK", "d"), "");
    EXPECT_EQ(txt(root.get(), "EMPTY", "d"), "d");
    EXPECT_EQ(txt(root.get(), "MISSING", "d"), "d");
    EXPECT_EQ(txt(nullptr, "X", "d"), "d");
    // A filled NAME attribute wins over the child element; the empty attribute above fell through
    // to the child.
    auto named = parse_xml(R"(<L NAME="Cash"><NAME>Other</NAME></L>)", err);
    EXPECT_EQ(name_of(*named), "Cash");
}

TEST(Requests, StaticVars) {
    EXPECT_EQ(TallyClient::static_vars(), "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>");
    // Empty arguments leave their elements out altogether instead of sending empty ones.
    EXPECT_EQ(TallyClient::static_vars("", "", "2025-03-31"),
              "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVTODATE TYPE=\"Date\">20250331</SVTODATE>");
    EXPECT_EQ(TallyClient::static_vars("A & B <Stores> \"q\"", "2024-04-01", ""),
              "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>A &amp; B &lt;Stores&gt; \"q\""
              "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">20240401</SVFROMDATE>");
    EXPECT_EQ(TallyClient::static_vars("", "", "", {{"SVX", "a<b"}}),
              "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVX>a&lt;b</SVX>");
    // An extra variable's value can be escaped, but its name becomes the tag itself, so an unfit
    // name throws.
    EXPECT_THROW(TallyClient::static_vars("", "", "", {{"a><b", "x"}}), ValidationError);
    EXPECT_THROW(TallyClient::static_vars("", "2024-13-01"), ValidationError);
}

TEST(Requests, CollectionXml) {
    CollectionQuery q;
    q.company = "A & B Traders";
    // The whole text is compared, so a change in element order or in the separator between fetched
    // names fails here.
    EXPECT_EQ(TallyClient::collection_xml("Group", {"Name", "Parent", "IsRevenue", "AffectsGrossProfit",
                                                    "IsDeemedPositive", "GUID"}, q),
              "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
              "<ID>ZandrelColl</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML"
              "</SVEXPORTFORMAT><SVCURRENTCOMPANY>A &amp; B Traders</SVCURRENTCOMPANY></STATICVARIABLES><TDL>"
              "<TDLMESSAGE><COLLECTION NAME=\"ZandrelColl\" ISMODIFY=\"No\"><TYPE>Group</TYPE><NATIVEMETHOD>Name, "
              "Parent, IsRevenue, AffectsGrossProfit, IsDeemedPositive, GUID</NATIVEMETHOD></COLLECTION>"
              "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
    q.from_date = "2024-04-01";
    q.to_date = "2025-03-31";
    // Filters are numbered by position: the first becomes formula ZdrF0, the second ZdrF1, and the
    // FILTERS element refers to them by those names.
    q.filters = {"$AlterID > 120", "NOT $IsCancelled"};
    q.child_of = "X<Y";
    std::string x = TallyClient::collection_xml("Voucher", {"GUID"}, q);
    EXPECT_NE(x.find("</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">20240401</SVFROMDATE><SVTODATE TYPE=\"Date\">"
                     "20250331</SVTODATE></STATICVARIABLES>"),
              std::string::npos);
    EXPECT_NE(x.find("<TYPE>Voucher</TYPE><CHILDOF>X&lt;Y</CHILDOF><NATIVEMETHOD>GUID</NATIVEMETHOD><FILTERS>ZdrF0,"
                     "ZdrF1</FILTERS></COLLECTION><SYSTEM TYPE=\"Formulae\" NAME=\"ZdrF0\">$AlterID &gt; 120</SYSTEM>"
                     "<SYSTEM TYPE=\"Formulae\" NAME=\"ZdrF1\">NOT $IsCancelled</SYSTEM></TDLMESSAGE>"),
              std::string::npos)
        << x;
    // A fetch name from outside cannot break out of its element.
    std::string y = TallyClient::collection_xml("Voucher", {"GUID", "X</NATIVEMETHOD><Y>"}, {});
    EXPECT_EQ(y.find("<Y>"), std::string::npos);
}

TEST(Requests, FastReportXml) {
    std::string sv = report_static_vars("Co", "2024-04-01", "2024-04-30");
    EXPECT_EQ(sv.find("$$SysName:XML"), std::string::npos);
    EXPECT_NE(sv.find("<SVEXPORTFORMAT>XML (Data Interchange)</SVEXPORTFORMAT>"), std::string::npos);

    std::string x = fast_report_xml(sv);
    // Searching backwards from position 0 can match just at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(x.rfind("<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
                      "<ID>KivoFastVch</ID></HEADER><BODY><DESC><STATICVARIABLES>" + sv +
                          "</STATICVARIABLES><TDL><TDLMESSAGE><REPORT NAME=\"KivoFastVch\"><FORMS>KivoFastForm</FORMS>"
                          "</REPORT><FORM NAME=\"KivoFastForm\"><PARTS>KivoPV</PARTS></FORM><PART NAME=\"KivoPV\">",
                      0),
              0u);
    // Parts must appear in the order V, L, B, K, C, I, A. The closing quote in each key makes the
    // search match a whole name.
    size_t last = 0;
    for (const char* k : {"KivoPV\"", "KivoPL\"", "KivoPB\"", "KivoPK\"", "KivoPC\"", "KivoPI\"", "KivoPA\""}) {
        size_t p = x.find(std::string("<PART NAME=\"") + k);
        ASSERT_NE(p, std::string::npos) << k;
        EXPECT_GT(p, last == 0 ? 0 : last);
        last = p;
    }
    EXPECT_NE(x.find("<PART NAME=\"KivoPK\"><LINES>KivoLK</LINES><REPEAT>KivoLK : CategoryAllocations</REPEAT>"
                     "<SCROLLED>Vertical</SCROLLED></PART>"),
              std::string::npos);
    // Nesting comes from EXPLODE: line K opens part C, and line V below opens both L and I. Line B
    // has no nested part and so no EXPLODE.
    EXPECT_NE(x.find("<LINE NAME=\"KivoLK\"><FIELDS>KivoFK01</FIELDS><EXPLODE>KivoPC</EXPLODE></LINE>"), std::string::npos);
    EXPECT_NE(x.find("<LINE NAME=\"KivoLV\"><FIELDS>KivoFV01,KivoFV02,KivoFV03,KivoFV04,KivoFV05,KivoFV06,KivoFV07,"
                     "KivoFV08,KivoFV09,KivoFV10,KivoFV11</FIELDS><EXPLODE>KivoPL</EXPLODE><EXPLODE>KivoPI</EXPLODE>"
                     "</LINE>"),
              std::string::npos);
    EXPECT_NE(x.find("<LINE NAME=\"KivoLB\"><FIELDS>KivoFB01,KivoFB02,KivoFB03,KivoFB04</FIELDS></LINE>"),
              std::string::npos);
    EXPECT_NE(x.find("<FIELD NAME=\"KivoFK01\"><SET>$Category</SET><XMLTAG>K01</XMLTAG></FIELD>"), std::string::npos);
    // Flags are sent as 1 or 0, not Yes or No; parse_fast relies on that form.
    EXPECT_NE(x.find("<FIELD NAME=\"KivoFV10\"><SET>if $IsCancelled then 1 else 0</SET><XMLTAG>V10</XMLTAG></FIELD>"),
              std::string::npos);
    EXPECT_NE(x.find("<COLLECTION NAME=\"KivoFastColl\"><TYPE>Voucher</TYPE><FETCH>Narration, PartyLedgerName, "
                     "Reference, AllLedgerEntries, AllInventoryEntries</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC>"
                     "</BODY></ENVELOPE>"),
              std::string::npos);
    // A threshold of 0 gives the same request as none, without a filter.
    EXPECT_EQ(fast_report_xml(sv, 0), x);

    // The comparison is strict, so a voucher whose AlterID is exactly 1234 is left out.
    std::string f = fast_report_xml(sv, 1234);
    EXPECT_NE(f.find("</FETCH><FILTER>KivoFastFlt</FILTER></COLLECTION><SYSTEM TYPE=\"Formulae\" NAME=\"KivoFastFlt\">"
                     "$AlterID &gt; 1234</SYSTEM></TDLMESSAGE>"),
              std::string::npos);

    // With a custom table and an empty fetch list, the FETCH element disappears; field expressions
    // are still escaped.
    FastLineTable t = {{'V', "KivoFastColl", {"$A > \"x\" & y"}, ""}};
    std::string e = fast_report_xml(sv, std::nullopt, &t, "R", "");
    EXPECT_NE(e.find("<SET>$A &gt; \"x\" &amp; y</SET>"), std::string::npos);
    EXPECT_NE(e.find("<COLLECTION NAME=\"KivoFastColl\"><TYPE>Voucher</TYPE></COLLECTION>"), std::string::npos);
    EXPECT_EQ(e.find("EXPLODE"), std::string::npos);

    // The index request has three fields on its single line, the count parse_fast_index expects
    // for a row.
    std::string idx = fast_report_xml(sv, std::nullopt, &index_lines(), "KivoVchIndex", "");
    EXPECT_NE(idx.find("<ID>KivoVchIndex</ID>"), std::string::npos);
    EXPECT_NE(idx.find("<FIELDS>KivoFV01,KivoFV02,KivoFV03</FIELDS></LINE>"), std::string::npos);
}
