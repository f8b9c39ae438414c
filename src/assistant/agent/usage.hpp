#pragma once
// The AI usage meter: what each question cost in US dollars, and the tokens
// and calls per model family, totalled per calendar month.
//
// Files (in the data folder, this unit their only writer):
// - "usage.json": {"YYYY-MM": {questions, cost_usd, input_tokens,
//   output_tokens, by_model}, ...}, months in the order first recorded,
//   indented by one blank;
// - "usage_log.jsonl": one line per recorded question (at, mode, question,
//   calls, models, cost_usd). It never holds a key or any request header.
//
// Locking: `record` serialises its read-update-write-append under one lock of
// the unit (one process only); readers take no lock, the store being replaced
// in one rename.
//
// A usage.json that exists but does not parse is moved aside as
// "usage.json.bad-<time>" before the new store is written, so earlier months
// are never lost to a damaged file.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace zandrel::usage {

namespace fs = std::filesystem;

// One Messages API call of a question: (model id, the reply's usage mapping).
struct CallUsage {
    std::string model;
    Json usage = Json::object();
};

// The folder of the two files. Defaults to the program's data folder.
fs::path data_dir();
void set_data_dir(const fs::path& dir);
fs::path usage_file();  // data_dir() / "usage.json"
fs::path log_file();    // data_dir() / "usage_log.jsonl"

// Told when a damaged usage.json is moved aside (default: nobody).
void set_log(LogFn log);

// "haiku" when the lower-cased id holds "haiku", else "opus" when it holds
// "opus", else "sonnet".
std::string model_family(std::string_view model);

// Cost in US dollars of one call, unrounded.
double cost_of(std::string_view model, const Json& usage);

// Adds one question to the current month and appends its log line; returns
// the question's cost, unrounded (0 for no calls). File failures are raised
// (std::system_error / std::filesystem::filesystem_error).
double record(const std::string& question, const std::vector<CallUsage>& calls, const std::string& mode = "web");

// {month, questions, cost_usd (4 decimals), input_tokens, output_tokens,
// by_model} of a month key ("YYYY-MM"); empty means the current month.
Json usage(const std::string& month = "");

// The current month key of the local date.
std::string month_key();

// The parsed store, or an empty object (missing, unreadable or not JSON).
Json load_usage();

}  // namespace zandrel::usage
