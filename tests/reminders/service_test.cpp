// The reminder service: the run, approval, delivery against a real SMTP
// server, the e-mail body, the daily scheduler on a set clock and the data of
// the reminder pages.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "core/config.hpp"
#include "receivables/books.hpp"
#include "reminders/autoremind.hpp"
#include "store/db.hpp"
#include "support/fake_app.hpp"
#include "support/free_port.hpp"
#include "support/restore.hpp"
#include "support/smtp_server.hpp"
#include "util/dates.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"

using namespace zandrel;
namespace ar = zandrel::autoremind;
namespace zt = zandrel::testing;

namespace {

// The SMTP server with one login, optionally slow to take a message.
zt::SmtpServerOptions login(double stall = 0) {
    zt::SmtpServerOptions o;
    o.user = "shop@example.com";
    o.password = "secret";
    o.stall = stall;
    return o;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A shop with one company "Co" (plan day Wed 20-05-2026): Ravi owes 40,000
// overdue (reminder 2) and has an e-mail, Mina owes 9,000 overdue with only a
// mobile number, Nobody owes 5,000 with no contact at all.
struct Shop {
    zandrel::testing::ClockRestore clock_back;
    zandrel::testing::Books b;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<zt::FakeApp> app;
    std::shared_ptr<ar::AutoReminders> r;

    Shop() {
        at(2026, 5, 20, 11, 0);
        b.ledger("Cash", "Cash-in-Hand");
        b.ledger("Ravi Traders", "Sundry Debtors", 52000);
        b.con.exec("UPDATE ledgers SET email='ravi@example.in' WHERE name='Ravi Traders'");
        b.bill("Ravi Traders", "S-101", "2026-03-31", 40000);
        b.bill("Ravi Traders", "S-115", "2026-05-02", 15000);
        b.ledger("Mina & Co", "Sundry Debtors", 9000, "98765 43210");
        b.bill("Mina & Co", "M-7", "2026-04-01", 9000);
        b.ledger("Nobody", "Sundry Debtors", 5000);
        b.bill("Nobody", "N-1", "2026-04-01", 5000);
        b.meta("last_sync", "2026-05-20 09:00:00");
        b.dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(zt::free_port()) +
                                      "\ncompany = Co\n");
        cfg = std::make_unique<config::Config>(b.dir / "config.ini", [](const std::string&) {});
        store::set_data_dir(config::data_dir());
        util::smtp::set_ca_file(zt::SmtpServer::ca_file());
        install();
        // The service is given only what it uses of the application.
        app = std::make_unique<zt::FakeApp>(*cfg);
        app->mail_timeout = 5;
        r = std::make_shared<ar::AutoReminders>(*app);
        r->mail_pause = 0;
    }
    ~Shop() {
        app->stop_signal()->set();
        r->wait_idle();
        r.reset();
        app.reset();
        util::smtp::set_ca_file("");
    }
    void at(int y, int mo, int d, int h, int mi) { zt::set_local_clock(y, mo, d, h, mi); }
    // Puts the hand-made books in the data folder as the copy of "Co".
    void install() {
        b.meta("company", "Co");
        b.db();
        auto target = store::db_path("Co");
        std::filesystem::remove(target);
        b.con.exec("VACUUM INTO '" + target.string() + "'");
    }
    void mail_to(const zt::SmtpServer& s, const std::string& password = "secret") {
        cfg->smtp_host = "localhost";
        cfg->smtp_port = s.port();
        cfg->smtp_user = "shop@example.com";
        cfg->smtp_password = password;
        cfg->email_to = "owner@example.com";
    }
    Json row(const std::string& party) {
        auto q = ar::open_store();
        auto st = q.prepare("SELECT * FROM queue WHERE party=? ORDER BY created DESC, rowid DESC");
        st.bind(1, party);
        return st.step() ? ar::reminder_row(st) : Json();
    }
    std::int64_t count(const std::string& sql) {
        auto q = ar::open_store();
        return std::get<std::int64_t>(*q.scalar(sql));
    }
    bool logged(const std::string& part) { return app->logged(part); }
};

}  // namespace

