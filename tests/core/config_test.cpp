#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/ini.hpp"
#include "core/secret.hpp"
#include "core_fixture.hpp"

namespace zandrel::testing {
namespace {

using config::Config;

TEST_F(CoreTest, NoFileGivesEveryDefaultAndWritesNothing) {
    config::Config cfg(dir / "config.ini", [this](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(cfg.repaired);
    EXPECT_EQ(cfg.tally_url(), "http://localhost:9000");
    EXPECT_EQ(cfg.tally_host.get(), "localhost");
    EXPECT_TRUE(cfg.companies.get().empty());
    EXPECT_EQ(cfg.fy_start_month.get(), 4);
    EXPECT_EQ(cfg.tally_timeout.get(), 180);
    EXPECT_EQ(cfg.sync_interval.get(), 10);
    EXPECT_EQ(cfg.full_sync_hours.get(), 24);
    EXPECT_EQ(cfg.sync_from.get(), "");
    EXPECT_EQ(cfg.fast_sync.get(), "auto");
    EXPECT_EQ(cfg.model.get(), "claude-sonnet-5");
    EXPECT_EQ(cfg.max_tokens.get(), 4096);
    EXPECT_EQ(cfg.preview_rows.get(), 40);
    EXPECT_EQ(cfg.model_fast.get(), "claude-haiku-4-5-20251001");
    EXPECT_TRUE(cfg.smart_routing.get());
    EXPECT_EQ(cfg.ai_proxy_url.get(), "");
    EXPECT_EQ(cfg.reply_language.get(), "simple English");
    EXPECT_EQ(cfg.server_host.get(), "127.0.0.1");
    EXPECT_EQ(cfg.server_port.get(), 8765);
    EXPECT_EQ(cfg.reminder_days.get(), 30);
    EXPECT_TRUE(cfg.daily_enabled.get());
    EXPECT_EQ(cfg.daily_time.get(), "09:00");
    EXPECT_TRUE(cfg.daily_open_browser.get());
    EXPECT_EQ(cfg.smtp_port.get(), 587);
    EXPECT_EQ(cfg.smtp_password.get(), "");
    EXPECT_TRUE(cfg.entries_enabled.get());
    EXPECT_FALSE(cfg.json_auto_post.get());
    EXPECT_EQ(cfg.backup_keep_days.get(), 30);
    EXPECT_EQ(cfg.tdl_query_file.get(), (dir.path() / "data" / "tally_query.txt").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.ini"));
}

// One case of the reading rules: the file, what a field reads, the lines printed.
struct ReadCase {
    const char* name;
    std::string ini;
    std::function<std::string(const Config&)> field;
    std::string expected;
    std::vector<std::string> printed;
};

std::string port(const Config& c) { return std::to_string(c.tally_port.get()); }
std::string host(const Config& c) { return c.tally_host.get(); }
std::string companies(const Config& c) {
    std::string s;
    for (const auto& n : c.companies.get()) s += "<" + n + ">";
    return s;
}
std::string yesno(bool b) { return b ? "yes" : "no"; }

TEST_F(CoreTest, ReadingRules) {
    const std::string warn = "  !! config.ini [tally] port = ";
    const std::vector<ReadCase> cases = {
        {"inline comment after blank", "[tally]\nport = 9100 ; office PC\n", port, "9100", {}},
        {"semicolon glued is value", "[tally]\nport = 9100;x\n", port, "9000",
         {warn + "'9100;x' is not a number - using 9000"}},
        {"empty value is default, silent", "[tally]\nport =\n", port, "9000", {}},
        {"minus", "[tally]\nport = -1\n", port, "9000", {warn + "'-1' is not a number - using 9000"}},
        {"plus", "[tally]\nport = +5\n", port, "9000", {warn + "'+5' is not a number - using 9000"}},
        {"point", "[tally]\nport = 1.5\n", port, "9000", {warn + "'1.5' is not a number - using 9000"}},
        {"blank inside", "[tally]\nport = 1 000\n", port, "9000", {warn + "'1 000' is not a number - using 9000"}},
        {"letters", "[tally]\nport = abc\n", port, "9000", {warn + "'abc' is not a number - using 9000"}},
        {"quote in value", "[tally]\nport = a'b\n", port, "9000", {warn + "\"a'b\" is not a number - using 9000"}},
        {"zero is no port", "[tally]\nport = 0\n", port, "9000", {warn + "'0' is not a port (1 to 65535) - using 9000"}},
        {"highest port", "[tally]\nport = 65535\n", port, "65535", {}},
        {"server port above the highest", "[server]\nport = 99999\n",
         [](const Config& c) { return std::to_string(c.server_port.get()); }, "8765",
         {"  !! config.ini [server] port = '99999' is not a port (1 to 65535) - using 8765"}},
        {"leading zeros", "[tally]\nport = 007\n", port, "7", {}},
        {"devanagari digits", "[tally]\nport = \xe0\xa5\xaf\xe0\xa5\xa7\xe0\xa5\xa6\xe0\xa5\xa6\n", port, "9100", {}},
        {"too large", "[tally]\nport = 99999999999\n", port, "9000",
         {warn + "'99999999999' is not a number - using 9000"}},
        {"list trimmed, empties dropped", "[tally]\ncompany = A Ltd, , B Ltd ,\n", companies, "<A Ltd><B Ltd>", {}},
        {"continuation line", "[tally]\ncompany = A Ltd,\n   B Ltd,\n\n   C Ltd\n\n", companies, "<A Ltd><B Ltd><C Ltd>", {}},
        {"continuation keeps inner blank lines", "[sync]\nfrom_date = a\n  b\n\n  c\n\n[tally]\n",
         [](const Config& c) { return c.sync_from.get(); }, "a\nb\n\nc", {}},
        {"comment line inside a continuation", "[sync]\nfrom_date = a\n# note\n  b\n",
         [](const Config& c) { return c.sync_from.get(); }, "a\nb", {}},
        {"header case does not matter, as for the writer", "[Tally]\nhost = x\n", host, "x", {}},
        {"key case does not", "[tally]\nHOST = x\n", host, "x", {}},
        {"colon delimiter", "[tally]\nhost: x\n", host, "x", {}},
        {"later key wins", "[tally]\nport = 1\nport = 2\n", port, "2", {}},
        {"header repeated", "[tally]\nhost = h\n[sync]\n[tally]\nport = 3\n", [](const Config& c) { return c.tally_url(); },
         "http://h:3", {}},
        {"hash comment and hash in value", "[tally]\n# host = no\nhost = a#b\n", host, "a#b", {}},
        {"semicolon comment line", "[tally]\n  ; host = no\nhost = y\n", host, "y", {}},
        {"byte-order mark", "\xEF\xBB\xBF[tally]\nhost = bom\n", host, "bom", {}},
        {"CR line breaks", "[tally]\rhost = cr\r", host, "cr", {}},
        {"CR LF line breaks", "[tally]\r\nhost = crlf\r\n", host, "crlf", {}},
        {"header with trailing text", "[tally] rest\nhost = t\n", host, "t", {}},
        {"percent doubled", "[tally]\nhost = 50%%\n", host, "50%", {}},
        {"interpolation", "[tally]\nbase = srv\nhost = %(base)s-1\n", host, "srv-1", {}},
        {"interpolation from DEFAULT", "[DEFAULT]\nbase = d\n[tally]\nhost = %(BASE)s\n", host, "d", {}},
        {"DEFAULT serves a present section", "[DEFAULT]\nhost = dh\n[tally]\n", host, "dh", {}},
        {"DEFAULT does not make a section", "[DEFAULT]\nport = 1\n", port, "9000", {}},
        {"yes: HAAN", "[daily_report]\nenabled = HAAN\n", [](const Config& c) { return yesno(c.daily_enabled); }, "yes", {}},
        {"yes: y", "[daily_report]\nenabled = y\n", [](const Config& c) { return yesno(c.daily_enabled); }, "no", {}},
        {"yes: empty", "[daily_report]\nenabled =\n", [](const Config& c) { return yesno(c.daily_enabled); }, "yes", {}},
        {"smart_routing haan", "[ai]\nsmart_routing = haan\n", [](const Config& c) { return yesno(c.smart_routing); }, "no", {}},
        {"smart_routing ON", "[ai]\nsmart_routing = ON\n", [](const Config& c) { return yesno(c.smart_routing); }, "yes", {}},
        {"fast_sync lower-cased", "[sync]\nfast_sync = ON\n", [](const Config& c) { return c.fast_sync.get(); }, "on", {}},
        {"fy month out of range", "[tally]\nfy_start_month = 13\n", [](const Config& c) { return std::to_string(c.fy_start_month); },
         "4", {"  !! config.ini [tally] fy_start_month = '13' is not a month (1 to 12) - using 4"}},
        {"fy month", "[tally]\nfy_start_month = 1\n", [](const Config& c) { return std::to_string(c.fy_start_month); }, "1", {}},
        {"query file", "[tdl]\nquery_file = /q.txt\n", [](const Config& c) { return c.tdl_query_file.get(); }, "/q.txt", {}},
        {"a bad percent in a key nobody reads", "[other]\nx = 50%\n[tally]\nhost = ok\n", host, "ok", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = load(c.ini);
        EXPECT_EQ(c.field(cfg), c.expected);
        EXPECT_EQ(lines, c.printed);
    }
}

// Notepad and most Windows editors save with a byte-order mark and CR LF
// line ends; the same settings saved on Linux read the same, value for value,
// continuation lines and Gujarati text included.
TEST_F(CoreTest, FileSavedOnWindowsReadsAsTheSameFileSavedOnLinux) {
    const std::string linux_text =
        "[tally]\nhost = 127.0.0.1\nport = 9123\ncompany = Shree Ganesh Traders,\n   \u0a97\u0aa3\u0ac7\u0ab6 Traders\n\n"
        "[ai]\nreply_language = \u0a97\u0ac1\u0a9c\u0ab0\u0abe\u0aa4\u0ac0\n\n"
        "[daily_report]\nenabled = no\ntime = 07:30\n\n[backup]\nfolder = C:\\Users\\\u0aad\u0abe\u0ab5\u0ac7\u0ab6\\Backups\n";
    std::string windows_text = "\xEF\xBB\xBF";
    for (char ch : linux_text) {
        if (ch == '\n') windows_text += '\r';
        windows_text += ch;
    }
    auto fields = [](const Config& c) {
        std::string companies;
        for (const auto& name : c.companies.get()) companies += "<" + name + ">";
        return std::vector<std::string>{c.tally_url(), companies, c.reply_language.get(), c.daily_time.get(),
                                        c.daily_enabled.get() ? "yes" : "no", c.backup_folder.get()};
    };
    const auto from_linux = fields(load(linux_text));
    const auto from_windows = fields(load(windows_text));
    EXPECT_EQ(from_windows, from_linux);
    EXPECT_EQ(from_windows[0], "http://127.0.0.1:9123");
    EXPECT_EQ(from_windows[1], "<Shree Ganesh Traders><\u0a97\u0aa3\u0ac7\u0ab6 Traders>");
    EXPECT_EQ(from_windows[5], "C:\\Users\\\u0aad\u0abe\u0ab5\u0ac7\u0ab6\\Backups");
    EXPECT_TRUE(lines.empty());
}

TEST_F(CoreTest, LoadErrors) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"key before any header", "host = x\n[tally]\n"},
        {"line that is nothing", "[tally]\njust words\n"},
        {"empty key", "[tally]\n= x\n"},
        {"single percent in a read value", "[tally]\nhost = 50%\n"},
        {"reference to a missing key", "[tally]\nhost = %(nothing)s\n"},
        {"self reference loops", "[tally]\nhost = %(host)s\n"},
        {"not UTF-8", "[tally]\nhost = \xff\n"},
        // Ten levels that each double: 2 ** 10 copies of a 64 KB text.
        {"references that grow without end",
         "[tally]\na0 = " + std::string(65536, 'x') +
             "\na1 = %(a0)s%(a0)s\na2 = %(a1)s%(a1)s\na3 = %(a2)s%(a2)s\na4 = %(a3)s%(a3)s\na5 = %(a4)s%(a4)s\n"
             "a6 = %(a5)s%(a5)s\na7 = %(a6)s%(a6)s\na8 = %(a7)s%(a7)s\na9 = %(a8)s%(a8)s\nhost = %(a9)s\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        dir.write("config.ini", text);
        EXPECT_THROW(Config(dir / "config.ini", [](const std::string&) {}), config::IniError);
    }
}

TEST_F(CoreTest, ApiKeyFromFileWinsOverEnvironment) {
    ::setenv("ANTHROPIC_API_KEY", "  env-key ", 1);
    EXPECT_EQ(load("[ai]\napi_key = file-key\n").api_key.get(), "file-key");
    EXPECT_EQ(load("[ai]\napi_key =\n").api_key.get(), "  env-key ");
    ::unsetenv("ANTHROPIC_API_KEY");
    EXPECT_EQ(load("[ai]\n").api_key.get(), "");
}

TEST_F(CoreTest, SecretsReadInBothForms) {
    std::string pw = secret::protect("p\xc3\xa4ss ;word");
    std::string key = secret::protect("sk-ant-1");
    std::string tok = secret::protect("tok");
    ASSERT_TRUE(secret::is_protected(pw));
    Config prot = load("[daily_report]\nsmtp_password = " + pw + "\n[ai]\napi_key = " + key + "\n[json_post]\ntoken = " + tok + "\n");
    EXPECT_EQ(prot.smtp_password.get(), "p\xc3\xa4ss ;word");
    EXPECT_EQ(prot.smtp_password_raw.get(), pw);
    EXPECT_EQ(prot.api_key.get(), "sk-ant-1");
    EXPECT_EQ(prot.json_token.get(), "tok");
    Config clear = load("[daily_report]\nsmtp_password = plain\n[ai]\napi_key = k\n[json_post]\ntoken = t\n");
    EXPECT_EQ(clear.smtp_password.get(), "plain");
    EXPECT_EQ(clear.api_key.get(), "k");
    EXPECT_EQ(clear.json_token.get(), "t");
}

TEST_F(CoreTest, PasswordOfAnotherUserIsKeptButNotUsed) {
    std::string pw = secret::protect("secret");
    // Another user's key: the value no longer reads back.
    platform::set_data_protection(platform::make_file_key_protection(dir.path() / "other-keys"));
    Config cfg = load("[daily_report]\nsmtp_password = " + pw + "\n[json_post]\ntoken = " + pw + "\n");
    EXPECT_EQ(cfg.smtp_password.get(), "");
    EXPECT_EQ(cfg.smtp_password_raw.get(), pw);
    EXPECT_EQ(cfg.smtp_password_error.get(),
              "Email password: this password was saved on another PC or Windows user - please type it again");
    EXPECT_EQ(cfg.json_token.get(), "");
    EXPECT_NE(cfg.json_token_error.get(), "");
}

TEST_F(CoreTest, AssignedFieldsAreSeenWhole) {
    Config cfg = load("");
    cfg.tally_port = 9100;
    EXPECT_EQ(cfg.tally_url(), "http://localhost:9100");
    cfg.companies = std::vector<std::string>{"A", "B"};
    Config copy = cfg;
    EXPECT_EQ(copy.companies.get().size(), 2u);
}

TEST_F(CoreTest, FolderCandidates) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "two" / "web");
    fs::create_directories(dir.path() / "one");
    fs::create_directories(dir.path() / "four" / "web");
    // The first candidate with a web folder wins; absent ones are skipped.
    EXPECT_EQ(config::choose_base_dir({dir / "one", dir / "two", {}, dir / "four"}), dir / "two");
    EXPECT_EQ(config::choose_base_dir({dir / "one", {}, {}, dir / "four"}), dir / "four");
    // None has one: the first.
    EXPECT_EQ(config::choose_base_dir({dir / "one", dir / "nothing"}), dir / "one");
    // A file named web does not count.
    dir.write("one/web", "x");
    EXPECT_EQ(config::choose_base_dir({dir / "one", dir / "two"}), dir / "two");
    // The folder is shown and joined in its normal absolute form: a program
    // started as "../runner" or "./runner" has no ".." or "." in it.
    EXPECT_EQ(config::choose_base_dir({dir / "one" / ".." / "two" / "."}), dir / "two");
    EXPECT_EQ(config::choose_base_dir({dir / "two" / ""}), dir / "two");
    config::set_base_dir(dir / "four" / ".." / "one" / ".");
    EXPECT_EQ(config::version_line(), "Kivo AI 1.3 (compiled)  folder: " + (dir / "one").string());
    EXPECT_EQ(config::data_dir(), dir / "one" / "data");
}

// A program copied into a folder without its pages keeps to that folder
// (never the tree it was compiled in) and says what is missing there.
TEST_F(CoreTest, ProgramFolderIsWhereTheProgramStands) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "bare");
    fs::create_directories(dir.path() / "home" / "web");
    struct Case {
        std::string folder;
        bool missing;
    };
    for (const Case& c : {Case{"bare", true}, Case{"home", false}}) {
        SCOPED_TRACE(c.folder);
        config::init_folders((dir / c.folder / "runner").c_str());
        EXPECT_EQ(config::base_dir(), dir / c.folder);
        auto missing = commands::missing_program_files();
        ASSERT_EQ(missing.has_value(), c.missing);
        if (missing) {
            EXPECT_EQ(*missing, "  !! The program's folder " + (dir / c.folder).string() +
                                    " has no web folder, so the pages cannot be shown. Keep the program beside its web "
                                    "folder.");
        }
    }
}

TEST_F(CoreTest, VersionLine) {
    EXPECT_EQ(config::version_line(), "Kivo AI 1.3 (compiled)  folder: " + dir.path().string());
    EXPECT_EQ(config::build(), "");  // the test program carries no stamp
}

}  // namespace
}  // namespace zandrel::testing

namespace zandrel::testing {
namespace {

TEST(IniInterpolation, TenLevelsOfReferenceAndNoMore) {
    // `levels` values that hold a reference, the last naming a plain value.
    auto chain = [](int levels) {
        std::string text = "[s]\nv1 = %(v2)s\n";
        for (int i = 2; i <= levels; ++i) text += "v" + std::to_string(i) + " = x%(v" + std::to_string(i + 1) + ")s\n";
        text += "v" + std::to_string(levels + 1) + " = end\n";
        return config::IniFile::parse(text);
    };
    EXPECT_EQ(chain(10).get("s", "v1"), "xxxxxxxxxend");
    EXPECT_THROW(chain(11).get("s", "v1"), config::IniError);
}

}  // namespace
}  // namespace zandrel::testing
