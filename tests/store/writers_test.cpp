/*
 * Checks how vouchers, masters and openings are written into the SQLite copy, and how closings and
 * summary marks are derived from it. Records built by small helpers go through the store
 * functions, and the resulting rows are read back as text or numbers. The later tests treat
 * incremental work as a shortcut that must equal a full recomputation: watch_changes starts noting
 * what a run touches, the writes follow, unwatch_changes stops it, and the notes are then used to
 * move the stored figures. Random rounds, counted row changes and counted SQLite steps check both
 * the results and the cost.
 */
#include "store/writers.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "fixture.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "support/tempdir.hpp"

using namespace zandrel;
using namespace zandrel::testing;

namespace {

// The folder is declared before the connection, so it exists when the database is opened and
// outlasts it on destruction.
struct Copy {
    TempDir t;
    store::Db db;
    Copy() : db(store::connect_path(t / "c.db")) {}
    // Gives -99999 both for no row and for a NULL value, which lets a caller test for absence with
    // a plain comparison. Integers are widened to double, so counts and amounts go through the
    // same function.
    double num(const std::string& sql) {
        auto v = db.scalar(sql);
        if (!v || v->index() == 0) return -99999;
        return std::holds_alternative<double>(*v) ? std::get<double>(*v) : static_cast<double>(std::get<std::int64_t>(*v));
    }
    // Like num, it does not tell a missing row from a NULL: both read "<null>".
    std::string text(const std::string& sql) {
        auto v = db.scalar(sql);
        return v && v->index() ? util::sql::to_text(*v) : "<null>";
    }
    // Turns a row into one string with its columns split by bars. Reals keep their decimal point,
    // so "500.0" and "30" in an expected list also show whether a column came back as a real or an
    // integer.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto st = db.prepare(sql);
        while (st.step()) {
            std::string r;
            for (int i = 0; i < st.column_count(); ++i) {
                if (i) r += '|';
                r += st.is_null(i) ? std::string("NULL") : util::sql::to_text(st.col_value(i));
            }
            out.push_back(r);
        }
        return out;
    }
};

}  // namespace

TEST(StoreVoucherRows, AmountsSignsAndDirections) {
    Copy c;
    store::VtMap vt = {{"Sales GST", "Sales"}, {"Purchase", "Purchase"}, {"Journal", "Journal"}};
    // Signs are the point of these figures. Bill INV-1 comes as -1180.004 on a line of +1180.004
    // and is stored as 1180.0; the cost shares 600 and 400 on a line of -1000 become -600 and
    // -400. Stock quantities and amounts lose their sign, and the direction column carries that
    // meaning instead.
    std::vector<tally::VoucherRecord> vs = {
        // Party line found: its absolute amount; bills opposed to the line are turned round.
        voucher("s1", "2024-04-02", "Sales GST", "Ravi",
                {line("Ravi", 1180.004, {{"INV-1", "New Ref", -1180.004, 30}}, {}),
                 line("Sales", -1000, {}, {{"Dept", "North", 600}, {"Dept", "South", 400}}), line("GST", -180)},
                {stock("Widget", -10, 100, -1000, true)}),
        // No party line: debit total; stock direction from the base type.
        voucher("p1", "2024-04-03", "Purchase", "", {line("Purchase", 500), line("Cash", -500)},
                {stock("Widget", 5, 100, 500, false)}),
        // Unknown type: its own name as base type; direction from the flag, empty without one.
        voucher("x1", "2024-04-04", "Odd Type", "Cash", {line("Cash", 0), line("Bank", 20)},
                {stock("Widget", 1, 1, 1), stock("Widget", 2, 1, 2, true)}),
        voucher("", "2024-04-05", "Journal", "", {line("A", 1)}),  // no guid: nothing
    };
    store::store_vouchers(c.db, vs, &vt);
    store::commit(c.db);
    EXPECT_EQ(c.rows("SELECT guid, base_type, amount FROM vouchers ORDER BY guid"),
              (std::vector<std::string>{"p1|Purchase|500.0", "s1|Sales|1180.0", "x1|Odd Type|0.0"}));
    EXPECT_EQ(c.rows("SELECT bill_name, amount FROM bill_entries"), (std::vector<std::string>{"INV-1|1180.0"}));
    EXPECT_EQ(c.rows("SELECT cost_centre, amount FROM cost_entries ORDER BY amount"),
              (std::vector<std::string>{"North|-600.0", "South|-400.0"}));
    // The stock flag on s1 says true and on p1 false, yet they read "out" and "in": for a sale or
    // a purchase the base type decides. The flag is used for x1, whose type is unknown.
    EXPECT_EQ(c.rows("SELECT guid, qty, rate, amount, direction FROM inventory_entries ORDER BY guid, qty"),
              (std::vector<std::string>{"p1|5.0|100.0|500.0|in", "s1|10.0|100.0|1000.0|out", "x1|1.0|1.0|1.0|",
                                        "x1|2.0|1.0|2.0|in"}));
    EXPECT_EQ(c.num("SELECT amount FROM ledger_entries WHERE guid='s1' AND ledger='Ravi'"), 1180.0);
    // Four vouchers went in; the one with an empty guid has no key to be stored under.
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM vouchers"), 3);
}

TEST(StoreVoucherRows, StoringAgainReplacesAndSeenDecidesTheDeletes) {
    Copy c;
    store::VtMap vt;
    auto v1 = voucher("g1", "2024-04-02", "Journal", "", {line("A", 10), line("B", -10)});
    store::store_vouchers(c.db, {v1}, &vt);
    // Line B is dropped and C is new, so a write that merely added or updated rows by ledger name
    // would leave B behind.
    v1.ledger_entries = {line("A", 20), line("C", -20)};
    store::store_vouchers(c.db, {v1}, &vt);
    EXPECT_EQ(c.rows("SELECT ledger, amount FROM ledger_entries ORDER BY ledger"),
              (std::vector<std::string>{"A|20.0", "C|-20.0"}));
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM vouchers"), 1);

    // With `seen`, a guid not in it deletes nothing (its earlier lines stay) ...
    store::GuidSet seen;
    auto v2 = voucher("g2", "2024-04-03", "Journal", "", {line("A", 5), line("B", -5)});
    // Plants a ledger line for g2 without a header, standing for rows left by an earlier write.
    // The next store call adds two lines and must not look for old ones, hence three.
    c.db.exec("INSERT INTO ledger_entries VALUES ('g2','2024-04-03','Journal','Journal','g2','','Old',1)");
    store::store_vouchers(c.db, {v2}, &vt, &seen);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM ledger_entries WHERE guid='g2'"), 3);
    // Storing with a guid set also adds the guids written to it. g1 went in through calls without
    // the set, so it is not there.
    EXPECT_TRUE(seen.may_hold("g2"));
    EXPECT_FALSE(seen.may_hold("g1"));
    // ... and one already in it loses them.
    store::store_vouchers(c.db, {v2}, &vt, &seen);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM ledger_entries WHERE guid='g2'"), 2);

    // A guid twice in one call is written once, as its last occurrence.
    auto v3a = voucher("g3", "2024-04-04", "Journal", "", {line("A", 1)});
    auto v3b = voucher("g3", "2024-04-04", "Journal", "", {line("B", 2)});
    store::store_vouchers(c.db, {v3a, v3b}, &vt);
    EXPECT_EQ(c.rows("SELECT ledger FROM ledger_entries WHERE guid='g3'"), (std::vector<std::string>{"B"}));

    // The empty list in the second call must be harmless: g2 has to survive it.
    store::delete_vouchers(c.db, {"g1", "g3"});
    store::delete_vouchers(c.db, {});
    EXPECT_EQ(c.rows("SELECT guid FROM vouchers ORDER BY guid"), (std::vector<std::string>{"g2"}));
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM ledger_entries WHERE guid IN ('g1','g3')"), 0);
}

