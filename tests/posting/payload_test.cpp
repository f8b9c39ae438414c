// The payload's shapes and the readers of dates, numbers and lines.
#include <gtest/gtest.h>

#include "posting/posting.hpp"
#include "util/dates.hpp"

namespace zandrel::posting {
namespace {

// Returns the message of the EntryError that f throws, or (accepted) when f returns normally, so a
// single EXPECT_EQ checks both that a call was refused and in which words. An exception of another
// type passes through and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const EntryError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Normalize, Shapes) {
    struct Case {
        const char* in;
        const char* company;  // "null" for null
        const char* source;
        size_t ledgers, vouchers;
    };
    // A list under an alternative key counts even beside an empty ledgers list: parties gives 1
    // ledger here. A company inside data wins over the outer one, and blank text becomes null for
    // company but an empty string for source.
    const Case cases[] = {
        {R"([{"a":1},{"a":2},{"a":3}])", "null", "", 0, 3},
        {R"({"source":"S","data":[{"lines":[]}]})", "null", "S", 0, 1},
        {R"({"company":"Out","data":{"company":"In","vouchers":[{}]}})", "In", "", 0, 1},
        {R"({"data":{"x":1},"vouchers":[{},{}]})", "null", "", 0, 2},
        {R"({"items":[{"item":"x"}],"company":"C"})", "null", "", 0, 1},
        {R"({"ledgers":[],"parties":[{"name":"A"}]})", "null", "", 1, 0},
        {R"({"company":"   ","source":"  ","transactions":[{}]})", "null", "", 0, 1},
        {R"({"company":"  Acme  ","source":" Excel: a.xlsx ","ledgers":[{}],"vouchers":[{}]})", "Acme", "Excel: a.xlsx", 1, 1},
    };
    for (const auto& c : cases) {
        Json n = normalize_text(c.in);
        SCOPED_TRACE(c.in);
        // The size is checked before the lookups because operator[] on a non-const Json adds a
        // null for a missing key, so a lost company would otherwise pass as null.
        ASSERT_EQ(n.size(), 4u);
        EXPECT_EQ(n.begin().key(), "company");
        if (std::string(c.company) == "null") { EXPECT_TRUE(n["company"].is_null()); }
        else { EXPECT_EQ(n["company"], c.company); }
        EXPECT_EQ(n["source"], c.source);
        EXPECT_EQ(n["ledgers"].size(), c.ledgers);
        EXPECT_EQ(n["vouchers"].size(), c.vouchers);
    }
}

TEST(Normalize, Refusals) {
    // One level of data is unwrapped, so data inside data is refused. An empty ledgers list counts
    // as no records, and a top-level lines key does not stand in for vouchers.
    const std::pair<const char*, const char*> cases[] = {
        {"42", "JSON must be an object or a list"},
        {R"("text")", "JSON must be an object or a list"},
        {R"({"data":{"data":{"vouchers":[{}]}}})", "JSON has no 'ledgers' and no 'vouchers'"},
        {R"({"ledgers":[],"lines":[{}]})", "JSON has no 'ledgers' and no 'vouchers'"},
        {R"({"vouchers":"abc"})", "'ledgers' and 'vouchers' must be lists"},
        {"{}", "JSON has no 'ledgers' and no 'vouchers'"},
    };
    for (const auto& [in, msg] : cases) EXPECT_EQ(refusal([&] { normalize_text(in); }), msg) << in;
    // Just the prefix is compared, which leaves the rest of the parse message free to change.
    EXPECT_EQ(refusal([] { normalize_text("{bad"); }).rfind("JSON is not valid: ", 0), 0u);
    Json ok = Json::object();
    ok["ledgers"] = Json::array();
    // The limit counts both lists together: 1999 ledgers and 1 voucher make 2000 and pass, and the
    // ledger added below makes 2001.
    for (int i = 0; i < 1999; ++i) ok["ledgers"].push_back(Json{{"name", "L"}});
    ok["vouchers"] = Json::array({Json::object({{"a", 1}})});
    EXPECT_EQ(normalize(ok)["ledgers"].size(), 1999u);
    ok["ledgers"].push_back(Json{{"name", "L"}});
    EXPECT_EQ(refusal([&] { normalize(ok); }), "Not more than 2000 records at a time - please send in smaller parts");
}

TEST(Readers, Dates) {
    // With the year last the day comes first, so 5/4/2024 is 5 April, and the two separators may
    // differ.
    for (const char* s : {"2024-4-5", "05-04-2024", "5/4/2024", "5.4-2024", "20240405", "2024-04-05T10:30"})
        EXPECT_EQ(read_date(s), "2024-04-05") << s;
    EXPECT_EQ(read_date(20240405), "2024-04-05");
    // The day is taken from two digits and the rest is dropped, so 011 reads as 01.
    EXPECT_EQ(read_date("2024-04-011"), "2024-04-01");
    // A shape that is not recognised and a recognised shape with an impossible day, such as
    // 31-02-2024, get different messages. Slashes are read with the day first but not with the
    // year first.
    for (const char* s : {"2024/04/05", "5-4-24"})
        EXPECT_EQ(refusal([&] { read_date(s); }), std::string("Could not read date '") + s + "' (use YYYY-MM-DD or DD-MM-YYYY)");
    for (const char* s : {"31-02-2024", "2024-13-01", "0000-01-01"})
        EXPECT_EQ(refusal([&] { read_date(s); }), std::string("Date '") + s + "' is not valid");
    std::string today = util::to_iso(util::today_local());
    EXPECT_EQ(read_date(nullptr), today);
    EXPECT_EQ(read_date(""), today);
}

TEST(Readers, Numbers) {
    EXPECT_EQ(read_num("1,25,000.50", "X"), 125000.5);
    EXPECT_EQ(read_num(" 42 ", "X"), 42);
    // 0.03125 is exact in binary, so rounding to four places meets a true tie, which goes to the
    // even digit: 0.0312, not 0.0313.
    EXPECT_EQ(read_num(0.03125, "X"), 0.0312);
    // Zero is a value, while null and empty text give no value at all, so callers must test for
    // presence and not for zero.
    EXPECT_EQ(read_num(0, "X"), 0.0);
    EXPECT_EQ(read_num("0", "X"), 0.0);
    EXPECT_FALSE(read_num(nullptr, "X"));
    EXPECT_FALSE(read_num("", "X"));
    EXPECT_EQ(refusal([] { read_num("abc", "Total"); }), "Total 'abc' is not a number");
    EXPECT_EQ(refusal([] { read_num("12 pcs", "Qty"); }), "Qty '12 pcs' is not a number");
    EXPECT_EQ(refusal([] { read_num("nan", "Qty"); }), "Qty 'nan' is not a number");
}

TEST(Readers, Fmtn) {
    // At most four decimals are kept and trailing zeros go: 1234.56789 gives 1234.5679 and 12.0
    // gives 12.
    const std::pair<double, const char*> cases[] = {{12, "12"},          {12.5, "12.5"}, {0.33333, "0.3333"},
                                                    {1234.56789, "1234.5679"}, {0, "0"},   {-2.5, "-2.5"},
                                                    {3, "3"},            {0.1, "0.1"},   {2.5, "2.5"}, {1.23456, "1.2346"}};
    for (const auto& [x, s] : cases) EXPECT_EQ(fmtn(x), s) << x;
}

TEST(Readers, Lines) {
    auto one = [](const char* j) { return read_lines(Json::parse(j)).at(0); };
    // When both sides carry an amount, dr is taken and cr is dropped.
    auto l = one(R"([{"ledger":"A","dr":100,"cr":50}])");
    EXPECT_EQ(*l.side, "dr");
    EXPECT_EQ(l.amount, 100);
    // Under dr the minus is lost and the side stays. A plain amount without a side, as in the Acc
    // line below, keeps its minus and leaves the side unset.
    l = one(R"([{"ledger":"A","dr":-100}])");
    EXPECT_EQ(*l.side, "dr");
    EXPECT_EQ(l.amount, 100);
    l = one(R"([{"name":"A","side":"Debit ","amount":"500"}])");
    EXPECT_EQ(*l.side, "dr");
    EXPECT_EQ(l.amount, 500);
    l = one(R"([{"account":"Acc","amount":-50}])");
    EXPECT_EQ(l.ledger, "Acc");
    EXPECT_FALSE(l.side);
    EXPECT_EQ(l.amount, -50);
    l = one(R"([{"ledger":"A","credit":70}])");
    EXPECT_EQ(*l.side, "cr");

    // An explicit zero is no amount, and a null dr still hides its alias debit, so the 100 is not
    // read. A missing amount is reported before an unreadable side, and cr must be a number even
    // when dr is usable.
    const std::pair<const char*, const char*> bad[] = {
        {R"([{"ledger":"A","dr":0}])", "Line 'A': amount is required"},
        {R"([{"ledger":"A","dr":null,"debit":100}])", "Line 'A': amount is required"},
        {R"([{"ledger":"A","side":"x"}])", "Line 'A': amount is required"},
        {R"([{"ledger":"A","side":"x","amount":5}])", "Line 'A': could not read side 'x' (dr / cr)"},
        {R"([{"ledger":"A","dr":10,"cr":"n/a"}])", "Credit 'n/a' is not a number"},
        {R"({"ledger":"A"})", "Each line must be {ledger, dr/cr, amount}"},
        {R"("text")", "Each line must be {ledger, dr/cr, amount}"},
        {R"([5])", "Each line must be {ledger, dr/cr, amount}"},
    };
    for (const auto& [in, msg] : bad) EXPECT_EQ(refusal([&] { read_lines(Json::parse(in)); }), msg) << in;
    // An empty object means no lines, although an object with fields is refused above.
    for (const char* empty : {"[]", "{}", "null"}) EXPECT_TRUE(read_lines(Json::parse(empty)).empty());
}

TEST(Names, Keys) {
    // Tabs and the no-break space count as blanks, and runs of them shrink to one space.
    // clean_name below also trims and joins blanks but keeps the case.
    EXPECT_EQ(nkey(Json("  ABC   Tra\tders \u00a0")), "abc tra ders");
    EXPECT_EQ(nkey(Json(nullptr)), "");
    EXPECT_EQ(nkey(Json("")), "");
    EXPECT_EQ(clean_name(Json("  ABC   Traders ")), "ABC Traders");
    EXPECT_EQ(clean_name(Json(1045)), "1045");
}

}  // namespace
}  // namespace zandrel::posting