TEST(ReminderRun, DryRunThenRunRewritesAndExpiresOpenRows) {
    Shop s;
    Json dry = s.r->run("manual", true, "", "PC");
    EXPECT_EQ(dry["send"].size(), 3u) << dry.dump();
    EXPECT_EQ(dry["companies"].dump(), R"([{"company":"Co","last_sync":"2026-05-20 09:00:00"}])");
    EXPECT_EQ(dry["created"], 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM queue"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_FALSE(s.r->state().last);

    Json res = s.r->run("manual", false, "", "PC");
    std::vector<std::string> keys;
    for (const auto& [k, v] : res.items()) keys.push_back(k);
    EXPECT_EQ(util::join(keys, ","), "ok,day,dry,mode,companies,send,skip,expired,created,updated");
    EXPECT_EQ(res["created"], 3);
    Json ravi = s.row("Ravi Traders");
    EXPECT_EQ(ravi["status"], "waiting");
    EXPECT_EQ(ravi["email_status"], "pending");
    EXPECT_EQ(ravi["wa_status"], "");
    EXPECT_EQ(ravi["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(ravi["bills"][0]["bill"], "S-101");
    Json nobody = s.row("Nobody");
    EXPECT_EQ(nobody["status"], "missing");
    EXPECT_EQ(nobody["note"], "No mobile number and email for this party - add it on the Parties tab or in the Tally ledger");
    EXPECT_EQ(s.row("Mina & Co")["wa_status"], "pending");
    EXPECT_TRUE(s.r->state().last);
    auto q = ar::open_store();
    Json summary = Json::parse(std::get<std::string>(*q.scalar("SELECT summary FROM runs")));
    EXPECT_EQ(summary["send"], 3);
    EXPECT_EQ(summary["missing"], 1);
    EXPECT_EQ(summary["by"], "PC");

    // Paused now: Mina's open row expires with the skip's reason; the others
    // keep their row and id.
    ar::set_party("Co", "Mina & Co", Json{{"paused", true}});
    res = s.r->run();
    EXPECT_EQ(res["updated"], 2);
    EXPECT_EQ(res["expired"], 1);
    EXPECT_EQ(res["created"], 0);
    EXPECT_EQ(s.row("Ravi Traders")["id"], ravi["id"]);
    EXPECT_EQ(s.row("Mina & Co")["status"], "expired");
    EXPECT_EQ(s.row("Mina & Co")["note"], "Paused for this party");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM queue WHERE status IN ('waiting','missing')"), 2);

    // A company switched off is not planned and its open rows stay.
    ar::save_settings(Json{{"companies", {{"Co", {{"enabled", false}}}}}});
    res = s.r->run();
    EXPECT_TRUE(res["send"].empty());
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM queue WHERE status IN ('waiting','missing')"), 2);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM runs"), 3);
}

TEST(ReminderDecide, RefusalsAndTheirEffects) {
    Shop s;
    s.r->run();
    const std::string ravi = s.row("Ravi Traders")["id"], nobody = s.row("Nobody")["id"], mina = s.row("Mina & Co")["id"];
    struct Case {
        Json ids;
        std::string action;
        Json until;
        std::string error;
    } cases[] = {
        {Json::array({ravi}), "Approve", nullptr, "action must be approve, skip or snooze"},
        {Json::array(), "snooze", nullptr, "Give the promise / snooze date"},
        {Json::array({ravi}), "snooze", "2026-05-20", "The snooze date must be after today"},
        // Sorts after today but is no date: refused before the row is touched.
        {Json::array({ravi}), "snooze", "2099-99-99", "'2099-99-99' is not a date like 2026-05-31"},
        {Json::array({nobody}), "approve", nullptr, "Nobody: no email / mobile - add it first, then Run again"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { s.r->decide(c.ids, c.action, "PC", c.until); }), c.error);
    EXPECT_EQ(s.row("Ravi Traders")["status"], "waiting");

    Json done = s.r->decide(Json::array({mina, "nope"}), "snooze", "PC", "2099-01-31T10:00", "promised");
    EXPECT_EQ(done.dump(), R"({"ok":true,"done":1})");
    EXPECT_EQ(s.row("Mina & Co")["note"], "Snoozed till 31-01-2099 - promised");
    EXPECT_EQ(ar::party_states("Co")["Mina & Co"]["snooze_until"], "2099-01-31");
    EXPECT_EQ(error_of([&] { s.r->decide(Json::array({mina}), "skip", "PC"); }),
              "Mina & Co: this reminder is already expired");
    s.r->decide(Json::array({nobody}), "skip", "PC", nullptr, std::string(400, 'n'));
    EXPECT_EQ(s.row("Nobody")["note"], std::string(300, 'n'));
    EXPECT_EQ(s.row("Nobody")["decided_by"], "PC");
    EXPECT_EQ(error_of([&] { s.r->wa_sent("nope"); }), "Reminder not found");

    // An edited text belongs to one reminder: with two ids (one unknown) it is
    // not applied, while the approval itself goes through.
    const Json before = s.row("Ravi Traders");
    s.r->decide(Json::array({ravi, "nope"}), "approve", "PC", nullptr, "", "Edited for two", "Edited subject");
    s.r->wait_idle();
    const Json after = s.row("Ravi Traders");
    EXPECT_NE(after["status"], "waiting");
    EXPECT_EQ(after["decided_by"], "PC");
    EXPECT_EQ(after["message"], before["message"]);
    EXPECT_EQ(after["subject"], before["subject"]);
}

TEST(ReminderDelivery, ApprovedReminderArrivesAsTextAndHtmlWithStatement) {
    Shop s;
    zt::SmtpServer smtp(login());
    s.mail_to(smtp);
    ar::save_settings(Json{{"stages", {{{"key", "r2"}, {"statement", true}}}}});
    s.r->run();
    const std::string id = s.row("Ravi Traders")["id"];
    s.r->decide(Json::array({id}), "approve", "PC", nullptr, "", "  Dear Ravi,\n\u2022 S-101 listed\nPlease pay.  ",
                "Please pay\r\nBcc: thief@example.com");
    auto msgs = smtp.messages(1);
    s.r->wait_idle();
    ASSERT_EQ(msgs.size(), 1u);
    const std::string data = msgs[0]["data"];
    EXPECT_EQ(zt::mail_header(data, "Bcc"), "");
    EXPECT_EQ(msgs[0]["rcpt_tos"], Json::array({"ravi@example.in"}));
    EXPECT_NE(zt::mail_header(data, "From").find("Co"), std::string::npos);
    auto parts = zt::mime_parts(data);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "Dear Ravi,\n\u2022 S-101 listed\nPlease pay.");
    const std::string& html = parts[1];
    EXPECT_NE(html.find(">Dear Ravi,</p><p"), std::string::npos);
    EXPECT_EQ(html.find("S-101 listed"), std::string::npos);  // bill lines are the table's
    EXPECT_NE(html.find(">S-101</td>"), std::string::npos);
    EXPECT_NE(html.find("\u20b940,000.00</td></tr></table><h3"), std::string::npos);
    EXPECT_NE(html.find("Account statement (01-04-2025 to 20-05-2026)"), std::string::npos) << html;
    Json row = s.row("Ravi Traders");
    EXPECT_EQ(row["status"], "done");
    EXPECT_EQ(row["email_status"], "sent");
    EXPECT_EQ(row["subject"], "Please pay\r\nBcc: thief@example.com");
    EXPECT_TRUE(s.logged("[auto-reminders] 1 email(s) sent"));
}

