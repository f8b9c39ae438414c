// Bill photos: the value readers, the learned item names, the matching of a
// reading to a small copy of the masters, and the AI request through the
// Messages API fake (blocks, headers, answers in every shape).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "assistant/agent/usage.hpp"
#include "core/config.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "support/messages_fake.hpp"
#include "support/tempdir.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "web/app.hpp"

namespace zandrel::billphoto {
namespace {

using testing::MessagesFake;
using testing::TempDir;

// The readers fall back to the local date when a date cannot be read, so the expected values use
// the local date as well.
std::string today() { return util::to_iso(util::today_local()); }

// ---- value readers -------------------------------------------------------------------------------

TEST(BillValues, Numbers) {
    // A comma is dropped wherever it stands and is not a decimal sign, so "12,5" is 125. Values
    // that are no finite number, such as null, true, an array, "nan" or "inf", give 0 instead of
    // an error. Results are rounded to four decimals; 0.03125 lies exactly halfway and goes to the
    // even digit, 0.0312.
    const std::vector<std::pair<Json, double>> cases = {
        {"1,23,456.50", 123456.5}, {"\u20B9 1,200", 1200},  {"12,5", 125},      {"word", 0},
        {"", 0},                   {nullptr, 0},            {true, 0},          {12.345678, 12.3457},
        {" -7.5 ", -7.5},          {"1e3", 1000},           {"0.03125", 0.0312}, {"0.00005", 0.0001},
        {Json::array({1}), 0},     {"nan", 0},              {"inf", 0},         {42, 42},
    };
    for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(read_number(in), want) << in.dump();
}

TEST(BillValues, Dates) {
    // Other dates are taken day first, with ".", "-" or "/" in any mix, at most two digits for day
    // and month, and a year of two or four digits. Two digits mean 20xx, so 99 is 2099. The
    // calendar is checked for this form, and whatever fails gives today's date.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"2024-02-30", "2024-02-30"},  // the ISO form is kept as it is
        {"30-02-2024", today()},       // the same date day first is no date
        {"5/3/24", "2024-03-05"},
        {"05.03.2024", "2024-03-05"},
        {"05-03/2024", "2024-03-05"},
        {"05-03-99", "2099-03-05"},
        {" 31/12/2023 ", "2023-12-31"},
        {"5 Mar 2024", today()},
        {"05-03-2", today()},
        {"005-03-2024", today()},
        {"2024-3-5", today()},
        {nullptr, today()},
        {"", today()},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(read_date(in), want) << in.dump();
    // A bill without the key reaches the reader as null, the same path as an explicit null.
    Json bill = Json::object();
    EXPECT_EQ(read_date(bill.value("bill_date", Json())), today());
}

TEST(BillValues, TestDecodeOfTheDataStart) {
    // Builds 2000 letters with a line feed after every width of them, the way wrapped base64
    // arrives.
    auto lines = [](std::size_t width) {
        std::string s;
        for (std::size_t i = 0; i < 2000; ++i) {
            s += 'A';
            if ((i + 1) % width == 0) s += '\n';
        }
        return s;
    };
    // The first 1000 characters are tested, line feeds skipped. At width 76 a line takes 77
    // characters, so 12 line feeds leave 988 letters, a multiple of four. At width 64 a line takes
    // 65, so 15 line feeds leave 985, one over. One letter over carries six bits, less than a
    // byte, so no padding can complete it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"QUJD", true},
        {"QUJDRA", true},      // two over: the appended "==" close it
        {"QUJDREU", true},     // three over
        {"QUJDR", false},      // one over a multiple of four
        {lines(76), true},     // 12 line feeds in the first 1000 characters
        {lines(64), false},    // 15 line feeds
        {std::string(1000, 'A') + "%%%", true},  // damage after the start is not looked at
        {"QU=JD", true},       // an "=" that completes no group is skipped
        {"QQ==trailing-junk!", true},
    };
    // The failure text is cut to 20 characters because some inputs run to a thousand or more.
    for (const auto& [in, want] : cases) EXPECT_EQ(test_decode(in), want) << in.substr(0, 20);
}

TEST(BillValues, JsonFromAnswers) {
    // The reader takes the span from the first "{" to the last "}", so code fences and the words
    // around the object drop out and nested braces stay whole.
    EXPECT_EQ(json_from("```json\n{\"a\": 1}\n```"), (Json{{"a", 1}}));
    EXPECT_EQ(json_from("  Here is the bill:\n{\"a\": {\"b\": 2}}\nHope this helps.  "), (Json{{"a", {{"b", 2}}}}));
    EXPECT_EQ(json_from("```\n{\"a\": 1}```"), (Json{{"a", 1}}));
    // None of these has a usable span: there are no braces, or the last "}" stands before the
    // first "{".
    for (const char* bad : {"no braces at all", "", "} backwards {", "```json\n```"}) {
        try {
            json_from(bad);
            // Reached just when nothing was thrown; without it an accepted bad answer would go
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const EntryError& e) {
            EXPECT_STREQ(e.what(),
                         "The AI could not read this bill - please take a clearer photo (whole bill, good light)");
        }
    }
    // Two objects: the span from the first "{" to the last "}" is no JSON,
    // and the reader's own message reaches the user.
    EXPECT_THROW(json_from("{\"a\": 1} and also {\"b\": 2}"), ValidationError);
}

// ---- learned names -----------------------------------------------------------------------------------

struct Learned : ::testing::Test {
    // The folder is a member, so it exists before the constructor body passes its path on.
    TempDir dir;
    Learned() { set_data_dir(dir.path()); }
    // Clears the module's folder setting, so the next test does not work with this test's deleted
    // folder.
    ~Learned() override { set_data_dir({}); }
};

// The map is nested by company, then supplier, then printed name, so the same printed name can
// stand for different items with different suppliers or companies.
TEST_F(Learned, KeysShareAndLaterWins) {
    EXPECT_EQ(load_map(), Json::object());
    // Keys are trimmed, lower-cased and cut at 120 characters. Both long names shrink to the same
    // 120 x's, their differing last letters are lost, and the later pair, "Long 2", replaces the
    // first.
    std::string long_a = std::string(120, 'x') + "A", long_b = std::string(120, 'X') + "b";
    remember("Co", "Sup", {{"  Steel ROD ", "Rod 12mm"}, {"steel rod", " Rod 10mm "}, {long_a, "Long 1"},
                           {long_b, "Long 2"}, {"", "Orphan"}, {"Blank item", ""}, {"चीनी", "Sugar"}});
    remember("Co", "Other", {{"Steel Rod", "Rod 8mm"}});
    remember("Co2", "Sup", {{"Steel Rod", "Rod 6mm"}});
    Json m = load_map();
    // The item is stored as given, with its blanks; just the printed name is normalised. Pairs
    // with an empty name or an empty item are missing here.
    EXPECT_EQ(m["Co"]["Sup"], (Json{{"steel rod", " Rod 10mm "}, {std::string(120, 'x'), "Long 2"}, {"चीनी", "Sugar"}}));
    EXPECT_EQ(m["Co"]["Other"]["steel rod"], "Rod 8mm");
    EXPECT_EQ(m["Co2"]["Sup"]["steel rod"], "Rod 6mm");
    // Only incomplete pairs: the objects are made and the file written.
    remember("Co3", "Nobody", {{"", ""}});
    EXPECT_EQ(load_map()["Co3"], (Json{{"Nobody", Json::object()}}));
    auto text = util::read_file(map_file());
    ASSERT_TRUE(text);
    // The file is indented by one space per level, and the next check finds non-ASCII names as
    // plain text and not as escapes, so a person can read it.
    EXPECT_NE(text->find("\n \"Co\": {\n  \"Sup\""), std::string::npos) << *text;
    EXPECT_NE(text->find("चीनी"), std::string::npos);
}

// A map that does not parse counts as empty, so bills can still be read. The next remember()
// writes a new file, and the damaged one is kept under another name instead of being overwritten.
TEST_F(Learned, DamagedFileReadsEmptyAndIsKeptAside) {
    dir.write("bill_item_map.json", "{not json");
    EXPECT_EQ(load_map(), Json::object());
    remember("Co", "Sup", {{"Bolt", "Bolt M8"}});
    EXPECT_EQ(load_map(), (Json{{"Co", {{"Sup", {{"bolt", "Bolt M8"}}}}}}));
    int aside = 0;
    // Counts by prefix, since the name of the kept file may go on after ".bad".
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("bill_item_map.json.bad", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);
}

// ---- matching ------------------------------------------------------------------------------------------

const char* kBooks = R"SQL(
INSERT INTO group_tree VALUES
 ('Sundry Creditors','Sundry Creditors',0),('Sundry Debtors','Sundry Debtors',0),
 ('Local Suppliers','Local Suppliers',0),('Local Suppliers','Sundry Creditors',1),
 ('Loans','Loans',0);
INSERT INTO ledgers(name, parent, gstin) VALUES
 ('Sharma Traders','Local Suppliers','09ABCDE1234F1Z5 '),
 ('Gupta Steel Co','Sundry Creditors',''),
 ('Gupta Steels','Sundry Debtors',NULL),
 ('Bank Loan Lender','Loans','27LOANS1234F1Z5'),
 ('राम ट्रेडर्स','Sundry Creditors','');
INSERT INTO stock_items(name, unit) VALUES
 ('Steel Rod 12mm','Kg'),('Steel Rod 10mm','Kg'),('Bolt M8','Nos'),('Cement Bag','Bag'),('Loose Nails',NULL);
INSERT INTO vouchers(guid, date, vtype, base_type, vno, party, reference, cancelled, optional) VALUES
 ('p1','2024-05-01','Purchase','Purchase','P-17','Sharma Traders',' INV-42',0,0),
 ('p2','2024-05-02','Purchase','Purchase','P-18','Sharma Traders','INV-99',1,0),
 ('p3','2024-05-03','Purchase','Purchase','P-19','Sharma Traders','OPT-1',0,1),
 ('p4','2024-05-04','Purchase','Purchase','P-20','Gupta Steel Co','LONG-)SQL";

// Fixture for match(): a small database with a tree of ledger groups, ledgers, stock items and
// four purchases. No app or AI request is involved, as each test hands its reading over as Json.
struct Matching : ::testing::Test {
    TempDir dir;
    // Longer than the 40 characters that an entry's ref_no may have, so the tests can tell where a
    // number is cut and where it is kept whole.
    std::string long_no = "LONG-" + std::string(45, '7');  // 50 characters
    util::sql::Db con;
    Matching() {
        set_data_dir(dir.path());
        auto path = dir / "books.db";
        store::create_database(path);
        auto w = store::connect_path(path, false);
        // kBooks stops inside an open SQL string after "LONG-". The 45 sevens and the closing text
        // complete the last voucher, whose reference then equals long_no. Rows added to kBooks
        // must therefore go before that last one.
        w.exec(std::string(kBooks) + std::string(45, '7') + "',0,0);");
        // The rows must be committed before the second connection opens, or it would not see them.
        store::commit(w);
        con = store::connect_path(path, true);
    }
    ~Matching() override { set_data_dir({}); }
    // Starts from a bill that matches a known supplier and lets extra replace or add fields, so
    // each case states just what it is about.
    Json bill(Json extra) {
        Json b = {{"supplier_name", "Sharma Traders"}, {"supplier_gstin", ""}, {"bill_no", "A1"}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        return b;
    }
};

TEST_F(Matching, SupplierByGstinOrName) {
    struct Case {
        Json name, gstin;
        std::string match, how;
        std::vector<std::string> candidates;
    };
    // The GSTIN decides before the name does, also for a ledger under Loans, outside the supplier
    // groups. The stored number ends in a blank and the printed one is in lower case, so both
    // sides are normalised. Candidates come from the name alone: the first case is matched to
    // Sharma Traders and still lists the two Gupta ledgers.
    const std::vector<Case> cases = {
        // A GSTIN wins wherever its ledger stands and however it was printed.
        {"Gupta Steel Co", " 09abcde1234f1z5 ", "Sharma Traders", "GSTIN", {"Gupta Steel Co", "Gupta Steels"}},
        {"Some Lender", "27LOANS1234F1Z5", "Bank Loan Lender", "GSTIN", {"Sharma Traders"}},
        {"Gupta Steel Co.", "", "Gupta Steel Co", "name", {"Gupta Steel Co", "Gupta Steels"}},
        {"Totally Unknown Firm", "", "", "", {}},
        {nullptr, "", "", "", {}},
        {"राम ट्रेडर्स", "", "", "", {}},  // a name in another script matches nothing by name
    };
    for (const auto& c : cases) {
        Json r = match(con, "Co", bill({{"supplier_name", c.name}, {"supplier_gstin", c.gstin}}));
        const Json& s = r["supplier"];
        EXPECT_EQ(s["match"], c.match) << c.name;
        EXPECT_EQ(s["how"], c.how) << c.name;
        EXPECT_EQ(s["candidates"], Json(c.candidates)) << c.name;
        // "new" says that no ledger was found, so it must be the exact opposite of having a match.
        EXPECT_EQ(s["new"], c.match.empty());
        EXPECT_EQ(r["entry"]["party"], c.match);
    }
    Json r = match(con, "Co", bill({{"supplier_gstin", " 09abcde1234f1z5 "}}));
    // The reply shows the number trimmed and in capitals, not as it was printed.
    EXPECT_EQ(r["supplier"]["gstin"], "09ABCDE1234F1Z5");
    // An empty reading is no error: missing texts become "" and there is no duplicate to report.
    Json none = match(con, "Co", Json::object());
    EXPECT_EQ(none["supplier"]["read"], "");
    EXPECT_EQ(none["confidence"], "");
    EXPECT_EQ(none["duplicate"], nullptr);
}

TEST_F(Matching, RateRulesAndLineAmounts) {
    struct Case {
        Json qty, rate, taxable, disc;
        double want_rate, want_amount;
    };
    // The rate is replaced by taxable / quantity when quantity times rate strays too far from the
    // taxable value. For 1000 the allowed gap is 20: 4 x 255 = 1020 is kept, while 4 x 255.01 =
    // 1020.04 gives 1000 / 4 = 250. A discount comes off first: 100 less 10% is 90, and 10 x 90 =
    // 900 agrees. An empty taxable value reads as 0 and corrects nothing.
    const std::vector<Case> cases = {
        {10, 0, 1000, 0, 100, 1000},           // no rate: taxable over quantity
        {10, 100, 900, 10, 90, 900},           // discount applied, then consistent
        {10, 118, 1000, 0, 100, 1000},         // GST-inclusive rate put right
        {3, 33.33, 100, 0, 33.33, 99.99},      // within the tolerance of 2
        {0, 0, 500, 0, 0, 0},                  // no quantity: nothing divides by it
        {"2", "1,000", "", "", 1000, 2000},    // texts as the model may write them
        {4, 255, 1000, 0, 255, 1020},          // 20 over: exactly the tolerance keeps it
        {4, 255.01, 1000, 0, 250, 1000},       // just past it
    };
    for (const auto& c : cases) {
        Json r = match(con, "Co",
                       bill({{"items", Json::array({Json{{"name", "x"}, {"qty", c.qty}, {"rate", c.rate},
                                                         {"taxable_value", c.taxable}, {"discount_pct", c.disc}}})}}));
        const Json& l = r["lines"][0];
        EXPECT_DOUBLE_EQ(l["rate"].get<double>(), c.want_rate) << c.rate.dump();
        EXPECT_DOUBLE_EQ(l["amount"].get<double>(), c.want_amount) << c.rate.dump();
    }
}

TEST_F(Matching, ItemsLearnedNamesAndLineShape) {
    // The second pair points to an item that is not in the stock table, as after a deletion in
    // Tally.
    remember("Co", "Sharma Traders", {{"TMT BAR 12", "Steel Rod 10mm"}, {"Old Thing", "Deleted Item"}});
    Json items = Json::array({Json{{"name", " Steel Rod 12mm "}, {"hsn", 7214}, {"qty", 2}, {"unit", "kg"},
                                   {"rate", 50}, {"gst_rate", "18"}},
                              Json{{"name", "tmt bar 12"}, {"qty", 1}, {"rate", 10}},
                              Json{{"name", "Old Thing"}, {"qty", 1}, {"rate", 10}},
                              Json{{"name", "Zebra Crossing Paint"}, {"qty", 1}, {"rate", 10}},
                              Json{{"qty", 1}, {"rate", 10}}});
    Json r = match(con, "Co", bill({{"items", items}}));
    const Json& l = r["lines"];
    ASSERT_EQ(l.size(), 5u);
    // The order of the keys is part of the check, so a field that is added or moved in a line has
    // to be changed here too.
    std::vector<std::string> keys;
    for (auto& [k, v] : l[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bill_name", "hsn", "qty", "unit", "rate", "gst", "amount", "item",
                                              "tally_unit", "how", "candidates"}));
    EXPECT_EQ(l[0]["bill_name"], "Steel Rod 12mm");
    // The reading gave a number; the reply turns it into text.
    EXPECT_EQ(l[0]["hsn"], "7214");
    EXPECT_EQ(l[0]["item"], "Steel Rod 12mm");
    // The unit comes from the stock item, "Kg", not from the bill's "kg".
    EXPECT_EQ(l[0]["tally_unit"], "Kg");
    EXPECT_EQ(l[0]["how"], "name");
    EXPECT_EQ(l[0]["candidates"][0], "Steel Rod 12mm");
    EXPECT_DOUBLE_EQ(l[0]["gst"].get<double>(), 18);
    // A learned name wins over scoring; one whose item is gone gives no item.
    EXPECT_EQ(l[1]["item"], "Steel Rod 10mm");
    EXPECT_EQ(l[1]["how"], "learned");
    EXPECT_EQ(l[2]["item"], "");
    EXPECT_EQ(l[2]["tally_unit"], "");
    // "how" still says "learned" although the item is gone. An empty item is therefore the sign
    // that the user has to choose, whatever "how" holds.
    EXPECT_EQ(l[2]["how"], "learned");
    EXPECT_EQ(l[3]["item"], "");
    EXPECT_EQ(l[3]["how"], "");
    EXPECT_EQ(l[4]["bill_name"], "");
    // A line without a name stays in the result, so the lines keep the positions they have on the
    // bill, but it gets no proposals.
    EXPECT_EQ(l[4]["candidates"], Json::array());
    // Without a chosen supplier the learned names are not looked at.
    Json anon = match(con, "Co", bill({{"supplier_name", "Nobody Known"}, {"items", items}}));
    // Learned names are filed per supplier, so without a match there is no list to look in, and
    // scoring finds no item for this name.
    EXPECT_EQ(anon["lines"][1]["how"], "");
    EXPECT_EQ(anon["duplicate"], nullptr);
}

TEST_F(Matching, TaxModeAndTotals) {
    struct Case {
        Json bill;
        std::string mode;
        double subtotal, tax;
        std::int64_t our_total;
        Json diff;
    };
    // The quantity is 1, so the line's amount equals its rate and the expected sums can be read
    // off the case.
    auto line = [](double amount, double gst) { return Json{{"name", "x"}, {"qty", 1}, {"rate", amount}, {"gst_rate", gst}}; };
    // A positive IGST means "inter", even beside CGST; otherwise CGST or SGST, or a line with a
    // GST rate, means "local". Totals round halves to the even number: 1234.5 gives 1234 and
    // 1235.5 gives 1236. In the last case 1000 + 50 + 100 + 0.4 = 1150.4 gives 1150, so cess and
    // round-off are not added, and 1150.25 - 1150 leaves 0.25. Without a bill total the difference
    // is null, not 0.
    const std::vector<Case> cases = {
        {{{"items", Json::array({line(1000, 18)})}}, "local", 1000, 180, 1180, nullptr},
        {{{"items", Json::array({line(100, 0)})}}, "none", 100, 0, 100, nullptr},
        {{{"igst", 18}, {"cgst", 9}}, "inter", 0, 0, 0, nullptr},
        {{{"igst", -5}}, "none", 0, 0, 0, nullptr},
        {{{"sgst", "9"}}, "local", 0, 0, 0, nullptr},
        {{{"items", Json::array({line(1234.5, 0)})}, {"total", 1235}}, "none", 1234.5, 0, 1234, 1.0},
        {{{"items", Json::array({line(1235.5, 0)})}, {"total", "1,236"}}, "none", 1235.5, 0, 1236, 0.0},
        {{{"items", Json::array({line(1000, 5)})},
          {"other_charges", Json::array({Json{{"name", "Freight"}, {"amount", "100"}}, Json{{"amount", 0.4}}})},
          {"cess", 99}, {"round_off", 0.3}, {"total", 1150.25}},
         "local", 1000, 50, 1150, 0.25},
    };
    for (const auto& c : cases) {
        Json r = match(con, "Co", bill(c.bill));
        const Json& k = r["check"];
        EXPECT_EQ(r["entry"]["tax_mode"], c.mode) << c.bill.dump();
        EXPECT_DOUBLE_EQ(k["subtotal"].get<double>(), c.subtotal) << c.bill.dump();
        // The tax is worked out from the lines' own rates and not from the printed amounts: the
        // case with IGST 18 and no lines expects 0.
        EXPECT_DOUBLE_EQ(k["tax"].get<double>(), c.tax) << c.bill.dump();
        EXPECT_EQ(k["our_total"], c.our_total) << c.bill.dump();
        EXPECT_EQ(k["diff"], c.diff) << c.bill.dump();
    }
    Json r = match(con, "Co", bill({{"cgst", 9}, {"sgst", 9}, {"igst", 0}}));
    std::vector<std::string> keys;
    for (auto& [k, v] : r["check"].items()) keys.push_back(k);
    // The printed tax amounts follow our own figures in a fixed order, so both can be compared.
    EXPECT_EQ(keys, (std::vector<std::string>{"bill_total", "our_total", "diff", "subtotal", "tax", "cgst", "sgst", "igst"}));
    EXPECT_DOUBLE_EQ(r["check"]["cgst"].get<double>(), 9);
}

TEST_F(Matching, DuplicatesAndTheEntry) {
    struct Case {
        Json supplier, bill_no;
        Json duplicate;
    };
    // The number is compared without letter case or outer blanks on either side: "inv-42 " finds "
    // INV-42". A cancelled purchase leaves its number free, while an optional one still holds it.
    // An unknown supplier or a missing number gives null, as there is nothing to look up.
    const std::vector<Case> cases = {
        {"Sharma Traders", "inv-42 ", Json{{"date", "2024-05-01"}, {"vno", "P-17"}}},
        {"Sharma Traders", "INV-99", nullptr},  // that purchase is cancelled
        {"Sharma Traders", "OPT-1", Json{{"date", "2024-05-03"}, {"vno", "P-19"}}},  // optional ones count
        {"Gupta Steel Co", "LONG-" + std::string(45, '7'), Json{{"date", "2024-05-04"}, {"vno", "P-20"}}},
        {"Nobody", "INV-42", nullptr},
        {"Sharma Traders", nullptr, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(con, "Co", bill({{"supplier_name", c.supplier}, {"bill_no", c.bill_no}}))["duplicate"],
                  c.duplicate)
            << c.bill_no.dump();

    Json r = match(con, "Co", bill({{"bill_no", long_no}, {"bill_date", "5/3/24"}, {"confidence", "high"},
                                    {"notes", "smudged"}}));
    // The reference is cut to 40 characters, while the narration keeps all 50, so the full number
    // is not lost. The lines are not in the entry; they are returned separately for the user's
    // review.
    EXPECT_EQ(r["entry"], (Json{{"type", "purchase"},
                                {"party", "Sharma Traders"},
                                {"ref_no", long_no.substr(0, 40)},
                                {"date", "2024-03-05"},
                                {"tax_mode", "none"},
                                {"narration", "From bill photo - Sharma Traders bill " + long_no}}));
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "company", "bill", "entry", "supplier", "lines", "check",
                                              "duplicate", "confidence", "notes"}));
    EXPECT_EQ(r["confidence"], "high");
    EXPECT_EQ(r["notes"], "smudged");
    // A bill number read as a number becomes text, and the narration is cut at 200 characters,
    // here in the middle of the 300-letter supplier name.
    Json n = match(con, "Co", bill({{"bill_no", 1234}, {"supplier_name", std::string(300, 'z')}}));
    EXPECT_EQ(n["entry"]["ref_no"], "1234");
    EXPECT_EQ(n["entry"]["narration"].get<std::string>().size(), 200u);
}

