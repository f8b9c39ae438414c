#pragma once
// Small workbooks built by the tests: a sheet's XML around a few rows, the
// usual parts around it, and any part replaced or left out.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "posting/xlsx_writer.hpp"

namespace zandrel::testing {

inline const std::string kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// <worksheet><sheetData>rows</sheetData></worksheet> in the main namespace.
inline std::string sheet(const std::string& rows) {
    return "<worksheet xmlns=\"" + kMainNs + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

inline std::string workbook_xml(const std::string& sheet_attrs = "r:id=\"rId1\"") {
    return "<workbook xmlns=\"" + kMainNs +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<sheets><sheet name=\"S\" sheetId=\"1\" " +
           sheet_attrs + "/></sheets></workbook>";
}

inline std::string rels_xml(const std::string& target, const std::string& id = "rId1") {
    return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
           "<Relationship Id=\"" +
           id + "\" Type=\"x\" Target=\"" + target + "\"/></Relationships>";
}

inline std::string shared_strings(const std::vector<std::string>& items) {
    std::string x = "<sst xmlns=\"" + kMainNs + "\">";
    for (const auto& s : items) x += "<si><t>" + s + "</t></si>";
    return x + "</sst>";
}

// An inline text cell and a number cell.
inline std::string is(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
inline std::string nv(const std::string& ref, const std::string& v) {
    return "<c r=\"" + ref + "\"><v>" + v + "</v></c>";
}
inline std::string row(const std::string& cells) { return "<row>" + cells + "</row>"; }

// The archive of a workbook whose first sheet (sheet1.xml) holds `sheet_xml`.
// `parts` adds or replaces parts; an empty text removes one.
inline std::string xlsx(const std::string& sheet_xml, std::map<std::string, std::string> parts = {}) {
    std::map<std::string, std::string> all = {
        {"xl/workbook.xml", workbook_xml()},
        {"xl/_rels/workbook.xml.rels", rels_xml("worksheets/sheet1.xml")},
        {"xl/worksheets/sheet1.xml", sheet_xml},
    };
    for (auto& [k, v] : parts) all[k] = v;
    std::vector<std::pair<std::string, std::string>> list;
    for (auto& [k, v] : all)
        if (!v.empty()) list.emplace_back(k, v);
    return excel_import::zip_parts(list);
}

}  // namespace zandrel::testing
