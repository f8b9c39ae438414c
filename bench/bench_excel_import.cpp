// Spreadsheet import at the upload limit: workbooks and a CSV file of about
// 15,000,000 bytes are read (or refused by the caps) the way the upload route
// does it: the base64 request body decoded, the file read into records and
// grouped into a payload. Each case runs in a child process of its own, so its
// peak memory is the import's alone. Beside each figure: its ratio to the
// limit (5 s, 500 MB) and to the nearest cost this machine can measure for the
// same bytes (inflating the parts and, for workbooks, Expat with no handlers).
//
//   bench_excel_import            all cases
//   bench_excel_import --case TEXT       only the cases whose name holds TEXT
//   bench_excel_import --write TEXT DIR  writes those cases' inputs to DIR (to profile one)
//   bench_excel_import --run FILE NAME   one case in this process (used by the children)
#include <expat.h>
#include <minizip/unzip.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "posting/excel_import.hpp"
#include "posting/xlsx_writer.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace zandrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kLimitSeconds = 5.0;
constexpr double kLimitMb = 500.0;
constexpr std::size_t kUpload = 15'000'000;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
const char* const kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const char* const kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"x\" Target=\"worksheets/sheet1.xml\"/></Relationships>";

std::string col(int c) {
    std::string s;
    for (int n = c + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// Sales rows as a shop's register has them: varied parties, items, numbers.
// `per_voucher` rows share a voucher number. Returns the sheet XML.
std::string register_sheet(std::size_t rows, int per_voucher, std::vector<std::string>& sst) {
    std::mt19937 rng(7);
    sst = {"Voucher Type", "Date", "Voucher No", "Party", "Item", "Qty", "Rate", "Amount", "Sales Ledger", "CGST", "SGST",
           "Narration", "Sales", "Sales - GST 18%"};
    const std::size_t parties = sst.size();
    for (int i = 0; i < 400; ++i) sst.push_back("Customer " + std::to_string(i) + " Traders");
    const std::size_t items = sst.size();
    for (int i = 0; i < 300; ++i) sst.push_back("Item " + std::to_string(i * 7) + " (pack of " + std::to_string(i % 12 + 1) + ")");
    std::string x = kHead;
    x += "<row r=\"1\">";
    for (int c = 0; c < 12; ++c) x += "<c r=\"" + col(c) + "1\" t=\"s\"><v>" + std::to_string(c) + "</v></c>";
    x += "</row>";
    for (std::size_t r = 0; r < rows; ++r) {
        std::string n = std::to_string(r + 2);
        std::size_t v = r / static_cast<std::size_t>(per_voucher);
        int qty = static_cast<int>(rng() % 50) + 1;
        double rate = (rng() % 100000) / 100.0;
        double amount = qty * rate;
        char buf[64];
        x += "<row r=\"" + n + "\">";
        x += "<c r=\"A" + n + "\" t=\"s\"><v>12</v></c>";
        x += "<c r=\"B" + n + "\"><v>" + std::to_string(45383 + v % 365) + "</v></c>";
        x += "<c r=\"C" + n + "\"><v>" + std::to_string(100000 + v) + "</v></c>";
        x += "<c r=\"D" + n + "\" t=\"s\"><v>" + std::to_string(parties + v % 400) + "</v></c>";
        x += "<c r=\"E" + n + "\" t=\"s\"><v>" + std::to_string(items + rng() % 300) + "</v></c>";
        x += "<c r=\"F" + n + "\"><v>" + std::to_string(qty) + "</v></c>";
        std::snprintf(buf, sizeof buf, "%.2f", rate);
        x += "<c r=\"G" + n + "\"><v>" + buf + "</v></c>";
        std::snprintf(buf, sizeof buf, "%.2f", amount);
        x += "<c r=\"H" + n + "\"><v>" + buf + "</v></c>";
        x += "<c r=\"I" + n + "\" t=\"s\"><v>13</v></c>";
        std::snprintf(buf, sizeof buf, "%.2f", amount * 0.09);
        x += "<c r=\"J" + n + "\"><v>" + buf + "</v></c><c r=\"K" + n + "\"><v>" + buf + "</v></c>";
        x += "<c r=\"L" + n + "\" t=\"inlineStr\"><is><t>Bill " + std::to_string(rng() % 1000000) + "</t></is></c>";
        x += "</row>";
    }
    return x + "</sheetData></worksheet>";
}

std::string sst_xml(const std::vector<std::string>& s) {
    std::string x = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    for (const auto& t : s) x += "<si><t>" + t + "</t></si>";
    return x + "</sst>";
}

std::string register_book(std::size_t rows, int per_voucher) {
    std::vector<std::string> sst;
    std::string sheet = register_sheet(rows, per_voucher, sst);
    return excel_import::zip_parts({{"xl/workbook.xml", kWorkbook},
                                    {"xl/_rels/workbook.xml.rels", kRels},
                                    {"xl/sharedStrings.xml", sst_xml(sst)},
                                    {"xl/worksheets/sheet1.xml", sheet}});
}

// As many register rows as make an archive just under the upload limit.
std::string register_at_limit(int per_voucher) {
    std::size_t rows = 100000;
    std::string book = register_book(rows, per_voucher);
    rows = static_cast<std::size_t>(rows * (kUpload * 0.97 / book.size()));
    return register_book(rows, per_voucher);
}

const std::string kHeadingRow =
    "<row><c r=\"A1\" t=\"inlineStr\"><is><t>Type</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>Party</t></is></c>"
    "<c r=\"C1\" t=\"inlineStr\"><is><t>Number</t></is></c></row>";

// A sheet that repeats one row (its one cell in a column without heading)
// until it unpacks far past the cap.
std::string bomb() {
    excel_import::ZipWriter w;
    w.add("xl/workbook.xml", kWorkbook);
    w.add("xl/_rels/workbook.xml.rels", kRels);
    std::string slice;
    for (int i = 0; i < 200; ++i) slice += "<row><c r=\"Z9\" t=\"inlineStr\"><is><t>Sales</t></is></c></row>";
    // Deflate packs about a thousand to one here; 15 MB is ~15 GB unpacked,
    // so the repeat count is kept to what the cap needs several times over.
    w.add_repeated("xl/worksheets/sheet1.xml", kHead + kHeadingRow, slice, 1'000'000'000ull / slice.size(), "</sheetData></worksheet>");
    return w.finish();
}

// Shared strings up to just under the cap, the sheet using a few of them.
std::string strings_near_cap() {
    excel_import::ZipWriter w;
    w.add("xl/workbook.xml", kWorkbook);
    w.add("xl/_rels/workbook.xml.rels", kRels);
    w.add_repeated("xl/sharedStrings.xml", "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>Type</t></si><si><t>Party</t></si>",
                   "<si><t>x</t></si>", 290'000'000 / 17, "</sst>");
    w.add("xl/worksheets/sheet1.xml", std::string(kHead) + "<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                                                         "<row><c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>");
    return w.finish();
}

// Small rows of one voucher under a heading, far more than the row cap.
std::string tiny_rows(bool one_voucher) {
    excel_import::ZipWriter w;
    w.add("xl/workbook.xml", kWorkbook);
    w.add("xl/_rels/workbook.xml.rels", kRels);
    std::string slice;
    for (int i = 0; i < 100; ++i)
        slice += one_voucher ? "<row><c r=\"B9\"><v>7</v></c><c r=\"C9\"><v>1</v></c></row>" : "<row><c r=\"B9\"><v>7</v></c></row>";
    w.add_repeated("xl/worksheets/sheet1.xml", kHead + kHeadingRow, slice, 290'000'000 / slice.size(),
                   "</sheetData></worksheet>");
    return w.finish();
}

std::string csv_at_limit() {
    std::mt19937 rng(3);
    std::string s = "Voucher Type,Date,Voucher No,Party,Item,Qty,Rate,Sales Ledger,CGST,SGST\n";
    int v = 0;
    while (s.size() < kUpload - 200) {
        char line[200];
        int qty = static_cast<int>(rng() % 40) + 1;
        std::snprintf(line, sizeof line, "Sales,%02d-04-2024,%d,\"Customer %u, Traders\",Item %u,%d,%.2f,Sales - GST 18%%,%.2f,%.2f\n",
                      1 + v % 28, 5000 + v / 3, static_cast<unsigned>(rng() % 400), static_cast<unsigned>(rng() % 300),
                      qty, (rng() % 10000) / 100.0, qty * 0.9, qty * 0.9);
        s += line;
        ++v;
    }
    return s;
}

// ---- the child: one case ---------------------------------------------------------------

int run_case(const std::string& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // As the route receives it: base64 inside a JSON body.
    std::string body = Json{{"data", util::base64_encode(bytes)}, {"filename", name}}.dump();
    bytes.clear();
    bytes.shrink_to_fit();
    auto t0 = Clock::now();
    std::string outcome;
    try {
        Json req = Json::parse(body);
        body.clear();
        body.shrink_to_fit();
        std::string data;
        util::base64_decode(req["data"].get<std::string>(), data);
        req.clear();
        Json p = excel_import::excel_to_payload(name, data);
        outcome = std::to_string(p["vouchers"].size()) + " vouchers";
    } catch (const EntryError& e) {
        outcome = std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
    }
    // The peak of this process since it began: the import and its input.
    double hwm_kb = 0;
    std::ifstream st("/proc/self/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind("VmHWM:", 0) == 0) hwm_kb = std::atof(line.c_str() + 6);
    std::printf("%.3f\t%.1f\t%s\n", secs_since(t0), hwm_kb / 1024.0, outcome.c_str());
    return 0;
}

// The same bytes inflated part by part, and workbooks' parts through Expat
// without handlers: what no reader of them can do faster.
double floor_seconds(const std::string& bytes, bool workbook) {
    auto t0 = Clock::now();
    if (!workbook) {
        volatile std::size_t n = 0;
        for (char c : bytes) n = n + (c == '\n');
        return secs_since(t0);
    }
    fs::path tmp = fs::temp_directory_path() / ("bench_xl_floor_" + std::to_string(getpid()) + ".zip");
    std::ofstream(tmp, std::ios::binary) << bytes;
    unzFile uf = unzOpen64(tmp.c_str());
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    for (int rc = unzGoToFirstFile(uf); rc == UNZ_OK && total <= excel_import::kMaxUnpacked; rc = unzGoToNextFile(uf)) {
        XML_Parser p = XML_ParserCreateNS(nullptr, '|');
        unzOpenCurrentFile(uf);
        int n;
        while ((n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
            total += static_cast<std::uint64_t>(n);
            if (total > excel_import::kMaxUnpacked) break;
            if (XML_Parse(p, buf.data(), n, 0) != XML_STATUS_OK) break;
        }
        unzCloseCurrentFile(uf);
        XML_ParserFree(p);
    }
    unzClose(uf);
    fs::remove(tmp);
    return secs_since(t0);
}

struct Case {
    std::string name;
    std::string file_name;
    std::string bytes;
    bool workbook;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--run") return run_case(argv[2], argv[3]);

    std::string only, write_dir;
    if (argc >= 3 && std::string(argv[1]) == "--case") only = argv[2];
    if (argc >= 4 && std::string(argv[1]) == "--write") only = argv[2], write_dir = argv[3];

    std::printf("building the inputs...\n");
    std::vector<Case> cases;
    cases.push_back({"register, 1 row per voucher", "register.xlsx", register_at_limit(1), true});
    cases.push_back({"register, 500 rows per voucher", "register.xlsx", register_at_limit(500), true});
    cases.push_back({"register, 99,999 rows (1,000 vouchers)", "register.xlsx", register_book(99'999, 100), true});
    cases.push_back({"CSV register", "register.csv", csv_at_limit(), false});
    cases.push_back({"unpacks far past the cap", "bomb.xlsx", bomb(), true});
    cases.push_back({"shared strings near the cap", "strings.xlsx", strings_near_cap(), true});
    cases.push_back({"small rows, one voucher", "rows.xlsx", tiny_rows(true), true});
    cases.push_back({"small rows, a voucher each", "rows.xlsx", tiny_rows(false), true});

    std::erase_if(cases, [&](const Case& c) { return c.name.find(only) == std::string::npos; });
    if (!write_dir.empty()) {
        for (const auto& c : cases) {
            fs::path out = fs::path(write_dir) / c.file_name;
            std::ofstream(out, std::ios::binary) << c.bytes;
            std::printf("%s: %s\n", c.name.c_str(), out.c_str());
        }
        return 0;
    }
    std::printf("%-40s %10s %8s %9s %8s %9s %10s  %s\n", "case", "bytes", "seconds", "/ 5 s", "peak MB", "/ 500 MB",
                "/ floor", "outcome");
    for (const auto& c : cases) {
        fs::path tmp = fs::temp_directory_path() / ("bench_xl_" + std::to_string(getpid()) + ".in");
        std::ofstream(tmp, std::ios::binary) << c.bytes;
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl("/proc/self/exe", argv[0], "--run", tmp.c_str(), c.file_name.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        fs::remove(tmp);
        // "<seconds>\t<peak MB>\t<outcome>" from the child.
        double secs = std::atof(out.c_str());
        std::size_t t1 = out.find('\t'), t2 = t1 == std::string::npos ? t1 : out.find('\t', t1 + 1);
        double peak_mb = t1 == std::string::npos ? 0 : std::atof(out.c_str() + t1 + 1);
        std::string outcome = t2 != std::string::npos ? out.substr(t2 + 1) : out;
        while (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
        double floor = floor_seconds(c.bytes, c.workbook);
        std::printf("%-40s %10zu %8.3f %9.3f %8.1f %9.3f %10.2f  %s\n", c.name.c_str(), c.bytes.size(), secs,
                    secs / kLimitSeconds, peak_mb, peak_mb / kLimitMb, floor > 0 ? secs / floor : 0.0, outcome.c_str());
    }
    std::printf("(/ floor: the import's time over inflating the same parts%s)\n",
                " and parsing them with Expat alone; for CSV, over one pass counting its lines");
    return 0;
}
