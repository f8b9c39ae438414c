/*
 * Pins the ranking of names against a typed query, from the bottom up. The normaliser and the
 * character ratio are checked alone, then single scores, then whole ordered lists, and last the
 * limit and the prebuilt index. Most expected scores are compared exactly, so a change in a
 * formula, a rounding or the order of ties shows up as a failure. The index is compared with the
 * plain function rather than with fixed numbers, so its test relies on the earlier ones. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "util/fuzzy.hpp"

namespace zandrel::util {
namespace {

using Result = std::vector<ScoredName>;

// A run of other characters becomes one space, and none is left at the ends. Lower-casing has to
// come before the filter: the Kelvin sign is outside a-z until it turns into k, and would
// otherwise be lost.
TEST(Fuzzy, NormalisesToLowerCaseWordsOfLatinLettersAndDigits) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"M/s. ABC Traders (Pune)", "m s abc traders pune"},
        {"  Cash-in-Hand  ", "cash in hand"},
        {"Sales GST 18%", "sales gst 18"},
        {"Café Ñandú", "caf and"},       // accented letters separate words
        {"राम ट्रेडर्स", ""},              // a name wholly in another script
        {"İstanbul", "i stanbul"},        // İ lower-cases to i and a combining dot
        {"\xE2\x84\xAA" "elvin", "kelvin"},  // the Kelvin sign lower-cases to k
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(norm(c.in), c.out) << c.in;
}

// The ratio is 2 * matched / total length. "salse" and "sales" share the block "sal" and then "s",
// so 2 * 4 / 10 = 0.8. Blocks must keep their order in both texts: in the last row the run of ten
// "a" is the longest block, and the "q", before it in one text and after it in the other, cannot
// count as well. Two empty texts give 1.0 by rule, as the formula would divide by zero.
TEST(Fuzzy, SequenceRatioFollowsTheBlockMatchingRules) {
    struct Case {
        std::string a, b;
        double ratio;
    } cases[] = {
        {"salse", "sales", 0.8},
        {"salse", "sales accounts", 16.0 / 19.0 * 0.5},  // 4 characters of 19
        {"abc", "a b c", 0.75},
        {"", "abc", 0.0},
        {"", "", 1.0},
        // Long names: the popular character "a" seeds no block; only "q" matches.
        {'q' + std::string(10, 'a'), std::string(250, 'a') + "q", 0.007633587786259542},
        // ... but a block found through other characters extends over popular ones.
        {"abcde", std::string(100, 'a') + "bcde" + std::string(100, 'b'), 0.04784688995215311},
        {"abcde", std::string(300, 'e') + "abcde", 0.03225806451612903},
        // Below 200 characters every character counts.
        {'q' + std::string(10, 'a'), std::string(150, 'a') + "q", 2.0 * 10 / 162},
    };
    // Allows a few units in the last place, because the expected values are worked out by a
    // different route than the function's own.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(seq_ratio(c.a, c.b), c.ratio) << c.a << " / " << c.b;
}

// Scores carry three decimals: "salse" against "Sales Accounts" is 8 / 19 = 0.42105, expected as
// 0.421. The rows for a query that begins the name agree with 0.75 + 0.2 * query length / name
// length, for instance "shar" in "sharma": 0.75 + 0.2 * 4 / 6 = 0.883.
TEST(Fuzzy, SingleScoresOfTheWorkedExamples) {
    struct Case {
        const char* query;
        const char* candidate;
        double score;
    } cases[] = {
        {"abc", "ABC Traders", 0.9},
        {"ram trad", "Ram Traders Pvt Ltd", 0.834},
        {"rent", "Current Assets", 0.807},
        {"salse", "Sales", 0.8},
        {"salse", "Sales Accounts", 0.421},
        {"ABC Traders.", "abc traders", 1.0},
        {"st", "Stationery", 0.8},
        {"shar", "Sharma", 0.883},
        {"ram tra", "Transport Ramesh", 0.8},
        {"cash in hand", "Cash-in-Hand", 1.0},
    };
    for (const auto& c : cases) {
        auto r = fuzzy(c.query, std::vector<std::string>{c.candidate});
        // Stops the test before r[0] is read from an empty result.
        ASSERT_EQ(r.size(), 1u) << c.query;
        EXPECT_EQ(r[0].score, c.score) << c.query << " / " << c.candidate;
    }
}

// Higher scores come first, then shorter names, then the given order: at 0.9 "abcd" precedes "ABC
// Ltd". A name that normalises to nothing is left out, so the five candidates of the empty query
// give three results.
TEST(Fuzzy, WorkedListsComeInTheirExactOrder) {
    struct Case {
        const char* query;
        std::vector<std::string> candidates;
        Result expected;
    } cases[] = {
        {"abc",
         {"ABC Ltd", "abc", "A.B.C.", "xyz traders", "abcd"},
         {{1.0, "abc"}, {0.9, "abcd"}, {0.9, "ABC Ltd"}, {0.75, "A.B.C."}, {0.143, "xyz traders"}}},
        {"sharma",
         {"Sharma Traders", "Sharma & Sons", "R K Sharma", "Varma Traders", "Shar"},
         {{0.9, "R K Sharma"}, {0.9, "Sharma & Sons"}, {0.9, "Sharma Traders"}, {0.8, "Shar"}, {0.421, "Varma Traders"}}},
        {"hdfc bank",
         {"HDFC Bank Ltd", "HDFC Bank A/c 1234", "ICICI Bank", "Bank Charges", "hdfc"},
         {{0.9, "HDFC Bank Ltd"}, {0.9, "HDFC Bank A/c 1234"}, {0.725, "hdfc"}, {0.725, "ICICI Bank"},
          {0.725, "Bank Charges"}}},
        {"ram tra",
         {"Ram Traders", "Ramesh Transport", "Tara Ram"},
         {{0.877, "Ram Traders"}, {0.8, "Ramesh Transport"}, {0.725, "Tara Ram"}}},
        {"sales gst 18",
         {"Sales GST 18%", "Sales 18% Local", "GST Sales 18"},
         {{1.0, "Sales GST 18%"}, {0.9, "GST Sales 18"}, {0.783, "Sales 18% Local"}}},
        {"st", {"Stock", "Steel Items", "Stationery"}, {{0.83, "Stock"}, {0.8, "Stationery"}, {0.8, "Steel Items"}}},
        // Equal scores: the shorter text as written comes first, not the shorter normalised one.
        {"abc ltd", {"ABC Ltd.", "abc ltd"}, {{1.0, "abc ltd"}, {1.0, "ABC Ltd."}}},
        // No query: every name scores 0 and the shortest come first, in the given order among equals.
        {"", {"Sundry", "Cash", "Bank", "राम", "---"}, {{0.0, "Cash"}, {0.0, "Bank"}, {0.0, "Sundry"}}},
        // A duplicate is listed twice.
        {"cash", {"Cash", "Cash"}, {{1.0, "Cash"}, {1.0, "Cash"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(fuzzy(c.query, c.candidates), c.expected) << c.query;
}

// A negative limit drops that many from the end, and one larger than the list leaves nothing: -1
// of four keeps three, -10 keeps none.
TEST(Fuzzy, LimitCutsTheOrderedListLikeASlice) {
    std::vector<std::string> c{"Cash", "Bank", "Sundry Debtors", "Sales"};
    EXPECT_EQ(fuzzy("cash", c).size(), 4u);
    EXPECT_TRUE(fuzzy("cash", c, 0).empty());
    auto two = fuzzy("cash", c, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].name, "Cash");
    auto all_but_one = fuzzy("cash", c, -1);
    auto full = fuzzy("cash", c);
    EXPECT_EQ(all_but_one, Result(full.begin(), full.end() - 1));
    EXPECT_TRUE(fuzzy("cash", c, -10).empty());
    // Null names are skipped, not scored as empty text.
    std::vector<std::optional<std::string>> with_null{std::nullopt, "Cash", std::nullopt};
    EXPECT_EQ(fuzzy("cash", with_null), (Result{{1.0, "Cash"}}));
}

TEST(Fuzzy, IndexGivesTheSameAnswersAsThePlainFunction) {
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i)
        names.push_back((i % 3 ? "Party " : "M/s Trader ") + std::to_string(i) + (i % 7 ? " Ltd" : " & Sons"));
    FuzzyIndex idx(names);
    // The empty query scores each name 0, so its eight answers depend on the tie order alone.
    for (const char* q : {"party 12", "trader 3 sons", "ltd", "", "zzz"})
        EXPECT_EQ(idx.match(q, 8), fuzzy(q, names, 8)) << q;
}

}  // namespace
}  // namespace zandrel::util
