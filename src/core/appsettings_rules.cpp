// What config.ini may hold, whichever door a setting comes through: the rule
// of each key the Settings screen saves (or that only this PC sets), and the
// check of a whole settings file that is about to take config.ini's place.
#include <algorithm>
#include <filesystem>

#include "core/appsettings.hpp"
#include "core/config.hpp"
#include "util/files.hpp"
#include "util/errors.hpp"
#include "util/regex.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"

namespace zandrel::appsettings {

namespace {

constexpr const char* kTallyAddressMessage =
    "Please type the IP (or server name) and the port number, e.g. 103.21.58.10 and 9005";

// Returns the number as int_value read it, not as typed: "30.7" is stored as "30", since the
// fraction is cut off before the range check.
std::string number_text(const Json& value, const std::string& label, int lo, int hi) {
    return std::to_string(detail::int_value(value, label, lo, hi));
}

// A key only this PC sets: whatever comes from elsewhere must be what it
// holds now.
std::string only_as_now(const Json& value, const std::optional<std::string>& present, const char* message) {
    // An absent key and an empty one compare as equal, and so do texts that differ only in outer
    // spaces. With nothing set on this PC, only an empty value passes.
    std::string v = util::trim(detail::text_form(value));
    if (v != util::trim(present.value_or(""))) throw ValidationError(message);
    return v;
}

// The check returns the text to store or throws ValidationError. It is a plain function pointer,
// so the lambdas in the table cannot capture anything: whatever they need from outside comes in
// through `tests` and `present`.
struct Rule {
    const char* section;
    const char* key;
    std::string (*check)(const Json& value, const SettingTests& tests, const std::optional<std::string>& present);
};

using Present = std::optional<std::string>;

// The one table behind both doors: checked_setting looks up a single key in it, reset_failing
// walks all of it. A rule added or tightened here therefore also decides which values of a
// restored file are set back. The table is built on the first call and only read afterwards.
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {"sync", "interval_minutes",
         [](const Json& v, const SettingTests&, const Present&) {
             std::string n = number_text(v, "Sync every (minutes)", 0, 240);
             // The test is on the text after truncation, so "1.9" is refused just like "1", while
             // "0.5" becomes "0" and turns the interval off.
             if (n == "1") throw ValidationError("Sync every must be 0 (off) or at least 2 minutes");
             return n;
         }},
        {"sync", "full_sync_hours",
         [](const Json& v, const SettingTests&, const Present&) { return number_text(v, "Full check every (hours)", 1, 168); }},
        {"sync", "fast_sync",
         [](const Json& v, const SettingTests&, const Present&) {
             std::string f = util::lower(detail::text_form(v));
             if (f != "auto" && f != "off") throw ValidationError("Fast read must be auto or off");
             return f;
         }},
        {"daily_report", "time", [](const Json& v, const SettingTests&, const Present&) { return detail::hhmm(v, "Time"); }},
        {"daily_report", "owner_whatsapp",
         [](const Json& v, const SettingTests& t, const Present&) {
             std::string w = util::trim(detail::text_form(v));
             // An empty number is allowed and leaves the owner without one. When the caller
             // supplies no `mobile` test, every other number is refused rather than stored
             // unchecked.
             if (!w.empty() && !(t.mobile && t.mobile(w)))
                 throw ValidationError("Owner WhatsApp must be a 10-digit mobile number");
             return w;
         }},
        {"daily_report", "smtp_host",
         [](const Json& v, const SettingTests&, const Present&) {
             static const util::Regex server("[A-Za-z0-9.-]+\\.[A-Za-z]{2,}");
             std::string h = util::trim(detail::text_form(v));
             if (!server.full_match(h)) throw ValidationError("SMTP server is not valid (e.g. smtp.gmail.com)");
             return h;
         }},
        {"daily_report", "smtp_port",
         [](const Json& v, const SettingTests&, const Present&) {
             auto port = detail::whole_number(v.is_string() ? v.get<std::string>() : detail::text_form(v), true);
             if (!port) throw ValidationError("Port must be a number (587 or 465)");
             return std::to_string(*port);
         }},
        {"daily_report", "smtp_user",
         [](const Json& v, const SettingTests&, const Present&) {
             std::string u = util::trim(detail::text_form(v));
             if (!util::smtp::is_address(u)) throw ValidationError("'Send from' must be an email address");
             return u;
         }},
        {"daily_report", "email_to",
         [](const Json& v, const SettingTests& t, const Present&) {
             std::vector<std::string> list = t.addresses ? t.addresses(util::trim(detail::text_form(v)))
                                                         : std::vector<std::string>{};
             // An empty list fails, which also covers a caller that supplies no `addresses`
             // function. One bad address refuses the whole list, so no address is dropped
             // silently.
             bool ok = !list.empty();
             for (const auto& a : list) ok = ok && util::smtp::is_address(a);
             if (!ok) throw ValidationError("Owner email is not valid");
             return util::join(list, ", ");
         }},
        {"backup", "keep_days",
         [](const Json& v, const SettingTests&, const Present&) { return number_text(v, "Keep backups (days)", 3, 365); }},
        {"backup", "folder",
         [](const Json& v, const SettingTests& t, const Present&) {
             // The joined text keeps the folders that cannot be written now too, such as a drive
             // that is not plugged in, as long as one of them can be.
             return checked_backup_folders(detail::text_form(v), t.writable).joined;
         }},
        {"tally", "host",
         [](const Json& v, const SettingTests&, const Present&) {
             // Unlike the SMTP server, a bare IP address or a one-word PC name passes here. A
             // colon does not, so "myserver:9005" typed into the host field is refused.
             static const util::Regex name("[A-Za-z0-9.-]{1,253}", util::Regex::kNone);
             std::string h = util::trim(detail::text_form(v));
             if (!name.full_match(h)) throw ValidationError(kTallyAddressMessage);
             return h;
         }},
        {"tally", "port",
         [](const Json& v, const SettingTests&, const Present&) {
             auto port = detail::whole_number(detail::text_form(v), false);
             if (!port || *port < 1 || *port > 65535) throw ValidationError(kTallyAddressMessage);
             return std::to_string(*port);
         }},
        {"server", "host",
         [](const Json& v, const SettingTests&, const Present&) {
             std::string h = util::ascii_lower(util::trim(detail::text_form(v)));
             // Only the three loopback spellings pass, compared after trimming and lowering: "
             // LocalHost " is stored as "localhost". An empty value is refused here, though
             // reset_failing never hands one over.
             if (h != "127.0.0.1" && h != "localhost" && h != "::1")
                 throw ValidationError("Kivo AI answers only on this PC (127.0.0.1)");
             return h;
         }},
        {"server", "port",
         [](const Json& v, const SettingTests&, const Present&) { return number_text(v, "Port", 1, 65535); }},
        {"tdl", "query_file",
         [](const Json& v, const SettingTests&, const Present& now) {
             return only_as_now(v, now, "the Tally add-on's question file is set on this PC only");
         }},
        {"ai", "proxy_url",
         [](const Json& v, const SettingTests&, const Present& now) {
             return only_as_now(v, now, "the AI's proxy is set on this PC only");
         }},
    };
    return table;
}

