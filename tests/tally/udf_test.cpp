// The UDF probe: the scan of TDL files, UDF values of a voucher and a whole
// run against a stub.
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/tempdir.hpp"
#include "tally/commands.hpp"
#include "tally/tally_client.hpp"
#include "tally/udf.hpp"
#include "util/files.hpp"

using namespace zandrel;
using namespace zandrel::tally;
using zandrel::testing::LoopbackHttp;
using Reply = zandrel::testing::LoopbackHttp::Reply;

TEST(Udf, ScanOfTdlFiles) {
    zandrel::testing::TempDir dir;
    // Of these lines only Agg, BillRef and TransportName count as names. The others drop out in
    // turn for being commented out, having the type LOGICAL, a fourth part, a leading digit, a
    // hyphen in the name, a digit in the type, or standing under another section. The header may
    // vary in case and blanks and may have text after it.
    dir.write("a.tdl",
              "[System: UDF]\n"
              "  BillRef : String : 1001 ;; a note\n"
              "; Hidden : String : 1\n"
              "Flag : LOGICAL : 3\n"
              "Agg : AGGREGATE : 4\n"
              "Four : String : 5 : x\n"
              "9Bad : String : 6\n"
              "Bad-Name : String : 7\n"
              "Typ : Str1ng : 8\n"
              "[Collection: X]\n"
              "After : String : 9\n"
              "[ system : udf ] trailing\r\n"
              "TransportName : STRING : 0012\r\n");
    // The extension matches in any case, and the second BillRef must not add a second name.
    dir.write("b.TXT", "[System: UDF]\nBillRef : Number : 1\nOther : Date : 2\n");
    // Its content would count, but files of this extension are not scanned.
    dir.write("c.xml", "[System: UDF]\nNope : String : 1\n");
    // Subdirectories are scanned as well: Deep is expected among the names.
    std::filesystem::create_directories(dir.path() / "sub");
    dir.write("sub/d.tdl", "[System: UDF]\nDeep : Amount : 3\n");
    // UTF-16 with a mark.
    std::string u16 = "\xFF\xFE";
    for (char c : std::string("[System: UDF]\nWide : String : 1\n")) u16 += c, u16 += '\0';
    dir.write("e.tdl", u16);
    // Code page 1252 with an odd length is read as such.
    std::string cp = "[System: UDF]\nCp : String : 1\n;\x96";
    // The text has 32 bytes, so a blank is added to make it 33, a length that UTF-16 cannot have.
    if (cp.size() % 2 == 0) cp += " ";
    dir.write("f.tdl", cp);
    auto names = extract_udf_names(dir.path());
    std::vector<std::string> want = {"Agg", "BillRef", "Cp", "Deep", "Other", "TransportName", "Wide"};
    EXPECT_EQ(names, want);
    auto defs = extract_udf_definitions(dir.path());
    // A name that is not there gives an empty definition, so the comparison below fails with a
    // message.
    auto find = [&](const std::string& n) {
        for (auto& [k, v] : defs)
            if (k == n) return v;
        return UdfDefinition{};
    };
    // STRING comes back as "String", and 0012 is read as decimal 12, not as octal 10.
    EXPECT_EQ(find("TransportName"), (UdfDefinition{"String", 12, "a.tdl"}));
    EXPECT_EQ(find("Agg").type, "Aggregate");
    // A missing directory or an empty path means no names and is no error.
    EXPECT_TRUE(extract_udf_names(dir.path() / "missing").empty());
    EXPECT_TRUE(extract_udf_names("").empty());
}

