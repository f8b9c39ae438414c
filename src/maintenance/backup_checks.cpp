// What a restore brings back passes the checks a save through the program
// would make: config.ini's settings (by the Settings screen's own rules,
// core/appsettings.hpp), the relay identity and every JSON state
// file, each through its save's own checks. What fails is reset or left out, and
// the restore's answer says which and why.
#include <algorithm>
#include <optional>
#include <string>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "cctv/cctv.hpp"
#include "compliance/compliance.hpp"
#include "core/secret.hpp"
#include "maintenance/backup_detail.hpp"
#include "quotes/quotation.hpp"
#include "receivables/business.hpp"
#include "receivables/mail.hpp"
#include "reminders/autoremind.hpp"
#include "setup/tallyopen.hpp"
#include "store/sources.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/text_bounds.hpp"

namespace zandrel::backup::detail {

namespace {

// A JSON state file larger than this is no state file of the program's.
constexpr std::uintmax_t kLargestJsonState = 64ull << 20;

// The relay credential comes back only when this PC, as this user, can read
// it: one protected elsewhere cannot be used here, and one in the clear was
// never written by the program.
bool check_relay_identity(const fs::path& staged, std::vector<std::string>& notes) {
    auto text = util::read_file(staged);
    Json id = text ? util::parse_or_discarded(*text) : Json(Json::value_t::discarded);
    bool usable = false;
    if (id.is_object() && id["machine"].is_string() && id["license"].is_string()) {
        std::string license = id["license"].get<std::string>();
        if (secret::is_protected(license)) {
            try {
                usable = !secret::unprotect(license).empty();
            } catch (const std::exception&) {
                usable = false;  // protected by another PC or user
            }
        }
    }
    if (!usable)
        notes.push_back(
            "The phone link in this backup was made on another PC (or by another Windows user), so this PC keeps "
            "its own: pair the phone again from the Phone page");
    return usable;
}

// A JSON state file of the data folder and what a restored copy of it must
// pass: the shape its writer gives it, the bound the routes that save it put
// on every text (util::check_text_bounds), and that save's own checks, the
// same function the save calls.
struct StateRule {
    const char* name;  // below the data folder
    const char* what;  // how the answer names it
    Json::value_t shape;
    bool bounded;
    Json (*checked)(const Json&);  // the record the save would write; nullptr when it only keeps what it is sent
};

const std::vector<StateRule>& state_rules() {
    using Kind = Json::value_t;
    static const std::vector<StateRule> rules = {
        {"tally_autoopen.json", "The Tally auto-open settings", Kind::object, true, tallyopen::checked_settings},
        {"cctv_settings.json", "The change watch settings", Kind::object, true, cctv::checked_settings},
        {"mobile_settings.json", "The phone settings", Kind::object, true, nullptr},
        {"quote_settings.json", "The quotation settings", Kind::object, true, quotes::checked_settings_file},
        {"compliance.json", "The compliance settings and filed marks", Kind::object, true,
         compliance::checked_state},
        {"auto_reminders.json", "The automatic reminder settings", Kind::object, true, autoremind::checked_settings},
        {"sources.json", "The registered software", Kind::object, true, sources::checked_registry},
        {"saved_reports.json", "The saved reports", Kind::array, true, nullptr},
        {"cd_settled.json", "The cash-discount settled dates", Kind::object, true, nullptr},
        {"party_mobiles.json", "The parties' mobile numbers", Kind::object, true, nullptr},
        {"gp_links.json", "The gross-profit cost links", Kind::object, true, nullptr},
        {"ca_link.json", "The CA link details", Kind::object, true, nullptr},
    };
    return rules;
}

// A restored JSON state file: one of the rules' files passes its rule, and
// is written back as its save would write it when that differs; any other
// must at least be JSON the program could have written.
bool check_json(const std::string& member, const fs::path& staged, std::vector<std::string>& notes) {
    std::string name = member.substr(5);
    Json record(Json::value_t::discarded);
    std::error_code ec;
    auto size = fs::file_size(staged, ec);
    if (!ec && size <= kLargestJsonState)
        if (auto text = util::read_file(staged)) record = util::parse_or_discarded(*text);
    auto rule = std::find_if(state_rules().begin(), state_rules().end(),
                             [&](const StateRule& r) { return name == r.name; });
    if (rule == state_rules().end()) {
        if (!record.is_discarded()) return true;
        notes.push_back(name + " was left out: it is not a JSON file the program could have written");
        return false;
    }
    try {
        if (record.is_discarded()) throw ValidationError("it is not JSON");
        if (record.type() != rule->shape)
            throw ValidationError(rule->shape == Json::value_t::array ? "it is not a list" : "it is not a record");
        if (rule->bounded) util::check_text_bounds(record);
        if (rule->checked) {
            Json checked = rule->checked(record);
            if (checked != record) util::write_json_state(staged, checked);
        }
    } catch (const ValidationError& e) {
        notes.push_back(std::string(rule->what) + " were left out (" + name + "): " + e.what());
        return false;
    }
    return true;
}

}  // namespace

bool check_staged(const std::string& member, const fs::path& staged, const config::Config& cfg,
                  std::vector<std::string>& notes) {
    if (member == "config.ini") return appsettings::check_settings_file(staged, cfg, setting_tests(), notes);
    if (member == "data/relay_identity.json") return check_relay_identity(staged, notes);
    if (util::ascii_lower(member).ends_with(".json")) return check_json(member, staged, notes);
    return true;
}

}  // namespace zandrel::backup::detail

namespace zandrel::backup {

appsettings::SettingTests setting_tests() {
    return appsettings::SettingTests{
        .writable = [](const std::string& folder) { return writable(folder); },
        .mobile = [](const std::string& number) { return !business::clean_mobile(number).empty(); },
        .addresses = [](std::string_view text) { return mail::split_addresses(text); },
    };
}

}  // namespace zandrel::backup
