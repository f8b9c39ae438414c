#pragma once
// Saved reports: an answer of the assistant kept under a name so that its tool
// steps can run again later on the current data, without the AI, with the
// dates moved to the day of the run and the master names swapped if wished.
//
// All saved reports of the installation live in "saved_reports.json" of the
// data folder, a JSON array (indent 1, non-ASCII kept), oldest first, and no
// copy is kept in memory. Saving and deleting hold the module's lock for their
// whole read-change-write; listing and running read without it (the file is
// replaced by a rename, so a reader sees the old or the new content whole).
//
// A user's request that cannot be done is a ValidationError whose message is
// the text for the user ("Saved report not found", ...).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "assistant/tools/toolbox.hpp"
#include "util/dates.hpp"
#include "util/json.hpp"

namespace zandrel::saved_reports {

namespace fs = std::filesystem;

// The tool names whose calls are stored, each with whether a kept call makes
// the answer worth saving.
extern const std::vector<std::pair<std::string, bool>> kReplayable;
bool is_replayable(const std::string& tool);
// The argument names that hold a swappable master name, with their labels.
extern const std::vector<std::pair<std::string, std::string>> kParamKeys;

// The store's file (data folder + "saved_reports.json").
fs::path file();
// The stored list; empty when the file is missing, unreadable, not JSON or
// not an array. Takes no lock.
Json load();
// Listing entries {id, name, created, question, params}, in file order.
Json listing();
// Removes every report with this id; ValidationError "Saved report not
// found" when none has it.
void remove(const std::string& rid);

// The date anchors of `d`: {today, fy_start, fy_end, month_start}.
Json anchors(util::Date d, int fy_start_month = 4);

// Keeps the replayable steps of an answer ({question, steps, ...}) under
// `name` and returns the new report's listing entry. ValidationError "This
// answer has no report to save (it did not fetch any data table)." when no
// kept step fetched a table. A file that exists but does not read as a list
// is kept aside ("<name>.bad-...") before the new list is written.
Json save(const Json& answer, const std::string& name);

// Rewrites one stored input: dates of the date map anywhere in a text, the
// stored names by the new ones. In the SQL of a run_sql step (`sql_text`) a
// name is swapped only inside single-quoted literals, never elsewhere, so a
// new name can never change what the statement does.
struct Rewrite {
    std::vector<std::pair<std::string, std::string>> dates;  // old -> new, applied through a map
    std::vector<std::pair<std::string, std::string>> swaps;  // stored value -> new value, in order
    Json fix(const Json& v) const;
    std::string fix_text(const std::string& s) const;
    std::string fix_sql(const std::string& sql) const;
};

// Runs the saved report `rid` for `company` with new names `values` (an
// object of kParamKeys keys; anything else means none) and returns the answer
// {ok, answer, datasets, links, company, saved_report}. ValidationError
// "Saved report not found", or with the message of a tool that refused.
Json run(const tools::ToolboxSettings& cfg, const std::string& company, const std::string& rid,
         const Json& values = Json());
// The same on an explicit copy (tests, tools).
Json run_on(const tools::ToolboxSettings& cfg, const std::string& company, const fs::path& db_file,
            const std::string& rid, const Json& values = Json());

}  // namespace zandrel::saved_reports
