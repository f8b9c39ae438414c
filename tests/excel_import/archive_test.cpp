// The workbook's archive: members found by exact name, the size a member
// claims capped, reading stopped early, and each way a member can be missing
// or damaged said in its own words.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "posting/excel_archive.hpp"
#include "posting/excel_import.hpp"
#include "util/zip.hpp"

namespace zandrel::excel_import::detail {
namespace {

// One member "xl/workbook.xml" holding `text`, deflated.
std::string one_member(const std::string& text) {
    util::zip::ZipWriter w;
    w.add("xl/workbook.xml", text);
    return w.finish();
}

std::size_t at(const std::string& zip, const char* signature) {
    std::size_t p = zip.find(std::string(signature, 4));
    EXPECT_NE(p, std::string::npos);
    return p;
}

// Where the first member's packed data begins, after its local header.
std::size_t data_start(const std::string& zip) {
    auto u16 = [&](std::size_t p) { return static_cast<unsigned char>(zip[p]) | static_cast<unsigned char>(zip[p + 1]) << 8; };
    return 30 + u16(26) + u16(28);
}

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const ReadError& e) {
        return std::string("ReadError: ") + e.what();
    } catch (const EntryError& e) {
        return std::string("EntryError: ") + e.what();
    }
    return "(read)";
}

std::string whole(Archive& a, const std::string& name) {
    std::string out;
    a.stream(name, [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
    });
    return out;
}

TEST(WorkbookArchive, MembersByExactNameTheirClaimedSizeAndAnEarlyStop) {
    std::string text(200'000, 'x');
    std::string zip = one_member(text);
    Archive a(zip);
    EXPECT_TRUE(a.has("xl/workbook.xml"));
    EXPECT_FALSE(a.has("XL/Workbook.xml"));
    EXPECT_FALSE(a.has("xl/styles.xml"));
    EXPECT_EQ(a.declared_size("xl/workbook.xml"), text.size());
    EXPECT_EQ(a.declared_size("xl/styles.xml"), 0u);
    EXPECT_EQ(whole(a, "xl/workbook.xml"), text);

    std::size_t slices = 0, bytes = 0;
    a.stream("xl/workbook.xml", [&](const char*, std::size_t n) {
        EXPECT_LE(n, 64u * 1024);
        bytes += n;
        return ++slices < 2;
    });
    EXPECT_EQ(slices, 2u);
    EXPECT_LT(bytes, text.size());
    // Read again from the start after the stop.
    EXPECT_EQ(whole(a, "xl/workbook.xml"), text);
}

TEST(WorkbookArchive, EachFailureInItsOwnWords) {
    const std::string kNotZip =
        "EntryError: This does not look like an .xlsx file. If it is an old .xls, use 'Save As \xe2\x86\x92 .xlsx' in "
        "Excel.";
    std::string good = one_member("<workbook/>");
    EXPECT_EQ(failure([] { Archive a(""); }), kNotZip);
    EXPECT_EQ(failure([] { Archive a("Voucher Type,Party\nSales,Ram\n"); }), kNotZip);
    // Cut in half, and with its directory said to lie past the end.
    EXPECT_EQ(failure([&] { Archive a(std::string_view(good).substr(0, good.size() / 2)); }), kNotZip);
    std::string far = good;
    far[at(far, "PK\x05\x06") + 19] = '\x7f';
    EXPECT_EQ(failure([&] { Archive a(far); }), kNotZip);

    EXPECT_EQ(failure([&] {
                  Archive a(good);
                  whole(a, "xl/worksheets/sheet1.xml");
              }),
              "ReadError: There is no item xl/worksheets/sheet1.xml in the archive");

    // Packed data that no inflater reads (a reserved block type).
    std::string bad_data = good;
    bad_data[data_start(bad_data)] = '\xff';
    EXPECT_EQ(failure([&] {
                  Archive a(bad_data);
                  whole(a, "xl/workbook.xml");
              }),
              "ReadError: xl/workbook.xml in the archive is damaged (unzip error -3)");

    // Content that does not match the CRC both headers give; a reader that
    // stops early is not told.
    std::string bad_crc = good;
    bad_crc[14] = static_cast<char>(bad_crc[14] ^ 1);
    std::size_t central = at(bad_crc, "PK\x01\x02");
    bad_crc[central + 16] = static_cast<char>(bad_crc[central + 16] ^ 1);
    EXPECT_EQ(failure([&] {
                  Archive a(bad_crc);
                  whole(a, "xl/workbook.xml");
              }),
              "ReadError: xl/workbook.xml in the archive is damaged (CRC error)");
    EXPECT_EQ(failure([&] {
                  Archive a(bad_crc);
                  a.stream("xl/workbook.xml", [](const char*, std::size_t) { return false; });
              }),
              "(read)");

    // Local header that disagrees with the directory: the member does not open.
    std::string bad_head = good;
    bad_head[14] = static_cast<char>(bad_head[14] ^ 1);
    EXPECT_EQ(failure([&] {
                  Archive a(bad_head);
                  whole(a, "xl/workbook.xml");
              }),
              "ReadError: Could not open xl/workbook.xml in the archive");
}

}  // namespace
}  // namespace zandrel::excel_import::detail