TEST(Udf, FindUdfs) {
    XmlParseError err;
    auto v = parse_xml(R"(<VOUCHER>
        <UDF_X.LIST DESC="`X`"><UDF_X DESC="`X`"> A </UDF_X><UDF_X DESC="`X`">B</UDF_X></UDF_X.LIST>
        <UDF_Y.LIST DESC="`Y`"><UDF_Y DESC="`Y`">one</UDF_Y><UDF_Y DESC="`Z`">other</UDF_Y></UDF_Y.LIST>
        <UDF_G.LIST DESC="`G`" TYPE="AGGREGATE"><UDF_G DESC="`G`">g</UDF_G></UDF_G.LIST>
        <UDF_N DESC="`N`"><UDF_N DESC="`N`">n</UDF_N></UDF_N>
        <ALLLEDGERENTRIES.LIST><UDF_D.LIST DESC="`D`"><UDF_D DESC="`D`">deep</UDF_D></UDF_D.LIST></ALLLEDGERENTRIES.LIST>
      </VOUCHER>)", err);
    ASSERT_TRUE(v) << err.message;
    auto flat = find_udfs(*v);
    // Only X and Y qualify: G is an aggregate, N is not wrapped in a LIST element, and D sits
    // below a ledger entry instead of directly in the voucher.
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(flat[0].first, "X");
    // Several values come as a vector and a single one as a plain string, both trimmed. Y has just
    // one because its second element carries another DESC than the list.
    EXPECT_EQ(std::get<std::vector<std::string>>(flat[0].second), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(std::get<std::string>(flat[1].second), "one");
    auto deep = find_udfs(*v, true);
    // Going deep adds D alone; G and N stay out at any depth.
    ASSERT_EQ(deep.size(), 3u);
    EXPECT_EQ(deep[2].first, "D");
}

namespace {
// Two vouchers, of which the first has two empty UDF lists: the summary must count the fields by
// their DESC even without values.
const std::string kAnswer =
    "<ENVELOPE><VOUCHER VCHTYPE=\"Sales\"><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
    "<UDF_BILLREF.LIST DESC=\"`BillRef`\"/><UDF_T.LIST DESC=\"`TransportName`\"/></VOUCHER>"
    "<VOUCHER>x</VOUCHER></ENVELOPE>";
}  // namespace

TEST(Udf, ProbeRun) {
    zandrel::testing::TempDir base, data;
    std::filesystem::create_directories(base.path() / "tdl");
    base.write("tdl/u.tdl", "[System: UDF]\nBillRef : String : 1\n");
    bool broken_daybook = false;
    LoopbackHttp s([&](const LoopbackHttp::Request& r) {
        const std::string& req = r.body;
        // The stub tells requests apart by their text: this word marks the company query, and the
        // others get kAnswer.
        if (req.find("AltVchId") != std::string::npos)
            return Reply::xml("<ENVELOPE><COLLECTION><COMPANY NAME=\"Acme Traders\"><LASTVOUCHERDATE>20250320"
                                 "</LASTVOUCHERDATE></COMPANY><COMPANY NAME=\"Other\"/></COLLECTION></ENVELOPE>");
        if (req.find("Day Book") != std::string::npos && broken_daybook) {
            return Reply::close();
        }
        return Reply::xml(kAnswer);
    });
    ProbeSettings cfg{s.url(), 1, base.path(), data.path()};
    std::vector<std::string> logged;
    // The company is found regardless of case. With no day given, its last voucher date, 20250320,
    // is used.
    auto summary = probe(cfg, std::string("acme TRADERS"), std::nullopt, [&](const std::string& l) { logged.push_back(l); });
    // A heading, a blank line and one line for each of the four requests A to D.
    ASSERT_EQ(summary.size(), 6u);
    EXPECT_EQ(summary[0], "UDF probe  company=Acme Traders  day=2025-03-20  TDL UDFs=1");
    EXPECT_EQ(summary[1], "");
    std::string size = std::to_string(kAnswer.size());
    // The size is set flush right in nine columns, so a three-digit size gets six blanks.
    EXPECT_EQ(summary[2],
              "A_now        " + std::string(9 - size.size(), ' ') + size + " bytes  vouchers=2    UDF fields=2: BillRef, TransportName");
    EXPECT_EQ(summary[5].substr(0, 13), "D_daybook    ");
    EXPECT_EQ(logged.front(), "Company: Acme Traders   day: 2025-03-20   UDFs found in TDL files (" +
                                  (base.path() / "tdl").string() + "): 1");
    EXPECT_EQ(logged.back(), "\nSaved: " + (data.path() / "udf_probe_*.xml").string() + "  and  udf_probe_summary.txt");
    EXPECT_TRUE(util::read_file(data.path() / "udf_probe_C_fetch_all.xml"));
    auto sum = util::read_file(data.path() / "udf_probe_summary.txt");
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->back(), '\n');
    auto bodies = s.bodies();
    // The company query comes first, so bodies[1] to bodies[4] belong to A to D.
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_NE(bodies[2].find("<FETCH>BillRef</FETCH>"), std::string::npos);
    EXPECT_NE(bodies[1].find("<SVFROMDATE TYPE=\"Date\">20250320</SVFROMDATE><SVTODATE TYPE=\"Date\">20250320"),
              std::string::npos);
    EXPECT_NE(bodies[4].find("<EXPLODEFLAG>Yes</EXPLODEFLAG>"), std::string::npos);

    // A failed request becomes its own line; the others still run.
    broken_daybook = true;
    // The first run left this file; only after removing it can the check below show that a failed
    // request saves nothing.
    std::filesystem::remove(data.path() / "udf_probe_D_daybook.xml");
    // Now the day is given and the company is not, so the date comes from the caller and the name
    // from Tally's list.
    auto again = probe(cfg, std::nullopt, std::string("2025-03-01"), [](const std::string&) {});
    ASSERT_EQ(again.size(), 6u);
    EXPECT_EQ(again[0], "UDF probe  company=Acme Traders  day=2025-03-01  TDL UDFs=1");
    EXPECT_EQ(again[5].rfind("D_daybook    ERROR ", 0), 0u) << again[5];
    EXPECT_EQ(again[4].rfind("C_fetch_all ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "udf_probe_D_daybook.xml"));

    // No company open.
    LoopbackHttp none([](const LoopbackHttp::Request&) { return Reply::xml("<ENVELOPE><COLLECTION/></ENVELOPE>"); });
    ProbeSettings cfg2{none.url(), 1, base.path(), data.path()};
    try {
        probe(cfg2, std::nullopt, std::nullopt, [](const std::string&) {});
        ADD_FAILURE();
    } catch (const TallyError& e) {
        EXPECT_STREQ(e.what(), "No company is open in Tally");
    }
    // The server still answers here, so it is the impossible date, 30 February, that is rejected.
    EXPECT_THROW(probe(cfg, std::nullopt, std::string("2025-02-30"), [](const std::string&) {}), ValidationError);
}
