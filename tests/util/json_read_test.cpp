// The JSON reading helpers, each pinned over the values where the copies
// they replaced used to part ways: unsigned and real numbers, booleans, null,
// the texts "true" and "1", lists, objects and missing members.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/errors.hpp"
#include "util/json_read.hpp"

namespace zandrel::testing {
namespace {


// JSON text has no form for NaN or infinity, so these are put into Json values directly as
// doubles.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The rules are those of Python's bool(): null, false, zero, empty text and empty containers are
// false. Text is not interpreted, so "0" and "false" are true, and a container counts by its size,
// so [0] is true. NaN is true because it does not equal zero, while -0.0 does.
TEST(JsonRead, TruthOfEveryKindOfValue) {
    struct Case { Json v; bool want; } cases[] = {
        {Json(), false}, {Json(false), false}, {Json(true), true},
        {Json(0), false}, {Json(-3), true}, {Json(std::uint64_t{0}), false},
        {Json(std::uint64_t{18446744073709551615ULL}), true}, {Json(0.0), false}, {Json(-0.0), false},
        {Json(0.001), true}, {Json(kNaN), true}, {Json(""), false}, {Json("0"), true},
        {Json("false"), true}, {Json::array(), false}, {Json::array({0}), true},
        {Json::object(), false}, {Json{{"a", nullptr}}, true},
    };
    // dump() writes NaN as null, so a failure of the NaN row is labelled null, like the first row.
    for (const auto& c : cases) EXPECT_EQ(util::truthy(c.v), c.want) << c.v.dump();
}

TEST(JsonRead, MembersOfObjectsAndOfAnythingElse) {
    const Json obj = {{"a", 1}, {"n", nullptr}, {"s", "x"}, {"z", 0}};
    EXPECT_EQ(util::member(obj, "a"), Json(1));
    // A missing key and a value that is not an object both read as null here, so a caller that
    // must tell a missing member from one set to null needs has_member().
    EXPECT_TRUE(util::member(obj, "missing").is_null());
    EXPECT_TRUE(util::member(Json::array({1}), "a").is_null());
    EXPECT_TRUE(util::member(Json("a"), "a").is_null());
    EXPECT_TRUE(util::has_member(obj, "n"));
    EXPECT_FALSE(util::has_member(obj, "missing"));
    EXPECT_FALSE(util::has_member(Json(), "a"));
    EXPECT_EQ(util::string_member(obj, "s"), "x");
    // A member that is not text gives "", with no conversion of the number 1 to "1".
    EXPECT_EQ(util::string_member(obj, "a"), "");
    EXPECT_EQ(util::string_member(Json(), "s"), "");
    EXPECT_EQ(util::given_in_body(obj, "a"), Json(1));
    // A member holding 0 reads as null, as if it had not been given.
    EXPECT_TRUE(util::given_in_body(obj, "z").is_null());
    EXPECT_TRUE(util::given_in_body(obj, "missing").is_null());
    // Unlike member(), which answers null for an array, this one throws when the body is not an
    // object.
    EXPECT_THROW(util::given_in_body(Json::array(), "a"), ValidationError);
}

// number_or_zero() takes JSON numbers only, so true and "1" give 0. finite_number() also reads
// booleans and numeric text, but yields nothing for infinity. cell_number() converts likewise and
// keeps infinity: "inf" gives 0, nothing and infinity in turn. Text must be a number as a whole,
// spaces around it aside, so "12 kg" is none.
TEST(JsonRead, NumbersInTheirThreeReadings) {
    struct Case {
        Json v;
        double number_or_zero;
        // Empty is not the same as 0.0: false reads as 0.0, null as no number.
        std::optional<double> finite;
        double cell;
    } cases[] = {
        {Json(), 0, std::nullopt, 0},
        {Json(true), 0, 1.0, 1},
        {Json(false), 0, 0.0, 0},
        {Json(7), 7, 7.0, 7},
        {Json(std::uint64_t{5}), 5, 5.0, 5},
        {Json(2.5), 2.5, 2.5, 2.5},
        {Json(kInf), kInf, std::nullopt, kInf},
        {Json(" 12.5 "), 0, 12.5, 12.5},
        {Json("1"), 0, 1.0, 1},
        {Json("true"), 0, std::nullopt, 0},
        {Json("inf"), 0, std::nullopt, kInf},
        {Json("12 kg"), 0, std::nullopt, 0},
        {Json::array({1}), 0, std::nullopt, 0},
        {Json::object(), 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::number_or_zero(c.v), c.number_or_zero) << c.v.dump();
        EXPECT_EQ(util::finite_number(c.v), c.finite) << c.v.dump();
        // This form has no column of its own; it must equal finite_number() with 0 in place of no
        // number.
        EXPECT_EQ(util::finite_number_or_zero(c.v), c.finite.value_or(0.0)) << c.v.dump();
        EXPECT_EQ(util::cell_number(c.v), c.cell) << c.v.dump();
    }
    // Kept out of the table because NaN is unequal to itself and EXPECT_EQ could not hold.
    EXPECT_TRUE(std::isnan(util::cell_number(Json("nan"))));
}

// The first three forms differ only for null and booleans: null is "", "None" and "" in turn, true
// is "true", "True" and "True". Inside a list or object the JSON spelling stays in each form. The
// two last forms give "" for whatever truthy() calls false, so 0 and [] vanish. The largest
// unsigned value guards against a signed reading, which would print -1.
TEST(JsonRead, TextInEachForm) {
    struct Case {
        Json v;
        const char* json;
        const char* python;
        const char* display;
        const char* python_if_truthy;
        const char* json_if_truthy;
    } cases[] = {
        {Json(), "", "None", "", "", ""},
        {Json(true), "true", "True", "True", "True", "true"},
        {Json(false), "false", "False", "False", "", ""},
        {Json(0), "0", "0", "0", "", ""},
        {Json(-12), "-12", "-12", "-12", "-12", "-12"},
        {Json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615", "18446744073709551615",
         "18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {Json(2.0), "2.0", "2.0", "2.0", "2.0", "2.0"},
        {Json(0.1), "0.1", "0.1", "0.1", "0.1", "0.1"},
        {Json(1e16), "1e+16", "1e+16", "1e+16", "1e+16", "1e+16"},
        {Json(0.0), "0.0", "0.0", "0.0", "", ""},
        {Json(""), "", "", "", "", ""},
        {Json("true"), "true", "true", "true", "true", "true"},
        {Json("1"), "1", "1", "1", "1", "1"},
        {Json::array(), "[]", "[]", "[]", "", ""},
        {Json::array({1, "a"}), "[1, \"a\"]", "[1, \"a\"]", "[1, \"a\"]", "[1, \"a\"]", "[1, \"a\"]"},
        {Json{{"k", true}}, "{\"k\": true}", "{\"k\": true}", "{\"k\": true}", "{\"k\": true}", "{\"k\": true}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::json_text(c.v), c.json) << c.v.dump();
        EXPECT_EQ(util::python_text(c.v), c.python) << c.v.dump();
        EXPECT_EQ(util::display_text(c.v), c.display) << c.v.dump();
        EXPECT_EQ(util::python_text_if_truthy(c.v), c.python_if_truthy) << c.v.dump();
        EXPECT_EQ(util::json_text_if_truthy(c.v), c.json_if_truthy) << c.v.dump();
    }
    // Python's str() of a real that is no number.
    EXPECT_EQ(util::python_text(Json(kNaN)), "NaN");
    EXPECT_EQ(util::python_text(Json(-kInf)), "-Infinity");
}

}  // namespace
}  // namespace zandrel::testing
