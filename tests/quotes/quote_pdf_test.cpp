// Quotation PDFs as a reader sees them: rendered page by page with poppler's
// pdftoppm (no page may draw with a warning) and read back with pdftotext,
// which also gives every word's box, so nothing may stand off the page.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "quote_books.hpp"
#include "quotes/quotation.hpp"
#include "support/tempdir.hpp"
#include "util/errors.hpp"

namespace zandrel::testing {
namespace {

// The outcome of one shell command. The status keeps its -1 when no pipe could be opened, so a
// command that never started cannot pass for one that ended with 0.
struct Ran {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Test-only: the arguments are this test's own temporary paths.
Ran run(const std::string& command) {
    Ran r;
    // The redirection folds standard error into the pipe, which popen alone would leave out;
    // poppler's warnings reach the output checks this way.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Closing comes after the read loop has met the end of the output, so the child is not cut off
    // while writing. The value is a wait status, not a plain exit code (on Linux exit code 1
    // arrives as 256), so compare it with 0 only.
    r.status = pclose(p);
    return r;
}

// Both tools are asked for their version; a tool that is not installed makes the shell itself end
// with a non-zero status.
bool have_poppler() { return run("pdftoppm -v").status == 0 && run("pdftotext -v").status == 0; }

struct Reading {
    int pages = 0;
    std::string text;   // pdftotext -layout
    std::string boxes;  // pdftotext -bbox
};

// Writes the bytes to q.pdf and runs poppler on it three times: for page images, laid-out text and
// word boxes. Use a fresh directory for each call, because images left by an earlier, longer PDF
// would be counted again.
Reading read_pdf(const TempDir& dir, const std::string& pdf) {
    const auto file = dir.write("q.pdf", pdf);
    Reading r;
    // The images are only counted, not looked at, so 24 dots per inch is enough: an A4 page
    // becomes roughly 198 by 281 pixels.
    const Ran render = run("pdftoppm -r 24 -png '" + file.string() + "' '" + (dir / "page").string() + "'");
    EXPECT_EQ(render.status, 0);
    // The exit status alone would not do, since poppler can report a damaged construct and still
    // end with 0; a single line of output fails the test.
    EXPECT_EQ(render.output, "") << "pdftoppm complained";
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".png") ++r.pages;
    const Ran text = run("pdftotext -layout '" + file.string() + "' -");
    EXPECT_EQ(text.status, 0) << text.output;
    r.text = text.output;
    r.boxes = run("pdftotext -bbox '" + file.string() + "' -").output;
    return r;
}

// Every word lies inside its page.
void expect_on_page(const std::string& boxes) {
    // pdftotext writes a page element before the words of that page, so the size read here holds
    // for the word lines that follow until the next page element.
    static const std::regex page(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
    // The coordinate patterns admit a minus sign. Without it a word beyond the left or top edge
    // would not match at all and would slip past the checks.
    static const std::regex word(
        R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
    double width = 0, height = 0;
    std::size_t words = 0;
    std::istringstream in(boxes);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, page)) {
            width = std::stod(m[1]);
            height = std::stod(m[2]);
        } else if (std::regex_search(line, m, word)) {
            ++words;
            EXPECT_GE(std::stod(m[1]), 0) << m[5];
            EXPECT_GE(std::stod(m[2]), 0) << m[5];
            EXPECT_LE(std::stod(m[3]), width) << m[5];
            EXPECT_LE(std::stod(m[4]), height) << m[5];
        }
    }
    // Guards against an empty or differently formed listing, with which the loop would check
    // nothing and still pass.
    EXPECT_GT(words, 0u);
}

// Turns each run of white space into one blank and drops it at the start, so expected strings do
// not depend on column widths or line ends: "CGST     87.28" becomes "CGST 87.28". The form feeds
// that pdftotext puts between pages count as white space too. One blank may remain at the end.
std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s) {
        // The cast matters for UTF-8 text: its bytes can be negative as char, and isspace is
        // undefined for such values.
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// The pieces of all content streams, inflated.
std::string contents(const std::string& pdf) {
    std::string all;
    for (std::size_t at = pdf.find("/Filter /FlateDecode >>\nstream\n"); at != std::string::npos;
         at = pdf.find("/Filter /FlateDecode >>\nstream\n", at + 1)) {
        // The length stands in the same dictionary ahead of the filter, so the search runs
        // backwards from it; 8 is the length of "/Length " with its blank, and stoul stops after
        // the digits.
        const std::size_t len_at = pdf.rfind("/Length ", at) + 8;
        const std::size_t len = std::stoul(pdf.substr(len_at));
        // The searched marker is 31 characters long, both line ends included, so the compressed
        // bytes begin right behind it. Changing the marker means changing this number.
        const std::size_t start = at + 31;
        // Room for 1 MiB of inflated data per stream. A larger one makes uncompress return an
        // error, which fails the check below instead of being cut short unnoticed.
        std::string out(1 << 20, '\0');
        uLongf size = out.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(pdf.data() + start), len),
                  Z_OK);
        all += out.substr(0, size) + "\n";
    }
    return all;
}

