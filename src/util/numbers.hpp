#pragma once
// Exact numbers: rounding of money, number text as people and peers expect it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::util {

// Rounds the exact binary value of x to n decimals, ties to even. Money is
// rounded with 2, quantities 3, rates 4. Never std::round for money.
double round_half_even(double x, int n);

// An amount rounded to the paisa: round_half_even(x, 2).
double round_paisa(double x);

// An amount as a whole number of paise, rounded as round_paisa rounds it
// (1234.57 -> 123457). Exact for every amount a book can hold; a value that
// is not finite or lies beyond 9e13 rupees throws std::invalid_argument.
std::int64_t paise(double x);

// How far two amounts lie apart in whole paise after each is rounded to the
// paisa: 0 when they agree. Balances are judged on this and never on a
// tolerance between doubles, where 5.01 - 5.00 is 0.00999... and one paisa out
// would pass; so a voucher that Tally would refuse as "totals do not match"
// is refused while it is drafted.
std::int64_t paise_apart(double a, double b);

// A day, month or hour as two digits ("07"); larger numbers as they are.
std::string two_digits(int n);

// Fixed notation with n decimals of the exact binary value (like "%.*f").
std::string fixed(double x, int n);

// Shortest text that reads back to the same double ("0.1", "1e-05",
// "1.0" for whole values, as a JSON writer of floats prints them).
std::string shortest(double x);

// A number as people read it: whole values below 1e15 without a point (180,
// not 180.0), others in their shortest form.
std::string plain_number(double x);

// "%.*g" form (default precision 6).
std::string general(double x, int precision = 6);

// Indian digit grouping of the whole part: 1234567.5 -> "12,34,567.50" with
// decimals=2; a leading minus for negative values. decimals 0 drops the point.
std::string indian(double x, int decimals = 2);

// The same grouping with "-" before every negative value, even one that
// rounds to zero: a small debit shown in credit keeps its minus (-0.004 with
// decimals=2 -> "-0.00", -0.4 with decimals=0 -> "-0"). A dash when not finite.
std::string indian_signed(double x, int decimals);

// Whole rupees cut toward zero, not rounded, Indian grouping: 12345.9 ->
// "12,345", -0.7 -> "0". A dash when not finite.
std::string indian_truncated(double x);

// "₹" after the sign and whole rupees rounded (ties to even), "-" before every
// negative value: -500 -> "-₹500", 1234567.89 -> "₹12,34,568", -0.4 -> "-₹0".
// "₹" and a dash when not finite.
std::string rupees_whole(double x);

// An amount as every page writes it: "₹" after the sign and two decimals,
// the sign only when the figure shown is not zero: 1234567.5 ->
// "₹12,34,567.50", -1250.5 -> "-₹1,250.50", -0.004 -> "₹0.00". "₹" and a
// dash when not finite.
std::string rupees(double x);

// Groups of three digits in the whole part: 1234567.5 -> "1,234,567.50" with
// decimals=2; a leading minus for negative values. A value that is not
// finite is its word as fixed() writes it ("NaN", "Infinity", "-Infinity").
std::string grouped(double x, int decimals = 2);

// Digit grouping of a string of ASCII digits, Indian style (last three, then
// pairs): "1234567" -> "12,34,567".
std::string group_indian_digits(std::string_view digits);

// Parses a whole number written wholly of decimal digits of any script (after
// trimming white space). No sign, no point, no grouping.
std::optional<std::uint64_t> parse_unsigned_any_script(std::string_view text);

// Parses a decimal number in the C locale: the whole text must be consumed
// (surrounding blanks allowed). Accepts a sign, a point and an exponent.
std::optional<double> parse_double(std::string_view text);

// A compensated (Neumaier) running sum.
class ExactSum {
public:
    void add(double v);
    double value() const { return sum_ + comp_; }
private:
    double sum_ = 0.0;
    double comp_ = 0.0;
};

}  // namespace zandrel::util