// A damaged list is refused as a whole instead of skipping the odd element, which would silently
// lose a line or a charge. The test leaves open which exception it is.
TEST_F(Matching, ItemsThatAreNoObjectsAreRefused) {
    EXPECT_THROW(match(con, "Co", bill({{"items", Json::array({"just text"})}})), std::exception);
    EXPECT_THROW(match(con, "Co", bill({{"other_charges", Json::array({5})}})), std::exception);
}

// ---- the AI request -------------------------------------------------------------------------------------

struct Reading : ::testing::Test {
    TempDir dir;
    MessagesFake fake;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<web::App> app;
    std::vector<std::string> logged;

    // The argument continues the [ai] section, so a test can set proxy_url in place of the key. No
    // simulator runs here; these tests do not sync or post.
    void start(const std::string& ai = "api_key = sk-bill\n") {
        config::set_base_dir(dir.path());
        dir.write("config.ini", "[tally]\nport = 1\n[sync]\ninterval_minutes = 0\n[ai]\nmodel = claude-opus-bill\n" + ai);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        usage::set_data_dir(config::data_dir());
        app = std::make_unique<web::App>(*cfg, [this](const std::string& l) { logged.push_back(l); });
        // As in the Tally tests, requests go to the fake and waits between retries take no time.
        app->agent->set_api_url(fake.url());
        app->agent->set_sleep([](double) {});
    }
    void TearDown() override {
        // Destroys the app while the log list its callback writes to still exists, as that list is
        // declared after the app and would otherwise go first.
        app.reset();
        usage::set_data_dir({});
    }
    // Returns the message of whatever f throws, so a test can compare the exact words. If f throws
    // nothing, the placeholder differs from each expected message and the comparison fails.
    static std::string refusal(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no refusal)";
    }
};

