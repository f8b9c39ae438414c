/*
 * Builds a one-sheet Excel workbook in memory and returns its bytes as a string. Data flows one
 * way: template_workbook fills rows of cells, write_workbook turns them into sheet XML and adds
 * the fixed parts a workbook needs, and zip_parts packs everything into an archive. No state is
 * kept between calls. The fixed parts and the sheet depend on each other: the style number on
 * heading cells points into the styles part, and part names must agree with the relationship and
 * content type entries.
 */
#include "posting/xlsx_writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <variant>

#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::excel_import {

namespace {

// Turns a column index from 0 into its letters: 0 is A, 25 is Z, 26 is AA. The letters have no
// zero digit, hence the n - 1 in both steps. For 27, n is 28: 27 % 26 = 1 gives B, then n becomes
// 27 / 26 = 1 and gives A in front, so AB.
std::string column_letters(std::size_t col) {
    std::string s;
    for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

}  // namespace

std::string zip_parts(const std::vector<std::pair<std::string, std::string>>& parts) {
    ZipWriter w;
    for (const auto& [name, bytes] : parts) w.add(name, bytes);
    return w.finish();
}

// Writes sheetViews, cols and sheetData in that order, which the worksheet schema requires. The
// first row is taken as the headings: it is frozen and bold. Rows may differ in length, and empty
// `widths` leaves the columns at their default width.
std::string sheet_xml(const std::vector<std::vector<Cell>>& rows, const std::vector<double>& widths) {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    // Freezes row 1, so scrolling starts at A2. Without rows there is no heading to freeze.
    if (!rows.empty()) x += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                            "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>";
    if (!widths.empty()) {
        x += "<cols>";
        for (std::size_t i = 0; i < widths.size(); ++i) {
            std::string n = std::to_string(i + 1);
            // Columns count from 1 here, so widths[0] gives min and max 1. Setting both to the
            // same number applies the width to that one column.
            x += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + util::shortest(widths[i]) +
                 "\" customWidth=\"1\"/>";
        }
        x += "</cols>";
    }
    x += "<sheetData>";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string rn = std::to_string(r + 1);
        x += "<row r=\"" + rn + "\">";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const Cell& v = rows[r][c];
            // Index 27 in the third row gives AB3.
            std::string ref = column_letters(c) + rn;
            // Style 1 is the second entry of cellXfs in the styles part, the one with the bold
            // font. Cells without the attribute use entry 0.
            std::string style = r == 0 ? " s=\"1\"" : "";
            if (const auto* s = std::get_if<std::string>(&v)) {
                // An empty text writes no cell at all. The cells after it keep their places,
                // because each carries its own reference.
                if (s->empty()) continue;
                // The text sits in the cell itself, so the workbook needs no shared strings part.
                // xml:space keeps leading and trailing blanks, and the escaping keeps a "&" or "<"
                // in a name from breaking the XML.
                x += "<c r=\"" + ref + "\"" + style + " t=\"inlineStr\"><is><t xml:space=\"preserve\">" +
                     util::html_escape(*s) + "</t></is></c>";
            } else if (const auto* b = std::get_if<bool>(&v)) {
                x += "<c r=\"" + ref + "\"" + style + " t=\"b\"><v>" + (*b ? "1" : "0") + "</v></c>";
            } else {
                // A cell without a type is read as a number. If Cell gains an alternative that is
                // not numeric, it needs a branch of its own above.
                x += "<c r=\"" + ref + "\"" + style + "><v>" + cell_text(v) + "</v></c>";
            }
        }
        x += "</row>";
    }
    x += "</sheetData></worksheet>";
    return x;
}