TEST(ReminderDelivery, RefusedLoginIsRetriedOnceThenFailed) {
    Shop s;
    zt::SmtpServer smtp(login());
    s.mail_to(smtp, "wrong");
    ar::save_settings(Json{{"mode", "auto"}});
    s.r->run();  // approved by the run and tried by its delivery
    Json row = s.row("Ravi Traders");
    EXPECT_EQ(row["status"], "approved");
    EXPECT_EQ(row["email_status"], "pending");
    EXPECT_EQ(row["tries"], 1);
    EXPECT_EQ(row["note"], "Email: e-mail login failed - check Send from and Password in Settings > E-mail account "
                           "(Gmail needs a 16-letter App Password)");
    EXPECT_EQ(s.r->deliver(), 0);
    row = s.row("Ravi Traders");
    EXPECT_EQ(row["email_status"], "failed");
    EXPECT_EQ(row["tries"], 2);
    EXPECT_EQ(row["status"], "done");
    // Mina's WhatsApp part still pending keeps her approved row open.
    EXPECT_EQ(s.row("Mina & Co")["status"], "approved");
    s.r->wa_sent(s.row("Mina & Co")["id"], "PC");
    EXPECT_EQ(s.row("Mina & Co")["status"], "done");

    // No server set: the row waits with the note and no try is counted.
    s.cfg->smtp_host = "";
    s.r->decide(Json::array(), "approve");
    auto q = ar::open_store();
    q.exec("UPDATE queue SET email_status='pending', status='approved', tries=0 WHERE party='Ravi Traders'");
    EXPECT_EQ(s.r->deliver(), 0);
    s.r->wait_idle();
    EXPECT_EQ(s.row("Ravi Traders")["note"], "E-mail is not set up: fill in Settings > E-mail account");
    EXPECT_EQ(s.row("Ravi Traders")["tries"], 0);
}

