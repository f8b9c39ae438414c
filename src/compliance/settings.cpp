// The compliance settings and filed marks in "compliance.json", and the
// module's reference data.
#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <mutex>
#include <set>

#include "compliance/compliance.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"
#include "util/records_changed.hpp"

namespace zandrel::compliance {

namespace {

// Keeps one JSON file with each company's settings and filed marks, and answers lookups on Indian
// states and GST numbers. Readers load the file without a lock and take a missing or broken one as
// empty, so settings fall back to the defaults. The two writers, `save_settings` and `mark_done`,
// hold this mutex from `load_for_write` to `save`, because the whole file is rewritten and a
// change made in between would be lost. Incoming values pass through `checked_over`, which
// normalises the keys that have a default and refuses bad ones.
std::mutex& file_lock() {
    static std::mutex m;
    return m;
}

// Guards the function in `log_slot`. It is separate from `file_lock` because `load_for_write` logs
// while its caller holds that one; the order is file lock first, then this.
std::mutex log_mu;
// Hands out a reference to the shared function, so callers hold `log_mu` for as long as they use
// it.
LogFn& log_slot() {
    static LogFn fn = console_log;
    return fn;
}
void log_line(const std::string& line) {
    LogFn fn;
    {
        // The function is copied under the lock and called after it is released, so a log function
        // that itself calls `set_log` does not deadlock.
        std::lock_guard g(log_mu);
        fn = log_slot();
    }
    if (fn) fn("[compliance] " + line);
}

// The file's shape: an object whose "companies" and "done" (when present)
// map company names to objects. Anything else was not written by this module.
bool well_formed(const Json& v) {
    if (!v.is_object()) return false;
    for (const char* part : {"companies", "done"}) {
        auto it = v.find(part);
        // An absent part is fine, so {} passes and a first save can start from it.
        if (it == v.end()) continue;
        if (!it->is_object()) return false;
        // The check stops at this depth: what a company's object holds is left to `checked_state`.
        for (const auto& [name, value] : it->items())
            if (!value.is_object()) return false;
    }
    return true;
}

// What readers see: the file, or {} when it is missing or does not read.
// Readers never move the file: a writer may be replacing it right now.
Json load() {
    auto text = util::read_file(state_file());
    if (!text) return Json::object();
    Json v = util::parse_or_discarded(*text);
    return (!v.is_discarded() && well_formed(v)) ? v : Json::object();
}

// What a writer starts from, with the lock held: a file that does not read is
// kept aside, so that one company's save cannot wipe the others' data.
Json load_for_write() {
    const fs::path path = state_file();
    auto v = util::read_json_state(path, [](const std::string& m) { log_line(m); });
    if (!v) return Json::object();
    if (well_formed(*v)) return *v;
    // The caller then saves a new file that starts from {}, so the earlier content lives on in the
    // file kept aside.
    const fs::path bad = util::keep_aside(path);
    log_line("kept " + path.filename().string() + " of an unknown shape aside as " + bad.filename().string());
    return Json::object();
}

void save(const Json& v) {
    util::write_json_state(state_file(), v);
    // Announced after the write, so whoever reacts by reading finds the new content; a write that
    // throws announces nothing.
    util::records_changed();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Python's int() of a setting value: whole numbers as they are, fractions cut
// towards zero, text that spells a whole number (any script's digits).
std::int64_t whole_number(const Json& v) {
    // Results stay within plus or minus 2147483647, a symmetric range, so negating a magnitude
    // cannot overflow.
    constexpr std::int64_t kBig = std::numeric_limits<std::int32_t>::max();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return std::clamp<std::int64_t>(v.get<std::int64_t>(), -kBig, kBig);
    if (v.is_number_unsigned()) return kBig;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // NaN and the infinities have no integer value, and casting them would be undefined
        // behaviour.
        if (!std::isfinite(d)) throw ValidationError("cannot convert float " + util::shortest(d) + " to integer");
        // Cut and clamped while still a double, since casting an out-of-range double is undefined
        // too: 3.9 gives 3, -3.9 gives -3.
        return static_cast<std::int64_t>(std::clamp(std::trunc(d), double(-kBig), double(kBig)));
    }
    if (v.is_string()) {
        const std::string raw = v.get<std::string>();
        std::string t = util::trim(raw);
        bool negative = false;
        // One sign is taken off by hand, as the digit test below accepts digits alone: "+5" gives
        // 5, while "--5" and "- 5" are refused.
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t.erase(0, 1);
        }
        // Starts false for empty text, so "" and a lone "-" are refused although the loop finds no
        // bad character in them.
        bool digits = !t.empty();
        util::for_each_codepoint(t, [&](char32_t cp) {
            if (util::decimal_digit_value(cp) < 0) digits = false;
            return digits;
        });
        if (!digits) throw ValidationError("invalid literal for int() with base 10: " + util::py_repr(raw));
        auto n = util::parse_unsigned_any_script(t);
        // A number that does not parse or is too large becomes kBig instead of an error;
        // `checked_over` then brings it into its own range.
        const std::int64_t magnitude = (n && *n < std::uint64_t(kBig)) ? std::int64_t(*n) : kBig;
        return negative ? -magnitude : magnitude;
    }
    // Reached by null, arrays and objects.
    throw ValidationError("remind_days must be a whole number");
}

}  // namespace

