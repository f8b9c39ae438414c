// The resolver: map first, then the name; missing names with suggestions.
#include <gtest/gtest.h>

#include "posting/posting_fixture.hpp"

namespace zandrel::posting {
namespace {

TEST(ResolverTest, ResolvesMapsAndReportsMissing) {
    testing::PostingBooks books("INSERT INTO ledgers(name, parent) VALUES ('Twin','x'),('TWIN ','y');");
    auto con = books.con();
    Json map = get_map();
    map["ledger"]["abc"] = "Cash";
    map["ledger"]["gone"] = "Vanished";
    map["ledger"]["sales"] = "Rent";
    Resolver r(con, map, {"Batch Party"});
    EXPECT_EQ(r("ledger", "  abc   traders "), "ABC Traders");
    EXPECT_EQ(r("ledger", "ABC"), "Cash");
    EXPECT_EQ(r("ledger", "Sales"), "Rent");  // the map wins over a direct match
    EXPECT_EQ(r("ledger", "batch party"), "Batch Party");
    // Of two names with one key, the one the database gives later ("TWIN " sorts
    // before "Twin" in the name index).
    EXPECT_EQ(r("ledger", "twin"), "Twin");
    EXPECT_TRUE(r.missing().empty());

    EXPECT_FALSE(r("ledger", "Gone"));
    EXPECT_FALSE(r("ledger", "Gone"));
    EXPECT_FALSE(r("ledger", "GONE"));
    EXPECT_FALSE(r("ledger", ""));
    EXPECT_FALSE(r("ledger", nullptr));
    EXPECT_FALSE(r("item", "Steel Rods"));
    auto missing = r.missing();
    ASSERT_EQ(missing.size(), 5u);
    EXPECT_EQ(missing[0].name, "Gone");
    EXPECT_EQ(missing[1].name, "GONE");
    EXPECT_EQ(missing[2].name, "");
    EXPECT_TRUE(missing[2].suggest.empty());
    EXPECT_EQ(missing[4].label, "Stock item");
    ASSERT_FALSE(missing[4].suggest.empty());
    EXPECT_EQ(missing[4].suggest[0], "Steel Rod");
    for (const auto& m : missing) EXPECT_LE(m.suggest.size(), 5u);
    r.reset();
    EXPECT_TRUE(r.missing().empty());
    EXPECT_EQ(missing.size(), 5u);
}

}  // namespace
}  // namespace zandrel::posting
