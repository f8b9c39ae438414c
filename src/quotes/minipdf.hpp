#pragma once
// The program's own small PDF 1.4 writer, made for the quotation PDF. A `Doc`
// holds pages of content-stream pieces and the JPEG pictures placed on them,
// all in memory, and `save` turns them into the bytes of one file. It knows
// two fonts, the standard Helvetica (/F1) and Helvetica-Bold (/F2) in
// WinAnsiEncoding, referenced and never embedded; text is measured with
// their metrics (font_widths.hpp). Pictures are copied into the file as they
// are. The writer does no file or network I/O.
//
// Positions are points from the top-left corner of the page, y growing
// downwards: a text's y is its baseline, a rectangle's y its top edge. Every
// number written into the file goes through `pdf_number` (two decimals).
//
// Threads: a Doc belongs to the one call that builds it. The free functions
// keep no state and may run on any thread.
//
// Errors: `save` throws ValidationError "not a JPEG picture" for a placed
// picture without a start-of-frame it can read (the document is unchanged);
// a colour that is not "#" and six hexadecimal digits makes the drawing call
// throw ValidationError and append nothing. Nothing else is checked.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::minipdf {

// Width and height of an A4 page in points.
inline constexpr std::pair<double, double> kA4{595.28, 841.89};

class Doc {
public:
    // A document of pages of `size` (width, height), with one empty page.
    explicit Doc(std::pair<double, double> size = kA4);

    double w;  // page width, the same for every page
    double h;  // page height
    // The pages in order; a page is its content-stream pieces (ASCII, no line end).
    std::vector<std::vector<std::string>> pages;
    // The distinct JPEG files placed, in order of first placement; picture n
    // (from 1) is drawn as /Im<n>.
    std::vector<std::string> images;

    // The current page: the last of `pages`.
    std::vector<std::string>& ops() { return pages.back(); }

    // Begins a new, empty current page.
    void new_page();

    // Places a JPEG file with its top-left corner at (x, y), scaled to
    // `box_w` by `box_h`. The data is examined only by `save`.
    void image(double x, double y, double box_w, double box_h, const std::string& jpeg);

    // Draws `s` at baseline y; `align` "left" puts its left end at x,
    // "right" its right end, anything else its middle.
    void text(double x, double y, std::string_view s, double size = 10, bool bold = false,
              std::string_view color = "#000000", std::string_view align = "left");
    // Fills with `fill`, strokes with `stroke` at `lw`, or both; with neither
    // a black outline. An empty colour counts as absent.
    void rect(double x, double y, double rect_w, double rect_h, std::string_view fill = "",
              std::string_view stroke = "", double lw = 0.6);
    void line(double x1, double y1, double x2, double y2, std::string_view color = "#000000", double lw = 0.6);

    // The complete PDF file. The same content gives the same bytes; drawing
    // may go on afterwards.
    std::string save() const;
};

struct JpegSize {
    int width = 0;
    int height = 0;
    int components = 0;
};
// The size and component count from the first start-of-frame marker of kind
// 0xC0, 0xC1 or 0xC2. ValidationError "not a JPEG picture" when none is found.
JpegSize jpeg_size(std::string_view data);

// "%.2f" of v.
std::string pdf_number(double v);

// The advance width of `s` in points.
double width(std::string_view s, double size, bool bold = false);
// The lines `s` breaks into at `max_w` points; never empty.
std::vector<std::string> wrap(std::string_view s, double max_w, double size, bool bold = false);
// `s` as Windows-1252 bytes: the rupee sign as "Rs.", en and em dashes as
// "-", any other character outside the code page as "?".
std::string enc(std::string_view s);
// The PDF colour operands of "#rrggbb": three components with three decimals.
std::string rgb(std::string_view c);

}  // namespace zandrel::minipdf
