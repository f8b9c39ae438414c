// The quotation PDF: page header, party box, item table, totals, amount in
// words, note, terms and bank details, signature, on A4 pages.
#include <algorithm>
#include <stdexcept>

#include "quotes/minipdf.hpp"
#include "quotes/quotation.hpp"
#include "quotes/values.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::quotes {

namespace {

using util::truthy;
using util::member;

const char* const kInk = "#1b1f24";
const char* const kMute = "#5b6470";
const char* const kRule = "#d0d5dd";
const char* const kWhite = "#ffffff";

// `align` also decides which edge of the column the text hangs from: the left edge for "left", the
// right edge otherwise.
struct Column {
    const char* title;
    double width;
    const char* align;
};

// A stored colour is used only when it is "#" and six hexadecimal digits: any
// other text would end the PDF with an error in the colour conversion.
std::string theme_colour(const Json& stored) {
    // "#1A2b3c" passes, while "#abc" and a value that is not text give the default colour.
    if (!stored.is_string()) return kDefaultColor;
    const std::string& c = stored.get_ref<const std::string&>();
    const bool ok = c.size() == 7 && c[0] == '#' && c.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    return ok ? c : kDefaultColor;
}

// A stored date as day-month-year: its first 10 characters, the pieces
// between "-" in reverse order.
std::string fmt_d(const Json& x) {
    // "2025-04-01T10:00" is cut to "2025-04-01" and comes out as "01-04-2025". A text without "-"
    // keeps its order.
    auto pieces = util::split(util::cp_cut(util::python_text(x), 10), "-");
    std::reverse(pieces.begin(), pieces.end());
    return util::join(pieces, "-");
}

// Draws one quotation from top to bottom. y_ is the shared cursor: it grows down the page, and
// each section starts where the one before left it, so the sections must run in the order draw()
// gives. q_ is a reference, so the quotation has to outlive the object.
class Layout {
public:
    Layout(const std::string& company, const Json& q, const std::string& company_state)
        : s_(settings(company)), q_(q), d_(member(q, "data")) {
        // Checked before compute() and before anything is drawn, so a quotation of the wrong shape
        // gives an error instead of a partial PDF.
        if (!member(d_, "party").is_string() || !member(d_, "items").is_array())
            throw std::runtime_error("the stored quotation has no party or no item list");
        fig_ = compute(d_, company_state);
        W_ = doc_.w;
        H_ = doc_.h;
        col_ = theme_colour(s_["color"]);
        cols_ = {{"#", 22, "left"},     {"Item", 0, "left"},    {"Qty", 52, "right"}, {"Rate", 64, "right"},
                 {"Disc %", 42, "right"}, {"GST %", 40, "right"}, {"Amount", 78, "right"}};
        double used = 0;
        for (const auto& c : cols_) used += c.width;
        // The Item column was listed with width 0 and takes what the others leave. They use 298 in
        // all, so a page 595 wide leaves 595 - 80 - 298 = 217.
        cols_[1].width = W_ - 2 * M_ - used;
        // Left edges are worked out once the Item width is known, as the columns after it depend
        // on it.
        double x = M_;
        for (const auto& c : cols_) {
            xs_.push_back(x);
            x += c.width;
        }
    }

    std::string draw() {
        // header() and thead() return the new position instead of setting y_, so that a page break
        // can chain them as thead(header()).
        y_ = header();
        party_box();
        y_ = thead(y_);
        for (std::size_t i = 0; i < fig_.lines.size(); ++i) item_row(i + 1, fig_.lines[i]);
        totals();
        amount_in_words();
        note();
        footer();
        return doc_.save();
    }

private:
    // ---- page header and table head ----------------------------------------------------------
    double header() {
        doc_.rect(0, 0, W_, 6, col_);
        doc_.text(M_, 46, util::python_text_if_truthy(s_["firm_name"]), 18, true, kInk);
        double y = 46;
        int shown = 0;
        for (const auto& raw : util::split(util::python_text_if_truthy(s_["address"]), "\n")) {
            const std::string line = util::trim(raw);
            if (line.empty()) continue;
            // Blank lines were skipped before this count, so the limit is three lines with text.
            if (++shown > 3) break;
            y += 13;
            doc_.text(M_, y, line, 9, false, kMute);
        }
        std::vector<std::string> parts;
        if (truthy(s_["phone"])) parts.push_back("Ph: " + util::python_text(s_["phone"]));
        if (truthy(s_["email"])) parts.push_back(util::python_text(s_["email"]));
        if (truthy(s_["gstin"])) parts.push_back("GSTIN: " + util::python_text(s_["gstin"]));
        const std::string extra = util::join(parts, "   ");
        if (!extra.empty()) {
            y += 13;
            doc_.text(M_, y, extra, 9, false, kMute);
        }
        const double right = W_ - M_;
        doc_.text(right, 46, "QUOTATION", 20, true, col_, "right");
        doc_.text(right, 62, "No. " + util::python_text_if_truthy(member(q_, "number")), 10, true, kInk, "right");
        doc_.text(right, 76, "Date: " + fmt_d(member(q_, "date")), 9, false, kMute, "right");
        doc_.text(right, 89, "Valid till: " + fmt_d(member(q_, "valid_till")), 9, false, kMute, "right");
        // Continues below the longer side. Three address lines and the contact line end at 46 + 4
        // x 13 = 98, so the next section starts at 116. With a short address, the "Valid till"
        // line at 89 decides, and it starts at 107.
        return std::max(y, 89.0) + 18;
    }