// A voucher the copy holds is rewritten where its rows stand: a row that did
// not change is not written, its k-th line takes the row of its k-th old
// line, the lines beyond come after every row of the table and the old ones
// beyond go; the voucher ends as a fresh write leaves it.
TEST(StoreVoucherRows, AHeldVoucherIsRewrittenWhereItsRowsStand) {
    const store::VtMap vt = {{"Sales", "Sales"}};
    // Builds the same voucher anew at each call, so a case can alter its own copy. It takes seven
    // rows: a header, three ledger lines, one stock line, one bill and one cost line. The cases
    // below count their changes against these seven.
    auto base = [] {
        return voucher("g2", "2024-05-10", "Sales", "Ravi",
                       {line("Ravi", 10, {{"INV-2", "New Ref", 10, 30}}), line("Sales", -6, {}, {{"Dept", "North", -6}}),
                        line("GST", -4)},
                       {stock("Widget", -2, 3, -6, false)}, 5);
    };
    struct Case {
        const char* what;
        std::function<void(tally::VoucherRecord&)> change;
        int rows_written;  // inserted, changed or deleted, over every table
        // How many ledger lines, counted from the first, must keep the row number they had before
        // the rewrite.
        size_t ledger_rows_kept;
    };
    // The header is written in every case, so the least is 1. Moving an amount between two lines
    // gives 1 + 2 = 3, and renaming a ledger gives 3 because its cost line names the ledger too.
    // Back-dating touches all seven rows, since the date is repeated in each table. Clearing the
    // lines also gives seven: the header rewritten and six rows deleted, the bill and cost rows
    // going with their ledger lines.
    const Case cases[] = {
        {"nothing changed: the header alone", [](tally::VoucherRecord&) {}, 1, 3},
        {"an amount moved between two lines",
         [](tally::VoucherRecord& v) {
             v.ledger_entries[1].amount = -7;
             v.ledger_entries[2].amount = -3;
             v.alter_id = 6;
         },
         3, 3},
        {"a ledger renamed, with its cost line",
         [](tally::VoucherRecord& v) { v.ledger_entries[1].ledger = "Sales Local"; }, 3, 3},
        {"back-dated: every row", [](tally::VoucherRecord& v) { v.date = "2024-04-01"; }, 1 + 3 + 1 + 1 + 1, 3},
        {"a line more", [](tally::VoucherRecord& v) { v.ledger_entries.push_back(line("Round Off", 0)); }, 2, 3},
        {"a line fewer", [](tally::VoucherRecord& v) { v.ledger_entries.pop_back(); }, 2, 2},
        {"no lines left",
         [](tally::VoucherRecord& v) {
             v.ledger_entries.clear();
             v.inventory.clear();
         },
         1 + 3 + 1 + 1 + 1, 0},
    };
    const char* tables[] = {"vouchers", "ledger_entries", "inventory_entries", "bill_entries", "cost_entries"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Copy held, fresh;
        // g2 is stored between two other vouchers, so its rows have neighbours on both sides. An
        // added line cannot slip in beside its old ones and has to land after the row of g3.
        store::store_vouchers(held.db, {voucher("g1", "2024-05-01", "Sales", "Asha", {line("Asha", 1), line("Sales", -1)}),
                                        base(), voucher("g3", "2024-05-20", "Sales", "Asha", {line("Asha", 2)})},
                              &vt);
        const auto rows_before = held.rows("SELECT rowid FROM ledger_entries WHERE guid='g2' ORDER BY rowid");
        const double last_before = held.num("SELECT MAX(rowid) FROM ledger_entries");
        auto v = base();
        c.change(v);
        // SQLite's running total of rows inserted, updated and deleted on this connection. The
        // difference around one store call is the number of rows it really wrote, which a look at
        // the final contents would not show.
        const int changes_before = sqlite3_total_changes(held.db.handle());
        store::store_vouchers(held.db, {v}, &vt);
        EXPECT_EQ(sqlite3_total_changes(held.db.handle()) - changes_before, c.rows_written);
        store::store_vouchers(fresh.db, {v}, &vt);
        for (const char* table : tables) {
            // The row number is used for the order but is not among the selected columns, so the
            // two copies may number their rows differently as long as the lines stand in the same
            // sequence.
            const std::string sql = std::string("SELECT * FROM ") + table + " WHERE guid='g2' ORDER BY rowid";
            EXPECT_EQ(held.rows(sql), fresh.rows(sql)) << table;
        }
        const auto rows_after = held.rows("SELECT rowid FROM ledger_entries WHERE guid='g2' ORDER BY rowid");
        for (size_t k = 0; k < rows_after.size(); ++k) {
            // Lines within the kept count must have their old row number; a line beyond it must be
            // numbered above what was the highest in the whole table.
            if (k < c.ledger_rows_kept) { EXPECT_EQ(rows_after[k], rows_before[k]) << "line " << k; }
            else { EXPECT_GT(std::stod(rows_after[k]), last_before) << "line " << k; }
        }
        // Two lines of g1 and one of g3, untouched by the rewrite.
        EXPECT_EQ(held.num("SELECT COUNT(*) FROM ledger_entries WHERE guid<>'g2'"), 3);
    }
}

TEST(StoreVoucherRows, PartyAmountEdgeCases) {
    struct Case {
        const char* name;
        std::vector<tally::VoucherLedgerEntry> lines;
        // The first line on the party's ledger decides, by absolute value: -300 gives 300 and the
        // later 50 is ignored. A party line of zero still counts as found, so the amount is 0 and
        // not the debit total of 70. Without a party line the positive lines are summed: 70.005
        // and 30 are stored as 100.0.
        double want;
    } cases[] = {
        {"first party line wins", {line("P", -300), line("X", 300), line("P", 50)}, 300},
        {"party line of zero", {line("P", 0), line("X", 70), line("Y", -70)}, 0},
        {"no lines", {}, 0},
        {"no party line", {line("X", 70.005), line("Z", 30), line("Y", -100)}, 100.0},
    };
    for (const auto& cs : cases) {
        Copy c;
        store::VtMap vt;
        store::store_vouchers(c.db, {voucher("g", "2024-04-01", "Journal", "P", cs.lines)}, &vt);
        EXPECT_DOUBLE_EQ(c.num("SELECT amount FROM vouchers"), cs.want) << cs.name;
    }
}

