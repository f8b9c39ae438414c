#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "util/csv.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/json_bounded.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

using namespace zandrel;
using namespace zandrel::util;

TEST(Numbers, RoundHalfEvenUsesTheExactBinaryValue) {
    struct Case { double x; int n; double want; } cases[] = {
        {2.675, 2, 2.67},    // 2.67499999... in binary
        {0.125, 2, 0.12},    // exact tie, to even
        {0.375, 2, 0.38},    // exact tie, to even
        {-0.125, 2, -0.12},
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {1.0005, 3, 1.0},    // 1.000499999...
        {-0.001, 2, 0.0},    // no negative zero
        {123456789.125, 2, 123456789.12},
    };
    for (auto& c : cases) {
        double r = round_half_even(c.x, c.n);
        EXPECT_EQ(r, c.want) << c.x;
        EXPECT_FALSE(std::signbit(r) && r == 0.0) << c.x;
    }
}

// The quick route gives the very double the text route (format with ties to
// even on the exact binary value, read back) gives, over many values: money
// with two and more decimals, values a hair from a tie, large and tiny ones.
TEST(Numbers, RoundHalfEvenQuickRouteAgreesWithTheTextRoute) {
    auto by_text = [](double x, int n) {
        double r = std::strtod(fixed(x, n).c_str(), nullptr);
        return r == 0.0 ? 0.0 : r;
    };
    std::uint64_t s = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (int i = 0; i < 200000; ++i) {
        const int n = static_cast<int>(next() % 5);
        const double scale[] = {1, 100, 1e5, 1e9, 1e11};
        double x = static_cast<double>(next() % 100000000) / 1000.0 * scale[next() % 5] / 1000.0;
        if (next() % 3 == 0) x = -x;
        if (next() % 4 == 0) x = std::nextafter(x + 0.005, 1e300);  // near a tie of two decimals
        if (next() % 7 == 0) x = static_cast<double>(next() % 1000000) + 0.5;  // an exact tie
        ASSERT_EQ(round_half_even(x, n), by_text(x, n)) << std::hexfloat << x << " n=" << n;
    }
}

TEST(Numbers, ShortestMatchesTheJsonFloatForm) {
    struct Case { double x; const char* want; } cases[] = {
        {0.1, "0.1"}, {1.0, "1.0"}, {-2.5, "-2.5"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
        {1e16, "1e+16"}, {1234567890123456.0, "1234567890123456.0"}, {100.0, "100.0"},
        {0.30000000000000004, "0.30000000000000004"}, {1.5e300, "1.5e+300"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(shortest(c.x), c.want);
        EXPECT_EQ(dump(Json(c.x)), c.want);  // the JSON writer agrees
    }
}

TEST(Numbers, IndianGrouping) {
    EXPECT_EQ(indian(1234567.5), "12,34,567.50");
    EXPECT_EQ(indian(-1234.567), "-1,234.57");
    EXPECT_EQ(indian(999, 0), "999");
    EXPECT_EQ(indian(100000, 0), "1,00,000");
    EXPECT_EQ(indian(-0.001), "0.00");
    EXPECT_EQ(group_indian_digits("123456789"), "12,34,56,789");
}

// An amount that is not finite never reaches a page cut into digit groups
// ("I,nf,in,ity"): it reads as a dash wherever Indian grouping is used.
TEST(Numbers, IndianGroupingOfAmountsThatAreNotFinite) {
    const std::string dash = "\u2014";
    const double inf = std::numeric_limits<double>::infinity();
    for (double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(indian(x), dash) << x;
        EXPECT_EQ(indian(x, 0), dash) << x;
    }
    EXPECT_EQ(group_indian_digits("Infinity"), dash);
    EXPECT_EQ(group_indian_digits("nan"), dash);
    EXPECT_EQ(group_indian_digits(""), "");
}

// Rounding to the paisa: ties (0.005 is a hair above in binary, 0.125 is
// exact) and the sign of zero.
TEST(Numbers, RoundPaisa) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double x, want; } cases[] = {
        {0.005, 0.01},   {-0.005, -0.01},  {0.125, 0.12},   {0.375, 0.38},  {2.675, 2.67}, {-2.675, -2.67},
        {-0.004, 0.0},   {0.0, 0.0},       {1e15 + 0.25, 1e15 + 0.25},      {123456789.125, 123456789.12},
        {inf, inf},      {-inf, -inf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_paisa(c.x), c.want) << c.x;
        EXPECT_EQ(round_paisa(c.x), round_half_even(c.x, 2)) << c.x;
    }
    EXPECT_FALSE(std::signbit(round_paisa(-0.004)));
    EXPECT_TRUE(std::isnan(round_paisa(std::numeric_limits<double>::quiet_NaN())));
}

