/*
 * Meters the cost of AI questions: record turns each call's token counts into dollars, adds them
 * to the current month in usage.json and then appends one line to the log. The path is record,
 * cost_of, model_family and prices_of for the money, and add with number_or_zero for the stored
 * totals, so a missing or wrongly typed field counts as zero. usage reads a month back and rounds
 * only what it returns. Writers share the mutex of lock(); the log callback has a mutex of its
 * own, taken inside the first.
 */
#include "assistant/agent/usage.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::usage {

namespace {

// Held by record from reading the store until the log line is appended; two records at once would
// otherwise read the same totals and one addition would be lost.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

struct Settings {
    std::mutex mu;
    LogFn log;
};
Settings& settings() {
    static Settings s;
    return s;
}

core::DataFolder& data_folder() {
    static core::DataFolder folder;
    return folder;
}

// US dollars per million tokens; cost_of divides by 1000000 at the end.
struct Prices {
    double input, cache_write, cache_read, output;
};

Prices prices_of(const std::string& family) {
    if (family == "haiku") return {1.0, 1.25, 0.1, 5.0};
    if (family == "opus") return {5.0, 6.25, 0.5, 25.0};
    // Every family other than haiku and opus lands here, so a model id that matches neither name
    // is charged at these rates rather than at zero.
    return {2.0, 2.5, 0.2, 10.0};
}

// A count of the usage mapping; missing, null, 0 or not a number count as 0.
double count_of(const Json& u, const char* key) {
    if (!u.is_object()) return 0;
    auto it = u.find(key);
    if (it == u.end() || !it->is_number()) return 0;
    return it->get<double>();
}
// Follows the same rules as count_of but gives a whole number: a float is cut towards zero, so
// 12.7 counts as 12.
std::int64_t int_count_of(const Json& u, const char* key) {
    if (!u.is_object()) return 0;
    auto it = u.find(key);
    if (it == u.end() || !it->is_number()) return 0;
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return it->get<std::int64_t>();
}

// The sum of two stored numbers, kept whole while both are whole.
Json add(const Json& a, const Json& b) {
    // Token and question totals stay integers on this path; once either side is a float, as with
    // cost_usd, the sum is a float from then on.
    if ((a.is_number_integer() || a.is_null()) && b.is_number_integer())
        return (a.is_null() ? 0 : a.get<std::int64_t>()) + b.get<std::int64_t>();
    double x = a.is_number() ? a.get<double>() : 0.0;
    return x + b.get<double>();
}

Json number_or_zero(const Json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number()) return 0;
    return *it;
}

}  // namespace

fs::path data_dir() { return data_folder().get(); }

void set_data_dir(const fs::path& dir) { data_folder().set(dir); }

// Both paths are worked out on each call, so a new folder given to set_data_dir applies from the
// next call on.
fs::path usage_file() { return data_dir() / "usage.json"; }
fs::path log_file() { return data_dir() / "usage_log.jsonl"; }

void set_log(LogFn log) {
    std::lock_guard lk(settings().mu);
    settings().log = std::move(log);
}

std::string model_family(std::string_view model) {
    std::string m = util::lower(model);
    if (m.find("haiku") != std::string::npos) return "haiku";
    if (m.find("opus") != std::string::npos) return "opus";
    return "sonnet";
}

double cost_of(std::string_view model, const Json& u) {
    // Example for a haiku id with 2000 input, 10000 cache read and 500 output tokens: 2000 x 1.0 +
    // 10000 x 0.1 + 500 x 5.0 = 5500, which is 0.0055 dollars.
    Prices p = prices_of(model_family(model));
    double cost = count_of(u, "input_tokens") * p.input;
    cost += count_of(u, "cache_creation_input_tokens") * p.cache_write;
    cost += count_of(u, "cache_read_input_tokens") * p.cache_read;
    cost += count_of(u, "output_tokens") * p.output;
    return cost / 1000000.0;
}

std::string month_key() { return util::local_time_text("%Y-%m"); }

// A damaged store reads as empty here and stays where it is; only record moves it aside.
Json load_usage() {
    auto text = util::read_file(usage_file());
    if (!text) return Json::object();
    Json v = util::parse_or_discarded(*text);
    if (v.is_discarded() || !v.is_object()) return Json::object();
    return v;
}

