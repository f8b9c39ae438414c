// The status query with its throttle and slices, the listing and counts,
// e-mail to a real SMTP server, the WhatsApp mark and the CSV list.
#include <chrono>
#include <string>
#include <vector>

#include "receivables/mail.hpp"
#include "shop.hpp"
#include "support/smtp_server.hpp"
#include "util/dates.hpp"
#include "util/smtp.hpp"

using namespace zandrel;
using zandrel::testing::ConfirmShop;
namespace zt = zandrel::testing;

namespace {

// A stored request; `extra` sets further columns.
void put(const std::string& token, const std::string& company, const std::string& party, const std::string& created,
         const Json& extra = Json::object()) {
    // The row starts out open: a closing balance of 1500, an empty e-mail, no mobile, and no
    // answer, opening or sending time given.
    auto db = confirmation::open_store();
    db.prepare("INSERT INTO conf(token, company, party, period_from, period_to, closing, url, email, mobile, created, by) "
               "VALUES (?,?,?,'2024-04-01','2025-03-31',1500,?,'',NULL,?,'PC')")
        .args(token, company, party, "https://relay.example/c/" + token, created)
        .run();
    // Null is bound as NULL, numbers as doubles and the rest as text. Extras must be of these
    // three kinds, because reading a boolean or an object as a string throws.
    for (auto& [k, v] : extra.items()) {
        auto st = db.prepare("UPDATE conf SET " + k + "=? WHERE token=?");  // column names of the test's own
        if (v.is_null()) st.bind(1, nullptr);
        else if (v.is_number()) st.bind(1, v.get<double>());
        else st.bind(1, v.get<std::string>());
        st.bind(2, token).run();
    }
}

// Takes the system's own time, not the replaceable clock, so the age of a row is real whatever
// clock a test has set. A day back is a flat 24 hours.
std::string real_now_text(int days_back = 0) {
    auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days_back);
    return util::local_time_text("%Y-%m-%dT%H:%M:%S", t);
}

// Freezes the program's clock at `t`, captured by value; time then moves only when a test sets it
// again.
void clock_at(std::chrono::system_clock::time_point t) {
    util::clock() = [t] { return t; };
}

// The number of tokens in each status query, in the order the relay received them.
std::vector<std::size_t> ask_sizes(const ConfirmShop& s) {
    std::vector<std::size_t> out;
    for (const auto& a : s.fake.status_asks()) out.push_back(a.size());
    return out;
}

}  // namespace

