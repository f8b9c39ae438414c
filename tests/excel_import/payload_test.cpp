// Records grouped into the vouchers of a posting payload.
#include <gtest/gtest.h>

#include <functional>

#include "posting/excel_import.hpp"
#include "xlsx_fixture.hpp"

namespace zandrel::excel_import {
namespace {

// Gives the message of an EntryError, or "(accepted)" when f returns normally, so an EXPECT_EQ
// against a message also fails if nothing was refused. An exception of another type is not caught
// here and fails the test itself.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const EntryError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Sets just the fields listed, so a test can leave a column out altogether, which is a different
// input from giving it an empty text. The row number is what later shows up in the "row 5-8"
// labels.
Record rec(int row, std::initializer_list<std::pair<const char*, Cell>> fields) {
    Record r;
    r.row = row;
    for (const auto& [k, v] : fields) r.set(k, v);
    return r;
}

// Builds the std::string explicitly so that the cell holds text even when it looks like a number;
// the date cases depend on telling the text "45383" from the number 45383.
Cell s(const char* t) { return std::string(t); }

Json payload_of(const std::vector<Record>& rows) { return rows_to_payload(rows, "Excel: t.xlsx"); }

// A number counts as a date serial only strictly between 20000 and 80000. So 20000 and 80000 come
// back as plain digits, while 20000.5 is just inside and gives 1954-10-03. The fraction is the
// time of day and is dropped, not rounded: 45383.9 is still 2024-04-01. Text is trimmed but never
// read as a serial.
TEST(ExcelValues, Dates) {
    const std::pair<Cell, const char*> cases[] = {
        {45383LL, "2024-04-01"}, {45383.75, "2024-04-01"}, {45383.9, "2024-04-01"}, {20001LL, "1954-10-04"},
        {79999LL, "2119-01-10"}, {20000LL, "20000"},        {80000LL, "80000"},     {20000.5, "1954-10-03"},
        {s("45383"), "45383"},   {s(" 01-04-24 "), "01-04-24"}, {s(""), ""},       {12.5, "12.5"},
        {true, "True"},
    };
    // The streamed cell text tells which entry failed, since the loop has no other label.
    for (const auto& [in, want] : cases) EXPECT_EQ(cell_date_text(in), want) << cell_text(in);
}

TEST(ExcelValues, Numbers) {
    // Commas may stand in any grouping, as in "1,23,456.50" for 123456.5, and a leading rupee sign
    // goes with or without a space after it. A sign, a bare leading or trailing point and an
    // exponent are read too.
    const std::pair<Cell, double> good[] = {
        {s("1,23,456.50"), 123456.5}, {s("\xe2\x82\xb9 1,200"), 1200}, {s("\xe2\x82\xb9""500"), 500}, {s("-45"), -45},
        {s(" 12 "), 12},              {s("+.5"), 0.5},          {s("1e3"), 1000}, {7LL, 7}, {2.25, 2.25}, {s("5."), 5},
    };
    for (const auto& [in, want] : good) EXPECT_EQ(cell_number(&in), want) << cell_text(in);
    // Nothing is half read: brackets for a negative, a unit after the digits, or a comma or rupee
    // sign with no digits refuse the whole cell. So do "inf", "nan" and "1_000", which some number
    // parsers would take. The message quotes the cell as it was written.
    for (const char* bad : {"(500)", "Rs 500", "12 kg", ",", "\xe2\x82\xb9", "1e", "inf", "nan", "1_000", "--1"}) {
        Cell c = s(bad);
        EXPECT_EQ(refusal([&] { cell_number(&c); }), std::string("'") + bad + "' is not a number");
    }
    // A boolean is refused instead of counting as 1, and the message shows it as 'True'.
    Cell t = true;
    EXPECT_EQ(refusal([&] { cell_number(&t); }), "'True' is not a number");
    // An empty text and a null cell pointer both mean that no number was given; neither is an
    // error.
    Cell empty = s("");
    EXPECT_FALSE(cell_number(&empty));
    EXPECT_FALSE(cell_number(nullptr));
}

// Rows share a voucher when type, number, date and party agree, with case ignored in type and
// party, and spaces around the type too. Row 6 therefore joins row 5, its serial 45383.5 being the
// same day. The number is compared as text, so "07" stays apart from "7". Rows without a number
// never merge, even when identical like 10 and 11.
TEST(RowsToPayload, GroupingAndLabels) {
    std::vector<Record> rows = {
        rec(5, {{"voucher_type", s("Sales")}, {"number", s("7")}, {"date", 45383LL}, {"party", s("ABC Traders")},
                {"item", s("Bolt")}, {"qty", s("2")}, {"rate", s("10")}}),
        rec(6, {{"voucher_type", s(" sales ")}, {"number", s("7")}, {"date", 45383.5}, {"party", s("abc traders")},
                {"item", s("Nut")}, {"amount", s("5")}}),
        rec(7, {{"voucher_type", s("Sales")}, {"number", s("07")}, {"date", 45383LL}, {"party", s("ABC Traders")},
                {"item", s("Nut")}, {"amount", s("1")}}),
        rec(8, {{"voucher_type", s("Sales")}, {"number", s("7")}, {"date", 45383LL}, {"party", s("ABC Traders")},
                {"item", s("Bolt")}, {"amount", s("3")}}),
        rec(9, {{"voucher_type", s("Sales")}, {"number", s("7")}, {"party", s("ABC Traders")}, {"item", s("Bolt")},
                {"amount", s("4")}}),
        rec(10, {{"voucher_type", s("Sales")}, {"date", 45383LL}, {"party", s("ABC Traders")}, {"item", s("Bolt")},
                 {"amount", s("4")}}),
        rec(11, {{"voucher_type", s("Sales")}, {"date", 45383LL}, {"party", s("ABC Traders")}, {"item", s("Bolt")},
                 {"amount", s("4")}}),
        rec(12, {{"voucher_type", s("Sales")}, {"number", s("7")}, {"date", s("01-04-2024")},
                 {"party", s("ABC Traders")}, {"item", s("Bolt")}, {"amount", s("4")}}),
    };
    Json p = payload_of(rows);
    struct Want {
        const char* rows;
        Json number;
        Json ref_id;
        std::size_t items;
    };
    // Row 8 joins rows 5 and 6 although row 7 lies between them, so "row 5-8" gives the first and
    // last row of a voucher and not a solid block. Row 12 is a voucher of its own because its date
    // is written differently, yet its reference equals the first one's: grouping goes by the date
    // text, the reference by the day it means.
    const Want want[] = {
        {"row 5-8", "7", "XL/Sales/7/2024-04-01", 3}, {"row 7", "07", "XL/Sales/07/2024-04-01", 1},
        {"row 9", "7", "XL/Sales/7/", 1},              {"row 10", nullptr, nullptr, 1},
        {"row 11", nullptr, nullptr, 1},               {"row 12", "7", "XL/Sales/7/2024-04-01", 1},
    };
    // ASSERT and not EXPECT, so that the loop below does not index past the end of a shorter list.
    ASSERT_EQ(p["vouchers"].size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const Json& v = p["vouchers"][i];
        SCOPED_TRACE(want[i].rows);
        EXPECT_EQ(v["_excel_rows"], want[i].rows);
        // Read with a null default because a voucher without a number may lack the key.
        EXPECT_EQ(v.value("number", Json()), want[i].number);
        EXPECT_EQ(v["ref_id"], want[i].ref_id);
        EXPECT_EQ(v["items"].size(), want[i].items);
    }
    // The first row's spelling, the rows in file order.
    EXPECT_EQ(p["vouchers"][0]["party"], "ABC Traders");
    // Items keep the order of their rows: Bolt from row 5, Nut from row 6, then Bolt from row 8,
    // which is not merged with the first.
    EXPECT_EQ(p["vouchers"][0]["items"][1]["item"], "Nut");
    // A missing date becomes an empty text, which is also why that voucher's reference ends in a
    // slash.
    EXPECT_EQ(p["vouchers"][2]["date"], "");
}

// The made-up reference of a row with a number comes from what the row
// means: a predefined type in Tally's spelling and the date as YYYY-MM-DD,
// however the sheet writes them. The written form rides along when it
// differs, for a voucher a sheet posted under it before.
TEST(RowsToPayload, MadeUpReferenceIsTheSameHoweverTheSheetWritesTypeAndDate) {
    // A null in written means that the voucher carries no _ref_written, because the reference
    // built from the sheet's own spelling would be the same.
    struct Case {
        const char* type;
        Cell date;
        const char* ref;
        Json written;
    };
    // The serial 45824 has no written form of its own, as it already turns into 2025-06-16 before
    // any reference is built. A difference in one part is enough for one: "CREDIT NOTE" brings it
    // with a date that needed no change, 16-06-2025 with a type that needed none.
    const Case cases[] = {
        {"Sales", s("2025-06-16"), "XL/Sales/XL-9/2025-06-16", nullptr},
        {"Sales", 45824LL, "XL/Sales/XL-9/2025-06-16", nullptr},
        {"Sales", s("16-06-2025"), "XL/Sales/XL-9/2025-06-16", "XL/Sales/XL-9/16-06-2025"},
        {"Sales", s("16/06/2025"), "XL/Sales/XL-9/2025-06-16", "XL/Sales/XL-9/16/06/2025"},
        {"sales", s("16.06.2025"), "XL/Sales/XL-9/2025-06-16", "XL/sales/XL-9/16.06.2025"},
        {"CREDIT NOTE", s("2025-06-16"), "XL/Credit Note/XL-9/2025-06-16", "XL/CREDIT NOTE/XL-9/2025-06-16"},
        // A type of the company's own and a date the check will refuse stay as written.
        {"Cash sales", s("2025-06-16"), "XL/Cash sales/XL-9/2025-06-16", nullptr},
        {"Sales", s("16th June"), "XL/Sales/XL-9/16th June", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        Json p = payload_of({rec(2, {{"voucher_type", s(c.type)}, {"number", s("XL-9")}, {"date", c.date},
                                     {"party", s("Sharma Electricals")}, {"item", s("MCB")}, {"amount", s("5")}})});
        EXPECT_EQ(p["vouchers"][0]["ref_id"], c.ref);
        EXPECT_EQ(p["vouchers"][0].value("_ref_written", Json()), c.written);
    }
}

// Three rows make one voucher: the number 1001 matches the text "1001", and " Steel Co " matches
// "steel co" once trimmed and compared without case. Party, item and unit lose their outer spaces,
// while the narration and a ref_id given by the sheet are kept exactly as typed.
TEST(RowsToPayload, VoucherShapeAndKeyOrder) {
    std::vector<Record> rows = {
        rec(2, {{"voucher_type", s("Purchase")}, {"number", 1001LL}, {"date", s("01-04-2024")},
                {"party", s(" Steel Co ")}, {"narration", s(" as typed ")}, {"reference", s("PO 9")},
                {"total", s("1,180")}, {"item_ledger", s("Purchase GST 18%")}, {"item", s(" Steel Rod ")},
                {"qty", s("10")}, {"rate", 100LL}, {"unit", s(" Kg ")}, {"cgst", 45LL}, {"sgst", 45LL},
                {"ref_id", s(" my id ")}}),
        rec(3, {{"voucher_type", s("Purchase")}, {"number", s("1001")}, {"date", s("01-04-2024")},
                {"party", s("steel co")}, {"item", s("Bolt")}, {"amount", s("100")}, {"godown", s("Main")},
                {"batch", s("B1")}, {"item_ledger", s("Purchase 5%")}, {"cgst", s("45")}, {"cgst_ledger", s("Input CGST")},
                {"other", s("10")}, {"other_ledger", s("Freight")}, {"round", s("-0.004")}}),
        rec(4, {{"voucher_type", s("Purchase")}, {"number", s("1001")}, {"date", s("01-04-2024")},
                {"party", s("Steel Co")}, {"amount", s("999")}, {"round", s("0.004")}}),
    };
    // Voucher fields such as item_ledger come from the first row, while each item keeps its own
    // row's ledger. The two CGST amounts of 45 stay separate lines because their ledgers differ.
    // Row 4 has no item, so its 999 is not used in a voucher that has items, and its round-off of
    // 0.004 cancels row 3's -0.004, leaving no line.
    const Json want = Json::parse(R"({"source":"Excel: t.xlsx","vouchers":[{
        "type":"Purchase","date":"01-04-2024","party":"Steel Co","narration":" as typed ","reference":"PO 9",
        "_excel_rows":"row 2-4","number":"1001","ref_id":" my id ","total":1180.0,
        "items":[
          {"item":"Steel Rod","qty":10.0,"rate":100.0,"amount":null,"unit":"Kg","godown":"","batch":"","ledger":"Purchase GST 18%"},
          {"item":"Bolt","qty":null,"rate":null,"amount":100.0,"unit":"","godown":"Main","batch":"B1","ledger":"Purchase 5%"}],
        "item_ledger":"Purchase GST 18%",
        "lines":[{"ledger":"CGST","amount":45.0},{"ledger":"Input CGST","amount":45.0},
                 {"ledger":"SGST","amount":45.0},{"ledger":"Freight","amount":10.0}]}]})");
    Json got = payload_of(rows);
    // Compares the dumped text and not the values, so that the order of the keys is checked as
    // well.
    EXPECT_EQ(util::dump(got), util::dump(want));
}