double record(const std::string& question, const std::vector<CallUsage>& calls, const std::string& mode) {
    // The cost is whole 0 for a question without calls, a real number otherwise.
    Json cost = 0;
    double cost_d = 0.0;
    if (!calls.empty()) {
        for (const auto& c : calls) cost_d += cost_of(c.model, c.usage);
        cost = cost_d;
    }

    std::lock_guard lk(lock());
    fs::path file = usage_file();

    Json store = Json::object();
    if (auto text = util::read_file(file)) {
        Json v = util::parse_or_discarded(*text);
        if (!v.is_discarded() && v.is_object()) {
            store = std::move(v);
        } else {
            // Keep the damaged store for the user rather than writing the
            // current month alone over every earlier one.
            fs::path bad = util::keep_aside(file);  // a failure is raised: nothing is overwritten
            LogFn log;
            {
                // The callback is copied out so that it runs without settings().mu and may call
                // set_log. It still runs under lock(), so it must not call record, which would
                // wait for itself.
                std::lock_guard sl(settings().mu);
                log = settings().log;
            }
            if (log) log("[usage] usage.json could not be read; kept aside as " + bad.filename().string());
        }
    }

    std::string month = month_key();
    if (!store.contains(month) || !store[month].is_object()) store[month] = Json::object();
    // A reference into store: the updates below change the month in place, and the whole store is
    // written back afterwards.
    Json& e = store[month];
    e["questions"] = add(number_or_zero(e, "questions"), Json(1));
    e["cost_usd"] = add(number_or_zero(e, "cost_usd"), cost);
    std::set<std::string> families;
    for (const auto& c : calls) {
        // The stored input_tokens include cache writes and reads: 100 plain, 2000 written and 8000
        // read add 10100.
        std::int64_t in = int_count_of(c.usage, "input_tokens") + int_count_of(c.usage, "cache_creation_input_tokens") +
                          int_count_of(c.usage, "cache_read_input_tokens");
        e["input_tokens"] = add(number_or_zero(e, "input_tokens"), Json(in));
        e["output_tokens"] = add(number_or_zero(e, "output_tokens"), Json(int_count_of(c.usage, "output_tokens")));
        if (!e.contains("by_model") || !e["by_model"].is_object()) e["by_model"] = Json::object();
        std::string fam = model_family(c.model);
        families.insert(fam);
        Json& bm = e["by_model"];
        // by_model counts calls, not tokens or questions: a question with three calls to one
        // family adds 3.
        bm[fam] = add(number_or_zero(bm, fam.c_str()), Json(1));
    }

    // The store goes first. If this write fails, no log line appears; if the append below fails,
    // the question is already counted and a repeated record would count it twice.
    util::write_atomic(file, util::dump(store, util::JsonStyle{1, true, true}) );

    Json line = Json::object();
    line["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    line["mode"] = mode;
    line["question"] = util::cp_cut(question, 200);
    line["calls"] = calls.size();
    Json models = Json::array();
    for (const auto& f : families) models.push_back(f);
    line["models"] = std::move(models);
    // Only the log line is rounded; the store adds the unrounded cost, so rounding errors do not
    // build up over a month.
    line["cost_usd"] = calls.empty() ? Json(0) : Json(util::round_half_even(cost_d, 5));

    // One write, held off while a restore replaces the log like the
    // store above.
    util::append_to_log(log_file(), util::dump(line, util::kCompact) + "\n");
    return cost_d;
}

Json usage(const std::string& month) {
    std::string key = month.empty() ? month_key() : month;
    Json store = load_usage();
    // A month that was never recorded gives zeros and an empty by_model, not an error.
    Json e = store.contains(key) && store[key].is_object() ? store[key] : Json::object();
    Json r = Json::object();
    r["month"] = key;
    r["questions"] = number_or_zero(e, "questions");
    Json cost = number_or_zero(e, "cost_usd");
    r["cost_usd"] = cost.is_number_float() ? Json(util::round_half_even(cost.get<double>(), 4)) : cost;
    r["input_tokens"] = number_or_zero(e, "input_tokens");
    r["output_tokens"] = number_or_zero(e, "output_tokens");
    r["by_model"] = e.contains("by_model") && e["by_model"].is_object() ? e["by_model"] : Json::object();
    return r;
}

}  // namespace zandrel::usage
