// The auto-open settings: "tally_autoopen.json" read over the defaults, and
// the save that checks and normalises what the Settings page sends.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/config.hpp"
#include "platform/desktop.hpp"
#include "setup/tallyopen.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::tallyopen {

namespace {

// Takes off every quote at either end, so text of nothing but quotes comes back empty; quotes in
// the middle stay.
std::string strip_quotes(std::string s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] == '"') ++a;
    while (b > a && s[b - 1] == '"') --b;
    return s.substr(a, b - a);
}

bool starts_with_folder(const std::string& path, const std::string& root) {
    // The path must be longer than the root, which also keeps the read of path[root.size()] below
    // in range.
    if (root.empty() || path.size() <= root.size()) return false;
    if (util::ascii_lower(path.substr(0, root.size())) != util::ascii_lower(root)) return false;
    char last = root.back();
    char next = path[root.size()];
    // The match must end at a folder boundary: the root "C:\" ends in one itself, while after "C:"
    // the path's next character must be a slash.
    return last == '/' || last == '\\' || next == '/' || next == '\\';
}

Json checked_times(const Json& v) {
    std::vector<Json> items;
    if (v.is_array()) {
        for (const auto& t : v) items.push_back(t);
    } else {
        // Text such as "9:45, 13:00" is split on any run of commas and blanks.
        static const util::Regex separators("[,\\s]+", util::Regex::kNone);
        for (auto& part : separators.split(util::json_text_if_truthy(v))) items.emplace_back(part);
    }
    std::set<std::string> times;
    for (const auto& t : items) {
        // Blank entries, such as the piece after a trailing comma, are dropped; anything else that
        // is not a time makes hhmm throw and refuses the whole list.
        if (util::trim(util::json_text_if_truthy(t)).empty()) continue;
        // hhmm pads the hour, so "9:45" and "09:45" become one entry and the set's text order is
        // also clock order.
        times.insert(hhmm(t));
    }
    Json out = Json::array();
    for (const auto& t : times) out.push_back(t);  // a set: unique and sorted
    return out;
}

Json checked_numbers(const Json& v) {
    Json out = Json::object();
    if (!util::truthy(v)) return out;
    if (!v.is_object()) throw ValidationError("numbers must be a record of company name to Tally company number");
    static const util::Regex number("[0-9]{1,6}", util::Regex::kNone);
    for (const auto& [name, value] : v.items()) {
        std::string n = util::trim(util::json_text_if_truthy(value));
        // A company with a blank number is left out of the result, not refused.
        if (n.empty()) continue;
        if (!number.full_match(n)) throw ValidationError(name + ": company number must be digits, like 10000");
        // The number is kept as text, so leading zeros survive.
        out[name] = n;
    }
    return out;
}

// Numbers and numeric text end up within 30 to 600 seconds: 45.9 becomes 45, and 5 becomes 30.
// Only a value of the wrong form is refused.
long long checked_wait(const Json& v) {
    if (!util::truthy(v)) return 120;
    long long n = 0;
    if (v.is_number_integer()) n = v.get<long long>();
    else if (v.is_number()) n = static_cast<long long>(v.get<double>());  // toward zero
    else if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
    else if (v.is_string()) {
        static const util::Regex whole("\\s*[+-]?[0-9]+\\s*", util::Regex::kNone);
        std::string t = v.get<std::string>();
        // Checked before std::stoll, which would read "12abc" as 12.
        if (!whole.full_match(t)) throw ValidationError("Wait must be a whole number of seconds, like 120");
        try {
            n = std::stoll(util::trim(t));
        } catch (const std::out_of_range&) {
            // Too many digits for a long long still have a clear direction: the clamp below turns
            // these into 30 or 600.
            n = t.find('-') != std::string::npos ? 0 : 600;
        }
    } else {
        throw ValidationError("Wait must be a whole number of seconds, like 120");
    }
    return std::clamp<long long>(n, 30, 600);
}

}  // namespace