// Builds one quotation line; disc and gst are percentages. For example 10 at 99.5 with disc 5 is
// worth 995 - 49.75 = 945.25 before tax.
Json line(const std::string& item, double qty, double rate, double disc, double gst, const std::string& desc = "",
          const std::string& unit = "") {
    return Json{{"item", item}, {"desc", desc}, {"qty", qty}, {"unit", unit}, {"rate", rate}, {"disc", disc}, {"gst", gst}};
}

// Each test gets new books, one debtor and a filled letterhead. The company and the debtor are
// both in Gujarat, so a test that wants tax across states passes another party_state.
class QuotePdf : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool fails the test rather than skipping it. FAIL also leaves SetUp at once,
        // and GoogleTest then does not run the test body.
        if (!have_poppler()) FAIL() << "pdftoppm and pdftotext are needed: run scripts/install-deps.sh (poppler-utils)";
        b.party("Zed Stores", "Sundry Debtors", "Gujarat");
        // The address has a blank line, stray blanks and one line too many: "Near Station" lies
        // beyond the third line whether or not the blank one is counted.
        quotes::save_settings(b.name, Json{{"address", "12 Market Road\n\n  Ahmedabad  \nGujarat 380001\nNear Station"},
                                           {"phone", "98250 00000"},
                                           {"gstin", "24AAAAA0000A1Z5"},
                                           {"bank", "HDFC Bank\nA/c 50100012345678\nIFSC HDFC0000001"},
                                           {"state", "Gujarat"}});
    }
    QuoteBooks b;
    TempDir dir;
};

