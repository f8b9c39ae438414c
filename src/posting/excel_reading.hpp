#pragma once
// Inside the spreadsheet import (see excel_import.hpp): how its parts hand
// rows to one another. The workbook reader (excel_sheet.cpp) and the
// delimited-text reader (excel_csv.cpp) stream rows; the heading finder
// (excel_import.cpp) turns them into records; the voucher builder
// (excel_vouchers.cpp) groups the records into vouchers.
//
// Threads: plain functions without state.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posting/excel_import.hpp"

namespace zandrel::excel_import::detail {

// Only the stored (or non-empty) cells of a row, by ascending column: a row
// of one cell in column XFD costs one entry, not sixteen thousand.
using SparseRow = std::vector<std::pair<int, Cell>>;
// Takes one row (and may move its values out); false stops the reading.
using RowSink = std::function<bool(SparseRow&)>;
// Takes one record of a delimited text, its field texts; false stops the reading.
using FieldsSink = std::function<bool(std::vector<std::string>&&)>;

// The first worksheet's rows, one by one. EntryError / ReadError as
// excel_import.hpp says.
void stream_xlsx(std::string_view data, const RowSink& sink);
// The records of a delimited text (UTF-8 or Windows-1252, its delimiter
// sniffed), one by one.
void stream_csv(std::string_view data, const FieldsSink& sink);
// The records of the file's data rows under the heading row found in it,
// one by one.
void read_records(std::string_view filename, std::string_view data, std::function<void(Record&&)> take);

}  // namespace zandrel::excel_import::detail