TEST(ConfirmSync, SlicesOfFiveHundredOnlyOpenRecentRequests) {
    ConfirmShop s;
    {
        auto db = confirmation::open_store();
        // One transaction for the whole batch, in place of 1201 separate commits.
        util::sql::Transaction tx(db);
        auto ins = db.prepare("INSERT INTO conf(token, company, party, created) VALUES (?, 'Shop', 'P', ?)");
        for (int i = 0; i < 1201; ++i) {
            char t[16];
            // Gives t0000 to t1200. The leading "t" is what the check further down uses to tell
            // these rows from the three that must stay out.
            std::snprintf(t, sizeof t, "t%04d", i);
            ins.reset();
            // Ages run from 0 to 99 days, all still recent enough to be asked about.
            ins.args(std::string(t), real_now_text(i % 100));
            ins.run();
        }
        tx.commit();
    }
    // Three rows that each have one reason to be left out: an answer, a cancellation, and an age
    // of 131 days.
    put("answered", "Shop", "A", real_now_text(), {{"answer", "confirmed"}});
    put("cancelled", "Shop", "B", real_now_text(), {{"cancelled", 1}});
    put("old", "Shop", "C", real_now_text(131));

    const auto t0 = std::chrono::system_clock::now();
    clock_at(t0);
    confirmation::sync(*s.mob);
    // 1201 open requests make two full slices and a rest of 201.
    EXPECT_EQ(ask_sizes(s), (std::vector<std::size_t>{500, 500, 201}));
    for (const auto& a : s.fake.status_asks())
        for (const auto& t : a) EXPECT_EQ(t.get<std::string>()[0], 't') << t;

    // The throttle counts from the start of the last query.
    clock_at(t0 + std::chrono::seconds(59));
    confirmation::sync(*s.mob);
    // At 59 seconds the throttle still holds and the count stays at three. The forced call that
    // follows ignores it and sends three slices more.
    EXPECT_EQ(s.fake.status_asks().size(), 3u);
    confirmation::sync(*s.mob, true);
    EXPECT_EQ(s.fake.status_asks().size(), 6u);
    // Exactly 60 seconds after the forced query, which is enough for an unforced one to run again.
    clock_at(t0 + std::chrono::seconds(59 + 60));
    // The second slice refused: the first slice's news is kept, the third
    // slice not asked.
    s.fake.script("/relay/pc/confirm/status",
                  Json{{"ok", true},
                       {"items", {{{"token", "t0000"}, {"opened", "2025-04-02T10:00"}, {"answer", "disputed"},
                                   {"answered_at", "2025-04-02T10:05"}, {"their_balance", "1200.5"},
                                   {"name", "Ravi"}, {"note", "One bill is missing"}},
                                  {{"token", "nobody"}, {"opened", nullptr}, {"answer", nullptr},
                                   {"answered_at", nullptr}, {"their_balance", nullptr}, {"name", nullptr},
                                   {"note", nullptr}}}}});
    // Scripted replies are used in turn: the slice before gets the news, this one the refusal. The
    // count goes from six to eight, not nine, as the third slice is never sent.
    s.fake.script("/relay/pc/confirm/status", Json{{"ok", false}, {"error", "busy"}});
    confirmation::sync(*s.mob);
    EXPECT_EQ(s.fake.status_asks().size(), 8u);
    auto db = confirmation::open_store();
    auto q = db.prepare("SELECT answer, their_balance, note FROM conf WHERE token='t0000'");
    ASSERT_TRUE(q.step());
    // The balance came as the text "1200.5" and is read back as a number. The item for "nobody"
    // matches no stored row and does no harm.
    EXPECT_EQ(q.row_json(), (Json{{"answer", "disputed"}, {"their_balance", 1200.5}, {"note", "One bill is missing"}}));

    // An answer that lacks a key is an error, and none of its slice is kept.
    clock_at(t0 + std::chrono::seconds(600));
    s.fake.script("/relay/pc/confirm/status",
                  Json{{"ok", true}, {"items", {{{"token", "t0001"}, {"opened", "x"}}}}});
    EXPECT_THROW(confirmation::sync(*s.mob), std::runtime_error);
    // The relay not set up: quiet.
    s.app->portal = "";
    // Forced, so that the throttle cannot be the reason for the quiet.
    EXPECT_NO_THROW(confirmation::sync(*s.mob, true));
}

