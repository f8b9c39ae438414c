// A phone entry as a posting voucher: the company defaults, the tax ledgers,
// the GST lines and the conversion of every entry type.
#include <gtest/gtest.h>

#include "mobile_fixture.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"

namespace zandrel::mobile {
namespace {

using testing::PhoneBooks;
using testing::PhoneData;

// Checks how phone entries become posting vouchers, starting with the small rules and ending with
// whole conversions. The first tests read a company's voucher types and ledgers through guess(),
// then the next ones feed tax ledger names to tax_ledger() and gst_lines(), and the fixture at the
// end runs complete entries through to_voucher(). Most expectations compare dumped JSON text, so
// key order, line order and the form of numbers (250.0, not 250) are pinned along with the values.
// Settings are passed in by hand almost throughout; the stored settings matter where convert() is
// called without them.
Json no_settings() { return settings_defaults(); }

// ---- defaults ---------------------------------------------------------------------------------

TEST(Guess, VoucherTypesPreferTheBaseNameThenTheFirstBySettingsFirst) {
    // The row order is chosen to rule out a pick by insertion. 'GST Sales' is stored before
    // 'Sales', yet the type named like its base wins. No purchase type is called 'Purchase', and
    // 'GST Purchase' is expected although 'Tax Invoice' was stored first, which fits a choice by
    // name order.
    PhoneBooks books(R"SQL(
INSERT INTO voucher_types(name, parent, base_type) VALUES
 ('GST Sales','Sales','Sales'),('Sales','Sales','Sales'),('Retail Sales','Sales','Sales'),
 ('Tax Invoice','Purchase','Purchase'),('GST Purchase','Purchase','Purchase'),('Receipt','Receipt','Receipt');
)SQL");
    auto con = books.con();
    EntryDefaults d = guess(con, no_settings());
    // Kinds with no row in voucher_types, such as payment and contra, still get an entry holding
    // their base name, so the map is complete for a later lookup by kind.
    EXPECT_EQ(util::dump(d.vtypes),
              R"({"receipt": "Receipt", "payment": "Payment", "sales_order": "Sales Order", "sales": "Sales", )"
              R"("purchase": "GST Purchase", "journal": "Journal", "contra": "Contra", )"
              R"("credit_note": "Credit Note", "debit_note": "Debit Note"})");

    Json s = no_settings();
    // 'Tax Invoice' is a Purchase type in these books, yet it is accepted for sales: a settings
    // choice is taken as written and not matched against the base type.
    s["vtypes"] = Json{{"sales", "Tax Invoice"}, {"purchase", ""}};
    d = guess(con, s);
    EXPECT_EQ(d.vtypes["sales"], "Tax Invoice");
    EXPECT_EQ(d.vtypes["purchase"], "GST Purchase");  // an empty choice is ignored
}

TEST(Guess, DefaultLedgersSearchSubGroupsWithoutCaseAndYieldToSettings) {
    // Each group_tree row is a group, one of its ancestors and the distance between them, with
    // distance 0 for the group itself. 'Export' is therefore reached from 'sales accounts' at
    // distance 1. The group is stored in small letters to show that the search for it ignores
    // case.
    PhoneBooks books(R"SQL(
INSERT INTO group_tree VALUES ('sales accounts','sales accounts',0),('Export','Export',0),('Export','sales accounts',1),
 ('Duties & Taxes','Duties & Taxes',0),('Cash-in-Hand','Cash-in-Hand',0);
INSERT INTO ledgers(name, parent) VALUES ('Sales - Local','sales accounts'),('Export Sales','Export'),
 ('Ground Rent','Expenses'),('Output IGST','Duties & Taxes'),('CGST 9%','Duties & Taxes');
)SQL");
    auto con = books.con();
    EntryDefaults d = guess(con, no_settings());
    // 'Export Sales' is chosen over 'Sales - Local', which was stored first and sits directly in
    // the group, so neither insertion order nor depth decides. Cash stays empty because its group
    // holds no ledger, and 'Ground Rent' is not taken for a round-off ledger although 'round'
    // occurs inside it.
    EXPECT_EQ(util::dump(d.ledgers), R"({"sales": "Export Sales", "purchase": "", "cash": "", "round": ""})");
    // The tax ledgers come back in name order, the reverse of how they were inserted. tax_ledger()
    // falls back on the first suitable name, so this order can decide which ledger receives the
    // tax.
    EXPECT_EQ(d.taxes, (std::vector<std::string>{"CGST 9%", "Output IGST"}));

    Json s = no_settings();
    // Three rules in one object: a filled value replaces the guess even though no such ledger was
    // inserted, an empty value leaves the guess in place, and a key that is not a known default
    // ('other') is not carried into the result.
    s["ledgers"] = Json{{"cash", "Till"}, {"round", "Rounding"}, {"sales", ""}, {"other", "x"}};
    d = guess(con, s);
    EXPECT_EQ(util::dump(d.ledgers), R"({"sales": "Export Sales", "purchase": "", "cash": "Till", "round": "Rounding"})");
}

TEST(Guess, RoundOffLedgerIsAWordBeginningWithRoundPreferringIndirectGroups) {
    // 'Misc Expenses' lies one step below 'Indirect Expenses', so its ledgers count as indirect,
    // while plain 'Expenses' has no indirect ancestor. The cases below rest on this difference.
    const char* groups = R"SQL(
INSERT INTO group_tree VALUES ('Indirect Expenses','Indirect Expenses',0),('Indirect Incomes','Indirect Incomes',0),
 ('Misc Expenses','Misc Expenses',0),('Misc Expenses','Indirect Expenses',1),('Expenses','Expenses',0);
)SQL";
    // The cases set the word rule against the group rule. 'Surround' and 'Background' contain
    // 'round' but no word in them begins with it, so nothing is chosen, while 'round-off' after a
    // dash does qualify. 'Rounded Off A/c' beats the earlier 'Round Off' because its group is
    // under an indirect one; between two ledgers outside the indirect groups the first is kept.
    struct Case {
        const char* ledgers;  // (name, parent) rows in the order the store keeps them
        const char* chosen;   // the settings' own round-off ledger
        const char* want;
    } cases[] = {
        {"('Ground Rent','Expenses'),('Round Off','Indirect Expenses')", "", "Round Off"},
        {"('Ground Rent','Expenses'),('Surround Sound','Expenses'),('Background','Expenses')", "", ""},
        {"('Rounding Off','Expenses')", "", "Rounding Off"},
        {"('Kharcha - round-off','Expenses')", "", "Kharcha - round-off"},
        {"('Round Off','Expenses'),('Rounded Off A/c','Misc Expenses')", "", "Rounded Off A/c"},
        {"('ROUND OFF','Expenses'),('Round Off','Indirect Incomes')", "", "Round Off"},
        {"('Round Off','Expenses'),('Rounding','Expenses')", "", "Round Off"},
        {"('Round Off','Indirect Expenses')", "Paise Adjustment", "Paise Adjustment"},
    };
    for (const auto& c : cases) {
        // New books are built for each case, so a round-off ledger from one row cannot be found by
        // the next.
        PhoneBooks books(std::string(groups) + "INSERT INTO ledgers(name, parent) VALUES " + c.ledgers + ";");
        auto con = books.con();
        Json s = no_settings();
        // Most cases put an empty text here, which counts as no choice and lets the search run. In
        // the last case the named ledger is not in the books and still wins over a matching one
        // that is.
        s["ledgers"] = Json{{"round", c.chosen}};
        EXPECT_EQ(guess(con, s).ledger("round"), c.want) << c.ledgers;
    }
}

TEST(Guess, EmptyCompanyFallsBackToBaseNames) {
    PhoneBooks books("");
    auto con = books.con();
    EntryDefaults d = guess(con, no_settings());
    // Voucher types and ledgers fall back differently: a kind without rows gets its base name, but
    // a ledger that is not found stays empty. The caller can then tell that there is none, as the
    // refusal of a receipt without cash further down relies on.
    for (const auto& [kind, base] : kKinds) EXPECT_EQ(d.vtypes[kind], base);
    EXPECT_TRUE(d.taxes.empty());
    EXPECT_EQ(util::dump(d.ledgers), R"({"sales": "", "purchase": "", "cash": "", "round": ""})");
}

// The three readings of the `company` setting agree on texts and null and part
// on other stored values; each caller of the main company keeps its own.
TEST(CompanySetting, EachReadingOfAStoredValue) {
    // kIfTruthy turns false, 0 and an empty list into an empty text, while the other two readings
    // write them out. kMachine and kDisplay differ here only on booleans: true becomes 'true' in
    // the first and 'True' in the second.
    struct Case {
        const char* stored;  // the settings' "company" as JSON, nullptr for none
        const char* if_truthy;
        const char* machine;
        const char* display;
    } cases[] = {
        {R"("Shop & Co")", "Shop & Co", "Shop & Co", "Shop & Co"},
        {R"("")", "", "", ""},
        {"null", "", "", ""},
        {nullptr, "", "", ""},
        {"false", "", "false", "False"},
        {"true", "True", "true", "True"},
        {"0", "", "0", "0"},
        {"12", "12", "12", "12"},
        {"1.5", "1.5", "1.5", "1.5"},
        {"[]", "", "[]", "[]"},
        {R"(["A"])", R"(["A"])", R"(["A"])", R"(["A"])"},
    };
    for (const auto& c : cases) {
        Json s = settings_defaults();
        // The text is parsed so that the value keeps its JSON type: 12 is stored as a number and
        // not as the text '12'. Without a value the key is removed altogether, which tests a
        // missing key apart from a stored null.
        if (c.stored) s["company"] = Json::parse(c.stored);
        else s.erase("company");
        // The pointer is null in the case without a value, so it is replaced by a readable label
        // before a string is built from it.
        const std::string label = c.stored ? c.stored : "(none)";
        EXPECT_EQ(company_setting(s, CompanyText::kIfTruthy), c.if_truthy) << label;
        EXPECT_EQ(company_setting(s, CompanyText::kMachine), c.machine) << label;
        EXPECT_EQ(company_setting(s, CompanyText::kDisplay), c.display) << label;
    }
    // Settings that are not an object at all, here a list, read as having no company instead of
    // raising an error.
    EXPECT_EQ(company_setting(Json::array(), CompanyText::kMachine), "");
}

// ---- tax ledgers and GST lines ------------------------------------------------------------------------

TEST(TaxLedger, ChoosesBySettingsThenExactRateThenRatelessThenFirst) {
    Json gst = no_settings();
    // A key is the tax kind in small letters followed by the rate as rate_text() writes it, or the
    // kind alone for all its rates. The last two keys must not take effect: 'SGST9' differs in
    // case from the key looked up, and 'sgst2.5' has an empty value.
    gst["gst"] = Json{{"cgst9", "CGST Payable"}, {"igst", "IGST Output"}, {"SGST9", "Never"}, {"sgst2.5", ""}};
    // Where settings give no answer, the rate must match as a whole number in the name: 5 is not
    // found inside 'IGST 2.5%', nor 0.125 inside '10.125'. Side ranks above rate when the name
    // carries the opposite side: for a sale 'Output CGST' beats 'Input CGST 9%'. A name with no
    // side is not held back, so 'CGST 9%' beats 'Output CGST'. A ledger of the opposite side is
    // still used when it is the only one of its kind.
    struct Case {
        std::vector<std::string> taxes;
        bool with_map;
        const char* kind;
        double rate;
        // When no ledger of the kind exists, the result is the kind in capitals and not an empty
        // text. 'UTGST 9%' does not count as an SGST ledger, so that case gives 'SGST'.
        const char* want;
        bool buy_side = false;  // a purchase or debit note
    } cases[] = {
        {{"CGST 9%"}, true, "cgst", 9, "CGST Payable"},
        {{"SGST 9%"}, true, "sgst", 9, "SGST 9%"},         // keys are compared exactly
        {{"IGST 18%"}, true, "igst", 5, "IGST Output"},    // the kind alone
        {{"SGST 2.5%"}, true, "sgst", 2.5, "SGST 2.5%"},   // an empty value is no choice
        {{"CGST 19%", "CGST 9.5%"}, false, "cgst", 9, "CGST 19%"},
        {{"CGST 18%", "CGST 9%"}, false, "cgst", 9, "CGST 9%"},
        {{"SGST @ 9 %"}, false, "sgst", 9, "SGST @ 9 %"},
        {{"CGST 2.50%", "Output CGST 12"}, false, "cgst", 2.5, "Output CGST 12"},  // no rate fits: own side first
        {{"CGST 2.50%", "Output CGST 12"}, false, "cgst", 2.5, "CGST 2.50%", true},
        {{"CGST 12%", "Output CGST"}, false, "cgst", 2.5, "Output CGST"},
        {{"IGST 18%"}, false, "igst", 28, "IGST 18%"},
        {{"Input S GST 9%"}, false, "sgst", 9, "Input S GST 9%"},
        {{"UTGST 9%"}, false, "sgst", 9, "SGST"},
        {{}, false, "igst", 18, "IGST"},
        {{"CGST 0.125"}, false, "cgst", 0.125, "CGST 0.125"},
        {{"CGST 10.125", "CGST 0.125"}, false, "cgst", 0.125, "CGST 0.125"},
        {{"IGST 2.5%", "IGST 5%"}, false, "igst", 5, "IGST 5%"},
        // The side of the entry: Output for sales and credit notes, Input for
        // purchases and debit notes; the settings and the rate rules first.
        {{"Input CGST", "Output CGST"}, false, "cgst", 9, "Output CGST"},
        {{"Input CGST", "Output CGST"}, false, "cgst", 9, "Input CGST", true},
        {{"Input CGST 9%", "Output CGST 9%"}, false, "cgst", 9, "Output CGST 9%"},
        {{"Input CGST 9%", "Output CGST"}, false, "cgst", 9, "Output CGST"},
        {{"Input CGST 9%", "Output CGST"}, false, "cgst", 9, "Input CGST 9%", true},
        {{"CGST 9%", "Output CGST"}, false, "cgst", 9, "CGST 9%"},
        {{"Input IGST", "IGST"}, false, "igst", 18, "IGST"},
        {{"Input IGST"}, false, "igst", 18, "Input IGST"},
        {{"Output SGST"}, false, "sgst", 9, "Output SGST", true},
        {{"Input CGST"}, true, "cgst", 9, "CGST Payable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tax_ledger(c.taxes, c.with_map ? gst : no_settings(), c.kind, c.rate, c.buy_side), c.want)
            << c.kind << " " << c.rate << (c.buy_side ? " buying" : " selling");
    // Trailing zeros must go, because this text is part of the settings key: a rate of 9.0 has to
    // find 'cgst9', and 2.5 has to look for 'sgst2.5'.
    EXPECT_EQ(rate_text(18.0), "18");
    EXPECT_EQ(rate_text(2.5), "2.5");
    EXPECT_EQ(rate_text(0.125), "0.125");
}

TEST(GstLines, SplitsMergesAndRoundsPerRate) {
    // Each row is a taxable amount and its full GST rate. In local mode the 1500 at 18 gives 135
    // each of CGST and SGST at 9, and the 200 at 5 gives 5 each at 2.5. With one ledger per kind
    // these merge into 140 each, and as inter-state tax into 270 + 10 = 280. The row at rate 0
    // adds no line.
    const std::vector<TaxableRow> rows{{1000, 18}, {500, 18}, {200, 5}, {100, 0}};
    const std::vector<std::string> per_rate{"CGST 2.5%", "CGST 9%", "SGST 2.5%", "SGST 9%"};
    Json gst_map = no_settings();
    gst_map["gst"] = Json{{"cgst9", "CGST Payable"}, {"igst", "IGST Output"}};
    // Lines come in rising order of rate with CGST before SGST, whatever the order of the rows.
    // Local halves are rounded separately: 1001 at 5 gives 25.02 twice, or 50.04, while the single
    // IGST line is 50.05. The mode is compared exactly, so 'INTER' is treated as local. Rates of
    // zero or below give no tax line.
    struct Case {
        std::vector<TaxableRow> rows;
        const char* mode;
        std::vector<std::string> taxes;
        Json s;
        const char* want;
        bool buy_side = false;
    } cases[] = {
        {rows, "local", per_rate, no_settings(),
         R"([{"ledger": "CGST 2.5%", "amount": 5.0}, {"ledger": "SGST 2.5%", "amount": 5.0}, )"
         R"({"ledger": "CGST 9%", "amount": 135.0}, {"ledger": "SGST 9%", "amount": 135.0}])"},
        {rows, "local", {"Output CGST", "Output SGST"}, no_settings(),
         R"([{"ledger": "Output CGST", "amount": 140.0}, {"ledger": "Output SGST", "amount": 140.0}])"},
        {rows, "inter", {}, no_settings(), R"([{"ledger": "IGST", "amount": 280.0}])"},
        {rows, "INTER", {"Output CGST", "Output SGST"}, no_settings(),
         R"([{"ledger": "Output CGST", "amount": 140.0}, {"ledger": "Output SGST", "amount": 140.0}])"},
        {{{1001, 5}}, "local", per_rate, no_settings(),
         R"([{"ledger": "CGST 2.5%", "amount": 25.02}, {"ledger": "SGST 2.5%", "amount": 25.02}])"},
        {{{1001, 5}}, "inter", {}, no_settings(), R"([{"ledger": "IGST", "amount": 50.05}])"},
        {{{1000, 18}}, "local", per_rate, gst_map,
         R"([{"ledger": "CGST Payable", "amount": 90.0}, {"ledger": "SGST 9%", "amount": 90.0}])"},
        {{{1000, 5}}, "inter", {}, gst_map, R"([{"ledger": "IGST Output", "amount": 50.0}])"},
        {{{100, 18.0}, {100, 18}}, "inter", {"IGST 18%"}, no_settings(), R"([{"ledger": "IGST 18%", "amount": 36.0}])"},
        {{{100, 0}, {50, -5}}, "local", per_rate, no_settings(), "[]"},
        {{}, "local", per_rate, no_settings(), "[]"},
        // 0.1 + 0.2 on one ledger is 0.30000000000000004 in binary: the merged
        // amount is rounded again.
        {{{2, 5}, {2, 10}}, "inter", {"Output IGST"}, no_settings(), R"([{"ledger": "Output IGST", "amount": 0.3}])"},
        {{{100, 5}}, "inter", {"IGST 2.5%", "IGST 5%"}, no_settings(), R"([{"ledger": "IGST 5%", "amount": 5.0}])"},
        {{{1000, 18}}, "local", {"Input CGST", "Input SGST", "Output CGST", "Output SGST"}, no_settings(),
         R"([{"ledger": "Output CGST", "amount": 90.0}, {"ledger": "Output SGST", "amount": 90.0}])"},
        {{{1000, 18}}, "local", {"Input CGST", "Input SGST", "Output CGST", "Output SGST"}, no_settings(),
         R"([{"ledger": "Input CGST", "amount": 90.0}, {"ledger": "Input SGST", "amount": 90.0}])", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::dump(gst_lines(c.rows, c.mode, c.taxes, c.s, c.buy_side)), c.want) << c.want;
}

// ---- the conversion ------------------------------------------------------------------------------------------

class ToVoucher : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test. Members are constructed in the order
    // written and destroyed in reverse, so data exists before books is opened and outlives it.
    PhoneData data;
    PhoneBooks books;
    // The default argument becomes a JSON null, which to_voucher() takes as 'no settings given'
    // and answers by using the stored ones. A test that must not depend on stored settings has to
    // pass its own.
    Json convert(const Json& e, const Json& s = nullptr) {
        auto con = books.con();
        return to_voucher(con, e, s);
    }
};

// The cases run through both shapes of voucher. Receipts, payments, contras and journals carry dr
// and cr on each line; the party types carry a party and plain amounts, where a negative amount
// occurs only in a round-off line.
TEST_F(ToVoucher, EachEntryType) {
    struct Case {
        // Amounts may be numbers or numeric text, and names are trimmed. Only 'cr', in either
        // case, makes a credit line, so the side 'credit' falls to debit. A journal line with
        // neither ledger nor amount is dropped silently. The contra from 'Cash' to ' cash ' passes
        // because the two names are compared with case after trimming.
        const char* entry;
        // The first sales case traced: 105 at 18 gives 9.45 twice, 21 at 5 gives 0.53 twice, and
        // 126 + 18.90 + 1.06 = 145.96, so the round-off is 0.04. The sales order has no tax or
        // round-off lines although its item has a rate, its mode 'accounts' does not stop the
        // items being used, and its number is trimmed and cut to 40 characters. A null means the
        // entry must be refused.
        const char* want;
    } cases[] = {
        {R"({"type": "receipt", "amount": "250", "party": "ABC Traders", "_by": "Shop counter",
             "narration": " Rent for May ", "date": "2026-04-01T10:30:00"})",
         R"({"type": "Receipt", "date": "2026-04-01", "narration": "Rent for May [Kivo Z - Shop counter]", )"
         R"("lines": [{"ledger": "Cash", "dr": 250.0}, {"ledger": "ABC Traders", "cr": 250.0}], "bill": {"mode": "fifo"}})"},
        {R"({"type": "payment", "amount": 100.5, "ledger": "Supplier X", "cash_bank": "HDFC Bank",
             "bill_mode": "agst_ref", "bill_name": "INV-7", "date": "2026-04-02", "_by": "Ravi"})",
         R"({"type": "Payment", "date": "2026-04-02", "narration": "[Kivo Z - Ravi]", )"
         R"("lines": [{"ledger": "Supplier X", "dr": 100.5}, {"ledger": "HDFC Bank", "cr": 100.5}], )"
         R"("bill": {"mode": "agst_ref", "name": "INV-7"}})"},
        {R"({"type": "payment", "amount": 10, "party": "Rent", "bill_mode": "agst_ref", "date": "2026-04-02"})",
         R"({"type": "Payment", "date": "2026-04-02", "narration": "[Kivo Z - ]", )"
         R"("lines": [{"ledger": "Rent", "dr": 10.0}, {"ledger": "Cash", "cr": 10.0}], "bill": {"mode": "agst_ref"}})"},
        {R"({"type": "contra", "amount": 1000, "from": "Cash", "to": " cash ", "date": "2026-04-03", "_src": "Kivo AI"})",
         R"({"type": "Contra", "date": "2026-04-03", "narration": "[Kivo AI]", )"
         R"("lines": [{"ledger": "cash", "dr": 1000.0}, {"ledger": "Cash", "cr": 1000.0}]})"},
        {R"({"type": "journal", "date": "2026-04-04", "lines": [{"ledger": " Rent ", "amount": 100, "side": "dr"},
             {"ledger": "", "amount": 0}, {"ledger": "Cash", "amount": "60", "side": "CR"},
             {"ledger": "HDFC Bank", "amount": 40, "side": "Cr"}, {"ledger": "Rent", "amount": 0.001}]})",
         nullptr},  // the last line rounds to 0 with a ledger: refused below
        {R"({"type": "journal", "date": "2026-04-04", "lines": [{"ledger": " Rent ", "amount": 100, "side": "credit"},
             {"ledger": "", "amount": 0}, {"ledger": "Cash", "amount": "60", "side": "CR"},
             {"ledger": "HDFC Bank", "amount": 40, "side": "Cr"}]})",
         R"({"type": "Journal", "date": "2026-04-04", "narration": "[Kivo Z - ]", )"
         R"("lines": [{"ledger": "Rent", "dr": 100.0}, {"ledger": "Cash", "cr": 60.0}, {"ledger": "HDFC Bank", "cr": 40.0}]})"},
        {R"({"type": "journal", "date": "2026-04-04", "lines": [{"ledger": "Rent", "amount": 0.1}, {"ledger": "Rent", "amount": 0.2},
             {"ledger": "Cash", "amount": 0.3, "side": "cr"}]})",
         R"({"type": "Journal", "date": "2026-04-04", "narration": "[Kivo Z - ]", )"
         R"("lines": [{"ledger": "Rent", "dr": 0.1}, {"ledger": "Rent", "dr": 0.2}, {"ledger": "Cash", "cr": 0.3}]})"},
        {R"({"type": "sales", "party": "ABC Traders", "date": "2026-04-05", "items": [
             {"item": "Blue Pen", "qty": 10, "rate": 10.5, "gst": 18}, {"item": "Red Pen", "qty": "3", "rate": 7, "gst": "5"}]})",
         R"({"type": "Sales", "date": "2026-04-05", "narration": "[Kivo Z - ]", "party": "ABC Traders", )"
         R"("item_ledger": "Sales", "items": [{"item": "Blue Pen", "qty": 10.0, "rate": 10.5}, )"
         R"({"item": "Red Pen", "qty": 3.0, "rate": 7.0}], "lines": [{"ledger": "CGST 2.5%", "amount": 0.53}, )"
         R"({"ledger": "SGST 2.5%", "amount": 0.53}, {"ledger": "CGST 9%", "amount": 9.45}, )"
         R"({"ledger": "SGST 9%", "amount": 9.45}, {"ledger": "Round Off", "amount": 0.04}]})"},
        {R"({"type": "purchase", "party": "Supplier X", "date": "2026-04-06", "ref_no": "A/123", "tax_mode": "inter",
             "items": [{"item": "Blue Pen", "qty": 2, "rate": 59.25, "gst": 18}]})",
         R"({"type": "Purchase", "date": "2026-04-06", "narration": "[Kivo Z - ]", "party": "Supplier X", )"
         R"("item_ledger": "Purchase", "items": [{"item": "Blue Pen", "qty": 2.0, "rate": 59.25}], )"
         R"("reference": "A/123", "bill": {"mode": "new_ref", "name": "A/123"}, )"
         R"("lines": [{"ledger": "IGST 18%", "amount": 21.33}, {"ledger": "Round Off", "amount": 0.17}]})"},
        {R"({"type": "credit_note", "party": "ABC Traders", "date": "2026-04-07", "against": " INV-7 ", "ref_no": "X",
             "items": [{"item": "Blue Pen", "qty": 1, "rate": 100}]})",
         R"({"type": "Credit Note", "date": "2026-04-07", "narration": "[Kivo Z - ]", "party": "ABC Traders", )"
         R"("item_ledger": "Sales", "bill": {"mode": "agst_ref", "name": "INV-7"}, "reference": "INV-7", )"
         R"("items": [{"item": "Blue Pen", "qty": 1.0, "rate": 100.0}], "lines": []})"},
        {R"({"type": "debit_note", "party": "Supplier X", "date": "2026-04-07", "item_ledger": "Purchase Returns",
             "tax_mode": "none", "items": [{"item": "Red Pen", "qty": 1, "rate": 118.4, "gst": 18}]})",
         R"({"type": "Debit Note", "date": "2026-04-07", "narration": "[Kivo Z - ]", "party": "Supplier X", )"
         R"("item_ledger": "Purchase Returns", "bill": {"mode": "on_account"}, )"
         R"("items": [{"item": "Red Pen", "qty": 1.0, "rate": 118.4}], "lines": [{"ledger": "Round Off", "amount": -0.4}]})"},
        {R"({"type": "sales_order", "mode": "accounts", "party": "ABC Traders", "date": "2026-04-08",
             "order_no": " SO-0123456789012345678901234567890123456789 ", "due_date": "2026-05-01T00:00",
             "items": [{"item": "Blue Pen", "qty": 5, "rate": 10.25, "gst": 18}]})",
         R"({"type": "Sales Order", "date": "2026-04-08", "narration": "[Kivo Z - ]", "party": "ABC Traders", )"
         R"("item_ledger": "Sales", "items": [{"item": "Blue Pen", "qty": 5.0, "rate": 10.25}], )"
         R"("order_no": "SO-0123456789012345678901234567890123456", "reference": "SO-0123456789012345678901234567890123456", )"
         R"("order_due": "2026-05-01", "lines": []})"},
        {R"({"type": "sales", "mode": "accounts", "party": " ABC Traders ", "date": "2026-04-09", "ref_no": "R1",
             "lines": [{"ledger": "Sales", "amount": "1001.50", "gst": 18}, {"ledger": "", "amount": ""}]})",
         R"({"type": "Sales", "date": "2026-04-09", "narration": "[Kivo Z - ]", "party": "ABC Traders", )"
         R"("lines": [{"ledger": "Sales", "amount": 1001.5}, {"ledger": "CGST 9%", "amount": 90.14}, )"
         R"({"ledger": "SGST 9%", "amount": 90.14}, {"ledger": "Round Off", "amount": 0.22}]})"},
        {R"({"type": "purchase", "mode": "accounts", "party": "Supplier X", "date": "2026-04-09",
             "ref_no": 12345, "tax_mode": "inter", "lines": [{"ledger": "Purchase", "amount": 1000, "gst": 5}]})",
         R"({"type": "Purchase", "date": "2026-04-09", "narration": "[Kivo Z - ]", "party": "Supplier X", )"
         R"("lines": [{"ledger": "Purchase", "amount": 1000.0}, {"ledger": "IGST 5%", "amount": 50.0}], )"
         R"("reference": "12345", "bill": {"mode": "new_ref", "name": "12345"}})"},
        {R"({"type": "debit_note", "mode": "accounts", "party": "Supplier X", "date": "2026-04-09", "against": "B-9",
             "tax_mode": "none", "lines": [{"ledger": "Purchase", "amount": 100.5, "gst": 18}]})",
         R"({"type": "Debit Note", "date": "2026-04-09", "narration": "[Kivo Z - ]", "party": "Supplier X", )"
         R"("lines": [{"ledger": "Purchase", "amount": 100.5}, {"ledger": "Round Off", "amount": -0.5}], )"
         R"("bill": {"mode": "agst_ref", "name": "B-9"}, "reference": "B-9"})"},
        // A note in accounting mode takes its reference from `against` only.
        {R"({"type": "credit_note", "mode": "accounts", "party": "ABC Traders", "date": "2026-04-10", "ref_no": "R-5",
             "tax_mode": "none", "lines": [{"ledger": "Sales", "amount": 100}]})",
         R"({"type": "Credit Note", "date": "2026-04-10", "narration": "[Kivo Z - ]", "party": "ABC Traders", )"
         R"("lines": [{"ledger": "Sales", "amount": 100.0}], "bill": {"mode": "on_account"}})"},
        // Blanks before the date go before it is cut to ten characters.
        {R"({"type": "receipt", "amount": 5, "party": "ABC Traders", "date": " 2026-04-11T09:00"})",
         R"({"type": "Receipt", "date": "2026-04-11", "narration": "[Kivo Z - ]", )"
         R"("lines": [{"ledger": "Cash", "dr": 5.0}, {"ledger": "ABC Traders", "cr": 5.0}], "bill": {"mode": "fifo"}})"},
    };
    for (const auto& c : cases) {
        Json e = Json::parse(c.entry);
        if (!c.want) {
            EXPECT_THROW(convert(e), EntryError) << c.entry;
            continue;
        }
        // The copy is taken before the conversion so that the comparison afterwards can notice a
        // change to the caller's entry.
        const Json before = e;
        EXPECT_EQ(util::dump(convert(e)), c.want) << c.entry;
        EXPECT_EQ(e, before);  // the entry itself is not changed
    }
}

