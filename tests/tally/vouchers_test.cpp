// Both voucher reads from small answers, the balancing rule and the
// comparison of the two reads.
#include <gtest/gtest.h>

#include "tally/fast_parts.hpp"
#include "tally/tally_client.hpp"

using namespace zandrel;
using namespace zandrel::tally;

namespace {

// Runs the full XML read on one voucher. The check is non-fatal because the ASSERT macros return
// without a value and would not compile in a function that returns a record.
VoucherRecord parse_one(const std::string& xml) {
    XmlParseError err;
    auto root = parse_xml(xml, err);
    EXPECT_TRUE(root) << err.message;
    return parse_voucher(*root);
}

// Builds one complete V line with the eleven values parse_fast requires. The arguments are
// inserted as they are, so a caller must escape markup itself, as Records does with "g&amp;1".
// Ledger, bill or stock lines appended after the result belong to this voucher.
std::string fast_v(const std::string& guid, const std::string& vno = "1", const std::string& extra_v = "") {
    return "<V01>" + guid + "</V01><V02>7</V02><V03>9</V03><V04>2024-04-05</V04><V05>Sales</V05><V06>" + vno +
           "</V06><V07>Party</V07><V08>Note</V08><V09>Ref</V09><V10>0</V10><V11>0</V11>" + extra_v;
}

}  // namespace

TEST(ParseVoucher, AllFields) {
    // The sample puts a nameless entry beside the good ones in the ledger, bill, cost centre and
    // stock lists; those must be dropped. It also carries a plain LEDGERENTRIES list, which must
    // be ignored because the ALLLEDGERENTRIES list is there.
    VoucherRecord r = parse_one(R"(<VOUCHER VCHTYPE="Sales">
      <GUID> g-1 </GUID><MASTERID>12</MASTERID><ALTERID>34</ALTERID><DATE>20240405</DATE>
      <VOUCHERNUMBER>17</VOUCHERNUMBER><PARTYLEDGERNAME>Ravi &amp; Sons</PARTYLEDGERNAME>
      <NARRATION>two  words</NARRATION><REFERENCE>R1</REFERENCE><ISCANCELLED> yes </ISCANCELLED><ISOPTIONAL>No</ISOPTIONAL>
      <ALLLEDGERENTRIES.LIST><LEDGERNAME>Ravi &amp; Sons</LEDGERNAME><AMOUNT>-1180.00</AMOUNT>
        <BILLALLOCATIONS.LIST><NAME>INV-1</NAME><BILLTYPE>New Ref</BILLTYPE><AMOUNT>-1180.00</AMOUNT><BILLCREDITPERIOD>30 Days</BILLCREDITPERIOD></BILLALLOCATIONS.LIST>
        <BILLALLOCATIONS.LIST><NAME></NAME><AMOUNT>1</AMOUNT></BILLALLOCATIONS.LIST>
      </ALLLEDGERENTRIES.LIST>
      <ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>1000.00</AMOUNT>
        <CATEGORYALLOCATIONS.LIST><CATEGORY>Primary</CATEGORY>
          <COSTCENTREALLOCATIONS.LIST><NAME>Mumbai</NAME><AMOUNT>600.00</AMOUNT></COSTCENTREALLOCATIONS.LIST>
          <COSTCENTREALLOCATIONS.LIST><COSTCENTRENAME>Pune</COSTCENTRENAME><AMOUNT>400.00</AMOUNT></COSTCENTREALLOCATIONS.LIST>
          <COSTCENTREALLOCATIONS.LIST><AMOUNT>1</AMOUNT></COSTCENTREALLOCATIONS.LIST>
        </CATEGORYALLOCATIONS.LIST>
      </ALLLEDGERENTRIES.LIST>
      <ALLLEDGERENTRIES.LIST><LEDGERNAME>CGST</LEDGERNAME><AMOUNT>180.00</AMOUNT></ALLLEDGERENTRIES.LIST>
      <ALLLEDGERENTRIES.LIST><LEDGERNAME></LEDGERNAME><AMOUNT>5</AMOUNT></ALLLEDGERENTRIES.LIST>
      <LEDGERENTRIES.LIST><LEDGERNAME>Never</LEDGERNAME></LEDGERENTRIES.LIST>
      <ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Widget</STOCKITEMNAME><BILLEDQTY></BILLEDQTY><ACTUALQTY> 10 Nos</ACTUALQTY>
        <RATE>100.00/Nos</RATE><AMOUNT>1000.00</AMOUNT><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>
        <BATCHALLOCATIONS.LIST><GODOWNNAME>Main</GODOWNNAME></BATCHALLOCATIONS.LIST>
        <ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>1000.00</AMOUNT></ACCOUNTINGALLOCATIONS.LIST>
      </ALLINVENTORYENTRIES.LIST>
      <ALLINVENTORYENTRIES.LIST><STOCKITEMNAME></STOCKITEMNAME></ALLINVENTORYENTRIES.LIST>
    </VOUCHER>)");
    EXPECT_EQ(r.guid, "g-1");
    EXPECT_EQ(r.master_id, 12);
    EXPECT_EQ(r.alter_id, 34);
    EXPECT_EQ(r.date, "2024-04-05");
    EXPECT_EQ(r.vtype, "Sales");  // from VCHTYPE
    EXPECT_EQ(r.vno, "17");
    EXPECT_EQ(r.party, "Ravi & Sons");
    // Inner double spaces survive the read; compare_reads is what evens them out later.
    EXPECT_EQ(r.narration, "two  words");
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.optional);
    // After the sign change the named entries sum to 1180 - 1000 - 180 = 0, so the stock line's
    // allocation stays out. The nameless entry of 5 must not enter that sum: it would leave a
    // difference and bring the allocation in as a fourth entry.
    ASSERT_EQ(r.ledger_entries.size(), 3u);  // balanced: allocations left out
    EXPECT_EQ(r.ledger_entries[0].amount, 1180.0);
    ASSERT_EQ(r.ledger_entries[0].bills.size(), 1u);
    // Bill amounts change sign just as ledger amounts do, so -1180.00 becomes 1180. The credit
    // period keeps the whole number from "30 Days".
    EXPECT_EQ(r.ledger_entries[0].bills[0], (VoucherBillAllocation{"INV-1", "New Ref", 1180.0, 30}));
    ASSERT_EQ(r.ledger_entries[1].costs.size(), 2u);
    // The category comes from the enclosing list and is repeated in each cost record. The centre's
    // name may stand in NAME or in COSTCENTRENAME, as the second allocation shows.
    EXPECT_EQ(r.ledger_entries[1].costs[0], (VoucherCostAllocation{"Primary", "Mumbai", -600.0}));
    EXPECT_EQ(r.ledger_entries[1].costs[1], (VoucherCostAllocation{"Primary", "Pune", -400.0}));
    ASSERT_EQ(r.inventory.size(), 1u);
    // The billed quantity is empty, so the actual quantity " 10 Nos" supplies both the 10 and the
    // unit. Unlike ledger amounts, the stock amount keeps the sign it was sent with.
    EXPECT_EQ(r.inventory[0], (VoucherInventoryLine{"Widget", 10.0, "Nos", 100.0, 1000.0, false, "Main"}));
}