TEST_F(QuotePdf, OneLineQuotationReadsBack) {
    // The expected figures: 945.25 + 36.75 = 982.00 taxable; tax is 170.145 + 4.41 = 174.555, of
    // which each half is 87.28. That makes 1,156.56, and a round off of 0.44 brings it to
    // 1,157.00.
    const Json r = quotes::save(b.name, quote_of("Zed Stores",
                                                 Json::array({line("Widget", 10, 99.5, 5, 18, "Blue, 2 inch", "Nos"),
                                                              line("Nut", 3, 12.25, 0, 12)}),
                                                 {{"mobile", "9876543210"}, {"party_state", "Gujarat"}}));
    // The company passed here is deliberately not the one that saved the quotation; the text below
    // must still read "For Shree Traders" and carry that company's bank details.
    auto [q, pdf] = quotes::make_pdf("Someone Else", r["id"]);
    // The clock stands at 15 June 2024, hence the 2024-25 in the number, and this is the first
    // quotation in a new data folder, hence 0001.
    EXPECT_EQ(q["number"], "QT/2024-25/0001");
    const Reading read = read_pdf(dir, pdf);
    EXPECT_EQ(read.pages, 1);
    const std::string text = squeeze(read.text);
    for (const char* part : {"QUOTATION", "No. QT/2024-25/0001", "Date: 15-06-2024", "Valid till: 22-06-2024",
                             "TO Zed Stores", "Gujarat Mobile: 9876543210", "10 Nos", "99.50", "945.25",
                             "CGST 87.28", "SGST 87.28", "Round off 0.44", "TOTAL (Rs.) 1,157.00",
                             "Amount in words: Rupees One Thousand One Hundred Fifty Seven only", "Terms & conditions",
                             "Bank details", "IFSC HDFC0000001", "For Shree Traders", "Authorised signatory",
                             "Ph: 98250 00000 GSTIN: 24AAAAA0000A1Z5"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("Near Station"), std::string::npos) << "only three address lines";
    expect_on_page(read.boxes);
    // The band and the table head in the theme colour, at their places.
    const std::string c = contents(pdf);
    // The band is 6 pt high and starts at 835.89, so it ends exactly at 841.89, the top edge of an
    // A4 page; PDF measures heights from the foot.
    EXPECT_NE(c.find("0.059 0.431 0.478 rg 0.00 835.89 595.28 6.00 re f"), std::string::npos);
    EXPECT_NE(c.find("BT 1.000 1.000 1.000 rg /F2 8.50 Tf 517.18"), std::string::npos);
}

TEST_F(QuotePdf, ManyLongLinesAndALongNoteRunOverPages) {
    // Long names, a description on odd lines and a discount on every third line give rows of
    // differing content, so page breaks are tried with more than one kind of row.
    Json items = Json::array();
    for (int i = 1; i <= 45; ++i)
        items.push_back(line("Galvanised steel tube heavy class " + std::to_string(i) +
                                 " with threaded ends and sockets, hot dipped, ISI marked",
                             i, 1234.5, i % 3 == 0 ? 2.5 : 0, 18,
                             i % 2 ? "Supplied in bundles of ten; cut lengths on request at extra cost" : ""));
    std::string note;
    for (int i = 1; i <= 90; ++i) note += "Note line " + std::to_string(i) + ": delivery schedule and site conditions.\n";
    note += "LAST NOTE LINE";
    // Kerala differs from the company's Gujarat, so the tax must appear as IGST alone; the search
    // for CGST further down proves that the split is absent.
    const Json r = quotes::save(b.name, quote_of("Zed Stores", items, {{"note", note}, {"party_state", "Kerala"}}));
    auto [q, pdf] = quotes::make_pdf(b.name, r["id"]);
    const Reading read = read_pdf(dir, pdf);
    EXPECT_GE(read.pages, 4);
    const std::string text = squeeze(read.text);
    const std::string total = quotes::amount_text(r["total"].get<double>());
    for (const std::string& part : {std::string("continued..."), "TOTAL (Rs.) " + total, std::string("IGST"),
                                   std::string("Amount in words: Rupees"), std::string("LAST NOTE LINE"),
                                   std::string("Note line 90:"), std::string("Authorised signatory")})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    // Only the first 20 characters are compared, so the place where a long amount in words wraps
    // does not matter.
    EXPECT_NE(text.find(quotes::words(r["total"].get<double>()).substr(0, 20)), std::string::npos);
    EXPECT_EQ(text.find("CGST"), std::string::npos);
    // Every page after a break begins with the header again.
    std::size_t headers = 0;
    for (std::size_t at = text.find("No. QT/2024-25/0001"); at != std::string::npos; at = text.find("No. QT/2024-25/0001", at + 1))
        ++headers;
    EXPECT_EQ(headers, static_cast<std::size_t>(read.pages));
    expect_on_page(read.boxes);
}

TEST_F(QuotePdf, RowsBandsFooterAndTermsStandAtTheirPlaces) {
    std::string terms;
    for (int i = 1; i <= 10; ++i) terms += (i > 1 ? "\n" : "") + std::string("Term ") + std::to_string(i);
    quotes::save_settings(b.name, Json{{"terms", terms}});
    const Json r = quotes::save(b.name, quote_of("Zed Stores", Json::array({line("Widget", 1, 10, 0, 0), line("Nut", 1, 5, 0, 0)})));
    // Exact drawing operators are searched for here, because extracted text would tell neither the
    // colour of a band nor where it was drawn.
    const std::string c = contents(quotes::make_pdf(b.name, r["id"]).second);
    // The header ends at 116 pt, the party box takes 66 and the table head
    // 20: the rows of 21 pt begin at 202, the second on a light band.
    for (const char* piece : {"BT 0.357 0.392 0.439 rg /F1 9.00 Tf 46.00 625.89 Td (1) Tj ET",
                              "BT 0.357 0.392 0.439 rg /F1 9.00 Tf 46.00 604.89 Td (2) Tj ET",
                              "0.980 0.984 0.988 rg 40.00 597.89 515.28 21.00 re f",
                              // A short quotation's footer stands 190 pt above the page's foot.
                              "BT 0.106 0.122 0.141 rg /F2 9.00 Tf 40.00 190.00 Td (Terms & conditions) Tj ET",
                              "BT 0.357 0.392 0.439 rg /F1 8.50 Tf 40.00 91.00 Td (Term 9) Tj ET"})
        EXPECT_NE(c.find(piece), std::string::npos) << piece;
    // 618.89 is the foot of the first row: 841.89 - 202 - 21. The second row's band lies 21 pt
    // lower, at 597.89.
    EXPECT_EQ(c.find("40.00 618.89 515.28 21.00 re f"), std::string::npos) << "no band on the first row";
    // The closing bracket belongs to the search, as it makes the whole drawn string match and not
    // merely its beginning.
    EXPECT_EQ(c.find("(Term 10)"), std::string::npos) << "nine lines of terms at most";
}

TEST_F(QuotePdf, ColourSettingIsUsedOnlyWhenItIsHexadecimal) {
    // The quotation is saved once, before any colour is set. Each PDF below is made anew from it,
    // so the colour is read when the PDF is made, not kept with the quotation.
    const Json r = quotes::save(b.name, quote_of("Zed Stores", Json::array({line("Widget", 1, 10, 0, 0)})));
    // Only a hash sign with six hexadecimal digits counts. The first case sets red, so the later
    // ones also show that a bad value leads to the default colour and not to the one used before.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#ff0000", "1.000 0.000 0.000 rg 0.00 835.89"}, {"#f00", "0.059 0.431 0.478 rg 0.00 835.89"},
        {"red", "0.059 0.431 0.478 rg 0.00 835.89"},     {"#ff0000aa", "0.059 0.431 0.478 rg 0.00 835.89"},
        {"", "0.059 0.431 0.478 rg 0.00 835.89"},        {"#12345g", "0.059 0.431 0.478 rg 0.00 835.89"}};
    for (const auto& [colour, band] : cases) {
        quotes::save_settings(b.name, Json{{"color", colour}});
        EXPECT_NE(contents(quotes::make_pdf(b.name, r["id"]).second).find(band), std::string::npos) << colour;
    }
}

}  // namespace
}  // namespace zandrel::testing
