#pragma once
// Demo books: a small Indian trading company (or several) across two or more
// financial years, made deterministically from a seed at any size, from a
// dozen vouchers for a unit test to half a million for a benchmark.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fakes/books.hpp"

namespace zandrel::fakes {

struct DemoOptions {
    std::uint64_t seed = 1;
    std::size_t vouchers = 2000;  // of the first company; later ones get a quarter
    int companies = 1;            // 1 to 3
    int first_year = 2023;        // the first financial year starts on 1 April of it
    int years = 2;                // financial years covered, at least 1
    // When set (ISO date): the books run up to this day instead, the last of
    // `years` financial years being the one that holds it (so first_year is
    // not used). The same seed and end date give the same books.
    std::string end_date = {};
};

// The names of the demo companies, in order.
std::string demo_company_name(int index);

// `end_date` empty: the books fill whole financial years; else they stop on
// that day (ISO), in the last of the `years` financial years.
Company make_demo_company(const std::string& name, std::uint64_t seed, std::size_t vouchers, int first_year, int years,
                          const std::string& end_date = {});
Books make_demo_books(const DemoOptions& options = {});

}  // namespace zandrel::fakes
