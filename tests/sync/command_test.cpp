// The "sync" command word against the Tally simulator.
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "sync/commands.hpp"
#include "util/json.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;

TEST(SyncCommand, PrintsTheEngineLinesThenTheResultAsJson) {
    TempDir t;
    auto books = fakes::make_demo_books({.seed = 3, .vouchers = 60, .companies = 1, .first_year = 2023, .years = 2});
    fakes::TallySimulator sim{books};
    // The simulator picks its port at run time, so the config is written only after it is up.
    t.write("config.ini", "[tally]\nport = " + std::to_string(sim.port()) + "\nhost = 127.0.0.1\n");
    config::Config cfg(t / "config.ini");
    store::set_data_dir(t.path());
    const std::string name = books.companies[0].name;

    // Both runs use the same data folder, so the voucher count after the loop also shows that the
    // second run neither doubled nor lost a row.
    for (bool full : {false, true}) {
        std::ostringstream out;
        EXPECT_EQ(sync::sync_command(cfg, full, out), 0);
        std::string text = out.str();
        // Any engine lines come first, each a "[sync] " line; the result last.
        size_t start = text.rfind("{\n", 0) == 0 ? 0 : text.find("\n{\n");
        ASSERT_NE(start, std::string::npos) << text;
        if (start) ++start;
        std::istringstream lines(text.substr(0, start));
        for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.rfind("[sync] ", 0), 0u) << l;
        Json result = Json::parse(text.substr(start));
        // Dumping the parsed result again must give the same bytes, which fixes the indent and the
        // single newline at the end and rules out text after it.
        EXPECT_EQ(text.substr(start), util::dump(result, util::kIndent2) + "\n");
        // The default is the failing value, so a result without "ok" fails the test too; the
        // failure test below uses true for the same reason.
        EXPECT_TRUE(result.value("ok", false)) << text;
        // The company's name stands as it is, never \u-escaped.
        EXPECT_NE(text.find(name), std::string::npos);
    }
    store::Db db = store::connect(name, true);
    EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM vouchers")),
              static_cast<std::int64_t>(books.companies[0].vouchers.size()));
    store::set_data_dir({});
}

TEST(SyncCommand, AFailedSyncEndsWithStatusOne) {
    // A scheduler sees the failure by the exit status; the text stays as it is.
    TempDir t;
    auto books = fakes::make_demo_books({.seed = 3, .vouchers = 20, .companies = 1, .first_year = 2023, .years = 1});
    fakes::TallySimulator sim{books};
    fakes::Behaviour b;
    b.mode = fakes::Mode::Refuse;
    sim.set_behaviour(b);
    t.write("config.ini", "[tally]\nport = " + std::to_string(sim.port()) + "\nhost = 127.0.0.1\n");
    config::Config cfg(t / "config.ini");
    store::set_data_dir(t.path());
    std::ostringstream out;
    EXPECT_EQ(sync::sync_command(cfg, false, out), 1);
    std::string text = out.str();
    // Nested objects are indented or follow their key, so only the outer brace stands alone on a
    // line. With no lines before it the search gives npos and the text is parsed from 0.
    Json result = Json::parse(text.substr(text.rfind("\n{\n") == std::string::npos ? 0 : text.rfind("\n{\n") + 1));
    EXPECT_FALSE(result.value("ok", true)) << text;
    store::set_data_dir({});
}

TEST(SyncCommand, OneCompanyThatFailsEndsWithStatusOneAndIsNamed) {
    // Two companies; the copy of the second is not a database, so it fails
    // while the first syncs.
    TempDir t;
    auto books = fakes::make_demo_books({.seed = 3, .vouchers = 20, .companies = 2, .first_year = 2023, .years = 1});
    fakes::TallySimulator sim{books};
    t.write("config.ini", "[tally]\nport = " + std::to_string(sim.port()) + "\nhost = 127.0.0.1\n");
    config::Config cfg(t / "config.ini");
    store::set_data_dir(t.path());
    const std::string good = books.companies[0].name, bad = books.companies[1].name;
    // Put in place before the sync runs, so the second company's database file already exists with
    // content that SQLite cannot open as a database.
    t.write(store::db_path(bad).filename().string(), std::string(4096, 'x'));
    std::ostringstream out;
    EXPECT_EQ(sync::sync_command(cfg, false, out), 1);
    const std::string text = out.str();
    const auto error_at = text.find("[sync] ERROR: ");
    ASSERT_NE(error_at, std::string::npos) << text;
    // Only the error line itself is searched, up to its newline, so the name appearing elsewhere
    // in the output does not count.
    EXPECT_NE(text.substr(error_at, text.find('\n', error_at) - error_at).find(bad), std::string::npos) << text;
    // The first company must hold all its vouchers although the command as a whole reported
    // failure.
    store::Db db = store::connect(good, true);
    EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM vouchers")),
              static_cast<std::int64_t>(books.companies[0].vouchers.size()));
    store::set_data_dir({});
}