TEST_F(Reading, RequestCarriesTheExactBlocksAndHeaders) {
    start();
    // The answering model is not the configured one, so the usage log at the end can show which of
    // the two is recorded.
    fake.push(MessagesFake::text("```json\n{\"supplier_name\": \"Sharma Traders\", \"total\": 118}\n```", "claude-haiku-x",
                                 Json{{"input_tokens", 1500}, {"output_tokens", 200}}));
    // The data starts with a prefix that says PNG while the argument says JPEG. The request below
    // must carry the argument's type and the data without the prefix.
    Json bill = ask_ai(*app, "data:image/png;base64,QUJD", "image/jpeg", "PC");
    EXPECT_EQ(bill, (Json{{"supplier_name", "Sharma Traders"}, {"total", 118}}));

    ASSERT_EQ(fake.request_count(), 1u);
    auto req = fake.requests()[0];
    EXPECT_EQ(req.header("x-api-key"), "sk-bill");
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    Json body = req.json();
    EXPECT_EQ(body["model"], "claude-opus-bill");
    EXPECT_EQ(body["max_tokens"], 4000);
    EXPECT_FALSE(body.contains("tools"));
    const std::string sys = body["system"][0]["text"];
    // The checks on length, line count, first words and last line pin the prompt itself, which the
    // comparison with the constant cannot do. A deliberate change to the prompt has to update
    // these figures as well.
    EXPECT_EQ(sys, kSystemPrompt);
    EXPECT_EQ(sys.size(), 983u);
    EXPECT_EQ(std::count(sys.begin(), sys.end(), '\n'), 9);
    EXPECT_EQ(sys.substr(0, 34), "You read Indian purchase bills (GS");
    EXPECT_EQ(sys.substr(sys.rfind('\n') + 1),
              "The supplier is the firm that ISSUED the bill (its name is usually at the top), not the buyer.");
    EXPECT_EQ(body["system"][0]["cache_control"], (Json{{"type", "ephemeral"}}));
    // Compares the whole list, so an extra message or block would fail too, not just a wrong
    // value.
    EXPECT_EQ(body["messages"],
              (Json::parse(R"([{"role": "user", "content": [
                  {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "QUJD"}},
                  {"type": "text", "text": "Read this purchase bill and return the JSON."}]}])")));

    // The usage meter names the answering model and the asker.
    Json month = usage::usage();
    EXPECT_EQ(month["questions"], 1);
    EXPECT_EQ(month["input_tokens"], 1500);
    auto log = util::read_file(usage::log_file());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("\"mode\": \"billphoto\""), std::string::npos) << *log;
    EXPECT_NE(log->find("Bill photo (PC)"), std::string::npos);
    // The log holds the short family name, taken from the model in the answer.
    EXPECT_NE(log->find("\"models\": [\"haiku\"]"), std::string::npos);
}

