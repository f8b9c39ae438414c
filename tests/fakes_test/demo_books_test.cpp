/*
 * Checks the generated demo books directly, without a simulator in between. The content tests go
 * from DemoOptions through make_demo_books to a walk over the first company's vouchers and
 * ledgers. Amounts are signed whole paise, so a balanced set must add up to exactly zero, with no
 * allowance for rounding. Whole sets of books are compared through their JSON text, and one test
 * sends that text through a file and back.
 */
#include <gtest/gtest.h>

#include <set>

#include "fakes/demo_books.hpp"
#include "support/tempdir.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace zandrel;
using namespace zandrel::fakes;

namespace {
// In UTF-8 each byte of a character beyond ASCII has its top bit set, so testing bytes is enough
// and nothing needs decoding.
bool has_non_ascii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) & 0x80) return true;
    return false;
}
}  // namespace

// Comparing the dumped JSON covers whatever to_json writes, so a field that varied between two
// runs with one seed would show here without a check of its own.
TEST(DemoBooks, SameSeedSameBooksOtherSeedOtherBooks) {
    DemoOptions o;
    o.vouchers = 300;
    o.companies = 2;
    std::string a = util::dump(make_demo_books(o).to_json());
    std::string b = util::dump(make_demo_books(o).to_json());
    EXPECT_EQ(a, b);
    o.seed = 2;
    EXPECT_NE(a, util::dump(make_demo_books(o).to_json()));
}

TEST(DemoBooks, EveryVoucherBalancesAndTheBooksAddUp) {
    // A tiny and a large set go through the same checks; the two journals a year over two years
    // make 12 vouchers 16, and 3000 become 3004.
    for (std::size_t n : {12u, 3000u}) {
        DemoOptions o;
        o.vouchers = n;
        Books books = make_demo_books(o);
        ASSERT_EQ(books.companies.size(), 1u);
        const Company& c = books.companies[0];
        EXPECT_EQ(c.vouchers.size(), n + 4);  // and a stock journal and a manufacturing journal each year
        Paise openings = 0;
        for (const auto& l : c.ledgers) openings += l.opening;
        EXPECT_EQ(openings, 0) << "opening balances must agree";
        for (const auto& l : c.ledgers) {
            Paise bills = 0;
            // Bills only have to explain the opening when there are some; a ledger without bills
            // may open with any balance.
            for (const auto& b : l.opening_bills) bills += b.amount;
            if (!l.opening_bills.empty()) {
                EXPECT_EQ(bills, l.opening) << l.name;
            }
        }
        // The second member of insert's result is false for a value already in the set, so a
        // repeated GUID or master id fails at the voucher that repeats it.
        std::set<std::string> guids;
        std::set<std::int64_t> masters;
        for (const auto& v : c.vouchers) {
            EXPECT_EQ(v.total(), 0) << v.vno;
            EXPECT_TRUE(guids.insert(v.guid).second);
            EXPECT_TRUE(masters.insert(v.master_id).second);
            EXPECT_GE(v.date, c.books_from);
            EXPECT_LE(v.date, c.ending_at);
            // The company's counter may not lag behind a voucher, or a reader that compares the
            // two would miss changes.
            EXPECT_LE(v.alter_id, c.alt_vch_id);
            for (const auto& e : v.ledger_entries) {
                EXPECT_NE(c.find_ledger(e.ledger), nullptr) << e.ledger;
                Paise bills = 0;
                for (const auto& b : e.bills) bills += b.amount;
                if (!e.bills.empty()) {
                    EXPECT_EQ(bills, e.amount) << v.vno << " " << e.ledger;
                }
                Paise costs = 0;
                for (const auto& k : e.costs) costs += k.amount;
                if (!e.costs.empty()) {
                    EXPECT_EQ(costs, e.amount) << v.vno;
                }
            }
            // An invoice's stock line posts to one ledger; a stock journal's
            // moves stock only.
            const bool journal = v.vtype == "Stock Journal" || v.vtype == "Manufacturing Journal";
            for (const auto& i : v.inventory) {
                EXPECT_NE(c.find_item(i.item), nullptr);
                EXPECT_GT(i.qty, 0);
                // Asserted, not expected, because the next check reads the first element.
                ASSERT_EQ(i.accounting.size(), journal ? 0u : 1u) << v.vno;
                if (!journal) {
                    EXPECT_EQ(i.accounting[0].amount, i.amount);
                }
            }
        }
        // A party's closing balance is its pending bills plus what it paid or
        // was paid on account.
        auto closing = ledger_closings(c);
        // A missing ledger starts at zero in this map, so a party with neither pending bills nor
        // on-account lines must close at zero.
        std::map<std::string, Paise> explained;
        for (const auto& b : pending_bills(c)) explained[b.ledger] += b.amount;
        for (const auto& v : c.vouchers)
            if (v.posted())
                for (const auto& e : v.ledger_entries)
                    for (const auto& b : e.bills)
                        if (b.type == "On Account") explained[e.ledger] += b.amount;
        for (const auto& l : c.ledgers)
            if (l.is_billwise) {
                EXPECT_EQ(closing[l.name], explained[l.name]) << l.name;
            }
        // A trial balance of the closings nets to zero on any date.
        for (const std::string& on : {std::string("2023-09-30"), std::string()}) {
            Paise sum = 0;
            for (const auto& [name, bal] : ledger_closings(c, on)) sum += bal;
            EXPECT_EQ(sum, 0) << on;
        }
    }
}