TEST(ParseVoucher, FallbacksAndFlags) {
    // Neither list has its ALL form here, so the plain LEDGERENTRIES and INVENTORYENTRIES lists
    // are read instead.
    VoucherRecord r = parse_one(R"(<VOUCHER><LEDGERENTRIES.LIST><LEDGERNAME>A</LEDGERNAME></LEDGERENTRIES.LIST>
        <INVENTORYENTRIES.LIST><STOCKITEMNAME>I</STOCKITEMNAME><BILLEDQTY>2 Box = 24 Nos</BILLEDQTY><ACTUALQTY>3 Kg</ACTUALQTY>
          <ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE><AMOUNT>-1000.00</AMOUNT></INVENTORYENTRIES.LIST>
        <INVENTORYENTRIES.LIST><STOCKITEMNAME>J</STOCKITEMNAME></INVENTORYENTRIES.LIST></VOUCHER>)");
    EXPECT_EQ(r.guid, "");
    EXPECT_EQ(r.master_id, 0);
    EXPECT_EQ(r.vtype, "");
    ASSERT_EQ(r.ledger_entries.size(), 1u);
    ASSERT_EQ(r.inventory.size(), 2u);
    // A filled billed quantity wins over the actual one: "2 Box = 24 Nos" gives 2 and "Box", and
    // "3 Kg" is not used.
    EXPECT_EQ(r.inventory[0].qty, 2.0);
    EXPECT_EQ(r.inventory[0].unit, "Box");
    EXPECT_EQ(r.inventory[0].is_inward, true);  // deemed positive: stock comes in
    EXPECT_EQ(r.inventory[0].amount, -1000.0);
    // A missing flag stays unset instead of turning into false, so unknown direction can be told
    // from outward stock.
    EXPECT_EQ(r.inventory[1].is_inward, std::nullopt);
    EXPECT_EQ(r.inventory[1].godown, "");
}