TEST(StoreViews, PostedOnlyAndBillThresholds) {
    Copy c;
    store::VtMap vt;
    c.db.exec("INSERT INTO ledgers (name, parent, primary_group) VALUES ('Ravi','Sundry Debtors','Current Assets')");
    // Both vouchers are stored in the base table, which is why ledger_entries counts 2, but
    // neither may reach the views. Their bill of 100 is well above the listing threshold, so its
    // absence comes from the voucher's state and not from its size.
    auto cancelled = voucher("c1", "2024-04-01", "Sales", "Ravi", {line("Ravi", 100, {{"B9", "New Ref", 100, 0}})});
    cancelled.cancelled = true;
    auto optional = voucher("o1", "2024-04-01", "Sales", "Ravi", {line("Ravi", 100, {{"B9", "New Ref", 100, 0}})});
    optional.optional = true;
    store::store_vouchers(c.db, {cancelled, optional}, &vt);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM v_ledger_entries"), 0);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM v_bills"), 0);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM ledger_entries"), 2);

    // Each case: the rows of one bill of Ravi; the expected pending amount and date (none: not listed).
    struct Row {
        const char* type;
        double amount;
        const char* date;
    };
    struct Case {
        const char* bill;
        std::vector<Row> rows;
        std::optional<double> pending;
        // A bill is listed when its pending amount is more than 0.50 in either direction, so 0.50
        // is out while 0.51 and -0.60 are in. "On Account" rows do not count. For bmix, 50 + 100 -
        // 30 = 120, dated by its "New Ref" row and not by the earliest one; for bopen, 250 - 50 =
        // 200 with the opening's date. With nothing but "Agst Ref" there is an amount and no date.
        const char* bill_date;
    } cases[] = {
        {"b040", {{"New Ref", 0.40, "2024-04-02"}}, std::nullopt, ""},
        {"b050", {{"New Ref", 0.50, "2024-04-02"}}, std::nullopt, ""},
        {"b051", {{"New Ref", 0.51, "2024-04-02"}}, 0.51, "2024-04-02"},
        {"bneg", {{"New Ref", -0.60, "2024-04-03"}}, -0.6, "2024-04-03"},
        {"bagst", {{"Agst Ref", 900, "2024-04-05"}}, 900, "<null>"},
        {"bonacc", {{"On Account", 900, "2024-04-05"}}, std::nullopt, ""},
        {"bmix", {{"Advance", 50, "2024-04-09"}, {"New Ref", 100, "2024-04-04"}, {"Agst Ref", -30, "2024-04-01"}}, 120,
         "2024-04-04"},
        {"bopen", {{"Opening", 250, "2024-03-01"}, {"Agst Ref", -50, "2024-04-10"}}, 200, "2024-03-01"},
    };
    int n = 0;
    for (const auto& cs : cases) {
        for (const auto& r : cs.rows) {
            if (std::string(r.type) == "Opening") {
                auto st = c.db.prepare("INSERT INTO opening_bills VALUES ('Ravi', ?, ?, ?, 0)");
                st.args(cs.bill, r.date, r.amount);
                st.run();
                continue;
            }
            // A fresh guid for each row: with a shared one, a later row of the same bill would
            // replace the earlier voucher instead of adding to it.
            std::string g = 'v' + std::to_string(++n);
            store::store_vouchers(c.db, {voucher(g, r.date, "Receipt", "Ravi", {line("Ravi", r.amount, {{cs.bill, r.type, r.amount, 15}})})},
                                  &vt);
        }
    }
    for (const auto& cs : cases) {
        std::string sql = std::string("SELECT pending_amount FROM v_bills WHERE bill_name='") + cs.bill + "'";
        // An unlisted bill has no row in the view, which num reports as -99999.
        if (!cs.pending) {
            EXPECT_EQ(c.num(sql), -99999) << cs.bill;
            continue;
        }
        EXPECT_DOUBLE_EQ(c.num(sql), *cs.pending) << cs.bill;
        EXPECT_EQ(c.text(std::string("SELECT bill_date FROM v_bills WHERE bill_name='") + cs.bill + "'"), cs.bill_date)
            << cs.bill;
    }
    EXPECT_EQ(c.text("SELECT party_group || '/' || primary_group FROM v_bills WHERE bill_name='b051'"),
              "Sundry Debtors/Current Assets");
    // Same bill name under another ledger, or in another letter case: separate rows.
    store::store_vouchers(c.db, {voucher("w1", "2024-04-02", "Sales", "Anil", {line("Anil", 10, {{"b051", "New Ref", 10, 0}})}),
                                 voucher("w2", "2024-04-02", "Sales", "Ravi", {line("Ravi", 10, {{"B051", "New Ref", 10, 0}})})},
                          &vt);
    // Three rows remain apart: b051 of Ravi, b051 of Anil and B051 of Ravi. lower() is needed here
    // to gather them, because bill names are compared with their letter case.
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM v_bills WHERE lower(bill_name)='b051'"), 3);
    // A line of a ledger missing from the masters is listed, without its group.
    EXPECT_EQ(c.text("SELECT COALESCE(ledger_group,'none') FROM v_ledger_entries WHERE ledger='Anil'"), "none");
}