    double thead(double y) {
        doc_.rect(M_, y, W_ - 2 * M_, 20, col_);
        for (std::size_t i = 0; i < cols_.size() && i < xs_.size(); ++i) {
            const Column& c = cols_[i];
            const bool left = std::string(c.align) == "left";
            // The inset of 6 matches the one in item_row, so that headings stand exactly over
            // their values.
            doc_.text(left ? xs_[i] + 6 : xs_[i] + c.width - 6, y + 13.5, c.title, 8.5, true, kWhite, c.align);
        }
        return y + 20;
    }

    // ---- the party and the items -----------------------------------------------------------------
    void party_box() {
        doc_.rect(M_, y_, W_ - 2 * M_, 50, "#f4f6f8");
        doc_.text(M_ + 10, y_ + 15, "TO", 8, true, kMute);
        doc_.text(M_ + 10, y_ + 31, util::python_text_if_truthy(member(d_, "party")), 12, true, kInk);
        std::vector<std::string> parts;
        if (truthy(member(d_, "party_state"))) parts.push_back(util::python_text(member(d_, "party_state")));
        if (truthy(member(d_, "party_gstin"))) parts.push_back("GSTIN: " + util::python_text(member(d_, "party_gstin")));
        if (truthy(member(d_, "mobile"))) parts.push_back("Mobile: " + util::python_text(member(d_, "mobile")));
        const std::string sub = util::join(parts, "   ");
        if (!sub.empty()) doc_.text(M_ + 10, y_ + 44, sub, 8.5, false, kMute);
        // The box is 50 high, which leaves a gap of 16 before the table.
        y_ += 66;
    }

    // Draws one line of the table as a block that is never split over pages. Its height comes from
    // the wrapped text, so the wrapping has to be done before the page check. `i` counts from 1
    // over the whole quotation and is also the number printed.
    void item_row(std::size_t i, const QuoteLine& ln) {
        const double item_w = cols_[1].width - 12;
        std::vector<std::string> cell = minipdf::wrap(ln.item, item_w, 9, true);
        // Marks where the name ends and the description begins in `cell`; the drawing loop picks
        // font and colour by it.
        const std::size_t n_item = cell.size();
        if (!ln.desc.empty())
            for (auto& d : minipdf::wrap(ln.desc, item_w, 8)) cell.push_back(std::move(d));
        // 11 for each line plus 10 of padding: two name lines and one description line make 43.
        const double h = 11.0 * static_cast<double>(cell.size()) + 10;
        if (y_ + h > H_ - 150) {
            continued();
            // continued() has already closed the old page, so the header and the column headings
            // are drawn on the new one and the row follows them.
            y_ = thead(header());
        }
        // Drawn before the texts, because in a PDF later drawing covers earlier drawing.
        if (i % 2 == 0) doc_.rect(M_, y_, W_ - 2 * M_, h, "#fafbfc");
        const double ty = y_ + 14;
        doc_.text(xs_[0] + 6, ty, std::to_string(i), 9, false, kMute);
        for (std::size_t k = 0; k < cell.size(); ++k) {
            const bool name = k < n_item;
            doc_.text(xs_[1] + 6, ty + 11.0 * static_cast<double>(k), cell[k], name ? 9 : 8, name, name ? kInk : kMute);
        }
        const std::string qty = util::general(ln.qty) + (ln.unit.empty() ? "" : " " + ln.unit);
        // The order must follow cols_ from its third entry, Qty, as the loop below puts vals[j] in
        // column j + 2. A discount of zero is shown as "-".
        const std::string vals[] = {qty, amount_text(ln.rate), ln.disc != 0 ? util::general(ln.disc) : std::string("-"),
                                    util::general(ln.gst), amount_text(ln.amount)};
        for (std::size_t j = 0; j < 5; ++j)
            doc_.text(xs_[j + 2] + cols_[j + 2].width - 6, ty, vals[j], 9, j == 4, kInk, "right");
        y_ += h;
        doc_.line(M_, y_, W_ - M_, y_, kRule, 0.5);
    }

    // Marks the current page and starts a new one, but neither draws the header nor moves y_. The
    // caller has to do both before it draws again.
    void continued() {
        doc_.text(W_ - M_, H_ - 30, "continued...", 8, false, kMute, "right");
        doc_.new_page();
    }

