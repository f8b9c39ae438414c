#include "store/bills.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zandrel::util::StringSet;

// The posted check answers as the set does whatever order the lines come in:
// in the set's order, backwards, repeated, skipping, and with guids that are
// not in the set between them.
TEST(PostedCheck, AnswersAsTheSetInAnyOrder) {
    StringSet posted;
    for (int i = 0; i < 200; ++i)
        if (i % 7 != 0) posted.insert('g' + std::to_string(i));
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) lines.insert(lines.end(), 2, 'g' + std::to_string(i));
    for (int i = 199; i >= 0; i -= 3) lines.push_back('g' + std::to_string(i));
    for (int i = 0; i < 400; i += 5) lines.push_back('g' + std::to_string(i));
    lines.push_back("");
    lines.push_back("g1");
    zandrel::store::PostedCheck check(posted);
    for (const auto& g : lines) EXPECT_EQ(check(g), posted.contains(g)) << g;
}

}  // namespace
