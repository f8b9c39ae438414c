// The quotation settings of every company in "quote_settings.json".
#include <algorithm>

#include "quotes/quotation.hpp"
#include "quotes/values.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace zandrel::quotes {

const char* const kDefaultTerms =
    "Prices are in Indian Rupees. GST extra as shown.\nDelivery: within 7 days of order.\nPayment: as agreed.";
const char* const kDefaultColor = "#0f6e7a";

namespace {

using util::truthy;

const char* const kEditable[] = {"firm_name", "address", "phone", "email", "gstin", "state",
                                 "bank",      "terms",   "prefix", "valid_days", "color"};

// What readers see: the file's object, or {} when it is missing or does not
// read. Readers never move the file: a writer may be replacing it now.
Json all_settings() {
    auto text = util::read_file(detail::settings_file());
    if (!text) return Json::object();
    Json v = util::parse_or_discarded(*text);
    return (!v.is_discarded() && v.is_object()) ? v : Json::object();
}

// What a writer starts from, under the lock: a file that does not read is
// kept aside first, so one company's save cannot wipe the others' settings.
Json all_for_write() {
    const auto path = detail::settings_file();
    auto v = util::read_json_state(path, [](const std::string& m) { console_log("[quotes] " + m); });
    if (!v) return Json::object();
    if (v->is_object()) return *v;
    const auto bad = util::keep_aside(path);
    console_log("[quotes] kept " + util::path_text(path.filename()) + " of an unknown shape aside as " +
                   util::path_text(bad.filename()));
    return Json::object();
}

long long valid_days_of(const Json& v) { return truthy(v) ? detail::whole_of(v) : 7; }

Json settings_in(const Json& all, const std::string& company) {
    const Json& found = util::member(all, company.c_str());
    const Json stored = found.is_object() ? found : Json::object();
    auto pick = [&](const char* key, Json dflt) { return stored.contains(key) ? stored[key] : std::move(dflt); };
    Json s = Json::object();
    s["firm_name"] = truthy(util::member(stored, "firm_name")) ? stored["firm_name"] : Json(company);
    for (const char* key : {"address", "phone", "email", "gstin", "state", "bank"}) s[key] = pick(key, "");
    s["terms"] = pick("terms", kDefaultTerms);
    s["prefix"] = pick("prefix", "QT");
    s["valid_days"] = valid_days_of(util::member(stored, "valid_days"));
    s["color"] = pick("color", kDefaultColor);
    s["gst_rates"] = pick("gst_rates", Json::object());
    return s;
}

}  // namespace

Json settings(const std::string& company) { return settings_in(all_settings(), company); }

Json stored_settings(const std::string& company) {
    const Json all = all_settings();
    const Json& found = util::member(all, company.c_str());
    return found.is_object() ? found : Json::object();
}

namespace {

// The editable keys of `values` over `rec`, as a save keeps them.
Json checked_over(Json rec, const Json& values) {
    const Json wanted = values.is_object() ? values : Json::object();
    for (const char* key : kEditable) {
        if (!wanted.contains(key)) continue;
        if (std::string(key) == "valid_days")
            rec[key] = std::clamp<long long>(valid_days_of(wanted[key]), 1, 365);
        else
            rec[key] = wanted[key];
    }
    return rec;
}

}  // namespace

Json checked_settings_file(const Json& all) {
    if (!all.is_object()) throw ValidationError("it is not a record of companies' settings");
    Json out = Json::object();
    for (const auto& [company, stored] : all.items()) {
        if (!stored.is_object()) throw ValidationError("the settings of " + company + " are not a record");
        if (stored.contains("gst_rates") && !stored["gst_rates"].is_object())
            throw ValidationError("the GST rates of " + company + " are not a record");
        out[company] = checked_over(stored, stored);
    }
    return out;
}

Json save_settings(const std::string& company, const Json& values) {
    std::lock_guard lock(detail::module_lock());
    Json all = all_for_write();
    Json rec = checked_over(settings_in(all, company), values);
    all[company] = rec;
    util::write_json_state(detail::settings_file(), all);
    return rec;
}

namespace detail {

// Called after a save, with the lock free: the rate of each computed line
// becomes the item's remembered rate (a later line of the same item wins).
void remember_gst(const std::string& company, const std::vector<QuoteLine>& lines) {
    std::lock_guard lock(detail::module_lock());
    Json all = all_for_write();
    Json& entry = all[company];
    if (!entry.is_object()) entry = Json::object();
    Json& rates = entry["gst_rates"];
    if (!rates.is_object()) rates = Json::object();
    for (const auto& ln : lines) rates[ln.item] = ln.gst;
    util::write_json_state(detail::settings_file(), all);
}

}  // namespace detail

}  // namespace zandrel::quotes
