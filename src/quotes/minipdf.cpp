/*
 * Turns drawing calls into PDF operators and assembles them into a finished file. Each call
 * converts top-left positions to PDF's bottom-left origin and appends one string to the last entry
 * of `pages`; pictures are kept apart in `images` and drawn by number. Text goes through `enc`
 * both when it is measured and when it is drawn, so wrapping and alignment see the same bytes as
 * the page. `save` then numbers the objects, compresses each page and records byte offsets for the
 * cross-reference table. It leaves the document unchanged, because compression and numbering work
 * on local copies.
 */
#include "quotes/minipdf.hpp"

#include <zlib.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "quotes/font_widths.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::minipdf {

namespace {

const char* const kNotJpeg = "not a JPEG picture";

// An indirect reference to object n. The generation is 0 here and in the object headers `save`
// writes, and the two must match.
std::string ref(std::size_t n) { return std::to_string(n) + " 0 R"; }

// Gives -1 for anything but a hexadecimal digit, the same value `rgb` uses for a digit that is
// absent.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code-page bytes of the characters of Windows-1252 outside Latin-1.
const std::map<char32_t, unsigned char>& cp1252_extras() {
    // Built on first use; C++ guards the initialisation of a local static, so concurrent first
    // calls to `enc` are fine.
    static const std::map<char32_t, unsigned char> t = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
        {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
        {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
        {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
        {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
    };
    return t;
}

// The tables start at code 32 and hold thousandths of the font size, so 'A' (65) reads entry 33.
// Two characters of width 556 at size 10 give 1112 * 10 / 1000 = 11.12 points.
double byte_width(const std::string& bytes, double size, bool bold) {
    const auto& table = bold ? kBoldWidths : kRegularWidths;
    long long sum = 0;
    for (char ch : bytes) {
        // Where char is signed, a byte above 127 would be negative, miss the table and be counted
        // as 556.
        const auto c = static_cast<unsigned char>(ch);
        sum += c >= 32 ? table[c - 32] : 556;
    }
    return static_cast<double>(sum) * size / 1000.0;
}

std::string escape_text(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        // Parentheses delimit a PDF string and the backslash escapes, so each of the three needs a
        // backslash before it; an unbalanced parenthesis would otherwise end the string in the
        // wrong place.
        if (c == '\\' || c == '(' || c == ')') out += '\\';
        out += c;
    }
    return out;
}

std::string deflate_all(const std::string& data) {
    // compressBound gives the largest size the result can have, so the buffer cannot be too small.
    // compress2 overwrites `size` with the real length, which the resize below depends on.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) throw std::runtime_error("zlib could not compress a page (" + std::to_string(rc) + ")");
    out.resize(size);
    return out;
}

// PDF wants the lower edge measured from the page bottom: on a page 841.89 high, y 100 and height
// 50 give 841.89 - 100 - 50 = 691.89. The path is left unpainted, and the caller appends the
// painting operator.
std::string box(const Doc& d, double x, double y, double w, double h) {
    return pdf_number(x) + " " + pdf_number(d.h - y - h) + " " + pdf_number(w) + " " + pdf_number(h) + " re ";
}

// The JPEG bytes go in unchanged because DCTDecode is the JPEG filter; only the size and colour
// space must be read from the header. This is where an unreadable picture makes `save` throw.
std::string picture_body(const std::string& jpeg) {
    const JpegSize s = jpeg_size(jpeg);
    const char* space = s.components == 1 ? "DeviceGray" : s.components == 4 ? "DeviceCMYK" : "DeviceRGB";
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(s.width) + " /Height " +
           std::to_string(s.height) + " /ColorSpace /" + space + " /BitsPerComponent 8 /Filter /DCTDecode /Length " +
           std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream";
}

}  // namespace

// ---- the document -----------------------------------------------------------------

Doc::Doc(std::pair<double, double> size) : w(size.first), h(size.second) { new_page(); }

// Growing `pages` may move its elements, so a reference obtained from ops() must not be kept
// across this call.
void Doc::new_page() { pages.emplace_back(); }

void Doc::image(double x, double y, double box_w, double box_h, const std::string& jpeg) {
    // Pictures are compared byte for byte, so a logo repeated on every page is stored once and
    // drawn under the same number.
    std::size_t n = 0;
    while (n < images.size() && images[n] != jpeg) ++n;
    if (n == images.size()) images.push_back(jpeg);
    // A PDF image fills a unit square, and the matrix scales it to the box and moves its
    // lower-left corner into place. The q and Q pair keeps that matrix from affecting later
    // pieces.
    ops().push_back("q " + pdf_number(box_w) + " " + pdf_number(0) + " " + pdf_number(0) + " " + pdf_number(box_h) + " " + pdf_number(x) + " " +
                    pdf_number(h - y - box_h) + " cm /Im" + std::to_string(n + 1) + " Do Q");
}

void Doc::text(double x, double y, std::string_view s, double size, bool bold, std::string_view color,
               std::string_view align) {
    // With x 500 and a text 40 points wide, "right" starts at 460 and a centred text at 480.
    if (align != "left") {
        const double tw = width(s, size, bold);
        x = align == "right" ? x - tw : x - tw / 2;
    }
    const std::string colour = rgb(color);
    ops().push_back("BT " + colour + " rg /F" + (bold ? "2" : "1") + " " + pdf_number(size) + " Tf " + pdf_number(x) + " " +
                    pdf_number(h - y) + " Td (" + escape_text(enc(s)) + ") Tj ET");
}

void Doc::rect(double x, double y, double rect_w, double rect_h, std::string_view fill, std::string_view stroke,
               double lw) {
    const std::string b = box(*this, x, y, rect_w, rect_h);
    // The operators are B for fill and stroke, f for fill and S for stroke. Colours and line width
    // persist in the page's graphics state, so each piece sets the ones it uses instead of relying
    // on earlier pieces.
    if (!fill.empty() && !stroke.empty())
        ops().push_back(rgb(fill) + " rg " + rgb(stroke) + " RG " + pdf_number(lw) + " w " + b + "B");
    else if (!fill.empty())
        ops().push_back(rgb(fill) + " rg " + b + "f");
    else
        ops().push_back(rgb(stroke.empty() ? std::string_view("#000000") : stroke) + " RG " + pdf_number(lw) + " w " + b +
                        "S");
}

void Doc::line(double x1, double y1, double x2, double y2, std::string_view color, double lw) {
    ops().push_back(rgb(color) + " RG " + pdf_number(lw) + " w " + pdf_number(x1) + " " + pdf_number(h - y1) + " m " + pdf_number(x2) + " " +
                    pdf_number(h - y2) + " l S");
}

// Object numbers follow the order of the add calls: two fonts, the pictures, a content stream and
// a page object per page, the page tree, the catalog. Changing that order means changing the
// numbers computed or written out below.
std::string Doc::save() const {
    std::vector<std::string> objs;
    // Returns the object's number, which is its index plus one since PDF numbers start at 1 here.
    auto add = [&](std::string body) {
        objs.push_back(std::move(body));
        return objs.size();
    };
    // The fonts must be the first two objects, because the page resources refer to them as 1 and
    // 2.
    add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
    std::vector<std::size_t> ims;
    for (const auto& jpeg : images) ims.push_back(add(picture_body(jpeg)));
    std::string xo;
    if (!ims.empty()) {
        xo = " /XObject << ";
        for (std::size_t i = 0; i < ims.size(); ++i) xo += (i ? " /Im" : "/Im") + std::to_string(i + 1) + " " + ref(ims[i]);
        xo += " >>";
    }
    // Pages name their parent before it exists, so its number is worked out ahead. With one
    // picture and two pages, 3 objects exist and the tree gets 3 + 1 + 4 = 8, after the pages take
    // 4 to 7. An extra object added in the loop would break this.
    const std::size_t pages_id = objs.size() + 1 + 2 * pages.size();
    std::vector<std::size_t> kids;
    for (const auto& page : pages) {
        std::string content;
        for (std::size_t i = 0; i < page.size(); ++i) {
            if (i) content += '\n';
            content += page[i];
        }
        const std::string packed = deflate_all(content);
        const std::size_t c = add("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
                                  packed + "\nendstream");
        kids.push_back(add("<< /Type /Page /Parent " + ref(pages_id) + " /MediaBox [0 0 " + pdf_number(w) + " " + pdf_number(h) +
                           "] /Contents " + ref(c) + " /Resources << /Font << /F1 " + ref(1) + " /F2 " + ref(2) +
                           " >>" + xo + " >> >>"));
    }
    std::string kid_refs;
    for (std::size_t i = 0; i < kids.size(); ++i) kid_refs += (i ? " " : "") + ref(kids[i]);
    add("<< /Type /Pages /Kids [" + kid_refs + "] /Count " + std::to_string(pages.size()) + " >>");
    const std::size_t cat = add("<< /Type /Catalog /Pages " + ref(pages_id) + " >>");

    // The four bytes above 127 in the comment line mark the file as binary for programs that would
    // otherwise treat it as text.
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offs;
    for (std::size_t i = 0; i < objs.size(); ++i) {
        // The offset has to be taken before the object is appended, as it must point at the
        // object's number.
        offs.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const std::size_t x = out.size();
    // The count is one more than the objects because entry 0, the head of the free list, is
    // written as well.
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offs) {
        char entry[32];
        // An entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
        // letter, a space and the newline. The space before the newline is therefore required.
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(off));
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root " + ref(cat) + " >>\nstartxref\n" +
           std::to_string(x) + "\n%%EOF\n";
    return out;
}

// ---- pictures, numbers, colours and text ------------------------------------------------

JpegSize jpeg_size(std::string_view data) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
    auto be16 = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
    // Starts after the two-byte start-of-image marker.
    std::size_t i = 2;
    // The size is tested first because the subtraction is unsigned and would wrap on short data.
    // The bound keeps i + 9, the furthest byte read, inside the data.
    while (data.size() > 9 && i < data.size() - 9) {
        if (byte(i) != 0xFF) {
            ++i;
            continue;
        }
        const unsigned m = byte(i + 1);
        // After the marker come two length bytes and one precision byte, then height at 5, width
        // at 7 and the component count at 9. Height bytes 01 2C, for example, give 256 + 44 = 300.
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) return JpegSize{be16(i + 7), be16(i + 5), byte(i + 9)};
        // A segment's length counts its own two bytes but not the marker's, hence the extra 2. It
        // also guarantees progress when the length is 0.
        i += 2 + static_cast<std::size_t>(be16(i + 2));
    }
    throw ValidationError(kNotJpeg);
}

