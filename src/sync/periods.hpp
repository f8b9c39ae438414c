#pragma once
// Periods and labels around the sync's reads from Tally: financial-year and
// calendar-month slices of a date range, the short labels of the progress
// record, and the test that tells a time-out from other failures.
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::sync {

using Period = std::pair<std::string, std::string>;  // ISO dates, both ends included

// Slices of a..b, each inside one April-to-March financial year.
std::vector<Period> years(const std::string& a, const std::string& b);
// Slices of start..end, each inside one calendar month.
std::vector<Period> month_ranges(const std::string& start, const std::string& end);
// "05 Apr 2024", "01-30 Apr 2024", "15 Dec - 10 Jan 2025".
std::string drange(const std::string& a, const std::string& b);

// A time-out: the client's time-out error, or an error whose text (lower
// case) holds "timed out". Decides the wording of a failed sync.
bool timed_out(const std::exception& e);
// A connection failure: a TallyError whose message begins "Could not connect".
bool connection_failure(const std::exception& e);
// Tally's own refusal of a request ("Tally error: ..."), as a release that
// does not know the data asked for answers: not a failure to reach Tally or
// an answer that broke off.
bool refused_by_tally(const std::exception& e);
// The only failure that splits a period: Tally accepted the request but its
// answer did not come in time. A refused or unreachable Tally (a connection
// failure, even one whose reason is a connect time-out) is not one.
bool answer_timed_out(const std::exception& e);

// The day after an ISO date (ValidationError when it is not one).
std::string next_day(const std::string& iso);

// The middle day of a..b (a + half the days between, rounded down).
std::string mid_day(const std::string& a, const std::string& b);

}  // namespace zandrel::sync
