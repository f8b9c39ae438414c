// What a restore brings back passes the checks a save through the program
// would make: config.ini's settings, the relay identity and every JSON state
// file, each through its save's own checks. What fails is reset or left out, and
// the restore's answer says which and why.
#include <algorithm>
#include <optional>
#include <string>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "core/ini.hpp"
#include "cctv/cctv.hpp"
#include "compliance/compliance.hpp"
#include "core/secret.hpp"
#include "maintenance/backup_detail.hpp"
#include "quotes/quotation.hpp"
#include "receivables/business.hpp"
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

using Problem = std::optional<std::string>;

Problem number_problem(const std::string& value, const std::string& label, int lo, int hi) {
    try {
        appsettings::detail::int_value(Json(value), label, lo, hi);
    } catch (const ValidationError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// One key of config.ini and what a restored value of it must pass. The keys
// the Settings screen saves get that screen's checks; the keys no screen
// saves, but which decide where the program answers, which file it reads as
// Tally's question or where it sends the AI's traffic, come back only as
// they are now.
struct KeyRule {
    const char* section;
    const char* key;
    Problem (*problem)(const std::string& value, const std::optional<std::string>& present);
};

const std::vector<KeyRule>& key_rules() {
    static const std::vector<KeyRule> rules = {
        {"sync", "interval_minutes",
         [](const std::string& v, const std::optional<std::string>&) -> Problem {
             if (auto p = number_problem(v, "Sync every (minutes)", 0, 240)) return p;
             if (util::trim(v) == "1") return std::string("Sync every must be 0 (off) or at least 2 minutes");
             return std::nullopt;
         }},
        {"sync", "full_sync_hours",
         [](const std::string& v, const std::optional<std::string>&) {
             return number_problem(v, "Full check every (hours)", 1, 168);
         }},
        {"sync", "fast_sync",
         [](const std::string& v, const std::optional<std::string>&) -> Problem {
             std::string f = util::ascii_lower(util::trim(v));
             if (f == "auto" || f == "off") return std::nullopt;
             return std::string("Fast read must be auto or off");
         }},
        {"daily_report", "time",
         [](const std::string& v, const std::optional<std::string>&) -> Problem {
             try {
                 appsettings::detail::hhmm(Json(v), "Time");
             } catch (const ValidationError& e) {
                 return std::string(e.what());
             }
             return std::nullopt;
         }},
        {"daily_report", "owner_whatsapp",
         [](const std::string& v, const std::optional<std::string>&) -> Problem {
             if (business::clean_mobile(util::trim(v)).empty())
                 return std::string("Owner WhatsApp must be a 10-digit mobile number");
             return std::nullopt;
         }},
        {"backup", "keep_days",
         [](const std::string& v, const std::optional<std::string>&) {
             return number_problem(v, "Keep backups (days)", 3, 365);
         }},
        {"server", "host",
         [](const std::string& v, const std::optional<std::string>&) -> Problem {
             std::string h = util::ascii_lower(util::trim(v));
             if (h == "127.0.0.1" || h == "localhost" || h == "::1") return std::nullopt;
             return std::string("Kivo AI answers only on this PC (127.0.0.1)");
         }},
        {"server", "port",
         [](const std::string& v, const std::optional<std::string>&) { return number_problem(v, "Port", 1, 65535); }},
        {"tdl", "query_file",
         [](const std::string& v, const std::optional<std::string>& present) -> Problem {
             if (util::trim(v) == util::trim(present.value_or(""))) return std::nullopt;
             return std::string("the Tally add-on's question file is set on this PC only");
         }},
        {"ai", "proxy_url",
         [](const std::string& v, const std::optional<std::string>& present) -> Problem {
             if (util::trim(v) == util::trim(present.value_or(""))) return std::nullopt;
             return std::string("the AI's proxy is set on this PC only");
         }},
    };
    return rules;
}

// Puts every failing value of the staged config.ini back to what this PC has
// now (nothing, when it has none). False when the file is no settings file at
// all, and it is then left out.
bool check_config(const fs::path& staged, const config::Config& cfg, std::vector<std::string>& notes) {
    auto text = util::read_file(staged);
    if (!text || !util::valid_utf8(*text)) {
        notes.push_back("config.ini was left out: it is not UTF-8 text");
        return false;
    }
    config::IniFile restored;
    try {
        restored = config::IniFile::parse(*text);
    } catch (const std::exception& e) {
        notes.push_back(std::string("config.ini was left out: ") + e.what());
        return false;
    }
    config::IniFile present = config::IniFile::read(cfg.path);
    for (const auto& rule : key_rules()) {
        std::optional<std::string> value = restored.raw(rule.section, rule.key);
        std::optional<std::string> now = present.raw(rule.section, rule.key);
        // An empty value reads as the default, as it does in a saved file.
        if (!value || util::trim(*value).empty()) continue;
        Problem problem = rule.problem(*value, now);
        if (!problem) continue;
        config::update_ini(staged, rule.section, {{rule.key, now.value_or("")}});
        notes.push_back("config.ini [" + std::string(rule.section) + "] " + rule.key + " = " + util::trim(*value) +
                        " was not restored (" + *problem + "); it stays " +
                        (now && !util::trim(*now).empty() ? util::trim(*now) : std::string("at its default")));
    }
    return true;
}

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
    if (member == "config.ini") return check_config(staged, cfg, notes);
    if (member == "data/relay_identity.json") return check_relay_identity(staged, notes);
    if (util::ascii_lower(member).ends_with(".json")) return check_json(member, staged, notes);
    return true;
}

}  // namespace zandrel::backup::detail
