// The texts every gross-profit figure is shown with.
#include <gtest/gtest.h>

#include "gp/fifo_gp.hpp"

using namespace zandrel;
using namespace zandrel::gp;

// Checks the small formatting functions behind the figures in the report: quantities, rounding,
// dates and the words for where a cost came from. Each test is a table of inputs and exact
// results, and the functions share no state, so rows can be added in any order.
TEST(GpTexts, NumbersRoundingAndDates) {
    struct N {
        double v;
        const char* text;
    } numbers[] = {{2.0004, "2"},     {0.0005, "0.001"},     {1000, "1,000"},   {-0.0, "0"},
                   {1234.5, "1,234.5"}, {12.3456, "12.346"}, {0.125, "0.125"}, {1234567, "1,234,567"},
                   {-2.5, "-2.5"}};
    for (const auto& n : numbers) EXPECT_EQ(qty_text(n.v), n.text) << n.v;

    // An exact half goes to the even digit: 0.125 becomes 0.12 and 0.375 becomes 0.38. 2.675 and
    // 1.005 have no exact binary form and are stored slightly below, so they round down.
    struct R {
        double v;
        int n;
        double want;
    } rounds[] = {{0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67}, {1.005, 2, 1.0}, {5, 2, 5.0}, {-0.001, 2, 0.0}};
    for (const auto& r : rounds) EXPECT_EQ(round_to(r.v, r.n), r.want) << r.v;
    // The comparison above takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
    EXPECT_FALSE(std::signbit(round_to(-0.001, 2)));

    // Text that is no real date, such as 30 February, comes back unchanged.
    struct D {
        const char* iso;
        const char* text;
    } dates[] = {{"2024-04-05", "05-04-2024"}, {"2024-04-05T10:20:30", "05-04-2024"}, {"", ""},
                 {"next week", "next week"},   {"2024-02-30", "2024-02-30"}};
    for (const auto& d : dates) EXPECT_EQ(dmy(d.iso), d.text) << d.iso;
}

TEST(GpTexts, WhereACostCameFrom) {
    // The party is never part of the text, and opening stock shows neither its number nor its
    // date.
    struct Case {
        LotRef ref;
        const char* text;
    } cases[] = {
        {{"Purchase", "P-12", "2024-04-05", "Mehta", "g|W|1"}, "P-12 05-04-2024"},
        {{"Purchase", "", "2024-04-05", "", "k"}, "Purchase 05-04-2024"},
        {{"Purchase", "P-12", "", "", "k"}, "P-12"},
        {{"Return", "S-7", "2024-04-09", "", "k"}, "return S-7 09-04-2024"},
        {{"Return", "", "2024-04-09", "", "k"}, "return Return 09-04-2024"},
        {{"Opening", "anything", "2024-04-01", "", "OPEN|W"}, "opening stock"},
        {{"Manual", "", "", "", "RATE"}, "rate typed by you"},
        {{"Stock Journal", "", "", "", "k"}, "Stock Journal"},
        {{}, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(source_text(&c.ref), c.text) << c.text;
    EXPECT_EQ(source_text(nullptr), "-");
    auto r = make_ref("Purchase", "", "", "");
    EXPECT_EQ(r->key, "");
    EXPECT_EQ(r->vno, "");
}
