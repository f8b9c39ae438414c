#include "core/appsettings.hpp"

#include <system_error>

#include "core/secret.hpp"
#include "util/errors.hpp"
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
    // nothing to hide and gains nothing.
    if (lines.size() != util::split(text, "\n").size()) return;
    std::string fixed = util::join(lines, "\n");
    if (fixed != text) config::detail::replace_file(bak, fixed, path);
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
    bool any = false;
    for (const StoredSecret& s : kSecrets) {
        std::string raw = (cfg.*s.raw).get();
        if (raw.empty() || secret::is_protected(raw)) continue;
        if (!config::fs::exists(cfg.path, ec)) return any;
        std::string protected_form = secret::protect(raw);
        if (!secret::is_protected(protected_form)) continue;
        config::IniValues values = {{s.key, protected_form}};
        try {
            {
                // Every line of the key is rewritten, in every appearance of
                // the section, so no older clear line survives in the file.
                std::lock_guard<std::mutex> g(config::detail::ini_write_mutex());
                auto bytes = config::detail::read_text_file(cfg.path);
                if (!bytes) throw std::system_error(EACCES, std::generic_category(), "cannot read " + cfg.path.string());
                std::string old_text = config::decode_text(*bytes);
                auto lines = config::edit_ini_lines(old_text, s.section, values, true);
                config::fs::path bak = cfg.path;
                bak += ".bak";
                if (!old_text.empty()) config::detail::replace_file(bak, old_text, cfg.path);
                config::detail::replace_file(cfg.path, util::join(lines, "\r\n"));
                // Earlier secrets of this run were scrubbed already; the
                // backup now holds this one in clear.
                for (const StoredSecret& done : kSecrets) {
                    std::string stored = (cfg.*done.raw).get();
                    if (&done == &s) stored = protected_form;
                    if (secret::is_protected(stored)) scrub_backup(cfg.path, {{done.key, stored}}, done.section);
                }
            }
            (cfg.*s.raw).set(protected_form);
            say(std::string("[settings] ") + s.what + " in config.ini is now encrypted");
            any = true;
        } catch (const std::system_error& e) {
            say(std::string("[settings] could not encrypt the ") + s.what + ": " + e.what());
        } catch (const ValidationError& e) {
            say(std::string("[settings] could not encrypt the ") + s.what + ": " + e.what());
        } catch (const config::IniError& e) {
            say(std::string("[settings] could not encrypt the ") + s.what + ": " + e.what());
        }
    }
    return any;
}

}  // namespace zandrel::appsettings
