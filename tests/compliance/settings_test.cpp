// The settings and filed marks in compliance.json: validation, the stored
// form, a file that does not read, and the state names.
#include <gtest/gtest.h>

#include "compliance/compliance.hpp"
#include "compliance/fixture.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "support/records_changed_count.hpp"

namespace zandrel::compliance {
namespace {

namespace fs = std::filesystem;

// Reads and parses the file afresh, so a check sees what was really written and not what the
// settings functions hand back. Call it after a save; with no file there is no value to take.
Json stored() { return Json::parse(util::read_file(state_file()).value()); }

TEST(Settings, DefaultsWithoutAFile) {
    testing::ComplianceBooks b;
    EXPECT_EQ(settings("Shop"), kDefaults);
    EXPECT_EQ(done_marks("Shop"), Json::object());
    // Comes after both readers on purpose: asking for settings or marks must not create the file.
    EXPECT_FALSE(fs::exists(state_file()));
    // The dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(util::dump(kDefaults),
              R"({"gst": "monthly", "state": "", "tds": true, "tcs": false, "pf_esi": false, "advance_tax": true, )"
              R"("itr": "non_audit", "gstr9": true, "remind_days": 3})");
}

TEST(Settings, ValuesAsStored) {
    testing::ComplianceBooks b;
    struct Case {
        Json in;
        const char* key;
        Json stored;
    };
    // Days are cut to whole numbers and held within 0 to 15: 20 gives 15, -3 gives 0, 7.9 gives 7.
    // Text is trimmed and read as a whole number first, so " -2 " ends at 0, and twenty nines end
    // at 15 instead of overflowing. Switches go by emptiness, not meaning: "no" and "false" are
    // texts with something in them and count as true, while 0 and null count as false.
    for (const Case& c : {Case{{{"remind_days", 20}}, "remind_days", 15}, Case{{{"remind_days", -3}}, "remind_days", 0},
                          Case{{{"remind_days", "7"}}, "remind_days", 7}, Case{{{"remind_days", 7.9}}, "remind_days", 7},
                          Case{{{"remind_days", " -2 "}}, "remind_days", 0},
                          Case{{{"remind_days", "99999999999999999999"}}, "remind_days", 15},
                          Case{{{"tds", "no"}}, "tds", true}, Case{{{"tds", 0}}, "tds", false},
                          Case{{{"tcs", "false"}}, "tcs", true}, Case{{{"gstr9", nullptr}}, "gstr9", false},
                          Case{{{"state", "Tamil Nadu"}}, "state", "Tamil Nadu"},
                          Case{{{"gst", "qrmp"}}, "gst", "qrmp"}, Case{{{"itr", "audit"}}, "itr", "audit"}}) {
        const Json s = save_settings("Shop", c.in);
        // The cases share one company, so just the case's own key is compared, once in the
        // returned settings and once in the file.
        EXPECT_EQ(s[c.key], c.stored) << c.in.dump();
        EXPECT_EQ(stored()["companies"]["Shop"][c.key], c.stored) << c.in.dump();
        // A save of a single key still stores the full set of nine, with the other eight filled
        // in.
        EXPECT_EQ(stored()["companies"]["Shop"].size(), 9u);
    }
}

TEST(Settings, RejectedValuesWriteNothing) {
    testing::ComplianceBooks b;
    // Puts a file in place first, so that there are bytes to compare after each refusal.
    save_settings("Shop", {{"state", "Goa"}});
    const std::string before = util::read_file(state_file()).value();
    struct Case {
        Json in;
        const char* message;
    };
    // The first two cases pair a good value with a bad one: the good one must not slip through
    // when the save is refused. The choices are matched by exact case, so "Monthly" and "NONE"
    // fail. The text "7.5" is refused although the number 7.9 is accepted and cut to 7.
    for (const Case& c : {Case{{{"state", "Kerala"}, {"gst", "Monthly"}},
                               "GST filing must be monthly, qrmp, composition or none"},
                          Case{{{"tds", false}, {"itr", "NONE"}}, "ITR must be non_audit, audit or none"},
                          Case{{{"remind_days", "seven"}}, "invalid literal for int() with base 10: 'seven'"},
                          Case{{{"remind_days", "7.5"}}, "invalid literal for int() with base 10: '7.5'"}}) {
        try {
            save_settings("Shop", c.in);
            // Reached when the save did not throw. An exception of another type passes the handler
            // below and fails the test as well.
            ADD_FAILURE() << c.in.dump();
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(util::read_file(state_file()).value(), before) << c.in.dump();
    }
}

TEST(Settings, UnknownKeysAndEmptySaves) {
    testing::ComplianceBooks b;
    const Json s = save_settings("Shop", {{"colour", "red"}});
    // The unknown key is dropped, neither returned nor stored, which leaves plain defaults.
    EXPECT_EQ(s, kDefaults);
    EXPECT_EQ(stored()["companies"]["Shop"], kDefaults);
    save_settings("Other", Json::object());
    // Saving an empty object still adds an entry for "Other", hence two companies.
    EXPECT_EQ(stored()["companies"].size(), 2u);
    // Indent of one blank, non-ASCII written as it is.
    save_settings("दुकान", {{"state", "महाराष्ट्र"}});
    const std::string text = util::read_file(state_file()).value();
    EXPECT_NE(text.find("\n \"companies\": {\n  \"Shop\": {"), std::string::npos) << text;
    EXPECT_NE(text.find("\"state\": \"महाराष्ट्र\""), std::string::npos);
}

TEST(FiledMarks, SetReplaceClear) {
    testing::ComplianceBooks b;
    b.set_now(2025, 5, 10, 9, 30);
    // Must exist before the first mark, since it counts the calls made while it is alive.
    testing::RecordsChangedCount changed;  // a filed mark asks for a backup soon
    // The note of 250 characters is longer than what is kept; the check below finds its first 200.
    EXPECT_EQ(mark_done("Shop", "gstr1-2025-04", true, "PC", std::string(250, 'n')), (Json{{"ok", true}}));
    EXPECT_EQ(changed.calls, 1);
    Json m = done_marks("Shop")["gstr1-2025-04"];
    EXPECT_EQ(m["by"], "PC");
    EXPECT_EQ(m["at"], "2025-05-10T09:30:00");
    EXPECT_EQ(m["note"], std::string(200, 'n'));
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"by", "at", "note"}));

    // A second mark replaces the record as a whole: without a note the old one becomes empty and
    // does not linger, and the time moves to the new clock.
    b.set_now(2025, 5, 11, 8, 0);
    mark_done("Shop", "gstr1-2025-04", true, "Ravi (Kivo Z)");
    m = done_marks("Shop")["gstr1-2025-04"];
    EXPECT_EQ(m["by"], "Ravi (Kivo Z)");
    EXPECT_EQ(m["at"], "2025-05-11T08:00:00");
    EXPECT_EQ(m["note"], "");

    // Clearing a mark that is not there still answers ok and writes the file.
    EXPECT_EQ(mark_done("Other", "itr-2024", false), (Json{{"ok", true}}));
    // Clearing leaves an empty object for the company, not a missing key.
    EXPECT_EQ(stored()["done"]["Other"], Json::object());
    mark_done("Shop", "gstr1-2025-04", false);
    EXPECT_EQ(done_marks("Shop"), Json::object());
    // The settings of a company survive its marks being written, and back.
    save_settings("Shop", {{"gst", "qrmp"}});
    // Called without the done flag, which then defaults to filed: one mark is found below.
    mark_done("Shop", "gstr1q-2025-06");
    EXPECT_EQ(settings("Shop")["gst"], "qrmp");
    EXPECT_EQ(done_marks("Shop").size(), 1u);
}