TEST(StoreMasters, GroupsTreeNatureAndLedgers) {
    Copy c;
    // Besides a normal chain of three, the list holds a parent that does not exist, two groups
    // that are each other's parent, and a top group whose parent is written "primary" in lower
    // case. The walk up the parents has to end for each of them.
    std::vector<tally::GroupRecord> groups = {
        {"Current Assets", "Primary", false, false, true},
        {"Sundry Debtors", "Current Assets", false, false, true},
        {"Mumbai Debtors", "Sundry Debtors", false, false, true},
        {"Orphan", "Missing Parent", false, false, false},
        {"Loop A", "Loop B", false, false, false},
        {"Loop B", "Loop A", false, false, false},
        {"Custom Top", "primary", true, false, false},
        {"Under Custom", "Custom Top", false, false, false},
    };
    // The returned map is what write_ledgers needs further down to give ledgers their primary
    // group and nature, so groups must be written first.
    auto gmap = store::write_groups(c.db, groups);
    EXPECT_EQ(c.rows("SELECT ancestor, depth FROM group_tree WHERE group_name='Mumbai Debtors' ORDER BY depth"),
              (std::vector<std::string>{"Mumbai Debtors|0", "Sundry Debtors|1", "Current Assets|2"}));
    EXPECT_EQ(c.rows("SELECT primary_group, nature FROM groups WHERE name='Sundry Debtors'"),
              (std::vector<std::string>{"Current Assets|Asset"}));
    // A group whose parent is unknown becomes its own primary group.
    EXPECT_EQ(c.rows("SELECT primary_group, nature FROM groups WHERE name='Orphan'"),
              (std::vector<std::string>{"Orphan|Liability"}));
    // The walk stops before it would come back to a group already passed, so Loop A ends at Loop B
    // and Loop B at Loop A.
    EXPECT_EQ(c.rows("SELECT primary_group FROM groups WHERE name LIKE 'Loop%' ORDER BY name"),
              (std::vector<std::string>{"Loop B", "Loop A"}));
    // The nature comes from the top of the chain: Under Custom has the first flag unset itself and
    // still reads Income through Custom Top.
    EXPECT_EQ(c.rows("SELECT nature FROM groups WHERE name='Under Custom'"), (std::vector<std::string>{"Income"}));
    // The lower-case name finds both rows, Sundry Debtors itself and Mumbai Debtors below it, so
    // this column compares without regard to letter case.
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM group_tree WHERE ancestor='sundry debtors'"), 2);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM group_tree WHERE ancestor='Missing Parent'"), 0);

    tally::LedgerRecord ravi;
    ravi.name = "Ravi";
    ravi.parent = "Mumbai Debtors";
    ravi.opening = 1000;
    ravi.closing = 1500;
    // These bills add up to -1000 against an opening of +1000, so they are turned round to 600 and
    // 400. The ledger Same has bills that already agree with its opening and keeps their signs.
    ravi.opening_bills = {{"O1", "2024-03-01", -600, 30}, {"O2", "2024-03-02", -400, 30}};
    tally::LedgerRecord same = ravi;
    same.name = "Same";
    same.opening_bills = {{"O1", "2024-03-01", 600, 30}, {"O2", "2024-03-02", 400, 30}};
    tally::LedgerRecord zero = same;
    zero.name = "Zero";
    // With an opening of 0 there is no sign to agree with; the bills copied from Same, 600 and
    // 400, are then stored as -600 and -400.
    zero.opening = 0;
    zero.is_billwise = true;
    tally::LedgerRecord stray;
    stray.name = "Stray";
    // No group of this name was written, so the ledger takes the parent's name as its primary
    // group and an empty nature.
    stray.parent = "No Such Group";
    stray.closing = 5;
    store::write_ledgers(c.db, {ravi, same, zero, stray}, gmap, false);
    EXPECT_EQ(c.rows("SELECT ledger, amount FROM opening_bills ORDER BY ledger, bill_name"),
              (std::vector<std::string>{"Ravi|600.0", "Ravi|400.0", "Same|600.0", "Same|400.0", "Zero|-600.0",
                                        "Zero|-400.0"}));
    // is_billwise has three states: NULL where the record did not say, as for Ravi and Stray, and
    // 1 where it said yes.
    EXPECT_EQ(c.rows("SELECT primary_group, nature, is_billwise FROM ledgers WHERE name IN ('Ravi','Stray','Zero') ORDER BY name"),
              (std::vector<std::string>{"Current Assets|Asset|NULL", "No Such Group||NULL", "Current Assets|Asset|1"}));
    // A light write keeps stored closings and gives a new ledger none.
    tally::LedgerRecord fresh;
    fresh.name = "Fresh";
    fresh.parent = "Sundry Debtors";
    // The record now carries no closing, so the 1500.0 read back can come from nowhere but the row
    // stored before. Ledgers left out of the list, such as Same and Zero, are gone after this
    // write.
    ravi.closing.reset();
    store::write_ledgers(c.db, {ravi, fresh}, gmap, true);
    EXPECT_EQ(c.rows("SELECT name, closing FROM ledgers ORDER BY name"),
              (std::vector<std::string>{"Fresh|NULL", "Ravi|1500.0"}));
}

TEST(StoreMasters, VoucherTypesAndCostCentres) {
    Copy c;
    // Each type maps to its parent, and the base type is found by climbing: Retail Cash to Retail
    // to Sales. The climb ends at a name with no entry or with an empty parent. L1 and L2 point at
    // each other, and the result for L1 is L1 itself.
    std::unordered_map<std::string, std::string> vmap = {
        {"Sales", ""}, {"Retail", "Sales"}, {"Retail Cash", "Retail"}, {"Odd", "Not A Type"}, {"L1", "L2"}, {"L2", "L1"}};
    EXPECT_EQ(store::vtype_base("Sales", vmap), "Sales");
    EXPECT_EQ(store::vtype_base("Retail Cash", vmap), "Sales");
    EXPECT_EQ(store::vtype_base("Odd", vmap), "Not A Type");
    EXPECT_EQ(store::vtype_base("L1", vmap), "L1");
    EXPECT_EQ(store::vtype_base("Unknown", vmap), "Unknown");

    // The tree lists each centre with itself at depth 0 and its parents above, so A gives A, B and
    // T at depths 0 to 2. "Primary" is not an ancestor. Unlike in the group tree, a parent missing
    // from the list is kept, as X above Z. P and Q form a loop and Self is its own parent; both
    // stop before a repeat.
    store::write_cost_centres(c.db, {{"Dept"}},
                              {{"T", "Primary", "Dept"},
                               {"B", "T", "Dept"},
                               {"A", "B", "Dept"},
                               {"Z", "X", "Dept"},
                               {"P", "Q", ""},
                               {"Q", "P", ""},
                               {"Self", "Self", ""},
                               {"", "T", ""}});
    EXPECT_EQ(c.rows("SELECT cost_centre || ',' || ancestor || ',' || depth FROM cost_centre_tree ORDER BY rowid"),
              (std::vector<std::string>{"T,T,0", "B,B,0", "B,T,1", "A,A,0", "A,B,1", "A,T,2", "Z,Z,0", "Z,X,1", "P,P,0",
                                        "P,Q,1", "Q,Q,0", "Q,P,1", "Self,Self,0"}));
    // The centre with the empty name is stored among the eight but has no line in the tree.
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM cost_centres"), 8);
    // A write replaces what was there, so empty lists clear the centres, the categories and the
    // tree.
    store::write_cost_centres(c.db, {}, {});
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM cost_centres") + c.num("SELECT COUNT(*) FROM cost_categories") +
                  c.num("SELECT COUNT(*) FROM cost_centre_tree"),
              0);
}