// The parts refer to each other by name and id: the sheet entry's rId1 leads through
// workbook.xml.rels to worksheets/sheet1.xml, and the content types list that path again. To
// rename or add a part, change all of these together, or Excel will report the file as damaged.
std::string write_workbook(const std::vector<std::vector<Cell>>& rows, const std::vector<double>& widths) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    return zip_parts({
        {"[Content_Types].xml",
         head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                "<Override PartName=\"/xl/workbook.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                "<Override PartName=\"/xl/styles.xml\" "
                "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
                "</Types>"},
        {"_rels/.rels",
         head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                "Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml",
         head + "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                "<sheets><sheet name=\"Vouchers\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                "Target=\"worksheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId2\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                "Target=\"styles.xml\"/></Relationships>"},
        {"xl/styles.xml",
         head + "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
                "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
                "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
                "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
                "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
                "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs>"
                "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
                "</styleSheet>"},
        {"xl/worksheets/sheet1.xml", sheet_xml(rows, widths)},
    });
}

}  // namespace zandrel::excel_import

namespace zandrel::excel_import {

// The example rows in template_workbook are filled by position, so moving or adding a heading
// means moving their cells too. The 26 headings take columns A to Z.
const std::vector<std::string> kTemplateHeadings = {
    "Voucher Type", "Date",        "Voucher No",   "Party Name", "Item Name",        "Qty",
    "Unit",         "Rate",        "Amount",       "Sales/Purchase Ledger", "Godown", "Batch",
    "CGST Ledger",  "CGST",        "SGST Ledger",  "SGST",       "IGST Ledger",      "IGST",
    "Other Ledger", "Other Amount", "Round Off Ledger", "Round Off", "Narration",    "Reference",
    "Bill Total",   "Ref ID",
};

std::string template_workbook() {
    // Makes the std::string explicitly, since a bare character pointer can also convert to bool
    // and might choose the wrong alternative of Cell.
    auto t = [](const char* s) { return Cell(std::string(s)); };
    // An empty text, which sheet_xml leaves out, so it just holds a column's place.
    const Cell none = std::string();
    std::vector<std::vector<Cell>> rows;
    rows.emplace_back();
    for (const auto& h : kTemplateHeadings) rows[0].push_back(h);
    // A sales invoice of two items with CGST and SGST, and a purchase bill of
    // one item with IGST, freight and round-off.
    rows.push_back({t("Sales"), t("01-04-2025"), t("S-101"), t("Cash"), t("LED Bulb 9W"), Cell(10LL), t("Nos"),
                    Cell(65LL), Cell(650LL), t("Sales - GST 18%"), none, none, t("Output CGST"), Cell(58.5),
                    t("Output SGST"), Cell(58.5), none, none, none, none, none, none, t("Counter sale"), none,
                    Cell(1593LL), none});
    // The second item repeats type, date, number and party, while the bill total stands on the
    // first row alone. The figures agree: 650 + 700 = 1350 of goods, 58.5 + 63 = 121.5 for each of
    // CGST and SGST, 1593 in all. The row stops after SGST, as trailing cells can be left off.
    rows.push_back({t("Sales"), t("01-04-2025"), t("S-101"), t("Cash"), t("Switch 6A"), Cell(20LL), t("Nos"),
                    Cell(35LL), Cell(700LL), t("Sales - GST 18%"), none, none, t("Output CGST"), Cell(63LL),
                    t("Output SGST"), Cell(63LL)});
    // These figures add up too: 5 x 1450 = 7250, IGST at 18% is 1305, and freight of 200.4 less a
    // round-off of 0.4 brings the bill to 8755.
    rows.push_back({t("Purchase"), t("02-04-2025"), t("PB-778"), t("Sharma Traders"), t("Ceiling Fan 1200mm"),
                    Cell(5LL), t("Nos"), Cell(1450LL), Cell(7250LL), t("Purchase - GST 18%"), none, none, none, none,
                    none, none, t("Input IGST"), Cell(1305LL), t("Freight Inward"), Cell(200.4), t("Round Off"),
                    Cell(-0.4), t("Bill PB-778"), t("PO-12"), Cell(8755LL), none});
    std::vector<double> widths;
    // Four characters wider than the heading and never under 10: "Qty" gets 10 and "Sales/Purchase
    // Ledger", with 21 characters, gets 25. The explicit <double> is needed because the two
    // arguments have different types.
    for (const auto& h : kTemplateHeadings) widths.push_back(std::max<double>(10, h.size() + 4));
    return write_workbook(rows, widths);
}

}  // namespace zandrel::excel_import
