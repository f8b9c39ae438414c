#pragma once
// The spreadsheet import: a filled-in workbook (.xlsx/.xlsm) or delimited
// text file (comma, semicolon or tab) becomes records keyed by the import's
// field names, and the records become the vouchers of a posting payload that
// the posting pipeline previews.
//
// Workbooks are read as a stream: each part is inflated in slices and fed to
// Expat, and the sheet's rows are handed on one at a time, so nothing holds a
// tree of the sheet. One upload can never unpack more than
// `kMaxUnpacked` bytes in all, a cell reference beyond the last worksheet
// column (XFD) is refused, and Expat's guard against entity expansion stays
// on. Data rows keep only their cells under recognised headings.
//
// Errors: every refusal the user reads is EntryError with the text shown
// unchanged. A defect of a workbook's inside (XML that is not well formed, a
// shared-string number out of range, a cell without a reference, a damaged
// archive member) and a delimited file whose delimiter cannot be found are
// ReadError: not a user error, reported by the web layer as a fault.
//
// Threads: plain functions without state; the tables are built once and only
// read afterwards.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/errors.hpp"
#include "util/json.hpp"

namespace zandrel::excel_import {

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes a workbook may unpack to, all parts read counted together.
inline constexpr std::uint64_t kMaxUnpacked = 300'000'000;
// The last column of a worksheet (XFD), zero-based.
inline constexpr int kLastColumn = 16383;
// The posting pipeline takes at most this many records at a time.
inline constexpr std::size_t kMaxVouchers = 2000;
// Data rows one file may hold: far more than 2000 vouchers need, and few
// enough that their records and payload stay within a few hundred MB.
inline constexpr std::size_t kMaxRows = 100'000;

// A cell's value: text, a whole number, a fractional number or a boolean.
using Cell = std::variant<std::string, long long, double, bool>;
// Text form: text as is, whole numbers in decimal, fractions in their
// shortest round-trip form (12.5), booleans "True"/"False".
std::string cell_text(const Cell& c);

// The field names, in the order of the accepted-headings table.
const std::vector<std::string>& import_fields();
// field -> accepted normalised headings.
const std::vector<std::pair<std::string, std::vector<std::string>>>& heading_aliases();
// normalised heading -> field name; none when not accepted.
std::optional<std::string> field_for_heading(std::string_view normalised);

struct Record {
    int row = 0;
    // field index (into FIELDS) -> value, in the order first set.
    std::vector<std::pair<std::uint8_t, Cell>> fields;
    const Cell* get(std::string_view field) const;
    void set(std::string_view field, Cell v);  // an unknown field is ignored
    Json to_json() const;  // {field: value..., "_row": n}
};

// Records of the file's data rows, in row order. EntryError as the user reads.
std::vector<Record> read_table(std::string_view filename, std::string_view data);
// Rows of the first worksheet, each from column A to its last stored cell.
std::vector<std::vector<Cell>> read_xlsx(std::string_view data);
// Rows of a delimited text file, each a list of its field texts.
std::vector<std::vector<std::string>> read_csv(std::string_view data);
std::string norm(const Cell& h);
// Zero-based column of a reference such as "B7"; EntryError beyond XFD,
// ReadError when the reference has no column letters.
int col_index(std::string_view ref);

// ---- rows to payload ------------------------------------------------------------------

// {source: "Excel: " + filename, vouchers}. EntryError for whole-file problems.
Json excel_to_payload(std::string_view filename, std::string_view data);
Json rows_to_payload(const std::vector<Record>& rows, const std::string& source = "Excel");
// A date serial (20000 < v < 80000) as YYYY-MM-DD, anything else its text.
std::string cell_date_text(const Cell& v);
// A number, or none for an absent or empty value; EntryError
// "'<value>' is not a number".
std::optional<double> cell_number(const Cell* v);

struct TaxPair {
    const char* ledger_field;
    const char* amount_field;
    const char* default_ledger;  // nullptr: a ledger name is required
};
const std::vector<TaxPair>& tax_pairs();

}  // namespace zandrel::excel_import
