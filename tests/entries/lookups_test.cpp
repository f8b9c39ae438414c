// Master look-ups, FIFO bills and the party's GST details.
#include <gtest/gtest.h>

#include "entries_fixture.hpp"

namespace zandrel::entries {
namespace {

using testing::EntriesBooks;

// Turns a refusal into text that can be compared. A call that succeeds gives "(no error)", so a
// missing refusal shows up as a plain mismatch.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Covers the three outcomes of a look-up: an exact match without a note, one close match with a
// note that the drafts pass on as a warning, and a refusal that lists similar names when no single
// match stands out.
TEST(Lookups, ResolveExactlyOrByOneConfidentMatch) {
    EntriesBooks b("INSERT INTO ledgers(name,parent) VALUES ('Shree Ram Traders','Sundry Debtors'),"
                   "('Shree-Ram Traders','Sundry Debtors'),('CASH','Cash-in-Hand');");
    auto con = b.con();
    // Letter case and outer blanks: exact; the later of two case twins wins.
    EXPECT_EQ(resolve(con, "ledgers", std::string("  hdfc bank "), "Ledger").name, "HDFC Bank");
    // An exact match leaves the note empty, even though the letter case differs from the stored
    // name.
    EXPECT_FALSE(resolve(con, "ledgers", std::string("cash"), "Ledger").note);
    // One confident close match carries a note.
    auto r = resolve(con, "ledgers", std::string("HDFC  Bank"), "Ledger");
    // The two blanks inside the name rule out an exact match, so this goes by likeness. The note
    // quotes the text as typed, with both blanks, so the user can see what was changed.
    EXPECT_EQ(r.name, "HDFC Bank");
    EXPECT_EQ(r.note.value_or(""), "Took 'HDFC  Bank' as 'HDFC Bank'");
    // Two names that score alike are refused, both listed.
    EXPECT_EQ(message_of([&] { resolve(con, "ledgers", std::string("shree ram  traders"), "Ledger"); }).substr(0, 101),
              "Ledger 'shree ram  traders' not found in Tally. Similar names: Shree Ram Traders; Shree-Ram Traders; ");
    // A blank text and a missing one are refused in the same way, and the last argument supplies
    // the word that opens the message.
    EXPECT_EQ(message_of([&] { resolve(con, "groups", std::string(" "), "Group"); }), "Group name is required");
    EXPECT_EQ(message_of([&] { resolve(con, "voucher_types", std::nullopt, "Voucher type"); }),
              "Voucher type name is required");
    // With nothing similar to offer, the message still ends in "Similar names: " and an empty
    // list.
    EXPECT_EQ(message_of([&] { resolve(con, "cost_centres", std::string("Zed"), "Cost centre"); }),
              "Cost centre 'Zed' not found in Tally. Similar names: ");
}

TEST(Lookups, AFuzzyScoreOfExactlyTheThresholdIsAccepted) {
    // "astg" inside "eastgate" scores 0.75 + 0.2 x 4/8 = 0.85 (and no word rule
    // applies); inside "eastgates" 0.839.
    struct Case {
        // The centre is the one name added to the books; the text looked up is "astg" in both
        // rows.
        const char* centre;
        const char* accepted;  // empty: refused
    } cases[] = {{"Eastgate", "Eastgate"}, {"Eastgates", ""}};
    for (const auto& c : cases) {
        // Fresh books for each row keep Eastgate out of the Eastgates case, where it would be
        // accepted and hide the refusal.
        EntriesBooks b(std::string("INSERT INTO cost_centres(name) VALUES ('") + c.centre + "');");
        auto con = b.con();
        if (*c.accepted) {
            auto r = resolve(con, "cost_centres", std::string("astg"), "Cost centre");
            EXPECT_EQ(r.name, c.accepted);
            EXPECT_EQ(r.note.value_or(""), std::string("Took 'astg' as '") + c.accepted + "'");
        } else {
            // A name that scores below the threshold is not taken, but it is still offered in the
            // message as a similar one.
            EXPECT_EQ(message_of([&] { resolve(con, "cost_centres", std::string("astg"), "Cost centre"); }),
                      std::string("Cost centre 'astg' not found in Tally. Similar names: ") + c.centre);
        }
    }
}

TEST(Lookups, GroupsAndBillWise) {
    EntriesBooks b;
    auto con = b.con();
    // It is enough for the ledger to sit under one of the groups given. Letter case does not
    // matter for the group names, but it does for the ledger name, so callers need to pass the
    // stored spelling that resolve returns.
    EXPECT_TRUE(under(con, "ABC Traders", {"Sundry Debtors"}));
    EXPECT_TRUE(under(con, "ABC Traders", {"sundry debtors"}));
    EXPECT_TRUE(under(con, "Customer A", {"Sundry Creditors", "Sundry Debtors"}));
    EXPECT_FALSE(under(con, "Cash", {"Sundry Debtors"}));
    EXPECT_FALSE(under(con, "abc traders", {"Sundry Debtors"}));  // the ledger name exactly
    EXPECT_TRUE(billwise(con, "Supplier X"));
    EXPECT_FALSE(billwise(con, "Rent"));
    // An unknown ledger is simply not bill-wise; it does not throw.
    EXPECT_FALSE(billwise(con, "Nobody"));
}

TEST(Lookups, BillWiseFlagWinsWhenTheCopyHasIt) {
    EntriesBooks b("UPDATE ledgers SET is_billwise=0 WHERE name='Supplier X';"
                   "UPDATE ledgers SET is_billwise=1 WHERE name='Rent';");
    auto con = b.con();
    // Supplier X is bill-wise through its group in the plain books, and a stored 0 turns that off.
    // Rent is the reverse: its group says no and a stored 1 says yes.
    EXPECT_FALSE(billwise(con, "Supplier X"));
    EXPECT_TRUE(billwise(con, "Rent"));
    EXPECT_TRUE(billwise(con, "ABC Traders"));  // null in the column: by its group
}

TEST(Lookups, FifoSplitsOldestBillFirst) {
    EntriesBooks b("INSERT INTO vouchers(guid,date,vtype,base_type,cancelled,optional) VALUES ('g3','2024-05-01','Sales','Sales',0,0);"
                   "INSERT INTO bill_entries(guid,date,vtype,ledger,bill_name,bill_type,amount) VALUES "
                   "('g3','2024-05-01','Sales','Customer B','b2',  'New Ref',100),"
                   "('g3','2024-05-01','Sales','Customer B','B9',  'New Ref',100),"
                   "('g3','2024-05-01','Sales','Customer B','Adv','Agst Ref',-50),"
                   "('g3','2024-05-01','Sales','Customer B','Old','Agst Ref',100);");
    auto con = b.con();
    using V = std::vector<BillSplit>;
    // A negative entry settles positive bills, and the splits carry the sign of the entry. B1
    // takes its full 600 and B2 the remaining 400 of its 700.
    EXPECT_EQ(fifo_bills(con, "Customer A", -1000), (V{{"B1", "Agst Ref", -600}, {"B2", "Agst Ref", -400}}));
    // The two open bills hold 1300 together, so 200 of the 1500 is left over and goes On Account,
    // without a bill name.
    EXPECT_EQ(fifo_bills(con, "Customer A", -1500),
              (V{{"B1", "Agst Ref", -600}, {"B2", "Agst Ref", -700}, {"", "On Account", -200}}));
    EXPECT_EQ(fifo_bills(con, "Customer A", -300), (V{{"B1", "Agst Ref", -300}}));
    EXPECT_EQ(fifo_bills(con, "Customer A", 250), (V{{"", "On Account", 250}}));  // a payment: bills passed over
    // The 0.004 beyond 1300 is less than a paisa and is dropped; the full paisa in the next case
    // is kept as an On Account split.
    EXPECT_EQ(fifo_bills(con, "Customer A", -1300.004), (V{{"B1", "Agst Ref", -600}, {"B2", "Agst Ref", -700}}));
    EXPECT_EQ(fifo_bills(con, "Customer A", -1300.01), (V{{"B1", "Agst Ref", -600}, {"B2", "Agst Ref", -700}, {"", "On Account", -0.01}}));
    EXPECT_EQ(fifo_bills(con, "Cash", -10), (V{{"", "On Account", -10}}));
    // An amount this small gives no split at all, not an On Account split of zero.
    EXPECT_TRUE(fifo_bills(con, "Customer A", 0.005).empty());
    EXPECT_TRUE(fifo_bills(con, "Customer A", 0).empty());
    // No date first, then by name in byte order; the advance is on the entry's side.
    EXPECT_EQ(fifo_bills(con, "Customer B", -1000),
              (V{{"Old", "Agst Ref", -100}, {"B9", "Agst Ref", -100}, {"b2", "Agst Ref", -100}, {"", "On Account", -700}}));
}

TEST(Lookups, PartyDetails) {
    EntriesBooks b("INSERT INTO ledgers(name,parent,gstin,state) VALUES ('Only GSTIN','Sundry Debtors','  09abcde1234f1z5 ',''),"
                   "('Kashmir Co','Sundry Debtors','01ABCDE1234F1Z5',''),('Letters','Sundry Debtors','AB12',''),"
                   "('Stored','Sundry Debtors','','Ledger State');"
                   "INSERT INTO party_details(name,mailing,address,state) VALUES "
                   "('Stored','R & S Mail','Line 1\n  \n  Line 3  \n','Karnataka');");
    auto con = b.con();
    {
        // The first part of the pair is ready-made XML elements in the order they are written; the
        // second is the rows for the preview.
        auto [els, rows] = party_details(con, "Cash", "Sales");
        // Company state: the state most ledgers have.
        EXPECT_EQ(els, (std::vector<std::string>{"<PARTYMAILINGNAME>Cash</PARTYMAILINGNAME>", "<BASICBUYERNAME>Cash</BASICBUYERNAME>",
                                                 "<CONSIGNEEMAILINGNAME>Cash</CONSIGNEEMAILINGNAME>",
                                                 "<CMPGSTSTATE>Uttar Pradesh</CMPGSTSTATE>"}));
        // Without a party state, a Sales has no place of supply to show. The Purchase that follows
        // does have one, because it uses the company's state.
        EXPECT_EQ(rows, (Json{{"Party GSTIN", "-"}, {"Party state", "-"}, {"Place of supply", "-"}}));
        auto p = party_details(con, "Cash", "Purchase");
        EXPECT_EQ(p.second["Place of supply"], "Uttar Pradesh");
    }
    {
        auto [els, rows] = party_details(con, "Only GSTIN", "Sales");
        // The stored number is trimmed and put in capitals, and its first two digits stand in for
        // the empty state: 09 gives Uttar Pradesh.
        EXPECT_EQ(rows["Party GSTIN"], "09ABCDE1234F1Z5 (Regular)");
        EXPECT_EQ(rows["Party state"], "Uttar Pradesh");
        EXPECT_NE(std::find(els.begin(), els.end(), "<COUNTRYOFRESIDENCE>India</COUNTRYOFRESIDENCE>"), els.end());
        EXPECT_NE(std::find(els.begin(), els.end(), "<PARTYGSTIN>09ABCDE1234F1Z5</PARTYGSTIN>"), els.end());
    }
    // Index 3 is the state because this party has no address; the three name elements come first.
    // The ampersand is escaped here but not in the preview row.
    EXPECT_EQ(party_details(con, "Kashmir Co", "Sales").first[3], "<STATENAME>Jammu &amp; Kashmir</STATENAME>");
    EXPECT_EQ(party_details(con, "Kashmir Co", "Sales").second["Party state"], "Jammu & Kashmir");
    // This number does not begin with digits, so no state can be drawn from it, and the look-up
    // carries on without one.
    EXPECT_EQ(party_details(con, "Letters", "Sales").second["Party state"], "-");
    {
        auto [els, rows] = party_details(con, "Stored", "Sales");
        // The stored mailing name replaces the ledger name. The address now takes places 3 and 4,
        // once for the party and once for the buyer, with its blank line dropped and its lines
        // trimmed.
        EXPECT_EQ(els[0], "<PARTYMAILINGNAME>R &amp; S Mail</PARTYMAILINGNAME>");
        EXPECT_EQ(els[3], "<ADDRESS.LIST TYPE=\"String\"><ADDRESS>Line 1</ADDRESS><ADDRESS>Line 3</ADDRESS></ADDRESS.LIST>");
        EXPECT_EQ(els[4], "<BASICBUYERADDRESS.LIST TYPE=\"String\"><ADDRESS>Line 1</ADDRESS><ADDRESS>Line 3</ADDRESS></BASICBUYERADDRESS.LIST>");
        EXPECT_EQ(rows["Party state"], "Karnataka");  // the stored details win over the ledger
    }
    // A meta company state wins; a Purchase's place of supply is the company's.
    EntriesBooks m("INSERT INTO meta VALUES ('company_state','Gujarat');"
                   "INSERT INTO ledgers(name,parent,gstin,state) VALUES ('Given','Sundry Debtors','27ABCDE1234F1Z5','Karnataka');");
    auto c2 = m.con();
    const std::pair<const char*, const char*> supply[] = {
        {"Purchase", "Gujarat"}, {"Debit Note", "Gujarat"}, {"Sales", "Maharashtra"}, {"Credit Note", "Maharashtra"}};
    // Purchase and Debit Note use the company's state, here Gujarat from the meta table. Sales and
    // Credit Note use the state of the party.
    for (auto [base, want] : supply)
        EXPECT_EQ(party_details(c2, "Supplier X", base).second["Place of supply"], want) << base;
    // A state the ledger gives is kept, even when its GSTIN names another.
    EXPECT_EQ(party_details(c2, "Given", "Sales").second["Party state"], "Karnataka");
}

}  // namespace
}  // namespace zandrel::entries