// A fault inside one voucher is reported in its _error, and the payload is still returned. The
// message starts with the voucher's whole row span, so a charge at fault in row 3 is reported as
// "row 2-3".
TEST(RowsToPayload, AmountsTaxesAndVoucherErrors) {
    struct Case {
        const char* what;
        std::vector<Record> rows;
        const char* error;  // "" when none
        const char* lines;  // JSON, or "absent"
        // Whether the voucher has an "items" key at all; it is left out, not empty, when there are
        // no items or when building them failed.
        bool items;
    };
    // Without items, the amounts become a first line under the sales or purchase ledger, and a
    // missing ledger name gives an error but keeps the lines. Charges are summed per ledger, so 9
    // and 9 make one CGST line of 18. Ties go to the even cent: 100.125 gives 100.12 and 0.375
    // gives 0.38. 2.675 gives 2.67 because its binary value lies just below the tie. A charge that
    // comes to zero gets no line and needs no ledger name.
    const Case cases[] = {
        {"amounts only, with a ledger",
         {rec(2, {{"voucher_type", s("Sales")}, {"party", s("A")}, {"amount", s("100.125")},
                  {"item_ledger", s("Sales 18%")}, {"igst", s("18")}})},
         "",
         R"([{"ledger":"Sales 18%","amount":100.12},{"ledger":"IGST","amount":18.0}])",
         false},
        {"amounts only, no ledger",
         {rec(2, {{"voucher_type", s("Sales")}, {"party", s("A")}, {"amount", s("50")}, {"cgst", s("4.5")}})},
         "row 2: No item - please fill the 'Sales/Purchase Ledger' column",
         R"([{"ledger":"","amount":50.0},{"ledger":"CGST","amount":4.5}])",
         false},
        {"taxes only",
         {rec(3, {{"voucher_type", s("Sales")}, {"number", s("2")}, {"party", s("A")}, {"cgst", s("9")}}),
          rec(4, {{"voucher_type", s("Sales")}, {"number", s("2")}, {"party", s("A")}, {"cgst", s("9")}})},
         "row 3-4: no item and no amount",
         R"([{"ledger":"CGST","amount":18.0}])",
         false},
        {"charge without a ledger",
         {rec(2, {{"voucher_type", s("Sales")}, {"number", s("1")}, {"party", s("A")}, {"item", s("Bolt")},
                  {"amount", s("10")}}),
          rec(3, {{"voucher_type", s("Sales")}, {"number", s("1")}, {"party", s("A")}, {"other", s("5")}})},
         "row 2-3: 'other' has an amount but no ledger name", "absent", false},
        {"item quantity not a number",
         {rec(2, {{"voucher_type", s("Sales")}, {"party", s("A")}, {"item", s("Bolt")}, {"qty", s("12 kg")}})},
         "row 2: '12 kg' is not a number", "absent", false},
        {"tax not a number",
         {rec(2, {{"voucher_type", s("Sales")}, {"party", s("A")}, {"item", s("Bolt")}, {"amount", s("1")},
                  {"sgst", s("(9)")}})},
         "row 2: '(9)' is not a number", "absent", false},
        {"round-off that cancels, zero charges skipped",
         {rec(2, {{"voucher_type", s("Sales")}, {"number", s("1")}, {"party", s("A")}, {"item", s("Bolt")},
                  {"amount", s("10")}, {"round", s("0.004")}, {"other", s("0")}}),
          rec(3, {{"voucher_type", s("Sales")}, {"number", s("1")}, {"party", s("A")}, {"round", s("-0.004")}})},
         "", "[]", true},
        {"a single tiny round-off, money rounded half to even",
         {rec(2, {{"voucher_type", s("Sales")}, {"party", s("A")}, {"item", s("Bolt")}, {"amount", s("10")},
                  {"round", s("0.004")}, {"cgst", s("0.125")}, {"sgst", s("0.375")}, {"igst", s("2.675")}})},
         "", R"([{"ledger":"CGST","amount":0.12},{"ledger":"SGST","amount":0.38},{"ledger":"IGST","amount":2.67}])",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json v = payload_of(c.rows)["vouchers"][0];
        EXPECT_EQ(v.value("_error", ""), c.error);
        // Goes by the lines expected and not by the error, since a voucher can carry both.
        // "absent" differs from "[]": a number that can't be read or a charge with no ledger
        // leaves out lines and item_ledger, while a good voucher without charges has an empty
        // list.
        if (std::string(c.lines) == "absent") {
            EXPECT_FALSE(v.contains("lines"));
            EXPECT_FALSE(v.contains("item_ledger"));
        } else {
            EXPECT_EQ(v["lines"], Json::parse(c.lines));
        }
        EXPECT_EQ(v.contains("items"), c.items);
    }
}

// Unlike a bad quantity or tax, a total that is not a number refuses the whole payload, and its
// message carries no row label.
TEST(RowsToPayload, WholeFileFailures) {
    EXPECT_EQ(refusal([] { payload_of({}); }), "No data rows found in the Excel file");
    EXPECT_EQ(refusal([] {
                  payload_of({rec(2, {{"voucher_type", s("Sales")}, {"party", s("A")}, {"item", s("X")},
                                      {"amount", s("1")}, {"total", s("abc")}})});
              }),
              "'abc' is not a number");
    // More vouchers than the pipeline takes at once are refused before they
    // are built; as many as it takes are fine.
    std::vector<Record> rows;
    // These rows have no number, so each becomes its own voucher although they are all alike; 2000
    // rows make exactly 2000 vouchers.
    for (int i = 0; i < 2000; ++i) rows.push_back(rec(i + 2, {{"party", s("A")}, {"amount", s("1")}}));
    EXPECT_EQ(payload_of(rows)["vouchers"].size(), 2000u);
    rows.push_back(rec(9999, {{"party", s("A")}, {"amount", s("1")}}));
    EXPECT_EQ(refusal([&] { payload_of(rows); }), "Not more than 2000 records at a time - please send in smaller parts");

    // Straight from a file: refused while reading, before any payload.
    std::string csv = "Type,Party,Voucher No,Amount\n";
    // The numbers N0 to N2000 are all different, which makes 2001 vouchers, one over the limit.
    for (int i = 0; i < 2001; ++i) csv += "Sales,A,N" + std::to_string(i) + ",1\n";
    EXPECT_EQ(refusal([&] { excel_to_payload("a.csv", csv); }),
              "Not more than 2000 records at a time - please send in smaller parts");
    csv = "Type,Party,Voucher No,Amount\n";
    // The <= writes kMaxRows + 1 data rows. They all belong to voucher 1, so the limit on vouchers
    // is not reached and only the limit on rows can refuse the file.
    for (std::size_t i = 0; i <= kMaxRows; ++i) csv += "Sales,A,1,1\n";
    EXPECT_EQ(refusal([&] { excel_to_payload("a.csv", csv); }),
              "The Excel file has more than 1,00,000 data rows - please send it in smaller parts");
}

// The title in row 1 is passed over and the column names are found in row 2. The label "row 3"
// shows that rows are counted as in the sheet, not from the first data row.
TEST(ExcelToPayload, FromAWorkbook) {
    using testing::is;
    using testing::nv;
    using testing::row;
    const std::string book = testing::xlsx(testing::sheet(
        row(is("A1", "Kivo import")) +
        row(is("A2", "Voucher Type") + is("B2", "Date") + is("C2", "Voucher No") + is("D2", "Party Name") +
            is("E2", "Item") + is("F2", "Qty") + is("G2", "Rate") + is("H2", "Sales Ledger")) +
        row(is("A3", "Sales") + nv("B3", "45383") + nv("C3", "1") + is("D3", "Cash") + is("E3", "Bolt") +
            nv("F3", "2") + nv("G3", "12.5") + is("H3", "Sales GST 18%"))));
    Json p = excel_to_payload("april.xlsx", book);
    EXPECT_EQ(p["source"], "Excel: april.xlsx");
    const Json& v = p["vouchers"][0];
    EXPECT_EQ(v["date"], "2024-04-01");
    // The numeric cell 1 becomes the text "1" with no decimals, and the reference below is built
    // from that form.
    EXPECT_EQ(v["number"], "1");
    EXPECT_EQ(v["ref_id"], "XL/Sales/1/2024-04-01");
    EXPECT_EQ(v["_excel_rows"], "row 3");
    EXPECT_EQ(v["items"][0]["rate"], 12.5);
    // An empty file name is accepted: the content is still read as comma-separated text, and the
    // source label simply ends after its prefix.
    EXPECT_EQ(excel_to_payload("", "Type,Party,Amount,Ledger\nSales,Cash,5,Sales\n")["source"], "Excel: ");
}

}  // namespace
}  // namespace zandrel::excel_import