// The balancing rule: allocations of stock lines join the ledger entries only
// when those do not balance (rounded to 2 decimals, more than 0.01 off).
TEST(ParseVoucher, BalancingRuleInBothReads) {
    struct Case {
        std::vector<std::pair<std::string, double>> ledgers;  // Tally amounts
        bool allocation_added;
    } cases[] = {
        {{{"P", -1180.0}, {"T", 180.0}}, true},   // sums to 1000 after negation
        {{{"P", -1000.0}, {"S", 1000.0}}, false},
        {{{"P", -1000.0}, {"S", 999.99}}, false},  // 0.01 off: kept out
        {{{"P", -1000.0}, {"S", 999.98}}, true},   // 0.02 off
        {{{"P", 1000.0}, {"S", -999.98}}, true},   // -0.02
        {{}, false},                               // no ledger entries: sums to 0
    };
    // Each case is written once as XML and once as fast text from the same amounts, so that both
    // readers must reach the same decision about the allocation.
    for (const auto& c : cases) {
        std::string xml = "<VOUCHER><GUID>g</GUID>", fast = fast_v("g");
        for (const auto& [name, amt] : c.ledgers) {
            xml += "<ALLLEDGERENTRIES.LIST><LEDGERNAME>" + name + "</LEDGERNAME><AMOUNT>" + std::to_string(amt) +
                   "</AMOUNT></ALLLEDGERENTRIES.LIST>";
            fast += "<L01>" + name + "</L01><L02>" + std::to_string(amt) + "</L02>";
        }
        // The one stock line carries an allocation of 1000.00. In the first case the ledgers sum
        // to 1180 - 180 = 1000, and adding the allocation as -1000 brings them to zero.
        xml += "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>W</STOCKITEMNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
               "<ACCOUNTINGALLOCATIONS.LIST><LEDGERNAME>Sales</LEDGERNAME><AMOUNT>1000.00</AMOUNT>"
               "</ACCOUNTINGALLOCATIONS.LIST></ALLINVENTORYENTRIES.LIST></VOUCHER>";
        fast += "<I01>W</I01><I02/><I03 /><I04></I04><I05></I05><I06>1</I06><I07></I07><A01>Sales</A01><A02>1000.00</A02>";
        VoucherRecord a = parse_one(xml);
        auto b = parse_fast(fast);
        ASSERT_EQ(b.size(), 1u);
        size_t want = c.ledgers.size() + (c.allocation_added ? 1 : 0);
        EXPECT_EQ(a.ledger_entries.size(), want) << c.ledgers.size();
        EXPECT_EQ(b[0].ledger_entries.size(), want) << c.ledgers.size();
        if (c.allocation_added) {
            // The allocation goes behind the existing entries, with its sign changed and with no
            // bills or costs.
            EXPECT_EQ(a.ledger_entries.back(), (VoucherLedgerEntry{"Sales", -1000.0, {}, {}}));
        }
        EXPECT_EQ(a.ledger_entries, b[0].ledger_entries);
    }
}

