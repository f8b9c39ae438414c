#include "core/appsettings.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/secret.hpp"
#include "util/errors.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::appsettings {

namespace {

struct StoredSecret {
    const char* section;
    const char* key;
    const char* what;  // as the log lines name it
    config::Setting<std::string> config::Config::*raw;
};

const StoredSecret kSecrets[] = {
    {"daily_report", "smtp_password", "email password", &config::Config::smtp_password_raw},
    {"ai", "api_key", "AI API key", &config::Config::api_key_raw},
    {"json_post", "token", "inbox token", &config::Config::json_token_raw},
};

// The backup of config.ini keeps the text before the last write, which held
// the secret in clear: the same edit is made to it, so the only copies left
// are protected ones.
void scrub_backup(const config::fs::path& path, const config::IniValues& values, const char* section) {
    config::fs::path bak = path;
    bak += ".bak";
    auto bytes = config::detail::read_text_file(bak);
    if (!bytes || bytes->empty()) return;
    std::string text = config::decode_text(*bytes);
    auto lines = config::edit_ini_lines(text, section, values, true);
    // Only lines already there are rewritten; a backup without the key has
    // nothing to hide and gains nothing (the edit would add it).
    if (lines.size() > util::split(text, "\n").size()) return;
    std::string fixed = util::join(lines, "\n");
    if (fixed != text) config::detail::replace_file(bak, fixed, path);
}

// Writes `stored` (protected) over every line config.ini holds of the
// secret, keeping the old text as the backup; false when the file already
// held it so and nothing was written.
bool rewrite_secret(const config::fs::path& path, const StoredSecret& s, const std::string& stored) {
    std::lock_guard<std::mutex> g(config::detail::ini_write_mutex());
    auto bytes = config::detail::read_text_file(path);
    if (!bytes) throw std::system_error(EACCES, std::generic_category(), "cannot read " + path.string());
    std::string old_text = config::decode_text(*bytes);
    auto lines = config::edit_ini_lines(old_text, s.section, {{s.key, stored}}, true);
    if (util::join(lines, "\n") == old_text) return false;
    config::fs::path bak = path;
    bak += ".bak";
    if (!old_text.empty()) config::detail::replace_file(bak, old_text, path);
    config::detail::replace_file(path, util::join(lines, "\r\n"));
    return true;
}

}  // namespace

bool migrate_secrets(config::Config& cfg, const LogFn& log) {
    auto say = [&](const std::string& line) {
        if (log)
            log(line);
        else
            console_log(line);
    };
    if (!secret::available()) return false;
    std::error_code ec;
    if (!config::fs::exists(cfg.path, ec)) return false;
    bool any = false;
    auto attempt = [&](const StoredSecret& s, const std::function<void()>& work) {
        try {
            work();
        } catch (const std::system_error& e) {
            say(std::string("[settings] could not encrypt the ") + s.what + ": " + e.what());
        } catch (const ValidationError& e) {
            say(std::string("[settings] could not encrypt the ") + s.what + ": " + e.what());
        } catch (const config::IniError& e) {
            say(std::string("[settings] could not encrypt the ") + s.what + ": " + e.what());
        }
    };
    for (const StoredSecret& s : kSecrets) {
        std::string raw = (cfg.*s.raw).get();
        if (raw.empty()) continue;
        // A protected value read from the file may still stand below an older
        // clear line of the same key: that line goes too.
        std::string stored = secret::is_protected(raw) ? raw : secret::protect(raw);
        if (!secret::is_protected(stored)) continue;
        attempt(s, [&] {
            if (!rewrite_secret(cfg.path, s, stored) || stored == raw) return;
            (cfg.*s.raw).set(stored);
            say(std::string("[settings] ") + s.what + " in config.ini is now encrypted");
            any = true;
        });
    }
    // Last, so that a backup written by any rewrite above, or left by an
    // earlier start, keeps no clear copy of a secret that is protected now.
    for (const StoredSecret& s : kSecrets) {
        std::string stored = (cfg.*s.raw).get();
        if (!secret::is_protected(stored)) continue;
        attempt(s, [&] {
            std::lock_guard<std::mutex> g(config::detail::ini_write_mutex());
            scrub_backup(cfg.path, {{s.key, stored}}, s.section);
        });
    }
    return any;
}

// ---- field checks ------------------------------------------------------------------

std::string detail::text_form(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_boolean()) return value.get<bool>() ? "True" : "";
    if (value.is_number()) return value.get<double>() == 0 ? "" : util::dump(value);
    if (value.is_string()) return value.get<std::string>();
    return util::dump(value);
}

int detail::int_value(const Json& value, const std::string& label, int lo, int hi) {
    // Only the plain decimal forms count; null, a boolean, a list or an
    // object never read as a number.
    static const util::Regex decimal("[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?", util::Regex::kNone);
    std::string text;
    if (value.is_number()) text = util::dump(value);
    else if (value.is_string()) text = util::trim(value.get<std::string>());
    double number = NAN;
    if (decimal.full_match(text)) number = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(number)) throw ValidationError(label + " must be a number");
    double whole = std::trunc(number);
    if (whole < lo || whole > hi)
        throw ValidationError(label + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return static_cast<int>(whole);
}

std::string detail::hhmm(const Json& value, const std::string& label) {
    static const util::Regex time("\\s*([0-9]{1,2}):([0-9]{2})\\s*");
    std::string text = text_form(value);
    auto m = time.search(text);
    if (time.full_match(text) && m) {
        int hour = std::stoi(m->str(1));
        int minute = std::stoi(m->str(2));
        if (hour <= 23 && minute <= 59) return (hour < 10 ? "0" : "") + std::to_string(hour) + ":" + m->str(2);
    }
    throw ValidationError(label + " must be a time like 09:00");
}

std::string detail::yes(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    std::string t = util::lower(util::trim(value.is_string() ? value.get<std::string>() : text_form(value)));
    return (t == "1" || t == "yes" || t == "true" || t == "on") ? "yes" : "no";
}

}  // namespace zandrel::appsettings
