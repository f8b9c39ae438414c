#pragma once
// The values a real book can hold. Every path that drafts for Tally (the entry
// page and the assistant, the posting pipeline with the spreadsheets, bill
// photos and phone entries it takes, ledger drafts) checks its amounts,
// quantities, rates, dates and credit terms here before a draft is shown: a
// value outside these bounds would reach Tally and the copy as a number
// neither keeps exactly (1e308 becomes a closing balance of -9.22e16).
//
// Bounds: a double keeps every decimal number of 15 significant digits
// exactly, so each kind has 15 digits at its own decimals: amounts 13 whole
// digits and 2 decimals (99,99,99,99,99,999.99), quantities 12 and 3, rates 11
// and 4. Dates lie from 1900-01-01 to 2099-12-31. A credit period is 0 to
// 3,650 days, a credit limit an amount of either sign (Tally writes limits
// negative, and the limit is its size), a tax rate 0 to 100 percent.
//
// Errors: every check throws EntryError naming the field, the value as given
// (not-a-number and infinity read "is not a number") and the bound.
#include <cstdint>
#include <string_view>

#include "util/dates.hpp"

namespace zandrel::util {

inline constexpr double kMaxAmount = 9'999'999'999'999.99;
inline constexpr double kMaxQuantity = 999'999'999'999.999;
inline constexpr double kMaxRate = 99'999'999'999.9999;
inline constexpr double kMaxPercent = 100;
inline constexpr std::int64_t kMaxCreditDays = 3650;
inline constexpr Date kFirstBookDate{std::chrono::year{1900}, std::chrono::January, std::chrono::day{1}};
inline constexpr Date kLastBookDate{std::chrono::year{2099}, std::chrono::December, std::chrono::day{31}};

// Within ±kMaxAmount (a sign is the caller's to judge).
void check_amount(std::string_view field, double value);
// Within ±kMaxQuantity.
void check_quantity(std::string_view field, double value);
// Within ±kMaxRate.
void check_rate(std::string_view field, double value);
// A tax rate in percent: at most kMaxPercent (0 and below mean no tax).
void check_percent(std::string_view field, double value);
// Whole days from 0 to kMaxCreditDays.
void check_credit_days(std::string_view field, std::int64_t days);
// Within ±kMaxAmount: the caller takes the limit's size.
void check_credit_limit(std::string_view field, double value);
// A day from kFirstBookDate to kLastBookDate.
void check_book_date(std::string_view field, Date day);

}  // namespace zandrel::util
