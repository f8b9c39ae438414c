/*
 * Checks the per-company start date a user may choose: how it is validated and kept in a JSON
 * file, how it is weighed against other dates to give the start in force, and which financial
 * years are offered as choices. Saving and reading share one file under a process-wide data
 * folder, so the tests that touch it first point that folder at a temporary one.
 */
#include "store/syncstart.hpp"

#include <gtest/gtest.h>

#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

namespace {
// The data folder is global state. The destructor body runs before the member t is destroyed, so
// the setting is reset before the temporary folder goes, and later tests do not inherit it.
struct Folder {
    TempDir t;
    Folder() { store::set_data_dir(t.path()); }
    ~Folder() { store::set_data_dir({}); }
};
}  // namespace

TEST(SyncStart, SaveChosenAndRemove) {
    Folder f;
    EXPECT_EQ(syncstart::chosen("Alpha"), "");
    EXPECT_EQ(syncstart::save("Alpha", "  2024-04-01 "), "2024-04-01");
    EXPECT_EQ(syncstart::save("Beta ज", "2023-04-01"), "2023-04-01");
    EXPECT_EQ(syncstart::save("Alpha", "2022-04-01"), "2022-04-01");
    // Keys come out sorted, non-ASCII names are written as they are, and the second save for Alpha
    // has replaced the first.
    EXPECT_EQ(*util::read_file(syncstart::file()), "{\n \"Alpha\": \"2022-04-01\",\n \"Beta ज\": \"2023-04-01\"\n}");
    std::string today = util::to_iso(util::today_local());
    EXPECT_EQ(syncstart::save("Gamma", today), today);
    std::string tomorrow = util::to_iso(util::add_days(util::today_local(), 1));
    // The fourth has the right shape but names a day that does not exist, so a check of the
    // pattern alone would let it through.
    for (const char* bad : {"01-04-2024", "2024-4-1", "20240401", "2024-02-30", "2024-04-01T00:00"})
        EXPECT_THROW(syncstart::save("Alpha", std::string(bad)), ValidationError) << bad;
    try {
        syncstart::save("Alpha", tomorrow);
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "The date cannot be after today");
    }
    EXPECT_EQ(syncstart::chosen("Alpha"), "2022-04-01");
    // A blank date removes the entry, and no date for an unknown company is accepted quietly.
    EXPECT_EQ(syncstart::save("Alpha", "   "), "");
    EXPECT_EQ(syncstart::save("Nobody", std::nullopt), "");
    EXPECT_EQ(syncstart::chosen("Alpha"), "");
    EXPECT_EQ(syncstart::load().begin().key(), "Beta ज");
}

TEST(SyncStart, UnreadableOrNonObjectFileReadsEmpty) {
    Folder f;
    // In turn: a parse failure, an array, a bare string, and an object whose value is not text.
    for (const char* text : {"not json", "[\"2024-04-01\"]", "\"x\"", "{\"Alpha\": null}"}) {
        util::write_atomic(syncstart::file(), text);
        EXPECT_EQ(syncstart::chosen("Alpha"), "") << text;
    }
}

TEST(SyncStart, EffectiveStart) {
    Folder f;
    syncstart::save("Alpha", "2023-04-01");
    using P = std::pair<std::string, bool>;
    // The flag is true where the result is later than the third argument. Alpha's chosen
    // 2023-04-01 beats 2019-04-01, but gives false when equal to it and yields to 2024-04-01. The
    // second argument counts for Beta, which has no choice, and the fourth stands in for an empty
    // third.
    EXPECT_EQ(syncstart::effective("Alpha", "", "2019-04-01", "2019-04-01"), P("2023-04-01", true));
    EXPECT_EQ(syncstart::effective("Alpha", "2025-04-01", "2023-04-01", "x"), P("2023-04-01", false));
    EXPECT_EQ(syncstart::effective("Alpha", "", "2024-04-01", "x"), P("2024-04-01", false));
    EXPECT_EQ(syncstart::effective("Beta", "2022-04-01", "2019-04-01", "x"), P("2022-04-01", true));
    EXPECT_EQ(syncstart::effective("Beta", "", "2019-04-01", "x"), P("2019-04-01", false));
    EXPECT_EQ(syncstart::effective("Beta", "", "", "2018-04-01"), P("2018-04-01", false));
    EXPECT_EQ(syncstart::effective("Alpha", "", "", ""), P("", false));
    EXPECT_EQ(syncstart::day_before("2024-03-01"), "2024-02-29");
    EXPECT_EQ(syncstart::day_before("2024-01-01"), "2023-12-31");
}

TEST(SyncStart, FinancialYearOptions) {
    using V = std::vector<std::pair<std::string, std::string>>;
    // Years run newest first from the one in progress and must begin after the first argument, so
    // 2019-04-01 itself is left out. For the same reason 2023-04-01 with today at 2024-03-31 gives
    // nothing.
    EXPECT_EQ(syncstart::fy_options("2019-04-01", 4, util::Date{year{2024}, month{6}, day{15}}),
              (V{{"2024-04-01", "2024-25"}, {"2023-04-01", "2023-24"}, {"2022-04-01", "2022-23"},
                 {"2021-04-01", "2021-22"}, {"2020-04-01", "2020-21"}}));
    EXPECT_EQ(syncstart::fy_options("2019-01-15", 4, util::Date{year{2019}, month{12}, day{1}}),
              (V{{"2019-04-01", "2019-20"}}));
    EXPECT_EQ(syncstart::fy_options("2023-04-01", 4, util::Date{year{2024}, month{3}, day{31}}), V{});
    EXPECT_EQ(syncstart::fy_options("2022-06-01", 1, util::Date{year{2024}, month{1}, day{1}}),
              (V{{"2024-01-01", "2024"}, {"2023-01-01", "2023"}}));
    // The second half of the label is the next year's last two digits, so 2099 is followed by 00.
    EXPECT_EQ(syncstart::fy_options("2098-04-01", 4, util::Date{year{2099}, month{4}, day{1}}),
              (V{{"2099-04-01", "2099-00"}}));
    EXPECT_EQ(syncstart::fy_options("", 4), V{});
}
