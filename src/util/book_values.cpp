/*
 * Refuses values outside fixed bounds by throwing EntryError, and returns silently for the rest.
 * Amounts, quantities and rates share one size check, and a credit limit goes through the amount
 * check. Percentages, credit days and dates have their own comparisons.
 */
#include "util/book_values.hpp"

#include <cmath>
#include <string>

#include "util/errors.hpp"
#include "util/numbers.hpp"

namespace zandrel::util {

namespace {

std::string named(std::string_view field, double value) { return std::string(field) + " " + plain_number(value); }

void check_finite(std::string_view field, double value) {
    if (!std::isfinite(value)) throw EntryError(std::string(field) + " is not a number");
}

// Within ±bound; `what` names the kind and `bound` is written with `decimals`.
void check_size(std::string_view field, double value, double bound, const char* what, int decimals) {
    // Must come before the comparison: any ordered comparison with NaN is false, so NaN would
    // otherwise pass as within the bound.
    check_finite(field, value);
    // The bound itself passes, and a negative value is held to the same size as a positive one.
    if (std::fabs(value) > bound)
        throw EntryError(named(field, value) + " is more than Tally can keep exactly - " + what + " can be at most " +
                         indian(bound, decimals));
}

}  // namespace

void check_amount(std::string_view field, double value) { check_size(field, value, kMaxAmount, "an amount", 2); }

void check_quantity(std::string_view field, double value) {
    check_size(field, value, kMaxQuantity, "a quantity", 3);
}

void check_rate(std::string_view field, double value) { check_size(field, value, kMaxRate, "a rate", 4); }

void check_percent(std::string_view field, double value) {
    check_finite(field, value);
    // Only the upper side is limited: 100 and -5 pass, 100.5 throws.
    if (value > kMaxPercent) throw EntryError(named(field, value) + "% is more than 100%");
}

void check_credit_days(std::string_view field, std::int64_t days) {
    if (days < 0) throw EntryError(std::string(field) + " " + std::to_string(days) + " cannot be less than 0");
    if (days > kMaxCreditDays)
        throw EntryError(std::string(field) + " " + std::to_string(days) + " is more than " +
                         std::to_string(kMaxCreditDays) + " days");
}

void check_credit_limit(std::string_view field, double value) { check_amount(field, value); }

void check_book_date(std::string_view field, Date day) {
    // Tested before the range, because dates compare by year, month and day: 30 February 2024
    // would otherwise count as lying between the two bounds.
    if (!day.ok()) throw EntryError(std::string(field) + " is not a real date");
    if (day < kFirstBookDate || day > kLastBookDate)
        throw EntryError(std::string(field) + " " + to_iso(day) + " is outside the dates a book can have (" +
                         to_iso(kFirstBookDate) + " to " + to_iso(kLastBookDate) + ")");
}

}  // namespace zandrel::util
