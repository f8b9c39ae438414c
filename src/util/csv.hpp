#pragma once
// The cells and lines of every CSV file the program writes (the balance
// confirmations list, the bill-wise GP report). Stateless; any thread.
//
// A spreadsheet runs a cell that begins with "=", "+", "-" or "@" (and, in
// some, a tab or carriage return) as a formula, and the text of most cells
// came from outside: ledger names and voucher numbers from the books, what a
// party typed on a confirmation link. So every text cell is guarded: such a
// first character gets a leading apostrophe ("-5" typed as text too). Number
// cells are written in their shortest form and need no guard.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zandrel::util::csv {

// A cell: text (guarded and quoted as needed) or a number.
using Cell = std::variant<std::string, double>;
using Row = std::vector<Cell>;

// Text as a spreadsheet shows it without running it (see above), not quoted.
std::string formula_safe(std::string_view text);
// One text cell: formula-safe, then quoted when it holds a comma, a quote or
// a line break.
std::string text_cell(std::string_view text);
// One row ending in "\r\n".
std::string line(const Row& cells);

}  // namespace zandrel::util::csv