// Serves both as the wording in the notes and as the key by which two accounts are compared, so
// user, server and port must all be in it. The comparison is exact: the same server on 465 instead
// of 587 is another place.
std::string place_text(const MailAccount& a) { return a.user + " on " + a.host + ":" + std::to_string(a.port); }

// Reads the account straight from a settings file that is not the running configuration. The log
// function given to read_number drops its lines.
MailAccount account_in(const config::IniFile& ini) {
    auto quiet = [](const std::string&) {};
    return MailAccount{config::read_text(ini, "daily_report", "smtp_user"), config::read_text(ini, "daily_report", "smtp_host"),
                       config::read_number(ini, "daily_report", "smtp_port", 587, quiet)};
}

// The settings that fail their rule are set back to what config.ini holds now.
void reset_failing(const std::filesystem::path& path, const config::IniFile& restored, const config::IniFile& now,
                   const SettingTests& tests, std::vector<std::string>& notes) {
    // `restored` was parsed before the first edit and is not read again, so each rule judges the
    // value the file came with, whatever was reset before it.
    for (const Rule& rule : rules()) {
        std::optional<std::string> value = restored.raw(rule.section, rule.key);
        // An empty value reads as the default, as it does in a saved file.
        if (!value || util::trim(*value).empty()) continue;
        std::optional<std::string> present = now.raw(rule.section, rule.key);
        std::string problem;
        try {
            // The returned text is dropped: a value that passes stays in the file as it was
            // written, even where a save would have stored a tidier form.
            rule.check(Json(*value), tests, present);
            continue;
        } catch (const ValidationError& e) {
            problem = e.what();
        }
        // For example, a restored [tally] port of 70000 is above 65535 and fails; with 9005 in
        // this PC's file, 9005 is written back and the note names both. When this PC has no such
        // key an empty value is written, which reads as the default.
        config::update_ini(path, rule.section, {{rule.key, present.value_or("")}});
        notes.push_back("config.ini [" + std::string(rule.section) + "] " + rule.key + " = " + util::trim(*value) +
                        " was not restored (" + problem + "); it stays " +
                        (present && !util::trim(*present).empty() ? util::trim(*present) : std::string("at its default")));
    }
}