// Fixed notation matters because PDF has no exponent form for numbers.
std::string pdf_number(double v) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
    if (n < 0) return "0.00";
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.2f", v);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// "#ff8000" becomes "1.000 0.502 0.000", since 128 / 255 rounds to 0.502.
std::string rgb(std::string_view c) {
    std::size_t start = 0;
    while (start < c.size() && c[start] == '#') ++start;
    const std::string_view digits = c.substr(start);
    std::string out;
    for (std::size_t pos = 0; pos < 6; pos += 2) {
        // A position past the end counts as a bad digit, so a short code such as "#fff" throws
        // instead of reading beyond the text.
        const int hi = pos < digits.size() ? hex_value(digits[pos]) : -1;
        const int lo = pos + 1 < digits.size() ? hex_value(digits[pos + 1]) : -1;
        if (hi < 0 || lo < 0)
            throw ValidationError("invalid colour " + util::py_repr(std::string(c)) +
                                  ": a colour is # and six hexadecimal digits");
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.3f", (hi * 16 + lo) / 255.0);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

std::string enc(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t cp : util::to_u32(s)) {
        if (cp == 0x20B9) {
            out += "Rs.";
        } else if (cp == 0x2013 || cp == 0x2014) {
            out += '-';
        } else if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            // Windows-1252 and Unicode agree in these ranges. 0x80 to 0x9F is left out because the
            // code page puts its extra characters there, so a control character from that range
            // ends as "?".
            out += static_cast<char>(cp);
        } else {
            auto it = cp1252_extras().find(cp);
            out += it == cp1252_extras().end() ? '?' : static_cast<char>(it->second);
        }
    }
    return out;
}

