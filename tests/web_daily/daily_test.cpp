// The App's daily MIS, its e-mail and the "daily-mis" run, the reminder list
// and template, the statement and the mail settings: against the Tally
// simulator's demo books and a real SMTP server.
#include <gtest/gtest.h>

#include "gp/fifo_gp.hpp"

#include <ctime>
#include <mutex>

#include "core/config.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "gp/fifo_gp.hpp"
#include "receivables/business.hpp"
#include "receivables/template_fill.hpp"
#include "store/db.hpp"
#include "support/free_port.hpp"
#include "support/restore.hpp"
#include "support/smtp_server.hpp"
#include "support/tempdir.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

using namespace zandrel;
namespace zt = zandrel::testing;

namespace {

// Drives the App through its public calls against simulated Tally books and a local SMTP server,
// under a clock that a test sets by hand. Env builds a temporary program folder, a Config and an
// App on top of it, and replaces the log and the browser with lists guarded by one mutex. A test
// sets the time with at(), may point the live Config at a mail server with mail_to(), then calls
// the App and reads its result, the mails, the files and the log. The base folder, the data
// folder, the mail CA file and the clock are process-wide, so two Envs alive together share them.
struct Env {
    zt::ClockRestore clock_back;
    zt::TempDir dir;
    fakes::TallySimulator sim;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<web::App> app;
    std::mutex mu;
    std::vector<std::string> lines, opened;

    // The extra ini text lands directly below the [daily_report] keys, so lines without a section
    // header, such as "time = 18:30", become settings of the daily report.
    explicit Env(const std::string& ini = "")
        : sim(fakes::make_demo_books({.seed = 7, .vouchers = 400, .companies = 2, .first_year = 2023, .years = 2})) {
        // Must come before config::data_dir() is asked below; otherwise the store would be pointed
        // at a folder outside this temporary one.
        config::set_base_dir(dir.path());
        dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) +
                                    "\n[daily_report]\nowner_whatsapp = 98765 43210\n" + ini);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        store::set_data_dir(config::data_dir());
        // Lets the mail client accept the test server's certificate, so the STARTTLS mails go
        // through real certificate checking.
        util::smtp::set_ca_file(zt::SmtpServer::ca_file());
        // The lock lets the App log from another thread while the test searches the same list in
        // logged().
        app = std::make_unique<web::App>(*cfg, [this](const std::string& l) {
            std::lock_guard g(mu);
            lines.push_back(l);
        });
        // Records the address in place of opening a browser. Returning true means the page opened;
        // tests that want the failure path put in a hook that throws or returns false.
        app->open_browser = [this](const std::string& url) {
            std::lock_guard g(mu);
            opened.push_back(url);
            return true;
        };
        app->mail_timeout = 5;
    }
    // Both settings outlive the object, so they are emptied here, or a later test in the same
    // program would start with a folder that is gone.
    ~Env() {
        util::smtp::set_ca_file("");
        config::set_base_dir({});
    }
    // The clock stands still at t until the next call, so a due time can be tested to the minute
    // without waiting.
    void at(std::chrono::system_clock::time_point t) {
        util::clock() = [t] { return t; };
    }
    // Changes the Config object the App was built on, so the next mail uses these values without a
    // restart. User and password match what the tests give their SmtpServer, and the comma makes
    // two recipients of one setting.
    void mail_to(const zt::SmtpServer& s) {
        cfg->smtp_host = "localhost";
        cfg->smtp_port = s.port();
        cfg->smtp_user = "shop@example.com";
        cfg->smtp_password = "secret";
        cfg->email_to = "owner@example.com, accounts@example.com";
    }
    bool logged(const std::string& part) {
        std::lock_guard g(mu);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Gives an empty string when nothing is thrown, so a comparison with a real message also fails
    // if the expected error never came.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

}  // namespace

