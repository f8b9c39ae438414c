// The bounds of the values a real book holds, each at its ends: the largest
// value taken and one step (a paisa, a thousandth, a day) beyond it refused;
// and the characters a text sent to Tally may hold.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "util/book_values.hpp"
#include "util/errors.hpp"
#include "util/xml_chars.hpp"

namespace zandrel::testing {
namespace {

using namespace std::chrono;

// The refusal of one check, "" when the value passes.
std::string refusal(const std::function<void()>& check) {
    // Only an EntryError is turned into text. An exception of another type passes through, and
    // GoogleTest then fails the running test.
    try {
        check();
        // An EntryError with an empty message would look the same as a pass, so a row that expects
        // a refusal has to give some text.
        return "";
    } catch (const EntryError& e) {
        return e.what();
    }
}

// A value that is taken stands next to the one just past the bound, such as 3650 credit days taken
// and 3651 refused, so a bound moved by one step either way breaks a row. Amounts and credit
// limits are tried with both signs, quantities and rates at their upper end.
TEST(BookValues, EachBoundAtItsEnds) {
    // Infinity must get the "not a number" refusal, while 1e308, which is finite, must get the
    // "more than Tally can keep exactly" one.
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        // Held as a callable so that building the table throws nothing; the check runs later,
        // inside the try of refusal().
        std::function<void()> check;
        std::string refusal;  // "" when taken
    };
    // The ends are still distinct as doubles: near 10^13 neighbouring values lie 2^-9 (about
    // 0.002) apart, so 9999999999999.99 does not collapse into 10000000000000.00. The date
    // operators build 2023-02-29 without complaint, which lets that row reach the check.
    const std::vector<Case> cases{
        {"largest amount", [] { util::check_amount("Amount", 9999999999999.99); }, ""},
        {"largest minus amount", [] { util::check_amount("Opening", -9999999999999.99); }, ""},
        {"a paisa over", [] { util::check_amount("Amount", 10000000000000.00); },
         "Amount 10000000000000 is more than Tally can keep exactly - an amount can be at most 99,99,99,99,99,999.99"},
        {"a paisa under the minus end", [] { util::check_amount("Opening", -10000000000000.00); },
         "Opening -10000000000000 is more than Tally can keep exactly"},
        {"1e308", [] { util::check_amount("Amount", 1e308); }, "Amount 1e+308 is more than Tally can keep exactly"},
        {"infinity", [inf] { util::check_amount("Amount", inf); }, "Amount is not a number"},
        {"not a number", [] { util::check_rate("Rate", std::nan("")); }, "Rate is not a number"},
        {"largest quantity", [] { util::check_quantity("Qty", 999999999999.999); }, ""},
        {"a thousandth over", [] { util::check_quantity("Qty", 1000000000000.000); },
         "Qty 1000000000000 is more than Tally can keep exactly - a quantity can be at most 9,99,99,99,99,999.999"},
        {"largest rate", [] { util::check_rate("Rate", 99999999999.9999); }, ""},
        {"a ten-thousandth over", [] { util::check_rate("Rate", 100000000000.0000); },
         "Rate 100000000000 is more than Tally can keep exactly - a rate can be at most 99,99,99,99,999.9999"},
        {"100 percent", [] { util::check_percent("GST rate", 100); }, ""},
        {"no tax", [] { util::check_percent("GST rate", -1); }, ""},
        {"over 100 percent", [] { util::check_percent("GST rate", 100.01); }, "GST rate 100.01% is more than 100%"},
        {"no credit days", [] { util::check_credit_days("Credit days", 0); }, ""},
        {"a day before none", [] { util::check_credit_days("Credit days", -1); }, "Credit days -1 cannot be less than 0"},
        {"ten years of credit", [] { util::check_credit_days("Credit days", 3650); }, ""},
        {"a day more", [] { util::check_credit_days("Credit days", 3651); }, "Credit days 3651 is more than 3650 days"},
        {"no credit limit", [] { util::check_credit_limit("Credit limit", 0); }, ""},
        {"a paisa in Tally's sign", [] { util::check_credit_limit("Credit limit", -0.01); }, ""},
        {"largest limit in Tally's sign", [] { util::check_credit_limit("Credit limit", -9999999999999.99); }, ""},
        {"a paisa past it", [] { util::check_credit_limit("Credit limit", -10000000000000.00); },
         "Credit limit -10000000000000 is more than Tally can keep exactly"},
        {"largest limit", [] { util::check_credit_limit("Credit limit", 9999999999999.99); }, ""},
        {"a paisa over the limit", [] { util::check_credit_limit("Credit limit", 10000000000000.00); },
         "Credit limit 10000000000000 is more than Tally can keep exactly"},
        {"first day", [] { util::check_book_date("Date", year{1900} / January / 1); }, ""},
        {"the day before", [] { util::check_book_date("Date", year{1899} / December / 31); },
         "Date 1899-12-31 is outside the dates a book can have (1900-01-01 to 2099-12-31)"},
        {"last day", [] { util::check_book_date("Date", year{2099} / December / 31); }, ""},
        {"the day after", [] { util::check_book_date("Due", year{2100} / January / 1); },
         "Due 2100-01-01 is outside the dates a book can have"},
        {"no such day", [] { util::check_book_date("Date", year{2023} / February / 29); }, "Date is not a real date"},
    };
    for (const auto& c : cases) {
        const std::string got = refusal(c.check);
        // Compares only as much of the message as the row gives, so a row may stop before the part
        // that names the limit. A message shorter than that simply compares unequal, as substr()
        // clips the length.
        EXPECT_EQ(got.substr(0, c.refusal.size()), c.refusal) << c.what;
        // With an expected "" the comparison above holds for whatever came back; this one catches
        // a refusal of a value that should be taken.
        EXPECT_EQ(got.empty(), c.refusal.empty()) << c.what << ": " << got;
    }
}

// U+0001, U+007F and the samples from U+0080 to U+009F are found even where many lines are
// allowed, while tab, line feed and carriage return are found only with TextLines::one.
TEST(BookValues, ControlCharactersATextForTallyMayNotHold) {
    using util::TextLines;
    struct Case {
        std::string text;
        TextLines lines;
        // A code point, not a byte: \xc2\x9f decodes to (2 << 6) | 0x1f = U+009F. A byte that is
        // not UTF-8 is reported as U+FFFD.
        std::optional<char32_t> found;
    };
    // A \x escape takes in as many hex digits as follow it, so a letter from a to f typed straight
    // after one would change the character.
    const std::vector<Case> cases{
        {"plain \xc2\xa0 text \xe0\xa4\xb6", TextLines::one, std::nullopt},  // a no-break space is no control
        {"a\x01", TextLines::many, U'\x01'},
        {"a\x7f", TextLines::many, U'\x7f'},
        {"a\xc2\x80", TextLines::many, U'\x80'},
        {"a\xc2\x85", TextLines::many, U'\x85'},
        {"a\xc2\x9f", TextLines::many, U'\x9f'},
        {"line\r\none\tcol", TextLines::many, std::nullopt},
        {"line\none", TextLines::one, U'\n'},
        {"col\tone", TextLines::one, U'\t'},
        {"end\r", TextLines::one, U'\r'},
        {"\xff", TextLines::one, U'\uFFFD'},
    };
    for (const auto& c : cases) EXPECT_EQ(util::first_unfit_tally_char(c.text, c.lines), c.found) << c.text;
}

}  // namespace
}  // namespace zandrel::testing
