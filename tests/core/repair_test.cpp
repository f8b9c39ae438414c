#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core_fixture.hpp"

namespace zandrel::testing {
namespace {

std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const std::string kOkLine = "  OK config.ini: a missing line break was fixed (old file kept as config.ini.bak)";

TEST_F(CoreTest, GluedHeaderIsMendedAtLoad) {
    const std::string before = "[tally]\ncompany = Alpha Traders[sync]\ninterval_minutes = 5\n";
    config::Config cfg = load(before);
    EXPECT_TRUE(cfg.repaired);
    EXPECT_EQ(lines, std::vector<std::string>{kOkLine});
    EXPECT_EQ(cfg.companies.get(), std::vector<std::string>{"Alpha Traders"});
    EXPECT_EQ(cfg.sync_interval.get(), 5);
    EXPECT_EQ(dir.read("config.ini"), "[tally]\r\ncompany = Alpha Traders\r\n\r\n[sync]\r\ninterval_minutes = 5\r\n");
    EXPECT_EQ(dir.read("config.ini.bak"), before);
    // The next start finds nothing to mend.
    config::Config again = load_existing();
    EXPECT_FALSE(again.repaired);
    EXPECT_TRUE(lines.empty());
}

// Lines before and after one repair pass (after: nullopt = left alone).
struct RepairCase {
    const char* name;
    std::string line;
    std::optional<std::string> mended;
};

TEST_F(CoreTest, WhichLinesAreMended) {
    const std::vector<RepairCase> cases = {
        {"blanks around the header", "host = x   [tally]   ", "host = x\n\n[tally]"},
        {"hash comment is examined", "# old [sync]", "# old\n\n[sync]"},
        {"indented line", "  a = 1[ai]", "  a = 1\n\n[ai]"},
        {"every program section", "a = 1[daily_report]", "a = 1\n\n[daily_report]"},
        {"DEFAULT", "a = 1[DEFAULT]", "a = 1\n\n[DEFAULT]"},
        {"semicolon comment", "; old [sync]", std::nullopt},
        {"line starting with a header", "[tally][sync]", std::nullopt},
        {"one character before", "a[sync]", std::nullopt},
        {"comment after the header", "x = 1 [sync] ; note", std::nullopt},
        {"digit in the name", "x = 1[sync2]", std::nullopt},
        {"hyphen in the name", "x = 1[my-section]", std::nullopt},
        {"a value ending in a bracketed word", "name = Alpha [Main]", std::nullopt},
        {"other letter case is another section", "name = Alpha [Sync]", std::nullopt},
        {"last bracket is not a section", "x = [sync][b]", std::nullopt},
        {"text after the header", "[sync]interval_minutes = 5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "config.ini.bak");
        std::string text = "[x]\n" + c.line + "\n";
        dir.write("config.ini", text);
        std::vector<std::string> out;
        bool r = config::repair(dir / "config.ini", [&](const std::string& l) { out.push_back(l); });
        EXPECT_EQ(r, c.mended.has_value());
        if (c.mended) {
            EXPECT_EQ(dir.read("config.ini"), "[x]\r\n" + crlf(*c.mended) + "\r\n");
            EXPECT_EQ(out, std::vector<std::string>{kOkLine});
        } else {
            EXPECT_EQ(dir.read("config.ini"), text);
            EXPECT_TRUE(out.empty());
            EXPECT_FALSE(std::filesystem::exists(dir / "config.ini.bak"));
        }
    }
}

TEST_F(CoreTest, SeveralHeadersOnePassOneLine) {
    dir.write("config.ini", "\xEF\xBB\xBF[tally]\r\nhost = h[sync]\r\nx = 1 [ai]\r\n");
    std::vector<std::string> out;
    EXPECT_TRUE(config::repair(dir / "config.ini", [&](const std::string& l) { out.push_back(l); }));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(dir.read("config.ini"), "[tally]\r\nhost = h\r\n\r\n[sync]\r\nx = 1\r\n\r\n[ai]\r\n");
    // The backup is the text as read: no mark, LF line breaks.
    EXPECT_EQ(dir.read("config.ini.bak"), "[tally]\nhost = h[sync]\nx = 1 [ai]\n");
}

TEST_F(CoreTest, FileWithoutFaultIsNotTouched) {
    const std::string text = "\xEF\xBB\xBF[tally]\r\nhost = h\n";
    dir.write("config.ini", text);
    EXPECT_FALSE(config::repair(dir / "config.ini"));
    EXPECT_EQ(dir.read("config.ini"), text);
    EXPECT_FALSE(config::repair(dir / "missing.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.ini"));
}

TEST_F(CoreTest, RepairOfTextThatIsNotUtf8Fails) {
    dir.write("config.ini", "[tally]\nhost = \xff[sync]\n");
    EXPECT_THROW(config::repair(dir / "config.ini"), config::IniError);
}

}  // namespace
}  // namespace zandrel::testing