// ---- reference data ------------------------------------------------------------

const std::vector<std::string> kGstTypes = {"monthly", "qrmp", "composition", "none"};

// Besides the starting values, this is the list of keys a save accepts, and a boolean default
// makes `checked_over` turn the sent value into a boolean. A new setting therefore has to be added
// here first.
const Json kDefaults = [] {
    Json d = Json::object();
    d["gst"] = "monthly";
    d["state"] = "";
    d["tds"] = true;
    d["tcs"] = false;
    d["pf_esi"] = false;
    d["advance_tax"] = true;
    d["itr"] = "non_audit";
    d["gstr9"] = true;
    d["remind_days"] = 3;
    return d;
}();

// Compares exactly, so the name must have the form `norm_state` gives: lower case, "and" for "&",
// single spaces. Older and newer names of a place are both listed, such as "pondicherry" and
// "puducherry".
bool in_states_22(const std::string& normalised_state) {
    static const std::set<std::string> states = {
        "andaman and nicobar islands", "andhra pradesh", "chhattisgarh", "dadra and nagar haveli",
        "dadra and nagar haveli and daman and diu", "daman and diu", "goa", "gujarat", "karnataka", "kerala",
        "lakshadweep", "madhya pradesh", "maharashtra", "pondicherry", "puducherry", "tamil nadu", "telangana"};
    return states.count(normalised_state) != 0;
}

// The code needs its leading zero: "07" gives "delhi", "7" gives nullopt. Names are already in
// `norm_state` form, so "27" gives "maharashtra", which `in_states_22` finds as it is.
std::optional<std::string> state_of_code(std::string_view code) {
    static const std::map<std::string, std::string, std::less<>> codes = {
        {"01", "jammu and kashmir"}, {"02", "himachal pradesh"}, {"03", "punjab"}, {"04", "chandigarh"},
        {"05", "uttarakhand"}, {"06", "haryana"}, {"07", "delhi"}, {"08", "rajasthan"}, {"09", "uttar pradesh"},
        {"10", "bihar"}, {"11", "sikkim"}, {"12", "arunachal pradesh"}, {"13", "nagaland"}, {"14", "manipur"},
        {"15", "mizoram"}, {"16", "tripura"}, {"17", "meghalaya"}, {"18", "assam"}, {"19", "west bengal"},
        {"20", "jharkhand"}, {"21", "odisha"}, {"22", "chhattisgarh"}, {"23", "madhya pradesh"},
        {"24", "gujarat"}, {"25", "daman and diu"}, {"26", "dadra and nagar haveli and daman and diu"},
        {"27", "maharashtra"}, {"28", "andhra pradesh"}, {"29", "karnataka"}, {"30", "goa"},
        {"31", "lakshadweep"}, {"32", "kerala"}, {"33", "tamil nadu"}, {"34", "puducherry"},
        {"35", "andaman and nicobar islands"}, {"36", "telangana"}, {"37", "andhra pradesh"}, {"38", "ladakh"},
        {"97", "other territory"}};
    auto it = codes.find(code);
    if (it == codes.end()) return std::nullopt;
    return it->second;
}

bool gstin_well_formed(const std::string& gstin) {
    // ASCII classes only, on purpose: a GSTIN holds no other letters or digits.
    static const util::Regex re("^[0-9]{2}[A-Z]{5}[0-9]{4}[A-Z][1-9A-Z]Z[0-9A-Z]$", util::Regex::kNone);
    // Tests the shape of the 15 characters alone; the state code is not looked up and the last
    // character is not computed.
    return re.search(gstin).has_value();
}

// ---- settings and filed marks ------------------------------------------------------

fs::path state_file() { return store::data_dir() / "compliance.json"; }

// Applies from the next line logged; an empty function turns logging off.
void set_log(LogFn log) {
    std::lock_guard g(log_mu);
    log_slot() = std::move(log);
}

Json settings(const std::string& company) {
    // Stored values are laid over the defaults, so a company that stored just "gst": "qrmp" still
    // gets "remind_days": 3.
    Json s = kDefaults;
    const Json file = load();
    auto companies = file.find("companies");
    if (companies != file.end()) {
        auto mine = companies->find(company);
        if (mine != companies->end())
            for (const auto& [k, v] : mine->items()) s[k] = v;
    }
    return s;
}