// Whole paise: amounts whose hundredfold is no whole number in binary
// (0.29 * 100 is 28.999...) round to the paisa, never cut; those exact in
// binary stay as they are.
TEST(Numbers, PaiseRoundsAmountsThatAreNotExactInBinary) {
    struct Case { double x; std::int64_t want; } cases[] = {
        {0.29, 29},   {1.15, 115},   {4.35, 435},   {2.01, 201},   {8.2, 820},   {-0.29, -29}, {-8.2, -820},
        {0.5, 50},    {0.25, 25},    {1234.75, 123475},            {0.125, 12},  {0.0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(paise(c.x), c.want) << c.x;
    EXPECT_EQ(paise_apart(4.35, 4.34), 1);
    EXPECT_EQ(paise_apart(0.29, 0.29000001), 0);
}

// The four Indian-grouped amount forms side by side over the same values,
// so that where they differ (sign of a zero, rounding or cutting, decimals
// kept or not, the rupee sign) each is pinned.
TEST(Numbers, IndianAmountForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string dash = "\u2014", rupee_dash = "\u20b9\u2014";
    struct Case {
        double x;
        const char *indian2, *signed0, *signed2, *truncated, *whole, *rupees;
    } cases[] = {
        {0, "0.00", "0", "0.00", "0", "\u20b90", "\u20b90.00"},
        {0.005, "0.01", "0", "0.01", "0", "\u20b90", "\u20b90.01"},
        {-0.005, "-0.01", "-0", "-0.01", "0", "-\u20b90", "-\u20b90.01"},
        {-0.004, "0.00", "-0", "-0.00", "0", "-\u20b90", "\u20b90.00"},
        {0.5, "0.50", "0", "0.50", "0", "\u20b90", "\u20b90.50"},
        {1.5, "1.50", "2", "1.50", "1", "\u20b92", "\u20b91.50"},
        {2.5, "2.50", "2", "2.50", "2", "\u20b92", "\u20b92.50"},
        {-0.7, "-0.70", "-1", "-0.70", "0", "-\u20b91", "-\u20b90.70"},
        {999.999, "1,000.00", "1,000", "1,000.00", "999", "\u20b91,000", "\u20b91,000.00"},
        {-1234567.891, "-12,34,567.89", "-12,34,568", "-12,34,567.89", "-12,34,567", "-\u20b912,34,568",
         "-\u20b912,34,567.89"},
        {123456789012.5, "1,23,45,67,89,012.50", "1,23,45,67,89,012", "1,23,45,67,89,012.50", "1,23,45,67,89,012",
         "\u20b91,23,45,67,89,012", "\u20b91,23,45,67,89,012.50"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(indian(c.x, 2), c.indian2) << c.x;
        EXPECT_EQ(indian_signed(c.x, 0), c.signed0) << c.x;
        EXPECT_EQ(indian_signed(c.x, 2), c.signed2) << c.x;
        EXPECT_EQ(indian_truncated(c.x), c.truncated) << c.x;
        EXPECT_EQ(rupees_whole(c.x), c.whole) << c.x;
        EXPECT_EQ(rupees(c.x), c.rupees) << c.x;
    }
    for (double x : {inf, -inf, nan}) {
        EXPECT_EQ(indian_signed(x, 2), dash) << x;
        EXPECT_EQ(indian_truncated(x), dash) << x;
        EXPECT_EQ(rupees_whole(x), rupee_dash) << x;
        EXPECT_EQ(rupees(x), rupee_dash) << x;
    }
}

// Thousands grouped after the sign, the decimals as asked, and a value that
// is not finite left as its word (the reports' notes print these).
TEST(Numbers, GroupedInThrees) {
    struct Case {
        double x;
        int decimals;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& c : {Case{0, 0, "0"}, Case{999, 0, "999"}, Case{1000, 0, "1,000"}, Case{123456, 0, "123,456"},
                          Case{1234567.891, 2, "1,234,567.89"}, Case{999.999, 2, "1,000.00"}, Case{100, 3, "100.000"},
                          Case{-1234.6, 0, "-1,235"}, Case{-123456.25, 1, "-123,456.2"}, Case{-0.001, 2, "-0.00"},
                          Case{1e15, 0, "1,000,000,000,000,000"}, Case{1e20, 0, "100,000,000,000,000,000,000"},
                          Case{inf, 2, "Infinity"}, Case{inf, 0, "Infinity"}, Case{-inf, 0, "-Infinity"},
                          Case{-inf, 3, "-Infinity"}, Case{nan, 2, "NaN"}, Case{nan, 0, "NaN"},
                          Case{-nan, 2, "NaN"}}) {
        EXPECT_EQ(grouped(c.x, c.decimals), c.text) << c.x << " " << c.decimals;
    }
}

// Whole values without a point, the rest (and what is not finite) in the
// shortest form.
TEST(Numbers, PlainNumber) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { double x; const char* text; } cases[] = {
        {0, "0"},           {180, "180"},       {-180, "-180"},   {180.5, "180.5"}, {0.005, "0.005"},
        {-0.005, "-0.005"}, {1e15 - 1, "999999999999999"},      {1e15, "1000000000000000.0"}, {inf, "Infinity"},
        {-inf, "-Infinity"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_number(c.x), c.text) << c.x;
}

// The stamps follow the injectable clock on the local calendar.
TEST(Dates, NowAndTodayTexts) {
    zandrel::testing::ClockRestore restore;
    zandrel::testing::set_local_clock(2025, 3, 9, 7, 5, 3);
    EXPECT_EQ(now_text(), "2025-03-09T07:05:03");
    EXPECT_EQ(local_datetime_now(), "2025-03-09 07:05:03");
    EXPECT_EQ(today_iso(), "2025-03-09");
}

TEST(Numbers, WholeNumbersInAnyScript) {
    EXPECT_EQ(parse_unsigned_any_script(" 007 "), 7u);
    EXPECT_EQ(parse_unsigned_any_script("\u0967\u0966"), 10u);     // Devanagari 10
    EXPECT_EQ(parse_unsigned_any_script("\u0AE8\u0AEB"), 25u);     // Gujarati 25
    for (const char* bad : {"", "-1", "+5", "1.5", "1 000", "abc", "12a"})
        EXPECT_FALSE(parse_unsigned_any_script(bad).has_value()) << bad;
}

TEST(Text, TrimCaseAndCodePoints) {
    EXPECT_EQ(trim("\u00a0 ab c \t\n"), "ab c");
    EXPECT_EQ(lower("ÄBC Ü"), "äbc ü");
    EXPECT_TRUE(iequals("Straße", "STRASSE"));
    EXPECT_EQ(cp_count("अब"), 2u);
    EXPECT_EQ(cp_cut("अबc", 2), "अब");
    // Cut at a word with an ellipsis, the whole at most n code points.
    const struct {
        const char* text;
        size_t n;
        const char* want;
    } cuts[] = {
        {"abc def", 7, "abc def"},       {"abc defg", 7, "abc…"},          {"abc def ghi", 8, "abc def…"},
        {"abc def ghi", 7, "abc…"},      {"abcdefghij", 5, "abcd…"},       {"Paid to Ravi for rice", 12, "Paid to…"},
        {"abc   def ghi", 8, "abc…"},    {"राम को पैसे दिए", 8, "राम को…"}, {"", 3, ""},
    };
    for (const auto& c : cuts) EXPECT_EQ(cut_at_word(c.text, c.n), c.want) << c.text << " / " << c.n;
    EXPECT_EQ(py_repr("9100;x"), "'9100;x'");
    EXPECT_EQ(py_repr("it's"), "\"it's\"");
    EXPECT_EQ(py_repr("a\\b\n"), "'a\\\\b\\n'");
    EXPECT_FALSE(valid_utf8("\xff"));
    EXPECT_EQ(sanitize_utf8("a\xff"), "a\uFFFD");
}

TEST(Text, Base64RoundTripAndPadding) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::string out;
        ASSERT_TRUE(base64_decode(base64_encode(s), out)) << s;
        EXPECT_EQ(out, s);
    }
    std::string out;
    EXPECT_TRUE(base64_decode("Zm9v\nYmFy", out));  // outside the alphabet: skipped
    EXPECT_EQ(out, "foobar");
    EXPECT_FALSE(base64_decode("Zm9", out));         // missing padding
    EXPECT_FALSE(base64_decode("Zg=", out));
}

TEST(Json, WriterStyles) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array({"x", 2.5, nullptr});
    v["u"] = "₹";
    EXPECT_EQ(dump(v), R"({"b": 1, "a": ["x", 2.5, null], "u": "₹"})");
    EXPECT_EQ(dump(v, kCompactAscii), R"({"b": 1, "a": ["x", 2.5, null], "u": "\u20b9"})");
    EXPECT_EQ(dump(v, kTight), R"({"b":1,"a":["x",2.5,null],"u":"₹"})");
    EXPECT_EQ(dump(Json::object({{"k", Json::array()}}), kIndent1), "{\n \"k\": []\n}");
}

