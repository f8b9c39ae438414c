/*
 * Checks that vouchers gathered month by month in a side database replace the live tables whole or
 * not at all, and that a broken run can go on from where it stopped. A run goes begin_stage, then
 * write and commit for each period, then close, then swap_in. The progress record sits in the live
 * database's metadata, apart from the stage file, so the two can fall out of step. The tests bring
 * that about, damage one or the other, and compare dumps of the tables to see which rows survive.
 */
#include "store/stage.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/tempdir.hpp"
#include "util/files.hpp"

using namespace zandrel;
using namespace zandrel::testing;
namespace fs = std::filesystem;

namespace {

// Twelve vouchers over three months, with every kind of line.
std::vector<tally::VoucherRecord> book() {
    std::vector<tally::VoucherRecord> out;
    for (int m = 4; m <= 6; ++m)
        for (int d = 1; d <= 4; ++d) {
            // The zeros are pasted in by hand, so months and days must stay below 10 for the dates
            // to remain ISO text that sorts in calendar order.
            std::string date = "2024-0" + std::to_string(m) + "-0" + std::to_string(d);
            out.push_back(voucher("g" + std::to_string(m) + std::to_string(d), date, "Sales", "Ravi",
                                  {line("Ravi", 100.0 * d, {{"INV" + date, "New Ref", 100.0 * d, 30}}),
                                   line("Sales", -100.0 * d, {}, {{"Dept", "North", -100.0 * d}})},
                                  {stock("Widget", d, 100, -100.0 * d)}));
        }
    return out;
}

// Compares ISO dates as text with both ends included, so 2024-05-01 to 2024-05-31 gives the four
// May vouchers.
std::vector<tally::VoucherRecord> in_period(const std::string& a, const std::string& b) {
    std::vector<tally::VoucherRecord> out;
    for (auto& v : book())
        if (v.date >= a && v.date <= b) out.push_back(v);
    return out;
}

const std::vector<std::pair<std::string, std::string>> kMonths = {
    {"2024-04-01", "2024-04-30"}, {"2024-05-01", "2024-05-31"}, {"2024-06-01", "2024-06-30"}};

// Sorts on the first seven columns instead of the row number, so two copies filled in a different
// order compare equal; the table name in front tells equal rows of different tables apart.
std::vector<std::string> dump_tables(store::Db& db) {
    std::vector<std::string> out;
    for (const auto& t : store::kVoucherTables) {
        auto st = db.prepare("SELECT * FROM " + t + " ORDER BY 1, 2, 3, 4, 5, 6, 7");
        while (st.step()) out.push_back(t + ":" + util::dump(st.row_json()));
    }
    return out;
}

struct Copy {
    TempDir t;
    // Members are built from top to bottom: the folder must exist before the database in it is
    // opened, and on destruction the connection goes before the folder.
    fs::path path = t / "Demo.db";
    store::Db db = store::connect_path(path);
    Copy() {
        // Something stale in the live tables, which the swap must replace.
        store::store_vouchers(db, {voucher("stale", "2024-01-01", "Journal", "", {line("A", 1)})});
        store::commit(db);
    }
};

}  // namespace

TEST(StoreStage, InterruptedReadResumesToTheRowsOfAnUninterruptedOne) {
    Copy whole;
    {
        auto st = store::begin_stage(whole.db, whole.path, "2024-04-01");
        EXPECT_FALSE(st.resumed_after);
        EXPECT_EQ(std::get<std::int64_t>(*st.db.scalar("PRAGMA page_size")), util::sql::kBulkPageSize);
        for (const auto& [a, b] : kMonths) {
            st.write(whole.db, a, b, in_period(a, b));
            store::commit(whole.db);
        }
        // The stage's own connection is closed before swap_in opens the file by its path, which
        // the closed object still holds.
        st.close();
        store::swap_in(whole.db, st.path);
    }

    Copy broken;
    std::vector<std::string> log;
    auto logf = [&](const std::string& l) { log.push_back(l); };
    {
        auto st = store::begin_stage(broken.db, broken.path, "2024-04-01", "Demo", logf);
        st.write(broken.db, kMonths[0].first, kMonths[0].second, in_period(kMonths[0].first, kMonths[0].second));
        store::commit(broken.db);
        // The program stops after the stage committed May but before the record moved on.
        st.write(broken.db, kMonths[1].first, kMonths[1].second, in_period(kMonths[1].first, kMonths[1].second));
        // Undoes what the May write put into the live database, while May's rows stay in the
        // stage: the record says April, the stage holds April and May.
        store::rollback(broken.db);
    }
    EXPECT_EQ(store::read_resume(broken.db)->done, "2024-04-30");
    EXPECT_EQ(store::get_meta(broken.db, "full_resume"),
              R"({"start": "2024-04-01", "version": "4", "done": "2024-04-30"})");
    {
        auto st = store::begin_stage(broken.db, broken.path, "2024-04-01", "Demo", logf);
        ASSERT_TRUE(st.resumed_after);
        EXPECT_EQ(*st.resumed_after, "2024-04-30");
        EXPECT_EQ(st.seen.size(), 8u);  // April and May are in the stage
        // Starts at May, which is thus written a second time. Its four guids are already in the
        // stage, so its rows must be replaced, not doubled, for the dumps below to match.
        for (size_t i = 1; i < kMonths.size(); ++i) {
            st.write(broken.db, kMonths[i].first, kMonths[i].second, in_period(kMonths[i].first, kMonths[i].second));
            store::commit(broken.db);
        }
        st.close();
        store::swap_in(broken.db, st.path);
    }
    EXPECT_EQ(dump_tables(broken.db), dump_tables(whole.db));
    // Twelve vouchers of six rows: a header, two ledger lines, a stock line, a bill and a cost
    // line. The stale voucher would add its own rows if the swap had left it.
    EXPECT_EQ(dump_tables(whole.db).size(), 72u);
    EXPECT_TRUE(log.empty());
}

