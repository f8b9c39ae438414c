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
        {"missing file", std::nullopt, "sync", {{"interval_minutes", "15"}}, "\n[sync]\ninterval_minutes = 15\n",
         std::nullopt},
        {"mark and LF endings, one key rewritten", "\xEF\xBB\xBF[tally]\nhost = h\ncompany = Old\n\n[sync]\nx = 1\n",
         "tally", {{"company", "New"}}, "[tally]\nhost = h\ncompany = New\n\n[sync]\nx = 1\n",
         "[tally]\nhost = h\ncompany = Old\n\n[sync]\nx = 1\n"},
        {"percent doubled, line break to blank", "[a]\n", "a", {{"k", "50%"}, {"m", "x\ny\r\nz"}},
         "[a]\nk = 50%%\nm = x y  z\n", "[a]\n"},
        {"semicolon without blank kept", "[a]\nk = 1\n", "a", {{"k", "a;b"}}, "[a]\nk = a;b\n", "[a]\nk = 1\n"},
        {"empty and absent values", "[a]\nk = 1\n", "a", {{"k", ""}, {"n", std::nullopt}}, "[a]\nk = \nn = \n",
         "[a]\nk = 1\n"},
        // The indentation stays: the lines below were read against it.
        {"indented capital key with comment", "[a]\n   KEY=old ; note\n", "a", {{"key", "new"}}, "[a]\n   KEY = new\n",
         "[a]\n   KEY=old ; note\n"},
        {"indented keys stay apart", "[a]\n  k = 1\n  m = 2\n", "a", {{"k", "3"}}, "[a]\n  k = 3\n  m = 2\n",
         "[a]\n  k = 1\n  m = 2\n"},
        {"two lines of a key: the one read is rewritten, the earlier goes", "[a]\nk = 1\nk = 2\n", "a", {{"k", "3"}},
         "[a]\nk = 3\n", "[a]\nk = 1\nk = 2\n"},
        {"continuation lines go with their key", "[a]\nk = 1\n  more\n\n  again\n# c\nz = 1\n", "a", {{"k", "2"}},
         "[a]\nk = 2\n# c\nz = 1\n", "[a]\nk = 1\n  more\n\n  again\n# c\nz = 1\n"},
        // An indented heading under a key continues its value: the key below
        // it is still the section's.
        {"an indented heading is part of a value", "[a]\nm = 1\n  [b]\nk = 1\n", "a", {{"k", "2"}, {"n", "3"}},
         "[a]\nm = 1\n  [b]\nk = 2\nn = 3\n", "[a]\nm = 1\n  [b]\nk = 1\n"},
        {"a key added before an indented heading takes its indentation", "[a]\n    m = 1\n  [b]\nk = 1\n", "a",
         {{"n", "3"}}, "[a]\n    m = 1\n  n = 3\n  [b]\nk = 1\n", "[a]\n    m = 1\n  [b]\nk = 1\n"},
        {"a colon key is the key the reader takes: rewritten; a commented one stays", "[a]\nk: 1\n;k = 2\n", "a",
         {{"k", "3"}}, "[a]\nk = 3\n;k = 2\n", "[a]\nk: 1\n;k = 2\n"},
        {"added after last comment, before blank", "[a]\nx = 1\n# end\n\n[b]\n", "a", {{"y", "2"}},
         "[a]\nx = 1\n# end\ny = 2\n\n[b]\n", "[a]\nx = 1\n# end\n\n[b]\n"},
        {"header is the last line", "[b]\nz = 1\n[a]", "a", {{"y", "2"}}, "[b]\nz = 1\n[a]\ny = 2", "[b]\nz = 1\n[a]"},
        {"section twice: the later copy edited, the earlier line gone", "[a]\nx = 1\nw = 0\n[b]\n[a]\nx = 2\n", "a",
         {{"x", "9"}, {"y", "8"}}, "[a]\nw = 0\n[b]\n[a]\nx = 9\ny = 8\n", "[a]\nx = 1\nw = 0\n[b]\n[a]\nx = 2\n"},
        {"header found in capitals and with blanks", "  [A]  \nx = 1\n", "a", {{"x", "2"}}, "  [A]  \nx = 2\n",
         "  [A]  \nx = 1\n"},
        {"blank inside brackets: section appended", "[ a ]\nx = 1\n\n\n", "a", {{"x", "2"}},
         "[ a ]\nx = 1\n\n[a]\nx = 2\n", "[ a ]\nx = 1\n\n\n"},
        {"empty values, existing section", "[a]\r\nx = 1", "a", {}, "[a]\r\nx = 1", "[a]\nx = 1"},
        {"empty values, missing section", "[b]\n", "a", {}, "[b]\n\n[a]\n", "[b]\n"},
        {"capital key never matches", "[a]\nkey = 1\n", "a", {{"Key", "2"}}, "[a]\nkey = 1\nKey = 2\n", "[a]\nkey = 1\n"},
        {"body of blank lines", "[a]\n\n\n[b]\n", "a", {{"x", "1"}}, "[a]\nx = 1\n\n\n[b]\n", "[a]\n\n\n[b]\n"},
        {"value trimmed", "[a]\n", "a", {{"x", "  v \t"}}, "[a]\nx = v\n", "[a]\n"},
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