// Text `depth` arrays deep (with an object at the bottom when `object`).
std::string nested_text(std::size_t depth, bool object = false) {
    std::string inner = object ? "{\"a\": \"[[{\"}" : "1";
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(Json, ReadingRefusesNestingPastTheBound) {
    struct C {
        const char* name;
        std::string text;
        bool read;
    };
    const std::vector<C> cases = {
        {"at the bound", nested_text(kMaxJsonDepth), true},
        {"one past", nested_text(kMaxJsonDepth + 1), false},
        {"far past, as an attacker sends it", "{\"id\": " + nested_text(100000) + "}", false},
        {"unclosed and deep", std::string(200000, '['), false},
        {"brackets inside strings do not count", "[\"" + std::string(5000, '[') + "\\\"\"]", true},
        {"objects count as arrays do", nested_text(kMaxJsonDepth - 1, true), true},
        {"an object one past", nested_text(kMaxJsonDepth, true), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!parse_or_discarded(c.text).is_discarded(), c.read) << c.name;
        bool read = true;
        try {
            Json v = parse_json(c.text);
            EXPECT_EQ(parse_json(dump(v)), v) << c.name;  // written and read back alike
        } catch (const Json::parse_error& e) {
            read = false;
            if (c.text.size() > 20000) {
                EXPECT_NE(std::string(e.what()).find("nested deeper than 512"), std::string::npos);
            }
        }
        EXPECT_EQ(read, c.read) << c.name;
    }
    EXPECT_THROW(parse_json("{\"a\": }"), Json::parse_error);
    // A number past a double's range is unreadable text too, of the same kind.
    EXPECT_THROW(parse_json("{\"n\": [1, -3e2222222222]}"), Json::parse_error);
    EXPECT_TRUE(parse_or_discarded("{\"n\": [1, -3e2222222222]}").is_discarded());
}

TEST(Json, WritingIsBoundedInDepthAndBytes) {
    // A value built deeper than any text may be is refused, not walked.
    Json deep = 1;
    for (std::size_t i = 0; i < kMaxJsonDepth + 1; ++i) deep = Json::array({std::move(deep)});
    EXPECT_THROW(dump(deep), std::length_error);
    // Indenting multiplies the size of a deep value; the bounded writer
    // stops at the bound instead of building it all.
    std::string zeros = "0";
    for (int i = 0; i < 10000; ++i) zeros += ",0";
    Json wide = parse_json(std::string(400, '[') + zeros + std::string(400, ']'));
    const std::string compact = dump(wide, kTight);
    EXPECT_LT(compact.size(), 30000u);
    EXPECT_EQ(dump_within(wide, kTight, compact.size()), compact);
    EXPECT_EQ(dump_within(wide, kTight, compact.size() - 1), std::nullopt);
    EXPECT_EQ(dump_within(wide, kIndent1, 1u << 20), std::nullopt);  // about 4 MB when indented
}

TEST(Json, RowsWithinABudgetOfBytes) {
    // Rows of 10, 12 and 14 bytes as written compactly ("xxxxxxxx" and so on),
    // each followed by a 2-byte separator.
    const Json list = Json::array({std::string(8, 'x'), std::string(10, 'y'), std::string(12, 'z')});
    struct Case {
        std::size_t from, count, bytes, rows;
    };
    for (const Case& c : std::vector<Case>{
             {0, 3, 1000, 3},  // all fit
             {0, 2, 1000, 2},  // the count stops first
             {0, 3, 12, 1},    // exactly the first with its separator
             {0, 3, 11, 1},    // the first counts whatever its size
             {0, 3, 25, 1},    // the second needs 26
             {0, 3, 26, 2},
             {1, 3, 30, 2},    // from the middle
             {3, 3, 1000, 0},  // none left
             {9, 3, 1000, 0},
         })
        EXPECT_EQ(rows_within(list, c.from, c.count, c.bytes), c.rows) << c.from << " " << c.count << " " << c.bytes;
    EXPECT_EQ(rows_within(Json::object(), 0, 3, 1000), 0u);
    // Written as the relay writes it, a letter outside ASCII takes six bytes.
    const Json letters = parse_json("[\"\\u0915\", \"\\u0916\"]");  // two Devanagari letters
    EXPECT_EQ(rows_within(letters, 0, 2, 14, kCompactAscii), 1u);     // 8 + 2 bytes each
    EXPECT_EQ(rows_within(letters, 0, 2, 14, kCompact), 2u);          // 5 + 2 bytes each
}

TEST(Dates, StrictIsoAndForms) {
    auto d = parse_iso("2024-02-29");
    ASSERT_TRUE(d);
    EXPECT_EQ(to_dmy(*d), "29-02-2024");
    EXPECT_EQ(to_tally(*d), "20240229");
    EXPECT_EQ(to_iso(add_days(*d, 1)), "2024-03-01");
    EXPECT_EQ(to_iso(add_months_clamped(*parse_iso("2024-01-31"), 1)), "2024-02-29");
    for (const char* bad : {"2023-02-29", "2024-2-01", "20240101", "2024-01-01x", "abcd-ef-gh", ""})
        EXPECT_FALSE(parse_iso(bad)) << bad;
    EXPECT_EQ(days_between(*parse_iso("2024-03-31"), *parse_iso("2024-04-30")), 30);
}

TEST(Regex, UnicodeDigitsAndReplace) {
    Regex digits(R"(^\d+$)");
    EXPECT_TRUE(digits.search("१२३"));
    Regex ascii(R"(^[0-9]+$)");
    EXPECT_FALSE(ascii.search("१२३"));
    Regex ws(R"(\s+)");
    EXPECT_EQ(ws.replace("a  b\t c", " "), "a b c");
    auto m = Regex(R"((\w+)@(\w+))").search("mail ram@shop now");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(1), "ram");
    EXPECT_EQ(m->str(2), "shop");
    EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Dates, LocalDateTimeOfTheCopies) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"2026-03-31 23:59:59", true}, {"2024-02-29 00:00:00", true}, {"2026-03-31", false},
        {"2026-03-31 23:59:59 extra", false}, {"31-03-2026 10:00:00", false}, {"", false}, {"not a time", false}};
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(util::parse_local_datetime(text).has_value(), ok);
    }
    const auto t = util::parse_local_datetime("2026-03-31 23:59:59");
    ASSERT_TRUE(t);
    const auto tp = std::chrono::system_clock::from_time_t(*t);
    EXPECT_EQ(util::local_time_text("%Y-%m-%d %H:%M:%S", tp), "2026-03-31 23:59:59");
    EXPECT_EQ(util::local_tm(tp).tm_mday, 31);
}

