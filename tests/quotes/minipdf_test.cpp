// The PDF writer: the file layout byte for byte, the drawing pieces, the text
// measure against the published Helvetica widths, wrapping and pictures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "quotes/font_widths.hpp"
#include "quotes/minipdf.hpp"
#include "util/errors.hpp"

namespace zandrel::testing {
namespace {

using minipdf::Doc;

// Pins the bytes a small PDF writer produces: object order and offsets, the drawing operators,
// text widths, line wrapping and the reading of JPEG sizes. Drawing calls on a document append
// text pieces to the current page, and saving numbers the objects, compresses each page's pieces
// and writes the cross-reference table. Callers measure y down from the top of the page while PDF
// measures it up from the bottom, so the expected figures are taken from the page height of
// 841.89. Fonts are objects 1 and 2, pictures follow, then a content and a page object for each
// page, and last the page tree and the catalogue.
std::size_t offset_of(const std::string& pdf, const std::string& head) { return pdf.find(head); }

// A small JPEG head: SOI, an APP0 segment of length 16, then a start-of-frame
// of the given kind (64 wide, 32 high, `components`) and a little padding.
std::string jpeg(unsigned char kind = 0xC0, unsigned char components = 3, unsigned char tag = 0) {
    std::string j = "\xFF\xD8\xFF\xE0";
    // The length is passed because the first byte is zero, which would otherwise end the literal
    // at once. The 16 counts its own two bytes, so 14 bytes of filling follow.
    j += std::string("\x00\x10", 2);
    j += std::string(14, '\x01');
    // After the length 17 and the 8 bits per sample, the height comes before the width: 00 20 is
    // 32 high and 00 40 is 64 wide. A reader that swaps them fails the size test below.
    j += std::string("\xFF") + static_cast<char>(kind) + std::string("\x00\x11\x08\x00\x20\x00\x40", 7);
    j += static_cast<char>(components);
    j += std::string(8, static_cast<char>(tag));
    j += "\xFF\xD9";
    return j;
}

std::string inflate(const std::string& packed) {
    // 64 KiB is the most this helper can unpack; a larger stream makes uncompress fail and the
    // check with it. On return, size holds the true length and the string is cut to it.
    std::string out(1 << 16, '\0');
    uLongf size = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
    out.resize(size);
    return out;
}

TEST(MiniPdf, EmptyDocumentIsTheWorkedFileByteForByte) {
    Doc d;
    const std::string pdf = d.save();
    // The table starts at byte 540 and the tail below is 203 bytes long, which makes 743.
    EXPECT_EQ(pdf.size(), 743u);
    EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
    const std::vector<std::pair<std::string, std::size_t>> offsets = {
        {"1 0 obj\n", 15}, {"2 0 obj\n", 112}, {"3 0 obj\n", 214}, {"4 0 obj\n", 292}, {"5 0 obj\n", 434},
        {"6 0 obj\n", 491}};
    for (const auto& [head, at] : offsets) EXPECT_EQ(offset_of(pdf, head), at) << head;
    // Even a page with nothing on it has a stream: empty input packs to 8 bytes in zlib form, a
    // 2-byte head, 2 bytes of data and a 4-byte checksum.
    EXPECT_NE(pdf.find("3 0 obj\n<< /Length 8 /Filter /FlateDecode >>\nstream\n"), std::string::npos);
    EXPECT_NE(pdf.find("4 0 obj\n<< /Type /Page /Parent 5 0 R /MediaBox [0 0 595.28 841.89] /Contents 3 0 R "
                       "/Resources << /Font << /F1 1 0 R /F2 2 0 R >> >> >>\nendobj\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("5 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n"), std::string::npos);
    EXPECT_NE(pdf.find("6 0 obj\n<< /Type /Catalog /Pages 5 0 R >>\nendobj\n"), std::string::npos);
    // A table entry is exactly 20 bytes, which is why a space stands before its line feed; readers
    // find entries by multiplying. The 7 entries are the free entry 0 and the six objects.
    const std::string tail = "xref\n0 7\n0000000000 65535 f \n0000000015 00000 n \n0000000112 00000 n \n"
                             "0000000214 00000 n \n0000000292 00000 n \n0000000434 00000 n \n0000000491 00000 n \n"
                             "trailer\n<< /Size 7 /Root 6 0 R >>\nstartxref\n540\n%%EOF\n";
    EXPECT_EQ(pdf.substr(540), tail);
    EXPECT_EQ(d.save(), pdf) << "saving twice gives the same bytes";
}

TEST(MiniPdf, PagesAndPicturesAreNumberedInOrder) {
    {
        // A new document already has its first page, so one new_page makes two. They take objects
        // 3 to 6, the page tree is 7, the catalogue 8, and Size is one more than the last number.
        Doc d;
        d.new_page();
        const std::string pdf = d.save();
        EXPECT_NE(pdf.find("7 0 obj\n<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>"), std::string::npos);
        EXPECT_NE(pdf.find("8 0 obj\n<< /Type /Catalog /Pages 7 0 R >>"), std::string::npos);
        EXPECT_NE(pdf.find("/Size 9 "), std::string::npos);
    }
    {
        // One picture on two pages is stored once and drawn as /Im1 on both.
        Doc d;
        d.image(40, 50, 100, 50, jpeg());
        // The bottom edge is 841.89 - 50 - 50 = 741.89: the page height less the top and the
        // picture's own height.
        EXPECT_EQ(d.ops().back(), "q 100.00 0.00 0.00 50.00 40.00 741.89 cm /Im1 Do Q");
        d.new_page();
        d.image(0, 0, 10, 10, jpeg());
        // The two calls pass separate strings with equal bytes, so sameness goes by content.
        EXPECT_EQ(d.images.size(), 1u);
        const std::string pdf = d.save();
        EXPECT_NE(pdf.find("3 0 obj\n<< /Type /XObject /Subtype /Image /Width 64 /Height 32 /ColorSpace /DeviceRGB "
                           "/BitsPerComponent 8 /Filter /DCTDecode /Length " +
                           std::to_string(jpeg().size()) + " >>\nstream\n" + jpeg() + "\nendstream"),
                  std::string::npos);
        // The picture takes object 3 and moves the pages on by one: contents 4 and 6, pages 5 and
        // 7, page tree 8.
        for (const char* page : {"5 0 obj\n<< /Type /Page /Parent 8 0 R", "7 0 obj\n<< /Type /Page /Parent 8 0 R"})
            EXPECT_NE(pdf.find(page), std::string::npos) << page;
        EXPECT_NE(pdf.find("/Contents 4 0 R /Resources << /Font << /F1 1 0 R /F2 2 0 R >> /XObject << /Im1 3 0 R >> >> >>"),
                  std::string::npos);
        EXPECT_NE(pdf.find("/Contents 6 0 R"), std::string::npos);
    }
    {
        // Two pictures take 3 and 4 in order of first placement; the colour
        // space follows the component count.
        Doc d;
        d.new_page();
        d.image(0, 0, 1, 1, jpeg(0xC2, 1));
        d.image(0, 0, 1, 1, jpeg(0xC1, 4, 7));
        const std::string pdf = d.save();
        EXPECT_NE(pdf.find("3 0 obj\n<< /Type /XObject /Subtype /Image /Width 64 /Height 32 /ColorSpace /DeviceGray"),
                  std::string::npos);
        EXPECT_NE(pdf.find("4 0 obj\n<< /Type /XObject /Subtype /Image /Width 64 /Height 32 /ColorSpace /DeviceCMYK"),
                  std::string::npos);
        EXPECT_NE(pdf.find("/XObject << /Im1 3 0 R /Im2 4 0 R >>"), std::string::npos);
    }
}

TEST(MiniPdf, JpegSizeAndRefusals) {
    const auto s = minipdf::jpeg_size(jpeg());
    EXPECT_EQ(s.width, 64);
    EXPECT_EQ(s.height, 32);
    EXPECT_EQ(s.components, 3);
    // Only another start-of-frame kind, or data of 11 bytes or fewer: refused.
    EXPECT_THROW(minipdf::jpeg_size(jpeg(0xC3)), ValidationError);
    // These 11 bytes do hold a height and a width, but they end before the component count.
    EXPECT_THROW(minipdf::jpeg_size(std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x20\x00\x40", 11)), ValidationError);
    EXPECT_THROW(minipdf::jpeg_size(""), ValidationError);
    Doc d;
    // Placing a picture does not look at its bytes; the refusal comes when the document is saved.
    d.image(0, 0, 1, 1, "not a picture at all");
    try {
        (void)d.save();
        FAIL() << "saved a document with a bad picture";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "not a JPEG picture");
    }
}

TEST(MiniPdf, DrawingPiecesAreTheWorkedExamples) {
    Doc d;
    struct Case {
        std::function<void(Doc&)> draw;
        std::string piece;
    };
    // Each piece is worked from the call. Right-aligned "QUOTATION" in bold is 6000 thousandths
    // wide, 120 points at size 20, so it starts at 555.28 - 120 = 435.28. Centred "ab" is 11.12
    // wide and starts at 300 - 5.56 = 294.44. A rectangle's y is its lower edge, 841.89 - 107 - 50
    // = 684.89, and it ends in f, S or B for filled, outlined or both. Brackets and backslashes
    // are escaped, and characters outside the font become plain ones.
    const std::vector<Case> cases = {
        {[](Doc& x) { x.text(40, 46, "Acme (P) Ltd", 18, true, "#1b1f24"); },
         "BT 0.106 0.122 0.141 rg /F2 18.00 Tf 40.00 795.89 Td (Acme \\(P\\) Ltd) Tj ET"},
        {[](Doc& x) { x.text(555.28, 46, "QUOTATION", 20, true, "#0f6e7a", "right"); },
         "BT 0.059 0.431 0.478 rg /F2 20.00 Tf 435.28 795.89 Td (QUOTATION) Tj ET"},
        {[](Doc& x) { x.text(300, 50, "ab", 10, false, "#000000", "centre"); },
         "BT 0.000 0.000 0.000 rg /F1 10.00 Tf 294.44 791.89 Td (ab) Tj ET"},
        {[](Doc& x) { x.rect(40, 107, 515.28, 50, "#f4f6f8"); }, "0.957 0.965 0.973 rg 40.00 684.89 515.28 50.00 re f"},
        {[](Doc& x) { x.rect(10, 20, 30, 40, "#f4f6f8", "#d0d5dd", 1); },
         "0.957 0.965 0.973 rg 0.816 0.835 0.867 RG 1.00 w 10.00 781.89 30.00 40.00 re B"},
        {[](Doc& x) { x.rect(10, 20, 30, 40); }, "0.000 0.000 0.000 RG 0.60 w 10.00 781.89 30.00 40.00 re S"},
        {[](Doc& x) { x.rect(10, 20, 30, 40, "", "#ffffff"); }, "1.000 1.000 1.000 RG 0.60 w 10.00 781.89 30.00 40.00 re S"},
        {[](Doc& x) { x.line(40, 300, 555.28, 300, "#d0d5dd", 0.5); },
         "0.816 0.835 0.867 RG 0.50 w 40.00 541.89 m 555.28 541.89 l S"},
        {[](Doc& x) { x.text(0, 0, "a\\b \xE2\x82\xB9 5 \xE2\x80\x93 \xE4\xB8\xAD", 8.5); },
         "BT 0.000 0.000 0.000 rg /F1 8.50 Tf 0.00 841.89 Td (a\\\\b Rs. 5 - ?) Tj ET"},
    };
    for (const auto& c : cases) {
        c.draw(d);
        EXPECT_EQ(d.ops().back(), c.piece);
    }
    // A colour that is not six hexadecimal digits appends nothing.
    const std::size_t before = d.ops().size();
    for (const char* bad : {"#f00", "red", "", "#12345g"}) EXPECT_THROW(d.text(0, 0, "x", 9, false, bad), ValidationError);
    EXPECT_EQ(d.ops().size(), before);
    // Every leading # is dropped and only the first six digits count: 0f is 15, and 15 / 255 =
    // 0.059.
    EXPECT_EQ(minipdf::rgb("##0f6e7aZZ"), "0.059 0.431 0.478");
    // The page's pieces are joined by single line feeds in its stream.
    const std::string pdf = d.save();
    // With no pictures, the first stream in the file is the page's content. The 7 skips "stream"
    // and its line feed, and the first /Length belongs to the same object.
    const std::size_t start = pdf.find("stream\n") + 7;
    const std::size_t len = std::stoul(pdf.substr(pdf.find("/Length ") + 8));
    const std::string content = inflate(pdf.substr(start, len));
    // The line feed stands between pieces only, so the last piece ends the stream without one.
    EXPECT_EQ(content.substr(0, cases[0].piece.size() + 1), cases[0].piece + "\n");
    EXPECT_EQ(content.substr(content.size() - cases.back().piece.size() - 1), "\n" + cases.back().piece);
}

TEST(MiniPdf, NumbersAreTwoDecimalsAlways) {
    EXPECT_EQ(minipdf::pdf_number(0), "0.00");
    EXPECT_EQ(minipdf::pdf_number(595.28), "595.28");
    // The sign survives rounding to zero, and the large figure below is written out in full
    // because PDF numbers have no exponent form.
    EXPECT_EQ(minipdf::pdf_number(-0.001), "-0.00");
    EXPECT_EQ(minipdf::pdf_number(1e22), "10000000000000000000000.00");
}

TEST(MiniPdf, WidthsAreHelveticasAndWrapBreaksAsWorked) {
    struct W {
        unsigned char code;
        int regular, bold;
    };
    const std::vector<W> sample = {{32, 278, 278},  {33, 278, 333}, {48, 556, 556},   {57, 556, 556},
                                   {44, 278, 278},  {46, 278, 278}, {45, 333, 333},   {63, 556, 611},
                                   {64, 1015, 975}, {65, 667, 722}, {87, 944, 944},   {97, 556, 556},
                                   {105, 222, 278}, {109, 833, 889}, {115, 500, 556}, {128, 556, 556},
                                   {133, 1000, 1000}, {127, 761, 761}, {129, 0, 0},   {141, 0, 0},
                                   {143, 0, 0},     {144, 0, 0},     {157, 0, 0}};
    for (const auto& w : sample) {
        // The width tables begin at the space, code 32, so a code must be lowered by 32 before it
        // is used as an index.
        EXPECT_EQ(minipdf::kRegularWidths[w.code - 32], w.regular) << int(w.code);
        EXPECT_EQ(minipdf::kBoldWidths[w.code - 32], w.bold) << int(w.code);
    }
    // 722 + 556 + 222 + 222 + 556 = 2278 thousandths, times 10 points.
    EXPECT_NEAR(minipdf::width("Hello", 10), 22.78, 1e-9);
    EXPECT_DOUBLE_EQ(minipdf::width("", 10), 0.0);
    // Text is measured as it will be drawn: the rupee sign as "Rs.", a long dash as a hyphen, and
    // tabs, line feeds and unknown characters as "?". Were it measured otherwise, right-aligned
    // figures would miss their edge.
    EXPECT_NEAR(minipdf::width("\xE2\x82\xB9", 10), minipdf::width("Rs.", 10), 1e-12);
    EXPECT_NEAR(minipdf::width("\xE2\x80\x94", 1000), 333, 1e-9);
    EXPECT_NEAR(minipdf::width("\xE4\xB8\xAD", 1000, true), 611, 1e-9);
    EXPECT_NEAR(minipdf::width("\t\n", 1000), 1112, 1e-9);
    // Brackets count 333 each; the backslashes that escape them in the file take no room on the
    // page and must not be measured.
    EXPECT_NEAR(minipdf::width("a(b)", 1000), minipdf::width("a", 1000) * 2 + 666, 1e-9);

    using L = std::vector<std::string>;
    struct Wrap {
        std::string s;
        double max_w, size;
        L lines;
    };
    // A word wider than the line is cut by letters: ABCD is 27.78 wide and fits in 30, while E
    // would bring it to 34.45. At least one letter goes on each line, so a width of 0 still comes
    // to an end. Spaces at the start are dropped, a trailing space stays if it fits, and empty
    // text gives one empty line, not none.
    const std::vector<Wrap> wraps = {
        {"Supply of galvanised steel tubes", 60, 9, {"Supply of", "galvanised", "steel tubes"}},
        {"ABCDEFGHIJKLMNOP", 30, 10, {"ABCD", "EFGH", "IJKLM", "NOP"}},
        {"a\n\nb", 100, 10, {"a", "", "b"}},
        {"", 100, 10, {""}},
        {"   ", 100, 10, {""}},
        {"  lead", 100, 10, {"lead"}},
        {"two  spaces", 100, 10, {"two  spaces"}},
        {"ab c ", 0, 10, {"a", "b", "c"}},
        // A space that no longer fits ends the line; it starts no blank one.
        {"x abcd ", minipdf::width("x abcd", 10), 10, {"x abcd"}},
        {"x abcd  ", minipdf::width("x abcd", 10), 10, {"x abcd"}},
        {"x abcd  y", minipdf::width("x abcd", 10), 10, {"x abcd", "y"}},
        {"x abcd ", 100, 10, {"x abcd "}},
        {"ab", minipdf::width("ab", 10), 10, {"ab"}},
        {"ab cd", minipdf::width("ab cd", 10), 10, {"ab cd"}},  // as wide as the line: it fits
    };
    for (const auto& w : wraps) EXPECT_EQ(minipdf::wrap(w.s, w.max_w, w.size), w.lines) << w.s;
}

}  // namespace
}  // namespace zandrel::testing