// Each line keeps the end it was typed with (CR LF only where the system
// writes text so); a new line takes the end of the line above it.
TEST_F(CoreTest, UpdateIniKeepsTheLineEndsOfTheFile) {
    const std::vector<WriteCase> cases = {
        {"LF", "[a]\nx = 1\n\n[b]\nz = 1\n", "a", {{"x", "2"}, {"y", "3"}}, "[a]\nx = 2\ny = 3\n\n[b]\nz = 1\n",
         "[a]\nx = 1\n\n[b]\nz = 1\n"},
        {"CR LF", "[a]\r\nx = 1\r\n\r\n[b]\r\nz = 1\r\n", "a", {{"x", "2"}, {"y", "3"}},
         "[a]\r\nx = 2\r\ny = 3\r\n\r\n[b]\r\nz = 1\r\n", "[a]\nx = 1\n\n[b]\nz = 1\n"},
        {"CR LF, section added", "[b]\r\nz = 1\r\n", "a", {{"k", "v"}}, "[b]\r\nz = 1\r\n\r\n[a]\r\nk = v\r\n",
         "[b]\nz = 1\n"},
        {"mixed", "[a]\r\nx = 1\ny = 2\r\n[b]\nz = 1\n", "a", {{"x", "5"}, {"w", "0"}},
         "[a]\r\nx = 5\ny = 2\r\nw = 0\r\n[b]\nz = 1\n", "[a]\nx = 1\ny = 2\n[b]\nz = 1\n"},
        {"mixed, continuation dropped", "[a]\nx = 1\r\n  more\ny = 2\r\n", "a", {{"x", "5"}},
         "[a]\nx = 5\r\ny = 2\r\n", "[a]\nx = 1\n  more\ny = 2\n"},
        {"mark and CR LF", "\xEF\xBB\xBF[a]\r\nx = 1\r\n", "a", {{"x", "2"}}, "[a]\r\nx = 2\r\n", "[a]\nx = 1\n"},
        {"mark, no final line break", "\xEF\xBB\xBF[a]\nx = 1", "a", {{"x", "2"}}, "[a]\nx = 2", "[a]\nx = 1"},
        {"no final line break, key added", "[a]\r\nx = 1", "a", {{"y", "2"}}, "[a]\r\nx = 1\r\ny = 2", "[a]\nx = 1"},
        {"no final line break, section added", "[b]\nz = 1", "a", {{"k", "v"}}, "[b]\nz = 1\n\n[a]\nk = v\n",
         "[b]\nz = 1"},
        {"lone CR", "[a]\rx = 1\r", "a", {{"x", "2"}}, "[a]\rx = 2\r", "[a]\nx = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "config.ini.bak");
        dir.write("config.ini", *c.before);
        config::update_ini(dir / "config.ini", c.section, c.values);
        EXPECT_EQ(dir.read("config.ini"), c.after);
        EXPECT_EQ(dir.read("config.ini.bak"), *c.bak);
    }
    // Where the system's text files end their lines with CR LF, every line
    // does.
    std::string text = "[a]\nx = 1\r\n";
    EXPECT_EQ(config::detail::joined_text(text, config::detail::edit_ini(config::decode_text(text), "a", {{"y", "2"}}), true),
              "[a]\r\nx = 1\r\ny = 2\r\n");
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
    EXPECT_EQ(dir.read("config.ini"), "[Sync]\ninterval_minutes = 20\n; keep\n");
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
         "; mine\n[tally]\nhost = 10.0.0.5\nport = 9000\n"},
        {"key added after the last line of its section", "[tally]\r\nport = 9000\r\n\r\n[ai]\r\nmodel = m\r\n",
         "[tally]\r\nport = 9000\r\nhost = 10.0.0.5\r\n\r\n[ai]\r\nmodel = m\r\n"},
        {"section added, the file ends with a line break", "[ai]\nmodel = m", "[ai]\nmodel = m\n\n[tally]\nhost = 10.0.0.5\n"},
        {"header in capitals, no final line break", "[TALLY]\r\nhost = x", "[TALLY]\r\nhost = 10.0.0.5\r\n"},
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
