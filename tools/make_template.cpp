// Writes the spreadsheet template that the program offers for download:
//   make_template <path of KIVO_Sales_Purchase_Template.xlsx>
// The committed file in web/ is this program's output; a test keeps the two
// the same.
#include <cstdio>
#include <exception>

#include "posting/xlsx_writer.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_template <output .xlsx>\n");
        return 2;
    }
    try {
        zandrel::util::write_atomic(argv[1], zandrel::excel_import::template_workbook());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_template: %s\n", e.what());
        return 1;
    }
    return 0;
}