namespace {

// `values` checked and normalised as a save does, over `s`.
Json checked_over(Json s, const Json& values) {
    // `s` is the function's own copy, so a value refused halfway leaves the caller's settings
    // unchanged. Values that are not an object change nothing.
    const Json defaults = kDefaults;
    if (values.is_object())
        for (const auto& [key, value] : values.items()) {
            // Unknown keys in `values` are dropped without an error; those already in `s` stay.
            if (!defaults.contains(key)) continue;
            Json v = value;
            // The type is tested first because reading a non-string as a string would throw a JSON
            // error instead of this message.
            if (key == "gst" && !(v.is_string() && contains(kGstTypes, v.get<std::string>())))
                throw ValidationError("GST filing must be monthly, qrmp, composition or none");
            if (key == "itr") {
                static const std::vector<std::string> cases = {"non_audit", "audit", "none"};
                if (!(v.is_string() && contains(cases, v.get<std::string>())))
                    throw ValidationError("ITR must be non_audit, audit or none");
            }
            // 40 becomes 15, "-2" becomes 0 and " 7 " becomes 7; text such as "soon" throws.
            if (key == "remind_days") v = std::clamp<std::int64_t>(whole_number(v), 0, 15);
            if (defaults[key].is_boolean()) v = util::truthy(v);
            s[key] = std::move(v);
        }
    return s;
}

}  // namespace

Json checked_state(const Json& file) {
    if (!well_formed(file)) throw ValidationError("it is not a record of companies' settings and filed marks");
    // Changes go into a copy while the loops walk `file`, so their iterators stay valid. Nothing
    // is written to disk here.
    Json out = file;
    if (auto companies = file.find("companies"); companies != file.end())
        for (const auto& [company, stored] : companies->items()) {
            if (!stored.is_object()) throw ValidationError("the settings of " + company + " are not a record");
            // The stored settings serve as both base and input: known keys are normalised, unknown
            // ones survive and missing ones are not filled in.
            out["companies"][company] = checked_over(stored, stored);
        }
    if (auto marks = file.find("done"); marks != file.end())
        for (const auto& [company, mine] : marks->items()) {
            if (!mine.is_object()) throw ValidationError("the filed marks of " + company + " are not a record");
            // A mark may lack a note, but one that is present must be text of at most 200 code
            // points, the length `mark_done` cuts to.
            for (const auto& [due, mark] : mine.items())
                if (!mark.is_object() || (mark.contains("note") && !(mark["note"].is_string() &&
                                                                      util::cp_count(mark["note"].get<std::string>()) <= 200)))
                    throw ValidationError("the filed mark " + due + " of " + company + " is not one a save makes");
        }
    return out;
}

Json save_settings(const std::string& company, const Json& values) {
    // Checked before the lock is taken, so a refused value throws before the file is rewritten or
    // moved aside.
    Json s = checked_over(settings(company), values);
    std::lock_guard g(file_lock());
    Json file = load_for_write();
    if (!file.contains("companies")) file["companies"] = Json::object();
    // The full merged settings are stored, defaults included, so a later change to a default does
    // not reach a company that has saved.
    file["companies"][company] = s;
    save(file);
    return s;
}

Json mark_done(const std::string& company, const std::string& due_id, bool done, const std::string& who,
               const std::string& note) {
    std::lock_guard g(file_lock());
    Json file = load_for_write();
    if (!file.contains("done")) file["done"] = Json::object();
    // The references are taken once their entries exist, and nothing is added to the enclosing
    // objects afterwards, so they stay valid until the save.
    Json& marks = file["done"];
    if (!marks.contains(company)) marks[company] = Json::object();
    Json& mine = marks[company];
    if (done) {
        Json mark = Json::object();
        mark["by"] = who;
        mark["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
        mark["note"] = util::cp_cut(note, 200);
        // Marking the same due again replaces the earlier name, time and note.
        mine[due_id] = std::move(mark);
    } else {
        // Removing a mark that is not there does nothing, and the call still reports ok.
        mine.erase(due_id);
    }
    save(file);
    return Json{{"ok", true}};
}

// Gives {} for a company without marks, so callers need no separate case for it.
Json done_marks(const std::string& company) {
    const Json file = load();
    auto marks = file.find("done");
    if (marks == file.end()) return Json::object();
    auto mine = marks->find(company);
    return mine == marks->end() ? Json::object() : *mine;
}

std::string norm_state(std::string_view state) {
    if (state.empty()) return "";
    std::string s = util::replace_all(util::lower(state), "&", "and");
    std::string out;
    bool in_space = false;
    util::for_each_codepoint(s, [&](char32_t cp) {
        if (util::is_space_cp(cp)) {
            in_space = true;
        } else {
            // A run of blanks is written as one space, and not before the next visible character
            // arrives, so blanks at either end vanish: " Tamil   Nadu " gives "tamil nadu".
            if (in_space && !out.empty()) out += ' ';
            in_space = false;
            util::append_utf8(out, cp);
        }
        return true;
    });
    return out;
}

std::string company_state(util::sql::Db& con) { return store::ledger_majority_state(con); }

}  // namespace zandrel::compliance