// Measures the encoded bytes, so a rupee sign counts as the three characters that are drawn for
// it.
double width(std::string_view s, double size, bool bold) { return byte_width(enc(s), size, bold); }

std::vector<std::string> wrap(std::string_view s, double max_w, double size, bool bold) {
    std::vector<std::string> out;
    for (const std::string& para : util::split(s, "\n")) {
        std::string current;
        for (const std::string& whole_word : util::split(para, " ")) {
            // Two spaces in a row yield an empty word, and joining it to a started line restores
            // the second space.
            const std::string candidate = current.empty() ? whole_word : current + " " + whole_word;
            if (width(candidate, size, bold) <= max_w) {
                current = candidate;
                continue;
            }
            // A space that no longer fits ends the line; it would otherwise
            // start a blank one after a full line at a paragraph's end.
            if (whole_word.empty()) continue;
            if (!current.empty()) out.push_back(current);
            // A word wider than the line is cut into the longest prefixes that fit.
            std::u32string word = util::to_u32(whole_word);
            // At least one character is taken each time, so the loop ends even when max_w is
            // narrower than a character. At size 10 a digit is 5.56 wide: "12345678" in 20 points
            // gives "123" and "456", and "78" remains. Cutting UTF-32 text keeps multi-byte
            // characters whole.
            while (word.size() > 1 && width(util::from_u32(word), size, bold) > max_w) {
                std::size_t k = word.size();
                while (k > 1 && width(util::from_u32(word.substr(0, k)), size, bold) > max_w) --k;
                out.push_back(util::from_u32(word.substr(0, k)));
                word = word.substr(k);
            }
            // The remainder stays open as the current line, so the next word may still join it.
            current = util::from_u32(word);
        }
        out.push_back(current);
    }
    return out;
}

}  // namespace zandrel::minipdf