// Each secret of config.ini: where it goes, as far as a setting decides it.
struct Secret {
    const char* section;
    const char* key;
    const char* what;  // as the answer names it
    config::Setting<std::string> config::Config::*raw;
    // When false, the secret counts as being in the same place whatever the restored file says, so
    // it is never emptied for a change of account.
    bool by_mail_account;  // the e-mail password; the others go where no setting can move them
};

// The same three secrets stand in kSecrets of appsettings.cpp, which drives their encryption at
// start-up. A new secret needs a row in both tables.
const Secret kRestoredSecrets[] = {
    {"daily_report", "smtp_password", "email password", &config::Config::smtp_password_raw, true},
    {"ai", "api_key", "AI API key", &config::Config::api_key_raw, false},
    {"json_post", "token", "inbox token", &config::Config::json_token_raw, false},
};

// A secret stays only where it was saved for: the restored file's own or,
// when it has none, this PC's stored one, as long as the place is the same;
// for another place both are emptied, to be typed again.
void keep_secrets_in_place(const std::filesystem::path& path, const config::Config& present,
                           std::vector<std::string>& notes) {
    // Read afresh from disk because reset_failing may have just changed the mail server, port or
    // user; the account compared must be the one the file ends up with.
    config::IniFile restored = config::IniFile::read(path);
    MailAccount to = account_in(restored);
    for (const Secret& s : kRestoredSecrets) {
        std::string own = util::trim(restored.raw(s.section, s.key).value_or(""));
        // The stored form of this PC's secret, not the clear one: if it is protected, it goes into
        // the restored file still protected.
        std::string kept = (present.*s.raw).get();
        bool same_place = !s.by_mail_account || place_text(to) == place_text(mail_account(present));
        if (same_place) {
            // The restored file's own secret wins; this PC's is copied in only when the file has
            // none, so restoring a backup without a password does not lose the one in use.
            if (own.empty() && !kept.empty()) config::update_ini(path, s.section, {{s.key, kept}});
            continue;
        }
        // With no secret on either side nothing is lost, so the user is not asked to type one
        // again.
        if (own.empty() && kept.empty()) continue;
        // When only this PC had the secret there is nothing to take out of the file. It is simply
        // not carried over, and the note below still tells the user to type it again.
        if (!own.empty()) config::update_ini(path, s.section, {{s.key, std::nullopt}});
        notes.push_back(std::string("The ") + s.what + " was not restored: the restored settings send mail as " +
                        place_text(to) + ", not as " + place_text(mail_account(present)) +
                        " where it was saved - please type the " + s.what + " again on the Settings page");
    }
}

}  // namespace

