#include "core/companies.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core_fixture.hpp"
#include "support/tempdir.hpp"

namespace zandrel {
namespace {

using Names = std::vector<std::string>;

TEST(RemovedCompanies, ListFileIsReadTolerantly) {
    struct Case {
        const char* what;
        std::string content;  // "<none>": no file at all
        Names expected;
    };
    const std::vector<Case> cases = {
        {"missing file", "<none>", {}},
        {"empty array", "[]", {}},
        {"file order kept, names as written", "[\n \"Beta Ltd\",\n \"alpha\"\n]", {"Beta Ltd", "alpha"}},
        {"non-ASCII kept", "[\"Śrī Traders\", \"\\u00c9clair\"]", {"Śrī Traders", "Éclair"}},
        {"object", "{\"a\": 1}", {}},
        {"single string", "\"Alpha\"", {}},
        {"number", "5", {}},
        {"truncated JSON", "[\"Alpha\",", {}},
        {"empty file", "", {}},
        {"invalid UTF-8", "[\"Al\xff" "pha\"]", {}},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        if (c.content != "<none>") dir.write("companies_removed.json", c.content);
        EXPECT_EQ(companies::removed(dir.path()), c.expected) << c.what;
    }
}

TEST(RemovedCompanies, UnreadableListIsEmpty) {
    testing::TempDir dir;
    // A folder where the file should be cannot be read as a file.
    std::filesystem::create_directory(dir / "companies_removed.json");
    EXPECT_TRUE(companies::removed(dir.path()).empty());
    EXPECT_FALSE(companies::is_removed("Alpha", dir.path()));
}

TEST(RemovedCompanies, NameComparison) {
    const Names list = {"ABC Traders", "  Padded  ", "ÉCLAIR Foods"};
    struct Case {
        std::string name;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"ABC Traders", true},
        {"abc traders", true},      // case-insensitive
        {"  abc TRADERS \t", true}, // the asked name is trimmed
        {"ABC  Traders", false},    // inner blanks count
        {"ABC Trader", false},
        {"éclair foods", true},     // Unicode lower case
        {"Padded", false},          // entries are not trimmed
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(companies::is_removed(c.name, list), c.expected) << c.name;
    EXPECT_FALSE(companies::is_removed("", Names{}));
}

TEST(RemovedCompanies, EveryCallReadsTheFileAfresh) {
    testing::TempDir dir;
    EXPECT_FALSE(companies::is_removed("Alpha", dir.path()));
    dir.write("companies_removed.json", "[\n \"alpha\"\n]");
    EXPECT_TRUE(companies::is_removed("Alpha", dir.path()));
    dir.write("companies_removed.json", "[]");
    EXPECT_FALSE(companies::is_removed("Alpha", dir.path()));
}

class RemovedCompaniesDefault : public testing::CoreTest {};

TEST_F(RemovedCompaniesDefault, ListLivesInTheDataFolder) {
    EXPECT_EQ(companies::list_file(), config::data_dir() / "companies_removed.json");
    EXPECT_TRUE(companies::removed().empty());
    std::filesystem::create_directories(config::data_dir());
    std::ofstream(companies::list_file(), std::ios::binary) << "[\"Gamma\"]";
    EXPECT_EQ(companies::removed(), Names{"Gamma"});
    EXPECT_TRUE(companies::is_removed("gamma"));
}

}  // namespace
}  // namespace zandrel
