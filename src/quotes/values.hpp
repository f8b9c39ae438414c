#pragma once
// What the quotation files share: the module lock, the data files, and how a
// value sent by the page or the phone is read as text or as a number.
#include <filesystem>
#include <mutex>
#include <string>

#include <vector>

#include "util/json.hpp"
#include "util/json_read.hpp"

namespace zandrel::quotes {
struct QuoteLine;
}

namespace zandrel::quotes::detail {

// The one module lock (quotation.hpp, Locks).
std::mutex& module_lock();

std::filesystem::path settings_file();
std::filesystem::path store_file();

// A value as a number: null, false, "" and 0 are 0; true is 1; a text is
// read as a decimal number (blanks around allowed). ValidationError for
// anything else.
double number_of(const Json& v);
// A value as a whole number: a number truncated toward zero, a text holding
// a whole number. ValidationError otherwise.
long long whole_of(const Json& v);
// A stored date as day-month-year: the pieces between "-" in reverse order
// (2024-04-05 -> 05-04-2024; a text of another shape is turned the same way).
std::string day_first(const std::string& iso);

// Stores the GST rate of each line under its item in the company's settings
// (settings.cpp); takes the module lock.
void remember_gst(const std::string& company, const std::vector<QuoteLine>& lines);

}  // namespace zandrel::quotes::detail
