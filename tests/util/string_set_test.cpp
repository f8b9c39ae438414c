#include "util/string_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using zandrel::util::StringSet;

// Across many growths the set answers exactly what was put in: texts that
// differ only in their last byte, the empty text, and texts with NUL bytes.
TEST(StringSet, HoldsExactlyWhatWasInsertedAcrossGrowth) {
    StringSet set;
    std::set<std::string> model;
    for (int i = 0; i < 20000; ++i) {
        std::string s = "guid-" + std::to_string(i * 7919 % 100003);
        EXPECT_EQ(set.insert(s), model.insert(s).second);
    }
    EXPECT_TRUE(set.insert(""));
    EXPECT_FALSE(set.insert(""));
    EXPECT_TRUE(set.insert(std::string("a\0b", 3)));
    EXPECT_EQ(set.size(), model.size() + 2);
    for (int i = 0; i < 100003; i += 3) {
        std::string s = "guid-" + std::to_string(i);
        EXPECT_EQ(set.contains(s), model.count(s) == 1) << s;
    }
    EXPECT_TRUE(set.contains(""));
    EXPECT_TRUE(set.contains(std::string("a\0b", 3)));
    EXPECT_FALSE(set.contains(std::string("a\0c", 3)));
    EXPECT_FALSE(set.contains(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(StringSet().contains("x"));
}

// Texts are numbered in the order they first came, across growth and a
// reserve, and an intern of a text already there gives its number back.
TEST(StringSet, NumbersTextsInTheOrderTheyCame) {
    StringSet set;
    set.reserve(10);
    std::vector<std::string> order;
    for (int i = 0; i < 5000; ++i) {
        std::string s = 'v' + std::to_string(i * 31 % 4001);
        const std::size_t before = set.size();
        const std::size_t n = set.intern(s);
        if (set.size() > before) {
            EXPECT_EQ(n, order.size());
            order.push_back(s);
        } else {
            EXPECT_EQ(set.text(n), s);
        }
    }
    ASSERT_EQ(set.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(set.find(order[i]), i);
        EXPECT_EQ(set.text(i), order[i]);
    }
    EXPECT_EQ(set.find("v4001"), StringSet::npos);
    EXPECT_EQ(StringSet().find(""), StringSet::npos);
}

}  // namespace