TEST(ReminderDelivery, OverlappingDeliveriesSendEachEmailOnce) {
    Shop s;
    zt::SmtpServer smtp(login(0.3));
    s.mail_to(smtp);
    s.b.con.exec("UPDATE ledgers SET email='mina@example.in' WHERE name='Mina & Co'");
    s.b.con.exec("UPDATE ledgers SET email='nobody@example.in' WHERE name='Nobody'");
    s.install();
    s.r->run();
    auto q = ar::open_store();
    q.exec("UPDATE queue SET status='approved'");
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { s.r->deliver(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(smtp.messages(3).size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(smtp.messages().size(), 3u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM queue WHERE email_status='sent'"), 3);
}

TEST(ReminderDelivery, AFailedSentRecordIsRedoneWithoutSendingAgain) {
    Shop s;
    zt::SmtpServer smtp(login());
    s.mail_to(smtp);
    s.r->run();
    auto q = ar::open_store();
    q.exec("UPDATE queue SET status='approved' WHERE party='Ravi Traders'");
    int failures = 3;
    s.r->before_sent_record = [&](const std::string&) {
        if (failures-- > 0) throw std::runtime_error("database is locked");
    };
    EXPECT_EQ(s.r->deliver(), 1);
    EXPECT_EQ(s.row("Ravi Traders")["email_status"], "pending");
    EXPECT_EQ(s.row("Ravi Traders")["tries"], 0);
    EXPECT_EQ(s.r->deliver(), 0);
    EXPECT_EQ(s.row("Ravi Traders")["email_status"], "sent");
    EXPECT_EQ(smtp.messages(1).size(), 1u);
}

TEST(ReminderEmail, BodyRowsAdjustmentAndEscaping) {
    Shop s;
    Json r = {{"company", "A & <B>"},
              {"party", "X"},
              {"message", "Hi\n\n   \n\u2022 typed\n\u2022no space\nPay <b>now</b> & \"thanks\" 'ok'"},
              {"amount", 1000.0},
              {"statement", 1},  // no copy of "A & <B>": the section is left out
              {"bills",
               {{{"bill", "B<1>"}, {"bill_date", "2026-05-01"}, {"due_date", "2026-05-31"}, {"overdue_days", -10},
                 {"amount", 600.0}},
                {{"bill", "B2"}, {"bill_date", "2026-04-01"}, {"due_date", "2026-05-01"}, {"overdue_days", 19},
                 {"amount", 400.51}}}}};
    std::string h = s.r->email_html(r);
    const std::string cell = "<td style=\"padding:6px 10px;border-bottom:1px solid #e4e7ec;font:14px Segoe UI,Arial";
    EXPECT_NE(h.find("font:600 18px Segoe UI,Arial\">A &amp; &lt;B&gt;</div>"), std::string::npos);
    EXPECT_NE(h.find(">Hi</p><p style=\"margin:0 0 6px;font:15px Segoe UI,Arial;color:#1b1f24\">&nbsp;</p>"
                     "<p style=\"margin:0 0 6px;font:15px Segoe UI,Arial;color:#1b1f24\">   </p>"),
              std::string::npos);
    EXPECT_EQ(h.find("typed"), std::string::npos);
    EXPECT_NE(h.find(">\u2022no space</p>"), std::string::npos);
    EXPECT_NE(h.find(">Pay &lt;b&gt;now&lt;/b&gt; &amp; &quot;thanks&quot; &#x27;ok&#x27;</p>"), std::string::npos) << h;
    EXPECT_NE(h.find("<tr>" + cell + "\">B&lt;1&gt;</td>" + cell + "\">01-05-2026</td>" + cell + "\">31-05-2026</td>" +
                     cell + ";text-align:right\">0</td>" + cell + ";text-align:right\">\u20b9600.00</td></tr>"),
              std::string::npos)
        << h;
    EXPECT_NE(h.find("Less advance / on-account payment</td>" + cell + ";text-align:right\">-\u20b90.51</td>"),
              std::string::npos);
    EXPECT_EQ(h.find("Account statement"), std::string::npos);
    r["amount"] = 1000.01;  // an adjustment of exactly 0.5 adds no row
    EXPECT_EQ(s.r->email_html(r).find("Less advance"), std::string::npos);
}

TEST(ReminderScheduler, ADayWithTallyOpenClosedAndGivenUp) {
    Shop s;
    zt::SmtpServer smtp(login());
    s.mail_to(smtp);
    ar::save_settings(Json{{"enabled", true}, {"days", {"mon", "tue", "wed", "thu", "fri"}}});
    bool online = true;
    int pings = 0, syncs = 0;
    s.r->ping = [&] {
        ++pings;
        return online;
    };
    std::vector<std::string> warmed;  // the companies of each sync whose warm-up was asked
    s.r->sync_all = [&] {
        ++syncs;
        return sync::SyncResult{true, {sync::CompanySyncResult{"Co"}}, "Co: synced"};
    };
    s.r->warm_up = [&](const sync::SyncResult& r) {
        EXPECT_EQ(warmed.size() + 1, static_cast<size_t>(syncs));  // once per sync, after it
        for (const auto& c : r.results) warmed.push_back(c.company);
        throw std::runtime_error("no thread to be had");  // the run goes on regardless
    };
    auto tick = [&](int d, int h, int m) {
        s.at(2026, 5, d, h, m);
        return s.r->tick();
    };
    EXPECT_EQ(s.r->next_run(), "Wed 20-05 now");
    EXPECT_EQ(tick(20, 10, 29), "before time");
    EXPECT_EQ(s.r->next_run(), "Wed 20-05 10:30");
    EXPECT_EQ(tick(20, 10, 30), "ran");
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(warmed, std::vector<std::string>{"Co"});
    EXPECT_EQ(tick(20, 10, 31), "done");
    EXPECT_EQ(s.r->next_run(), "Thu 21-05 10:30");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM runs WHERE kind='auto'"), 1);
    auto summary = smtp.messages(1);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(zt::mail_header(summary[0]["data"], "Subject"), "Payment reminders 20-05-2026: 2 to approve");
    EXPECT_NE(zt::mime_parts(summary[0]["data"])[0].find("0 parties skipped today"), std::string::npos);

    // Thursday: Tally closed, data synced this morning: the third attempt runs.
    online = false;
    s.b.meta("last_sync", "2026-05-21 09:00:00");
    s.install();
    EXPECT_EQ(tick(21, 10, 30), "tally closed");
    EXPECT_EQ(s.r->state().error, "Tally is closed - will try again in 30 minutes");
    EXPECT_EQ(tick(21, 10, 31), "waiting");
    EXPECT_EQ(tick(21, 11, 0), "tally closed");
    EXPECT_EQ(tick(21, 11, 30), "ran");
    EXPECT_EQ(s.r->state().error, "Tally was closed - used the data synced earlier today");
    EXPECT_EQ(pings, 4);
    EXPECT_EQ(warmed.size(), 1u);  // no sync, no warm-up

    // Friday: old data: attempts until the window ends, then one give-up.
    EXPECT_EQ(tick(22, 10, 30), "tally closed");
    EXPECT_EQ(tick(22, 11, 0), "tally closed");
    EXPECT_EQ(tick(22, 11, 30), "tally closed");
    EXPECT_EQ(s.r->state().tries, 3);
    EXPECT_EQ(tick(22, 19, 0), "gave up");
    EXPECT_EQ(tick(22, 19, 1), "done");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM runs WHERE kind='gave_up'"), 1);
    EXPECT_TRUE(s.logged("[auto-reminders] no reminders today: Tally was not open (and the data was old) until 19:00"));
    auto all = smtp.messages(3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(zt::mail_header(all[2]["data"], "Subject"), "Payment reminders not sent today");

    EXPECT_EQ(tick(23, 11, 0), "not a reminder day");
    EXPECT_EQ(s.r->next_run(), "Mon 25-05 10:30");
    s.at(2026, 5, 25, 19, 30);  // started after the window: nothing recorded
    EXPECT_EQ(s.r->tick(), "after time");
    ar::save_settings(Json{{"days", {"fri"}}});
    s.at(2026, 5, 22, 20, 0);
    EXPECT_EQ(s.r->next_run(), "Fri 29-05 10:30");
    ar::save_settings(Json{{"enabled", false}});
    EXPECT_EQ(s.r->next_run(), "");
    EXPECT_EQ(s.r->tick(), "off");
}

TEST(ReminderPages, ViewCountsHistoryAndParties) {
    Shop s;
    Json v = s.r->view();
    EXPECT_TRUE(v["open"].empty());
    EXPECT_TRUE(v["last_run"].is_null());
    EXPECT_EQ(s.r->counts().dump(), R"({"waiting":0,"missing":0,"wa_pending":0,"enabled":false})");
    s.r->run();
    EXPECT_EQ(s.r->counts().dump(), R"({"waiting":2,"missing":1,"wa_pending":0,"enabled":false})");
    v = s.r->view();
    ASSERT_EQ(v["open"].size(), 3u);
    EXPECT_EQ(v["open"][0]["party"], "Ravi Traders");  // largest amount first
    EXPECT_EQ(v["open"][0]["whatsapp"], "");
    EXPECT_EQ(v["open"][1]["whatsapp"].get<std::string>().rfind("https://wa.me/919876543210?text=", 0), 0u);
    EXPECT_EQ(v["last_run"]["summary"]["send"], 3);
    EXPECT_EQ(v["companies"], Json::array({"Co"}));
    EXPECT_EQ(v["owner_email"], false);

    s.r->decide(Json::array({s.row("Ravi Traders")["id"]}), "approve", "PC");
    s.r->decide(Json::array({s.row("Nobody")["id"]}), "skip", "PC");
    s.r->wait_idle();
    // Ravi pays 30,000 on the 15th day and 5,000 on the 16th.
    s.b.voucher("r1", "2026-06-04", "Receipt", "R1", "Ravi Traders", 30000, {{"Ravi Traders", -30000}, {"Cash", 30000}});
    s.b.voucher("r2", "2026-06-05", "Receipt", "R2", "Ravi Traders", 5000, {{"Ravi Traders", -5000}, {"Cash", 5000}});
    s.install();
    Json h = s.r->history();
    ASSERT_EQ(h["rows"].size(), 2u);
    const Json& paid = h["rows"][0]["party"] == "Ravi Traders" ? h["rows"][0] : h["rows"][1];
    EXPECT_EQ(paid["received_after"].dump(), "30000.0");
    EXPECT_EQ(h["reminded_amount"].dump(), "40000.0");
    EXPECT_EQ(h["received_within_15_days"].dump(), "30000.0");
    EXPECT_EQ(s.r->history("", "", "2026-05-21")["rows"].size(), 0u);

    ar::set_party("Co", "Zeta", Json{{"note", "new"}});
    Json p = s.r->parties();
    EXPECT_EQ(p["company"], "Co");
    ASSERT_EQ(p["parties"].size(), 4u);
    EXPECT_EQ(p["parties"][0]["party"], "Ravi Traders");
    EXPECT_EQ(p["parties"][0]["pending"].dump(), "52000.0");
    EXPECT_EQ(p["parties"][0]["last_reminder"], "2026-05-20 11:00");
    EXPECT_EQ(p["parties"][3]["party"], "Zeta");
    EXPECT_EQ(p["parties"][3]["credit_days"], nullptr);
}
