// The auto-open settings: "tally_autoopen.json" read over the defaults, and
// the save that checks and normalises what the Settings page sends.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/config.hpp"
#include "setup/tallyopen.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::tallyopen {

namespace {

std::string strip_quotes(std::string s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] == '"') ++a;
    while (b > a && s[b - 1] == '"') --b;
    return s.substr(a, b - a);
}

std::string checked_exe(const Json& v) {
    std::string exe = strip_quotes(util::trim(util::json_text_if_truthy(v)));
    std::string lower = util::ascii_lower(exe);
    if (!exe.empty() && (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".exe") != 0))
        throw ValidationError("Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe");
    return exe;
}

Json checked_times(const Json& v) {
    std::vector<Json> items;
    if (v.is_array()) {
        for (const auto& t : v) items.push_back(t);
    } else {
        static const util::Regex separators("[,\\s]+", util::Regex::kNone);
        for (auto& part : separators.split(util::json_text_if_truthy(v))) items.emplace_back(part);
    }
    std::set<std::string> times;
    for (const auto& t : items) {
        if (util::trim(util::json_text_if_truthy(t)).empty()) continue;
        times.insert(hhmm(t));
    }
    Json out = Json::array();
    for (const auto& t : times) out.push_back(t);  // a set: unique and sorted
    return out;
}

Json checked_numbers(const Json& v) {
    Json out = Json::object();
    if (!util::truthy(v)) return out;
    if (!v.is_object()) throw std::runtime_error("numbers must be a record of company name to Tally company number");
    static const util::Regex number("[0-9]{1,6}", util::Regex::kNone);
    for (const auto& [name, value] : v.items()) {
        std::string n = util::trim(util::json_text_if_truthy(value));
        if (n.empty()) continue;
        if (!number.full_match(n)) throw ValidationError(name + ": company number must be digits, like 10000");
        out[name] = n;
    }
    return out;
}

long long checked_wait(const Json& v) {
    if (!util::truthy(v)) return 120;
    long long n = 0;
    if (v.is_number_integer()) n = v.get<long long>();
    else if (v.is_number()) n = static_cast<long long>(v.get<double>());  // toward zero
    else if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
    else if (v.is_string()) {
        static const util::Regex whole("\\s*[+-]?[0-9]+\\s*", util::Regex::kNone);
        std::string t = v.get<std::string>();
        if (!whole.full_match(t)) throw ValidationError("Wait must be a whole number of seconds, like 120");
        try {
            n = std::stoll(util::trim(t));
        } catch (const std::out_of_range&) {
            n = t.find('-') != std::string::npos ? 0 : 600;
        }
    } else {
        throw ValidationError("Wait must be a whole number of seconds, like 120");
    }
    return std::clamp<long long>(n, 30, 600);
}

}  // namespace

fs::path settings_file() { return config::data_dir() / "tally_autoopen.json"; }

Json defaults() {
    return Json{{"enabled", false},
                {"exe", ""},
                {"hidden", true},
                {"close_after", true},
                {"times", Json::array({"09:45", "13:00", "18:00"})},
                {"numbers", Json::object()},
                {"wait_seconds", 120}};
}

Json settings() {
    Json s = defaults();
    auto text = util::read_file(settings_file());
    // A byte-order mark makes the file unreadable JSON, as an empty one is.
    if (!text || text->rfind("\xEF\xBB\xBF", 0) == 0) return s;
    Json stored = util::parse_or_discarded(*text);
    if (!stored.is_object()) return s;  // an empty, damaged or foreign file: the defaults
    for (auto& [key, value] : s.items())
        if (stored.contains(key)) value = stored[key];
    return s;
}

std::string hhmm(const Json& v) {
    static const util::Regex time("\\s*([0-9]{1,2}):([0-9]{2})\\s*", util::Regex::kNone);
    std::string text = util::json_text_if_truthy(v);
    auto m = time.search(text);
    bool whole = m && m->start() == 0 && m->end() == text.size();
    int hour = whole ? std::stoi(m->str(1)) : 99;
    int minute = whole ? std::stoi(m->str(2)) : 99;
    if (!whole || hour > 23 || minute > 59) throw ValidationError("'" + util::json_text_or(v, "null") + "' is not a time like 09:45");
    return (hour < 10 ? "0" : "") + std::to_string(hour) + ":" + m->str(2);
}

Json save_settings(const Json& changes) {
    if (!changes.is_object()) throw ValidationError("The settings must be a record");
    Json s = settings();
    for (auto& [key, value] : s.items())
        if (changes.contains(key)) value = changes[key];
    for (const char* flag : {"enabled", "hidden", "close_after"}) s[flag] = util::truthy(s[flag]);
    // The order of the checks decides which message the user sees first.
    s["exe"] = checked_exe(s["exe"]);
    s["times"] = checked_times(s["times"]);
    if (s["enabled"].get<bool>() && s["times"].empty()) throw ValidationError("Give at least one sync time");
    s["numbers"] = checked_numbers(s["numbers"]);
    if (s["enabled"].get<bool>() && s["numbers"].empty())
        throw ValidationError("Give the Tally company number of at least one company");
    s["wait_seconds"] = checked_wait(s["wait_seconds"]);
    util::write_json_state(settings_file(), s);
    return s;
}

}  // namespace zandrel::tallyopen