TEST(ConfirmListing, StatusesCountsLinksAndTheCountsOfAllCompanies) {
    ConfirmShop s;
    put("a", "Shop", "Asha", "2025-04-01T10:00:00",
        {{"answer", "disputed"}, {"opened", "o"}, {"sent_email", "2025-04-01T11:00:00"}});
    // An empty answer counts as none, so this row is shown as "opened".
    put("b", "Shop", "Bharat", "2025-04-01T10:00:00", {{"answer", ""}, {"opened", "o"}});
    put("c", "Shop", "Chetan", "2025-04-02T10:00:00", {{"sent_wa", "2025-04-02T10:01:00"}, {"mobile", "98765 43210"}});
    put("d", "Shop", "Dev", "2025-04-03T10:00:00");
    put("e", "Shop", "Esha", "2025-03-30T10:00:00", {{"answer", "partly"}});
    put("f", "Shop", "Farid", "2025-04-03T10:00:00", {{"cancelled", 1}});
    put("g", "Other", "Gita", "2025-04-03T10:00:00", {{"answer", "confirmed"}, {"opened", "o"}});
    put("h", "Other", "Hari", real_now_text());  // open and recent: asked

    const Json l = confirmation::listing(*s.mob, "Shop");
    ASSERT_EQ(s.fake.status_asks().size(), 1u) << "the first listing asks the relay";
    // Just "h" is asked about: "g" is answered, "f" cancelled, and the other open ones are too
    // old. The row belongs to another company, so listing "Shop" refreshes the requests of all
    // companies.
    EXPECT_EQ(s.fake.status_asks()[0], Json::array({"h"}));
    confirmation::listing(*s.mob, "Shop");
    EXPECT_EQ(s.fake.status_asks().size(), 1u) << "a minute has not passed";
    std::vector<std::string> order, status;
    for (const auto& r : l["rows"]) {
        order.push_back(r["party"]);
        status.push_back(r["status"]);
    }
    // Newest first, and the cancelled Farid is left out.
    EXPECT_EQ(order, (std::vector<std::string>{"Dev", "Chetan", "Asha", "Bharat", "Esha"}));
    // The furthest step wins: an answer over an opening, an opening over a sending, and "made"
    // when nothing has happened. Asha was mailed, opened the link and answered, and shows
    // "disputed".
    EXPECT_EQ(status, (std::vector<std::string>{"made", "sent", "disputed", "opened", "partly"}));
    // Esha's "partly" has no counter here, so the five rows add up to four.
    EXPECT_EQ(l["counts"], (Json{{"made", 1}, {"sent", 1}, {"opened", 1}, {"confirmed", 0}, {"disputed", 1}}));
    // Without a mobile the link names no number, and WhatsApp leaves the choice of contact to the
    // user.
    EXPECT_EQ(l["rows"][0]["whatsapp"].get<std::string>().rfind("https://wa.me/?text=Dear%20Dev%2C%0A", 0), 0u);
    // The blank is taken out of "98765 43210" and the country code 91 put before the ten digits.
    EXPECT_EQ(l["rows"][1]["whatsapp"].get<std::string>().rfind("https://wa.me/919876543210?text=", 0), 0u);
    std::vector<std::string> keys;
    for (auto& [k, v] : l["rows"][0].items()) keys.push_back(k);
    // Pins the shape of a row by its size and by the places of three keys, so a column added or
    // moved shows up here.
    EXPECT_EQ(keys.size(), 22u);
    EXPECT_EQ(keys.front(), "token");
    EXPECT_EQ(keys[19], "cancelled");
    EXPECT_EQ(keys.back(), "whatsapp");

    // Counted differently from the listing: there is no "made", so Dev is counted with Chetan and
    // "sent" is 2. "partly" appears just for the company that has such an answer. Cancelled Farid
    // is again not counted.
    EXPECT_EQ(confirmation::counts_all(),
              (Json{{"Other", {{"sent", 1}, {"opened", 0}, {"confirmed", 1}, {"disputed", 0}}},
                    {"Shop", {{"sent", 2}, {"opened", 1}, {"confirmed", 0}, {"disputed", 1}, {"partly", 1}}}}));
}

