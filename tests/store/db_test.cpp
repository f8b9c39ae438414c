#include "store/db.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;

namespace {

std::vector<std::string> columns(store::Db& db, const std::string& table) {
    std::vector<std::string> out;
    auto st = db.prepare("PRAGMA table_info(" + table + ")");
    while (st.step()) out.push_back(st.col_text(1));
    return out;
}

}  // namespace

TEST(StoreSchema, FreshCopyHasEveryTableViewAndMigratedColumns) {
    TempDir t;
    auto p = t / "a.db";
    store::create_database(p);
    store::Db db = store::connect_path(p, true);
    for (const char* name : {"meta", "party_details", "groups", "group_tree", "ledgers", "voucher_types", "stock_groups",
                             "stock_items", "vouchers", "ledger_entries", "inventory_entries", "bill_entries",
                             "opening_bills", "open_ledgers", "open_bills", "open_stock", "cost_categories",
                             "cost_centres", "cost_centre_tree", "cost_entries", "v_ledger_entries",
                             "v_inventory_entries", "v_cost_entries", "v_bills"})
        EXPECT_TRUE(db.table_exists(name)) << name;
    auto led = columns(db, "ledgers");
    ASSERT_EQ(led.size(), 13u);
    EXPECT_EQ(led[11], "credit_limit");
    EXPECT_EQ(led[12], "is_billwise");
    EXPECT_EQ(columns(db, "v_ledger_entries"),
              (std::vector<std::string>{"date", "vtype", "base_type", "vno", "party", "ledger", "ledger_group",
                                        "primary_group", "nature", "amount", "debit", "credit", "narration", "guid"}));
    EXPECT_EQ(columns(db, "v_bills"), (std::vector<std::string>{"party", "party_group", "primary_group", "bill_name",
                                                                "bill_date", "credit_days", "pending_amount"}));
    EXPECT_EQ(util::sql::to_text(*db.scalar("PRAGMA journal_mode")), "wal");
}