// A sign with nothing after it and an empty text both give none. " +587 " gives 587, and "587.0"
// gives none, because the dot is not a digit.
std::optional<long long> detail::whole_number(const std::string& text, bool minus) {
    std::string t = util::trim(text);
    size_t sign = (!t.empty() && (t[0] == '+' || (minus && t[0] == '-'))) ? 1 : 0;
    // Fifteen digits always fit a long long, so the limit keeps std::stoll below from throwing
    // out_of_range on a long run of digits.
    if (sign >= t.size() || t.size() - sign > 15) return std::nullopt;
    if (!std::all_of(t.begin() + static_cast<long>(sign), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(t);
}

std::string checked_setting(std::string_view section, std::string_view key, const Json& value, const SettingTests& tests,
                            const std::optional<std::string>& present) {
    // Section and key must match exactly, case included. Only ValidationError is a verdict on the
    // value; it passes to the caller with the rule's own message.
    for (const Rule& rule : rules())
        if (section == rule.section && key == rule.key) return rule.check(value, tests, present);
    // No rule means no check, but the value still becomes text: null, false and 0 are stored as
    // "".
    return detail::text_form(value);
}

bool inside_data_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    // weakly_canonical resolves the part of a path that exists and keeps the rest, so a backup
    // folder that has not been created yet can still be judged.
    std::error_code ec;
    // Through links and "..", as the folder would be written.
    const fs::path data = fs::weakly_canonical(config::data_dir(), ec);
    if (ec) return false;
    const fs::path dir = fs::weakly_canonical(fs::absolute(util::path_from_text(folder), ec), ec);
    if (ec) return false;
    // Compares whole path components, not characters: with /srv/data as the data folder,
    // /srv/data/old is inside it but /srv/data2 is not. A data path written with a trailing slash
    // ends in an empty component, which has no partner in the other path; a mismatch there still
    // means inside.
    auto d = data.begin(), f = dir.begin();
    for (; d != data.end(); ++d, ++f)
        if (f == dir.end() || *f != *d) return d->empty() && std::next(d) == data.end();
    // Every component of the data folder was matched, so `folder` is that folder or lies deeper.
    return true;
}

// The text is split at commas and empty pieces are dropped, so "D:/a, ,E:/b" gives two folders. An
// empty text is valid and gives empty results. The checks that can refuse a folder outright run
// over the whole list before any folder is tested for writing.
BackupFolders checked_backup_folders(const std::string& text, const std::function<bool(const std::string&)>& writable) {
    BackupFolders out;
    std::vector<std::string> folders;
    for (const auto& piece : util::split(text, ","))
        if (std::string f = util::trim(piece); !f.empty()) folders.push_back(f);
    // The data folder is the program's own: a restore replaces what is in it
    // and the start clears a restore's staging folder there, archives and all.
    for (const auto& f : folders)
        if (f.find('\0') != std::string::npos) throw ValidationError("A backup folder name cannot hold a NUL character");
    // One folder inside the data folder refuses the whole text, even when the others are fine.
    for (const auto& f : folders)
        if (inside_data_folder(f))
            throw ValidationError(f + " is inside Kivo AI's data folder, which a restore replaces - choose a folder outside " +
                                  util::path_text(config::data_dir()));
    out.joined = util::join(folders, ", ");
    // Without a `writable` test every folder counts as bad, so any non-empty list then ends in the
    // error below.
    for (const auto& f : folders) (writable && writable(f) ? out.good : out.bad).push_back(f);
    if (!folders.empty() && out.good.empty())
        throw ValidationError("Cannot write to " + util::join(out.bad, ", ") + " - check the folder / drive");
    return out;
}

MailAccount mail_account(const config::Config& cfg) {
    return MailAccount{cfg.smtp_user.get(), cfg.smtp_host.get(), cfg.smtp_port.get()};
}

// Looks at the clear password of the running configuration, so it is false when none is loaded,
// even for the same account.
bool mail_password_may_stay(const config::Config& cfg, const MailAccount& to) {
    return !cfg.smtp_password.get().empty() && place_text(mail_account(cfg)) == place_text(to);
}

// `path` is edited in place and must still be a separate file from this PC's config.ini, which is
// read below as the source of the values to fall back to. True means the file can be used, not
// that it was left unchanged: what was changed is in `notes`.
bool check_settings_file(const std::filesystem::path& path, const config::Config& present, const SettingTests& tests,
                         std::vector<std::string>& notes) {
    auto bytes = config::detail::read_text_file(path);
    if (!bytes || !util::valid_utf8(*bytes)) {
        notes.push_back("config.ini was left out: it is not UTF-8 text");
        return false;
    }
    config::IniFile restored;
    try {
        // Parsed from the bytes already checked and before any edit, so a file that is refused is
        // left exactly as it came.
        restored = config::IniFile::parse(*bytes);
    } catch (const std::exception& e) {
        notes.push_back(std::string("config.ini was left out: ") + e.what());
        return false;
    }
    // The rules run first: they may put this PC's mail server or port back, and the secrets step
    // then compares accounts by those corrected values. The other way round, a password could be
    // emptied for a server that is about to be reset.
    reset_failing(path, restored, config::IniFile::read(present.path), tests, notes);
    keep_secrets_in_place(path, present, notes);
    return true;
}

}  // namespace zandrel::appsettings