TEST(StoreOpening, LaterStartLaysThePositionOverTheOpenings) {
    Copy c;
    auto gmap = store::write_groups(c.db, {{"Sundry Debtors", "", false, false, true}, {"Cash-in-hand", "", false, false, true}});
    // Ravi starts with an opening of 10 and an old bill; both must be gone once the position at
    // the later date is laid over them.
    tally::LedgerRecord ravi{"Ravi", "Sundry Debtors", 10, {}, "", "", "", "", 0, 0, {}, {{"OLD", "2023-01-01", -10, 0}}};
    tally::LedgerRecord cash{"Cash", "Cash-in-hand", 5, {}, "", "", "", "", 0, 0, false, {}};
    tally::LedgerRecord half{"Half", "Sundry Debtors", 0, {}, "", "", "", "", 0, 0, {}, {}};
    tally::LedgerRecord credit{"Creditor", "X", 0, {}, "", "", "", "", 0, 0, true, {}};
    store::write_ledgers(c.db, {ravi, cash, half, credit}, gmap, false);
    store::write_stock_items(c.db, {{"Widget", "", "", "Nos", 1, 10, 0, 0, 0}});

    tally::BalancesOn pos;
    // Openings are set for all four ledgers, but a balancing bill is made for two. Ravi at 0.51 is
    // just over the 0.50 limit and Half at 0.5 is not. Cash is marked as not billwise, so its
    // 99999 gets none, while Creditor is marked billwise and gets -1234.57 although its group X is
    // unknown.
    pos.ledgers = {{"Ravi", 0.51}, {"Cash", 99999}, {"Half", 0.5}, {"Creditor", -1234.567}};
    pos.stock = {{"Widget", {7.1234, 70.005}}};
    auto n = store::write_opening(c.db, "2023-03-31", pos, std::nullopt);
    EXPECT_EQ(n.lines, 2u);
    EXPECT_EQ(c.rows("SELECT ledger, bill_name, date, amount, credit_days FROM opening_bills ORDER BY ledger"),
              (std::vector<std::string>{"Creditor|Opening as on 31-03-2023|2023-03-31|-1234.57|0",
                                        "Ravi|Opening as on 31-03-2023|2023-03-31|0.51|0"}));
    EXPECT_EQ(c.rows("SELECT name, opening FROM ledgers ORDER BY name"),
              (std::vector<std::string>{"Cash|99999.0", "Creditor|-1234.57", "Half|0.5", "Ravi|0.51"}));
    // Quantity and value are rounded differently: 7.1234 is kept whole, and 70.005 becomes 70.0.
    EXPECT_EQ(c.rows("SELECT opening_qty, opening_value FROM stock_items"), (std::vector<std::string>{"7.1234|70.0"}));
    EXPECT_EQ(c.text("SELECT value FROM meta WHERE key='open_on'"), "2023-03-31");
    // Applying twice gives the same rows.
    store::apply_opening(c.db);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM opening_bills"), 2);

    // Bills read from Tally replace the balancing lines; an undated bill takes the as-on date.
    n = store::write_opening(c.db, "2023-03-31", pos, std::vector<tally::OpeningBillRecord>{{"Ravi", "INV-7", "", 0.514, 45}});
    EXPECT_EQ(n.lines, 0u);
    EXPECT_EQ(c.rows("SELECT ledger, bill_name, date, amount, credit_days FROM opening_bills"),
              (std::vector<std::string>{"Ravi|INV-7|2023-03-31|0.51|45"}));
    store::commit(c.db);

    // Clears the saved position and its date but does not put the earlier openings back into
    // ledgers: Cash still has 99999.0 at the end of this test.
    store::clear_opening(c.db);
    EXPECT_EQ(c.num("SELECT COUNT(*) FROM open_ledgers") + c.num("SELECT COUNT(*) FROM open_bills") +
                  c.num("SELECT COUNT(*) FROM open_stock"),
              0);
    EXPECT_EQ(c.text("SELECT value FROM meta WHERE key='open_on'"), "<null>");
    // Without open_on nothing is applied, even with rows left in the tables.
    c.db.exec("INSERT INTO open_ledgers VALUES ('Cash', 1)");
    // If the leftover row were applied, Cash would drop to 1.
    store::apply_opening(c.db);
    EXPECT_EQ(c.num("SELECT opening FROM ledgers WHERE name='Cash'"), 99999.0);
    store::clear_opening(c.db);
}

TEST(StoreClosings, ComputedClosingsAndTheAllowance) {
    Copy c;
    c.db.exec("INSERT INTO ledgers (name, opening) VALUES ('A', 100), ('B', NULL), ('C', 0)");
    store::VtMap vt = {{"Memo", "Memorandum"}};
    auto cancelled = voucher("x", "2024-04-01", "Journal", "", {line("A", 1000), line("C", -1000)});
    cancelled.cancelled = true;
    // One voucher of the four counts. The others would move A by 7, 7 and 1000: a memorandum type,
    // found through the map, an order type and a cancelled entry.
    store::store_vouchers(c.db,
                          {voucher("j", "2024-04-01", "Journal", "", {line("A", 50.255), line("C", -50.255)}),
                           voucher("m", "2024-04-01", "Memo", "", {line("A", 7), line("C", -7)}),
                           voucher("o", "2024-04-01", "Sales Order", "", {line("A", 7), line("C", -7)}), cancelled},
                          &vt);
    auto calc = store::computed_closings(c.db);
    ASSERT_EQ(calc.size(), 3u);
    // Opening 100 plus the line of 50.255, which is stored as 50.26. B has a NULL opening and no
    // lines, and that reads as 0.
    EXPECT_DOUBLE_EQ(calc[0].second, 150.26);
    EXPECT_DOUBLE_EQ(calc[1].second, 0);
    EXPECT_DOUBLE_EQ(calc[2].second, -50.26);
    // A is half a paisa away from the computed 150.26 and passes; C is two paise away and is
    // reported. B has no closing to compare and is not reported, while Gone, known to this list
    // alone, is.
    std::vector<std::pair<std::string, std::optional<double>>> tally = {
        {"A", 150.265}, {"B", std::nullopt}, {"C", -50.28}, {"Gone", 3}};
    EXPECT_EQ(store::differing_ledgers(calc, tally), (std::vector<std::string>{"C", "Gone"}));
    struct Case {
        size_t diff, n;
        bool pass;
    } cases[] = {{5, 200, true}, {6, 200, false}, {10, 1000, true}, {11, 1000, false}, {10, 1099, true}, {11, 1100, true}};
    for (const auto& cs : cases) EXPECT_EQ(store::closings_pass(cs.diff, cs.n), cs.pass) << cs.diff << "/" << cs.n;
}

TEST(StoreVoucherRows, AmountsAreRoundedHalfEvenOnTheExactValue) {
    Copy c;
    // 0.125 and 0.375 are exact in binary and so are true ties: they go to the even digit, 0.12
    // and 0.38. 2.675 is held as slightly less than it looks, so it is no tie and gives 2.67. The
    // last two try a tie at a large magnitude and the smallest positive double.
    std::vector<double> amounts = {0.125, 0.375, 1.005, 2.675, -2.675, 1234.565, -0.005, 0.015, 1e12 + 0.125, 5e-324};
    std::mt19937_64 rng(42);
    for (int i = 0; i < 3000; ++i) {
        // The cast to a signed type comes before the subtraction; in unsigned arithmetic, draws
        // below 100000000 would wrap round to huge numbers. The result lies between -100000 and
        // 99999.999 in steps of a thousandth, and adding 0.0005 gives a second value between two
        // steps.
        double x = static_cast<double>(static_cast<std::int64_t>(rng() % 200000000) - 100000000) / 1000.0;
        amounts.push_back(x);
        amounts.push_back(x + 0.0005);
    }
    std::vector<tally::VoucherLedgerEntry> lines;
    for (double a : amounts) lines.push_back(line("L", a));
    store::VtMap vt;
    store::store_vouchers(c.db, {voucher("r", "2024-04-01", "Journal", "", lines)}, &vt);
    // The amounts went in as the lines of one voucher, so row order is line order and the i-th row
    // belongs to amounts[i].
    auto st = c.db.prepare("SELECT amount FROM ledger_entries ORDER BY rowid");
    size_t i = 0;
    while (st.step()) {
        // Stops the test before it would read past the end of the list; the check after the loop
        // covers the opposite case of too few rows.
        ASSERT_LT(i, amounts.size());
        EXPECT_EQ(st.col_double(0), util::round_half_even(amounts[i], 2)) << util::shortest(amounts[i]);
        ++i;
    }
    EXPECT_EQ(i, amounts.size());
}

