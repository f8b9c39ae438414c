#pragma once
// The date up to which a party's cash discount is settled, per company and
// party, in cd_settled.json of the data folder. `set_date` holds the module
// lock for its whole read-modify-write; `get` reads without it (the file is
// replaced by a rename, so it sees the old or the new content whole).
#include <optional>
#include <string>
#include <string_view>

#include "util/dates.hpp"
#include "util/json.hpp"

namespace zandrel::cd_settle {

// ISO 8601 calendar or week date ("YYYY-MM-DD", "YYYYMMDD", "YYYY-Www[-D]",
// "YYYYWww[D]"); ordinal dates are refused. nullopt when it does not parse.
std::optional<util::Date> parse_iso8601_date(std::string_view s);

std::optional<std::string> get(const std::string& company, const std::string& party);
// Stores the date (first ten characters of `upto`, read as ISO 8601) with the
// time now, or removes the entry when `upto` is empty. ValueError when `upto`
// is not a date (nothing is read or written then).
std::optional<std::string> set_date(const std::string& company, const std::string& party, const std::string& upto);
// The file's record as `set_date` would keep it, for a copy that comes from
// elsewhere (a restored backup): company -> party -> {"upto": the date as
// set_date stores it, "marked_on": text}. Returns `record` unchanged;
// ValidationError naming the company and party of the first entry set_date
// would not have written.
Json checked_file(const Json& record);

}  // namespace zandrel::cd_settle
