// Reading workbooks and delimited text into records keyed by field.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "posting/excel_import.hpp"
#include "xlsx_fixture.hpp"

namespace zandrel::excel_import {
namespace {

using testing::is;
using testing::nv;
using testing::row;
using testing::sheet;
using testing::xlsx;

// Gives the text of the EntryError that `f` throws, or "(accepted)" when it returns normally, so a
// missing refusal shows up as a plain text mismatch.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const EntryError& e) {
        return e.what();
    }
    return "(accepted)";
}

Json records(std::string_view name, std::string_view data) {
    Json out = Json::array();
    for (const auto& r : read_table(name, data)) out.push_back(r.to_json());
    return out;
}

const std::string kHeadings = row(is("A1", "Voucher Type") + is("B1", "Party") + is("C1", "Amount"));
const char* const kNoHeading =
    "Heading row not found in the Excel file (Voucher Type, Date, Voucher No, Party, Item ...). "
    "Please use the Kivo AI template.";
const char* const kNotZip =
    "This does not look like an .xlsx file. If it is an old .xls, use 'Save As \xe2\x86\x92 .xlsx' in Excel.";

TEST(Headings, NormalisedAndLookedUp) {
    struct Case {
        Cell in;
        const char* norm;
        const char* field;  // "" when not accepted
    };
    // Dots at the end go but an inner dot stays: "  Ref. ID.. " becomes "ref.id", while "Voucher
    // No." becomes "voucherno". The number 0 and false normalise to the empty text, whereas true
    // and 12.5 keep their text.
    const Case cases[] = {
        {std::string("Voucher No."), "voucherno", "number"},
        {std::string("Sales/Purchase Ledger"), "salespurchaseledger", "item_ledger"},
        {std::string("CGST Amount (\xe2\x82\xb9)"), "cgstamount", "cgst"},
        {std::string("Party A/c Name"), "partyacname", ""},
        {std::string("Date (dd-mm-yyyy)"), "dateddmmyyyy", ""},
        {std::string("Vch Type"), "vchtype", "voucher_type"},
        {std::string("Taxable Value"), "taxablevalue", "amount"},
        {std::string("  Ref. ID.. "), "ref.id", ""},
        {std::string("UTGST"), "utgst", "sgst"},
        {0LL, "", ""},
        {false, "", ""},
        {true, "true", ""},
        {12.5, "12.5", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(cell_text(c.in));
        EXPECT_EQ(norm(c.in), c.norm);
        auto f = field_for_heading(c.norm);
        EXPECT_EQ(f.value_or(""), c.field);
    }
    // Every accepted heading belongs to one field only.
    std::size_t n = 0;
    for (const auto& [field, heads] : heading_aliases()) {
        // The aliases are looked up as stored, without norm(). A heading listed under two fields
        // resolves to one of them and fails under the other.
        for (const auto& h : heads) EXPECT_EQ(field_for_heading(h).value_or(""), field) << h;
        n += heads.size();
    }
    EXPECT_EQ(heading_aliases().size(), 26u);
    EXPECT_GT(n, 26u);
}

// Letters count as digits 1 to 26 in base 26, less one for a zero-based result: AA is 26 + 1 - 1 =
// 26, and XFD is 24 * 676 + 6 * 26 + 4 - 1 = 16383. A reference without a row number, such as "B",
// is accepted.
TEST(Headings, ColumnOfReference) {
    const std::pair<const char*, int> cases[] = {{"A1", 0}, {"Z9", 25}, {"AA1", 26}, {"AZ3", 51}, {"XFD1", 16383}, {"B", 1}};
    for (const auto& [ref, col] : cases) EXPECT_EQ(col_index(ref), col) << ref;
    // XFE is the first column past the end. The long run of A's stands for a number no 64-bit
    // integer can hold, so the limit has to be noticed before the running value overflows.
    for (const char* ref : {"XFE1", "ZZZZ1", "AAAAAAAAAAAAAAAAAAAAAAAAAA1"}) {
        std::string msg = refusal([&] { col_index(ref); });
        EXPECT_NE(msg.find("beyond column XFD"), std::string::npos) << ref << ": " << msg;
    }
    // A reference that does not start with a capital letter is a ReadError, not the refusal with a
    // column message seen above.
    EXPECT_THROW(col_index("1A"), ReadError);
    EXPECT_THROW(col_index("a1"), ReadError);
}

TEST(ReadTable, ChoosesTheReaderByNameAndSignature) {
    const std::string book = xlsx(sheet(kHeadings + row(is("A2", "Sales") + is("B2", "Cash") + nv("C2", "5"))));
    const std::string csv = "Voucher Type,Party,Amount\nSales,Cash,5\n";
    const Json want = Json::parse(R"([{"voucher_type":"Sales","party":"Cash","amount":5,"_row":2}])");
    EXPECT_EQ(records("Book1.XLSX", book), want);
    EXPECT_EQ(records("Book1.xlsm", book), want);
    // The content outranks a .csv name or no name at all: the bytes are a workbook, so they are
    // read as one.
    EXPECT_EQ(records("data.csv", book), want);
    EXPECT_EQ(records("", book), want);
    // CSV values stay text.
    EXPECT_EQ(records("data.csv", csv)[0]["amount"], "5");
    EXPECT_EQ(records("", csv)[0]["amount"], "5");

    EXPECT_EQ(refusal([&] { read_table("Sales.XLS", book); }),
              "Old .xls files do not work - in Excel use 'Save As \xe2\x86\x92 Excel Workbook (.xlsx)'");
    // Content does not rescue an .xlsx name: text under it, or nothing at all, is refused rather
    // than tried as delimited text.
    EXPECT_EQ(refusal([&] { read_table("data.xlsx", csv); }), kNotZip);
    EXPECT_EQ(refusal([&] { read_table("data.xlsx", ""); }), kNotZip);
    EXPECT_EQ(refusal([&] { read_table("x.csv", ""); }), kNoHeading);
    EXPECT_EQ(refusal([&] { read_table("", " \n\n"); }), kNoHeading);
}

TEST(ReadXlsx, CellValues) {
    // Item 1 has two runs and a phonetic text, joined in order: "ri" + "ch " + "ph" gives "rich
    // ph". Item 2 has an empty `t` and still takes an index.
    const std::string sst =
        "<sst xmlns=\"" + testing::kMainNs +
        "\"><si><t>plain</t></si>"
        "<si><r><rPr><b/></rPr><t>ri</t></r><r><t xml:space=\"preserve\">ch </t></r><rPh><t>ph</t></rPh></si>"
        "<si><t/></si></sst>";
    // Whole numbers become integers even when written 12.0, and a `str` cell keeps its leading
    // zeros. A formula yields its stored result, 24, and is not calculated; without one, L1 holds
    // its place as the empty text. N1 has no type and no numeric value, so its text is kept.
    const std::string cells = row(
        "<c r=\"A1\" t=\"s\"><v>0</v></c>"
        "<c r=\"B1\" t=\"s\"><v>1</v></c>"
        "<c r=\"C1\"><v>12</v></c>"
        "<c r=\"D1\"><v>12.0</v></c>"
        "<c r=\"E1\"><v>12.5</v></c>"
        "<c r=\"F1\"><v>45383</v></c>"
        "<c r=\"G1\" t=\"b\"><v>1</v></c>"
        "<c r=\"H1\" t=\"b\"><v>0</v></c>"
        "<c r=\"I1\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"J1\" t=\"str\"><v>007</v></c>"
        "<c r=\"K1\"><f>SUM(C1:D1)</f><v>24</v></c>"
        "<c r=\"L1\"><f>SUM(C1:D1)</f></c>"
        "<c r=\"M1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
        "<c r=\"N1\"><v>abc</v></c>"
        "<c r=\"O1\" t=\"s\"><v>2</v></c>"
        "<c r=\"P1\" t=\"n\"><v>-0.25</v></c>");
    auto rows = read_xlsx(xlsx(sheet(cells), {{"xl/sharedStrings.xml", sst}}));
    ASSERT_EQ(rows.size(), 1u);
    const std::vector<Cell> want = {std::string("plain"), std::string("rich ph"), 12LL, 12LL, 12.5, 45383LL, true,
                                    false, std::string("#N/A"), std::string("007"), 24LL, std::string(""),
                                    std::string("inline"), std::string("abc"), std::string(""), -0.25};
    EXPECT_EQ(rows[0], want);
}

TEST(ReadXlsx, RowsAndColumns) {
    // A gap between columns is the empty text; a row of formatting only is
    // not a row; a later cell of the same column wins; order is the document's.
    const std::string cells = row(nv("A1", "1") + nv("C1", "3")) + "<row r=\"2\"><c r=\"A2\" s=\"3\"/></row>" +
                              row(nv("B3", "1") + nv("B3", "2")) + "<row/>" + row(nv("C5", "9") + nv("A5", "7"));
    // Five `row` elements give three rows, since row 2 holds a cell without a value and `<row/>`
    // holds nothing. In the last one C5 comes before A5, yet the result is 7, blank, 9: the
    // reference places a value, not its order in the XML.
    auto rows = read_xlsx(xlsx(sheet(cells)));
    const std::vector<std::vector<Cell>> want = {
        {1LL, std::string(), 3LL}, {std::string(), 2LL}, {7LL, std::string(), 9LL}};
    EXPECT_EQ(rows, want);
}

TEST(ReadXlsx, FirstSheetPart) {
    const std::string body = sheet(kHeadings + row(is("A2", "Sales") + is("B2", "Cash")));
    const std::string other = sheet(kHeadings + row(is("A2", "Wrong") + is("B2", "Cash")));
    struct Case {
        const char* what;
        std::map<std::string, std::string> parts;
    };
    // The first two follow the relationship target, with or without a leading slash. The last
    // three have no usable relationship (no id, no part, no matching id) and fall back to
    // sheet1.xml, which the loop below fills with the good sheet.
    const Case cases[] = {
        {"absolute target", {{"xl/_rels/workbook.xml.rels", testing::rels_xml("/xl/worksheets/sheet3.xml")},
                             {"xl/worksheets/sheet3.xml", body}, {"xl/worksheets/sheet1.xml", other}}},
        {"relative target", {{"xl/_rels/workbook.xml.rels", testing::rels_xml("worksheets/sheet3.xml")},
                             {"xl/worksheets/sheet3.xml", body}, {"xl/worksheets/sheet1.xml", other}}},
        {"no id", {{"xl/workbook.xml", testing::workbook_xml("")},
                   {"xl/_rels/workbook.xml.rels", testing::rels_xml("worksheets/sheet3.xml")},
                   {"xl/worksheets/sheet3.xml", other}}},
        {"no rels part", {{"xl/_rels/workbook.xml.rels", ""}}},
        {"no matching id", {{"xl/_rels/workbook.xml.rels", testing::rels_xml("worksheets/sheet3.xml", "rId9")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parts = c.parts;
        if (!parts.count("xl/worksheets/sheet1.xml")) parts["xl/worksheets/sheet1.xml"] = body;
        auto recs = read_table("a.xlsx", xlsx("", parts));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(cell_text(*recs[0].get("voucher_type")), "Sales");
    }
    // The target names a part that is absent, and the empty sheet text drops sheet1.xml too. A
    // relationship that matches but leads nowhere is told to the user.
    EXPECT_EQ(refusal([&] {
                  read_table("a.xlsx", xlsx("", {{"xl/_rels/workbook.xml.rels", testing::rels_xml("worksheets/s9.xml")}}));
              }),
              "Could not read the first sheet of the Excel file");
}

TEST(ReadXlsx, NamespacesWhateverTheirPrefix) {
    const std::string ns = testing::kMainNs;
    // Every part written with prefixes of its own choosing; an element of
    // another namespace with a known local name is not part of the sheet, and
    // a declaration ends with the element that made it.
    const std::string book =
        "<x:workbook xmlns:x=\"" + ns +
        "\" xmlns:rel=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
        "<x:sheets><x:sheet name=\"S\" sheetId=\"1\" r:id=\"rId7\" xmlns:r=\"urn:other\" rel:id=\"rId2\"/>"
        "</x:sheets></x:workbook>";
    // rId2 is the id under `rel:`, the prefix bound to the relationships namespace. The
    // familiar-looking `r:id` says rId7 but belongs to "urn:other", so going by prefix would find
    // no match.
    const std::string rels =
        "<p:Relationships xmlns:p=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<p:Relationship Id=\"rId2\" Type=\"x\" Target=\"worksheets/s2.xml\"/></p:Relationships>";
    const std::string sst = "<s:sst xmlns:s=\"" + ns + "\"><s:si><s:t>Sales</s:t></s:si><s:si><t>not</t><s:t>Cash</s:t></s:si></s:sst>";
    // The heading row declares the namespace as its default; the row after it
    // holds a default namespace of its own; the last is prefixed.
    const std::string sheet_xml =
        "<m:worksheet xmlns:m=\"" + ns + "\"><m:sheetData><row xmlns=\"" + ns + "\">" +
        testing::is("A1", "Voucher Type") + testing::is("B1", "Party") +
        "</row><row xmlns=\"urn:other\"><c r=\"A2\" t=\"inlineStr\"><is><t>Journal</t></is></c></row>"
        "<m:row><m:c r=\"A3\" t=\"s\"><m:v>0</m:v></m:c><m:c r=\"B3\" t=\"s\"><m:v>1</m:v></m:c></m:row>"
        "<row><c r=\"A4\"><v>1</v></c></row></m:sheetData></m:worksheet>";
    auto rows = read_xlsx(xlsx("", {{"xl/workbook.xml", book},
                                    {"xl/_rels/workbook.xml.rels", rels},
                                    {"xl/sharedStrings.xml", sst},
                                    {"xl/worksheets/sheet1.xml", ""},
                                    {"xl/worksheets/s2.xml", sheet_xml}}));
    // Two of the four rows remain: the "urn:other" row is foreign, and the last row stands outside
    // the element that declared the default namespace, so it has none.
    const std::vector<std::vector<Cell>> want = {{std::string("Voucher Type"), std::string("Party")},
                                                 {std::string("Sales"), std::string("Cash")}};
    EXPECT_EQ(rows, want);

    // A prefix that nothing declares is a defect of the file, as the parser has it.
    try {
        read_xlsx(xlsx(sheet(row("<q:c r=\"A1\"><v>1</v></q:c>"))));
        ADD_FAILURE() << "an unbound prefix was read";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("not well-formed XML: unbound prefix (line 1)"), std::string::npos)
            << e.what();
    }
}

TEST(ReadXlsx, DefectsOfTheInsideAreNotUserMessages) {
    const std::string ok = sheet(kHeadings);
    EXPECT_THROW(read_table("a.xlsx", xlsx(ok, {{"xl/workbook.xml", ""}})), ReadError);
    EXPECT_THROW(read_table("a.xlsx", xlsx("<worksheet><sheetData>")), ReadError);
    EXPECT_THROW(read_table("a.xlsx", xlsx(sheet(row("<c t=\"s\"><v>0</v></c>")))), ReadError);
    // The fixture adds no shared strings of its own, so index 5 points past the end of an empty
    // list.
    EXPECT_THROW(read_table("a.xlsx", xlsx(sheet(row("<c r=\"A1\" t=\"s\"><v>5</v></c>")))), ReadError);
    EXPECT_THROW(read_table("a.xlsx", xlsx(sheet(row("<c r=\"A1\" t=\"s\"><v>x</v></c>")))), ReadError);
    // This relationship has the id the workbook asks for but no Target. That is an error, unlike a
    // missing id, which falls back to sheet1.xml.
    EXPECT_THROW(read_table("a.xlsx", xlsx(ok, {{"xl/_rels/workbook.xml.rels",
                                                 "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
                                                 "2006/relationships\"><Relationship Id=\"rId1\"/></Relationships>"}})),
                 ReadError);
}

TEST(ReadXlsx, CapsWhatOneUploadMayCost) {
    // A cell beyond the last worksheet column.
    std::string msg = refusal([] { read_table("a.xlsx", xlsx(sheet(kHeadings + row(nv("XFE2", "1"))))); });
    EXPECT_NE(msg.find("XFE2"), std::string::npos) << msg;
    EXPECT_NE(msg.find("beyond column XFD"), std::string::npos) << msg;
    // Column XFD itself is fine and costs one cell, not a row of 16384.
    auto rows = read_xlsx(xlsx(sheet(row(nv("XFD1", "1")))));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 16384u);

    // A part that inflates past the limit: refused while inflating, and
    // the archive itself small.
    ZipWriter w;
    w.add("xl/workbook.xml", testing::workbook_xml());
    w.add("xl/worksheets/sheet1.xml", sheet(kHeadings));
    // Integer division plus one gives one more block of 65536 spaces than fits under kMaxUnpacked,
    // so the part exceeds the limit whatever the remainder.
    w.add_repeated("xl/sharedStrings.xml", "<sst xmlns=\"" + testing::kMainNs + "\">", std::string(1 << 16, ' '),
                   kMaxUnpacked / (1 << 16) + 1, "</sst>");
    std::string bomb = w.finish();
    EXPECT_LT(bomb.size(), 2'000'000u);
    EXPECT_EQ(refusal([&] { read_table("a.xlsx", bomb); }),
              "The Excel file unpacks to more than 300 MB - please send it in smaller parts");

    // Nested entities stay refused by the parser's own guard.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaa\">";
    std::string prev = "a";
    // Each round declares an entity that names the previous one ten times. Starting from ten
    // characters, b expands to 100 and j, the last, to 10^10, while the text itself stays short.
    for (int i = 0; i < 9; ++i) {
        std::string name = std::string(1, static_cast<char>('b' + i));
        laughs += "<!ENTITY " + name + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
        laughs += "\">";
        prev = name;
    }
    laughs += "]><sst xmlns=\"" + testing::kMainNs + "\"><si><t>&" + prev + ";</t></si></sst>";
    EXPECT_THROW(read_table("a.xlsx", xlsx(sheet(kHeadings), {{"xl/sharedStrings.xml", laughs}})), ReadError);
}

TEST(ReadTable, HeadingRowAndRecords) {
    // Title lines above, a row that is not a heading (no party, no type), a
    // blank data row that keeps the numbering, rightmost non-blank of two
    // columns of one field, unrecognised and unheaded columns ignored, text
    // kept as typed.
    const std::string csv =
        "Sales Register\n"
        "Date,Item,Qty\n"
        "Vch Type,Party,Customer,Party A/c Name,Narration,Qty\n"
        "Sales,ABC,,x, two  spaces ,1,extra\n"
        ",  ,,y,,\n"
        "Sales,ABC,XYZ,,,2\n"
        "\n"
        "Vch Type,Party,Customer\n";
    const Json want = Json::parse(R"([
        {"voucher_type":"Sales","party":"ABC","narration":" two  spaces ","qty":"1","_row":4},
        {"voucher_type":"Sales","party":"XYZ","qty":"2","_row":6},
        {"voucher_type":"Vch Type","party":"Customer","_row":8}])");
    EXPECT_EQ(records("r.csv", csv), want);

    // The heading may stand in row 15 but not in row 16 (counting blank lines).
    std::string pad15(14, '\n'), pad16(15, '\n');
    EXPECT_EQ(records("r.csv", pad15 + "Type,Party\nSales,A\n")[0]["_row"], 16);
    EXPECT_EQ(refusal([&] { read_table("r.csv", pad16 + "Type,Party\nSales,A\n"); }), kNoHeading);

    // In a workbook, rows without stored values are not counted.
    auto recs = read_table("a.xlsx", xlsx(sheet("<row r=\"1\"><c r=\"A1\" s=\"1\"/></row>" + kHeadings +
                                                 row(is("A3", "Sales") + is("B3", "Cash")))));
    ASSERT_EQ(recs.size(), 1u);
    // The row with formatting alone is skipped, so the heading counts as row 1 and the data as 2,
    // although its cells say A3 and B3.
    EXPECT_EQ(recs[0].row, 2);

    // One of the two key columns is enough for a row to pass as the heading row; the missing one
    // is then named. "Date,Item,Qty" above has neither and was passed over.
    EXPECT_EQ(refusal([] { read_table("r.csv", "Party,Amount\nA,1\n"); }),
              "These columns were not found in the Excel file: voucher_type");
    EXPECT_EQ(refusal([] { read_table("r.csv", "Type,Amount\nSales,1\n"); }),
              "These columns were not found in the Excel file: party");
    EXPECT_TRUE(read_table("r.csv", "Type,Party\n").empty());
}

TEST(ReadCsv, Dialects) {
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::vector<std::string>> rows;
    };
    // The delimiter and the quote character are worked out from the data: semicolons win over the
    // decimal commas in "1,5", and single quotes can enclose a field. A blank line stays as an
    // empty row. Bytes that are not UTF-8 are read as Windows-1252 and come out as UTF-8.
    const Case cases[] = {
        {"comma with quotes", "a,\"b,c\",\"say \"\"hi\"\"\"\n1,2,3\n", {{"a", "b,c", "say \"hi\""}, {"1", "2", "3"}}},
        {"semicolon with decimal commas", "Type;Party;Amount\nSales;A;1,5\nSales;B;2,25\n",
         {{"Type", "Party", "Amount"}, {"Sales", "A", "1,5"}, {"Sales", "B", "2,25"}}},
        {"tab", "Type\tParty\nSales\tA, B and Co\n", {{"Type", "Party"}, {"Sales", "A, B and Co"}}},
        {"byte-order mark", "\xEF\xBB\xBFType,Party\r\nSales,A\r\n", {{"Type", "Party"}, {"Sales", "A"}}},
        {"blank line and quoted line break", "a,b\n\n\"x\ny\",z", {{"a", "b"}, {}, {"x\ny", "z"}}},
        {"space after delimiter", "a, b, \"c, d\"\n1, 2, 3\n", {{"a", "b", "c, d"}, {"1", "2", "3"}}},
        {"single quotes", "'a;b','c'\n'd','e'\n", {{"a;b", "c"}, {"d", "e"}}},
        {"Windows-1252", "Type,Party\nSales,Caf\xE9 \x80\n", {{"Type", "Party"}, {"Sales", "Caf\xC3\xA9 \xE2\x82\xAC"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_csv(c.data), c.rows);
    }
    // Only the first 4000 characters decide: semicolons after them do not.
    std::string many;
    while (many.size() < 4100) many += "a,b\n";
    // The loop stops at 1025 lines of 4 bytes, 4100 in all, so this line starts past the sample.
    // The comma stays the delimiter, and the line comes back as one field.
    many += "x;y;z;w\n";
    EXPECT_EQ(read_csv(many).back(), std::vector<std::string>{"x;y;z;w"});

    try {
        read_csv("Type Party\nSales A\n");
        ADD_FAILURE() << "a single column was read";
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "Could not determine delimiter");
    }
    // Byte 0x81 cannot start a UTF-8 character and has no meaning in Windows-1252, so neither
    // decoding can take it; the wording of the refusal is left open.
    EXPECT_NE(refusal([] { read_csv("a,b\n\x81\n"); }), "(accepted)");
}

}  // namespace
}  // namespace zandrel::excel_import