// The auto-open starts the program named here, so only Tally's own program
// on a disk of this PC is taken: the name tally.exe (as the search for Tally
// looks for it), a full path below a local drive's root with no "." or ".."
// step, and a file that is there. A share, a relative path or another
// program would run whatever someone put in its place.
std::string checked_exe(const Json& v) {
    std::string exe = strip_quotes(util::trim(util::json_text_if_truthy(v)));
    // An empty path passes, as the default one is empty.
    if (exe.empty()) return exe;
    std::string lower = util::ascii_lower(exe);
    // The slash is part of the test, so "nottally.exe" and a bare "tally.exe" both fail.
    if (!(lower.ends_with("\\tally.exe") || lower.ends_with("/tally.exe")))
        throw ValidationError("Tally path must end with tally.exe, e.g. C:\\TallyPrime\\tally.exe");
    static const util::Regex separators("[\\\\/]+", util::Regex::kNone);
    // Whole steps are compared, so a folder named "v1.2" is accepted.
    for (const auto& part : separators.split(exe))
        if (part == "." || part == "..")
            throw ValidationError("Tally path must be a full path without . or .., e.g. C:\\TallyPrime\\tally.exe");
    auto desk = platform::desktop();
    std::optional<char> drive;
    // Stops at the first letter whose root holds the path; a path under no root leaves drive empty
    // and is refused below.
    for (char letter = 'A'; letter <= 'Z' && !drive; ++letter) {
        auto root = desk->drive_root(letter);
        if (root && starts_with_folder(exe, util::path_text(*root))) drive = letter;
    }
    if (!drive || !desk->local_drive(*drive))
        throw ValidationError("Tally path must be on a disk of this PC (not a network share), e.g. C:\\TallyPrime\\tally.exe");
    std::error_code ec;
    // With the error code given, a path that cannot be examined counts as missing and gives this
    // message instead of a filesystem exception.
    if (!fs::is_regular_file(util::path_from_text(exe), ec)) throw ValidationError("There is no tally.exe at " + exe);
    return exe;
}

fs::path settings_file() { return config::data_dir() / "tally_autoopen.json"; }

// These keys are the full list of settings: the loops that read, check and save go over them, so a
// key absent here is ignored.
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
    // A stored value replaces the default whole and unchecked; checked_settings looks at it only
    // on a save.
    for (auto& [key, value] : s.items())
        if (stored.contains(key)) value = stored[key];
    return s;
}

std::string hhmm(const Json& v) {
    static const util::Regex time("\\s*([0-9]{1,2}):([0-9]{2})\\s*", util::Regex::kNone);
    std::string text = util::json_text_if_truthy(v);
    auto m = time.search(text);
    // The search may match inside longer text, as "09:45" in "109:45", so the match must span all
    // of it.
    bool whole = m && m->start() == 0 && m->end() == text.size();
    int hour = whole ? std::stoi(m->str(1)) : 99;
    int minute = whole ? std::stoi(m->str(2)) : 99;
    if (!whole || hour > 23 || minute > 59) throw ValidationError("'" + util::json_text_or(v, "null") + "' is not a time like 09:45");
    // The hour is rebuilt from its number, so "9:45" and "09:45" both give "09:45".
    return (hour < 10 ? "0" : "") + std::to_string(hour) + ":" + m->str(2);
}

Json checked_settings(const Json& record) {
    if (!record.is_object()) throw ValidationError("The settings must be a record");
    Json s = defaults();
    for (auto& [key, value] : s.items())
        if (record.contains(key)) value = record[key];
    // Made real booleans first, since get<bool> below throws on any other type.
    for (const char* flag : {"enabled", "hidden", "close_after"}) s[flag] = util::truthy(s[flag]);
    // The order of the checks decides which message the user sees first.
    s["exe"] = checked_exe(s["exe"]);
    s["times"] = checked_times(s["times"]);
    // Times and company numbers are required only when auto-open is on, so unfinished settings can
    // be saved while it is off.
    if (s["enabled"].get<bool>() && s["times"].empty()) throw ValidationError("Give at least one sync time");
    s["numbers"] = checked_numbers(s["numbers"]);
    if (s["enabled"].get<bool>() && s["numbers"].empty())
        throw ValidationError("Give the Tally company number of at least one company");
    s["wait_seconds"] = checked_wait(s["wait_seconds"]);
    return s;
}

Json save_settings(const Json& changes) {
    // Checked here because the merge below would silently ignore a value that is not a record.
    if (!changes.is_object()) throw ValidationError("The settings must be a record");
    Json s = settings();
    for (auto& [key, value] : s.items())
        if (changes.contains(key)) value = changes[key];
    // Settings not sent keep their stored values and are checked again with the rest; a throw here
    // comes before the write, leaving the file as it was.
    s = checked_settings(s);
    util::write_json_state(settings_file(), s);
    return s;
}

}  // namespace zandrel::tallyopen
