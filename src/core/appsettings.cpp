#include "core/appsettings.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/secret.hpp"
#include "platform/files.hpp"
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

// What a start stores for a secret it finds in clear: the protected form,
// or nothing when it cannot be protected (the line stays for the next start).
std::optional<std::string> protected_only(const std::optional<std::string>& value) {
    if (!value || secret::is_protected(*value)) return std::nullopt;
    std::string stored = secret::protect(*value);
    if (!secret::is_protected(stored)) return std::nullopt;
    return stored;
}

// The backup of config.ini only keeps text for the user to go back to: a
// secret it holds in clear is protected there too, or blanked when it cannot
// be.
std::optional<std::string> protected_or_blank(const std::optional<std::string>& value) {
    if (value && secret::is_protected(*value)) return std::nullopt;
    return value ? protected_only(value).value_or("") : "";
}

// The backup of config.ini keeps the text before the last write, which held
// the secrets in clear: the same edit is made to it, so the only copies left
// are protected ones.
void scrub_backup(const config::fs::path& path) {
    config::fs::path bak = path;
    bak += ".bak";
    auto bytes = config::detail::read_text_file(bak);
    if (!bytes || bytes->empty()) return;
    std::string text = config::decode_text(*bytes);
    auto lines = config::detail::edit_secrets(text, protected_or_blank, true);
    std::string fixed = config::detail::joined_text(text, lines, false);
    if (fixed != text) config::detail::replace_file(bak, fixed, path);
}

// Protects every line of config.ini that the reader takes a secret from in
// clear, keeping the old text as the backup; false when there was none and
// nothing was written.
bool rewrite_secrets(const config::fs::path& path) {
    auto bytes = config::detail::read_text_file(path);
    if (!bytes) throw std::system_error(EACCES, std::generic_category(), "cannot read " + path.string());
    std::string old_text = config::decode_text(*bytes);
    auto lines = config::detail::edit_secrets(old_text, protected_only, true);
    if (config::detail::joined_text(old_text, lines, false) == old_text) return false;
    config::fs::path bak = path;
    bak += ".bak";
    if (!old_text.empty()) config::detail::replace_file(bak, old_text, path);
    config::detail::replace_file(path, config::detail::joined_text(*bytes, lines, platform::kCrLfTextFiles));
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
    std::vector<const StoredSecret*> clear;
    for (const StoredSecret& s : kSecrets) {
        std::string raw = (cfg.*s.raw).get();
        if (!raw.empty() && !secret::is_protected(raw)) clear.push_back(&s);
    }
    auto failed = [&](const std::string& reason) {
        for (const StoredSecret* s : clear) say(std::string("[settings] could not encrypt the ") + s->what + ": " + reason);
        if (clear.empty()) say("[settings] could not encrypt the secrets left in config.ini: " + reason);
    };
    bool any = false;
    try {
        // A restore may put its own config.ini in while this start runs
        // beside it: the protected copy would then land over the restored
        // file. The secrets wait for the next start instead.
        std::shared_ptr<void> no_restore;
        try {
            no_restore = config::detail::hold_off_restore(cfg.path);
        } catch (const ValidationError&) {
            for (const StoredSecret* s : clear)
                say(std::string("[settings] the ") + s->what +
                    " in config.ini is encrypted at the next start: a restore is running now");
            return false;
        }
        std::lock_guard<std::mutex> g(config::detail::ini_write_mutex());
        // A secret read from a [DEFAULT] line, through a "%(name)s"
        // reference or below a line that only looks like a heading stands
        // in clear as surely as one on its own line: the edit finds each
        // line as the reader does. Last, so that the backup written here,
        // or left by an earlier start, keeps no clear copy either.
        if (rewrite_secrets(cfg.path)) {
            config::IniFile now = config::IniFile::read(cfg.path);
            for (const StoredSecret& s : kSecrets) {
                std::string stored = config::read_text(now, s.section, s.key);
                if (stored == (cfg.*s.raw).get() || !secret::is_protected(stored)) continue;
                (cfg.*s.raw).set(stored);
                say(std::string("[settings] ") + s.what + " in config.ini is now encrypted");
                any = true;
            }
        }
        scrub_backup(cfg.path);
    } catch (const std::system_error& e) {
        failed(e.what());
    } catch (const ValidationError& e) {
        failed(e.what());
    } catch (const config::IniError& e) {
        failed(e.what());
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
