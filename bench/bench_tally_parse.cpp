// Parse speed of the two voucher reads, end to end from the answer's bytes to
// records (decoding, cleaning, parsing, conversion), and the peak memory of
// reading one answer against the answer's size.
//
//   bench_tally_parse [vouchers] [index vouchers]     (defaults 100000, 250000; 0 skips)
//
// The answers are generated here, shaped as Tally writes them: the collection
// export with its indented voucher elements, and the fast report's rows. The
// voucher index's collection answer (about 67 MB for a year of 250,000
// vouchers) comes from the Tally simulator serving demo books; its two
// readers are timed against Expat alone on the same text.
#include <expat.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "tally/tally_client.hpp"
#include "tally/xml_stream.hpp"
#include "util/numbers.hpp"

namespace {

// ---- heap accounting --------------------------------------------------------------
std::atomic<long long> g_live{0}, g_peak{0};

// Adds a block to the live total and raises the peak to match. The size counted is what malloc
// really set aside, not what was asked for, so that operator delete can subtract the same figure
// from the pointer alone. When the exchange fails, peak is reloaded with the current value, and
// the loop ends as soon as another thread has stored a peak at least as high.
void note_alloc(void* p) {
    if (!p) return;
    long long now = g_live += (long long)malloc_usable_size(p);
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Replaces the global operator new, so strings, vectors and records of the whole process are
// counted. Blocks that a C library takes with malloc itself, as Expat does by default, do not pass
// through here and are missing from the peak.
void* operator new(std::size_t n) {
    // malloc(0) may return null, which would be mistaken for a failed allocation, so a request for
    // zero bytes takes one.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before the block is freed; afterwards the pointer may no longer be
    // passed to malloc_usable_size.
    g_live -= (long long)malloc_usable_size(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace zandrel::tally;

// The names include an ampersand, which has to be escaped in XML, and UTF-8 letters of three bytes
// each. shape() picks with i % 5, so the divisor must follow the number of entries here.
const char* kParties[] = {"Sharma Traders", "Patel & Sons", "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE Stores",
                          "\xE0\xAA\x97\xE0\xAB\x81\xE0\xAA\x9C\xE0\xAA\xB0\xE0\xAA\xBE\xE0\xAA\xA4 Agencies",
                          "Mehta Distributors"};
// Picked with i % 4 in shape(), and written to the answers without escape(), so an entry must not
// contain XML special characters.
const char* kItems[] = {"Ceiling Fan 1200mm", "LED Bulb 9W", "Copper Wire 1.5mm", "Switch Board 6M"};

// The values of one voucher, from which both answer formats are written; the date is held in both
// spellings they need.
struct Shape {
    std::string guid, date_tally, date_iso, vno, party, item;
    double qty, rate, net, tax;
    long master, alter;
};

// Derives a voucher from its index alone, so every run and both formats get the same data. For i =
// 30 the date is 20240203, the quantity 14, the rate 155.50, the net 2177.00 and each tax 195.93.
Shape shape(long i) {
    Shape s;
    char b[64];
    std::snprintf(b, sizeof b, "4f2a9c1e-77b0-4d2c-9a1e-%012ld", i);
    s.guid = b;
    // Days stop at 28, so each date exists in any month; the dates repeat after 28 * 12 = 336
    // vouchers.
    int day = int(i % 28) + 1, month = int((i / 28) % 12) + 1;
    std::snprintf(b, sizeof b, "2024%02d%02d", month, day);
    s.date_tally = b;
    std::snprintf(b, sizeof b, "2024-%02d-%02d", month, day);
    s.date_iso = b;
    s.vno = std::to_string(i + 1);
    s.party = kParties[i % 5];
    s.item = kItems[i % 4];
    s.qty = double(i % 17 + 1);
    s.rate = 125.5 + double(i % 40);
    s.net = s.qty * s.rate;
    // The tax of one ledger. It is written twice, as CGST and as SGST, which makes 18% together.
    s.tax = s.net * 0.09;
    s.master = i + 1;
    s.alter = i + 1;
    return s;
}

// Two decimals, with text before and after it in one piece.
std::string two_decimals(double v, const char* before = "", const char* after = "") {
    return before + zandrel::util::fixed(v, 2) + after;
}

std::string normal_answer(long n) {
    std::string x = "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
                    " <BODY>\r\n  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
    for (long i = 0; i < n; ++i) {
        Shape s = shape(i);
        // The party owes the net plus both taxes: 2177.00 + 2 * 195.93 = 2568.86 for i = 30.
        // Written with a minus sign, it balances the tax and sales amounts before rounding.
        double total = s.net + 2 * s.tax;
        x += "    <VOUCHER REMOTEID=\"" + s.guid + "\" VCHKEY=\"" + s.guid + ":00000008\" VCHTYPE=\"Sales\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">\r\n";
        x += "     <DATE TYPE=\"Date\">" + s.date_tally + "</DATE>\r\n";
        x += "     <GUID TYPE=\"String\">" + s.guid + "</GUID>\r\n";
        x += "     <NARRATION TYPE=\"String\">Goods sold as per order " + s.vno + "</NARRATION>\r\n";
        x += "     <VOUCHERTYPENAME TYPE=\"String\">Sales</VOUCHERTYPENAME>\r\n";
        x += "     <REFERENCE TYPE=\"String\">PO-" + s.vno + "</REFERENCE>\r\n";
        x += "     <VOUCHERNUMBER TYPE=\"String\">" + s.vno + "</VOUCHERNUMBER>\r\n";
        x += "     <PARTYLEDGERNAME TYPE=\"String\">" + escape(s.party) + "</PARTYLEDGERNAME>\r\n";
        x += "     <ISCANCELLED TYPE=\"Logical\">No</ISCANCELLED>\r\n     <ISOPTIONAL TYPE=\"Logical\">No</ISOPTIONAL>\r\n";
        x += "     <ISINVOICE TYPE=\"Logical\">Yes</ISINVOICE>\r\n";
        // The number has a space in front of it, as the quantities below do, so the reader's
        // conversion has to cope with leading blanks.
        x += "     <MASTERID TYPE=\"Number\"> " + std::to_string(s.master) + "</MASTERID>\r\n";
        x += "     <ALTERID TYPE=\"Number\"> " + std::to_string(s.alter) + "</ALTERID>\r\n";
        // The party's entry, with a nested bill carrying the same total. Both levels use the tag
        // AMOUNT, so a reader has to keep track of the element it is in.
        x += "     <ALLLEDGERENTRIES.LIST>\r\n      <LEDGERNAME TYPE=\"String\">" + escape(s.party) +
             "</LEDGERNAME>\r\n      <ISDEEMEDPOSITIVE TYPE=\"Logical\">Yes</ISDEEMEDPOSITIVE>\r\n"
             "      <AMOUNT TYPE=\"Amount\">-" + two_decimals(total) + "</AMOUNT>\r\n"
             "      <BILLALLOCATIONS.LIST>\r\n       <NAME TYPE=\"String\">INV-" + s.vno +
             "</NAME>\r\n       <BILLTYPE TYPE=\"String\">New Ref</BILLTYPE>\r\n"
             "       <BILLCREDITPERIOD TYPE=\"Due Date\">30 Days</BILLCREDITPERIOD>\r\n"
             "       <AMOUNT TYPE=\"Amount\">-" + two_decimals(total) + "</AMOUNT>\r\n      </BILLALLOCATIONS.LIST>\r\n"
             "     </ALLLEDGERENTRIES.LIST>\r\n";
        for (const char* tax : {"CGST", "SGST"})
            x += "     <ALLLEDGERENTRIES.LIST>\r\n      <LEDGERNAME TYPE=\"String\">" + std::string(tax) +
                 "</LEDGERNAME>\r\n      <ISDEEMEDPOSITIVE TYPE=\"Logical\">No</ISDEEMEDPOSITIVE>\r\n"
                 "      <AMOUNT TYPE=\"Amount\">" + two_decimals(s.tax) + "</AMOUNT>\r\n     </ALLLEDGERENTRIES.LIST>\r\n";
        // The sales ledger appears only inside this item's accounting allocations, not as a ledger
        // entry of its own. The net amount is therefore repeated at three depths: item, ledger and
        // cost centre.
        x += "     <ALLINVENTORYENTRIES.LIST>\r\n      <STOCKITEMNAME TYPE=\"String\">" + s.item +
             "</STOCKITEMNAME>\r\n      <ISDEEMEDPOSITIVE TYPE=\"Logical\">No</ISDEEMEDPOSITIVE>\r\n"
             "      <RATE TYPE=\"Rate\">" + two_decimals(s.rate) + "/Nos</RATE>\r\n"
             "      <AMOUNT TYPE=\"Amount\">" + two_decimals(s.net) + "</AMOUNT>\r\n"
             "      <ACTUALQTY TYPE=\"Quantity\"> " + two_decimals(s.qty) + " Nos</ACTUALQTY>\r\n"
             "      <BILLEDQTY TYPE=\"Quantity\"> " + two_decimals(s.qty) + " Nos</BILLEDQTY>\r\n"
             "      <BATCHALLOCATIONS.LIST>\r\n       <GODOWNNAME TYPE=\"String\">Main Location</GODOWNNAME>\r\n"
             "      </BATCHALLOCATIONS.LIST>\r\n      <ACCOUNTINGALLOCATIONS.LIST>\r\n"
             "       <LEDGERNAME TYPE=\"String\">Sales GST 18%</LEDGERNAME>\r\n"
             "       <AMOUNT TYPE=\"Amount\">" + two_decimals(s.net) + "</AMOUNT>\r\n"
             "       <CATEGORYALLOCATIONS.LIST>\r\n        <CATEGORY TYPE=\"String\">Primary Cost Category</CATEGORY>\r\n"
             "        <COSTCENTREALLOCATIONS.LIST>\r\n         <NAME TYPE=\"String\">Mumbai Branch</NAME>\r\n"
             "         <AMOUNT TYPE=\"Amount\">" + two_decimals(s.net) + "</AMOUNT>\r\n        </COSTCENTREALLOCATIONS.LIST>\r\n"
             "       </CATEGORYALLOCATIONS.LIST>\r\n      </ACCOUNTINGALLOCATIONS.LIST>\r\n"
             "     </ALLINVENTORYENTRIES.LIST>\r\n";
        x += "    </VOUCHER>\r\n";
    }
    x += "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
    return x;
}

// Writes the same vouchers as flat rows. No element encloses a voucher, so the order of the calls
// below is all that ties a ledger, bill or item row to its voucher; moving a row changes the
// data's meaning.
std::string fast_answer(long n) {
    std::string x = "<ENVELOPE>\r\n";
    // Writes the value as it is, so callers must escape text that may hold special characters.
    // Appending piece by piece avoids building a temporary string for each row.
    auto f = [&](const char* tag, const std::string& v) {
        x += "<";
        x += tag;
        x += ">";
        x += v;
        x += "</";
        x += tag;
        x += ">\r\n";
    };
    for (long i = 0; i < n; ++i) {
        Shape s = shape(i);
        double total = s.net + 2 * s.tax;
        f("V01", s.guid);
        f("V02", std::to_string(s.master));
        f("V03", std::to_string(s.alter));
        f("V04", s.date_iso);
        f("V05", "Sales");
        f("V06", s.vno);
        f("V07", escape(s.party));
        f("V08", "Goods sold as per order " + s.vno);
        f("V09", "PO-" + s.vno);
        f("V10", "0");
        f("V11", "0");
        f("L01", escape(s.party));
        f("L02", two_decimals(total, "-"));
        f("B01", "INV-" + s.vno);
        f("B02", "New Ref");
        f("B03", two_decimals(total, "-"));
        f("B04", "30");
        for (const char* tax : {"CGST", "SGST"}) {
            f("L01", tax);
            f("L02", two_decimals(s.tax));
        }
        f("I01", s.item);
        f("I02", two_decimals(s.qty, " ", " Nos"));
        f("I03", two_decimals(s.qty, " ", " Nos"));
        f("I04", two_decimals(s.rate) + "/Nos");
        f("I05", two_decimals(s.net));
        f("I06", "0");
        f("I07", "Main Location");
        f("A01", "Sales GST 18%");
        f("A02", two_decimals(s.net));
        f("K01", "Primary Cost Category");
        f("C01", "Mumbai Branch");
        f("C02", two_decimals(s.net));
    }
    x += "</ENVELOPE>\r\n";
    return x;
}

struct Result {
    double seconds = 0, wall = 0;
    long long peak_over = 0;
    size_t records = 0;
};

// The clock adds up the CPU time of all threads in the process, so only the difference between two
// readings is of use.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs one read and counts its time and heap use. The records are destroyed inside the callable,
// so freeing them is part of the time. The heap counters belong to the whole process: whatever
// other threads allocate meanwhile is counted too.
template <typename F>
Result measure(const std::string& answer, F&& read) {
    long long base = g_live.load();
    // Forgets the peaks of earlier work, such as generating the answer. The copy below comes after
    // this line, so that its memory counts, but before the clocks start, so that its time does
    // not.
    g_peak = base;
    std::string raw = answer;  // the bytes as the transport hands them over
    double t0 = cpu_seconds();
    auto w0 = std::chrono::steady_clock::now();
    size_t n = read(std::move(raw));
    double t1 = cpu_seconds();
    Result r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // CPU time of every thread: the figure for one core. A large fast answer
    // is read on several threads at once, which the wall time shows.
    r.seconds = t1 - t0;
    r.peak_over = g_peak.load() - base;  // the answer's bytes included
    r.records = n;
    return r;
}

// The speed is taken from CPU time, not wall time: 200 MB read in 4 s of CPU spread over 1 s of
// wall time prints 50.0 MB/s. A megabyte is 1e6 bytes here.
void report(const char* name, const std::string& answer, const Result& r) {
    double mb = double(answer.size()) / 1e6;
    std::printf("%-12s %9.1f MB  %8zu vouchers  %7.3f s cpu  %7.1f MB/s  %7.3f s wall  peak %6.1f MB = %.2f x answer\n",
                name, mb, r.records, r.seconds, mb / r.seconds, r.wall, double(r.peak_over) / 1e6,
                double(r.peak_over) / double(answer.size()));
}

// The best of three runs (CPU time), so that a busy moment of the machine
// does not stand for the reader.
template <typename F>
Result best_of_three(const std::string& answer, F&& read) {
    Result best;
    for (int i = 0; i < 3; ++i) {
        // The callable is passed on without being moved, so it can be used again, and measure()
        // gives each run a fresh copy of the answer.
        Result r = measure(answer, read);
        // The first run is taken unconditionally, because the zero seconds of an empty Result
        // would beat any real run. The peak reported is that of the fastest run, not the highest
        // of the three.
        if (i == 0 || r.seconds < best.seconds) best = r;
    }
    return best;
}

// Gets one index answer from the simulator and times three readers on it. Building the books,
// answering and decoding all happen before the first measurement, so none of it enters the
// figures.
void index_reads(long n) {
    zandrel::fakes::DemoOptions o;
    o.vouchers = size_t(n);
    o.years = 1;
    zandrel::fakes::TallySimulator sim(zandrel::fakes::make_demo_books(o));
    CollectionQuery q;
    q.company = zandrel::fakes::demo_company_name(0);
    q.name = "ZandrelIndex";
    const std::string request = TallyClient::collection_xml("Voucher", {"GUID", "AlterID", "Date"}, q);
    // The text as the client hands it to the readers: decoded and cleaned.
    const std::string text = clean_xml(decode_reply(sim.answer(request)));
    const std::string url = sim.url();

    // The lower bound for the readers below. An Expat parser handles one document, so each run
    // creates its own. The records are not counted, hence the 0 vouchers in this row, and a parse
    // error is printed but does not stop the comparison.
    Result expat = best_of_three(text, [](std::string t) {
        XML_Parser p = XML_ParserCreate("UTF-8");
        std::string error;
        bool ok = detail::expat_parse(p, t, error);
        XML_ParserFree(p);
        if (!ok) std::printf("expat: %s\n", error.c_str());
        return size_t(0);
    });
    report("index expat", text, expat);
    Result tree = best_of_three(text, [&](std::string t) {
        return detail::read_voucher_index_tree(url, request, t).size();
    });
    report("index tree", text, tree);
    Result streamed = best_of_three(text, [&](std::string t) {
        return detail::read_voucher_index(url, request, t).size();
    });
    report("index stream", text, streamed);
    // With 0.5 s for Expat, 2 s for the tree and 1 s for the stream, this prints 4.00 x, 2.00 x
    // and 2.00 x.
    std::printf("index read, CPU time against Expat alone on the same text: tree %.2f x, streamed %.2f x; "
                "streamed %.2f x faster than tree\n",
                tree.seconds / expat.seconds, streamed.seconds / expat.seconds, tree.seconds / streamed.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    // atol gives 0 for text that is not a number, so such an argument skips its part just as 0
    // does.
    long n = argc > 1 ? std::atol(argv[1]) : 100000;
    long index_n = argc > 2 ? std::atol(argv[2]) : 250000;
    std::printf("Tally answer parsing, %ld vouchers (target: >= 40 MB/s on one core, peak <= 4 x answer)\n", n);
    if (index_n > 0) index_reads(index_n);
    // Leaves out the normal, fast and UTF-16 reads together, since all three are sized from n.
    if (n <= 0) return 0;

    std::string normal = normal_answer(n);
    // All records are kept in out until the end, so the peak covers them together with the text
    // they were read from.
    Result rn = measure(normal, [](std::string raw) {
        std::string text = clean_xml(decode_reply(std::move(raw)));
        std::vector<VoucherRecord> out;
        detail::read_collection_answer("http://localhost:9000", "", text, "Voucher",
                                       [&](const XmlElement& e) { out.push_back(parse_voucher(e)); });
        return out.size();
    });
    report("normal read", normal, rn);
    // Swapping with an empty string releases the buffer, which clear() would normally keep, before
    // the next large answer is built. The report above needs the size, so it must come first.
    std::string().swap(normal);

    std::string fast = fast_answer(n);
    // Unlike the normal read, this one hands the decoded text to the parser without a clean_xml()
    // pass.
    Result rf = measure(fast, [](std::string raw) {
        std::string text = decode_reply(std::move(raw));
        return parse_fast(text).size();
    });
    report("fast read", fast, rf);

    // The same answers in UTF-16, as some Tally set-ups send them.
    std::string small = normal_answer(n / 10);
    // The byte order mark for little-endian UTF-16, so the low byte of each character comes first:
    // A becomes 41 00.
    std::string u16 = "\xFF\xFE";
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and pass the
    // test below. Only ASCII can be widened by adding a zero byte, so all other bytes are dropped
    // and the names that hold them become shorter.
    for (unsigned char c : small) {
        if (c < 0x80) u16 += char(c), u16 += '\0';
    }
    // Elements are only counted here, not turned into records, and the answer has two bytes per
    // character, so this row's MB/s does not compare directly with the normal read.
    Result ru = measure(u16, [](std::string raw) {
        std::string text = clean_xml(decode_reply(std::move(raw)));
        size_t count = 0;
        detail::read_collection_answer("http://localhost:9000", "", text, "Voucher",
                                       [&](const XmlElement&) { ++count; });
        return count;
    });
    report("utf16 normal", u16, ru);
    return 0;
}