    // ---- totals and texts ---------------------------------------------------------------------------
    void totals() {
        // Keeps the block on one page. It has at most four rows, so it takes 10 + 4 x 15 + 10 + 40
        // = 120, within the 140 asked for.
        if (y_ + 140 > H_ - 40) {
            doc_.new_page();
            y_ = header();
        }
        y_ += 10;
        const double tx = W_ - M_ - 200, vx = W_ - M_ - 6;
        std::vector<std::pair<const char*, double>> rows = {{"Taxable value", fig_.subtotal}};
        // The tax is shown either as IGST alone or as CGST and SGST, never as all three.
        if (fig_.inter) {
            rows.emplace_back("IGST", fig_.igst);
        } else {
            rows.emplace_back("CGST", fig_.cgst);
            rows.emplace_back("SGST", fig_.sgst);
        }
        if (fig_.round_off != 0) rows.emplace_back("Round off", fig_.round_off);
        for (const auto& [label, value] : rows) {
            y_ += 15;
            doc_.text(tx, y_, label, 9, false, kMute);
            doc_.text(vx, y_, amount_text(value), 9, false, kInk, "right");
        }
        y_ += 10;
        // The bar starts 8 to the left of the labels and ends at the right margin, so it is 208
        // wide.
        doc_.rect(tx - 8, y_, W_ - M_ - tx + 8, 24, col_);
        doc_.text(tx, y_ + 16, "TOTAL (Rs.)", 10, true, kWhite);
        doc_.text(vx, y_ + 16, amount_text(fig_.total), 11, true, kWhite, "right");
        y_ += 40;
    }

    void amount_in_words() {
        const std::string text = "Amount in words: Rupees " + words(fig_.total) + " only";
        // The bold flag here has to match the one used for drawing: bold letters are wider, and
        // lines measured in the regular font could run past the margin.
        for (const auto& line : minipdf::wrap(text, W_ - 2 * M_, 9, true)) {
            doc_.text(M_, y_, line, 9, true, kInk);
            y_ += 12;
        }
    }

    // A long note goes on over as many pages as it needs, each with the page
    // header, rather than running off the bottom of the page.
    void note() {
        const std::string text = util::python_text_if_truthy(member(d_, "note"));
        if (text.empty()) return;
        y_ += 4;
        for (const auto& line : minipdf::wrap(text, W_ - 2 * M_, 9)) {
            // Tested for each line, so a break can fall anywhere in the note. Stopping at 40 from
            // the bottom leaves room for the "continued..." text at 30.
            if (y_ > H_ - 40) {
                continued();
                y_ = header();
            }
            doc_.text(M_, y_, line, 9, false, kInk);
            y_ += 12;
        }
    }

    // ---- terms, bank details and signature -------------------------------------------------------
    void footer() {
        // When the content ends high on the page, the block is set at 190 from the bottom;
        // otherwise it follows 14 below the content. From 190, nine lines of terms take 99, and
        // the signature adds 34 + 30, which ends 27 above the page edge.
        y_ = std::max(y_ + 14, H_ - 190);
        if (y_ > H_ - 90) {
            doc_.new_page();
            y_ = header();
        }
        // Two equal blocks with a gap of 20 between them, which is why the second starts at M_ +
        // half + 20.
        const double half = (W_ - 2 * M_) / 2 - 10;
        const double by = side_block(M_, "Terms & conditions", util::python_text_if_truthy(s_["terms"]), 9, half);
        const double sy = side_block(M_ + half + 20, "Bank details", util::python_text_if_truthy(s_["bank"]), 6, half);
        // The signature goes below the longer of the two blocks.
        y_ = std::max(by, sy) + 34;
        doc_.text(W_ - M_, y_, "For " + util::python_text_if_truthy(s_["firm_name"]), 9, true, kInk, "right");
        doc_.text(W_ - M_, y_ + 30, "Authorised signatory", 8.5, false, kMute, "right");
    }

    // A heading and at most `max_lines` wrapped lines at x; the baseline of
    // the last line drawn (the heading's when the text is blank).
    double side_block(double x, const char* heading, const std::string& text, std::size_t max_lines, double w) {
        // Works on a copy of y_, so that both blocks start at the same height. footer() moves the
        // cursor afterwards.
        double y = y_;
        // A blank text leaves out the heading too.
        if (util::trim(text).empty()) return y;
        doc_.text(x, y_, heading, 9, true, kInk);
        const auto lines = minipdf::wrap(text, w, 8.5);
        // Wrapped lines past the limit are not drawn, which keeps the signature at a bounded
        // distance below.
        for (std::size_t k = 0; k < lines.size() && k < max_lines; ++k) {
            y += 11;
            doc_.text(x, y, lines[k], 8.5, false, kMute);
        }
        return y;
    }

    // The settings are a copy of the object's own, while q_ refers to the caller's quotation.
    const Json s_;
    const Json& q_;
    const Json& d_;
    QuoteTotals fig_;
    minipdf::Doc doc_;
    double W_ = 0, H_ = 0;
    const double M_ = 40;
    std::string col_;
    std::vector<Column> cols_;
    std::vector<double> xs_;
    double y_ = 0;
};

}  // namespace

std::string pdf(const std::string& company, const Json& q, const std::string& company_state) {
    // A Layout serves for one document: draw() does not reset the cursor or the pages, so each PDF
    // gets a new one.
    return Layout(company, q, company_state).draw();
}

}  // namespace zandrel::quotes
