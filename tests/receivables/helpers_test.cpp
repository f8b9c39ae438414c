// Money and mobile helpers, the template filler and the small state files.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "books.hpp"
#include "receivables/business.hpp"
#include "receivables/cd_settle.hpp"
#include "receivables/template_fill.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "support/records_changed_count.hpp"

using namespace zandrel;
using namespace zandrel::business;
namespace fs = std::filesystem;

// Checks the Indian grouping, three digits and then pairs, together with rounding. An exact half
// goes to the even digit: 2.5 gives 2 and 3.5 gives 4. 2.675 gives 2.67 because its stored binary
// value lies slightly below the half.
TEST(Money, InrTable) {
    struct C {
        double v;
        int dec;
        const char* want;
    } cases[] = {{0, 0, "0"},          {999, 0, "999"},          {1000, 0, "1,000"},
                 {100000, 0, "1,00,000"}, {1234567, 0, "12,34,567"}, {12345678, 0, "1,23,45,678"},
                 {123456789, 0, "12,34,56,789"}, {-50000, 0, "-50,000"}, {1234.5, 0, "1,234"},
                 {999.5, 0, "1,000"},   {1234567.891, 2, "12,34,567.89"}, {-1234.56, 2, "-1,234.56"},
                 {12.3, 2, "12.30"},    {5, 2, "5.00"},           {2.675, 2, "2.67"},
                 {2.5, 0, "2"},         {3.5, 0, "4"},            {0.125, 2, "0.12"},
                 // The sign is taken before rounding: a small debit in credit keeps its minus.
                 {-0.4, 0, "-0"},       {-0.004, 2, "-0.00"}};
    for (const auto& c : cases) EXPECT_EQ(util::indian_signed(c.v, c.dec), c.want) << c.v << " " << c.dec;
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity of either sign and not-a-number have no digits to group and show as a dash,
    // whatever the number of decimals.
    for (double v : {inf, -inf, std::numeric_limits<double>::quiet_NaN()})
        for (int dec : {0, 2}) EXPECT_EQ(util::indian_signed(v, dec), "\u2014") << v << " " << dec;
}

// A bare ten-digit number gets 91 in front, and one leading 0 before it is dropped. A comma ends
// the first number and the rest is ignored. A slash or semicolon gives an empty result here, not
// the two halves joined. A leading 00 is kept as it stands.
TEST(Money, CleanMobileTable) {
    std::pair<const char*, const char*> cases[] = {
        {"98765 43210", "919876543210"},   {"+91 98765-43210", "919876543210"}, {"098765 43210", "919876543210"},
        {"919876543210", "919876543210"},  {"9876543210, 9123456789", "919876543210"}, {"98765/43210", ""},
        {"12345", ""},                     {"", ""},                              {"+1 415 555 0100", "14155550100"},
        {"0091 98765 43210", "00919876543210"}, {"98765;43210", ""}};
    for (auto [in, want] : cases) EXPECT_EQ(clean_mobile(in), want) << in;
    // A number read from JSON may be numeric rather than text. Null and 0 both mean that there is
    // no mobile.
    EXPECT_EQ(clean_mobile(Json(9876543210LL)), "919876543210");
    EXPECT_EQ(clean_mobile(Json(nullptr)), "");
    EXPECT_EQ(clean_mobile(Json(0)), "");
}

// The message is encoded byte by byte in UTF-8, so the rupee sign becomes three escapes. A space
// becomes %20 and a newline %0A, while the slash and the tilde stay as they are.
TEST(Money, WaLink) {
    EXPECT_EQ(wa_link("919876543210", "Pay \xE2\x82\xB9" "1,000 now?"),
              std::string(kWaBase) + "919876543210?text=Pay%20%E2%82%B91%2C000%20now%3F");
    EXPECT_EQ(wa_link("", "hi there"), std::string(kWaBase) + "?text=hi%20there");
    EXPECT_EQ(wa_link("1", "a/b&c\n\xE2\x80\xA2~"), std::string(kWaBase) + "1?text=a/b%26c%0A%E2%80%A2~");
}

