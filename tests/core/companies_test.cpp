#include "core/companies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "util/errors.hpp"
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


// Removing and adding back over a program folder of the test's own: the
// company's copy is three files of the data folder, the change watch and the
// sync request are recorded.
class RemoveAddBack : public testing::CoreTest {
protected:
    std::timed_mutex sync_lock;
    std::vector<std::string> forgotten;
    int syncs_asked = 0;

    companies::Env env(config::Config& cfg) {
        return companies::Env{
            .cfg = cfg,
            .sync_lock = sync_lock,
            .data_dir = dir.path(),
            .copy_files = [this](const std::string& n) {
                return std::vector<std::filesystem::path>{dir / (n + ".db"), dir / (n + ".db-wal"), dir / (n + ".db-shm")};
            },
            .settle_copy = nullptr,
            .forget_watch = [this](const std::string& n) { forgotten.push_back(n); },
            .sync_soon = [this] { ++syncs_asked; },
            .sync_wait = std::chrono::milliseconds(300),
        };
    }
    std::string list() { return dir.read("companies_removed.json"); }
};

TEST_F(RemoveAddBack, RemoveDeletesTheCopyAndListsTheNameOnce) {
    config::Config cfg = load("; books\n[tally]\ncompany = Alpha Ltd, Beta\nport = 9000\n");
    dir.write("Alpha Ltd.db", "x");
    dir.write("Alpha Ltd.db-wal", "x");
    dir.write("companies_removed.json", "[\n \"ALPHA LTD\",\n \"Gamma\"\n]");
    auto e = env(cfg);
    Json r = companies::remove(e, "  Alpha Ltd ");
    EXPECT_EQ(r, (Json{{"ok", true},
                       {"message", "Removed \u2713 Alpha Ltd \u2013 its data on this PC is deleted and it will not sync. "
                                   "Nothing changed in Tally."}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "Alpha Ltd.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Alpha Ltd.db-wal"));
    // The older entry in another letter case gives way to the new one, at the end.
    EXPECT_EQ(list(), "[\n \"Gamma\",\n \"Alpha Ltd\"\n]");
    EXPECT_EQ(cfg.companies.get(), Names{"Beta"});
    EXPECT_EQ(dir.read("config.ini"), "; books\n[tally]\ncompany = Beta\nport = 9000\n");
    EXPECT_EQ(forgotten, Names{"Alpha Ltd"});
    EXPECT_TRUE(companies::is_removed("Alpha Ltd", dir.path()));

    // The only configured company removed: every open company is read from then on.
    EXPECT_EQ(companies::remove(e, "Beta")["ok"], true);
    EXPECT_EQ(dir.read("config.ini"), "; books\n[tally]\ncompany = \nport = 9000\n");
    // A name nothing knows is still listed, and the list keeps non-ASCII as written.
    EXPECT_EQ(companies::remove(e, "Śrī Traders")["ok"], true);
    EXPECT_EQ(list(), "[\n \"Gamma\",\n \"Alpha Ltd\",\n \"Beta\",\n \"Śrī Traders\"\n]");
}

TEST_F(RemoveAddBack, RefusalsChangeNothing) {
    config::Config cfg = load("[tally]\ncompany = Alpha\n");
    auto e = env(cfg);
    struct Case {
        const char* what;
        std::string list;  // "": no list file
        bool remove;
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty name", "", true, "   ", "Choose the company"},
        {"add back without a list", "", false, "Alpha", "That company is not in the removed list"},
        {"add back of a name not listed", "[\"Beta\"]", false, "Gamma", "That company is not in the removed list"},
        // config.ini would read "Pai, Sons" back as two companies.
        {"comma into a configured list", "[\"Pai, Sons\"]", false, "Pai, Sons",
         "A company name with a comma cannot be added to the companies chosen in config.ini - empty the company "
         "list there (every company open in Tally is then read) and try again"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "companies_removed.json");
        if (!c.list.empty()) dir.write("companies_removed.json", c.list);
        std::string before_ini = dir.read("config.ini");
        try {
            c.remove ? companies::remove(e, c.name) : companies::add_back(e, c.name);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ValidationError& err) {
            EXPECT_EQ(std::string(err.what()), c.error) << c.what;
        }
        EXPECT_EQ(dir.read("config.ini"), before_ini) << c.what;
        EXPECT_EQ(std::filesystem::exists(dir / "companies_removed.json"), !c.list.empty()) << c.what;
        if (!c.list.empty()) {
            EXPECT_EQ(list(), c.list) << c.what;
        }
    }
    EXPECT_EQ(syncs_asked, 0);
    EXPECT_EQ(cfg.companies.get(), Names{"Alpha"});
}

TEST_F(RemoveAddBack, AddBackJoinsOnlyANonEmptyConfiguredListThatLacksIt) {
    struct Case {
        const char* what;
        std::string company_line;  // the configured list
        std::string name;
        std::string config_after;
    };
    const std::vector<Case> cases = {
        {"empty list stays empty", "company = \n", "Beta", "[tally]\ncompany = \n"},
        {"holds it in another case", "company = BETA\n", "beta", "[tally]\ncompany = BETA\n"},
        {"other names: appended", "company = Alpha\n", "Beta", "[tally]\ncompany = Alpha, Beta\n"},
        {"comma into an empty list is fine", "company = \n", "Pai, Sons", "[tally]\ncompany = \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config::Config cfg = load("[tally]\n" + c.company_line);
        dir.write("companies_removed.json", "[\n \"" + c.name + "\",\n \"Zeta\"\n]");
        syncs_asked = 0;
        auto e = env(cfg);
        Json r = companies::add_back(e, " " + c.name + " ");
        EXPECT_EQ(r["message"], "Added back \u2713 " + c.name + " \u2013 keep it open in Tally; its data is being read now");
        EXPECT_EQ(list(), "[\n \"Zeta\"\n]");
        EXPECT_EQ(dir.read("config.ini"), c.config_after);
        EXPECT_EQ(syncs_asked, 1);
    }
}

TEST_F(RemoveAddBack, RemoveWaitsForARunningSyncOrGivesUp) {
    config::Config cfg = load("[tally]\ncompany = \n");
    auto e = env(cfg);
    // A sync that outlasts the wait: refused, nothing listed.
    {
        std::unique_lock<std::timed_mutex> running(sync_lock);
        try {
            companies::remove(e, "Alpha");
            ADD_FAILURE() << "removed while a sync held the lock";
        } catch (const ValidationError& err) {
            EXPECT_EQ(std::string(err.what()), "A sync is running - try again in a minute");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "companies_removed.json"));
    // A sync that ends within the wait: the removal goes ahead after it.
    std::atomic<bool> held{false}, ended{false};
    std::thread sync([&] {
        std::lock_guard<std::timed_mutex> g(sync_lock);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ended = true;
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(companies::remove(e, "Alpha")["ok"], true);
    EXPECT_TRUE(ended);
    sync.join();
    EXPECT_EQ(list(), "[\n \"Alpha\"\n]");
}

}  // namespace
}  // namespace zandrel
