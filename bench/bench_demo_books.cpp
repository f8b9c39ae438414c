// How fast the demo books are made and served: generation of a company of N
// vouchers, and the simulator's answers (the collection read, the fast report
// and the index) over HTTP for the whole period.
//
//   bench_demo_books [vouchers]     (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The simulator lives with the tests; without them this bench has nothing to run.
#if __has_include("fakes/tally_sim.hpp")
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"

using namespace zandrel::fakes;
using Clock = std::chrono::steady_clock;

namespace {

// Generates the books once, hands them to the simulator, and times one answer to each of three
// export requests. The collection request is a fixed text, while the two fast ones are assembled
// from a small table of report lines. All three name the same company and the same two years,
// which the generated books must cover for the answers to hold vouchers. Each case runs once, so
// the figures are single readings and not a best or a mean.
double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The company and the dates are repeated in fast_request; change them in both places, or the three
// sizes and speeds no longer describe the same vouchers.
const char* kVoucherRequest =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>ZandrelColl</ID>"
    "</HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>Shree Ganesh "
    "Traders</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">20230401</SVFROMDATE><SVTODATE TYPE=\"Date\">20250331</SVTODATE>"
    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"ZandrelColl\" ISMODIFY=\"No\"><TYPE>Voucher</TYPE><NATIVEMETHOD>"
    "Date, VoucherTypeName, VoucherNumber, PartyLedgerName, Narration, Reference, IsCancelled, IsOptional, IsInvoice, GUID, "
    "MasterID, AlterID, AllLedgerEntries, AllInventoryEntries</NATIVEMETHOD></COLLECTION></TDLMESSAGE></TDL></DESC></BODY>"
    "</ENVELOPE>";

// Describes the report as rows of a table and writes the parts, lines and fields from it in two
// passes. With index set, the table has a single row of three fields and nothing nested, which
// gives the small answer.
std::string fast_request(bool index) {
    // Gives debits a minus sign and turns a "(-)" in the text into a plain "-", so that the amount
    // reads as an ordinary signed number.
    std::string amt =
        "$$StringFindAndReplace:(if $$IsDebit:$Amount then -$$NumValue:$Amount else $$NumValue:$Amount):\"(-)\":\"-\"";
    // One kind of line in the report: k is the letter that names its part, line, fields and tags,
    // coll the collection it repeats over, f the expressions of its fields, and subs the letters
    // of the lines nested under it.
    struct L {
        char k;
        const char* coll;
        std::vector<std::string> f;
        const char* subs;
    };
    std::vector<L> lines;
    if (index) {
        lines = {{'V', "KivoFastColl", {"$Guid", "$AlterID", "$$PyrlYYYYMMDDFormat:$Date:\"-\""}, ""}};
    } else {
        lines = {
            {'V', "KivoFastColl", {"$Guid", "$MasterID", "$AlterID", "$$PyrlYYYYMMDDFormat:$Date:\"-\"", "$VoucherTypeName",
              "$VoucherNumber", "$PartyLedgerName", "$Narration", "$Reference", "if $IsCancelled then 1 else 0",
              "if $IsOptional then 1 else 0"}, "LI"},
            {'L', "AllLedgerEntries", {"$LedgerName", amt}, "BK"},
            {'B', "BillAllocations", {"$Name", "$BillType", amt, "$$Number:$BillCreditPeriod"}, ""},
            {'K', "CategoryAllocations", {"$Category"}, "C"},
            {'C', "CostCentreAllocations", {"$Name", amt}, ""},
            {'I', "AllInventoryEntries", {"$StockItemName", "$BilledQty", "$ActualQty", "$Rate", amt,
              "if $IsDeemedPositive then 1 else 0", "$$CollectionField:$GodownName:1:BatchAllocations"}, "A"},
            {'A', "AccountingAllocations", {"$LedgerName", amt}, "BK"}};
    }
    std::string r = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>KivoR"
                    "</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>XML (Data Interchange)</SVEXPORTFORMAT>"
                    "<SVCURRENTCOMPANY>Shree Ganesh Traders</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">20230401</SVFROMDATE>"
                    "<SVTODATE TYPE=\"Date\">20250331</SVTODATE></STATICVARIABLES><TDL><TDLMESSAGE><REPORT NAME=\"KivoR\">"
                    "<FORMS>KivoFastForm</FORMS></REPORT><FORM NAME=\"KivoFastForm\"><PARTS>KivoPV</PARTS></FORM>";
    for (const auto& l : lines)
        r += std::string("<PART NAME=\"KivoP") + l.k + "\"><LINES>KivoL" + l.k + "</LINES><REPEAT>KivoL" + l.k + " : " +
             l.coll + "</REPEAT></PART>";
    for (const auto& l : lines) {
        r += std::string("<LINE NAME=\"KivoL") + l.k + "\"><FIELDS>";
        // Numbering starts at 10 to keep two digits: the eleven fields of V run from KivoFV10 to
        // KivoFV20.
        for (size_t i = 0; i < l.f.size(); ++i) r += (i ? ",KivoF" : "KivoF") + std::string(1, l.k) + std::to_string(10 + i);
        r += "</FIELDS>";
        // Each character of subs is one nested part, so "BK" opens KivoPB and then KivoPK, and an
        // empty text opens none.
        for (const char* s = l.subs; *s; ++s) r += std::string("<EXPLODE>KivoP") + *s + "</EXPLODE>";
        r += "</LINE>";
        for (size_t i = 0; i < l.f.size(); ++i) {
            std::string f = l.f[i];
            // Escapes the sign for XML and steps over the four characters just written: in "a>b>c"
            // the search goes on at "b".
            for (size_t p = 0; (p = f.find('>', p)) != std::string::npos; p += 4) f.replace(p, 1, "&gt;");
            // Tags follow a field's position, so the same tag can differ between the two reports:
            // V11 is $MasterID in the full one and $AlterID in the index.
            r += std::string("<FIELD NAME=\"KivoF") + l.k + std::to_string(10 + i) + "\"><SET>" + f + "</SET><XMLTAG>" + l.k +
                 std::to_string(10 + i) + "</XMLTAG></FIELD>";
        }
    }
    return r + "<COLLECTION NAME=\"KivoFastColl\"><TYPE>Voucher</TYPE></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
}

}  // namespace

// The generation time is printed before the simulator is made, so it covers the books alone.
// Moving the books avoids a second copy of a large data set, and they must not be used here
// afterwards.
int main(int argc, char** argv) {
    std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    auto t0 = Clock::now();
    DemoOptions o;
    o.vouchers = n;
    Books books = make_demo_books(o);
    std::printf("generate %zu vouchers: %.2f s\n", n, secs(t0));

    TallySimulator sim(std::move(books));
    // The requests are built here, ahead of the loop, so their assembly is not timed.
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {{"collection read", kVoucherRequest}, {"fast report", fast_request(false)}, {"fast index", fast_request(true)}};
    for (const auto& c : cases) {
        auto t = Clock::now();
        std::string answer = sim.answer(c.request);
        double s = secs(t);
        // MB means a million bytes: 50,000,000 bytes in 0.25 s print as 50.0 MB and 200 MB/s.
        std::printf("%-16s %8.1f MB in %.2f s  (%.0f MB/s)\n", c.name, answer.size() / 1e6, s, answer.size() / 1e6 / s);
    }
    return 0;
}
#else
int main() {
    std::puts("bench_demo_books needs the tests built (KIVO_TESTS=ON)");
    return 0;
}
#endif