// The expected texts also fix the order of the checks, because several entries break more than one
// rule. A contra with no amount and no accounts reports the amount, and a sale with neither items
// nor party reports the items. Moving a check in to_voucher() would change which message the user
// sees.
TEST_F(ToVoucher, EveryRefusalMessage) {
    struct Case {
        // Types are matched exactly, so 'Receipt' is unknown, and a missing type is reported as
        // 'None'. Amounts are judged after rounding: 0.004 becomes 0 and is refused. A wholly
        // blank line is skipped, so an accounts entry holding only such a line is asked for a
        // ledger, while a half-filled line is refused as incomplete. Journal sides must agree to
        // the paisa: 100.00 against 99.99 fails.
        const char* entry;
        const char* message;
    } cases[] = {
        {R"({"type": "Receipt", "amount": 5})", "Unknown entry type 'Receipt'"},
        {R"({"type": "refund"})", "Unknown entry type 'refund'"},
        {R"({"amount": 5})", "Unknown entry type 'None'"},
        {R"({"type": 7})", "Unknown entry type '7'"},
        {R"({"type": "receipt", "amount": 0.004, "party": "ABC Traders"})", "Amount must be more than 0"},
        {R"({"type": "payment", "amount": -5, "party": "Rent"})", "Amount must be more than 0"},
        {R"({"type": "receipt", "amount": 5})", "Party / ledger and cash / bank are needed"},
        {R"({"type": "contra", "amount": "", "from": ""})", "Amount must be more than 0"},
        {R"({"type": "contra", "amount": 5, "from": "Cash", "to": "Cash "})",
         "Choose two different cash / bank accounts (From and To)"},
        {R"({"type": "contra", "amount": 5, "to": "Cash"})", "Choose two different cash / bank accounts (From and To)"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": 0}, {"ledger": "Cash", "amount": 5, "side": "cr"}]})",
         "Every journal line needs a ledger and an amount"},
        {R"({"type": "journal", "lines": [{"amount": 5}]})", "Every journal line needs a ledger and an amount"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": -5}]})",
         "Every journal line needs a ledger and an amount"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": 5}, {"ledger": "Cash", "amount": 5}]})",
         "A journal needs at least one Dr and one Cr line"},
        {R"({"type": "journal"})", "A journal needs at least one Dr and one Cr line"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": 100}, {"ledger": "Cash", "amount": 99.99, "side": "cr"}]})",
         "Dr (100.00) and Cr (99.99) are not equal - difference 0.01"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": 12345.6}, {"ledger": "Cash", "amount": 1234567, "side": "cr"}]})",
         "Dr (12,345.60) and Cr (1,234,567.00) are not equal - difference 1,222,221.40"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": 5.01}, {"ledger": "Cash", "amount": 5, "side": "cr"}]})",
         "Dr (5.01) and Cr (5.00) are not equal - difference 0.01"},
        {R"({"type": "journal", "lines": [{"ledger": "Rent", "amount": 1234.56}, {"ledger": "Cash", "amount": 1234.57, "side": "cr"}]})",
         "Dr (1,234.56) and Cr (1,234.57) are not equal - difference 0.01"},
        {R"({"type": "sales", "party": "ABC Traders", "items": []})", "Please add at least one item"},
        {R"({"type": "sales_order", "party": "ABC Traders"})", "Please add at least one item"},
        {R"({"type": "sales", "date": "2026-04-01"})", "Please add at least one item"},
        {R"({"type": "sales", "items": [{"item": "Blue Pen", "qty": 1, "rate": 1}]})", "Party is needed"},
        {R"({"type": "sales_order", "party": "ABC Traders", "order_no": "  ", "items": [{"item": "Blue Pen", "qty": 1, "rate": 1}]})",
         "Order No. is required for a Sales Order"},
        {R"({"type": "sales", "mode": "accounts", "party": "   ", "lines": [{"ledger": "Sales", "amount": 5}]})",
         "Party is needed"},
        {R"({"type": "sales", "mode": "accounts", "party": "ABC Traders", "lines": [{"ledger": "Sales", "amount": 0}]})",
         "Every line needs a ledger and an amount"},
        {R"({"type": "sales", "mode": "accounts", "party": "ABC Traders", "lines": [{"ledger": "", "amount": 5}]})",
         "Every line needs a ledger and an amount"},
        {R"({"type": "purchase", "mode": "accounts", "party": "Supplier X", "lines": [{"ledger": "Purchase", "amount": -1}]})",
         "Every line needs a ledger and an amount"},
        {R"({"type": "sales", "mode": "accounts", "party": "ABC Traders", "lines": [{"ledger": "", "amount": 0}]})",
         "Please add a sales ledger with the amount"},
        {R"({"type": "credit_note", "mode": "accounts", "party": "ABC Traders"})",
         "Please add a sales ledger with the amount"},
        {R"({"type": "purchase", "mode": "accounts", "party": "Supplier X"})",
         "Please add a purchase ledger with the amount"},
        {R"({"type": "debit_note", "mode": "accounts", "party": "Supplier X", "lines": []})",
         "Please add a purchase ledger with the amount"},
    };
    for (const auto& c : cases) {
        // A try block is used because EXPECT_THROW checks the type of the exception but not its
        // text. The failure after the call is reached only if nothing was thrown.
        try {
            convert(Json::parse(c.entry));
            ADD_FAILURE() << "no refusal for " << c.entry;
        } catch (const EntryError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.entry;
        }
    }

    // Without a cash ledger in the company or the settings, a receipt without
    // its own cash or bank ledger is refused too.
    PhoneBooks empty("");
    auto con = empty.con();
    try {
        // Default settings are passed explicitly, so a cash ledger saved in the stored settings
        // cannot fill the gap that this check depends on.
        to_voucher(con, Json{{"type", "receipt"}, {"amount", 5}, {"party", "A"}}, no_settings());
        ADD_FAILURE() << "no refusal";
    } catch (const EntryError& e) {
        EXPECT_STREQ(e.what(), "Party / ledger and cash / bank are needed");
    }
}

