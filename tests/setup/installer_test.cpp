// The set-up's pieces: the config.ini key writer, the tally.ini plan and
// write, the add-on's repointed references, Tally's folders, the launcher
// texts, the PowerShell shortcut command and the console questions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "setup/installer.hpp"
#include "setup/open_env.hpp"
#include "util/text.hpp"

namespace su = zandrel::setup;
using zandrel::platform::CapturedRun;
using zandrel::testing::OpenEnv;

namespace {

// When read_file yields no value the text becomes "(missing)", so an absent file shows up in a
// failed comparison by that word and cannot pass for an empty one.
std::string slurp(const std::filesystem::path& p) { return zandrel::util::read_file(p).value_or("(missing)"); }

// Turns a list into one string so that a single EXPECT_EQ checks content, order and number of
// lines together. No expected line in the tables holds a "|" of its own, otherwise two different
// lists could look equal.
std::string joined(const std::vector<std::string>& lines) { return zandrel::util::join(lines, "|"); }

// Whether netstat's `line` passes the first findstr of the batch line
// `command`, read as findstr reads its argument: /C:"text" searches for the
// text as it is; a plain "text" is a list of words split at blanks, and a
// line holding any of them passes.
bool findstr_passes(const std::string& command, const std::string& line) {
    // Only the first findstr is examined. In the launcher's line that is the one searching for the
    // port; the second, which looks for LISTENING, is not judged here.
    size_t at = command.find("findstr ");
    if (at == std::string::npos) throw std::invalid_argument("no findstr in " + command);
    // 8 is the length of "findstr " with its blank, so `at` now stands on the argument: either /C:
    // or the opening quote.
    at += 8;
    bool literal = command.compare(at, 3, "/C:") == 0;
    if (literal) at += 3;
    if (command[at] != '"') throw std::invalid_argument("no quoted search text in " + command);
    // Takes what lies between the two quotes, blanks included: /C:":8765 " gives the six
    // characters ":8765 ", whose trailing blank is what ends the port number.
    std::string text = command.substr(at + 1, command.find('"', at + 1) - at - 1);
    std::vector<std::string> words{text};
    // Without /C: the blank is a separator and is lost: ":8765 " shrinks to the word ":8765",
    // which also occurs in ":87650". Keeping the two readings apart lets the port test notice a
    // dropped /C:.
    if (!literal) words = zandrel::util::split(text, " ");
    // Splitting can leave empty words, and find("") succeeds at position 0 of any line, so they
    // are skipped; otherwise a trailing blank would let each netstat line pass.
    for (const auto& w : words)
        if (!w.empty() && line.find(w) != std::string::npos) return true;
    return false;
}

// Whether the lines of `bat` after `after` up to the next "exit /b 0" go to
// `label` for a program that ended with `code`, read as cmd reads
// "if [not] errorlevel N": errorlevel N holds for the code N and above.
bool goes_to(const std::string& bat, const std::string& after, const std::string& label, long long code) {
    // The scan starts right behind `after`, so that text must include its own line end, as "%RUN%
    // serve %*\r\n" does; otherwise the rest of that line would be read as a command.
    size_t from = bat.find(after);
    if (from == std::string::npos) throw std::invalid_argument("no " + after);
    for (const auto& line : zandrel::util::split(bat.substr(from + after.size()), "\r\n")) {
        // Reaching this line means that no earlier jump was taken and the batch file ends with
        // success, so labels further down do not count.
        if (line == "exit /b 0") return false;
        if (line.empty()) continue;
        bool negated = line.rfind("if not errorlevel ", 0) == 0;
        // A line in neither known form stops the test with an exception. Ignoring it could report
        // a jump, or none, that cmd would not make.
        if (!negated && line.rfind("if errorlevel ", 0) != 0) throw std::invalid_argument("unread line: " + line);
        // 18 and 14 are the lengths of "if not errorlevel " and "if errorlevel ", so `rest` begins
        // with the number N, followed by a blank and the command.
        std::string rest = line.substr(negated ? 18 : 14);
        size_t blank = rest.find(' ');
        // The comparison is signed. For code -1, "errorlevel 1" does not hold as -1 < 1, and
        // neither does "errorlevel 0", which makes "if not errorlevel 0" true.
        bool holds = code >= std::stoll(rest.substr(0, blank));
        // `holds != negated` is the truth of the whole condition: a plain line needs N to hold, a
        // "not" line needs it to fail.
        if (holds != negated && rest.substr(blank + 1) == "goto " + label) return true;
    }
    return false;
}

}  // namespace

