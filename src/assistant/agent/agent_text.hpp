#pragma once
// The texts of the assistant's questions: the system prompt that tells the
// model who it is and what the company copy holds, and the cleaning of the
// model's answer into plain text. Pure functions; no state, no locks.
#include <optional>
#include <string>
#include <string_view>

#include "util/dates.hpp"
#include "util/json.hpp"

namespace zandrel::agent {

// The schema lines of the company copy that the SQL tool queries, each
// preceded by a line break (the first included) and the last followed by one.
extern const std::string_view kSchemaDoc;

// The system prompt of one question. `info` is the toolbox's data_info record
// (data_from, data_to, voucher_count, last_sync, open_on, sync_start); a value
// that is missing or null is inserted as nothing. `mode` "tally" selects the
// inside-Tally working line. `today` is the local date of the question.
std::string system_prompt(const std::string& company, const Json& info, const std::string& mode,
                          const std::string& lang, util::Date today);
// The same for today's local date.
std::string system_prompt(const std::string& company, const Json& info, const std::string& mode,
                          const std::string& lang = "simple English");

// A line break and the "kept only from" line when `info` has a non-empty
// open_on, else "".
std::string start_note(const Json& info);

// Plain text of a model answer: with `drop_tables`, Markdown table rows go
// (and "See the table below." stands in when nothing else is left); heading
// and bold marks go; runs of empty lines collapse to one. An answer that
// cleans down to nothing comes back as it was given.
std::string plain_answer(const std::string& text, bool drop_tables = true);
std::optional<std::string> plain_answer(const std::optional<std::string>& text, bool drop_tables = true);

}  // namespace zandrel::agent
