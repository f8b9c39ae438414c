// The Settings screen over a running App: saving each section, the model and
// Tally's live state, the "Data from" choices, removing a company and adding
// it back, the Tally address test, and the screen's routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/secret.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "maintenance/backup.hpp"
#include "mobile/phone_entries.hpp"
#include "platform/data_protection.hpp"
#include "receivables/mail.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "store/db.hpp"
#include "store/syncstart.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http.hpp"
#include "support/smtp_server.hpp"
#include "support/tempdir.hpp"
#include "sync/syncer.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"
#include "util/zip.hpp"
#include "web/app.hpp"
#include "web/app_settings.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

using namespace zandrel;
namespace zt = zandrel::testing;

namespace {

// Runs the settings functions of a real App against a simulated Tally, then checks the reply, the
// running configuration and the stored files together. Tests other than the plain year calculation
// build an Env, which writes the text below into a temporary folder, fills in the simulator's port
// and starts an App on it. Calls then go through appsettings, companies or the App itself, and
// config.ini is read back as bytes. The base folder, data folder and data protection are set for
// the whole process, so two Envs must not be alive together.
const std::string kIni =
    "; Kivo AI settings\r\n[tally]\r\nhost = 127.0.0.1\r\nport = PORT\r\n\r\n"
    "[sync]\r\n# how often\r\ninterval_minutes = 10\r\n\r\n"
    "[daily_report]\r\nenabled = yes\r\ntime = 09:00 ; morning\r\nsmtp_password = clear-pw\r\n";

// Owns what one test needs. Members are built in the order written: the folder and simulator exist
// before the configuration, and the configuration before the App that works on it. The App's log
// callback writes to mu and lines, which are declared after app and would by default be destroyed
// before it.
struct Env {
    zt::TempDir dir;
    fakes::TallySimulator sim;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<web::App> app;
    std::mutex mu;
    std::vector<std::string> lines;