// Values that cannot be read are kept apart from entries that break a business rule: they must
// arrive as MalformedEntry and not as EntryError. Code that handles one of the two types must keep
// that distinction.
TEST_F(ToVoucher, MalformedValuesAreNotEntryErrors) {
    struct Case {
        const char* entry;
        // A missing key gives just the name of the key, such as 'qty', while an unreadable value
        // is quoted in a sentence. Numeric text is accepted elsewhere in these tests, but not with
        // a thousands comma ('1,200') and not as 'nan'.
        const char* message;  // the text the posting records
    } cases[] = {
        {R"({"type": "sales", "party": "A", "items": [{"item": "Blue Pen", "qty": "two", "rate": 5}]})",
         "'two' is not a number"},
        {R"({"type": "sales", "party": "A", "items": [{"item": "Blue Pen", "rate": 5}]})", "qty"},
        {R"({"type": "sales", "party": "A", "items": [{"qty": 1, "rate": 5}]})", "item"},
        {R"({"type": "receipt", "amount": [1], "party": "A"})", "a number is needed, not a list"},
        {R"({"type": "receipt", "amount": "nan", "party": "A"})", "'nan' is not a number"},
        {R"({"type": "payment", "amount": "1,200", "party": "A"})", "'1,200' is not a number"},
        {R"({"type": "sales", "mode": "accounts", "party": "A", "lines": [{"ledger": "Sales", "amount": 5, "gst": "x"}]})",
         "'x' is not a number"},
        {R"({"type": "journal", "lines": "Rent"})", "'lines' must be a list"},
    };
    for (const auto& c : cases) {
        try {
            convert(Json::parse(c.entry));
            ADD_FAILURE() << "no failure for " << c.entry;
        } catch (const EntryError& e) {
            ADD_FAILURE() << "an EntryError for " << c.entry << ": " << e.what();
        } catch (const MalformedEntry& e) {
            EXPECT_STREQ(e.what(), c.message) << c.entry;
        }
    }
    // An entry that is not an object is reported with an exception type of its own,
    // EntryTypeError, before its fields matter.
    EXPECT_THROW(convert(Json::array()), EntryTypeError);
}