// The closings moved by the changed lines alone equal a whole recomputation,
// to the paisa, over many rounds of random alters, deletes, cancellations,
// type changes, back-dated and new entries, opening changes, a new ledger, an
// opening and a line that are not whole paise, and rounds large enough that
// one pass over all lines is taken instead.
TEST(StoreClosings, ClosingsMovedByTheChangedLinesEqualTheWholeRecomputation) {
    Copy c;
    std::mt19937 rng(11);
    // Draws from 0 to n-1, so n must be above zero and callers that index held have to make sure
    // it is not empty.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) names.push_back("L" + std::to_string(i));
    c.db.exec(
        "INSERT INTO ledgers (name, opening) VALUES ('L0', 1500.25), ('L1', NULL), ('L2', -20.5), ('L3', 0.125),"
        "('L4', 99999.99), ('L5', 0), ('L6', -0.01), ('L7', 7)");
    const store::VtMap vt = {{"Sales", "Sales"}, {"Memo", "Memorandum"}, {"Order", "Sales Order"}};
    const char* types[] = {"Sales", "Sales", "Sales", "Memo", "Order"};
    int next = 0;
    auto make = [&](const std::string& guid) {
        std::vector<tally::VoucherLedgerEntry> lines;
        double total = 0;
        for (int k = 0, n = 1 + pick(4); k < n; ++k) {
            double a = static_cast<double>(1 + pick(90000000)) / 100.0;
            total += a;
            lines.push_back(line(names[pick(8)], a));
        }
        // One credit balances the one to four debits above it. The sum is rounded again because
        // adding doubles can leave it slightly off a whole paisa.
        lines.push_back(line(names[pick(8)], -util::round_half_even(total, 2)));
        auto v = voucher(guid, "2024-04-" + std::to_string(10 + pick(19)), types[pick(5)], "", lines);
        v.cancelled = pick(10) == 0;
        v.optional = pick(12) == 0;
        return v;
    };
    std::vector<std::string> held;
    {
        std::vector<tally::VoucherRecord> first;
        for (int i = 0; i < 400; ++i) {
            held.push_back("g" + std::to_string(next++));
            first.push_back(make(held.back()));
        }
        store::store_vouchers(c.db, first, &vt);
        // The rounds move closings that are already stored, so a full set has to be in place
        // before the first of them.
        store::write_closings(c.db, store::computed_closings(c.db));
        store::commit(c.db);
    }
    bool new_ledger = false;
    for (int round = 0; round < 40; ++round) {
        // Taken before the watch begins: this is the state that the opening changes of the round
        // are compared with, and closings_after_changes needs it as well.
        const auto openings_before = store::ledger_openings(c.db);
        store::watch_changes(c.db);
        // Rounds 4, 9, 14 and so on make 60 to 99 changes, the others 0 to 3. A round without
        // changes is included and must leave the closings as they are.
        const int changes = round % 5 == 4 ? 60 + pick(40) : pick(4);
        for (int k = 0; k < changes; ++k) {
            switch (pick(8)) {
                case 0:
                case 1:  // altered: new lines, type, cancellation
                    store::store_vouchers(c.db, {make(held[pick(static_cast<int>(held.size()))])}, &vt);
                    break;
                case 2:  // deleted
                    // Keeps at least 50 vouchers in the list, which the draw held[pick(50)] in
                    // case 5 relies on.
                    if (held.size() > 50) {
                        auto at = held.begin() + pick(static_cast<int>(held.size()));
                        // The delete reads the guid through the iterator, so it has to come before
                        // the erase that invalidates it.
                        store::delete_vouchers(c.db, {*at});
                        held.erase(at);
                    }
                    break;
                case 3: {  // back-dated and new
                    held.push_back("g" + std::to_string(next++));
                    auto v = make(held.back());
                    v.date = "2023-04-0" + std::to_string(1 + pick(9));
                    store::store_vouchers(c.db, {v}, &vt);
                    break;
                }
                case 4:  // an opening changed
                    c.db.exec("UPDATE ledgers SET opening = " + std::to_string(pick(100000) - 50000) + ".5 WHERE name = '" +
                              names[pick(8)] + "'");
                    break;
                case 5:  // a line of less than a paisa, as no writer makes it but a copy may hold
                    c.db.exec("INSERT INTO ledger_entries (guid, ledger, amount) VALUES ('" + held[pick(50)] + "', 'L5', 0.004)");
                    break;
                case 6:  // a ledger new since the last closings, without a closing
                    if (!new_ledger) {
                        c.db.exec("INSERT INTO ledgers (name, opening) VALUES ('L8', 12.5)");
                        names.push_back("L8");
                        new_ledger = true;
                    }
                    break;
                default: {  // the same voucher written twice in one run
                    auto g = held[pick(static_cast<int>(held.size()))];
                    store::store_vouchers(c.db, {make(g)}, &vt);
                    store::store_vouchers(c.db, {make(g)}, &vt);
                }
            }
        }
        store::unwatch_changes(c.db);
        std::vector<std::string> touched = store::touched_ledgers(c.db);
        // Adds the ledgers whose opening differs from before the round. A ledger absent from the
        // earlier map is added too, which is how the new L8 gets its first closing.
        for (const auto& [ledger, opening] : store::ledger_openings(c.db)) {
            auto it = openings_before.find(ledger);
            if (it == openings_before.end() || it->second != opening) touched.push_back(ledger);
        }
        auto moved = store::closings_after_changes(c.db, touched, &openings_before);
        store::write_closings(c.db, moved);
        auto stored = store::read_closings(c.db);
        auto whole = store::computed_closings(c.db);
        ASSERT_EQ(stored.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ(stored[i].first, whole[i].first);
            ASSERT_TRUE(stored[i].second) << "round " << round << " " << whole[i].first;
            // Compares the doubles exactly, not within a tolerance: a drift of the smallest kind
            // would otherwise grow unnoticed, since each round starts from the closings of the
            // last.
            ASSERT_EQ(*stored[i].second, whole[i].second) << "round " << round << " " << whole[i].first;
        }
        store::commit(c.db);
    }
    // Makes sure that the random draws did reach the case of the new ledger.
    EXPECT_TRUE(new_ledger);
}

