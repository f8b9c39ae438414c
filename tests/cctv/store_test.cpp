// The change watch's store: texts, settings, the database and its marks.
#include <gtest/gtest.h>

#include "cctv_env.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"

using namespace zandrel;
using zandrel::testing::CctvEnv;

// Pins how the change watch turns values into text, reads and saves its settings, and keeps its
// database, all without a Tally. The settings and database tests each build a CctvEnv first and
// then ask cctv for the paths of its files. Settings go in through save_settings and are read back
// through settings() and from the raw file, so the returned value, the stored value and the bytes
// on disk are all held together. The database test starts from an older table and follows it
// through opening, marks, an event and the removal of a company.
TEST(CctvTexts, RupeeDateAndQuantity) {
    // Rounding to paise comes before grouping and sign: 999.999 carries into a fourth digit and
    // gains a comma, and -0.001 rounds to zero and loses its minus. Digits group as the last
    // three, then in twos.
    struct {
        double v;
        const char* want;
    } inr[] = {{1234567.5, "₹12,34,567.50"}, {12345678.9, "₹1,23,45,678.90"}, {-2500, "-₹2,500.00"},
               {1000.25, "₹1,000.25"},      {999.999, "₹1,000.00"},         {0.5, "₹0.50"},
               {0, "₹0.00"},                {100, "₹100.00"},               {-0.001, "₹0.00"},
               {250.40, "₹250.40"},         {99.99, "₹99.99"}};
    for (const auto& c : inr) EXPECT_EQ(util::rupees(c.v), c.want) << c.v;

    // A time after the date is dropped. Text that is no real date, such as month 13, comes back
    // unchanged instead of failing.
    struct {
        const char* iso;
        const char* want;
    } dmy[] = {{"2024-05-01", "01-05-2024"}, {"2024-05-01T10:00:00", "01-05-2024"}, {"2024-13-01", "2024-13-01"},
               {"", ""},                     {"soon", "soon"}};
    for (const auto& c : dmy) EXPECT_EQ(cctv::detail::dmy(c.iso), c.want) << c.iso;

    // Whole quantities lose their decimals, and very large or small ones switch to exponent form.
    struct {
        double q;
        const char* want;
    } qty[] = {{12.0, "12"}, {2.5, "2.5"}, {0.125, "0.125"}, {1e6, "1e+06"}, {0.00001, "1e-05"}, {5.0, "5"}};
    for (const auto& c : qty) EXPECT_EQ(cctv::detail::qty_text(c.q), c.want) << c.q;

    std::string now = cctv::detail::now_text();
    // An assertion that stops the test, since the next line reads index 10, where the date ends
    // and the time begins.
    ASSERT_EQ(now.size(), 19u);
    EXPECT_EQ(now[10], 'T');
}

TEST(CctvSettings, ReadingFallsBackToDefaults) {
    CctvEnv e;
    const Json defaults = cctv::kDefaults;
    EXPECT_EQ(cctv::settings(), defaults);  // no file
    // Four ways to be unreadable: empty, broken JSON, valid JSON that is not an object, and bytes
    // that are not UTF-8.
    for (const char* bad : {"", "{not json", "[1, 2]", "\xff\xfe"}) {
        util::write_atomic(cctv::settings_file(), bad);
        EXPECT_EQ(cctv::settings(), defaults) << bad;
    }
    util::write_atomic(cctv::settings_file(),
                       R"({"enabled": null, "extra": 1, "user_fields": {"entered": "CreatedBy"}})");
    Json s = cctv::settings();
    // A null in the file counts as a value and is not replaced by the default.
    EXPECT_TRUE(s["enabled"].is_null());
    EXPECT_FALSE(s.contains("extra"));
    // The merge goes one level deep: the file's object replaces the default one whole, so
    // "altered" is absent here.
    EXPECT_EQ(s["user_fields"], Json({{"entered", "CreatedBy"}}));
    EXPECT_EQ(s["backdate_days"], 3);
}