TEST(StoreStage, StageOfAnotherStartOrVersionIsDiscardedAndADamagedOneRebuilt) {
    Copy c;
    auto st = store::begin_stage(c.db, c.path, "2024-04-01");
    st.write(c.db, kMonths[0].first, kMonths[0].second, in_period(kMonths[0].first, kMonths[0].second));
    store::commit(c.db);
    st.close();
    // Another start date: a fresh stage.
    auto other = store::begin_stage(c.db, c.path, "2024-05-01");
    EXPECT_FALSE(other.resumed_after);
    EXPECT_TRUE(other.seen.empty());
    other.close();
    // Another data version in the record: a fresh stage.
    store::set_meta(c.db, "full_resume", R"({"start": "2024-04-01", "version": "2", "done": "2024-04-30"})");
    store::commit(c.db);
    auto old = store::begin_stage(c.db, c.path, "2024-04-01");
    EXPECT_FALSE(old.resumed_after);
    old.close();

    // A damaged stage under a valid record: logged, deleted, begun afresh.
    store::set_meta(c.db, "full_resume", store::resume_text("2024-04-01", "2024-04-30"));
    store::commit(c.db);
    // A block of 4096 x characters has no SQLite header, so the failure comes from the file while
    // the record beside it is good.
    util::write_atomic(store::stage_path(c.path), std::string(4096, 'x'));
    std::vector<std::string> log;
    auto fresh = store::begin_stage(c.db, c.path, "2024-04-01", "Demo", [&](const std::string& l) { log.push_back(l); });
    EXPECT_FALSE(fresh.resumed_after);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("[sync] Demo: the staging file"), std::string::npos);
    fresh.write(c.db, kMonths[0].first, kMonths[0].second, in_period(kMonths[0].first, kMonths[0].second));
    store::commit(c.db);
    fresh.close();
    store::swap_in(c.db, fresh.path);
    EXPECT_EQ(std::get<std::int64_t>(*c.db.scalar("SELECT COUNT(*) FROM vouchers")), 4);
}

TEST(StoreStage, SwapFillsNewColumnsWithNullAndEmptyStageEmptiesTables) {
    Copy c;
    auto st = store::begin_stage(c.db, c.path, "2024-04-01");
    st.write(c.db, kMonths[0].first, kMonths[0].second, in_period(kMonths[0].first, kMonths[0].second));
    st.close();
    // Added after the stage was made, so the live table is now wider than the staged one and the
    // swap has to cope with the difference.
    c.db.exec("ALTER TABLE vouchers ADD COLUMN extra TEXT");
    store::swap_in(c.db, st.path);
    EXPECT_EQ(std::get<std::int64_t>(*c.db.scalar("SELECT COUNT(*) FROM vouchers WHERE extra IS NULL")), 4);

    // Nothing is written to this stage, yet swapping it in is still a full replacement: the four
    // April vouchers go and nothing takes their place.
    auto empty = store::begin_stage(c.db, c.path, "2024-07-01");
    empty.close();
    store::swap_in(c.db, empty.path);
    for (const auto& t : store::kVoucherTables)
        EXPECT_EQ(std::get<std::int64_t>(*c.db.scalar("SELECT COUNT(*) FROM " + t)), 0) << t;
}

TEST(StoreStage, FailedSwapLeavesTheLiveTablesAsTheyWere) {
    Copy c;
    auto before = dump_tables(c.db);
    auto st = store::begin_stage(c.db, c.path, "2024-04-01");
    st.write(c.db, kMonths[0].first, kMonths[0].second, in_period(kMonths[0].first, kMonths[0].second));
    store::commit(c.db);
    // A stage whose cost table cannot be read makes the swap fail at its last table.
    st.db.exec("DROP TABLE cost_entries; CREATE TABLE cost_entries (nope TEXT);");
    st.close();
    EXPECT_THROW(store::swap_in(c.db, st.path), util::sql::SqlError);
    EXPECT_EQ(dump_tables(c.db), before);
    // Stage file and resume record both outlive the failure, so the months already read are not
    // lost.
    EXPECT_TRUE(fs::exists(st.path));
    EXPECT_TRUE(store::read_resume(c.db).has_value());
    // The stage is detached again: another attach works.
    c.db.exec("ATTACH DATABASE ':memory:' AS st; DETACH DATABASE st;");
}