TEST(ParseFast, Records) {
    // The fast text is flat, so order alone tells what belongs where: B and C lines attach to the
    // ledger entry before them, and a C line takes its category from the K line before it. The
    // text mixes complete lines with nameless ones to show which are kept.
    std::string text = "<ENVELOPE>" + fast_v(" g&amp;1 ", "17") +
                       "<L01>Ravi</L01><L02>-1180.00</L02>"
                       "<B01>INV-1</B01><B02>New Ref</B02><B03>-1180.00</B03><B04>30</B04>"
                       "<B01></B01><B02/><B03>1</B03><B04/>"
                       "<K01>Primary</K01><C01>Mumbai</C01><C02>600</C02><C01/><C02>1</C02>"
                       "<L01>Sales</L01><L02>1000</L02><C01>NoCat</C01><C02>1</C02><K01></K01><C01>Empty</C01><C02>2</C02>"
                       "<L01></L01><L02>5</L02><B01>Gone</B01><B02/><B03>1</B03><B04/>"
                       "<I01>Widget</I01><I02></I02><I03>10 Nos</I03><I04>100.00/Nos</I04><I05>-1000.00</I05>"
                       "<I06>1</I06><I07>Main</I07>"
                       "<B01>AfterI</B01><B02/><B03>1</B03><B04/>"
                       "<I01></I01><I02/><I03/><I04/><I05/><I06/><I07/>"
                       "<V01>g2</V01><V02></V02><V03/><V04>2024-04-06</V04><V05/><V06/><V07/><V08>a&#4;b\r\nc</V08>"
                       "<V09/><V10>Yes</V10><V11> 1 </V11></ENVELOPE>";
    auto v = parse_fast(text);
    ASSERT_EQ(v.size(), 2u);
    const auto& r = v[0];
    EXPECT_EQ(r.guid, "g&1");
    EXPECT_EQ(r.master_id, 7);
    EXPECT_EQ(r.date, "2024-04-05");
    EXPECT_EQ(r.vno, "17");
    // The nameless third ledger line is dropped, and its bill "Gone" does not move to another
    // entry's checked bills.
    ASSERT_EQ(r.ledger_entries.size(), 2u);
    EXPECT_EQ(r.ledger_entries[0].amount, 1180.0);
    ASSERT_EQ(r.ledger_entries[0].bills.size(), 1u);
    EXPECT_EQ(r.ledger_entries[0].bills[0], (VoucherBillAllocation{"INV-1", "New Ref", 1180.0, 30}));
    ASSERT_EQ(r.ledger_entries[0].costs.size(), 1u);
    EXPECT_EQ(r.ledger_entries[0].costs[0], (VoucherCostAllocation{"Primary", "Mumbai", -600.0}));
    // The first cost here comes before any K line of this ledger, and the category "Primary" from
    // the previous ledger must not carry over. The second follows an empty K line, so its category
    // is empty too.
    ASSERT_EQ(r.ledger_entries[1].costs.size(), 2u);
    EXPECT_EQ(r.ledger_entries[1].costs[0].category, "");
    EXPECT_EQ(r.ledger_entries[1].costs[1].category, "");
    ASSERT_EQ(r.inventory.size(), 1u);
    EXPECT_EQ(r.inventory[0], (VoucherInventoryLine{"Widget", 10.0, "Nos", 100.0, -1000.0, true, "Main"}));
    const auto& s = v[1];
    EXPECT_EQ(s.master_id, 0);
    // The reference to control character 4 is removed, while the line break is kept.
    EXPECT_EQ(s.narration, "ab\r\nc");
    // In the fast form a flag is set by 1, so the text "Yes" in V10 does not mark the voucher
    // cancelled. The spaces round the 1 in V11 do no harm.
    EXPECT_FALSE(s.cancelled);
    EXPECT_TRUE(s.optional);
    EXPECT_TRUE(parse_fast("").empty());
    // Unknown tags are passed over, so an answer without voucher lines is an empty result and not
    // an error.
    EXPECT_TRUE(parse_fast("<ENVELOPE><X>1</X></ENVELOPE>").empty());
}

