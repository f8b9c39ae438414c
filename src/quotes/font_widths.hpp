#pragma once
// The advance widths of Helvetica (regular) and Helvetica-Bold for the codes
// 32..255 of WinAnsiEncoding, in thousandths of the font size; index = code
// - 32. Generated into font_widths.cpp by scripts/gen_pdf_widths.py.
#include <array>

namespace zandrel::minipdf {

extern const std::array<int, 224> kRegularWidths;
extern const std::array<int, 224> kBoldWidths;

}  // namespace zandrel::minipdf
