#pragma once
// The "Data from" date chosen per company (sync_start.json in the data
// folder) and the start that the sync uses from it.
//
// Any thread: `save` holds the module lock from reading the file until it is
// replaced; readers take no lock (the file is only ever replaced whole).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/dates.hpp"
#include "util/json.hpp"

namespace zandrel::syncstart {

// data folder / "sync_start.json".
std::filesystem::path file();

// Company name to chosen date text; empty when the file is missing,
// unreadable, not JSON or not an object.
Json load();

// The file's record as `save` would keep it, for a copy that comes from
// elsewhere (a restored backup): every company's date passes the save's own
// check. Returns `record` unchanged; ValidationError naming the company when
// a date would be refused, or when the record is not company -> date text.
Json checked_file(const Json& record);

// The chosen date of a company, empty when it has none.
std::string chosen(const std::string& company);

// Stores (or, for an empty / blank / null date, removes) a company's date and
// returns the stored text. Only "YYYY-MM-DD" is accepted; a later day than
// today raises ValidationError "The date cannot be after today". Nothing is
// written on an error.
std::string save(const std::string& company, const std::optional<std::string>& from_date);

// (start, partial): the chosen date (else cfg_from) when it is later than the
// books start (else fallback), compared as text; otherwise (books, false).
std::pair<std::string, bool> effective(const std::string& company, const std::string& cfg_from,
                                       const std::string& books_from, const std::string& fallback);

// The day before an ISO date; ValidationError for a date that does not parse.
std::string day_before(const std::string& iso);

// Financial-year starts after the books start up to today, newest first, with
// labels ("2023-24", or "2024" when the year starts in January).
std::vector<std::pair<std::string, std::string>> fy_options(const std::string& books_from, int fy_month = 4,
                                                            std::optional<util::Date> today = std::nullopt);

}  // namespace zandrel::syncstart