// The templates follow the rules of Python's str.format. Doubled braces give a single one, >6 pads
// on the left, *^8 centres between stars, .2 cuts the text, and x writes 12 as c.
TEST(Template, FillsNamesBracesAndSpecs) {
    TemplateValues v = {{"party", std::string("Beta")}, {"bill_count", std::int64_t{12}}, {"amount", std::string("1,000")}};
    EXPECT_EQ(fill_template("{{x}} {party} owes {amount} on {bill_count} bill(s)", v), "{x} Beta owes 1,000 on 12 bill(s)");
    EXPECT_EQ(fill_template("[{party:>6}][{party:*^8}][{party:.2}][{bill_count:04d}][{bill_count:+}][{bill_count:x}]", v),
              "[  Beta][**Beta**][Be][0012][+12][c]");
    EXPECT_EQ(fill_template("{party!r}", v), "'Beta'");
}

// Tells three kinds of error apart: Key for an unknown name, Index for an empty or numbered field,
// since no positional values exist, and Value for broken syntax or a spec that does not suit the
// value's type. A null message means that only the kind is checked.
TEST(Template, ErrorKinds) {
    TemplateValues v = {{"party", std::string("x")}, {"bill_count", std::int64_t{1}}};
    struct C {
        const char* tpl;
        TemplateError::Kind kind;
        const char* msg;
    } cases[] = {
        {"Dear {amt}", TemplateError::Key, "'amt'"},
        {"Dear {}", TemplateError::Index, "Replacement index 0 out of range for positional args tuple"},
        {"Dear {0}", TemplateError::Index, "Replacement index 0 out of range for positional args tuple"},
        {"Dear {party", TemplateError::Value, "expected '}' before end of string"},
        {"Dear party}", TemplateError::Value, "Single '}' encountered in format string"},
        {"Dear {", TemplateError::Value, "Single '{' encountered in format string"},
        {"{party:d}", TemplateError::Value, "Unknown format code 'd' for object of type 'str'"},
        {"{party:,}", TemplateError::Value, "Cannot specify ',' with 's'."},
        {"{bill_count:.2d}", TemplateError::Value, "Precision not allowed in integer format specifier"},
        {"{bill_count:z}", TemplateError::Value, "Unknown format code 'z' for object of type 'int'"},
        {"{party.upper}", TemplateError::Value, nullptr},
        {"{party!q}", TemplateError::Value, "Unknown conversion specifier q"},
    };
    for (const auto& c : cases) {
        try {
            fill_template(c.tpl, v);
            // Reached only if the call did not throw, so a template that is wrongly accepted still
            // fails the test.
            ADD_FAILURE() << c.tpl;
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.tpl;
            if (c.msg) {
                EXPECT_EQ(std::string(e.what()), c.msg) << c.tpl;
            }
        }
    }
}

TEST(PartyFiles, MobilesAndSentLogKeepBytesOrderAndBadFiles) {
    zandrel::testing::Books books;
    fs::path dir = config::data_dir();
    EXPECT_TRUE(load_mobiles().empty());
    EXPECT_TRUE(load_sent_log().empty());
    zandrel::testing::RecordsChangedCount changed;  // a party's mobile asks for a backup soon
    // The call returns the cleaned number, but the file keeps what was typed without the outer
    // spaces, as the byte check below shows.
    EXPECT_EQ(save_mobile("A", "X", "  98765 43210 "), "919876543210");
    EXPECT_EQ(changed.calls, 1);
    // A number too short to use is still saved; only the returned value is empty.
    EXPECT_EQ(save_mobile("A", "\xE0\xAA\x97 Party", "12345"), "");
    EXPECT_EQ(save_mobile("A", "X", "09876543210"), "919876543210");  // replaces, keeps the place
    EXPECT_EQ(save_mobile("B", "Y", ""), "");
    // Compares whole bytes because the layout is part of the contract: CRLF line ends, one space
    // per level, names in plain UTF-8, and entries in the order they were first added. X therefore
    // stays ahead of the second party after its update.
    EXPECT_EQ(*util::read_file(dir / "party_mobiles.json"),
              "{\r\n \"A\": {\r\n  \"X\": \"09876543210\",\r\n  \"\xE0\xAA\x97 Party\": \"12345\"\r\n },\r\n \"B\": {\r\n"
              "  \"Y\": \"\"\r\n }\r\n}");
    EXPECT_EQ(load_mobiles()["A"]["\xE0\xAA\x97 Party"], "12345");

    std::string first = mark_sent("A", "X");
    std::string second = mark_sent("A", "X");
    // The log holds one stamp for a party, the one returned by the latest call.
    EXPECT_EQ(load_sent_log()["A"]["X"], second);
    EXPECT_EQ(first.size(), 16u);

    // A file that does not parse reads as empty and is kept aside by the next save.
    util::write_atomic(dir / "reminders_sent.json", "{not json");
    EXPECT_TRUE(load_sent_log().empty());
    mark_sent("C", "Z");
    EXPECT_TRUE(fs::exists(dir / "reminders_sent.json.bad"));
    // Only the new entry for C is left; the stamps of A were in the content that the broken text
    // replaced.
    EXPECT_EQ(load_sent_log().size(), 1u);
}