TEST(DemoBooks, HoldsWhatTheLocalCopyNeeds) {
    DemoOptions o;
    o.vouchers = 4000;
    Books books = make_demo_books(o);
    const Company& c = books.companies[0];
    std::set<std::string> types;
    int cancelled = 0, optional = 0, altered = 0, with_items = 0, with_costs = 0, with_udfs = 0, back_dated = 0;
    std::string last_date;
    for (const auto& v : c.vouchers) {
        types.insert(v.vtype);
        cancelled += v.cancelled;
        optional += v.optional;
        altered += !v.altered_by.empty();
        with_items += !v.inventory.empty();
        with_udfs += !v.udfs.empty();
        // Counts ledger lines, not vouchers, unlike the sums beside it; either way the check needs
        // just one.
        for (const auto& e : v.ledger_entries) with_costs += !e.costs.empty();
        // Counts a voucher dated before the latest date seen so far in stored order; dates 10, 12,
        // 11 April give one. ISO dates compare correctly as plain text, and the first voucher is
        // never counted.
        if (v.date < last_date) ++back_dated;
        last_date = std::max(last_date, v.date);
    }
    for (const char* t : {"Sales", "Purchase", "Receipt", "Payment", "Journal", "Contra", "Credit Note", "Debit Note"})
        EXPECT_TRUE(types.count(t)) << t;
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(optional, 0);
    EXPECT_GT(altered, 0);
    EXPECT_GT(with_items, 0);
    EXPECT_GT(with_costs, 0);
    EXPECT_GT(with_udfs, 0);
    EXPECT_GT(back_dated, 0);
    EXPECT_GE(c.groups.size(), 28u);
    EXPECT_FALSE(c.stock_items.empty());
    EXPECT_FALSE(c.cost_centres.empty());
    EXPECT_FALSE(c.godowns.empty());
    int hindi_or_gujarati = 0, with_gstin = 0, opening_bills = 0;
    for (const auto& l : c.ledgers) {
        hindi_or_gujarati += has_non_ascii(l.name);
        with_gstin += !l.gstin.empty();
        opening_bills += !l.opening_bills.empty();
    }
    EXPECT_GT(hindi_or_gujarati, 2);
    EXPECT_GT(with_gstin, 10);
    EXPECT_GT(opening_bills, 3);
    // The year runs from April to March, so a voucher later than 1 April 2024 lies in the second
    // one.
    EXPECT_GT(c.last_voucher_date(), "2024-04-01") << "two financial years";
    EXPECT_FALSE(pending_bills(c, "2023-12-31").empty());
    EXPECT_FALSE(stock_closings(c).empty());
}

// Saves and reloads, then compares the JSON of both sides; what to_json leaves out would not be
// noticed here.
TEST(Books, SaveAndLoadKeepEverything) {
    zandrel::testing::TempDir dir;
    DemoOptions o;
    o.vouchers = 200;
    o.companies = 2;
    Books books = make_demo_books(o);
    books.open = {"Shree Ganesh Traders"};
    books.save(dir / "books.json");
    Books again = Books::load(dir / "books.json");
    EXPECT_EQ(util::dump(books.to_json()), util::dump(again.to_json()));
    // Well-formed JSON with a number where the name's text belongs, while the next file is no JSON
    // at all; both must end in the same exception type.
    dir.write("bad.json", "{\"companies\": [{\"name\": 5}]}");
    EXPECT_THROW(Books::load(dir / "bad.json"), std::runtime_error);
    dir.write("worse.json", "{not json");
    EXPECT_THROW(Books::load(dir / "worse.json"), std::runtime_error);
}

TEST(DemoBooks, RunUpToTheGivenEndDate) {
    // The demo's example questions ("sales this month") need books that reach
    // today; tests give a fixed day so their books stay the same.
    DemoOptions o;
    o.vouchers = 3000;
    o.end_date = "2026-12-13";
    Books books = make_demo_books(o);
    const Company& c = books.companies[0];
    EXPECT_EQ(c.books_from, "2025-04-01");  // two financial years, the last holding the day
    EXPECT_EQ(c.ending_at, "2027-03-31");
    std::size_t this_month = 0, sales_this_month = 0;
    for (const auto& v : c.vouchers) {
        // The financial year runs on to March 2027, but no voucher may lie after the given day.
        EXPECT_LE(v.date, "2026-12-13") << v.vno;
        EXPECT_GE(v.date, "2025-04-01") << v.vno;
        if (v.date >= "2026-12-01") {
            ++this_month;
            if (v.vtype == "Sales") ++sales_this_month;
        }
    }
    EXPECT_GT(sales_this_month, 0u) << this_month;
    EXPECT_EQ(util::dump(make_demo_books(o).to_json()), util::dump(books.to_json()));
    // Moving the end by a single day must change the books, which shows that the date really
    // drives them.
    o.end_date = "2026-12-14";
    EXPECT_NE(util::dump(make_demo_books(o).to_json()), util::dump(books.to_json()));
    // Day-first order is refused with an exception, not read as some other date.
    o.end_date = "13-12-2026";
    EXPECT_THROW(make_demo_books(o), std::invalid_argument);
}