// Paths leave the process as UTF-8 and come back from it unchanged, whatever
// the letters (a Gujarati user name in the profile folder).
TEST(Files, PathTextIsUtf8BothWays) {
    const std::string text = "/home/\u0aad\u0abe\u0ab5\u0ac7\u0ab6/Kivo AI/data/\u0a97\u0aa3\u0ac7\u0ab6 Traders.db";
    const fs::path p = util::path_from_text(text);
    EXPECT_EQ(util::path_text(p), text);
    EXPECT_EQ(util::path_text(p.filename()), "\u0a97\u0aa3\u0ac7\u0ab6 Traders.db");
    EXPECT_EQ(util::path_text(util::path_from_text("")), "");
    zandrel::testing::TempDir dir;
    const fs::path file = dir.path() / util::path_from_text("\u0a95\u0abf\u0ab5\u0acb.json");
    util::write_atomic(file, "{}");
    EXPECT_EQ(util::read_file(util::path_from_text(util::path_text(file))), "{}");
}

TEST(Files, AtomicWriteAndBadStateKeptAside) {
    zandrel::testing::TempDir dir;
    auto p = dir / "state.json";
    write_json_state(p, Json{{"a", "é"}});
    EXPECT_EQ(dir.read("state.json"), "{\n \"a\": \"é\"\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
    dir.write("state.json", "{broken");
    std::string logged;
    EXPECT_FALSE(read_json_state(p, [&](const std::string& l) { logged = l; }));
    EXPECT_TRUE(std::filesystem::exists(dir / "state.json.bad"));
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_NE(logged.find("state.json.bad"), std::string::npos);
}

#include "util/sqlite.hpp"

TEST(Sqlite, TransactionsRollBackAndPathsStayPlain) {
    zandrel::testing::TempDir dir;
    auto p = dir / "a#b%c?d" / "x.db";
    std::filesystem::create_directories(p.parent_path());
    {
        sql::Db db(p);
        db.exec("CREATE TABLE t(a INTEGER, b TEXT)");
        {
            sql::Transaction tx(db);
            db.prepare("INSERT INTO t VALUES(?, ?)").args(1, "one").run();
        }  // not committed: rolled back
        sql::Transaction tx(db);
        auto ins = db.prepare("INSERT INTO t VALUES(?, ?)");
        ins.args(2, "two").run();
        ins.reset();
        ins.args(3, nullptr).run();
        tx.commit();
    }
    sql::Db ro(p, {.read_only = true});
    auto s = ro.prepare("SELECT a, b FROM t ORDER BY a");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(dump(s.row_json()), R"({"a": 2, "b": "two"})");
    ASSERT_TRUE(s.step());
    EXPECT_TRUE(s.is_null(1));
    EXPECT_FALSE(s.step());
    EXPECT_THROW(ro.exec("INSERT INTO t VALUES(4, 'x')"), sql::SqlError);
}

#include <sqlite3.h>

#include "util/sql_schema.hpp"

// A unit makes its tables in a new database at once: a second connection (a
// backup) that looks while they are made sees none of them, never some. In a
// database that has them the same statements change nothing.
TEST(Sqlite, AUnitsTablesAreMadeAtOnce) {
    zandrel::testing::TempDir dir;
    const auto p = dir / "store.sqlite";
    struct Peek {
        std::filesystem::path file;
        std::vector<std::int64_t> seen;
    } peek{p, {}};
    sql::Db db(p);
    auto look = [](sqlite3_context* ctx, int, sqlite3_value**) {
        auto* into = static_cast<Peek*>(sqlite3_user_data(ctx));
        sql::Db other(into->file, {.read_only = true});
        into->seen.push_back(std::get<std::int64_t>(*other.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'")));
        sqlite3_result_null(ctx);
    };
    ASSERT_EQ(sqlite3_create_function(db.handle(), "look", 0, SQLITE_UTF8, &peek, look, nullptr, nullptr), SQLITE_OK);
    const char* statements =
        "CREATE TABLE IF NOT EXISTS a(x TEXT); SELECT look(); CREATE TABLE IF NOT EXISTS b(y TEXT); SELECT look();";
    sql::make_tables(db, statements);
    EXPECT_EQ(peek.seen, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(std::get<std::int64_t>(*db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'")), 2);
    peek.seen.clear();
    sql::make_tables(db, statements);
    EXPECT_EQ(peek.seen, (std::vector<std::int64_t>{2, 2}));
    // A making that fails part-way leaves no table behind.
    sql::Db fresh(dir / "fresh.sqlite");
    EXPECT_THROW(sql::make_tables(fresh, "CREATE TABLE IF NOT EXISTS a(x TEXT); CREATE TABLE b(;"), sql::SqlError);
    EXPECT_EQ(std::get<std::int64_t>(*fresh.scalar("SELECT count(*) FROM sqlite_master")), 0);
}

// The one guard of every CSV the program writes: a text cell a spreadsheet
// would run as a formula starts with an apostrophe; numbers are written bare.
TEST(Csv, TextCellsAreGuardedAndQuotedNumbersAreNot) {
    struct Case {
        std::string text, cell;
    } cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+91 98", "'+91 98"},
        {"-5", "'-5"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tok", "'\tok"},
        {"\rok", "\"'\rok\""},
        {"a=b", "a=b"},
        {" =x", " =x"},
        {"'quoted", "'quoted"},
        {"", ""},
        {"Ravi, Sons", "\"Ravi, Sons\""},
        {"₹40.25", "₹40.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::csv::text_cell(c.text), c.cell) << c.text;
    EXPECT_EQ(util::csv::line({std::string("-Ledger"), -1500.5, std::string(), 0.0}), "'-Ledger,-1500.5,,0.0\r\n");
}