// All saves go into one shared JSON file, so two that overlap between reading and writing would
// lose a name. The test needs that whole step to be done by one thread at a time.
TEST(PartyFiles, ConcurrentSavesLoseNothing) {
    zandrel::testing::Books books;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            // Each thread writes its own ten names, from t * 10 to t * 10 + 9, so 80 distinct
            // entries must remain.
            for (int i = 0; i < 10; ++i) save_mobile("Co", 'P' + std::to_string(t * 10 + i), "9876543210");
        });
    // The threads must finish before the books go out of scope, because that resets the base
    // folder they write to.
    for (auto& t : ts) t.join();
    EXPECT_EQ(load_mobiles()["Co"].size(), 80u);
}

// Various ISO forms are stored as one plain date. A time is cut off, and a week date is converted:
// day 7 of week 13 in 2024 is Sunday 31 March, and a week without a day means its Monday.
// Day-first dates, unpadded months, impossible days and day-of-year dates are refused.
TEST(CdSettle, SettledUpToForms) {
    zandrel::testing::Books books;
    EXPECT_FALSE(cd_settle::get("Co", "P"));
    struct C {
        const char* in;
        const char* want;  // nullptr: value error
    } cases[] = {{"2024-03-31", "2024-03-31"},     {"2024-03-31T10:15:00", "2024-03-31"}, {"20240331", "2024-03-31"},
                 {"2024-W13-7", "2024-03-31"},     {"2024W137", "2024-03-31"},            {"2024-W01", "2024-01-01"},
                 {"31-03-2024", nullptr},          {"2024-3-31", nullptr},                {"2024-02-30", nullptr},
                 {"2024-091", nullptr},            {"soon", nullptr}};
    for (const auto& c : cases) {
        if (c.want) {
            EXPECT_EQ(cd_settle::set_date("Co", "P", c.in), std::optional<std::string>(c.want)) << c.in;
            EXPECT_EQ(cd_settle::get("Co", "P"), std::optional<std::string>(c.want));
        } else {
            // The valid forms come first in the table, so the file already exists when the first
            // bad one is tried. A refused date must leave its bytes unchanged.
            std::string before = *util::read_file(config::data_dir() / "cd_settled.json");
            EXPECT_THROW(cd_settle::set_date("Co", "P", c.in), ValueError) << c.in;
            EXPECT_EQ(*util::read_file(config::data_dir() / "cd_settled.json"), before);
        }
    }
    cd_settle::set_date("Co", "Q \xE0\xAA\x97", "2024-01-05");
    cd_settle::set_date("Co", "P", "2024-02-01");  // keeps P first
    // An empty date removes the party's mark and returns no value; other parties keep theirs.
    EXPECT_EQ(cd_settle::set_date("Co", "P", ""), std::nullopt);
    EXPECT_FALSE(cd_settle::get("Co", "P"));
    EXPECT_EQ(cd_settle::get("Co", "Q \xE0\xAA\x97"), std::optional<std::string>("2024-01-05"));
    std::string bytes = *util::read_file(config::data_dir() / "cd_settled.json");
    // Party names are written as UTF-8 and not as escape codes.
    EXPECT_EQ(bytes.find("\\u"), std::string::npos);
    // Three spaces of indent put the fields under the company and the party, one space for each
    // level.
    EXPECT_NE(bytes.find("\"upto\": \"2024-01-05\",\r\n   \"marked_on\""), std::string::npos);
}