TEST(ConfirmEmail, LinksReachTheMailServerAndFailuresAreTold) {
    ConfirmShop s;
    util::smtp::set_ca_file(zt::SmtpServer::ca_file());
    // The certificate file is a setting of the whole process. The guard resets it when the test
    // ends, also when a failed ASSERT returns early.
    zt::AtExit ca([] { util::smtp::set_ca_file(""); });
    s.folder.dir.write("data/quote_settings.json", R"({"Shop": {"firm_name": "Gupta & Sons"}})");
    // Both semicolons and commas part the addresses. Blanks are trimmed, and empty pieces and
    // those that are no address are dropped, which leaves two recipients.
    put("m1", "Shop", "Asha", "2025-04-01T10:00:00",
        {{"email", "asha@example.com; ,not-an-address, accounts@asha.example "}});
    put("m2", "Shop", "Bharat", "2025-04-01T10:00:00");
    put("m3", "Other", "Gita", "2025-04-01T10:00:00", {{"email", "gita@example.com"}});
    {
        auto db = confirmation::open_store();
        // The ampersand shows the difference between the two bodies: it must stay as it is in the
        // plain text and be escaped in the HTML.
        db.prepare("UPDATE conf SET url='https://relay.example/c/m1?a=1&b=2' WHERE token='m1'").run();
    }

    // An empty choice is a success with nothing sent, even though no mail server has been set up
    // yet.
    EXPECT_EQ(confirmation::email(*s.app, "Shop", {}),
              (Json{{"ok", true}, {"sent", 0}, {"no_email", Json::array()}, {"errors", Json::array()}, {"error", nullptr}}));
    // Not set up: the first party with an address tells it and the run stops.
    Json r = confirmation::email(*s.app, "Shop", {"m1", "m2"});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Asha: E-mail is not set up: fill in Settings > E-mail account");

    zt::SmtpServer srv({"starttls"});
    s.cfg->smtp_host = "localhost";
    s.cfg->smtp_port = srv.port();
    s.cfg->email_to = "owner@example.com";
    r = confirmation::email(*s.app, "Shop", {"m1", "m2", "m3"});
    // Bharat has no address, which is reported but is no error. Gita belongs to another company,
    // so her token is passed over without a word.
    EXPECT_EQ(r, (Json{{"ok", true}, {"sent", 1}, {"no_email", {"Bharat"}}, {"errors", Json::array()}, {"error", nullptr}}));
    auto msgs = srv.messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["rcpt_tos"], Json::array({"asha@example.com", "accounts@asha.example"}));
    const std::string data = msgs[0]["data"];
    EXPECT_EQ(zt::mail_header(data, "From").rfind("Gupta & Sons <", 0), 0u);
    auto parts = zt::mime_parts(data);
    // Plain text first, HTML second; the checks below rely on that order.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].find("https://relay.example/c/m1?a=1&b=2"), std::string::npos);
    EXPECT_NE(parts[1].find("<a href=\"https://relay.example/c/m1?a=1&amp;b=2\">https://relay.example/c/m1?a=1&amp;b=2</a>"),
              std::string::npos)
        << parts[1];
    EXPECT_NE(parts[1].find("Gupta &amp; Sons"), std::string::npos);
    // The subject is encoded; the server shows it as sent.
    EXPECT_NE(zt::mail_header(data, "Subject"), "");

    auto db = confirmation::open_store();
    auto q = db.prepare("SELECT sent_email FROM conf WHERE token IN ('m1','m2') ORDER BY token");
    // The rows come ordered by token: the time is stamped on "m1", which was mailed, and stays
    // NULL on "m2", which was not.
    ASSERT_TRUE(q.step());
    EXPECT_FALSE(q.is_null(0));
    ASSERT_TRUE(q.step());
    EXPECT_TRUE(q.is_null(0));
}

TEST(ConfirmEmail, ALoginFailureEndsTheRunAndFiveErrorsAreKept) {
    ConfirmShop s;
    util::smtp::set_ca_file(zt::SmtpServer::ca_file());
    zt::AtExit ca([] { util::smtp::set_ca_file(""); });
    std::vector<std::string> tokens;
    for (int i = 1; i <= 6; ++i) {
        tokens.push_back("r" + std::to_string(i));
        // All six share an address that the server refuses, so after a good login each party fails
        // for itself.
        put(tokens.back(), "Shop", "Party " + std::to_string(i), "2025-04-01T10:00:00", {{"email", "refused@example.com"}});
    }
    zt::SmtpServer srv({"starttls", "u@example.com", "right", {"refused@example.com"}});
    s.cfg->smtp_host = "localhost";
    s.cfg->smtp_port = srv.port();
    s.cfg->smtp_user = "u@example.com";
    s.cfg->smtp_password = "wrong";
    // Every later mail would fail alike: the first party ends the run.
    Json r = confirmation::email(*s.app, "Shop", tokens);
    // Six tokens but one error, which shows that the run stopped at the first party.
    EXPECT_EQ(r["errors"].size(), 1u) << r;
    EXPECT_EQ(r["error"].get<std::string>().rfind("Party 1: e-mail login failed", 0), 0u) << r;
    // Six refused addresses: the run goes on, five of the six texts are kept.
    s.cfg->smtp_password = "right";
    r = confirmation::email(*s.app, "Shop", tokens);
    EXPECT_EQ(r["ok"], false);
    ASSERT_EQ(r["errors"].size(), 5u) << r;
    // The last text kept is that of Party 5, so it is the first five that stay and the sixth that
    // is dropped.
    EXPECT_EQ(r["errors"][4].get<std::string>().rfind("Party 5: could not send", 0), 0u) << r;
}