TEST_F(ToVoucher, RoundingTiesAndRoundOff) {
    // Item invoices without tax: the round-off line of each total.
    struct Case {
        // The quantity is 1 and tax is off, so the rate is the whole bill. Ties go to the even
        // rupee: 118.50 drops to 118 and 117.50 rises to 118. The amount is brought to the paisa
        // first, so 118.996 becomes 119.00 and needs no round-off line.
        double rate;
        Json round;  // the round-off amount, or null for no line
    } cases[] = {{118.40, -0.4}, {118.50, -0.5}, {117.50, 0.5}, {118.00, nullptr}, {118.996, nullptr}, {99.99, 0.01}};
    for (const auto& c : cases) {
        Json e{{"type", "sales"}, {"party", "ABC Traders"}, {"tax_mode", "none"},
               {"items", Json::array({Json{{"item", "Blue Pen"}, {"qty", 1}, {"rate", c.rate}}})}};
        Json lines = convert(e)["lines"];
        if (c.round.is_null()) {
            EXPECT_TRUE(lines.empty()) << c.rate;
        } else {
            // ASSERT stops the test here if the count is wrong, because the next line indexes the
            // first element.
            ASSERT_EQ(lines.size(), 1u) << c.rate;
            EXPECT_EQ(lines[0], (Json{{"ledger", "Round Off"}, {"amount", c.round}})) << c.rate;
        }
    }
    // The round-off is worked from the amounts the voucher carries (each item
    // to the paisa, the tax lines as posted), so the party's amount is a whole
    // rupee.
    struct Bill {
        Json items;
        const char* tax_mode;
        const char* lines;
    } bills[] = {
        {Json::array({Json{{"item", "Blue Pen"}, {"qty", 3}, {"rate", 0.335}},
                      Json{{"item", "Red Pen"}, {"qty", 3}, {"rate", 0.335}}}),
         "none", R"([{"ledger": "Round Off", "amount": -0.02}])"},
        {Json::array({Json{{"item", "Blue Pen"}, {"qty", 1.25}, {"rate", 33.33}, {"gst", 18}},
                      Json{{"item", "Red Pen"}, {"qty", 1.25}, {"rate", 33.33}, {"gst", 18}},
                      Json{{"item", "Blue Pen"}, {"qty", 1.25}, {"rate", 33.33}, {"gst", 18}}}),
         "local",
         R"([{"ledger": "CGST 9%", "amount": 11.25}, {"ledger": "SGST 9%", "amount": 11.25}, )"
         R"({"ledger": "Round Off", "amount": -0.48}])"},
    };
    for (const auto& b : bills) {
        Json v = convert(Json{{"type", "sales"}, {"party", "ABC Traders"}, {"tax_mode", b.tax_mode}, {"items", b.items}});
        EXPECT_EQ(util::dump(v["lines"]), b.lines) << b.items;
        // The voucher's items hold quantity and rate but no amount, so the sum rounds each product
        // to the paisa again, as the posting does, before adding the tax and round-off lines.
        double party = 0;  // what the posting gives the party: items to the paisa plus every line
        for (const auto& it : v["items"])
            party += util::round_half_even(it["qty"].get<double>() * it["rate"].get<double>(), 2);
        for (const auto& l : v["lines"]) party += l["amount"].get<double>();
        // The total is whole exactly when rounding it to the paisa and to the rupee gives the same
        // number. The rounding to 2 places also removes the binary residue left by adding doubles.
        EXPECT_EQ(util::round_half_even(party, 2), util::round_half_even(party, 0)) << b.items;
    }

    // Amounts take the exact stored value to 2 decimals, ties to even.
    struct Amount {
        double in;
        double out;
    } amounts[] = {{0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {1.005, 1.0}};
    for (const auto& a : amounts) {
        Json v = convert(Json{{"type", "receipt"}, {"amount", a.in}, {"party", "ABC Traders"}});
        EXPECT_EQ(v["lines"][0]["dr"].get<double>(), a.out) << a.in;
    }

    // Accounting mode: a whole total has no round-off; 100.50 and 101.50 go
    // to the even rupee; without a round-off ledger no line at all.
    auto acc = [&](double amount) {
        return Json{{"type", "sales"}, {"mode", "accounts"}, {"party", "ABC Traders"},
                    {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", amount}}})}};
    };
    EXPECT_EQ(convert(acc(1180))["lines"].size(), 1u);
    EXPECT_EQ(convert(acc(100.5))["lines"].back(), (Json{{"ledger", "Round Off"}, {"amount", -0.5}}));
    EXPECT_EQ(convert(acc(101.5))["lines"].back(), (Json{{"ledger", "Round Off"}, {"amount", 0.5}}));
    // Two rates in one entry: 845 at 12 gives 50.70 twice and 230 at 5 gives 5.75 twice. With the
    // 1075 of the lines that makes 1187.90, so the round-off is 0.10. The tax lines follow the
    // entry's own lines and start with the lower rate, although the 12 per cent line was entered
    // first.
    Json lines_845{{"type", "sales"}, {"mode", "accounts"}, {"party", "ABC Traders"},
                   {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", 845}, {"gst", 12}},
                                          Json{{"ledger", "Sales"}, {"amount", 230}, {"gst", 5}}})}};
    Json s = no_settings();
    // Only the 6 per cent halves are mapped here. The 2.5 per cent ledgers are still found among
    // the company's own tax ledgers, so a partial map does not switch off the search.
    s["gst"] = Json{{"cgst6", "CGST 6%"}, {"sgst6", "SGST 6%"}};
    EXPECT_EQ(util::dump(convert(lines_845, s)["lines"]),
              R"([{"ledger": "Sales", "amount": 845.0}, {"ledger": "Sales", "amount": 230.0}, )"
              R"({"ledger": "CGST 2.5%", "amount": 5.75}, {"ledger": "SGST 2.5%", "amount": 5.75}, )"
              R"({"ledger": "CGST 6%", "amount": 50.7}, {"ledger": "SGST 6%", "amount": 50.7}, )"
              R"({"ledger": "Round Off", "amount": 0.1}])");
    // Both sources of a round-off ledger have to be empty for this check: the settings choice is
    // blank and the books below add only a 'Sales' ledger. The voucher then keeps its 100.50 and
    // is not refused.
    s["ledgers"] = Json{{"round", ""}};
    PhoneBooks no_round(R"SQL(INSERT INTO ledgers(name, parent) VALUES ('Sales','Sales Accounts');)SQL");
    auto con = no_round.con();
    EXPECT_EQ(to_voucher(con, acc(100.5), s)["lines"].size(), 1u);
}

TEST_F(ToVoucher, TaxGoesToTheLedgersOfTheEntrysSide) {
    // Input ledgers stored before the Output ones, as in many companies.
    PhoneBooks sided(R"SQL(
INSERT INTO group_tree VALUES ('Duties & Taxes','Duties & Taxes',0);
INSERT INTO ledgers(name, parent) VALUES ('Input CGST','Duties & Taxes'),('Input SGST','Duties & Taxes'),
 ('Output CGST','Duties & Taxes'),('Output SGST','Duties & Taxes');
)SQL");
    auto con = sided.con();
    struct Case {
        const char* type;
        const char* mode;  // "" for an item invoice
        const char* cgst;
    } cases[] = {
        {"sales", "", "Output CGST"},          {"credit_note", "", "Output CGST"},
        {"purchase", "", "Input CGST"},        {"debit_note", "", "Input CGST"},
        {"sales", "accounts", "Output CGST"},  {"purchase", "accounts", "Input CGST"},
    };
    for (const auto& c : cases) {
        // The entry holds both items and lines, so one object serves both modes: an empty mode is
        // read as an item invoice and 'accounts' uses the lines. No tax mode is given, which means
        // local tax, so 18 per cent is split into CGST and SGST.
        Json e{{"type", c.type}, {"mode", c.mode}, {"party", "ABC Traders"}, {"item_ledger", "Sales"},
               {"items", Json::array({Json{{"item", "Blue Pen"}, {"qty", 1}, {"rate", 100}, {"gst", 18}}})},
               {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", 100}, {"gst", 18}}})}};
        Json lines = to_voucher(con, e, no_settings())["lines"];
        std::vector<std::string> ledgers;
        for (const auto& l : lines) ledgers.push_back(l["ledger"]);
        // The SGST name is derived from the CGST one by replacing those four letters, so 'Input
        // CGST' gives 'Input SGST'. Both halves must land on the same side.
        std::string sgst = std::string(c.cgst).replace(std::string(c.cgst).find("CGST"), 4, "SGST");
        EXPECT_NE(std::find(ledgers.begin(), ledgers.end(), c.cgst), ledgers.end()) << c.type << " " << c.mode;
        EXPECT_NE(std::find(ledgers.begin(), ledgers.end(), sgst), ledgers.end()) << c.type << " " << c.mode;
    }
}

TEST_F(ToVoucher, DatesNarrationAndSettings) {
    // No date: today's local date. A settings choice overrides the company.
    Json s = no_settings();
    s["vtypes"] = Json{{"receipt", "Cash Receipt"}};
    s["ledgers"] = Json{{"cash", "Till"}};
    // An empty date is treated like a missing one, and an empty '_src' brings back the standard
    // tag with the name from '_by'. With no narration text, the tag stands alone without a leading
    // blank.
    Json v = convert(Json{{"type", "receipt"}, {"amount", 1}, {"party", "A"}, {"date", ""}, {"_by", "Om"},
                          {"_src", ""}},
                     s);
    EXPECT_EQ(v["date"], util::to_iso(util::today_local()));
    EXPECT_EQ(v["type"], "Cash Receipt");
    EXPECT_EQ(v["lines"][0]["ledger"], "Till");
    EXPECT_EQ(v["narration"], "[Kivo Z - Om]");

    // Without settings given, the stored settings apply.
    save_settings(Json{{"ledgers", Json{{"cash", "Stored Till"}}}});
    EXPECT_EQ(convert(Json{{"type", "receipt"}, {"amount", 1}, {"party", "A"}})["lines"][0]["ledger"], "Stored Till");
    // An empty settings object counts as none given, just like the null that convert() passes by
    // default, so it does not hide the stored choices.
    EXPECT_EQ(convert(Json{{"type", "receipt"}, {"amount", 1}, {"party", "A"}}, Json::object())["lines"][0]["ledger"],
              "Stored Till");
}

}  // namespace
}  // namespace zandrel::mobile