TEST_F(Reading, RelayGetsTheQuestionIdAndPdfGoesAsDocument) {
    // Sets a relay address and no API key, so the request must work without one.
    start("proxy_url = " + fake.url() + "\n");
    // The object is spread over text blocks, with one between them that has no text. The reader
    // joins them to {"a": 1} and counts the missing text as nothing.
    fake.push(MessagesFake::message(Json{{"content", Json::array({Json{{"type", "text"}, {"text", "{\"a\""}},
                                                                  Json{{"type", "text"}},
                                                                  Json{{"type", "text"}, {"text", ": 1}"}}})},
                                         {"usage", Json::object()}}));
    Json bill = ask_ai(*app, "JVBERi0=", "application/pdf", "Ravi's phone (Kivo Z)");
    EXPECT_EQ(bill, (Json{{"a", 1}}));
    auto req = fake.requests()[0];
    std::string qid = req.header("x-zandrel-question");
    // "bill-" has 5 characters and is followed by 12 lower-case hex digits, 17 in all.
    ASSERT_EQ(qid.size(), 17u) << qid;
    EXPECT_EQ(qid.substr(0, 5), "bill-");
    EXPECT_EQ(qid.find_first_not_of("0123456789abcdef", 5), std::string::npos) << qid;
    // Requests through the relay carry the question's id and no key header.
    EXPECT_FALSE(req.has_header("x-api-key"));
    Json block = req.json()["messages"][0]["content"][0];
    // A PDF needs a "document" block where a photo uses "image"; the source inside has the same
    // form.
    EXPECT_EQ(block["type"], "document");
    EXPECT_EQ(block["source"]["media_type"], "application/pdf");
    // No model in the answer: the configured one is recorded.
    auto log = util::read_file(usage::log_file());
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("\"models\": [\"opus\"]"), std::string::npos) << *log;
    EXPECT_NE(log->find("Bill photo (Ravi's phone (Kivo Z))"), std::string::npos);
}

