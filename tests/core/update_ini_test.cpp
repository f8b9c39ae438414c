#include <gtest/gtest.h>

#include <optional>

#include "core/config.hpp"
#include "core_fixture.hpp"
#include "util/errors.hpp"

namespace zandrel::testing {
namespace {

using config::IniValues;

// One call of the writer: the file before (nullopt: missing), the call, and
// the exact bytes of the file and of its backup afterwards (nullopt: none).
struct WriteCase {
    const char* name;
    std::optional<std::string> before;
    std::string section;
    IniValues values;
    std::string after;
    std::optional<std::string> bak;
};

TEST_F(CoreTest, UpdateIniWritesExactBytes) {
    const std::vector<WriteCase> cases = {
        {"missing file", std::nullopt, "sync", {{"interval_minutes", "15"}}, "\r\n[sync]\r\ninterval_minutes = 15\r\n",
         std::nullopt},
        {"mark and LF endings, one key rewritten", "\xEF\xBB\xBF[tally]\nhost = h\ncompany = Old\n\n[sync]\nx = 1\n",
         "tally", {{"company", "New"}}, "[tally]\r\nhost = h\r\ncompany = New\r\n\r\n[sync]\r\nx = 1\r\n",
         "[tally]\nhost = h\ncompany = Old\n\n[sync]\nx = 1\n"},
        {"percent doubled, line break to blank", "[a]\n", "a", {{"k", "50%"}, {"m", "x\ny\r\nz"}},
         "[a]\r\nk = 50%%\r\nm = x y  z\r\n", "[a]\n"},
        {"semicolon without blank kept", "[a]\nk = 1\n", "a", {{"k", "a;b"}}, "[a]\r\nk = a;b\r\n", "[a]\nk = 1\n"},
        {"empty and absent values", "[a]\nk = 1\n", "a", {{"k", ""}, {"n", std::nullopt}}, "[a]\r\nk = \r\nn = \r\n",
         "[a]\nk = 1\n"},
        {"indented capital key with comment", "[a]\n   KEY=old ; note\n", "a", {{"key", "new"}}, "[a]\r\nKEY = new\r\n",
         "[a]\n   KEY=old ; note\n"},
        {"two lines of a key: the one read is rewritten, the earlier goes", "[a]\nk = 1\nk = 2\n", "a", {{"k", "3"}},
         "[a]\r\nk = 3\r\n", "[a]\nk = 1\nk = 2\n"},
        {"continuation lines go with their key", "[a]\nk = 1\n  more\n\n  again\n# c\nz = 1\n", "a", {{"k", "2"}},
         "[a]\r\nk = 2\r\n# c\r\nz = 1\r\n", "[a]\nk = 1\n  more\n\n  again\n# c\nz = 1\n"},
        {"a colon key is the key the reader takes: rewritten; a commented one stays", "[a]\nk: 1\n;k = 2\n", "a",
         {{"k", "3"}}, "[a]\r\nk = 3\r\n;k = 2\r\n", "[a]\nk: 1\n;k = 2\n"},
        {"added after last comment, before blank", "[a]\nx = 1\n# end\n\n[b]\n", "a", {{"y", "2"}},
         "[a]\r\nx = 1\r\n# end\r\ny = 2\r\n\r\n[b]\r\n", "[a]\nx = 1\n# end\n\n[b]\n"},
        {"header is the last line", "[b]\nz = 1\n[a]", "a", {{"y", "2"}}, "[b]\r\nz = 1\r\n[a]\r\ny = 2",
         "[b]\nz = 1\n[a]"},
        {"section twice: the later copy edited, the earlier line gone", "[a]\nx = 1\nw = 0\n[b]\n[a]\nx = 2\n", "a",
         {{"x", "9"}, {"y", "8"}}, "[a]\r\nw = 0\r\n[b]\r\n[a]\r\nx = 9\r\ny = 8\r\n",
         "[a]\nx = 1\nw = 0\n[b]\n[a]\nx = 2\n"},
        {"header found in capitals and with blanks", "  [A]  \nx = 1\n", "a", {{"x", "2"}}, "  [A]  \r\nx = 2\r\n",
         "  [A]  \nx = 1\n"},
        {"blank inside brackets: section appended", "[ a ]\nx = 1\n\n\n", "a", {{"x", "2"}},
         "[ a ]\r\nx = 1\r\n\r\n[a]\r\nx = 2\r\n", "[ a ]\nx = 1\n\n\n"},
        {"empty values, existing section", "[a]\r\nx = 1", "a", {}, "[a]\r\nx = 1", "[a]\nx = 1"},
        {"empty values, missing section", "[b]\n", "a", {}, "[b]\r\n\r\n[a]\r\n", "[b]\n"},
        {"capital key never matches", "[a]\nkey = 1\n", "a", {{"Key", "2"}}, "[a]\r\nkey = 1\r\nKey = 2\r\n",
         "[a]\nkey = 1\n"},
        {"CR line ends", "[a]\rx = 1\r", "a", {{"x", "2"}}, "[a]\r\nx = 2\r\n", "[a]\nx = 1\n"},
        {"body of blank lines", "[a]\n\n\n[b]\n", "a", {{"x", "1"}}, "[a]\r\nx = 1\r\n\r\n\r\n[b]\r\n", "[a]\n\n\n[b]\n"},
        {"value trimmed", "[a]\n", "a", {{"x", "  v \t"}}, "[a]\r\nx = v\r\n", "[a]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "config.ini");
        std::filesystem::remove(dir / "config.ini.bak");
        if (c.before) dir.write("config.ini", *c.before);
        config::update_ini(dir / "config.ini", c.section, c.values);
        EXPECT_EQ(dir.read("config.ini"), c.after);
        if (c.bak)
            EXPECT_EQ(dir.read("config.ini.bak"), *c.bak);
        else
            EXPECT_FALSE(std::filesystem::exists(dir / "config.ini.bak"));
        EXPECT_FALSE(std::filesystem::exists(dir / "config.ini.tmp"));
    }
}

TEST_F(CoreTest, UpdateIniRefusesACommentInAValue) {
    const std::string before = "[a]\nx = 1\n";
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"x", "a ;b"}, {"x", "a\t;b"}, {"x", ";b"}, {"x", "  ;b"}, {"x", "a\n;b"}};
    for (const auto& [key, value] : refused) {
        SCOPED_TRACE(value);
        dir.write("config.ini", before);
        std::filesystem::remove(dir / "config.ini.bak");
        try {
            config::update_ini(dir / "config.ini", "a", {{"ok", "fine"}, {key, value}});
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "'x' cannot contain ' ;' (config.ini would read it as a comment)");
        }
        EXPECT_EQ(dir.read("config.ini"), before);
        EXPECT_FALSE(std::filesystem::exists(dir / "config.ini.bak"));
    }
}

