/*
 * Turns a row of cells into one CSV line: text is guarded against being run as a formula and then
 * quoted where needed, while numbers skip both steps.
 */
#include "util/csv.hpp"

#include "util/numbers.hpp"

namespace zandrel::util::csv {

std::string formula_safe(std::string_view text) {
    if (text.empty() || std::string_view("=+-@\t\r").find(text[0]) == std::string_view::npos) return std::string(text);
    std::string out = "'";
    out += text;
    return out;
}

std::string text_cell(std::string_view text) {
    // Guarding before quoting puts the apostrophe inside the quotes: =A1,B1 becomes "'=A1,B1".
    std::string safe = formula_safe(text);
    if (safe.find_first_of(",\"\r\n") == std::string::npos) return safe;
    std::string out = "\"";
    for (char c : safe) {
        // A quote inside a quoted cell is written twice.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string line(const Row& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        if (const double* d = std::get_if<double>(&cells[i]))
            out += shortest(*d);
        else
            out += text_cell(std::get<std::string>(cells[i]));
    }
    return out + "\r\n";
}

}  // namespace zandrel::util::csv