// A re-sync after a few changes must look up the changed vouchers by their
// key, never walk every line of the copy: the planner weighs the run's small
// temporary tables like any other, so the join order is pinned. The work is
// counted in SQLite's own steps, the same on any machine.
TEST(StoreClosings, AFewChangedVouchersAreLookedUpWithoutWalkingTheCopy) {
    Copy c;
    c.db.exec("INSERT INTO ledgers (name, opening) VALUES ('Sales', 0), ('Cash', 0)");
    const store::VtMap vt = {{"Sales", "Sales"}};
    std::vector<tally::VoucherRecord> many;
    for (int i = 0; i < 4000; ++i)
        many.push_back(voucher("g" + std::to_string(i), "2024-05-01", "Sales", "",
                               {line("Sales", 100.0 + i), line("Cash", -(100.0 + i))}));
    store::store_vouchers(c.db, many, &vt);
    store::write_closings(c.db, store::computed_closings(c.db));
    store::commit(c.db);

    const auto openings_before = store::ledger_openings(c.db);
    store::watch_changes(c.db);
    // g7 held 107 on each side and now holds 50, so the closing of Sales has to move by -57 and
    // that of Cash by +57.
    store::store_vouchers(c.db, {voucher("g7", "2024-05-02", "Sales", "", {line("Sales", 50), line("Cash", -50)})}, &vt);
    store::unwatch_changes(c.db);

    long steps = 0;
    // With an interval of 1 the handler is called at about every virtual machine instruction. It
    // must return 0, because another value would interrupt the query; the comma expression counts
    // first and then yields that 0.
    sqlite3_progress_handler(
        c.db.handle(), 1, [](void* n) { return ++*static_cast<long*>(n), 0; }, &steps);
    const auto touched = store::touched_ledgers(c.db);
    const long touched_steps = steps;
    steps = 0;
    const auto moved = store::closings_after_changes(c.db, touched, &openings_before);
    const long moving_steps = steps;
    // Removes the handler before the full recomputation below, which walks the whole copy, and
    // before the local counter it points to goes out of scope.
    sqlite3_progress_handler(c.db.handle(), 0, nullptr, nullptr);

    EXPECT_EQ(touched, (std::vector<std::string>{"Cash", "Sales"}));
    // One line of the copy costs more than one step, and it holds 8,000.
    EXPECT_LT(touched_steps, 2000);
    EXPECT_LT(moving_steps, 4000);
    store::write_closings(c.db, moved);
    auto stored = store::read_closings(c.db);
    auto whole = store::computed_closings(c.db);
    ASSERT_EQ(stored.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(stored[i].second, whole[i].second) << whole[i].first;
}

// The copy's marks carried from the changes a run noted are what the whole
// table gives, round after round of alters (to a higher or a lower id, the
// holder of the highest id among them), deletes (that holder too), back-dated
// and new vouchers, from an empty copy and back to one.
TEST(StoreVoucherMarks, MarksMovedByTheNotedVouchersEqualTheWholeTable) {
    Copy c;
    std::mt19937 rng(5);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const store::VtMap vt = {{"Sales", "Sales"}};
    // Goes up with each use, so a voucher altered with it becomes the holder of the highest id, as
    // the first case in the switch expects.
    std::int64_t next_alter = 1;
    int next = 0;
    std::vector<std::string> held;
    auto make = [&](const std::string& guid, std::int64_t alter, const std::string& date) {
        return voucher(guid, date, "Sales", "", {line("Sales", 10), line("Cash", -10)}, {}, alter);
    };
    auto day = [&] { return "2024-0" + std::to_string(4 + pick(5)) + "-1" + std::to_string(pick(10)); };
    // Writes the four marks to the metadata, from where stored_voucher_marks reads them at the
    // start of the next round.
    auto write_marks = [&](const store::VoucherMarks& m) {
        store::set_meta(c.db, "max_alter_id", m.max_alter_id);
        store::set_meta(c.db, "data_from", m.data_from);
        store::set_meta(c.db, "data_to", m.data_to);
        store::set_meta(c.db, "voucher_count", m.count);
    };
    auto highest = [&] { return c.text("SELECT guid FROM vouchers ORDER BY alter_id DESC LIMIT 1"); };
    // The first marks are taken from an empty table, so the carrying has to work from a copy
    // without dates as well.
    write_marks(store::voucher_marks(c.db));
    store::commit(c.db);
    int carried = 0, whole = 0;
    for (int round = 0; round < 60; ++round) {
        const auto before = store::stored_voucher_marks(c.db);
        ASSERT_TRUE(before);
        store::watch_changes(c.db);
        const bool empty_it = round == 30;  // every voucher goes
        for (int k = 0, n = empty_it ? 0 : 1 + pick(5); k < n; ++k) {
            // With no voucher held, the other cases would have nothing to pick from, so a new
            // voucher is the one choice. This matters in the first round and in the one after the
            // copy was emptied.
            switch (held.empty() ? 3 : pick(6)) {
                case 0:  // altered, as Tally does: a higher id
                    store::store_vouchers(c.db, {make(held[pick(static_cast<int>(held.size()))], next_alter++, day())}, &vt);
                    break;
                case 1: {  // the holder of the highest id altered again, rewritten lower, or deleted
                    const std::string g = highest();
                    const int how = pick(3);
                    if (how == 0) {
                        store::store_vouchers(c.db, {make(g, next_alter++, day())}, &vt);
                    } else if (how == 1) {
                        // An id of 1 to 3 usually takes the highest place away from this voucher,
                        // and the next holder may be one that the run did not touch.
                        store::store_vouchers(c.db, {make(g, 1 + pick(3), day())}, &vt);
                    } else {
                        store::delete_vouchers(c.db, {g});
                        held.erase(std::find(held.begin(), held.end(), g));
                    }
                    break;
                }
                case 2: {  // deleted
                    auto at = held.begin() + pick(static_cast<int>(held.size()));
                    store::delete_vouchers(c.db, {*at});
                    held.erase(at);
                    break;
                }
                case 3:  // new
                case 4:  // new and back-dated
                    held.push_back("g" + std::to_string(next++));
                    store::store_vouchers(c.db, {make(held.back(), next_alter++, pick(2) ? "2023-0" + std::to_string(1 + pick(9)) + "-01" : day())}, &vt);
                    break;
                default: {  // the same voucher twice in one run, and a guid deleted that the copy never held
                    const auto g = held[pick(static_cast<int>(held.size()))];
                    store::store_vouchers(c.db, {make(g, next_alter++, day())}, &vt);
                    store::store_vouchers(c.db, {make(g, next_alter++, day())}, &vt);
                    // The guid is noted by the run although no row existed, so counting a delete
                    // for it would make the voucher count too low.
                    store::delete_vouchers(c.db, {"never-held"});
                }
            }
        }
        if (empty_it) {
            store::delete_vouchers(c.db, held);
            held.clear();
        }
        store::unwatch_changes(c.db);
        // Which noted vouchers the copy holds, each with its header's row
        // number and alter id, as a lookup of each finds them.
        const store::HeldVouchers now_held = store::noted_held(c.db);
        std::size_t found = 0;
        for (const auto& g : store::noted_guids(c.db)) {
            auto st = c.db.prepare("SELECT rowid, alter_id FROM vouchers WHERE guid=?");
            st.args(g);
            const auto it = now_held.find(g);
            // A noted guid without a header was deleted in the run or was never stored, and must
            // be absent from the map.
            if (!st.step()) {
                EXPECT_EQ(it, now_held.end()) << g;
                continue;
            }
            ++found;
            ASSERT_NE(it, now_held.end()) << g;
            EXPECT_EQ(it->second, (store::HeldVoucher{st.col_int(0), st.col_int(1)})) << g;
        }
        // The loop shows that each voucher found is in the map; equal sizes show that the map
        // holds nothing else.
        EXPECT_EQ(found, now_held.size());
        // The map of held vouchers is optional. Odd rounds pass it and even rounds do not, and
        // both must lead to the same marks. An empty result means that the marks could not be
        // carried, and the whole table is used instead.
        auto moved = store::voucher_marks_after_changes(c.db, *before, round % 2 ? &now_held : nullptr);
        (moved ? carried : whole)++;
        const auto all = store::voucher_marks(c.db);
        if (moved) {
            EXPECT_EQ(moved->max_alter_id, all.max_alter_id) << "round " << round;
            EXPECT_EQ(moved->data_from, all.data_from) << "round " << round;
            EXPECT_EQ(moved->data_to, all.data_to) << "round " << round;
            EXPECT_EQ(moved->count, all.count) << "round " << round;
        }
        // Checks the table against the test's own list, so that a fault common to both ways of
        // reckoning the marks would still show in the count.
        ASSERT_EQ(all.count, static_cast<std::int64_t>(held.size()));
        // The carried marks become the starting point of the next round, so a wrong one would be
        // passed on.
        write_marks(moved.value_or(all));
        store::commit(c.db);
    }
    // Of the 60 rounds, enough must have gone each way; otherwise one of the two paths could pass
    // without having been tried.
    EXPECT_GT(carried, 30);
    EXPECT_GT(whole, 5);
}

// A few changed vouchers are written one at a time through every table,
// rewriting a held voucher's rows where they stand; many table by table, out
// and back in. Both must leave every voucher the same rows in the same order,
// the same list of what the run touched, and new rows where the run says.
TEST(StoreVoucherRows, ManyChangedVouchersLeaveWhatAFewAtATimeLeave) {
    std::mt19937 rng(5);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const store::VtMap vt = {{"Sales", "Sales"}, {"Purchase", "Purchase"}, {"Journal", "Journal"}};
    const char* types[] = {"Sales", "Purchase", "Journal"};
    auto make = [&](const std::string& guid) {
        std::vector<tally::VoucherLedgerEntry> lines;
        for (int k = 0, n = 1 + pick(3); k < n; ++k) {
            std::vector<tally::VoucherBillAllocation> bills;
            std::vector<tally::VoucherCostAllocation> costs;
            if (pick(3) == 0) bills.push_back({"B" + std::to_string(pick(50)), "New Ref", 10.0 * (1 + pick(9)), pick(3)});
            if (pick(4) == 0) costs.push_back({"Primary", "CC" + std::to_string(pick(5)), 5.0});
            lines.push_back(line("L" + std::to_string(pick(12)), (pick(2) ? 1 : -1) * (1 + pick(100000)) / 100.0,
                                 bills, costs));
        }
        std::vector<tally::VoucherInventoryLine> inv;
        if (pick(3) == 0) inv.push_back(stock("I" + std::to_string(pick(20)), 1 + pick(9), 12.5, 25));
        auto v = voucher(guid, "2024-0" + std::to_string(4 + pick(5)) + "-1" + std::to_string(pick(10)), types[pick(3)],
                         "P" + std::to_string(pick(30)), lines, inv, 1 + pick(1000));
        v.vno = std::to_string(pick(100000));
        return v;
    };
    const int n = 6000;  // above the few written one at a time
    std::vector<tally::VoucherRecord> base, batch;
    for (int i = 0; i < n; ++i) base.push_back(make("g" + std::to_string(i)));
    // Altered held vouchers, with more, fewer or other lines; new ones; one
    // voucher twice; all in no order.
    for (int i = 0; i < n; ++i) batch.push_back(make("g" + std::to_string(pick(2) ? pick(n) : n + i)));
    batch.push_back(make(batch[7].guid));
    std::shuffle(batch.begin(), batch.end(), rng);

    Copy many, few;
    for (Copy* c : {&many, &few}) {
        store::store_vouchers(c->db, base, &vt);
        // The base is committed before the watch starts, so the notes compared at the end concern
        // the batch alone.
        store::commit(c->db);
        store::watch_changes(c->db);
    }
    store::store_vouchers(many.db, batch, &vt);
    // In runs of a few, a voucher given twice in two runs is written twice,
    // the second time at its last place, as in the one run.
    for (size_t from = 0; from < batch.size(); from += 1000) {
        std::vector<tally::VoucherRecord> part(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                               batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), from + 1000)));
        store::store_vouchers(few.db, part, &vt);
    }
    for (const char* table : {"vouchers", "ledger_entries", "inventory_entries", "bill_entries", "cost_entries"}) {
        // Sorted by voucher first, because the two ways may place vouchers at different row
        // numbers; within a voucher the row number still shows the order of its lines.
        const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY guid, rowid";
        EXPECT_EQ(many.rows(sql), few.rows(sql)) << table;
    }
    EXPECT_EQ(store::touched_ledgers(many.db), store::touched_ledgers(few.db));
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The order in which guids are noted is left open, so both lists are sorted before comparing.
    // The touched ledgers above are compared as they come.
    EXPECT_EQ(sorted(store::noted_guids(many.db)), sorted(store::noted_guids(few.db)));
    for (Copy* c : {&many, &few}) {
        const auto first = store::run_rows(c->db);
        std::set<std::string> written;
        for (const auto& v : batch) written.insert(v.guid);
        // Every row from the first new one on is a row of a voucher the run
        // wrote, and a header there has all its lines there.
        const std::string run_list = [&] {
            std::string l;
            for (const auto& g : written) l += (l.empty() ? "'" : ",'") + g + "'";
            return "(" + l + ")";
        }();
        // Counts rows at or after the first new row number whose voucher is not in the batch; one
        // such row would mean that the range takes in something the run did not write.
        for (const auto& [table, from] : {std::pair{"vouchers", first.vouchers}, {"ledger_entries", first.ledger_entries},
                                           {"inventory_entries", first.inventory_entries}})
            EXPECT_EQ(c->num(std::string("SELECT COUNT(*) FROM ") + table + " WHERE rowid >= " + std::to_string(from) +
                             " AND guid NOT IN " + run_list),
                      0)
                << table;
        // The other direction: a voucher with a new header may have no line below the first new
        // line, so a reader starting from these numbers gets it complete.
        for (const auto& [table, from] :
             {std::pair{"ledger_entries", first.ledger_entries}, {"inventory_entries", first.inventory_entries}})
            EXPECT_EQ(c->num(std::string("SELECT COUNT(*) FROM ") + table + " WHERE rowid < " + std::to_string(from) +
                             " AND guid IN (SELECT guid FROM vouchers WHERE rowid >= " + std::to_string(first.vouchers) +
                             ")"),
                      0)
                << table;
        store::unwatch_changes(c->db);
    }
}