TEST_F(CoreTest, UpdateIniRefusesBadTextAndKeepsTheFile) {
    dir.write("config.ini", "[a]\nx = \xff\n");
    EXPECT_THROW(config::update_ini(dir / "config.ini", "a", {{"x", "1"}}), config::IniError);
    EXPECT_EQ(dir.read("config.ini"), "[a]\nx = \xff\n");
}

TEST_F(CoreTest, UpdateIniLeavesTheFileWhenItCannotWrite) {
    dir.write("config.ini", "[a]\nx = 1\n");
    std::filesystem::create_directory(dir / "config.ini.tmp");  // the temporary name is taken
    EXPECT_THROW(config::update_ini(dir / "config.ini", "a", {{"x", "2"}}), std::system_error);
    EXPECT_EQ(dir.read("config.ini"), "[a]\nx = 1\n");
}

TEST_F(CoreTest, WrittenValuesReadBackUnchanged) {
    config::update_ini(dir / "config.ini", "backup", {{"folder", "D:\\100% safe;copy"}});
    config::update_ini(dir / "config.ini", "tally", {{"company", "A & B, C"}});
    config::Config cfg = load_existing();
    EXPECT_EQ(cfg.backup_folder.get(), "D:\\100% safe;copy");
    EXPECT_EQ(cfg.companies.get(), (std::vector<std::string>{"A & B", "C"}));

    // A saved setting takes effect though the file repeats the key and the
    // section (the reader takes the last of each).
    dir.write("config.ini", "[tally]\nport = 9001\nport = 9002\n[sync]\n[tally]\nport = 9003\n   9004\n[ai]\n");
    config::update_ini(dir / "config.ini", "tally", {{"port", "9100"}});
    EXPECT_EQ(load_existing().tally_port.get(), 9100);
    EXPECT_EQ(dir.read("config.ini").find("900"), std::string::npos);
}

}  // namespace
}  // namespace zandrel::testing

