// The auto-open settings file: reading over the defaults, the save's checks
// and normalisation, and the written form.
#include <gtest/gtest.h>

#include "setup/open_env.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

#include <fstream>

namespace to = zandrel::tallyopen;
using zandrel::Json;
using zandrel::testing::OpenEnv;

namespace {

// Gives the text of a ValidationError, or a fixed marker when the save went through, so a table
// can compare plain strings. Another kind of exception is not caught here and fails the test.
std::string error_of(const Json& changes) {
    try {
        to::save_settings(changes);
    } catch (const zandrel::ValidationError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(AutoOpenSettings, DefaultsWithoutFileAndFromBrokenFiles) {
    OpenEnv env;
    Json d = to::settings();
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(d.dump(), R"({"enabled":false,"exe":"","hidden":true,"close_after":true,)"
                        R"("times":["09:45","13:00","18:00"],"numbers":{},"wait_seconds":120})");
    // Text that is not JSON, an empty file, a byte order mark before a sound object, bytes that
    // are not UTF-8, and JSON that is not an object. The third would give enabled as true if the
    // mark were skipped, so equality with the defaults shows that the whole file is set aside.
    for (const std::string bytes : {"not json", "", "\xEF\xBB\xBF{\"enabled\": true}", "\xFF\xFE", "[1, 2]"}) {
        env.dir.write("prog/data/tally_autoopen.json", bytes);
        EXPECT_EQ(to::settings(), to::defaults()) << bytes;
    }
    env.dir.write("prog/data/tally_autoopen.json", R"({"enabled": true, "wait_seconds": "90", "extra": 1})");
    Json s = to::settings();
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["wait_seconds"], "90");  // handed out as stored
    EXPECT_FALSE(s.contains("extra"));
    EXPECT_EQ(s["times"].size(), 3u);
    // The next save normalises it and drops the foreign key.
    EXPECT_EQ(error_of(Json::object()), "Give the Tally company number of at least one company");
    // The file already has enabled as true, which is why the empty change above was refused: the
    // checks look at the merged settings, not at the change alone. One company number is enough to
    // let the save through.
    Json saved = to::save_settings(Json{{"numbers", {{"A", "1"}}}});
    EXPECT_EQ(saved["wait_seconds"], 90);
    EXPECT_EQ(env.dir.read("prog/data/tally_autoopen.json").find("extra"), std::string::npos);
}

TEST(AutoOpenSettings, HhmmAcceptsTimesOfDayOnly) {
    OpenEnv env;
    // The hour may have one digit and is padded to two; blanks around the time are dropped.
    const std::vector<std::pair<Json, std::string>> good = {
        {"9:45", "09:45"}, {" 18:00 ", "18:00"}, {"00:00", "00:00"}, {"23:59", "23:59"}, {"07:05", "07:05"}};
    for (const auto& [in, out] : good) EXPECT_EQ(to::hhmm(in), out) << in;
    // Hour past 23, minute past 59, wrong separator, one-digit minute, three-digit hour, two times
    // in one text, and no time at all.
    for (const std::string bad : {"24:00", "9:60", "9.45", "09:5", "123:00", "9:45;13:00", "x"}) {
        try {
            to::hhmm(bad);
            // Reached only if hhmm returned; without it a wrongly accepted time would pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const zandrel::ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + bad + "' is not a time like 09:45");
        }
    }
}

TEST(AutoOpenSettings, SaveNormalisesEveryKey) {
    OpenEnv env;
    struct Case {
        Json changes;
        const char* key;
        Json expected;
    };
    // Waits are held to 30 to 600 seconds. The number 0, null and empty text count as not given
    // and become 120, while the text "0" is a value and is raised to 30; 45.9 loses its fraction.
    // Flags go by emptiness, not meaning, so the texts "0" and "no" switch enabled on, and those
    // cases need a company number to be accepted. Among the numbers, empty text, null and the
    // number 0 drop the company, but the text "0" stays and "007" keeps its zeros.
    const std::vector<Case> cases = {
        {{{"times", "9:45,  13:00  9:45"}}, "times", {"09:45", "13:00"}},
        {{{"times", {" 7:05 ", "", "18:00", "07:05"}}}, "times", {"07:05", "18:00"}},
        {{{"times", ""}}, "times", Json::array()},
        {{{"exe", nullptr}}, "exe", ""},
        {{{"numbers", {{"A", " 10000 "}, {"B", ""}, {"C", nullptr}, {"D", 0}, {"E", "0"}, {"F", 10000}, {"G", "007"}}}},
         "numbers",
         {{"A", "10000"}, {"E", "0"}, {"F", "10000"}, {"G", "007"}}},
        {{{"wait_seconds", 10}}, "wait_seconds", 30},
        {{{"wait_seconds", 1000}}, "wait_seconds", 600},
        {{{"wait_seconds", 0}}, "wait_seconds", 120},
        {{{"wait_seconds", nullptr}}, "wait_seconds", 120},
        {{{"wait_seconds", ""}}, "wait_seconds", 120},
        {{{"wait_seconds", "0"}}, "wait_seconds", 30},
        {{{"wait_seconds", 45.9}}, "wait_seconds", 45},
        {{{"wait_seconds", " 90 "}}, "wait_seconds", 90},
        {{{"wait_seconds", -5}}, "wait_seconds", 30},
        {{{"enabled", "0"}, {"numbers", {{"A", "1"}}}}, "enabled", true},
        {{{"enabled", "no"}, {"numbers", {{"A", "1"}}}}, "enabled", true},
        {{{"enabled", 0}}, "enabled", false},
        {{{"hidden", ""}}, "hidden", false},
        {{{"close_after", nullptr}}, "close_after", false},
    };
    for (const auto& c : cases) {
        Json s = to::save_settings(c.changes);
        EXPECT_EQ(s[c.key], c.expected) << c.changes.dump();
        // What the save returns must be what a later read finds in the file.
        EXPECT_EQ(to::settings(), s);
        // Each case starts from the defaults. Otherwise the case that empties the times would make
        // the later ones that switch enabled on fail for want of a sync time.
        to::save_settings(to::defaults());
    }
}

TEST(AutoOpenSettings, SaveRefusalsLeaveTheFileAsItWas) {
    OpenEnv env;
    // Times other than the defaults, so a refusal that wrote the defaults back would show.
    to::save_settings(Json{{"times", "10:00"}});
    const std::string before = env.dir.read("prog/data/tally_autoopen.json");
    // The third case has two faults and shows that the path is checked before the times. In the
    // second, the blank inside the closing quote still counts as part of the name.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"exe", "C:\\TallyPrime\\tally"}}, "Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe"},
        {{{"exe", "\"C:\\TallyPrime\\tally.exe \""}}, "Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe"},
        {{{"exe", "x"}, {"times", "25:00"}}, "Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe"},
        {{{"times", "9:45, 25:00"}}, "'25:00' is not a time like 09:45"},
        {{{"enabled", true}, {"times", ""}}, "Give at least one sync time"},
        {{{"numbers", {{"Shop", "1234567"}}}}, "Shop: company number must be digits, like 10000"},
        {{{"numbers", {{"Shop", "12 34"}}}}, "Shop: company number must be digits, like 10000"},
        {{{"numbers", {{"Shop", "12a"}}}}, "Shop: company number must be digits, like 10000"},
        {{{"enabled", true}}, "Give the Tally company number of at least one company"},
        {{{"wait_seconds", "ninety"}}, "Wait must be a whole number of seconds, like 120"},
    };
    for (const auto& [changes, message] : cases) {
        EXPECT_EQ(error_of(changes), message) << changes.dump();
        EXPECT_EQ(env.dir.read("prog/data/tally_autoopen.json"), before);
    }
    // A list where an object belongs; only the exception's type is checked, not its message.
    EXPECT_THROW(to::save_settings(Json{{"numbers", Json::array({"A"})}}), std::runtime_error);
    EXPECT_THROW(to::save_settings(Json::array()), std::runtime_error);
}

TEST(AutoOpenSettings, TallysProgramIsTakenOnlyFromADiskOfThisPc) {
    OpenEnv env;
    std::string exe = env.install_tally();
    auto upper = env.desk->drive('D') / "Apps" / "TALLY.EXE";
    std::filesystem::create_directories(upper.parent_path());
    std::ofstream(upper) << "MZ";
    // This program exists on a local disk, so only its name can be the reason for refusal.
    auto cmd = env.desk->drive('C') / "Windows" / "System32" / "cmd.exe";
    std::filesystem::create_directories(cmd.parent_path());
    std::ofstream(cmd) << "MZ";
    auto share = env.desk->drive('Z') / "share" / "tally.exe";
    std::filesystem::create_directories(share.parent_path());
    std::ofstream(share) << "MZ";
    // The file on Z exists too, so what rules it out is the kind of drive.
    env.desk->network_drives = {'Z'};
    std::string c_root = zandrel::util::path_text(env.desk->drive('C'));

    const std::string name = "Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe";
    const std::string full = "Tally path must be a full path without . or .., e.g. C:\\TallyPrime\\tally.exe";
    const std::string local =
        "Tally path must be on a disk of this PC (not a network share), e.g. C:\\TallyPrime\\tally.exe";
    // The cases also fix the order of the checks: name, then dots in the path, then local disk,
    // then existence. A share path ending in x.exe gets the name message, and one with leading
    // dots and the right name gets the full path message before the disk is considered.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \"" + exe + "\" ", ""},                        // quotes and blanks go
        {zandrel::util::path_text(upper), ""},              // the name in capitals
        {"", ""},                                           // Tally is looked for
        {"\\\\203.0.113.5\\share\\x.exe", name},
        {"\\\\203.0.113.5\\share\\tally.exe", local},
        {zandrel::util::path_text(cmd), name},
        {"..\\..\\x.exe", name},
        {"..\\..\\tally.exe", full},
        {c_root + "/TallyPrime/../TallyPrime/tally.exe", full},
        {"TallyPrime\\tally.exe", local},
        {zandrel::util::path_text(share), local},
        {c_root + "/Gone/tally.exe", "There is no tally.exe at " + c_root + "/Gone/tally.exe"},
        {c_root + "/TallyPrime", name},
    };
    for (const auto& [path, message] : cases) {
        if (message.empty()) {
            // Only the quoted case loses its quotes; the others come back trimmed but otherwise as
            // typed, capitals included.
            EXPECT_EQ(to::save_settings(Json{{"exe", path}})["exe"], zandrel::util::trim(path) == "\"" + exe + "\""
                                                                         ? Json(exe)
                                                                         : Json(zandrel::util::trim(path)))
                << path;
        } else {
            EXPECT_EQ(error_of(Json{{"exe", path}}), message) << path;
        }
    }
}

TEST(AutoOpenSettings, WrittenFormKeepsKeyOrderIndentAndScripts) {
    OpenEnv env;
    std::string exe = env.install_tally();
    // Numbers are given before exe here, yet exe is written second: the order does not follow the
    // change. The program must exist, or the save would refuse its path.
    to::save_settings(Json{{"numbers", {{"શ્રી ટ્રેડર્સ", "10000"}}}, {"exe", exe}});
    // One blank of indent per level, no newline at the end, and the Gujarati name as its own
    // letters rather than escapes.
    EXPECT_EQ(env.dir.read("prog/data/tally_autoopen.json"),
              "{\n \"enabled\": false,\n \"exe\": " + Json(exe).dump() + ",\n \"hidden\": true,\n"
              " \"close_after\": true,\n \"times\": [\n  \"09:45\",\n  \"13:00\",\n  \"18:00\"\n ],\n"
              " \"numbers\": {\n  \"શ્રી ટ્રેડર્સ\": \"10000\"\n },\n \"wait_seconds\": 120\n}");
    EXPECT_FALSE(std::filesystem::exists(env.dir / "prog/data/tally_autoopen.json.tmp"));
}