TEST_F(Reading, AnswersInEveryShape) {
    start();
    const std::string clear =
        "The AI could not read this bill - please take a clearer photo (whole bill, good light)";
    // Separates an answer without any object, which asks for a clearer photo, from one whose span
    // does not parse, which raises the JSON reader's own error.
    enum Outcome { kRead, kUnclear, kNotJson };
    struct Case {
        std::vector<MessagesFake::Reply> replies;
        Outcome outcome;
        Json want;
    };
    // Each case lists the replies the fake gives in turn. The last one starts with status 429, so
    // the request has to be repeated and the second reply is the one that counts.
    const std::vector<Case> cases = {
        {{MessagesFake::text("```json\n{\"bill_no\": \"7\"}\n```")}, kRead, Json{{"bill_no", "7"}}},
        {{MessagesFake::text("Sure! Here it is:\n{\"bill_no\": \"8\", \"items\": []}\nLet me know.")}, kRead,
         Json{{"bill_no", "8"}, {"items", Json::array()}}},
        {{MessagesFake::text("I cannot read this photo, it is too dark.")}, kUnclear, nullptr},
        {{MessagesFake::message(Json{{"content", Json::array()}})}, kUnclear, nullptr},
        // Two objects: the span from the first "{" to the last "}" is no JSON,
        // and the reader's own words reach the user.
        {{MessagesFake::text("{\"bill_no\": \"1\"} and the second page {\"bill_no\": \"2\"}")}, kNotJson, nullptr},
        {{MessagesFake::error(429, "{\"type\":\"error\"}"), MessagesFake::text("{\"bill_no\": \"9\"}")}, kRead,
         Json{{"bill_no", "9"}}},
    };
    for (const auto& c : cases) {
        std::size_t before = fake.request_count();
        for (const auto& r : c.replies) fake.push(r);
        switch (c.outcome) {
            case kRead:
                EXPECT_EQ(ask_ai(*app, "QUJD", "image/png"), c.want);
                break;
            case kUnclear:
                EXPECT_EQ(refusal([&] { ask_ai(*app, "QUJD", "image/png"); }), clear);
                break;
            case kNotJson:
                EXPECT_THROW(ask_ai(*app, "QUJD", "image/png"), ValidationError);
                break;
        }
        // One request per queued reply: the 429 is tried again, but an answer that cannot be read
        // is not asked for a second time.
        EXPECT_EQ(fake.request_count(), before + c.replies.size());
    }
}