TEST(ConfirmShare, WhatsAppMarkKeepsTheFirstTimeAndTheCsvGuardsFormulas) {
    ConfirmShop s;
    zt::set_local_clock(2025, 4, 5, 9, 30);
    EXPECT_EQ(confirmation::mark_wa("w1"), (Json{{"ok", true}}));  // no such row: nothing, still ok
    put("w1", "Shop", "beta, and co", "2025-04-01T10:00:00");
    confirmation::mark_wa("w1");
    zt::set_local_clock(2025, 4, 6, 9, 30);
    // The second mark comes a day later; the report must still show 2025-04-05T09:30.
    confirmation::mark_wa("w1");
    // Puts a text that a spreadsheet would take for a formula in the answer, the name and the
    // note. The balance of 0 must be printed as 0.0 and not as an empty cell.
    put("w2", "Shop", "Alpha", "2025-04-02T10:00:00",
        {{"answer", "-5"}, {"opened", "2025-04-03T08:00:00Z"}, {"answered_at", "2025-04-03T08:05:00"},
         {"name", "=HYPERLINK(\"http://x\")"}, {"note", "@SUM(A1)"}, {"their_balance", 0}});
    put("w3", "Shop", "Alpha", "2025-04-03T10:00:00", {{"answer", "confirmed"}, {"name", "+91 Ravi"}, {"note", "\tok"}});

    // Newest request first, so "w3" comes before "w2". Times are cut to the minute, which also
    // drops the trailing Z. An apostrophe goes before texts that start with =, +, -, @ or a tab,
    // while plain numbers stay bare. The guard is added before the quoting, so it stands inside
    // the quotes, where inner quotes are doubled. "beta, and co" is quoted for its comma alone.
    const std::string csv = confirmation::csv_report(*s.mob, "Shop");
    const std::string expected =
        "\xEF\xBB\xBF"
        "Party,Period from,Period to,Balance as per our books,Status,Answered on,Answered by,Balance as per party,"
        "Party's note,Link made on,Email sent,WhatsApp sent,Opened\r\n"
        "Alpha,2024-04-01,2025-03-31,1500.0,confirmed,,'+91 Ravi,,'\tok,2025-04-03T10:00,,,\r\n"
        "Alpha,2024-04-01,2025-03-31,1500.0,'-5,2025-04-03T08:05,\"'=HYPERLINK(\"\"http://x\"\")\",0.0,'@SUM(A1),"
        "2025-04-02T10:00,,,2025-04-03T08:00\r\n"
        "\"beta, and co\",2024-04-01,2025-03-31,1500.0,sent,,,,,2025-04-01T10:00,,2025-04-05T09:30,\r\n";
    EXPECT_EQ(csv, expected);

    // Every cell that came from outside is guarded, not only what the party
    // typed: the party's figure as the relay sent it, and names and texts
    // from the books.
    put("w4", "Shop", "-Ledger of books", "2025-04-04T10:00:00",
        {{"answer", "disputed"}, {"their_balance", "=HYPERLINK(\"http://x\",\"1500\")"}, {"name", "Ravi"},
         {"period_from", "@2024"}});
    const std::string guarded = confirmation::csv_report(*s.mob, "Shop");
    // The search starts at a line end, so the guarded party name has to be the first cell of its
    // row.
    EXPECT_NE(guarded.find("\r\n'-Ledger of books,'@2024,2025-03-31,1500.0,disputed,,Ravi,"
                           "\"'=HYPERLINK(\"\"http://x\"\",\"\"1500\"\")\",,2025-04-04T10:00,,,\r\n"),
              std::string::npos)
        << guarded;
    EXPECT_EQ(confirmation::csv_file_name("A B"), "Balance_confirmations_A_B.csv");
    // Blanks become underscores and the company's part is cut to 40 characters, which ends this
    // one at "Lim".
    EXPECT_EQ(confirmation::csv_file_name("Shree Ganesh Trading Company Private Limited"),
              "Balance_confirmations_Shree_Ganesh_Trading_Company_Private_Lim.csv");
}