namespace zandrel::testing {
namespace {

TEST_F(CoreTest, BackupIsNoMoreReadableThanTheFile) {
    namespace fs = std::filesystem;
    dir.write("config.ini", "[a]\nx = 1\n");
    dir.write("config.ini.bak", "older");
    fs::permissions(dir / "config.ini.bak", fs::perms::all);
    fs::permissions(dir / "config.ini", fs::perms::owner_read | fs::perms::owner_write);
    config::update_ini(dir / "config.ini", "a", {{"x", "2"}});
    EXPECT_EQ(fs::status(dir / "config.ini").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(dir / "config.ini.bak").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// config.ini comes to hold protected secrets: once the program writes it,
// it and its backup are the user's alone, whatever the file was before.
TEST_F(CoreTest, ConfigWrittenByTheProgramIsTheUsersAlone) {
    namespace fs = std::filesystem;
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    for (auto before : {fs::perms(0644), fs::perms(0666), fs::perms(0600)}) {
        dir.write("config.ini", "[a]\nx = 1\n");
        fs::remove(dir / "config.ini.bak");
        fs::permissions(dir / "config.ini", before);
        config::update_ini(dir / "config.ini", "a", {{"x", "2"}});
        EXPECT_EQ(fs::status(dir / "config.ini").permissions(), owner) << static_cast<int>(before);
        EXPECT_EQ(fs::status(dir / "config.ini.bak").permissions(), owner) << static_cast<int>(before);
    }
}

}  // namespace
}  // namespace zandrel::testing

namespace zandrel::testing {
namespace {

TEST_F(CoreTest, SectionsInOtherLetterCaseAreOneForTheWriterAndTheReader) {
    // A save into a hand-written [Sync] is read back by the next start.
    config::Config cfg = load("[Sync]\ninterval_minutes = 5\n; keep\n");
    EXPECT_EQ(cfg.sync_interval.get(), 5);
    config::update_ini(dir / "config.ini", "sync", {{"interval_minutes", "20"}});
    EXPECT_EQ(dir.read("config.ini"), "[Sync]\r\ninterval_minutes = 20\r\n; keep\r\n");
    EXPECT_EQ(load_existing().sync_interval.get(), 20);
}

TEST_F(CoreTest, OneKeyWriterEditsInPlaceWithoutABackup) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"key rewritten", "; mine\n[tally]\nhost = old ; note\nport = 9000\n",
         "; mine\r\n[tally]\r\nhost = 10.0.0.5\r\nport = 9000\r\n"},
        {"key added after the last line of its section", "[tally]\nport = 9000\n\n[ai]\nmodel = m\n",
         "[tally]\r\nport = 9000\r\nhost = 10.0.0.5\r\n\r\n[ai]\r\nmodel = m\r\n"},
        {"section added", "[ai]\nmodel = m", "[ai]\r\nmodel = m\r\n\r\n[tally]\r\nhost = 10.0.0.5\r\n"},
        {"header in capitals", "[TALLY]\nhost = x\n", "[TALLY]\r\nhost = 10.0.0.5\r\n"},
    };
    for (const auto& c : cases) {
        dir.write("config.ini", c.before);
        std::filesystem::remove(dir / "config.ini.bak");
        config::set_cfg(dir / "config.ini", "tally", "host", "10.0.0.5");
        EXPECT_EQ(dir.read("config.ini"), c.after) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir / "config.ini.bak")) << c.what;
        EXPECT_EQ(load_existing().tally_host.get(), "10.0.0.5") << c.what;
    }
    std::filesystem::remove(dir / "config.ini");
    EXPECT_THROW(config::set_cfg(dir / "config.ini", "tally", "host", "x"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.ini"));
}

}  // namespace
}  // namespace zandrel::testing
