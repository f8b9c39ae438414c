// The invoice series check, the GSTIN check, bills changed after filing, the
// order of the nine checks, the compliance alert and the GST summary.
#include <gtest/gtest.h>

#include <algorithm>

#include "compliance/compliance.hpp"
#include "compliance/fixture.hpp"
#include "util/files.hpp"

namespace zandrel::compliance {
namespace {

using testing::day;

// Apart from the number splitting test, the tests fill a ComplianceBooks fixture with vouchers,
// parties or events and compare what the compliance functions return with rows written out by
// hand. Invoice series and the GST summary are called directly, while the GSTIN and after-filing
// rules are reached through checks(), from which one record is picked by id and its rows turned
// into JSON. Several tests run a table of cases over one fixture, so whatever a case stores stays
// for the next unless the loop clears it. Some clear vouchers, events or the state file for each
// case; the GSTIN test instead gathers its parties and checks them together.
const AlertRecord* find(const std::vector<AlertRecord>& list, const std::string& id) {
    // The loop must bind by reference: the returned pointer leads into the caller's list and is
    // good only as long as that list lives and is not reassigned.
    for (const auto& r : list)
        if (r.id == id) return &r;
    return nullptr;
}

// A null record gives an empty array, the same as a record without rows, so a test that has to
// tell the two apart must look at the pointer itself.
Json rows_of(const AlertRecord* r) {
    Json out = Json::array();
    if (r)
        for (const auto& row : r->rows) out.push_back(Json(row));
    return out;
}

// The number is taken from the last run of digits: the text before it is the prefix and the text
// after it is dropped. Leading zeros go, but a lone 0 stays. The digits are kept as text, so the
// 30-digit case comes through whole.
TEST(InvoiceNumbers, Split) {
    struct Case {
        const char* vno;
        const char* prefix;
        const char* digits;
    };
    // In A-12/B the last run is 12, so the prefix is A- and /B is lost. In 12/24-25 the last run
    // is 25, which leaves 12/24- as the prefix. Devanagari digits come out as ASCII ones, so ००७
    // becomes 7.
    for (const Case& c : {Case{"INV-01", "INV-", "1"}, Case{"0042", "", "42"}, Case{"A-12/B", "A-", "12"},
                          Case{"12/24-25", "12/24-", "25"}, Case{"INV0", "INV", "0"}, Case{"INV००७", "INV", "7"},
                          Case{"X000123456789012345678901234567890", "X", "123456789012345678901234567890"}}) {
        // The result may be empty, so the ASSERT has to stop the test before n is dereferenced
        // below.
        auto n = split_invoice_number(c.vno);
        ASSERT_TRUE(n) << c.vno;
        EXPECT_EQ(n->prefix, c.prefix) << c.vno;
        EXPECT_EQ(n->digits, c.digits) << c.vno;
    }
    // Without a digit there is nothing to number by, and the result is empty rather than a prefix
    // with no digits.
    EXPECT_FALSE(split_invoice_number("CASH"));
    EXPECT_FALSE(split_invoice_number(""));
}

// Numbers are compared within one voucher type and one prefix. A repeat is reported for each pair
// of neighbouring uses, so three uses give two rows. Holes are reported only while the series
// misses at most 200 numbers in total: N1 to N202 misses 200 and is listed, N1 to N203 misses 201
// and is not, and N1, N102, N204 misses 100 + 101 and is dropped as well.
TEST(InvoiceNumbers, RepeatsAndGaps) {
    struct Voucher {
        const char* vtype;
        const char* vno;
        const char* date;
        // These defaults make a plain, live sales voucher, so a case spells out only the fields in
        // which it differs.
        int cancelled = 0;
        const char* base = "Sales";
        int optional = 0;
    };
    struct Case {
        const char* what;
        std::vector<Voucher> vouchers;
        // A row holds the type, the number as the later voucher writes it, and the dates of the
        // earlier and the later use. INV-01 followed by INV-1 is therefore listed as INV-1.
        Json duplicates;
        // A row holds the type, the range from lowest to highest number, how many are missing and
        // their list. Numbers are written without leading zeros, and the list stops after twelve:
        // with 40 missing it ends in (+28), as 40 - 12 = 28.
        Json gaps;
    };
    const Json none = Json::array();
    // Some empty results need a reason. 12/24-25 and 14/24-25 have the prefixes 12/24- and 14/24-,
    // so 13 is no gap between them. A cancelled P2 still fills its place and still clashes with a
    // second P2. The long numbers do not fit 64 bits, and the carry case goes from 20 to 21
    // digits, so neither a conversion to a machine integer nor a plain text comparison would give
    // these rows.
    const std::vector<Case> cases = {
        {"leading zeros are the same number, a type apart is not",
         {{"Sales", "INV-01", "2025-04-01"}, {"Sales", "INV-1", "2025-04-02"}, {"Export", "INV-1", "2025-04-02"}},
         {{"Sales", "INV-1", "2025-04-01", "2025-04-02"}}, none},
        {"prefixes differ in case", {{"Sales", "inv1", "2025-04-01"}, {"Sales", "INV2", "2025-04-02"}}, none, none},
        {"digits only", {{"Sales", "0001", "2025-04-01"}, {"Sales", "0003", "2025-04-02"}}, none,
         {{"Sales", "1 to 3", 1, "2"}}},
        {"a suffix after the digits", {{"Sales", "A-12/B", "2025-04-01"}, {"Sales", "A-12/X", "2025-04-03"}},
         {{"Sales", "A-12/X", "2025-04-01", "2025-04-03"}}, none},
        {"numbers ending with the year",
         {{"Sales", "12/24-25", "2025-04-01"}, {"Sales", "14/24-25", "2025-04-02"}, {"Sales", "12/24-25", "2025-04-03"}},
         {{"Sales", "12/24-25", "2025-04-01", "2025-04-03"}}, none},
        {"no digit, credit notes and optional vouchers take no part",
         {{"Sales", "CASH", "2025-04-01"}, {"Sales", "P1", "2025-04-01"}, {"Credit Note", "P3", "2025-04-02", 0, "Credit Note"},
          {"Sales", "P3", "2025-04-03", 0, "Sales", 1}, {"Sales", "P2", "2025-04-04"}},
         none, none},
        {"a cancelled bill keeps its number",
         {{"Sales", "P1", "2025-04-01"}, {"Sales", "P2", "2025-04-02", 1}, {"Sales", "P3", "2025-04-03"},
          {"Sales", "P2", "2025-04-04"}},
         {{"Sales", "P2", "2025-04-02", "2025-04-04"}}, none},
        {"three uses, two rows",
         {{"Sales", "B7", "2025-04-01"}, {"Sales", "B7", "2025-04-05"}, {"Sales", "B7", "2025-04-09"}},
         {{"Sales", "B7", "2025-04-01", "2025-04-05"}, {"Sales", "B7", "2025-04-05", "2025-04-09"}}, none},
        {"P1, P2 and P5", {{"Sales", "P1", "2025-04-01"}, {"Sales", "P2", "2025-04-02"}, {"Sales", "P5", "2025-04-03"}},
         none, {{"Sales", "P1 to P5", 2, "P3, P4"}}},
        {"written without leading zeros", {{"Sales", "INV007", "2025-04-01"}, {"Sales", "INV010", "2025-04-02"}}, none,
         {{"Sales", "INV7 to INV10", 2, "INV8, INV9"}}},
        {"number 0 takes part", {{"Sales", "INV0", "2025-04-01"}, {"Sales", "INV2", "2025-04-02"}}, none,
         {{"Sales", "INV0 to INV2", 1, "INV1"}}},
        {"twelve missing", {{"Sales", "N1", "2025-04-01"}, {"Sales", "N14", "2025-04-02"}}, none,
         {{"Sales", "N1 to N14", 12, "N2, N3, N4, N5, N6, N7, N8, N9, N10, N11, N12, N13"}}},
        {"forty missing", {{"Sales", "N1", "2025-04-01"}, {"Sales", "N42", "2025-04-02"}}, none,
         {{"Sales", "N1 to N42", 40, "N2, N3, N4, N5, N6, N7, N8, N9, N10, N11, N12, N13 ... (+28)"}}},
        {"200 missing is reported", {{"Sales", "N1", "2025-04-01"}, {"Sales", "N202", "2025-04-02"}}, none,
         {{"Sales", "N1 to N202", 200, "N2, N3, N4, N5, N6, N7, N8, N9, N10, N11, N12, N13 ... (+188)"}}},
        {"201 missing is not", {{"Sales", "N1", "2025-04-01"}, {"Sales", "N203", "2025-04-02"}}, none, none},
        {"201 missing over two holes is not",
         {{"Sales", "N1", "2025-04-01"}, {"Sales", "N102", "2025-04-02"}, {"Sales", "N204", "2025-04-03"}}, none, none},
        {"nothing before the period's first bill", {{"Sales", "N5", "2025-04-01"}, {"Sales", "N6", "2025-04-02"}}, none,
         none},
        {"other scripts' digits",
         {{"Sales", "INV१", "2025-04-01"}, {"Sales", "INV३", "2025-04-02"}, {"Sales", "INV1", "2025-04-03"}},
         {{"Sales", "INV1", "2025-04-01", "2025-04-03"}}, {{"Sales", "INV1 to INV3", 1, "INV2"}}},
        {"a wide span is measured, not walked",
         {{"Sales", "W1", "2025-04-01"}, {"Sales", "W999999999999999999999999999999", "2025-04-02"}}, none, none},
        {"long numbers compare exactly",
         {{"Sales", "L123456789012345678901234", "2025-04-01"}, {"Sales", "L123456789012345678901236", "2025-04-02"},
          {"Sales", "L0123456789012345678901234", "2025-04-03"}},
         {{"Sales", "L0123456789012345678901234", "2025-04-01", "2025-04-03"}},
         {{"Sales", "L123456789012345678901234 to L123456789012345678901236", 1, "L123456789012345678901235"}}},
        {"a hole across a carry", {{"Sales", "C99999999999999999998", "2025-04-01"}, {"Sales", "C100000000000000000001", "2025-04-02"}},
         none, {{"Sales", "C99999999999999999998 to C100000000000000000001", 2, "C99999999999999999999, C100000000000000000000"}}},
        {"outside the period", {{"Sales", "P1", "2025-03-31"}, {"Sales", "P3", "2025-04-01"}, {"Sales", "P1", "2025-05-01"}},
         none, none},
    };
    testing::ComplianceBooks b;
    for (const auto& c : cases) {
        // The fixture is shared by the whole table, so vouchers left from the case before would
        // add repeats or fill gaps in this one. The ids also start again at g1 each time, as n is
        // local to the loop.
        b.books.con.exec("DELETE FROM vouchers");
        int n = 0;
        for (const auto& v : c.vouchers)
            b.numbered("g" + std::to_string(++n), v.date, v.vtype, v.base, v.vno, v.cancelled, v.optional);
        // The period is April for every case. In the last one only P3 of 1 April lies inside it,
        // so the two P1 bills of 31 March and 1 May make neither a repeat nor a gap.
        InvoiceSeries s = invoice_series(b.db(), "2025-04-01", "2025-04-30");
        // Whole arrays are compared, so the order of the rows matters and an extra row fails the
        // case.
        Json dups = Json::array(), gaps = Json::array();
        for (const auto& r : s.duplicates) dups.push_back(Json(r));
        for (const auto& r : s.gaps) gaps.push_back(Json(r));
        EXPECT_EQ(dups, c.duplicates) << c.what;
        EXPECT_EQ(gaps, c.gaps) << c.what;
    }
}

// A check that finds nothing still returns its record, with severity ok, count 0 and no link. The
// first half shows this on books without vouchers, the second shows how findings move records out
// of step order.
TEST(GstChecks, NothingFoundAndTheOrder) {
    testing::ComplianceBooks b;
    b.set_now(2025, 6, 1);
    auto list = checks(b.db(), "Shop", "2025-04-01", "2025-04-30");
    std::vector<std::string> ids;
    for (const auto& r : list) {
        ids.push_back(r.id);
        EXPECT_EQ(r.severity, "ok") << r.id;
        EXPECT_EQ(r.count, 0) << r.id;
        EXPECT_FALSE(r.link) << r.id;
    }
    // This is the step order, which the second half relies on for the records that stay ok.
    EXPECT_EQ(ids, (std::vector<std::string>{"no_gstin", "gstin_wrong", "sales_no_gst", "inv_dup", "inv_gap",
                                             "dup_supplier_bill", "cash_40a3", "cash_269st", "after_filing"}));

    // One wrong GSTIN, two repeats and two gaps (the six bills carry no GST
    // either): the critical ones by count, so the repeats before the GSTIN
    // that comes first in step order, then the warnings by count, then what
    // found nothing in step order.
    b.party("G3", "Sundry Creditors", "24AAPFU0939F1ZV", "Maharashtra");
    // Under A the number 1 is used twice and 2 is missing; under B the same happens. That makes
    // two repeats and two gaps from six bills. Only the first element names std::tuple, and the
    // braces after it take that type.
    for (auto [g, vno, date] : {std::tuple{"a", "A1", "2025-04-01"}, {"b", "A1", "2025-04-02"}, {"c", "A3", "2025-04-03"},
                                {"d", "B1", "2025-04-04"}, {"e", "B3", "2025-04-05"}, {"f", "B1", "2025-04-06"}})
        b.numbered(g, date, "Sales", "Sales", vno);
    list = checks(b.db(), "Shop", "2025-04-01", "2025-04-30");
    // The strings of the first run must go, or the nine new ones would be added behind them.
    ids.clear();
    for (const auto& r : list) ids.push_back(r.id + ":" + r.severity + ":" + std::to_string(r.count));
    EXPECT_EQ(ids, (std::vector<std::string>{"inv_dup:critical:2", "gstin_wrong:critical:1", "sales_no_gst:warn:6",
                                             "inv_gap:warn:2", "no_gstin:ok:0", "dup_supplier_bill:ok:0",
                                             "cash_40a3:ok:0", "cash_269st:ok:0", "after_filing:ok:0"}));
    // These names also explain the duplicate rows expected in RepeatsAndGaps, which have the same
    // four fields.
    EXPECT_EQ(find(list, "inv_dup")->columns,
              (std::vector<std::string>{"voucher type", "invoice no", "first date", "second date"}));
    EXPECT_EQ(find(list, "no_gstin")->title, "Party GSTIN missing");
}

// The GSTIN is trimmed and put in capitals before its form is tested, and the row shows that
// cleaned text. Only a GSTIN of the right form goes on to the comparison of its first two digits
// with the ledger's state, so a ledger gets one message at most.
TEST(GstChecks, Gstin) {
    struct Case {
        const char* ledger;
        const char* parent;
        const char* gstin;
        const char* state;
        Json row;  // null: no row
    };
    // Fourteen has 14 characters plus a blank, so counting before trimming would let it pass as
    // 15. Zero in the entity place has 15 and still fails, so length alone does not decide. An
    // empty or null state leaves nothing to compare, and code 99 gives no row against Goa. Daman
    // and Diu fits both 25 and 26, but Dadra and Nagar Haveli alone does not fit 26. A ledger
    // under Sales Accounts is passed over even with 1234.
    const std::vector<Case> cases = {
        {"Fits, small letters", "Sundry Debtors", " 27aapfu0939f1zv  ", "Maharashtra", nullptr},
        {"Fourteen", "Sundry Debtors", "27aapfu0939f1z ", "Maharashtra",
         {"Fourteen", "27AAPFU0939F1Z", "Maharashtra", "GSTIN format is wrong (15 letters/digits)"}},
        {"Other state", "Sundry Creditors", "24AAPFU0939F1ZV", "Maharashtra",
         {"Other state", "24AAPFU0939F1ZV", "Maharashtra",
          "GSTIN starts with 24 (Gujarat) but the ledger state is Maharashtra"}},
        {"No state", "Sundry Debtors", "24AAPFU0939F1ZV", "", nullptr},
        {"Null state", "Sundry Debtors", "24AAPFU0939F1ZV", nullptr, nullptr},
        {"Daman 26", "Sundry Debtors", "26AAPFU0939F1ZV", "Daman & Diu", nullptr},
        {"Daman 25", "Sundry Debtors", "25AAPFU0939F1ZV", "Dadra and Nagar Haveli and Daman and Diu", nullptr},
        {"Dadra only", "Retail Debtors", "26AAPFU0939F1ZV", "Dadra and Nagar Haveli",
         {"Dadra only", "26AAPFU0939F1ZV", "Dadra and Nagar Haveli",
          "GSTIN starts with 26 (Dadra And Nagar Haveli And Daman And Diu) but the ledger state is Dadra and Nagar "
          "Haveli"}},
        {"Code 99", "Sundry Debtors", "99AAPFU0939F1ZV", "Goa", nullptr},
        {"Not a party", "Sales Accounts", "1234", "Goa", nullptr},
        {"Zero in the entity place", "Sundry Debtors", "27AAPFU0939F0ZV", "",
         {"Zero in the entity place", "27AAPFU0939F0ZV", "", "GSTIN format is wrong (15 letters/digits)"}},
    };
    testing::ComplianceBooks b;
    b.set_now(2025, 6, 1);
    Json want = Json::array();
    // Every party goes into the same books and one call covers them all. A case with a null row is
    // tested by its absence, since the result must equal the wanted rows exactly.
    for (const auto& c : cases) {
        b.party(c.ledger, c.parent, c.gstin, c.state);
        if (!c.row.is_null()) want.push_back(c.row);
    }
    // find() returns a pointer into the temporary list from checks(). That list lives until the
    // end of this full expression, and rows_of() copies the rows before then; keeping the pointer
    // for a later line would leave it dangling.
    Json got = rows_of(find(checks(b.db(), "Shop", "2025-04-01", "2025-04-30"), "gstin_wrong"));
    // Both sides are sorted by ledger name, so this test does not fix the order in which the rows
    // come. The names in the table are distinct, which makes the sorted order definite.
    auto by_name = [](const Json& x, const Json& y) { return x[0].get<std::string>() < y[0].get<std::string>(); };
    std::sort(got.begin(), got.end(), by_name);
    std::sort(want.begin(), want.end(), by_name);
    EXPECT_EQ(got, want);
}

// A bill is listed when its own date lies in the period, the event is a change, a deletion or a
// backdating, and it happened after the cut-off. The cut-off is the time of the GSTR-1 mark that
// covers the bill's month, or else the end of the due day: for April that is 11 May for a monthly
// filer and 13 July for a quarterly one.
TEST(GstChecks, BillsChangedAfterFiling) {
    struct Event {
        const char* kind;
        const char* vdate;
        const char* at;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> marks;  // due id, marked at
        std::vector<Event> events;
        std::vector<std::string> listed;  // "when" of each row; "missing": no record
        const char* gst = "monthly";
    };
    // A mark wins over the due date in both directions. Filed on 10 May at 10:00, a change at
    // 11:00 is listed though 11 May has not passed, and one at 09:00 is not. With the June quarter
    // marked on 1 July, a change of 20 June to an April bill is in time, although the setting is
    // monthly and 11 May is long past. Events of other kinds, or with a bill date outside April or
    // empty, are ignored.
    const std::vector<Case> cases = {
        {"after the due date, no mark", {}, {{"changed", "2025-04-20", "2025-05-12T09:30:00"}}, {"2025-05-12 09:30"}},
        {"the due day's last minute is still in time",
         {},
         {{"deleted", "2025-04-20", "2025-05-12T00:00:00"}, {"deleted", "2025-04-20", "2025-05-11T23:59:30"}},
         {"2025-05-12 00:00"}},
        {"a quarterly filer's April bill is late only after the quarter's return fell due",
         {},
         {{"changed", "2025-04-20", "2025-07-14T00:00:00"}, {"changed", "2025-04-20", "2025-07-13T23:59:30"},
          {"changed", "2025-04-21", "2025-07-05T10:00:00"}},
         {"2025-07-14 00:00"},
         "qrmp"},
        {"before the due date", {}, {{"changed", "2025-04-20", "2025-05-11T18:00:00"}}, {}},
        {"other kinds and other months",
         {},
         {{"cancelled", "2025-04-20", "2025-05-20T10:00:00"}, {"below_cost", "2025-04-20", "2025-05-20T10:00:00"},
          {"changed", "2025-03-31", "2025-05-20T10:00:00"}, {"changed", "", "2025-05-20T10:00:00"}},
         {}},
        {"after the filing, before the due date",
         {{"gstr1-2025-04", "2025-05-10T10:00:00"}},
         {{"backdated", "2025-04-20", "2025-05-10T11:00:00"}, {"changed", "2025-04-02", "2025-05-10T09:00:00"}},
         {"2025-05-10 11:00"}},
        {"a mark of another month does not decide",
         {{"gstr1-2025-03", "2025-04-02T10:00:00"}},
         {{"changed", "2025-04-20", "2025-05-01T10:00:00"}},
         {}},
        {"a quarterly mark decides for its three months",
         {{"gstr1q-2025-06", "2025-07-01T10:00:00"}},
         {{"changed", "2025-04-20", "2025-06-20T10:00:00"}, {"changed", "2025-04-21", "2025-07-02T10:00:00"}},
         {"2025-07-02 10:00"}},
        {"a quarterly mark of the quarter before does not",
         {{"gstr1q-2025-03", "2025-04-01T00:00:00"}},
         {{"changed", "2025-04-20", "2025-05-05T10:00:00"}},
         {}},
        {"a mark without year and month drops the record",
         {{"gstr1-x", "2025-05-10T10:00:00"}},
         {{"changed", "2025-04-20", "2025-05-12T09:30:00"}},
         {"missing"}},
        {"a bad mark without a qualifying event does no harm",
         {{"gstr1-x", "2025-05-10T10:00:00"}},
         {{"changed", "2025-05-20", "2025-05-22T09:30:00"}},
         {}},
    };
    testing::ComplianceBooks b;
    b.set_now(2025, 7, 15);
    for (const auto& c : cases) {
        // Marks are kept in this file under "done", so without the removal a mark from an earlier
        // case would move the cut-off of this one. It has to come before the settings and marks of
        // the new case are saved.
        std::filesystem::remove(state_file());
        save_settings("Shop", {{"gst", c.gst}});
        for (const auto& [id, at] : c.marks) {
            // The call is given no time, so the entry is made first and its "at" is then
            // overwritten in the file with the time the case needs.
            mark_done("Shop", id);
            Json file = Json::parse(util::read_file(state_file()).value());
            file["done"]["Shop"][id]["at"] = at;
            util::write_json_state(state_file(), file);
        }
        {
            // The inner block ends the life of con before checks() runs and reads the events.
            auto con = cctv::detail::db();
            con.exec("DELETE FROM events");
            // Title, party and risk are the same for every event, so only the time in the first
            // column tells which events were listed.
            for (const auto& e : c.events)
                con.prepare("INSERT INTO events(company, at, kind, risk, vdate, title, party, details) "
                            "VALUES ('Shop', ?, ?, 'high', ?, 'Sales 7', 'Ravi', '[]')")
                    .args(e.at, e.kind, e.vdate)
                    .run();
        }
        auto list = checks(b.db(), "Shop", "2025-04-01", "2025-04-30");
        const AlertRecord* r = find(list, "after_filing");
        // A mark such as gstr1-x, with no year and month to read, makes the whole record drop out
        // once an event needs it, leaving eight of nine. Without such an event the record stays
        // with no rows. The continue is needed because r is null here.
        if (c.listed == std::vector<std::string>{"missing"}) {
            EXPECT_FALSE(r) << c.what;
            EXPECT_EQ(list.size(), 8u) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what;
        std::vector<std::string> when;
        for (const auto& row : r->rows) {
            when.push_back(row[0].get<std::string>());
            EXPECT_EQ(row[1], "Sales 7");
            EXPECT_EQ(row[2], "Ravi");
        }
        EXPECT_EQ(when, c.listed) << c.what;
    }
}

// A due is kept from 7 days late up to remind_days ahead. Severity is critical as soon as a kept
// due is late or falls today, and warn otherwise, even when no row is left.
TEST(ComplianceAlert, KeptDuesAndWhenTexts) {
    struct Case {
        const char* today;
        int remind_days;
        const char* severity;
        Json rows;
    };
    // GSTR-1 of 11 May is still listed on 18 May, 7 days late, and gone on 19 May at 8 days. On 16
    // May GSTR-3B is 4 days off and left out with a reminder of 3 days; on 5 May it is 15 days off
    // and kept with a reminder of 15, so the limit itself counts.
    const std::vector<Case> cases = {
        {"2025-05-18", 3, "critical",
         {{"2025-05-11", "GSTR-1", "Apr 2025", "LATE by 7 days"},
          {"2025-05-20", "GSTR-3B + GST payment", "Apr 2025", "in 2 days"}}},
        {"2025-05-19", 3, "warn", {{"2025-05-20", "GSTR-3B + GST payment", "Apr 2025", "in 1 day"}}},
        {"2025-05-20", 3, "critical", {{"2025-05-20", "GSTR-3B + GST payment", "Apr 2025", "TODAY"}}},
        {"2025-05-16", 3, "critical", {{"2025-05-11", "GSTR-1", "Apr 2025", "LATE by 5 days"}}},
        {"2025-05-05", 15, "warn",
         {{"2025-05-11", "GSTR-1", "Apr 2025", "in 6 days"},
          {"2025-05-20", "GSTR-3B + GST payment", "Apr 2025", "in 15 days"}}},
        {"2025-05-01", 3, "warn", Json::array()},
    };
    testing::ComplianceBooks b;
    for (const auto& c : cases) {
        // With these other returns off, the expected rows come from GSTR-1 and GSTR-3B alone.
        save_settings("Shop", {{"gst", "monthly"}, {"tds", false}, {"advance_tax", false}, {"itr", "none"},
                               {"gstr9", false}, {"remind_days", c.remind_days}});
        AlertRecord a = alert("Shop", nullptr, day(c.today));
        EXPECT_EQ(a.id, "compliance");
        EXPECT_EQ(a.severity, c.severity) << c.today;
        EXPECT_EQ(rows_of(&a), c.rows) << c.today;
        EXPECT_EQ(a.count, std::int64_t(c.rows.size()));
        EXPECT_EQ(a.link, "/compliance");
        EXPECT_EQ(a.columns, (std::vector<std::string>{"due", "return", "period", "when"}));
    }
    // A due today that is marked filed is not kept.
    mark_done("Shop", "gstr3b-2025-04");
    // The settings of the last case still hold. By 20 May GSTR-1 is 9 days late and already out of
    // the list, so marking GSTR-3B leaves it empty and the severity falls back from critical to
    // warn.
    AlertRecord a = alert("Shop", nullptr, day("2025-05-20"));
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.severity, "warn");
}

// Output is built from sales less credit notes and input from purchases less debit notes, while
// the journal's 77 counts on neither side. Output IGST for April is 180 + 10 - 18 = 172, and input
// IGST is 300.004 - 30, rounded to 270.0.
TEST(GstSummary, HeadsSidesAndPeriod) {
    testing::ComplianceBooks b;
    auto& bk = b.books;
    // The head is found from the ledger's name, and only for ledgers under the tax groups. Cess on
    // IGST counts as igst, CGST/SGST Payable as cgst, and U T G S T as sgst despite its blanks.
    // Processing Charges holds the letters cess and makes up the 5.0 there. TDS Payable matches no
    // head, and IGST Outside sits under Indirect Expenses, so both stay out.
    for (auto [name, parent] : {std::pair{"Output IGST 18%", "GST Taxes"}, {"U T G S T", "Duties & Taxes"},
                                {"Cess on IGST", "GST Taxes"}, {"CGST/SGST Payable", "Duties & Taxes"},
                                {"TDS Payable", "Duties & Taxes"}, {"Processing Charges", "Duties & Taxes"},
                                {"IGST Outside", "Indirect Expenses"}, {"Input IGST", "GST Taxes"}})
        bk.ledger(name, parent);
    // Sales post tax as negative amounts and purchases as positive ones, so the output side has
    // its sign turned. Here 1 April and, in the credit note below, 30 April show that both ends of
    // the period count.
    bk.voucher("s1", "2025-04-01", "Sales", 0,
               {{"Output IGST 18%", -180}, {"U T G S T", -50}, {"Cess on IGST", -10}, {"CGST/SGST Payable", -100},
                {"TDS Payable", -999}, {"Processing Charges", -5}, {"IGST Outside", -1000}});
    bk.voucher("c1", "2025-04-30", "Credit Note", 0, {{"Output IGST 18%", 18}});
    bk.voucher("p1", "2025-04-10", "Purchase", 0, {{"Input IGST", 300.004}});
    bk.voucher("d1", "2025-04-11", "Debit Note", 0, {{"Input IGST", -30}});
    bk.voucher("j1", "2025-04-12", "Journal", 0, {{"Input IGST", 77}});
    // One day past April, this sale would make output IGST 173 if the end of the period were not
    // kept.
    bk.voucher("s2", "2025-05-01", "Sales", 0, {{"Output IGST 18%", -1}});
    bk.voucher("p2", "2025-06-10", "Purchase", 0, {{"Input IGST", 40.5}});

    struct Case {
        const char* from;
        const char* to;
        const char* want;
    };
    // Net is output less input and keeps its sign, so June with only a purchase gives -40.5. A
    // period without vouchers still returns every head as 0.0. Dumped texts are compared, so the
    // order of the keys counts too.
    for (const Case& c : {
             Case{"2025-04-01", "2025-04-30",
                  R"({"output": {"cgst": 100.0, "sgst": 50.0, "igst": 172.0, "cess": 5.0},
                      "input": {"cgst": 0.0, "sgst": 0.0, "igst": 270.0, "cess": 0.0},
                      "output_total": 327.0, "input_total": 270.0, "net": 57.0})"},
             Case{"2025-06-01", "2025-06-30",
                  R"({"output": {"cgst": 0.0, "sgst": 0.0, "igst": 0.0, "cess": 0.0},
                      "input": {"cgst": 0.0, "sgst": 0.0, "igst": 40.5, "cess": 0.0},
                      "output_total": 0.0, "input_total": 40.5, "net": -40.5})"},
             Case{"2024-01-01", "2024-12-31",
                  R"({"output": {"cgst": 0.0, "sgst": 0.0, "igst": 0.0, "cess": 0.0},
                      "input": {"cgst": 0.0, "sgst": 0.0, "igst": 0.0, "cess": 0.0},
                      "output_total": 0.0, "input_total": 0.0, "net": 0.0})"}})
        EXPECT_EQ(util::dump(gst_summary(b.db(), c.from, c.to)), util::dump(Json::parse(c.want))) << c.from;
}

}  // namespace
}  // namespace zandrel::compliance