// A voucher's base type comes only from voucher types that hold its type (or
// from the type itself being a built-in one); otherwise nothing is stored.
TEST(StoreVoucherRows, AVoucherTypeTheTypesDoNotHoldIsRefused) {
    struct Case {
        const char* what;
        store::VtMap vt;
        const char* vtype;
        bool refused;
    };
    // In the second case "Sales" occurs in the map as a base type and not as a key, and is
    // accepted for being built in. Without any map, "Tax Invoice" has nothing to vouch for it and
    // is refused.
    const Case cases[] = {
        {"a type the types hold", {{"Tax Invoice", "Sales"}}, "Tax Invoice", false},
        {"a built-in type", {{"Tax Invoice", "Sales"}}, "Sales", false},
        {"a type the types lack", {{"Tax Invoice", "Sales"}}, "Cash Memo", true},
        {"no types at all", {}, "Tax Invoice", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::vector<tally::VoucherRecord> vs = {
            voucher("g1", "2024-05-01", k.vtype, "Asha", {line("Asha", 1), line("Sales", -1)})};
        if (k.refused) {
            // The refusal lies in this check and not in store_vouchers, which in the first voucher
            // test stored "Odd Type" with its own name as base type. A caller that wants unknown
            // types kept out has to run the check before storing.
            EXPECT_THROW(store::check_types_known(k.vt, vs), zandrel::TallyError);
        } else {
            EXPECT_NO_THROW(store::check_types_known(k.vt, vs));
        }
    }
}