    // The order matters: base folder and key protection first, then config.ini on disk, then the
    // Config that reads it, and the App last. The seed fixes the demo books, so each run sees the
    // same two companies.
    Env() : sim(fakes::make_demo_books({.seed = 3, .vouchers = 120, .companies = 2, .first_year = 2023, .years = 1})) {
        config::set_base_dir(dir.path());
        platform::set_data_protection(platform::make_file_key_protection(dir.path() / "keys"));
        std::string ini = kIni;
        // The search is case-sensitive, so it passes over the key "port" and replaces the four
        // letters of the value PORT.
        ini.replace(ini.find("PORT"), 4, std::to_string(sim.port()));
        dir.write("config.ini", ini);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        store::set_data_dir(config::data_dir());
        app = std::make_unique<web::App>(*cfg, [this](const std::string& l) {
            std::lock_guard g(mu);
            lines.push_back(l);
        });
        // Keeps the wait short when the simulator is silent, since live() has to give up before it
        // can report Tally as busy.
        app->live_timeout = 1;
    }
    // The App goes first, by hand, while mu, lines and the configuration still exist for its log
    // callback and any work it is ending. Only then are the process-wide protection and base
    // folder cleared, so the next test does not inherit a deleted folder.
    ~Env() {
        app.reset();
        platform::set_data_protection(nullptr);
        config::set_base_dir({});
    }
    std::string company(int i) const { return fakes::demo_company_name(i); }
    std::string ini() const { return dir.read("config.ini"); }
    // Gives the text of the exception that f throws, or an empty string when it throws nothing. It
    // accepts any std::exception, so callers must compare the message to know which refusal they
    // got.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// A data protection that claims to work and then fails at use. This reaches the path where
// encrypting itself goes wrong, which differs from a system that offers no protection.
class ProtectionFails : public platform::DataProtection {
public:
    // Must stay true: with false, a caller that asks first might never reach the throwing calls.
    bool available() const override { return true; }
    std::string protect(std::string_view) override { throw std::runtime_error("CryptProtectData failed (5)"); }
    std::string unprotect(std::string_view) override { throw std::runtime_error("CryptUnprotectData failed (5)"); }
};

}  // namespace

// One Env serves the whole table, so the cases run in order and each accepted save builds on the
// ones before. The exact file compared at the end is the sum of them; moving or adding an accepted
// case changes it.
TEST(SettingsSave, EachSectionChecksThenWritesItsKeysInPlace) {
    Env env;
    struct Case {
        const char* section;
        Json values;
        std::string result;  // the message, or the error
    };
    // Numbers may come as text with blanks around them: " 15 " saves as 15. fast_sync takes any
    // letter case, but " auto" with its leading blank is refused. 119 seconds is reported as 1 min
    // because the minutes are rounded down. The path data/../data2 passes although it runs through
    // the data folder, so the check looks at where a path leads; the folder is still stored as
    // typed. "haan" does not count as yes, so open_browser becomes no.
    const std::vector<Case> cases = {
        {"sync", {{"interval_minutes", 1}, {"full_sync_hours", 24}}, "Sync every must be 0 (off) or at least 2 minutes"},
        {"sync", {{"interval_minutes", "241"}, {"full_sync_hours", 24}}, "Sync every (minutes) must be between 0 and 240"},
        {"sync", {{"interval_minutes", 5}, {"full_sync_hours", 0}}, "Full check every (hours) must be between 1 and 168"},
        {"sync", {{"interval_minutes", 5}, {"full_sync_hours", 2}, {"fast_sync", " auto"}}, "Fast read must be auto or off"},
        {"sync", nullptr, "Sync every (minutes) must be a number"},
        {"sync", {{"interval_minutes", " 15 "}, {"full_sync_hours", "12"}, {"fast_sync", "OFF"}},
         "Saved \u2713 Tally sync every 15 minutes"},
        {"sync", {{"interval_minutes", 0}, {"full_sync_hours", 12}}, "Saved \u2713 Auto sync is OFF"},
        {"daily", {{"time", "24:00"}}, "Time must be a time like 09:00"},
        {"daily", {{"time", "9:05"}, {"owner_whatsapp", "12345"}}, "Owner WhatsApp must be a 10-digit mobile number"},
        {"daily", {{"time", "7:30"}, {"owner_whatsapp", "a ;b"}, {"enabled", true}},
         "Owner WhatsApp must be a 10-digit mobile number"},
        {"daily", {{"time", " 9:05 "}, {"owner_whatsapp", " 98765 43210 "}, {"enabled", "On"}, {"open_browser", "haan"}},
         "Saved \u2713 Daily MIS every day at 09:05"},
        {"kivoz", {{"snap_minutes", 15}, {"post_seconds", 19}}, "Approved entries to Tally (seconds) must be between 20 and 600"},
        {"kivoz", {{"snap_minutes", 4}, {"post_seconds", 45}}, "Phone offline copy (minutes) must be between 5 and 240"},
        {"kivoz", {{"snap_minutes", 10}, {"post_seconds", 45}}, "Saved \u2713 Phone copy every 10 min, entries checked every 45 seconds"},
        {"kivoz", {{"snap_minutes", 10}, {"post_seconds", 119}}, "Saved \u2713 Phone copy every 10 min, entries checked every 1 min"},
        {"backup", {{"folder", ""}, {"keep_days", 2}}, "Keep backups (days) must be between 3 and 365"},
        {"backup", {{"folder", (env.dir / "ro").string()}, {"keep_days", 30}},
         "Cannot write to " + (env.dir / "ro").string() + " - check the folder / drive"},
        {"backup", {{"folder", (env.dir / "data" / ".." / "data2").string()}, {"keep_days", "30"}},
         "Saved \u2713 Backups go to " + (env.dir / "data" / ".." / "data2").string()},
        {"backup", {{"folder", " " + (env.dir / "b1").string() + " ,, " + (env.dir / "b2").string() + " "}, {"keep_days", "30"}},
         "Saved \u2713 Backups go to " + (env.dir / "b1").string() + ", " + (env.dir / "b2").string()},
        // The data folder is the program's own: a restore replaces what is
        // there and the start clears a restore's staging folder.
        {"backup", {{"folder", (env.dir / "data" / ".restoring").string()}, {"keep_days", 30}},
         (env.dir / "data" / ".restoring").string() + " is inside Kivo AI's data folder, which a restore replaces - "
         "choose a folder outside " + (env.dir / "data").string()},
        {"backup", {{"folder", (env.dir / "b1").string() + ", " + (env.dir / "data").string()}, {"keep_days", 30}},
         (env.dir / "data").string() + " is inside Kivo AI's data folder, which a restore replaces - "
         "choose a folder outside " + (env.dir / "data").string()},
        {"backup", {{"folder", (env.dir / "b1").string() + std::string("\0x", 2)}, {"keep_days", 30}},
         "A backup folder name cannot hold a NUL character"},
        {"tally", {}, "Unknown settings section 'tally'"},
        {"", {}, "Unknown settings section ''"},
        {"years", {{"company", " "}}, "Choose the company"},
        {"years", {{"company", "Alpha"}, {"from", "01/04/2023"}}, "Choose a proper date"},
        {"years", {{"company", "Alpha"}, {"from", "2999-04-01"}}, "The date cannot be after today"},
    };
    // A folder that cannot be made: a file stands where it would go.
    env.dir.write("ro", "a file, not a folder");
    for (const auto& c : cases) {
        // Taken afresh for each case, because earlier accepted cases have already changed the
        // file.
        std::string before = env.ini();
        std::string got;
        try {
            // Success and refusal land in the same string, so one comparison covers both. Only
            // ValidationError counts as a refusal; another exception type fails the test.
            got = appsettings::save(*env.app, c.section, c.values)["message"].get<std::string>();
        } catch (const ValidationError& e) {
            got = e.what();
            EXPECT_EQ(env.ini(), before) << c.section << " " << c.values.dump();  // a refusal stores nothing
        }
        EXPECT_EQ(got, c.result) << c.section << " " << c.values.dump();
    }
    // The bytes after the saves: comments and order kept, CR LF, values in
    // their written forms; a section not in the file is appended.
    std::string expected =
        "; Kivo AI settings\r\n[tally]\r\nhost = 127.0.0.1\r\nport = " + std::to_string(env.sim.port()) + "\r\n\r\n"
        "[sync]\r\n# how often\r\ninterval_minutes = 0\r\nfull_sync_hours = 12\r\nfast_sync = off\r\n\r\n"
        "[daily_report]\r\nenabled = yes\r\ntime = 09:05\r\nsmtp_password = clear-pw\r\nopen_browser = no\r\n"
        "owner_whatsapp = 98765 43210\r\n\r\n"
        "[backup]\r\nfolder = " + (env.dir / "b1").string() + ", " + (env.dir / "b2").string() + "\r\nkeep_days = 30\r\n";
    // fast_sync is still off here although the last sync save did not name it, and the blank
    // inside "98765 43210" survives while those around it are gone. Comparing the whole text also
    // shows that smtp_password, which no case touched, was left as it was.
    EXPECT_EQ(env.ini(), expected);
    // The running settings follow at once; the phone timings live in their own file.
    EXPECT_EQ(env.cfg->sync_interval.get(), 0);
    // The file and the running value must agree: the form sent "OFF" and both hold the lower-case
    // form.
    EXPECT_EQ(env.cfg->fast_sync.get(), "off");
    EXPECT_EQ(env.cfg->daily_time.get(), "09:05");
    EXPECT_FALSE(env.cfg->daily_open_browser.get());
    EXPECT_EQ(env.cfg->backup_keep_days.get(), 30);
    EXPECT_EQ(mobile::settings()["post_seconds"], 119);
    // A fresh start reads what was saved.
    config::Config again(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(again.owner_whatsapp.get(), "98765 43210");
    EXPECT_EQ(again.full_sync_hours.get(), 12);
}

// A save keeps the line ends the file was typed with; a file the program
// writes fresh on this system ends its lines as the system's text files do.
TEST(SettingsSave, KeepsTheLineEndsOfTheFile) {
    Env env;
    const Json values = {{"interval_minutes", 15}, {"full_sync_hours", 12}, {"fast_sync", "off"}};
    const std::string saved = "interval_minutes = 15\nfull_sync_hours = 12\nfast_sync = off";
    struct Case {
        const char* what;
        std::optional<std::string> before;  // nullopt: no file
        std::string after;
    } cases[] = {
        {"LF", "; mine\n[sync]\ninterval_minutes = 10\n\n[ai]\nmodel = m\n",
         "; mine\n[sync]\n" + saved + "\n\n[ai]\nmodel = m\n"},
        {"CR LF", "; mine\r\n[sync]\r\ninterval_minutes = 10\r\n\r\n[ai]\r\nmodel = m\r\n",
         "; mine\r\n[sync]\r\n" + util::replace_all(saved, "\n", "\r\n") + "\r\n\r\n[ai]\r\nmodel = m\r\n"},
        {"mixed", "; mine\r\n[sync]\ninterval_minutes = 10\r\n[ai]\nmodel = m\n",
         "; mine\r\n[sync]\ninterval_minutes = 15\r\nfull_sync_hours = 12\r\nfast_sync = off\r\n[ai]\nmodel = m\n"},
        {"with a mark", "\xEF\xBB\xBF[sync]\ninterval_minutes = 10\n", "[sync]\n" + saved + "\n"},
        {"no final line break", "[ai]\nmodel = m", "[ai]\nmodel = m\n\n[sync]\n" + saved + "\n"},
        {"no file", std::nullopt, "\n[sync]\n" + saved + "\n"},
    };
    // In the mixed case the changed line keeps its own CR LF and the two new keys after it end the
    // same way, while the LF lines stay LF. A byte order mark is dropped on saving. A last line
    // without a break gets one, then a blank line, before the new section.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is swapped behind the back of the running Config. The expected text holds the
        // new comments and [ai] section, so a save has to work from the file on disk and not from
        // what was read at the start.
        std::filesystem::remove(env.dir / "config.ini");
        if (c.before) env.dir.write("config.ini", *c.before);
        appsettings::save(*env.app, "sync", values);
        EXPECT_EQ(env.ini(), c.after);
    }
}

// Uses 2 minutes and 1 hour, the smallest values accepted for a sync that is on, and leaves
// fast_sync out of the form.
TEST(SettingsSave, SyncWithoutFastReadKeepsTheCurrentOne) {
    Env env;
    env.cfg->fast_sync = "off";
    appsettings::save(*env.app, "sync", {{"interval_minutes", 2}, {"full_sync_hours", 1}});
    EXPECT_EQ(env.cfg->fast_sync.get(), "off");
    // The starting config.ini has no fast_sync line, so the save writes the current value out even
    // when the form did not send it.
    EXPECT_NE(env.ini().find("fast_sync = off\r\n"), std::string::npos);
}

// The company name is trimmed before it is used as the key, so " Alpha " and "Alpha" share one
// choice. An empty date is valid and removes the limit, which is why chosen() then returns an
// empty string.
TEST(SettingsSave, DataFromAnswersWithTheDateAndAsksForASync) {
    Env env;
    Json all = appsettings::save(*env.app, "years", {{"company", " Alpha "}, {"from", "2023-04-01"}});
    EXPECT_EQ(all["message"], "Saved \u2713 Alpha: data from 01-04-2023 \u2013 Tally data is being read again now (keep Tally open)");
    EXPECT_EQ(syncstart::chosen("Alpha"), "2023-04-01");
    Json none = appsettings::save(*env.app, "years", {{"company", "Alpha"}, {"from", ""}});
    EXPECT_EQ(none["message"], "Saved \u2713 Alpha: all years \u2013 Tally data is being read again now (keep Tally open)");
    EXPECT_EQ(syncstart::chosen("Alpha"), "");
}

TEST(SettingsModel, HoldsNoPasswordAndShowsHowItIsStored) {
    Env env;
    Json m = appsettings::get_all(*env.app);
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    // Compares the order as well as the names; the list is not alphabetical, so this relies on
    // Json keeping its keys in the order they were added.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "tally", "sync", "daily", "email", "years", "companies", "kivoz", "backup"}));
    // Null means not known yet: building the model does not ask Tally, and live() fills in the
    // answer later.
    EXPECT_EQ(m["tally"]["online"], nullptr);
    EXPECT_EQ(m["email"]["password_set"], true);
    // The password in the starting file is plain text, so it counts as set but not as encrypted.
    EXPECT_EQ(m["email"]["encrypted"], false);
    EXPECT_EQ(m["sync"]["last_sync"], "");
    EXPECT_EQ(m["sync"]["fast_sync"], "auto");
    // Searches the whole model as text, so the password is found under whichever key it might slip
    // into.
    EXPECT_EQ(m.dump().find("clear-pw"), std::string::npos);
    // Protected, the stored form is not shown either.
    env.cfg->smtp_password_raw = secret::protect("clear-pw");
    Json again = appsettings::get_all(*env.app);
    EXPECT_EQ(again["email"]["encrypted"], true);
    EXPECT_EQ(again.dump().find("dpapi:"), std::string::npos);
    // A value other than auto and off is shown as auto.
    env.cfg->fast_sync = "on";
    EXPECT_EQ(appsettings::get_all(*env.app)["sync"]["fast_sync"], "auto");
}

// Needs no Env, because today's date is passed in and the result depends on the arguments alone.
TEST(SettingsYears, FinancialYearOptions) {
    using D = util::Date;
    auto ymd = [](int y, unsigned m, unsigned d) { return D{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; };
    struct Case {
        std::string books;
        int month;
        D today;
        std::vector<std::string> labels;
    };
    // Years run from the current one back to the first that starts after the books do. With books
    // from 2021-04-01 the list stops at 2022-23, since 2021-22 holds the books start and choosing
    // it would leave nothing out. Books from 2021-02-10 began in 2020-21, so 2021-22 is offered.
    // On 31 March 2025 the year is still 2024-25. A year starting in January has a single number
    // as its label, and an unknown books start gives no choices.
    const std::vector<Case> cases = {
        {"2021-04-01", 4, ymd(2025, 6, 15), {"2025-26", "2024-25", "2023-24", "2022-23"}},
        {"2021-02-10", 4, ymd(2025, 6, 15), {"2025-26", "2024-25", "2023-24", "2022-23", "2021-22"}},
        {"2021-04-01", 4, ymd(2025, 3, 31), {"2024-25", "2023-24", "2022-23"}},
        {"2023-01-01", 1, ymd(2025, 6, 15), {"2025", "2024"}},
        {"", 4, ymd(2025, 6, 15), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> labels;
        for (const auto& [from, label] : syncstart::fy_options(c.books, c.month, c.today)) labels.push_back(label);
        EXPECT_EQ(labels, c.labels) << c.books << " " << c.month;
    }
}

// The list joins the configured companies with those Tally reported, then drops the removed ones.
// A configured company without a Tally record still gets a row, with empty dates and no years to
// choose.
TEST(SettingsYears, KnownCompaniesWithoutRemovedOnes) {
    Env env;
    env.cfg->companies = std::vector<std::string>{"Configured Co"};
    tally::TallyCompanyRecord live;
    live.name = "Live Co";
    live.books_from = "2022-07-01";
    live.starting_from = "2022-07-01";
    env.app->set_live_companies({{"Live Co", live}, {"Gone Co", live}});
    // The name is in lower case on purpose: "gone co" must also hide "Gone Co".
    env.dir.write("data/companies_removed.json", "[\"gone co\"]");
    Json ys = appsettings::years(*env.app);
    ASSERT_EQ(ys.size(), 2u);
    EXPECT_EQ(ys[0], (Json{{"company", "Configured Co"}, {"books_from", ""}, {"data_from", ""}, {"open_on", ""},
                          {"vouchers", ""}, {"chosen", ""}, {"years", Json::array()}}));
    EXPECT_EQ(ys[1]["company"], "Live Co");
    EXPECT_EQ(ys[1]["books_from"], "2022-07-01");
    // Years start in July, as Tally's record says; the year that holds the books start is not offered.
    ASSERT_FALSE(ys[1]["years"].empty());
    // The newest year comes first, so the last entry is the oldest on offer: books from 2022-07-01
    // make it the year that starts on 2023-07-01.
    EXPECT_EQ(ys[1]["years"].back(), (Json{{"from", "2023-07-01"}, {"label", "2023-24"}}));
}

// Two flags tell three states apart: answered is online and not busy, connected without an answer
// is online and busy, and refused is neither. The company list is null in the last two, so it
// cannot be mistaken for a Tally with no company open.
TEST(SettingsLive, AnsweredHangingOrClosed) {
    Env env;
    Json up = appsettings::live(*env.app);
    EXPECT_EQ(up["online"], true);
    EXPECT_EQ(up["busy"], false);
    EXPECT_EQ(up["companies"], (Json{env.company(0), env.company(1)}));
    // live() also stores what it learned in the App, and the years in the same reply are built
    // from that.
    EXPECT_EQ(env.app->live_companies().size(), 2u);
    // The years list now knows the open companies' books.
    EXPECT_EQ(up["years"].size(), 2u);

    env.sim.set_mode(fakes::Mode::Silent);
    Json busy = appsettings::live(*env.app);
    EXPECT_EQ(busy["online"], true);
    EXPECT_EQ(busy["busy"], true);
    EXPECT_EQ(busy["companies"], nullptr);
    EXPECT_EQ(env.app->live_companies().size(), 2u);  // kept from the last answer

    env.sim.set_mode(fakes::Mode::Refuse);
    Json closed = appsettings::live(*env.app);
    EXPECT_EQ(closed["online"], false);
    EXPECT_EQ(closed["busy"], false);
    EXPECT_EQ(closed["companies"], nullptr);
}

// Follows one company through its whole round: synced, removed with its database, passed over by
// the next sync, then added back and read anew. The simulator keeps offering the company
// throughout, so only the removed list can keep it out.
TEST(SettingsCompanies, RemovedIsNotSyncedUntilAddedBackThenStartsEmpty) {
    Env env;
    ASSERT_TRUE(env.app->syncer->sync_all().ok);
    const std::string gone = env.company(1);
    // Without this the later checks that the file is absent would pass even if it had never been
    // made.
    ASSERT_TRUE(std::filesystem::exists(store::db_path(gone)));
    Json r = appsettings::save(*env.app, "remove_company", {{"company", gone}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(store::db_path(gone)));
    // Not synced while removed; not offered a "Data from" row either.
    env.app->syncer->sync_all();
    EXPECT_FALSE(std::filesystem::exists(store::db_path(gone)));
    Json model = appsettings::get_all(*env.app);
    EXPECT_EQ(model["companies"]["removed"], Json{gone});
    // Keeps a removed company from coming back through the live list, where Tally still reports
    // it.
    for (const auto& y : model["years"]) EXPECT_NE(y["company"], gone);

    Json back = appsettings::save(*env.app, "add_company", {{"company", gone}});
    EXPECT_EQ(back["ok"], true);
    EXPECT_EQ(appsettings::get_all(*env.app)["companies"]["removed"], Json::array());
    // Adding back asked for a sync of its own a second later: it reads the
    // company into a new copy.
    for (int i = 0; i < 600 && !(std::filesystem::exists(store::db_path(gone)) && !env.app->syncer->status().running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(std::filesystem::exists(store::db_path(gone)));
    auto con = store::connect(gone, true);
    // The first copy was deleted, so a count above zero must come from the new sync. The "0" is
    // the answer when the entry is missing, which makes the check fail instead of throwing.
    EXPECT_GT(std::stoll(store::get_meta(con, "voucher_count", "0")), 0);
}

TEST(SettingsCompanies, RemoveWhileASyncHoldsTheLockIsRefused) {
    Env env;
    // Holding the syncer's own lock stands in for a sync in progress; it is released when the test
    // ends, before the Env goes.
    std::unique_lock<std::timed_mutex> running(env.app->syncer->lock);
    companies::Env e = appsettings::companies_env(*env.app);
    // Shortens the time remove() waits for the lock, so the refusal comes quickly.
    e.sync_wait = std::chrono::milliseconds(200);
    EXPECT_EQ(env.error_of([&] { companies::remove(e, "Alpha"); }), "A sync is running - try again in a minute");
    // The refusal must come before the company is noted as removed; otherwise it would drop out of
    // syncing while its data stayed behind.
    EXPECT_TRUE(companies::removed(store::data_dir()).empty());
}

// ---- the Tally address ------------------------------------------------------------------

TEST(TallyAddress, TestStepsAndTheirMessages) {
    // The address test goes through steps in order and stops at the first that fails: input, name,
    // port, tally. The reply names that step, and its error text tells the user what to do about
    // it.
    Env env;
    int closed = zt::free_port();
    // The name look-up and a firewall that drops packets are seams; the rest is 127.0.0.1.
    env.app->resolve_host = [](const std::string& host, int) { return host != "no-such-server.example"; };
    // Keeps the real connector, so that only the made-up host times out and the other addresses
    // are truly connected to.
    auto real_connect = env.app->connect_port;
    env.app->connect_port = [real_connect](const std::string& host, int port, double t) {
        if (host == "dropped.example") return platform::ConnectOutcome::TimedOut;
        return real_connect(host, port, t);
    };
    const std::string input = "Please type the IP (or server name) and the port number, e.g. 103.21.58.10 and 9005";
    struct Case {
        Json body;
        Json reply;
    };
    const std::string sim_port = std::to_string(env.sim.port());
    const std::string before = env.ini();
    // Each reply is compared whole, so missing keys count too: an input error echoes no host or
    // port, because none was understood. A port inside the host wins over the port field, as in
    // the last case, where port 1 is ignored. A pasted web address loses its scheme and path.
    // 65536 is one above the highest TCP port, and 9000.5 is refused, not rounded.
    const std::vector<Case> cases = {
        {{{"host", ""}, {"port", 9000}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "10.0.0.5"}, {"port", "abc"}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "10.0.0.5"}, {"port", 65536}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "10.0.0.5:"}, {"port", 9000}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "fe80::1"}, {"port", 9000}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "my_server"}, {"port", 9000}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "10.0.0.5"}, {"port", 9000.5}}, {{"ok", false}, {"step", "input"}, {"error", input}}},
        {{{"host", "no-such-server.example"}, {"port", 9005}},
         {{"host", "no-such-server.example"}, {"port", 9005}, {"internet", true}, {"ok", false}, {"step", "name"},
          {"error", "'no-such-server.example' could not be found. Check the IP / server name from your cloud provider."}}},
        {{{"host", "dropped.example"}, {"port", "9005"}},
         {{"host", "dropped.example"}, {"port", 9005}, {"internet", true}, {"ok", false}, {"step", "port"},
          {"error", "No answer from dropped.example:9005. The port is closed in the firewall - ask your cloud provider to "
                    "open Tally's ODBC port 9005 for your computer's internet IP."}}},
        {{{"host", "http://127.0.0.1:" + std::to_string(closed) + "/x"}},
         {{"host", "127.0.0.1"}, {"port", closed}, {"internet", false}, {"ok", false}, {"step", "port"},
          {"error", "127.0.0.1 refused port " + std::to_string(closed) +
                        ". Tally is not running there on this port: open Tally with your company, and in F1 > Settings > "
                        "Connectivity set 'TallyPrime acts as: Both', ODBC server: Yes, port " + std::to_string(closed) + "."}}},
        {{{"host", "127.0.0.1:" + sim_port}, {"port", 1}},
         {{"host", "127.0.0.1"}, {"port", env.sim.port()}, {"internet", false}, {"port_open", true}, {"ok", true},
          {"companies", {env.company(0), env.company(1)}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(env.app->tally_test(c.body), c.reply) << c.body.dump();

    // Something else on the port: the "tally" step, with what the client said.
    env.sim.set_mode(fakes::Mode::WebPage);
    Json web = env.app->tally_test({{"host", "127.0.0.1"}, {"port", env.sim.port()}});
    EXPECT_EQ(web["step"], "tally");
    // rfind with position 0 matches only at the start, so this checks the fixed opening words and
    // leaves the client's own detail free.
    EXPECT_EQ(web["error"].get<std::string>().rfind("The port is open, but Tally did not answer correctly: ", 0), 0u);
    // Nothing was stored by any of these tests.
    EXPECT_EQ(env.ini(), before);
}

// Saving a new address has to reach several places at once: the running settings, the client the
// syncer already holds, the listener for a moved Tally, config.ini and the log. If one were left
// out, part of the program would go on talking to the old Tally.
TEST(TallyAddress, SavedAddressMovesTheSyncAndTheStatusCache) {
    Env env;
    fakes::TallySimulator other(fakes::make_demo_books({.seed = 9, .vouchers = 10}));
    web::Routes routes(*env.app, web::RouteOptions{env.dir / "web", config::data_dir()});
    int forgotten = 0;
    env.app->on_tally_moved.set([&] { ++forgotten; });
    Json r = env.app->tally_test({{"host", "localhost"}, {"port", other.port()}, {"save", true}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["companies"].size(), 1u);
    EXPECT_FALSE(r.contains("warning"));
    EXPECT_EQ(r["saved"], true);
    const std::string url = "http://localhost:" + std::to_string(other.port());
    EXPECT_EQ(env.cfg->tally_url(), url);
    EXPECT_EQ(env.app->syncer->client->url(), url);
    // Exactly one call: the listener is told of the move once per save.
    EXPECT_EQ(forgotten, 1);
    EXPECT_NE(env.ini().find("[tally]\r\nhost = localhost\r\nport = " + std::to_string(other.port()) + "\r\n"), std::string::npos);
    // The starting config.ini holds the mail password in plain text, and a backup copy beside it
    // would hold it as well.
    EXPECT_FALSE(std::filesystem::exists(env.dir / "config.ini.bak"));
    {
        // The log callback may run on another thread of the App, so reading lines takes the same
        // lock as writing.
        std::lock_guard g(env.mu);
        EXPECT_NE(std::find(env.lines.begin(), env.lines.end(), "Tally address changed to " + url), env.lines.end());
    }
    // Forced: stored before a test that fails.
    int closed = zt::free_port();
    // The reply carries both facts: the address was saved, and the test stopped at the port. The
    // number 1 and the text "yes" count as true here.
    Json forced = env.app->tally_test({{"host", "127.0.0.1"}, {"port", closed}, {"save", 1}, {"force", "yes"}});
    EXPECT_EQ(forced["saved"], true);
    EXPECT_EQ(forced["step"], "port");
    EXPECT_EQ(env.cfg->tally_port.get(), closed);

    // Here ok says only that the question was answered; online is what tells whether Tally was
    // reached. The list is empty, so the companies found at the former address are not shown for
    // the new one.
    Json conn = env.app->tally_conn();
    EXPECT_EQ(conn, (Json{{"ok", true}, {"host", "127.0.0.1"}, {"port", closed}, {"online", false},
                          {"companies", Json::array()}, {"internet", false}}));
}

// ---- secrets -----------------------------------------------------------------------------

TEST(SettingsSecrets, MailPasswordThatCannotBeProtectedIsNotSavedNorSent) {
    Env env;
    zt::SmtpServer smtp({"starttls", "shop@example.com", "app-pw"});
    // This setting belongs to the process and not to the App, so the end of the test has to put it
    // back.
    util::smtp::set_ca_file(zt::SmtpServer::ca_file());
    env.app->mail_timeout = 5;
    // A dotted name the form accepts that libcurl sends to this machine.
    Json body{{"host", "mail.localhost"}, {"port", smtp.port()}, {"user", "shop@example.com"},
              {"email_to", "owner@example.com"}, {"password", "app-pw"}};
    platform::set_data_protection(std::make_shared<ProtectionFails>());
    std::string before = env.ini();
    EXPECT_EQ(env.error_of([&] { env.app->save_mail_settings(body); }), secret::kCannotProtectMessage);
    EXPECT_EQ(env.ini(), before);
    // Nothing reached the mail server either, so the password is protected before the test mail
    // goes out, not after.
    EXPECT_TRUE(smtp.messages(0, 0).empty());

    // The same form is sent again with working protection, which shows that the earlier refusal
    // came from the protection alone.
    platform::set_data_protection(platform::make_file_key_protection(env.dir.path() / "keys"));
    Json ok = env.app->save_mail_settings(body);
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(smtp.messages(1).size(), 1u);
    EXPECT_EQ(env.ini().find("app-pw"), std::string::npos);
    EXPECT_NE(env.ini().find("smtp_password = dpapi:"), std::string::npos);
    util::smtp::set_ca_file("");
}

// The mail account as saved on the Settings page, then an archive whose
// config.ini moves it to another server and port without a password of its
// own: after the restore and a fresh start, a test e-mail never carries the
// saved password to that server, and the Settings page refuses the same move.
TEST(SettingsSecrets, RestoredSettingsNeverTakeTheMailPasswordToAnotherServer) {
    // Both servers accept the same user and password, so if the password did travel, the second
    // one would take it and record the login.
    Env env;
    zt::SmtpServer a({"starttls", "shop@example.com", "app-pw"});
    zt::SmtpServer b({"starttls", "shop@example.com", "app-pw"});
    util::smtp::set_ca_file(zt::SmtpServer::ca_file());
    env.app->mail_timeout = 5;
    Json body{{"host", "mail.localhost"}, {"port", a.port()}, {"user", "shop@example.com"},
              {"email_to", "owner@example.com"}, {"password", "app-pw"}};
    ASSERT_EQ(env.app->save_mail_settings(body)["ok"], true);

    // Only the port differs from the saved account, and that is enough: a stored password is kept
    // for one server and port, and a move needs it typed again.
    body["port"] = b.port();
    body.erase("password");
    EXPECT_EQ(env.error_of([&] { env.app->save_mail_settings(body); }),
              "Please type the email password (Gmail: the 16-letter App Password)");

    std::string folder = (env.dir / "bk").string();
    env.cfg->backup_folder = folder;
    backup::forget_folder_choice();
    std::string moved = env.ini();
    // Finds a whole line, given its key, as a start and a length that includes CR LF: "smtp_port =
    // 25" with its line end gives 16. The key must be in the text, and the first match is taken.
    // The offsets hold only until the text is next changed, so each key is looked up just before
    // its edit.
    auto line_of = [&](const std::string& key) {
        size_t at = moved.find(key + " = ");
        return std::make_pair(at, moved.find("\r\n", at) + 2 - at);
    };
    auto [port_at, port_len] = line_of("smtp_port");
    moved.replace(port_at, port_len, "smtp_port = " + std::to_string(b.port()) + "\r\n");
    auto [pw_at, pw_len] = line_of("smtp_password");
    moved.erase(pw_at, pw_len);
    // The parent of this folder is an ordinary file, so the folder cannot be created on any
    // system.
    std::string unwritable = (env.dir / "a-file" / "bk").string();
    env.dir.write("a-file", "not a folder");
    moved += "\r\n[backup]\r\nfolder = " + unwritable + "\r\n";
    std::filesystem::create_directories(folder);
    std::filesystem::path archive = std::filesystem::path(folder) / "Kivo_AI_backup_PC_2020-01-01.zip";
    {
        util::zip::ZipWriter w(archive);
        w.add("config.ini", moved);
        w.finish();
    }
    backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
    // The notes are joined so that the checks do not depend on their number or order.
    std::string said = util::join(r.notes, "\n");
    EXPECT_NE(said.find("email password"), std::string::npos) << said;
    EXPECT_NE(said.find("[backup] folder = " + unwritable), std::string::npos) << said;

    // A new Config reads only what is on disk, as a restart would. The port from the archive is
    // taken over, while the password and the folder that cannot be written come back empty.
    config::Config restarted(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(restarted.smtp_port.get(), b.port());
    EXPECT_EQ(restarted.smtp_password.get(), "");
    EXPECT_EQ(restarted.backup_folder.get(), "");
    try {
        mail::send_mail(restarted, {"owner@example.com"}, "Kivo AI test email", "test", "", "Kivo AI", 5);
    } catch (const std::exception&) {
        // Refused for want of a password, or by the server: either way below.
    }
    // Looks through each login the second server recorded. An empty list passes too, since
    // refusing to send without a password is equally good.
    for (const Json& login : b.logins()) EXPECT_EQ(login.dump().find("app-pw"), std::string::npos) << login.dump();
    util::smtp::set_ca_file("");
}