TEST(FiledMarks, AFileThatDoesNotReadIsKeptAside) {
    testing::ComplianceBooks b;
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Three ways to be unusable: text that does not parse, JSON whose top level is no object, and
    // an object whose inner part has the wrong type. The last one parses, so the shape has to be
    // checked too.
    for (const Case& c : {Case{"truncated JSON", R"({"companies": {"Big": {"gst": "qrmp")"},
                          Case{"a list", "[1, 2]"},
                          Case{"marks that are no object", R"({"done": {"Big": 5}})"}}) {
        // Drops the copy set aside by the previous case, so that the count of one below belongs to
        // this case alone.
        for (const auto& e : fs::directory_iterator(state_file().parent_path()))
            if (e.path().filename().string().rfind("compliance.json.bad", 0) == 0) fs::remove(e.path());
        util::write_atomic(state_file(), c.bytes);
        // Readers see the defaults and leave the file where it is.
        EXPECT_EQ(settings("Big"), kDefaults) << c.what;
        EXPECT_EQ(done_marks("Big"), Json::object()) << c.what;
        EXPECT_EQ(util::read_file(state_file()).value(), c.bytes) << c.what;
        // The first write keeps the old bytes aside before it writes.
        mark_done("Shop", "gstr1-2025-04");
        int aside = 0;
        for (const auto& e : fs::directory_iterator(state_file().parent_path()))
            if (e.path().filename().string().rfind("compliance.json.bad", 0) == 0) {
                ++aside;
                EXPECT_EQ(util::read_file(e.path()).value(), c.bytes) << c.what;
            }
        EXPECT_EQ(aside, 1) << c.what;
        // The new file starts from empty and holds just the mark that was written.
        EXPECT_EQ(stored()["done"]["Shop"].size(), 1u) << c.what;
        fs::remove(state_file());
    }
    // A byte-order mark before good JSON loses nothing: the content is read.
    util::write_atomic(state_file(), "\xEF\xBB\xBF" R"({"companies": {"Big": {"gst": "qrmp"}}})");
    EXPECT_EQ(settings("Big")["gst"], "qrmp");
    // A write has to read past the mark as well; if it took the file for a bad one, "qrmp" would
    // be gone afterwards.
    mark_done("Big", "gstr1q-2025-06");
    EXPECT_EQ(settings("Big")["gst"], "qrmp");
}

TEST(StateNames, Normalised) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Lower case, ends trimmed, and each run of blanks, tabs or line ends becomes one blank. The
    // ampersand turns into "and" with no blanks added, so "J&K" gives "jandk".
    for (const Case& c : {Case{"  Tamil \t  Nadu\n ", "tamil nadu"}, Case{"Jammu & Kashmir", "jammu and kashmir"},
                          Case{"J&K", "jandk"}, Case{"", ""}, Case{"MAHARASHTRA", "maharashtra"}})
        EXPECT_EQ(norm_state(c.in), c.out) << c.in;
    // The name is normalised before the lookup, which here gets "dadra and nagar haveli".
    EXPECT_TRUE(in_states_22(norm_state("Dadra & Nagar Haveli")));
    EXPECT_FALSE(in_states_22("delhi"));
    EXPECT_EQ(state_of_code("37").value(), "andhra pradesh");
    // An unknown code gives an empty result, so callers must test it before taking the value.
    EXPECT_FALSE(state_of_code("99"));
}

}  // namespace
}  // namespace zandrel::compliance