TEST(ParseFast, MalformedAnswers) {
    // A line opens with its 01 field and runs until another line opens. An L02 straight after a V
    // line has no open L line and is out of place, whereas a second L02 inside an L line is
    // accepted as one more value and shows up in the count, 3 instead of 2.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"<V01>a</V01><V02>b</V02>" + fast_v("x"), "fast read: line V has 2 values, expected 11"},
        {"<V01>a</V01>" + fast_v("x"), "fast read: line V has 1 values, expected 11"},
        {fast_v("x") + "<L02>1</L02>", "fast read: field L02 out of place"},
        {"<L01>A</L01><L02>1</L02>" + fast_v("x"), "fast read: line L before any voucher"},
        {fast_v("x") + "<L01>A</L01><L02>1</L02><L02>2</L02>", "fast read: line L has 3 values, expected 2"},
        {"<V02>x</V02>", "fast read: field V02 out of place"},
        // Out-of-place fields are found before any count is compared.
        {"<V01>a</V01><V02>b</V02><L02>1</L02>", "fast read: field L02 out of place"},
    };
    for (const auto& c : cases) {
        try {
            parse_fast(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TallyError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Fields taken out of number order are stored in order of appearance.
    std::string swapped = fast_v("x");
    auto r = parse_fast("<V01>g</V01><V03>3</V03><V02>2</V02><V04/><V05/><V06/><V07/><V08/><V09/><V10/><V11/>");
    // The second value seen fills master_id and the third alter_id, whatever their tag numbers
    // say: V03 came second, so its 3 lands in master_id.
    EXPECT_EQ(r[0].master_id, 3);
    EXPECT_EQ(r[0].alter_id, 2);
}

// A large answer is read in parts on several threads: the records and the
// error are those of one reading from start to end, wherever the cuts fall.
TEST(ParseFast, InPartsAsFromStartToEnd) {
    std::string one;
    // The remainders vary which lines follow a voucher, so cuts at different offsets fall among
    // bills, costs, stock lines and empty vouchers rather than in one repeated pattern.
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(i);
        // A tag a reading from the start passes over is never a cut either.
        one += fast_v("g" + n, n) + "<L01>Ravi " + n + "</L01>" + "<V01>stray<X>" + "<L02>-1" + n +
               ".50</L02>";
        if (i % 3 == 0) one += "<B01>INV-" + n + "</B01><B02>New Ref</B02><B03>-1" + n + ".50</B03><B04>30</B04>";
        if (i % 4 == 0) one += "<K01>Primary</K01><C01>Mumbai</C01><C02>600</C02>";
        one += "<L01>Sales</L01><L02>1" + n + ".50</L02>";
        if (i % 5 == 0) one += "<I01>Widget &amp; Co</I01><I02/><I03>10 Nos</I03><I04>1.00/Nos</I04><I05>-10</I05><I06>0</I06><I07/>";
        // Nor is a voucher whose first field closes itself.
        if (i % 7 == 0) one += "<V01/><V02/><V03/><V04/><V05/><V06/><V07/><V08/><V09/><V10/><V11/>";
    }
    for (size_t keep : {one.size() / 3, one.size() / 2, one.size()}) {
        // The text is cut just before the next voucher that starts at or after keep, so no record
        // is halved. With keep at the full size nothing is found, and substr then takes the whole
        // string.
        const std::string text = "<ENVELOPE>" + one.substr(0, one.find("<V01>g", keep)) + "</ENVELOPE>";
        // A part size equal to the text's length gives the reading in one piece that the divided
        // readings are compared with.
        const auto whole = detail::parse_fast_in_parts(text, text.size());
        // Guards against an empty or tiny baseline, with which the comparisons below would prove
        // little.
        ASSERT_GE(whole.size(), 15u);
        for (size_t parts : {2u, 3u, 4u})
            EXPECT_EQ(detail::parse_fast_in_parts(text, text.size() / parts), whole) << keep << " in " << parts;
    }

    // Out-of-place fields anywhere come before a wrong count earlier on; of
    // two wrong counts the earlier one is told.
    const std::string bad_count = fast_v("x") + "<L01>A</L01><L02>1</L02><L02>2</L02>";
    // An L02 directly after the voucher line, which is an error of order, while the other two
    // broken texts have a wrong number of values.
    const std::string bad_order = fast_v("y") + "<L02>1</L02>";
    const std::string other_count = fast_v("z") + "<L01>A</L01>";
    struct Case {
        std::string text, message;
    } cases[] = {
        {bad_count + one + bad_order, "fast read: field L02 out of place"},
        {one + bad_count + one + other_count, "fast read: line L has 3 values, expected 2"},
        {"<L01>A</L01><L02>1</L02>" + one, "fast read: line L before any voucher"},
    };
    // Both sizes must give one message. With 300 bytes the errors lie in different parts, so the
    // first one met by a thread is not necessarily the one to report: in the first case the
    // misplaced L02 at the very end wins over the wrong count at the start.
    for (const auto& c : cases)
        for (size_t bytes : {c.text.size(), size_t{300}}) {
            try {
                detail::parse_fast_in_parts(c.text, bytes);
                ADD_FAILURE() << "no error with parts of " << bytes;
            } catch (const TallyError& e) {
                EXPECT_EQ(std::string(e.what()), c.message) << bytes;
            }
        }
}

TEST(ParseFastIndex, RowsAndEmptyForms) {
    auto rows = parse_fast_index("<ENVELOPE><V01>ab-12</V01>\n<V02>4711</V02><V03>2024-04-01</V03>"
                                 "<V01>a&amp;b</V01><V02>12.0</V02><V03/>"
                                 "<V01></V01><V02>1</V02><V03>2024-04-01</V03></ENVELOPE>");
    // The third row has no guid and is dropped. The line break between tags is ignored, and "12.0"
    // is read as the whole number 12.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (VoucherIndexRow{"ab-12", 4711, "2024-04-01"}));
    EXPECT_EQ(rows[1], (VoucherIndexRow{"a&b", 12, ""}));
    // Two values instead of three make the row malformed; an empty date must still be sent as an
    // empty field.
    EXPECT_THROW(parse_fast_index("<V01>a</V01><V02>1</V02>"), TallyError);
    EXPECT_TRUE(parse_fast_index("").empty());
}

TEST(CompareReads, FirstDifference) {
    // The two bills differ in name and amount, so swapping them really changes the record, and
    // each voucher gets the same content apart from its guid.
    auto rec = [](const std::string& guid) {
        VoucherRecord r;
        r.guid = guid;
        r.vno = "17";
        r.date = "2024-04-05";
        r.narration = "two words";
        r.ledger_entries = {{"A", 1000.0, {{"b1", "New Ref", 10, 0}, {"b2", "New Ref", 20, 0}}, {}}, {"B", -1000.0, {}, {}}};
        r.inventory = {{"W", 2.0, "Nos", 50.0, 100.0, true, ""}};
        return r;
    };
    std::vector<VoucherRecord> base = {rec("G1"), rec("G2")};
    EXPECT_EQ(compare_reads({}, {}), "");
    // Vouchers are matched by guid, so their order in the two lists does not matter.
    EXPECT_EQ(compare_reads(base, {base[1], base[0]}), "");
    // G2 is absent from the second list and G4 from the first. Differences in the set of vouchers
    // are reported as counts.
    EXPECT_EQ(compare_reads({rec("G1"), rec("G2"), rec("G3")}, {rec("G1"), rec("G3"), rec("G4")}),
              "1 voucher(s) missing, 1 extra");
    EXPECT_EQ(compare_reads(base, {rec("G1")}), "1 voucher(s) missing, 0 extra");
    auto with_empty = base;
    with_empty.push_back(rec(""));
    // A fast record without a guid cannot be matched and is not counted as extra.
    EXPECT_EQ(compare_reads(base, with_empty), "");

    // The cases set the tolerances: an amount of 1000.004 equals 1000 but 1000.01 does not, and a
    // quantity of 2.0004 equals 2 but 2.001 does not. Runs of white space in the narration count
    // as one space, while letter case matters. Bills may change places, ledger entries may not.
    // When type and narration both differ, the type is reported.
    struct Case {
        std::function<void(VoucherRecord&)> change;
        std::string want;
    } cases[] = {
        {[](VoucherRecord& r) { r.narration = " two \n  words "; }, ""},
        {[](VoucherRecord& r) { r.narration = "Two words"; }, "narration differs in voucher 17 (2024-04-05)"},
        {[](VoucherRecord& r) { std::swap(r.ledger_entries[0].bills[0], r.ledger_entries[0].bills[1]); }, ""},
        {[](VoucherRecord& r) { std::swap(r.ledger_entries[0], r.ledger_entries[1]); },
         "ledger entries differs in voucher 17 (2024-04-05)"},
        {[](VoucherRecord& r) { r.ledger_entries[0].amount = 1000.004; }, ""},
        {[](VoucherRecord& r) { r.ledger_entries[0].amount = 1000.01; }, "ledger entries differs in voucher 17 (2024-04-05)"},
        {[](VoucherRecord& r) { r.inventory[0].qty = 2.0004; }, ""},
        {[](VoucherRecord& r) { r.inventory[0].qty = 2.001; }, "inventory differs in voucher 17 (2024-04-05)"},
        {[](VoucherRecord& r) { r.inventory[0].is_inward = std::nullopt; }, "inventory differs in voucher 17 (2024-04-05)"},
        {[](VoucherRecord& r) { r.vtype = "X"; r.narration = "y"; }, "type differs in voucher 17 (2024-04-05)"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so one change cannot leak into the next.
        auto fast = base;
        c.change(fast[0]);
        EXPECT_EQ(compare_reads(base, fast), c.want) << c.want;
    }
    // A voucher without a number is named by its guid and the normal date.
    auto normal = base;
    normal[1].vno = "";
    auto fast = normal;
    // The date itself is changed here to show which read the message quotes: it names 2024-04-05
    // from the normal read, not the fast read's 2024-04-06.
    fast[1].date = "2024-04-06";
    EXPECT_EQ(compare_reads(normal, fast), "date differs in voucher G2 (2024-04-05)");
    // Two fast records with one guid count once: the later one is compared.
    auto dup = base;
    // The unchanged copy of G1 goes to the end and the first one is altered. Were the first one
    // compared, the result would be a narration difference.
    dup.push_back(base[0]);
    dup[0].narration = "changed";
    EXPECT_EQ(compare_reads(base, dup), "");
}
