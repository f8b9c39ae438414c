// The phone companion's settings (mobile_settings.json), its data folder and
// the entry kinds.
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "core/app_context.hpp"
#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "entries/phone_voucher.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace {

// One folder object for the whole process, made on first use, so it is ready even if called while
// other globals are being set up.
core::DataFolder& data_folder() {
    static core::DataFolder folder;
    return folder;
}

// Serialises the read-modify-write of the settings file.
std::mutex g_settings_mu;

// A whole number of an interval, or nullopt when the value holds none.
std::optional<std::int64_t> whole(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Up to 9e15 a double still holds whole numbers exactly, and the cast below cannot
        // overflow.
        if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
        // Drops the fraction towards zero: 15.9 gives 15.
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = util::trim(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        // Fifteen digits at most, so stoll cannot overflow; a lone sign is refused. " +20 " gives
        // 20, while "15.5" fails the digit test below.
        if (i >= t.size() || t.size() - i > 15) return std::nullopt;
        for (size_t j = i; j < t.size(); ++j)
            if (t[j] < '0' || t[j] > '9') return std::nullopt;
        return std::stoll(t);
    }
    return std::nullopt;
}

// The stored object, or nullopt when the file is missing, unreadable, not
// JSON or not an object.
std::optional<Json> read_stored(bool* exists_bad = nullptr) {
    auto text = util::read_file(settings_file());
    if (!text) return std::nullopt;
    Json j = util::parse_or_discarded(*text);
    // Only text that was read but is not an object sets the flag. A missing file leaves it false,
    // so save_settings() has nothing to put aside.
    if (j.is_discarded() || !j.is_object()) {
        if (exists_bad) *exists_bad = true;
        return std::nullopt;
    }
    return j;
}

// Starts from the defaults, so keys missing in the file are filled in, and keys outside
// kSettingsKeys are dropped.
Json settings_from(const std::optional<Json>& stored) {
    Json out = settings_defaults();
    if (!stored) return out;
    for (const auto& k : kSettingsKeys) {
        auto it = stored->find(k);
        if (it == stored->end()) continue;
        if (k == "snap_minutes" || k == "post_seconds") {
            // An interval that holds no whole number keeps its default: "abc" for snap_minutes
            // leaves 15.
            if (auto w = whole(*it)) out[k] = *w;
        } else if (k == "companies") {
            // Anything but a list becomes null, the same as the default.
            out[k] = it->is_array() ? *it : Json(nullptr);
        } else {
            out[k] = *it;
        }
    }
    return out;
}

}  // namespace

// ---- files and kinds ----------------------------------------------------------------------

fs::path data_dir() { return data_folder().get(); }

void set_data_dir(const fs::path& dir) { data_folder().set(dir); }

fs::path settings_file() { return data_dir() / "mobile_settings.json"; }

const std::vector<std::pair<std::string, std::string>> kKinds{
    {"receipt", "Receipt"}, {"payment", "Payment"},         {"sales_order", "Sales Order"},
    {"sales", "Sales"},     {"purchase", "Purchase"},       {"journal", "Journal"},
    {"contra", "Contra"},   {"credit_note", "Credit Note"}, {"debit_note", "Debit Note"}};
// Matches the key exactly, in lower case: "sales" is a kind, "Sales" is not.
bool is_kind(std::string_view kind) {
    for (const auto& [k, b] : kKinds)
        if (k == kind) return true;
    return false;
}
const std::vector<std::string> kBuySide{"purchase", "debit_note"};
// Repeats the list above, so a kind added to one must be added to the other.
bool is_buy_side(std::string_view kind) { return kind == "purchase" || kind == "debit_note"; }

// ---- settings -----------------------------------------------------------------------------------

const std::vector<std::string> kSettingsKeys{"enabled", "owner_auto", "company",      "state",        "gst",
                                             "vtypes",  "ledgers",    "snap_minutes", "post_seconds", "companies"};

// A new setting needs its default here and its name in kSettingsKeys; without the name it is
// neither read from the file nor saved.
Json settings_defaults() {
    Json s = Json::object();
    s["enabled"] = true;
    s["owner_auto"] = true;
    s["company"] = "";
    s["state"] = "";
    s["gst"] = Json::object();
    s["vtypes"] = Json::object();
    s["ledgers"] = Json::object();
    s["snap_minutes"] = 15;
    s["post_seconds"] = 20;
    s["companies"] = nullptr;
    return s;
}

Json settings() { return settings_from(read_stored()); }

Json save_settings(const Json& changes) {
    // Held from the read to the write, so two saves at the same time cannot lose each other's
    // changes.
    std::lock_guard<std::mutex> g(g_settings_mu);
    bool bad = false;
    auto stored = read_stored(&bad);
    Json rec = settings_from(stored);
    // Keys not in changes keep their stored value, and unknown keys are ignored. Values are
    // written as given; intervals become whole numbers when next read, so "30" is stored as text
    // and read as 30.
    if (changes.is_object())
        for (const auto& k : kSettingsKeys)
            if (auto it = changes.find(k); it != changes.end()) rec[k] = *it;
    fs::create_directories(data_dir());
    // A file that exists but does not parse is kept, not written over.
    if (bad) util::keep_aside(settings_file());
    util::write_json_state(settings_file(), rec);
    return rec;
}

// The state, GST, voucher type and ledger settings belong to the main company, so another company
// gets them empty; the rest is shared. Names are compared without case, and an empty name on
// either side counts as the main company.
Json settings_for(const std::string& comp, const std::string& main) {
    Json s = settings();
    if (!comp.empty() && !main.empty() && util::lower(comp) != util::lower(main)) {
        s["state"] = "";
        s["gst"] = Json::object();
        s["vtypes"] = Json::object();
        s["ledgers"] = Json::object();
    }
    return s;
}

std::string company_setting(const Json& s, CompanyText how) {
    // Settings that are not an object, or lack the key, give null, which each of the text forms
    // below then handles in its own way.
    const Json value = s.is_object() ? s.value("company", Json()) : Json();
    switch (how) {
        case CompanyText::kIfTruthy: return util::python_text_if_truthy(value);
        case CompanyText::kMachine: return util::json_text(value);
        case CompanyText::kDisplay: return util::display_text(value);
    }
    return {};
}

std::string pick_main_company(core::AppContext& app, const Json& s, CompanyText how) {
    return app.pick_company(company_setting(s, how));
}

// Accepts hand-edited values: " Off ", "no", "0" and empty text are false, other text is true.
// Missing and null are false; a list or object is true when it has content.
bool flag(const Json& s, const char* key) {
    if (!s.is_object()) return false;
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return false;
    const Json& v = *it;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string t = util::lower(util::trim(v.get<std::string>()));
        return !(t.empty() || t == "no" || t == "false" || t == "off" || t == "0");
    }
    return !v.empty();
}

// The result is an object in every case, so callers can look up keys without testing the type
// first.
Json mapping(const Json& s, const char* key) {
    if (!s.is_object()) return Json::object();
    auto it = s.find(key);
    return it != s.end() && it->is_object() ? *it : Json::object();
}

}  // namespace zandrel::mobile