// Walks one day through three moments: a minute before the due time, the due time itself, and the
// evening after the run. The ini sets no time, so 08:59 giving false and 09:00 giving true pin the
// default at 09:00, inclusive.
TEST(DailyRun, SyncsMailsEachCompanyOnceADayAndOpensThePages) {
    Env env;
    zt::SmtpServer smtp({"starttls", "shop@example.com", "secret"});
    env.mail_to(smtp);
    env.at(zt::local_time(2025, 3, 20, 8, 59));
    EXPECT_FALSE(env.app->daily_cycle());
    EXPECT_TRUE(env.app->syncer->synced_companies().empty());  // not due: no sync either

    env.at(zt::local_time(2025, 3, 20, 9, 0));
    ASSERT_TRUE(env.app->daily_cycle());
    auto companies = env.app->syncer->synced_companies();
    // The demo books hold two companies, and the counts of mails and opened pages below rest on
    // this number.
    ASSERT_EQ(companies.size(), 2u);
    auto msgs = smtp.messages(2);
    ASSERT_EQ(msgs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        std::string data = msgs[i]["data"];
        std::string subject = zt::mail_header(data, "Subject");
        EXPECT_NE(subject.find(" - Daily MIS 2025-03-20"), std::string::npos) << subject;
        // Both owners are recipients of the same message, so two companies make two mails, not
        // four.
        EXPECT_EQ(msgs[i]["rcpt_tos"], Json::array({"owner@example.com", "accounts@example.com"}));
        EXPECT_EQ(zt::mail_header(data, "To"), "owner@example.com, accounts@example.com");
        auto parts = zt::mime_parts(data);
        ASSERT_EQ(parts.size(), 2u);
        // The record's text marks bold with asterisks, as in "*Yesterday's GP:* "; the mail's
        // plain part must carry none of them. Its date is day first, while the subject keeps the
        // ISO form.
        EXPECT_EQ(parts[0].find('*'), std::string::npos);
        EXPECT_NE(parts[0].find(" - MIS 20-03-2025"), std::string::npos);
        // Counts the pieces between newlines in the second part, so a line added to or dropped
        // from that layout changes this number.
        EXPECT_EQ(util::split(parts[1], "\n").size(), 18u);
    }
    EXPECT_EQ(env.opened.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a "starts with" test. The ini
    // names no server port, which leaves 8765 as the default.
    EXPECT_EQ(env.opened[0].rfind("http://localhost:8765/daily?company=", 0), 0u);
    // The marker is compared byte for byte, with the space after the colon, so a change of JSON
    // writer shows up here.
    EXPECT_EQ(*util::read_file(config::data_dir() / "daily_report_done.json"), "{\"date\": \"2025-03-20\"}");
    EXPECT_TRUE(env.logged("[daily] today's MIS report is ready"));

    // Nine hours past the due time on the same date: only the finished run can make this false,
    // and the mail count must stay at two.
    env.at(zt::local_time(2025, 3, 20, 18, 0));
    EXPECT_FALSE(env.app->daily_cycle());
    EXPECT_EQ(smtp.messages(0, 0).size(), 2u);
}

// Two set-ups: the first has a damaged marker and a company filter that matches nothing, the
// second a dead mail server and a browser that will not open. In both, the first cycle returns
// true and the next returns false, so a failure does not bring a second run that day.
TEST(DailyRun, FailuresAreLoggedAndTheDayIsStillDone) {
    Env env("time = 18:30\ncompany = NO SUCH CO\n");
    env.app->open_browser = [](const std::string&) -> bool { throw std::runtime_error("no display"); };
    // 19:05 is past the configured 18:30, so the run is due.
    env.at(zt::local_time(2025, 3, 20, 19, 5));
    // No date can be read from this text, so it must count as "not done yet" and not stop the run.
    util::write_atomic(config::data_dir() / "daily_report_done.json", "not json");
    EXPECT_TRUE(env.app->daily_cycle());  // filter leaves no company: nothing sent, still done
    EXPECT_FALSE(env.app->daily_cycle());
    // The damaged marker was kept aside, not overwritten.
    int kept = 0;
    // Accepts whatever follows ".bad" in the name and adds 1 only when the content is the old
    // text. A result of 1 therefore means exactly one copy with its bytes intact.
    for (auto& e : std::filesystem::directory_iterator(config::data_dir()))
        if (e.path().filename().string().rfind("daily_report_done.json.bad", 0) == 0)
            kept += *util::read_file(e.path()) == "not json";
    EXPECT_EQ(kept, 1);

    // From here the process-wide base and data folders are those of env2, so the first env must
    // not be used again for work that reads them.
    Env env2;
    env2.cfg->smtp_host = "localhost";
    // A port with no mail server behind it, so the connection itself fails, before any login.
    env2.cfg->smtp_port = zt::free_port();
    env2.cfg->email_to = "owner@example.com";
    env2.app->open_browser = [](const std::string&) { return false; };
    env2.at(zt::local_time(2025, 3, 21, 9, 30));
    EXPECT_TRUE(env2.app->daily_cycle());
    EXPECT_TRUE(env2.logged("[daily] email error: Could not send the email (localhost:"));
    EXPECT_TRUE(env2.logged("[daily] could not open the browser for "));
    EXPECT_FALSE(env2.app->daily_cycle());

    // "9" has no minutes and is refused with an error, not replaced by a default. The clock moves
    // on to the 22nd so that the marker of the 21st cannot end the cycle first.
    env2.cfg->daily_time = "9";
    env2.at(zt::local_time(2025, 3, 22, 10, 0));
    EXPECT_THROW(env2.app->daily_cycle(), ValidationError);
}

// One synced company and one fixed clock serve the whole test, and the order matters: the "not set
// up" mail error has to be provoked before mail_to() fills the settings.
TEST(ApiDaily, RecordRemindersStatementAndMail) {
    Env env;
    zt::SmtpServer smtp({"starttls", "shop@example.com", "secret"});
    env.at(zt::local_time(2025, 3, 20, 10, 0));
    env.app->sync_quiet();
    std::string co = env.app->pick_company();

    Json d = env.app->api_daily(co, "2025-03-10");
    // Walks the keys in the order they were put in, since the page receives them that way; sorted
    // keys would place "alert_counts" before "ok".
    auto it = d.begin();
    EXPECT_EQ(it.key(), "ok");
    EXPECT_EQ((++it).key(), "company");
    EXPECT_EQ(d["date"], "2025-03-10");
    // The alerts of the day: the short form of each, counted by severity.
    std::int64_t shown = 0;
    for (const auto& a : d["alerts"]) {
        std::vector<std::string> k;
        for (auto j = a.begin(); j != a.end(); ++j) k.push_back(j.key());
        EXPECT_EQ(k, (std::vector<std::string>{"severity", "title", "count", "link"}));
        ++shown;
    }
    // The three severities must add up to the alerts listed, so an alert with some other severity
    // would break the sum.
    EXPECT_EQ(d["alert_counts"]["critical"].get<std::int64_t>() + d["alert_counts"]["warn"].get<std::int64_t>() +
                  d["alert_counts"]["info"].get<std::int64_t>(),
              shown);
    // Yesterday's gross profit by FIFO: none for a day without sale lines;
    // after a day with them, its totals and a line in the text.
    std::string sold_on;
    {
        auto con = store::connect(co, true);
        // Finds the latest day before 20 March with a sales line on a voucher that is neither
        // cancelled nor optional.
        sold_on = util::sql::to_text(*con.scalar(
            "SELECT MAX(i.date) FROM inventory_entries i JOIN vouchers v ON v.guid = i.guid AND v.cancelled = 0 "
            "AND v.optional = 0 WHERE i.base_type = 'Sales' AND i.date < '2025-03-20'"));
        // The record asked for above is of 10 March, so its "yesterday" is the 9th. The demo books
        // decide whether that day had sales; the field and the text line must agree with the count
        // either way.
        const auto on_ninth = std::get<std::int64_t>(*con.scalar(
            "SELECT COUNT(*) FROM inventory_entries i JOIN vouchers v ON v.guid = i.guid AND v.cancelled = 0 "
            "AND v.optional = 0 WHERE i.base_type = 'Sales' AND i.date = '2025-03-09'"));
        EXPECT_EQ(d["gp_yesterday"].is_null(), on_ninth == 0);
        EXPECT_EQ(d["text"].get<std::string>().find("*Yesterday's GP:* ") == std::string::npos, on_ninth == 0);
    }
    // A day's gross profit stands in the record of the day after it, hence the added day: sales on
    // the 19th are shown on the 20th.
    Json after_sales = env.app->api_daily(co, util::to_iso(util::add_days(*util::parse_iso(sold_on), 1)));
    const Json& gp_day = after_sales["gp_yesterday"];
    ASSERT_TRUE(gp_day.is_object()) << sold_on << " " << gp_day.dump();
    EXPECT_GT(gp_day["lines"].get<int>(), 0);
    // The difference of two money values can carry a binary tail, so it is rounded before being
    // compared with the stored figure.
    EXPECT_DOUBLE_EQ(gp_day["gp"].get<double>(),
                     gp::round_to(gp_day["sales"].get<double>() - gp_day["cost"].get<double>()));
    EXPECT_NE(after_sales["text"].get<std::string>().find("*Yesterday's GP:* "), std::string::npos);
    // The ini has "98765 43210"; the link needs 919876543210, with the space dropped and the
    // country code 91 put in front.
    EXPECT_EQ(d["owner_whatsapp"], business::wa_link("919876543210", d["text"].get<std::string>()));
    EXPECT_FALSE(d["email_configured"].get<bool>());
    EXPECT_EQ(std::prev(d.end()).key(), "email_configured");

    EXPECT_EQ(env.error_of([&] { env.app->email_daily(co); }).rfind("Email is not set up. In config.ini", 0), 0u);
    env.mail_to(smtp);
    // The server is reachable but rejects the login, which must give its own message and not the
    // general sending error.
    env.cfg->smtp_password = "wrong";
    EXPECT_EQ(env.error_of([&] { env.app->email_daily(co); }).rfind("Email login failed - check smtp_user", 0), 0u);
    env.cfg->smtp_password = "secret";
    Json sent = env.app->email_daily(co);
    EXPECT_EQ(sent, (Json{{"ok", true}, {"message", "Email sent: owner@example.com, accounts@example.com"}}));

    // "0" is a real choice and stays 0; only an empty value falls back to 30, as the next call
    // shows. A fraction is cut, not rounded: 45.7 gives 45.
    Json r = env.app->api_reminders(co, "0", "", "");
    EXPECT_EQ(r["days"], 0);
    EXPECT_EQ(r["template"], business::kDefaultTemplate);
    // Stops the test here if the list is empty, because its first party is used for the statement
    // below.
    ASSERT_FALSE(r["parties"].empty());
    EXPECT_EQ(env.app->api_reminders(co, "", nullptr, "")["days"], 30);
    EXPECT_EQ(env.app->api_reminders(co, 45.7, 0, "")["days"], 45);
    EXPECT_THROW(env.app->api_reminders(co, "x", nullptr, ""), ValidationError);
    EXPECT_THROW(env.app->api_reminders(co, "", "lots", ""), ValidationError);

    std::string party = r["parties"][0]["party"];
    Json s = env.app->api_statement(co, party, "", "2025-03-20");
    EXPECT_EQ(s.begin().key(), "ok");
    EXPECT_EQ(s["party"]["name"], party);
    EXPECT_GE(s["rows"].size(), 1u);
    // A name with no ledger is refused with the close names to pick from.
    Json unknown = env.app->api_statement(co, "No Such Party");
    // An unknown ledger comes back as a record with ok false, not as an exception like the bad
    // numbers above, so that the suggestions can travel with it.
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"], "Ledger 'No Such Party' not found");
    EXPECT_TRUE(unknown["suggest"].is_array());

    // The template: checked with sample values before it is stored.
    EXPECT_THROW(env.app->save_reminder_template("Dear {customer}"), business::TemplateError);
    EXPECT_FALSE(std::filesystem::exists(config::data_dir() / "reminder_template.txt"));
    // Outer blanks and the newline are trimmed, but doubled braces and the ">5" width are stored
    // as typed; they take effect only when the template is filled.
    env.app->save_reminder_template("  {{Hi}} {party:>5} owes {amount}\n");
    EXPECT_EQ(env.app->reminder_template(), "{{Hi}} {party:>5} owes {amount}");
    EXPECT_THROW(env.app->save_reminder_template("{bill_count:s}"), business::TemplateError);
    // Saving only blanks is the way back to the built-in template.
    env.app->save_reminder_template("   ");
    EXPECT_EQ(env.app->reminder_template(), business::kDefaultTemplate);

    // A template file that is not UTF-8 is refused when read and kept aside
    // when a new one is saved.
    util::write_atomic(config::data_dir() / "reminder_template.txt", "Dear \xff{party}");
    EXPECT_THROW(env.app->reminder_template(), ValidationError);
    // Saving must work even while reading throws, or a damaged file could not be replaced through
    // the App.
    env.app->save_reminder_template("Hello {party}");
    EXPECT_EQ(env.app->reminder_template(), "Hello {party}");
    int kept = 0;
    for (auto& e : std::filesystem::directory_iterator(config::data_dir()))
        if (e.path().filename().string().rfind("reminder_template.txt.bad", 0) == 0)
            kept += *util::read_file(e.path()) == "Dear \xff{party}";
    EXPECT_EQ(kept, 1);
}

// daily_records_made() is the probe here: it rises when a record is computed and stays put when a
// kept one is handed out.
TEST(ApiDaily, TheWarmUpMakesTodaysRecordAndAChangedCopyMakesItAgain) {
    Env env;
    env.at(zt::local_time(2025, 3, 20, 10, 0));
    env.app->sync_quiet();
    // The warm-up runs in the background; without this wait the counter could still be rising when
    // it is read.
    env.app->wait_warm_up();
    const std::string co = env.app->pick_company();
    // A record made afresh, by an App that has kept nothing.
    auto afresh = [&](const std::string& day) {
        // Uses the same Config and data folder, so it reads the same synced copy, but starts with
        // no kept records. The result is a reference to compare kept ones with.
        web::App other(*env.cfg, [](const std::string&) {});
        return other.api_daily(co, day);
    };

    // The warm-up after the sync made today's record of each company.
    const std::size_t made = env.app->daily_records_made();
    EXPECT_EQ(made, 2u);
    Json today = env.app->api_daily(co);
    EXPECT_EQ(env.app->daily_records_made(), made);
    EXPECT_EQ(today["date"], "2025-03-20");
    EXPECT_EQ(today, afresh(""));
    // Another day is made, then kept beside today's.
    Json tenth = env.app->api_daily(co, "2025-03-10");
    // Only the 10th was computed. The calls after it switch between both days without raising the
    // count, so neither record pushes the other out.
    EXPECT_EQ(env.app->daily_records_made(), made + 1);
    EXPECT_EQ(env.app->api_daily(co, "2025-03-10"), tenth);
    EXPECT_EQ(env.app->api_daily(co), today);
    EXPECT_EQ(env.app->daily_records_made(), made + 1);

    // A sale of the year cancelled in Tally and synced: the record is made
    // again from the copy as it now is.
    std::string sale;
    {
        // Picks a live sale from 1 April 2024 to 19 March 2025, inside the financial year of the
        // fixed date, so cancelling it must lower that year's sales count.
        auto con = store::connect(co, true);
        sale = util::sql::to_text(*con.scalar("SELECT guid FROM vouchers WHERE base_type='Sales' AND cancelled=0 AND "
                                              "optional=0 AND date BETWEEN '2024-04-01' AND '2025-03-19' LIMIT 1"));
    }
    // Changes only the simulator; the local copy learns of it through the sync that follows.
    env.sim.cancel_voucher(co, sale);
    env.app->sync_quiet();
    env.app->wait_warm_up();
    Json later = env.app->api_daily(co);
    // Exactly one fewer: an unchanged count would mean the old kept record was served again.
    EXPECT_EQ(later["fy"]["sales_count"].get<std::int64_t>(), today["fy"]["sales_count"].get<std::int64_t>() - 1);
    EXPECT_EQ(later, afresh(""));
}

// Field faults are thrown as errors, while a failed test mail comes back as a record with ok
// false. Nothing is stored or applied until the test mail has gone out.
TEST(MailSettings, ChecksTestsStoresAndApplies) {
    Env env;
    zt::SmtpServer smtp({"starttls", "shop@example.com", "pw 1"});
    struct C {
        Json body;
        const char* error;
    } cases[] = {
        {{{"host", "smtp.example.com"}, {"port", "abc"}}, "Port must be a number (587 or 465)"},
        {{{"host", "localhost"}}, "SMTP server is not valid (e.g. smtp.gmail.com)"},
        {{{"host", "10.0.0.1"}}, "SMTP server is not valid (e.g. smtp.gmail.com)"},
        {{{"host", "smtp.example.com"}, {"user", "shop"}}, "'Send from' must be an email address"},
        {{{"host", "smtp.example.com"}, {"user", "a@b.in"}, {"email_to", ""}}, "Owner email is not valid"},
        {{{"host", "smtp.example.com"}, {"user", "a@b.in"}, {"email_to", "x@y.in; z@w"}}, "Owner email is not valid"},
        {{{"host", "smtp.example.com"}, {"user", "a@b.in"}, {"email_to", "x@y.in"}},
         "Please type the email password (Gmail: the 16-letter App Password)"},
    };
    for (const auto& c : cases) EXPECT_EQ(env.error_of([&] { env.app->save_mail_settings(c.body); }), c.error) << c.body;

    // The form wants a dotted name; libcurl sends any "*.localhost" name to
    // this machine, and the test certificate names "mail.localhost".
    std::string host = "mail.localhost";
    Json body = {{"host", host}, {"port", smtp.port()}, {"user", "shop@example.com"},
                 {"email_to", "owner@example.com; boss@example.com"}, {"password", "pw 2"}};
    Json bad = env.app->save_mail_settings(body);
    EXPECT_FALSE(bad["ok"].get<bool>());
    EXPECT_EQ(bad["error"].get<std::string>().rfind("Not saved - the test email failed: ", 0), 0u) << bad;
    // The live setting is still empty, so the failed try has left no half-applied server behind.
    EXPECT_EQ(env.cfg->smtp_host.get(), "");
    body["password"] = "pw 1";
    Json good = env.app->save_mail_settings(body);
    ASSERT_TRUE(good["ok"].get<bool>()) << good;
    EXPECT_EQ(good["message"], "Saved \xE2\x9C\x93 Test email sent to owner@example.com, boss@example.com - please check "
                               "the inbox (and Spam).");
    auto msgs = smtp.messages(1);
    // The rejected login delivered nothing, so only the good try is in the inbox.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["rcpt_tos"], Json::array({"owner@example.com", "boss@example.com"}));
    EXPECT_EQ(zt::mail_header(msgs[0]["data"], "Subject"), "Kivo AI email is ready");
    EXPECT_EQ(env.cfg->smtp_host.get(), host);
    // The addresses were typed with a semicolon and are kept in the comma form.
    EXPECT_EQ(env.cfg->email_to.get(), "owner@example.com, boss@example.com");
    EXPECT_EQ(env.cfg->smtp_password.get(), "pw 1");
    std::string ini = *util::read_file(env.dir / "config.ini");
    EXPECT_NE(ini.find("smtp_user = shop@example.com"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("pw 1"), std::string::npos);  // stored protected
    EXPECT_TRUE(env.logged("[email] settings saved: shop@example.com via " + host));
    // No password typed, same user and host: the live password is used again.
    body.erase("password");
    // Had the stored password not been taken up, this would throw the "Please type the email
    // password" error from the table above.
    EXPECT_TRUE(env.app->save_mail_settings(body)["ok"].get<bool>());
}
