// What a restore brings back passes the checks a save through the program
// would make: config.ini's settings, the auto-open settings, the relay
// identity and every JSON state file. What fails is reset or left out, and
// the restore's answer says which and why.
#include <optional>
#include <string>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "core/ini.hpp"
#include "core/secret.hpp"
#include "maintenance/backup_detail.hpp"
#include "receivables/business.hpp"
#include "setup/tallyopen.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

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

// The auto-open settings pass the page's save, written as the save writes them.
bool check_autoopen(const fs::path& staged, std::vector<std::string>& notes) {
    auto text = util::read_file(staged);
    Json record = text ? util::parse_or_discarded(*text) : Json(Json::value_t::discarded);
    try {
        if (record.is_discarded()) throw ValidationError("it is not JSON");
        Json checked = tallyopen::checked_settings(record);
        util::write_json_state(staged, checked);
    } catch (const std::exception& e) {
        notes.push_back(std::string("The Tally auto-open settings were left out: ") + e.what());
        return false;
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

bool check_json(const std::string& member, const fs::path& staged, std::vector<std::string>& notes) {
    std::error_code ec;
    auto size = fs::file_size(staged, ec);
    if (!ec && size <= kLargestJsonState) {
        auto text = util::read_file(staged);
        if (text && !util::parse_or_discarded(*text).is_discarded()) return true;
    }
    notes.push_back(member.substr(5) + " was left out: it is not a JSON file the program could have written");
    return false;
}

}  // namespace

bool check_staged(const std::string& member, const fs::path& staged, const config::Config& cfg,
                  std::vector<std::string>& notes) {
    if (member == "config.ini") return check_config(staged, cfg, notes);
    if (member == "data/tally_autoopen.json") return check_autoopen(staged, notes);
    if (member == "data/relay_identity.json") return check_relay_identity(staged, notes);
    if (util::ascii_lower(member).ends_with(".json")) return check_json(member, staged, notes);
    return true;
}

}  // namespace zandrel::backup::detail
