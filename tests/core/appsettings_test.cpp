#include <gtest/gtest.h>

#include <cstdlib>

#include "core/appsettings.hpp"
#include "core/secret.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "core_fixture.hpp"

namespace zandrel::testing {
namespace {

class Unavailable : public platform::DataProtection {
public:
    bool available() const override { return false; }
    std::string protect(std::string_view) override { throw std::runtime_error("no"); }
    std::string unprotect(std::string_view) override { throw std::runtime_error("no"); }
};

const std::string kClearFile =
    "; my settings\n[tally]\nhost = h\n\n[ai]\napi_key = sk-ant-secret\nmodel = m\n\n"
    "[daily_report]\nsmtp_user = me\nsmtp_password = mail;pw\nsmtp_password = mail;pw\n\n"
    "[json_post]\ntoken = inbox-token\n";

TEST_F(CoreTest, MigrateProtectsEverySecretAndLeavesNoClearCopy) {
    config::Config cfg = load(kClearFile);
    std::vector<std::string> log;
    EXPECT_TRUE(appsettings::migrate_secrets(cfg, [&](const std::string& l) { log.push_back(l); }));
    EXPECT_EQ(log, (std::vector<std::string>{"[settings] email password in config.ini is now encrypted",
                                             "[settings] AI API key in config.ini is now encrypted",
                                             "[settings] inbox token in config.ini is now encrypted"}));
    for (const char* file : {"config.ini", "config.ini.bak"}) {
        SCOPED_TRACE(file);
        std::string text = dir.read(file);
        for (const char* clear : {"sk-ant-secret", "mail;pw", "inbox-token"}) EXPECT_EQ(text.find(clear), std::string::npos) << clear;
    }
    // Everything else keeps its place; the live clear values stay.
    std::string text = dir.read("config.ini");
    EXPECT_EQ(text.rfind("; my settings\n[tally]\nhost = h\n\n[ai]\napi_key = dpapi:", 0), 0u);
    EXPECT_TRUE(secret::is_protected(cfg.smtp_password_raw.get()));
    EXPECT_TRUE(secret::is_protected(cfg.api_key_raw.get()));
    EXPECT_TRUE(secret::is_protected(cfg.json_token_raw.get()));
    EXPECT_EQ(cfg.smtp_password.get(), "mail;pw");
    // The next start reads the same texts and has nothing more to do.
    config::Config again = load_existing();
    EXPECT_EQ(again.smtp_password.get(), "mail;pw");
    EXPECT_EQ(again.api_key.get(), "sk-ant-secret");
    EXPECT_EQ(again.json_token.get(), "inbox-token");
    EXPECT_EQ(again.smtp_password_error.get(), "");
    log.clear();
    std::string before = dir.read("config.ini");
    EXPECT_FALSE(appsettings::migrate_secrets(again, [&](const std::string& l) { log.push_back(l); }));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(dir.read("config.ini"), before);
}

TEST_F(CoreTest, MigrateRewritesEveryFormOfASecretLineTheReaderTakes) {
    const std::string prot = secret::protect("sk-ant-clear");
    ASSERT_TRUE(secret::is_protected(prot));
    struct Case {
        std::string file;
        std::string bak;  // config.ini.bak before the start ("" for none)
    } cases[] = {
        {"[ai]\napi_key: sk-ant-clear\n", ""},
        {"[ai]\napi_key:sk-ant-clear\nmodel = m\n", ""},
        {"[ai]\nAPI_KEY = sk-ant-clear\n", ""},
        {"[AI]\nApi_Key : sk-ant-clear\n", ""},
        {"[ai] ; mine\napi_key: sk-ant-clear\n", ""},
        {"[ai]\napi_key = old-clear\n[tally]\nhost = h\n[Ai]\napi_key: sk-ant-clear\n", ""},
        {"[ai]\napi_key: old-clear\napi_key = sk-ant-clear\n", ""},
        // Left so by a start that added the protected line below the clear one.
        {"[ai]\napi_key: old-clear\napi_key = " + prot + "\n", "[ai]\napi_key: sk-ant-clear\n"},
        {"[ai]\napi_key = " + prot + "\n", "[ai]\napi_key: old-clear\napi_key = " + prot + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove(dir / "config.ini.bak");
        if (!c.bak.empty()) dir.write("config.ini.bak", c.bak);
        config::Config cfg = load(c.file);
        ASSERT_EQ(cfg.api_key.get(), "sk-ant-clear");
        appsettings::migrate_secrets(cfg, [](const std::string&) {});
        for (const char* file : {"config.ini", "config.ini.bak"}) {
            if (!std::filesystem::exists(dir / file)) continue;
            std::string text = dir.read(file);
            EXPECT_EQ(text.find("clear"), std::string::npos) << file << ": " << text;
        }
        std::string text = dir.read("config.ini");
        EXPECT_EQ(util::lower(text).find("api_key"), util::lower(text).rfind("api_key")) << text;
        EXPECT_EQ(load_existing().api_key.get(), "sk-ant-clear");
    }
    // The other secrets are found in the same forms.
    config::Config cfg = load("[Daily_Report]\nSMTP_PASSWORD: mail-clear\n[json_post]\nToken:inbox-clear\n");
    appsettings::migrate_secrets(cfg, [](const std::string&) {});
    for (const char* file : {"config.ini", "config.ini.bak"}) {
        std::string text = dir.read(file);
        EXPECT_EQ(text.find("clear"), std::string::npos) << file << ": " << text;
    }
    config::Config again = load_existing();
    EXPECT_EQ(again.smtp_password.get(), "mail-clear");
    EXPECT_EQ(again.json_token.get(), "inbox-clear");
}

// Where the reader takes a secret from, for each secret of config.ini: the
// file, with SECTION and KEY standing for the secret's section and key and
// "sk-clear" for its clear text.
struct SecretForm {
    const char* what;
    std::string file;
    std::string value;  // what the reader takes
};
const std::vector<SecretForm> kSecretForms = {
    {"[DEFAULT] serves the section", "[DEFAULT]\nKEY = sk-clear\n[SECTION]\nx = 1\n", "sk-clear"},
    {"[DEFAULT] in capitals of the key, colon", "[DEFAULT]\nKEY: sk-clear\n[tally]\nhost = h\n[SECTION]\n", "sk-clear"},
    {"[DEFAULT] below the section's own", "[SECTION]\nKEY = sk-own\n[DEFAULT]\nKEY = sk-clear\n", "sk-own"},
    {"[DEFAULT] before the section is written", "[DEFAULT]\nKEY = sk-clear\n", ""},
    {"a reference in the section", "[SECTION]\nk = sk-clear\nKEY = %(k)s\n", "sk-clear"},
    {"a reference into [DEFAULT]", "[DEFAULT]\nk = sk-clear\n[SECTION]\nKEY = x-%(k)s\n", "x-sk-clear"},
    {"a chain of references", "[SECTION]\nj = sk-clear\n  more\nk = %(j)s\nKEY = %(k)s%%\n", "sk-clear\nmore%"},
    {"[DEFAULT] secret made of references", "[DEFAULT]\nk = sk-clear\nKEY = %(k)s\n[SECTION]\n", "sk-clear"},
    {"below a line indented as a heading", "[SECTION]\nx = 1\n  [other]\nKEY = sk-clear\n", "sk-clear"},
    {"below the indented heading, an earlier copy above",
     "[SECTION]\nKEY = sk-clear-old\n  [other]\nKEY = sk-clear\n", "sk-clear"},
    {"an indented secret line", "[SECTION]\n  KEY = sk-clear\n  x = 1\n", "sk-clear"},
};

std::string secret_form(std::string text, const config::SecretSetting& s) {
    text = util::replace_all(text, "SECTION", s.section);
    std::string spelled = s.key;  // as a hand would write it
    spelled[0] = static_cast<char>(spelled[0] - 'a' + 'A');
    return util::replace_all(text, "KEY", spelled);
}

std::string clear_value(const config::Config& cfg, const std::string& key) {
    if (key == "smtp_password") return cfg.smtp_password.get();
    if (key == "api_key") return cfg.api_key.get();
    return cfg.json_token.get();
}

TEST_F(CoreTest, MigrateProtectsEveryLineTheReaderTakesASecretFrom) {
    ::unsetenv("ANTHROPIC_API_KEY");
    for (const config::SecretSetting& s : config::secret_settings()) {
        for (const SecretForm& form : kSecretForms) {
            std::string file = secret_form(form.file, s);
            SCOPED_TRACE(std::string(s.key) + ", " + form.what + ":\n" + file);
            std::filesystem::remove(dir / "config.ini.bak");
            config::Config cfg = load(file);
            ASSERT_EQ(clear_value(cfg, s.key), form.value);
            appsettings::migrate_secrets(cfg, [](const std::string&) {});
            for (const char* name : {"config.ini", "config.ini.bak"}) {
                if (!std::filesystem::exists(dir / name)) continue;
                std::string text = dir.read(name);
                EXPECT_EQ(text.find("sk-"), std::string::npos) << name << ":\n" << text;
                EXPECT_EQ(text.find("more"), std::string::npos) << name << ":\n" << text;
            }
            // The next start takes the same secret, from its protected form.
            config::Config again = load_existing();
            EXPECT_EQ(clear_value(again, s.key), form.value) << dir.read("config.ini");
            EXPECT_TRUE(lines.empty()) << util::join(lines, "\n");
        }
    }
}

TEST_F(CoreTest, MigrateDoesNothingWhenThereIsNothingToDo) {
    std::vector<std::string> log;
    auto logger = [&](const std::string& l) { log.push_back(l); };
    {
        config::Config cfg(dir / "config.ini", logger);  // no file: defaults
        cfg.smtp_password_raw = "pw";
        EXPECT_FALSE(appsettings::migrate_secrets(cfg, logger));
        EXPECT_FALSE(std::filesystem::exists(dir / "config.ini"));
    }
    {
        config::Config cfg = load("[tally]\nhost = h\n");
        EXPECT_FALSE(appsettings::migrate_secrets(cfg, logger));
        EXPECT_EQ(dir.read("config.ini"), "[tally]\nhost = h\n");
    }
    {
        config::Config cfg = load("[daily_report]\nsmtp_password = pw\n");
        platform::set_data_protection(std::make_shared<Unavailable>());
        EXPECT_FALSE(appsettings::migrate_secrets(cfg, logger));
        EXPECT_EQ(dir.read("config.ini"), "[daily_report]\nsmtp_password = pw\n");
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(CoreTest, MigrateLogsAFailedWriteAndKeepsTheClearPassword) {
    config::Config cfg = load("[daily_report]\nsmtp_password = pw\n");
    std::filesystem::create_directory(dir / "config.ini.tmp");  // nothing can be written
    std::vector<std::string> log;
    EXPECT_FALSE(appsettings::migrate_secrets(cfg, [&](const std::string& l) { log.push_back(l); }));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("[settings] could not encrypt the email password: ", 0), 0u);
    EXPECT_EQ(cfg.smtp_password_raw.get(), "pw");
    EXPECT_EQ(dir.read("config.ini"), "[daily_report]\nsmtp_password = pw\n");
}


// A restored config.ini is held to the rules of the saves: the AI's proxy
// only as this PC has it, and an empty value read as the default, not
// checked and reset.
TEST_F(CoreTest, RestoredSettingsKeepTheProxyOfThisPcAndTheirEmptyValues) {
    const std::string relay = "https://relay.example/kivo";
    config::Config present = load("[ai]\nproxy_url = " + relay + "\n[tally]\nport = 9100\n");
    const appsettings::SettingTests tests;
    EXPECT_EQ(appsettings::checked_setting("ai", "proxy_url", " " + relay + " ", tests, relay), relay);
    try {
        appsettings::checked_setting("ai", "proxy_url", "https://other.example/kivo", tests, relay);
        ADD_FAILURE() << "another proxy accepted";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "the AI's proxy is set on this PC only");
    }
    struct Case {
        std::string file;
        std::string proxy;  // [ai] proxy_url after the check
        size_t notes;
    } cases[] = {
        {"[ai]\nproxy_url = https://other.example/kivo\n", relay, 1},
        {"[DEFAULT]\nproxy_url = https://other.example/kivo\n[ai]\nmodel = m\n", relay, 1},
        {"[ai]\nproxy_url = " + relay + "\n", relay, 0},
        {"[ai]\nproxy_url =\n[tally]\nport =\n[sync]\ninterval_minutes = \n[daily_report]\ntime =\n", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        dir.write("restored.ini", c.file);
        std::vector<std::string> notes;
        EXPECT_TRUE(appsettings::check_settings_file(dir / "restored.ini", present, tests, notes));
        config::IniFile after = config::IniFile::read(dir / "restored.ini");
        EXPECT_EQ(after.raw("ai", "proxy_url").value_or(""), c.proxy);
        ASSERT_EQ(notes.size(), c.notes) << util::join(notes, "\n");
        if (c.notes) {
            EXPECT_NE(notes[0].find("[ai] proxy_url = https://other.example/kivo"), std::string::npos) << notes[0];
        } else {
            EXPECT_EQ(dir.read("restored.ini"), c.file);
        }
    }
}

TEST(SettingsFieldChecks, WholeNumbersWithinBounds) {
    const std::string label = "Sync every (minutes)";
    struct Case {
        Json value;
        std::string expected;  // the number, or the error
    };
    const std::string nan = label + " must be a number";
    const std::string range = label + " must be between 0 and 240";
    const std::vector<Case> cases = {
        {"0", "0"},          {"2", "2"},        {240, "240"},     {" 15 ", "15"},  {"10.9", "10"},
        {"-0.5", "0"},       {10.9, "10"},      {"1e2", "100"},   {".5", "0"},     {"+7", "7"},
        {"241", range},      {-1, range},       {"1e300", range}, {"abc", nan},    {"", nan},
        {nullptr, nan},      {"inf", nan},      {"nan", nan},     {true, nan},     {Json::array(), nan},
        {"1 2", nan},        {"0x10", nan},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = std::to_string(appsettings::detail::int_value(c.value, label, 0, 240));
        } catch (const ValidationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.value.dump();
    }
}

TEST(SettingsFieldChecks, TimesAndSwitches) {
    const std::string bad = "Time must be a time like 09:00";
    const std::vector<std::pair<Json, std::string>> times = {
        {"9:05", "09:05"}, {" 7:30 ", "07:30"}, {"23:59", "23:59"}, {"00:00", "00:00"}, {"24:00", bad},
        {"12:60", bad},    {"9:5", bad},        {"09:00:00", bad},  {nullptr, bad},     {"", bad},
        {false, bad},      {930, bad},          {"9 :05", bad},     {"१०:३०", bad},
    };
    for (const auto& [value, expected] : times) {
        std::string got;
        try {
            got = appsettings::detail::hhmm(value, "Time");
        } catch (const ValidationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, expected) << value.dump();
    }
    const std::vector<std::pair<Json, std::string>> switches = {
        {true, "yes"}, {"On", "yes"}, {" YES ", "yes"}, {"1", "yes"}, {1, "yes"},   {"true", "yes"},
        {false, "no"}, {"haan", "no"}, {nullptr, "no"}, {"0", "no"},  {"off", "no"}, {2, "no"},
    };
    for (const auto& [value, expected] : switches) EXPECT_EQ(appsettings::detail::yes(value), expected) << value.dump();
}

}  // namespace
}  // namespace zandrel::testing
