#pragma once
// A small workbook writer: the parts of an archive zipped in memory, and a
// one-sheet workbook made of rows of cells (texts inline, numbers as
// numbers, the first row in bold). The template download is made with it.
#include <cstdint>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "posting/excel_import.hpp"
#include "util/zip.hpp"

namespace zandrel::excel_import {

// A ZIP archive of the parts (name, bytes), in the order given, deflated.
std::string zip_parts(const std::vector<std::pair<std::string, std::string>>& parts);

// Builds an archive part by part (the shared ZIP writer); a part may repeat
// one slice many times, so a large part never has to exist whole in memory.
using ZipWriter = util::zip::ZipWriter;

// The worksheet XML of the rows (cell references A1 onwards).
std::string sheet_xml(const std::vector<std::vector<Cell>>& rows, const std::vector<double>& widths = {});
// A whole workbook whose one sheet "Vouchers" holds the rows.
std::string write_workbook(const std::vector<std::vector<Cell>>& rows, const std::vector<double>& widths = {});

}  // namespace zandrel::excel_import

namespace zandrel::excel_import {

// The headings of the template: one per field, in the order of the accepted
// headings table, each spelled for people and accepted by the reader.
extern const std::vector<std::string> kTemplateHeadings;
// The downloadable template: the headings and two example vouchers.
std::string template_workbook();

}  // namespace zandrel::excel_import