TEST(CctvSettings, SaveNormalisesAndRefuses) {
    CctvEnv e;
    // Numbers are cut towards zero and held within 0 to 365, so "7.9" gives 7 and 400 gives 365.
    // Flags go by emptiness, not meaning: the text "false" is not empty and so turns the flag on.
    struct Case {
        Json in;
        const char* key;
        Json want;
    } ok[] = {
        {{{"backdate_days", "7.9"}}, "backdate_days", 7},
        {{{"backdate_days", "-3"}}, "backdate_days", 0},
        {{{"backdate_days", 400}}, "backdate_days", 365},
        {{{"backdate_days", 12.7}}, "backdate_days", 12},
        {{{"enabled", "false"}}, "enabled", true},
        {{{"enabled", 0}}, "enabled", false},
        {{{"narration", Json::array()}}, "narration", false},
        {{{"lock_date", " 2024-03-31 "}}, "lock_date", "2024-03-31"},
        {{{"lock_date", "2024-03-31T10:00"}}, "lock_date", "2024-03-31"},
        {{{"lock_date", nullptr}}, "lock_date", ""},
        {{{"user_fields", Json::object()}}, "user_fields", Json({{"entered", ""}, {"altered", ""}})},
        {{{"user_fields", {{"entered", std::string(50, 'A')}, {"altered", "Modified_By2"}}}},
         "user_fields",
         Json({{"entered", std::string(40, 'A')}, {"altered", "Modified_By2"}})},
        {{{"user_fields", "EnteredBy"}}, "user_fields", Json({{"entered", ""}, {"altered", ""}})},
    };
    // The cases share one settings file, so each save lands on top of the earlier ones; only the
    // case's own key is compared with a fixed value.
    for (const auto& c : ok) {
        Json saved = cctv::save_settings(c.in);
        EXPECT_EQ(saved[c.key], c.want) << c.in.dump();
        EXPECT_EQ(cctv::settings(), saved) << c.in.dump();
    }

    // Refused values leave the stored file as it was.
    cctv::save_settings({{"backdate_days", 5}, {"lock_date", "2024-03-31"}});
    const std::string before = *util::read_file(cctv::settings_file());
    struct Bad {
        Json in;
        const char* message;
    } bad[] = {
        {{{"backdate_days", ""}}, "Back-dated after (days) must be a number"},
        {{{"backdate_days", nullptr}}, "Back-dated after (days) must be a number"},
        {{{"backdate_days", "abc"}}, "Back-dated after (days) must be a number"},
        {{{"backdate_days", Json::array({1})}}, "Back-dated after (days) must be a number"},
        {{{"backdate_days", "inf"}}, "Back-dated after (days) must be a number"},
        {{{"lock_date", "31-03-2024"}}, "Lock date"},
        // Field names travel into Tally's request unescaped: only TDL names.
        {{{"user_fields", {{"entered", "Entered By"}}}}, "not a Tally field name"},
        {{{"user_fields", {{"altered", "$$Name</FETCH>"}}}}, "not a Tally field name"},
        {{{"user_fields", {{"entered", "1stUser"}}}}, "not a Tally field name"},
        {{{"user_fields", {{"entered", "सुनीता"}}}}, "not a Tally field name"},
    };
    // ADD_FAILURE lets the remaining cases run. The file is compared byte for byte after each one,
    // so a refusal must come before anything is written.
    for (const auto& c : bad) {
        try {
            cctv::save_settings(c.in);
            ADD_FAILURE() << "saved " << c.in.dump();
        } catch (const ValidationError& err) {
            EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << err.what();
        }
        EXPECT_EQ(*util::read_file(cctv::settings_file()), before);
    }

    // A save of one key keeps the others; the file is indented by one, ASCII
    // only, and written through a temporary file that does not stay.
    Json s = cctv::save_settings({{"user_fields", {{"entered", "CreatedBy"}, {"altered", ""}}}});
    EXPECT_EQ(s["backdate_days"], 5);
    EXPECT_EQ(s["lock_date"], "2024-03-31");
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    // Keys keep this fixed order, which is not alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "backdate_days", "lock_date", "below_cost", "narration",
                                               "user_fields"}));
    std::string text = *util::read_file(cctv::settings_file());
    EXPECT_EQ(text.substr(0, 14), "{\n \"enabled\": ");
    EXPECT_FALSE(std::filesystem::exists(cctv::settings_file().string() + ".tmp"));
}

TEST(CctvStore, DatabaseSchemaMarksAndEvents) {
    CctvEnv e;
    {
        // A file made before the user column existed gets it once, last.
        util::sql::Db old(cctv::db_file());
        // Seventeen columns, without by_user. The inner scope closes this connection before cctv
        // opens the file.
        old.exec("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT, at TEXT, kind TEXT, risk "
                 "TEXT, guid TEXT, vdate TEXT, vtype TEXT, vno TEXT, party TEXT, amount REAL, title TEXT, details "
                 "TEXT, seen INTEGER DEFAULT 0, seen_by TEXT, seen_note TEXT, seen_at TEXT)");
    }
    // The first opening adds the missing column; the second must notice it is there, as SQLite
    // refuses to add a column twice.
    for (int round = 0; round < 2; ++round) {
        auto con = cctv::detail::db();
        auto st = con.prepare("PRAGMA table_info(events)");
        std::vector<std::string> cols;
        while (st.step()) cols.push_back(st.col_text(1));
        ASSERT_EQ(cols.size(), 18u);
        EXPECT_EQ(cols.back(), "by_user");
    }
    auto con = cctv::detail::db();
    // Without a fourth argument meta reads, giving nothing for a mark never set; with one it
    // writes. An empty mark, as set below, still differs from a missing one.
    EXPECT_FALSE(cctv::detail::meta(con, "Demo", "baseline"));
    cctv::detail::meta(con, "Demo", "baseline", "5");
    EXPECT_EQ(cctv::detail::meta(con, "Demo", "baseline"), "5");
    cctv::detail::meta(con, "Demo", "data_start", "");
    EXPECT_EQ(cctv::detail::meta(con, "Demo", "data_start"), "");

    cctv::detail::event(con, "Demo", "reload", "low", std::nullopt, nullptr, "T", {"a, b", "₹1"}, "2024-06-10T10:00:00");
    auto ev = e.all_events().at(0);
    EXPECT_TRUE(ev["amount"].is_null());
    EXPECT_TRUE(ev["guid"].is_null());
    EXPECT_EQ(ev["seen"], 0);
    EXPECT_TRUE(ev["by_user"].is_null());
    // Details are stored as JSON text, so a comma inside an item does not split it, and the rupee
    // sign stays unescaped.
    EXPECT_EQ(ev["details"], "[\"a, b\", \"₹1\"]");

    // Removing a company forgets its pictures and marks, never its events.
    con.prepare("INSERT INTO snap VALUES ('Demo', 'g', 1, '{}', 'x')").run();
    cctv::forget_company("Demo");
    // Read through the connection opened earlier, which must see what forget_company removed.
    EXPECT_FALSE(cctv::detail::meta(con, "Demo", "baseline"));
    EXPECT_EQ(std::get<std::int64_t>(*con.scalar("SELECT COUNT(*) FROM snap")), 0);
    EXPECT_EQ(e.all_events().size(), 1u);
}