TEST_F(Reading, RefusedBeforeAnyRequest) {
    start();
    const std::string big = "The photo is too big - please send a smaller photo (under 3 MB)";
    const std::string type = "Please send a photo (JPG / PNG) or a PDF of the bill";
    struct Case {
        std::string data, media, error;
    };
    // The media type is compared exactly, so capitals are refused. Empty data, with or without a
    // prefix, gets the same message as data that is too big. The last case has one character over
    // a multiple of four and fails the trial decoding.
    const std::vector<Case> cases = {
        {"QUJD", "image/heic", type},
        {"QUJD", "IMAGE/JPEG", type},
        {"", "image/jpeg", big},
        {"data:image/png;base64,", "image/jpeg", big},
        {std::string(kMaxBase64 + 1, 'A'), "image/gif", big},
        {"QUJDR", "image/webp", "The photo could not be read"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { ask_ai(*app, c.data, c.media); }), c.error) << c.media;
    // None of the refusals may cost a request, so the fake must not have been asked at all.
    EXPECT_EQ(fake.request_count(), 0u);
    // Exactly the limit passes the size check.
    fake.push(MessagesFake::text("{}"));
    // The limit itself is allowed, one character more is not. An empty object also counts as a
    // reading; what is missing from it is left to the matching.
    EXPECT_EQ(ask_ai(*app, std::string(kMaxBase64, 'A'), "image/gif"), Json::object());
}

TEST_F(Reading, UsageFailureDoesNotStopTheReading) {
    start();
    // The meter's folder is a file: recording fails, the reading does not.
    dir.write("not_a_dir", "x");
    // Set after start(), which would otherwise put the usual folder back.
    usage::set_data_dir(dir / "not_a_dir");
    fake.push(MessagesFake::text("{\"bill_no\": \"5\"}"));
    EXPECT_EQ(ask_ai(*app, "QUJD", "image/jpeg"), (Json{{"bill_no", "5"}}));
}

}  // namespace
}  // namespace zandrel::billphoto