// Each row gives a file's text, the section, key and value to set, and the full text expected
// back, so a change anywhere else in the file fails the row as well.
TEST(SetCfg, EditsOneKeyInPlace) {
    struct Case {
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    };
    // The rows pin these rules: all line ends come out as CR LF; only the first "port=" line of
    // the section is replaced, losing its indent and trailing comment; "port:", "PORT" and
    // "portal" do not count as the key; a missing key goes to the section's end, after its
    // comments; a header spelled "[ tally ]" or "[Tally]", or standing behind a byte order mark,
    // does not match, so a new section is appended after a blank line; and a "%" in the value is
    // written twice.
    const std::vector<Case> cases = {
        {"", "tally", "port", "9000", "\r\n[tally]\r\nport = 9000\r\n"},
        {"[tally]\nhost=x ; c\n  port=1 ; old\n[ai]\nk=v", "tally", "port", "9100",
         "[tally]\r\nhost=x ; c\r\nport = 9100\r\n[ai]\r\nk=v\r\n"},
        {"[tally]\nhost=x\n\n; end\n[ai]\n", "tally", "port", "1", "[tally]\r\nhost=x\r\n\r\n; end\r\nport = 1\r\n[ai]\r\n"},
        {"[ai]\nk=v\n[tally]\nhost=x", "tally", "port", "1", "[ai]\r\nk=v\r\n[tally]\r\nhost=x\r\nport = 1\r\n"},
        {"[ai]\r\nk=v\r\n", "tally", "port", "1", "[ai]\r\nk=v\r\n\r\n[tally]\r\nport = 1\r\n"},
        {"[tally]\nport: 5\nPORT=6\n", "tally", "port", "1", "[tally]\r\nport: 5\r\nPORT=6\r\nport = 1\r\n"},
        {"[tally]\nport=5\nport=6\n", "tally", "port", "1", "[tally]\r\nport = 1\r\nport=6\r\n"},
        {"[ tally ]\nport=5\n", "tally", "port", "1", "[ tally ]\r\nport=5\r\n\r\n[tally]\r\nport = 1\r\n"},
        {"[Tally]\nport=5\n", "tally", "port", "1", "[Tally]\r\nport=5\r\n\r\n[tally]\r\nport = 1\r\n"},
        {"\xEF\xBB\xBF[tally]\nport=5\n", "tally", "port", "1",
         "\xEF\xBB\xBF[tally]\r\nport=5\r\n\r\n[tally]\r\nport = 1\r\n"},
        {"[tally]\nportal=5\n", "tally", "port", "1", "[tally]\r\nportal=5\r\nport = 1\r\n"},
        {"[ai]\r\nproxy_url = a\r", "ai", "proxy_url", "50% off", "[ai]\r\nproxy_url = 50%% off\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(su::set_cfg_text(c.before, c.section, c.key, c.value), c.after) << c.before;
    // Setting the same value again must change nothing. The first result already has CR LF ends,
    // so this also shows that they are not turned into CR CR LF.
    std::string once = su::set_cfg_text("[tally]\nport=5\n", "tally", "port", "9000");
    EXPECT_EQ(su::set_cfg_text(once, "tally", "port", "9000"), once);
}

TEST(SetCfg, MakesAMissingFileAndLeavesNothingBeside) {
    zandrel::testing::TempDir dir;
    auto path = dir / "config.ini";
    su::set_cfg_creating(path, "tally", "port", "9100");
    // The leading blank line is the one put before an appended section; it appears even when there
    // was no text before it.
    EXPECT_EQ(slurp(path), "\r\n[tally]\r\nport = 9100\r\n");
    su::set_cfg_creating(path, "tally", "host", "pc2");
    EXPECT_EQ(slurp(path), "\r\n[tally]\r\nport = 9100\r\nhost = pc2\r\n");
    // A count of one shows that neither a temporary file nor a backup stays beside config.ini. It
    // has to be taken before bad.ini is written to the same folder.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // The byte 0xFF cannot occur in UTF-8. The edit must be refused and the file's bytes left as
    // they were, rather than rewritten with a replacement character.
    dir.write("bad.ini", "[tally]\nname=\xFF\n");
    EXPECT_THROW(su::set_cfg_creating(dir / "bad.ini", "tally", "port", "1"), zandrel::ValidationError);
    EXPECT_EQ(slurp(dir / "bad.ini"), "[tally]\nname=\xFF\n");
}

// Compares the planned lines, the kinds of change and the port for each tally.ini text. "tdl" is
// listed once for the User TDL and TDL pair together, while Client Server and ServerPort add one
// "connect" each when they are changed or added.
TEST(TallyIni, PlansTheFourKeys) {
    const std::string tdl = "C:\\Kivo_AI\\tdl\\Zandrel.tcp";
    struct Case {
        std::string file;
        std::string lines;
        std::string changes;
        long long port;
    };
    // Keys match without regard to case or blanks ("usertdl", "ClientServer"), and the add-on's
    // path without regard to case, slash direction or quotes. Another add-on's TDL line stays.
    // "Server" and "Both" are accepted for Client Server, while "Client" or an empty value becomes
    // Both. A ServerPort that is not a number, such as "9 0" or "abc", becomes 9000, and a second
    // ServerPort line is left alone. New lines copy the file's "=" or " = " style.
    const std::vector<Case> cases = {
        {"", "User TDL=Yes|TDL=" + tdl + "|Client Server=Both|ServerPort=9000", "tdl|connect|connect", 9000},
        {"[Tally]\r\nLanguage = 1\r\nWidth = 80\r\n",
         "[Tally]|User TDL = Yes|TDL = " + tdl + "|Language = 1|Width = 80|Client Server = Both|ServerPort = 9000",
         "tdl|connect|connect", 9000},
        {"[Tally]\nUser TDL=yes\nTDL=\"c:/kivo_ai/tdl/zandrel.tcp\"\nClient Server=Server\nServerPort=9009\n",
         "[Tally]|User TDL=yes|TDL=\"c:/kivo_ai/tdl/zandrel.tcp\"|Client Server=Server|ServerPort=9009", "", 9009},
        {"A=1\nClient Server=both\nServerPort=9000\n", "User TDL=Yes|TDL=" + tdl + "|A=1|Client Server=both|ServerPort=9000",
         "tdl", 9000},
        {"  [TALLY]  \nA=1\nClient Server=Both\nServerPort=1\n",
         "  [TALLY]  |User TDL=Yes|TDL=" + tdl + "|A=1|Client Server=Both|ServerPort=1", "tdl", 1},
        {"[Tally]\nTDL=D:\\Other.tdl\nUser TDL=No\nClient Server=Both\nServerPort=9000\n",
         "[Tally]|TDL=D:\\Other.tdl|User TDL=Yes|TDL=" + tdl + "|Client Server=Both|ServerPort=9000", "tdl", 9000},
        {"[Tally]\nTDL=" + tdl + "\nusertdl=No\nClient Server=Both\nServerPort=9000\n",
         "[Tally]|TDL=" + tdl + "|User TDL=Yes|Client Server=Both|ServerPort=9000", "tdl", 9000},
        {"[Tally]\nTDL=" + tdl + "\nClient Server=Both\nServerPort=9000\n",
         "[Tally]|User TDL=Yes|TDL=" + tdl + "|Client Server=Both|ServerPort=9000", "tdl", 9000},
        {"User TDL=Yes\nTDL=" + tdl + "\nClient Server=Client\nServerPort=9 0\nServerPort=7\n",
         "User TDL=Yes|TDL=" + tdl + "|Client Server=Both|ServerPort=9000|ServerPort=7", "connect|connect", 9000},
        {"User TDL=Yes\nTDL=" + tdl + "\nClientServer=\nServerPort=099999\n",
         "User TDL=Yes|TDL=" + tdl + "|Client Server=Both|ServerPort=099999", "connect", 99999},
        {"User TDL=Yes\nTDL=" + tdl + "\nClient Server=BOTH\nServerPort=abc\nName=Caf\xE9\n",
         "User TDL=Yes|TDL=" + tdl + "|Client Server=BOTH|ServerPort=9000|Name=Caf\xE9", "connect", 9000},
    };
    for (const auto& c : cases) {
        auto plan = su::ini_plan_text(c.file, tdl);
        EXPECT_EQ(joined(plan.lines), c.lines) << c.file;
        EXPECT_EQ(joined(plan.changes), c.changes) << c.file;
        EXPECT_EQ(plan.port, c.port) << c.file;
    }
    // The separator follows the first 40 lines only.
    std::string late;
    for (int i = 0; i < 40; ++i) late += "K" + std::to_string(i) + "=v\n";
    late += "Spaced = yes\n";
    EXPECT_EQ(su::ini_plan_text(late, tdl).lines.back(), "ServerPort=9000");
    // The text mixes its line ends, one CR LF and two bare LF, and still counts as CR LF.
    EXPECT_TRUE(su::ini_plan_text("[Tally]\r\nA=1\nB=2\n", tdl).crlf);
    EXPECT_FALSE(su::ini_plan_text("[Tally]\nA=1\n", tdl).crlf);
    // The folder name holds a Devanagari letter in UTF-8. The plan must throw instead of returning
    // a TDL line with that path.
    EXPECT_THROW(su::ini_plan_text("", "C:\\\xE0\xA4\x95\\Zandrel.tdl"), std::invalid_argument);
}

TEST(TallyIni, WritesWithAOneTimeBackup) {
    zandrel::testing::TempDir dir;
    // A lone 0xE9 is not valid UTF-8, so this content proves that the file is carried through byte
    // for byte. The last line has no line end; the written file gets one, the backup does not.
    auto ini = dir.write("tally.ini", "[Tally]\r\nA = \xE9\r\nB=2");
    auto plan = su::ini_plan(ini, "C:\\K\\tdl\\Zandrel.tdl");
    // The plan changes nothing on disk; its lines and its crlf flag must both be handed on for the
    // file to keep its kind of line ends.
    su::ini_write(ini, plan.lines, plan.crlf);
    EXPECT_EQ(slurp(ini), "[Tally]\r\nUser TDL = Yes\r\nTDL = C:\\K\\tdl\\Zandrel.tdl\r\nA = \xE9\r\nB=2\r\n"
                          "Client Server = Both\r\nServerPort = 9000\r\n");
    EXPECT_EQ(slurp(dir / "tally.ini.kivo_backup"), "[Tally]\r\nA = \xE9\r\nB=2");
    // The second write must not renew the backup: it would then hold the already registered text,
    // and the user's first file would be lost.
    su::ini_write(ini, {"X=1"}, false);
    EXPECT_EQ(slurp(ini), "X=1\n");
    EXPECT_EQ(slurp(dir / "tally.ini.kivo_backup"), "[Tally]\r\nA = \xE9\r\nB=2");
    // A missing tally.ini is an error here, not an empty file to be filled with the four keys.
    EXPECT_THROW(su::ini_plan(dir / "missing.ini", "x"), std::system_error);
}

TEST(TdlPaths, RepointsOnlyTheAbsoluteReferences) {
    struct Case {
        std::string text;
        std::string base;
        std::string fixed;
        int count;
    };
    const std::vector<Case> cases = {
        {"File : \"C:\\Old\\data\\tally_query.txt\"", "D:\\Kivo", "File : \"D:\\Kivo\\data\\tally_query.txt\"", 1},
        {"Pic: E:\\A\\B\\tdl\\images\\logo.bmp;x", "D:\\Kivo\\", "Pic: D:\\Kivo\\tdl\\images\\logo.bmp;x", 1},
        {"D:\\Kivo\\data\\tally_query.txt C:\\X\\tdl\\images\\a b", "D:\\Kivo/", "D:\\Kivo\\data\\tally_query.txt "
                                                                                 "D:\\Kivo\\tdl\\images\\a b",
         2},
        {"C:\\X\\DATA\\tally_query.txt", "D:\\K", "C:\\X\\DATA\\tally_query.txt", 0},
        {"\\\\srv\\s\\data\\tally_query.txt", "D:\\K", "\\\\srv\\s\\data\\tally_query.txt", 0},
        {"data\\tally_query.txt", "D:\\K", "data\\tally_query.txt", 0},
        {"C:\\data\\tally_query.txt", "D:\\K", "C:\\data\\tally_query.txt", 0},
        {"C:\\$1\\tdl\\images\\x.png", "D:\\$2 \\1", "D:\\$2 \\1\\tdl\\images\\x.png", 1},
    };
    for (const auto& c : cases) {
        auto [fixed, count] = su::repoint_tdl_text(c.text, c.base);
        EXPECT_EQ(fixed, c.fixed) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
    zandrel::testing::TempDir dir;
    const std::string right = "a \"D:\\K\\data\\tally_query.txt\"\r\nb\r\n";
    auto tdl = dir.write("Zandrel.tdl", right);
    // The reference here would count as one match, yet the result is 0: when the new text equals
    // the old one, nothing is written and nothing is reported.
    EXPECT_EQ(su::fix_tdl_paths(tdl, "D:\\K"), 0);
    EXPECT_EQ(slurp(tdl), right);  // untouched, CR LF and all
    dir.write("Zandrel.tdl", "\xEF\xBB\xBF" "D:\\K\\data\\tally_query.txt\r\nC:\\A\\tdl\\images\\p.png\r\nC:\\B\\data\\tally_query.txt\r\n");
    // All three references are counted, the first too, although it already points to D:\K. Once
    // something changes the whole file is written, with the byte order mark kept and CR LF turned
    // into LF.
    EXPECT_EQ(su::fix_tdl_paths(tdl, "D:\\K"), 3);
    EXPECT_EQ(slurp(tdl), "\xEF\xBB\xBF" "D:\\K\\data\\tally_query.txt\nD:\\K\\tdl\\images\\p.png\nD:\\K\\data\\tally_query.txt\n");
    EXPECT_THROW(su::fix_tdl_paths(dir / "none.tdl", "D:\\K"), std::system_error);
}

// In the launcher a failed search runs "goto start", which opens the server in a minimised window;
// a found listener leads to "%RUN% open" instead. The "exit /b 0" before ":start" keeps that
// second path from also starting a server.
TEST(Launcher, TextsAndTheShortcutCommand) {
    // The two batch files are reached from the folder the launcher changed
    // to: on the line of a "call" or of a "cmd /c" a path would be read twice.
    EXPECT_EQ(su::launcher_text(8765),
              "@echo off\r\ncd /d \"%~dp0\"\r\nnetstat -ano | findstr /C:\":8765 \" | findstr LISTENING >nul || goto start\r\n"
              "call .\\_runner.bat || exit /b 1\r\n%RUN% open\r\nexit /b 0\r\n:start\r\n"
              "start \"Kivo AI Server\" /min cmd /c .\\start_zandrel.bat\r\n");
    EXPECT_EQ(su::internet_shortcut_text(9000, "C:\\K\\web\\kivo.ico", "\r\n"),
              "[InternetShortcut]\r\nURL=http://localhost:9000/\r\nIconFile=C:\\K\\web\\kivo.ico\r\nIconIndex=0\r\n");
    std::string base = zandrel::util::path_text(std::filesystem::path("/opt/kivo"));
    EXPECT_EQ(su::startup_text(base), "@echo off\r\ncd /d \"/opt/kivo\"\r\nstart \"Kivo AI Server\" /min cmd /c "
                                      ".\\start_zandrel.bat --no-browser\r\n");
    EXPECT_EQ(su::shortcut_command("C:\\Users\\O'Neil\\Desktop\\Kivo AI.lnk", "C:\\Kivo_AI\\Kivo_AI.bat",
                                   "C:\\Kivo_AI\\web\\kivo.ico", "C:\\Kivo_AI", "Kivo AI"),
              "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Neil\\Desktop\\Kivo AI.lnk');"
              "$s.TargetPath='C:\\Kivo_AI\\Kivo_AI.bat';$s.WorkingDirectory='C:\\Kivo_AI';"
              "$s.IconLocation='C:\\Kivo_AI\\web\\kivo.ico,0';$s.Description='Kivo AI';$s.WindowStyle=7;$s.Save()");
}

// Both batch files find a running server by its port in netstat's listening
// lines: another program listening on the port followed by a digit is not it.
TEST(Launcher, FindsTheRunningServerByItsPortAlone) {
    // 6553 is the telling port: with a 0 appended it gives 65530, a port another program can
    // really use. The others cover four and five digits.
    for (int port : {1024, 5000, 6553, 8765, 65535}) {
        const std::string p = std::to_string(port);
        for (const std::string& bat : {su::launcher_text(port), su::start_bat_text(port)}) {
            // Cutting at "netstat" leaves its findstr as the first one. If the batch text had no
            // netstat, substr would throw at position npos and the test would fail.
            const std::string check = bat.substr(bat.find("netstat"));
            struct Row {
                std::string line;
                bool ours;
            };
            // With the search text ":8765 " the trailing blank rejects ":87650" and ":87659", and
            // the leading colon rejects ":18765". The foreign address ends in ":0" and so cannot
            // match by accident.
            const std::vector<Row> rows = {
                {"  TCP    0.0.0.0:" + p + "           0.0.0.0:0              LISTENING       4242", true},
                {"  TCP    [::]:" + p + "              [::]:0                 LISTENING       4242", true},
                {"  TCP    127.0.0.1:" + p + "0         0.0.0.0:0              LISTENING       77", false},
                {"  TCP    0.0.0.0:" + p + "9          0.0.0.0:0              LISTENING       77", false},
                {"  TCP    0.0.0.0:1" + p + "          0.0.0.0:0              LISTENING       77", false},
            };
            for (const auto& r : rows) EXPECT_EQ(findstr_passes(check, r.line), r.ours) << port << ": " << r.line;
        }
    }
}

// The server's window waits for a key after any failure, a crash's negative
// exit code too, so that its message can be read.
TEST(Launcher, TheServerWindowWaitsAfterEveryFailure) {
    const std::string bat = su::start_bat_text(8765);
    // The negative codes matter because a check by "if errorlevel 1" alone would let them through
    // as success: -1 is not 1 or above. 0 is the one code that must not reach the label.
    for (long long code : {0LL, 1LL, 255LL, -1LL, -1073741819LL, 2147483647LL})
        EXPECT_EQ(goes_to(bat, "%RUN% serve %*\r\n", "failed", code), code != 0) << code;
    // The exit code is stored before pause runs, so the caller still gets the server's own code
    // whatever pause does to errorlevel.
    EXPECT_NE(bat.find(":failed\r\nset STATUS=%errorlevel%\r\npause\r\nexit /b %STATUS%\r\n"), std::string::npos);
}

// PowerShell ends single-quoted text at the typographic single quotes as at
// "'": each is doubled, as the shortcut of a folder named so needs.
TEST(Launcher, TheShortcutCommandQuotesEverySingleQuote) {
    for (const char* quote_text : {"'", "\u2018", "\u2019", "\u201A", "\u201B"}) {
        const std::string quote = quote_text;
        const std::string folder = "C:\\Users\\Ravi" + quote + "s Kivo";
        // Each quote is expected as the same character twice, not as two plain "'". The folder
        // occurs in four values of the command, and a quote left single in any of them would end
        // its text early.
        EXPECT_EQ(su::shortcut_command(folder + "\\Kivo AI.lnk", folder + "\\Kivo_AI.bat", folder + "\\kivo.ico", folder,
                                       "Kivo AI"),
                  "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\Ravi" + quote + quote +
                      "s Kivo\\Kivo AI.lnk');$s.TargetPath='C:\\Users\\Ravi" + quote + quote +
                      "s Kivo\\Kivo_AI.bat';$s.WorkingDirectory='C:\\Users\\Ravi" + quote + quote +
                      "s Kivo';$s.IconLocation='C:\\Users\\Ravi" + quote + quote +
                      "s Kivo\\kivo.ico,0';$s.Description='Kivo AI';$s.WindowStyle=7;$s.Save()")
            << quote;
    }
}

TEST(Console, AsksWithADefaultUnlessAutomatic) {
    struct Case {
        std::string input;
        std::string def;
        bool automatic;
        std::string answer;
        std::string shown;
    };
    // Answers are trimmed; a blank line and the end of input both give the default, so a closed
    // input cannot make the question hang. An empty default is shown without brackets. In
    // automatic mode "typed" is ignored and no prompt is printed.
    const std::vector<Case> cases = {
        {"  no  \n", "yes", false, "no", "   Start? [yes]: "},
        {"   \n", "yes", false, "yes", "   Start? [yes]: "},
        {"", "yes", false, "yes", "   Start? [yes]: "},
        {"", "", false, "", "   Start?: "},
        {"typed\n", "yes", true, "yes", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::istringstream in(c.input);
        su::Console con(out, in);
        con.automatic = c.automatic;
        EXPECT_EQ(con.ask("Start?", c.def), c.answer) << c.input;
        EXPECT_EQ(out.str(), c.shown);
    }
    std::ostringstream out;
    std::istringstream in;
    su::Console con(out, in);
    con.say();
    con.say("x");
    EXPECT_EQ(out.str(), "\nx\n");
}

TEST(TallyFolders, FindsTallyWhereWindowsKeepsItAndRegisters) {
    OpenEnv env;
    auto make = [&](const std::filesystem::path& folder, bool ini) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "tally.exe") << "MZ";
        if (ini) std::ofstream(folder / "tally.ini") << "[Tally]\r\nUser TDL = No\r\n";
    };
    EXPECT_TRUE(su::tally_dirs().empty());
    EXPECT_EQ(su::tally_setup(true).state, "not_found");

    auto pf = env.desk->drive('C') / "Program Files";
    make(pf / "TallyPrime Server", true);        // never listed
    make(pf / "TallyPrime", false);              // no tally.ini: skipped by the registration
    make(pf / "Tally" / "TallyPrime Edit Log", true);
    make(env.desk->drive('D') / "TallyPrime", true);
    auto running = env.dir / "Apps" / "Tally Developer" / "sub";  // the word higher up is fine
    make(running, true);
    // The blank line before the path and the CR LF after it imitate PowerShell's output; neither
    // may end up in the folder's name or as an entry of its own.
    env.desk->scripts["powershell"] = [&](const std::vector<std::string>& args) {
        EXPECT_EQ(args.back(), "Get-Process -Name tally -ErrorAction SilentlyContinue | ForEach-Object { $_.Path }");
        return CapturedRun{0, "\r\n" + zandrel::util::path_text(running / "tally.exe") + "\r\n", ""};
    };
    auto dirs = su::tally_dirs();
    // ASSERT rather than EXPECT, because the lines below index three entries. Five folders were
    // made: the Server and Edit Log ones are not listed.
    ASSERT_EQ(dirs.size(), 3u) << joined(dirs);
    // The folder of the running Tally comes first, ahead of those found on the drives.
    EXPECT_EQ(dirs[0], zandrel::util::path_text(running));
    EXPECT_EQ(dirs[1], zandrel::util::path_text(pf / "TallyPrime"));
    EXPECT_EQ(dirs[2], zandrel::util::path_text(env.desk->drive('D') / "TallyPrime"));

    // Without a script the fake desktop throws as if PowerShell could not be started. The search
    // must survive that and go on with the drives; the running folder drops out, leaving D: as the
    // first listed folder with a tally.ini.
    env.desk->scripts.erase("powershell");
    auto first = su::tally_setup(false);
    EXPECT_EQ(first.state, "added");
    EXPECT_EQ(first.port, 9000);
    EXPECT_EQ(first.ini, zandrel::util::path_text(env.desk->drive('D') / "TallyPrime" / "tally.ini"));
    auto again = su::tally_setup(false);
    EXPECT_EQ(again.state, "present");
    EXPECT_TRUE(std::filesystem::exists(first.ini + ".kivo_backup"));

    // Under Program Files the unattended run does not try the write.
    std::filesystem::remove_all(env.desk->drive('D'));
    std::ofstream(pf / "TallyPrime" / "tally.ini") << "[Tally]\n";
    auto protected_ini = su::tally_setup(false);
    EXPECT_EQ(protected_ini.state, "need_admin");
    // The state alone would not prove that the write was skipped, so the file's text is compared
    // too.
    EXPECT_EQ(slurp(pf / "TallyPrime" / "tally.ini"), "[Tally]\n");
    EXPECT_EQ(su::tally_setup(true).state, "added");

    // The folder's name in capitals is Program Files all the same.
    auto upper = env.desk->drive('C') / "PROGRAM FILES" / "Tally9";
    make(upper, true);
    env.desk->scripts["powershell"] = [&](const std::vector<std::string>&) {
        return CapturedRun{0, zandrel::util::path_text(upper / "tally.exe") + "\r\n", ""};
    };
    EXPECT_EQ(su::tally_setup(false).state, "need_admin");
    EXPECT_EQ(slurp(upper / "tally.ini"), "[Tally]\r\nUser TDL = No\r\n");
}
