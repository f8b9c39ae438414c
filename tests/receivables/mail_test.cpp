// The mail sender against a real SMTP server (python3-aiosmtpd).
#include <gtest/gtest.h>

#include <chrono>

#include "core/config.hpp"
#include "receivables/mail.hpp"
#include "support/free_port.hpp"
#include "support/smtp_server.hpp"
#include "support/tempdir.hpp"
#include "util/smtp.hpp"
#include "util/text.hpp"

using namespace zandrel;
namespace zt = zandrel::testing;
using zt::SmtpServer;
using zt::SmtpServerOptions;

namespace {

// Holds what a send needs outside the server: the CA file and the base directory, which are
// settings of the whole process, and a Config read from a temporary config.ini. Two of these must
// not be alive at once, since the first to go would reset the settings of the other. The
// destructor body runs before the members are destroyed, so the base directory is reset while dir
// still exists, and cfg, declared after dir, goes before it.
struct MailEnv {
    MailEnv() {
        util::smtp::set_ca_file(SmtpServer::ca_file());
        config::set_base_dir(dir.path());
        // The file has a section but no mail settings. FailureTexts relies on this for its "not
        // set up" message.
        dir.write("config.ini", "[daily_report]\n");
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
    }
    ~MailEnv() {
        // Both settings outlive this object, so without the reset a later test in the same process
        // would inherit them.
        util::smtp::set_ca_file("");
        config::set_base_dir({});
    }
    // Needs a constructed server, because the port comes from it. The host must be "localhost" to
    // match the server's certificate. A second call replaces all five fields, including a port
    // that a test wrote into cfg by hand.
    void server(const SmtpServer& s, const std::string& user, const std::string& pw, const std::string& to) {
        cfg->smtp_host = "localhost";
        cfg->smtp_port = s.port();
        cfg->smtp_user = user;
        cfg->smtp_password = pw;
        cfg->email_to = to;
    }
    // Gives the text of the MailError, or "" when the message went out, so comparing with ""
    // asserts success. Another exception type is not caught and fails the test.
    std::string error_of(const std::vector<std::string>& to, double timeout = 30) {
        try {
            mail::send_mail(*cfg, to, "S", "T", "", "", timeout);
        } catch (const mail::MailError& e) {
            return e.what();
        }
        return "";
    }
    zt::TempDir dir;
    std::unique_ptr<config::Config> cfg;
};

}  // namespace

TEST(SendMail, StartTlsWithLoginReplyToAndBothParts) {
    MailEnv env;
    SmtpServer srv({"starttls", "shop@example.com", "pass word"});
    env.server(srv, "shop@example.com", "pass word", " owner@example.com , second@example.com");
    // The subject holds a non-ASCII sign, which forces an encoded header, and a line break
    // followed by what looks like a Bcc header.
    mail::send_mail(*env.cfg, {"a@example.com", "b@example.com"}, "Reminder \xE2\x82\xB9 due\r\nBcc: x@evil",
                    "Hello \xE2\x82\xB9", "<b>Hi</b>", "Gupta & Sons");
    auto msgs = srv.messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    const auto& m = msgs[0];
    EXPECT_TRUE(m["tls"].get<bool>());
    EXPECT_EQ(m["mail_from"], "shop@example.com");
    EXPECT_EQ(m["rcpt_tos"], Json::array({"a@example.com", "b@example.com"}));
    std::string data = m["data"];
    EXPECT_EQ(zt::mail_header(data, "To"), "a@example.com, b@example.com");
    // The login is the sender, so replies are directed to the owner: the first address of
    // email_to, with its leading space trimmed.
    EXPECT_EQ(zt::mail_header(data, "Reply-To"), "owner@example.com");
    EXPECT_EQ(zt::mail_header(data, "From"), "Gupta & Sons <shop@example.com>");
    EXPECT_EQ(zt::mail_header(data, "Bcc"), "");  // a line break in the subject starts no header
    // rfind(prefix, 0) looks at position 0 only, so a result of 0 means "starts with". The later
    // tests use the same idiom.
    EXPECT_EQ(zt::mail_header(data, "Subject").rfind("=?utf-8?b?", 0), 0u);
    EXPECT_NE(data.find("multipart/alternative"), std::string::npos);
    auto parts = zt::mime_parts(data);
    ASSERT_EQ(parts.size(), 2u);
    // Plain text comes before HTML, because mail readers prefer the last alternative they can
    // show.
    EXPECT_EQ(parts[0], "Hello \xE2\x82\xB9");
    EXPECT_EQ(parts[1], "<b>Hi</b>");
    auto logins = srv.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["password"], "pass word");  // not a Gmail host: spaces stay
}

TEST(SendMail, Port465IsImplicitTlsAndNoLoginSendsFromTheFirstOwnerAddress) {
    MailEnv env;
    SmtpServer tls({"tls"});
    env.server(tls, "", "", "owner@example.com, other@example.com");
    // Any port but 465 starts in plain text and asks for STARTTLS, which an
    // implicit-TLS server cannot answer.
    EXPECT_EQ(env.error_of({"x@example.com"}, 2).rfind("could not send (localhost:", 0), 0u);
    env.cfg->smtp_port = 465;
    // envelope() sets implicit_tls from the configured port 465. The flag stays true when e.port
    // is changed afterwards, which lets the test use implicit TLS on a free port.
    util::smtp::Envelope e = mail::envelope(*env.cfg, "owner@example.com", {"x@example.com"}, 10);
    EXPECT_TRUE(e.implicit_tls);
    e.port = tls.port();  // the server listens on a free port, not on 465
    // send_mail would take the port from cfg again, so the test composes and sends its own
    // envelope.
    util::smtp::send(e, util::smtp::compose({"S", "owner@example.com", "x@example.com", "", "T", ""}));
    auto got = tls.messages(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["tls"].get<bool>());

    SmtpServer plain587({"starttls"});
    env.server(plain587, "", "", "owner@example.com, other@example.com");
    EXPECT_FALSE(mail::envelope(*env.cfg, "a", {"b"}, 30).implicit_tls);
    mail::send_mail(*env.cfg, {"x@example.com"}, "S", "only text");
    auto m = plain587.messages(1);
    ASSERT_EQ(m.size(), 1u);
    // With no login user the first address of email_to becomes both envelope sender and From. No
    // Reply-To is added then.
    EXPECT_EQ(m[0]["mail_from"], "owner@example.com");
    std::string data = m[0]["data"];
    EXPECT_EQ(zt::mail_header(data, "From"), "owner@example.com");
    EXPECT_EQ(zt::mail_header(data, "Reply-To"), "");
    EXPECT_EQ(zt::mime_parts(data).size(), 1u);
    // A message without HTML keeps the multipart wrapper and has just the one text part in it.
    EXPECT_NE(data.find("multipart/alternative"), std::string::npos);
    EXPECT_TRUE(plain587.logins().empty());
}

TEST(SendMail, FailureTexts) {
    MailEnv env;
    // The account is checked before the recipients: the same empty list gives the set-up message
    // here and "no email address" once a host is filled in.
    EXPECT_EQ(env.error_of({}), "E-mail is not set up: fill in Settings > E-mail account");
    env.cfg->smtp_host = "localhost";
    EXPECT_EQ(env.error_of({}), "no email address");

    SmtpServer srv({"starttls", "u@example.com", "right", {"refused@example.com"}});
    env.server(srv, "u@example.com", "wrong", "u@example.com");
    EXPECT_EQ(env.error_of({"a@example.com"}),
              "e-mail login failed - check Send from and Password in Settings > E-mail account "
              "(Gmail needs a 16-letter App Password)");
    env.cfg->smtp_password = "right";
    std::string refused = env.error_of({"refused@example.com"});
    // Only the start is compared, up to the host and port, as the rest is the detail of the
    // failure.
    EXPECT_EQ(refused.rfind("could not send (localhost:" + std::to_string(srv.port()) + "): ", 0), 0u) << refused;
    EXPECT_TRUE(srv.messages().empty());
    // The same server still accepts a good recipient, so the empty list above was due to the
    // refusal and the count below is exactly one.
    EXPECT_EQ(env.error_of({"ok@example.com"}), "");
    EXPECT_EQ(srv.messages(1).size(), 1u);
}

TEST(SendMail, EveryPieceOfAnAddressListIsAnAddressBeforeAnythingIsSent) {
    MailEnv env;
    SmtpServer srv({"starttls", "u@example.com", "right"});
    env.server(srv, "u@example.com", "right", "u@example.com");
    // A typed list with a line break splits into three pieces; the middle one
    // is a header name, and each piece would have become a recipient.
    const auto pieces = mail::split_addresses("victim@example.com\r\nBcc: evil@example.com");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(env.error_of(pieces), "'Bcc:' is not an email address - nothing was sent");
    // send() applies the address rule again by itself: this envelope skips send_mail's check and
    // has a line break inside its second recipient.
    util::smtp::Envelope e = mail::envelope(*env.cfg, "u@example.com", {"a@example.com", "b@example.com\r\nBcc: c@x.io"}, 10);
    e.port = srv.port();
    EXPECT_THROW(util::smtp::send(e, util::smtp::compose({"S", "u@example.com", "a@example.com", "", "T", ""})),
                 util::smtp::Failure);
    EXPECT_TRUE(srv.messages().empty());
    EXPECT_EQ(srv.logins().size(), 0u);  // refused before connecting

    struct Case {
        const char* address;
        bool ok;
    };
    // Accepted are dots, a plus tag and a non-ASCII domain. Refused are a domain without a dot or
    // ending in one, an empty local part, a doubled @, and blanks, control characters, angle
    // brackets or a comma anywhere in the text.
    for (const Case& c : {Case{"a@example.com", true}, Case{"first.last+tag@mail.example.co.in", true},
                          Case{"rahul@dukaan.\xE0\xA4\xAD\xE0\xA4\xBE\xE0\xA4\xB0\xE0\xA4\xA4", true},
                          Case{"Bcc:", false}, Case{"a@b", false}, Case{"@example.com", false},
                          Case{"a@@example.com", false}, Case{"a@example.", false},
                          Case{"a@example.com\r\nBcc: e@x.io", false}, Case{"a b@example.com", false},
                          Case{"<a@example.com>", false}, Case{"a@example.com,b@example.com", false},
                          Case{"a\x01@example.com", false}, Case{"", false}})
        EXPECT_EQ(util::smtp::is_address(c.address), c.ok) << c.address;
}

TEST(SendMail, AGmailHostLogsInWithoutTheSpaces) {
    MailEnv env;
    SmtpServer srv({"starttls", "shop@example.com", "abcdefghijklmnop"});
    // libcurl takes any "*.localhost" name to this machine; the test
    // certificate names this one.
    env.server(srv, "shop@example.com", "abcd efgh ijkl mnop", "owner@example.com");
    // The host only has to contain "gmail", in upper or lower case. The server knows the password
    // without spaces, so the login works only if they were removed.
    env.cfg->smtp_host = "smtp.GMAIL.localhost";
    EXPECT_EQ(env.error_of({"a@example.com"}), "");
    auto logins = srv.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["password"], "abcdefghijklmnop");
}

TEST(SendMail, GmailPasswordRuleAndRefusedConnection) {
    EXPECT_EQ(mail::login_password("SMTP.GMAIL.com", "abcd efgh ijkl mnop"), "abcdefghijklmnop");
    EXPECT_EQ(mail::login_password("smtp.example.com", "abcd efgh"), "abcd efgh");
    EXPECT_EQ(mail::split_addresses("a@x.in; b@y.in ,c@z.in\td@w.in"),
              (std::vector<std::string>{"a@x.in", "b@y.in", "c@z.in", "d@w.in"}));
    MailEnv env;
    env.cfg->smtp_host = "127.0.0.1";
    // Nothing listens on this port, so the connection is refused at once and the 5-second limit is
    // not what ends the call.
    env.cfg->smtp_port = zt::free_port();
    std::string e = env.error_of({"a@example.com"}, 5);
    EXPECT_EQ(e.rfind("could not send (127.0.0.1:", 0), 0u) << e;
}

TEST(SendMail, AStalledServerTimesOut) {
    MailEnv env;
    SmtpServer srv({"starttls", "", "", {}, 20});
    env.server(srv, "", "", "owner@example.com");
    auto t0 = std::chrono::steady_clock::now();
    std::string e = env.error_of({"a@example.com"}, 2);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(e.rfind("could not send (localhost:", 0), 0u) << e;
    // Well above the 2-second timeout, to allow for a slow machine, but below error_of's default
    // of 30, so a send that ignored its timeout would fail here.
    EXPECT_LT(took, 15);
}

TEST(SendMail, CertificateOfAnotherCaIsRefused) {
    MailEnv env;
    SmtpServer srv({"starttls"});
    env.server(srv, "", "", "owner@example.com");
    util::smtp::set_ca_file("");  // the system store does not know the test CA
    std::string e = env.error_of({"a@example.com"}, 5);
    EXPECT_EQ(e.rfind("could not send (", 0), 0u) << e;
    EXPECT_TRUE(srv.messages().empty());
}

TEST(SendMail, CertificateForAnotherHostIsRefused) {
    MailEnv env;
    SmtpServerOptions o;
    // MailEnv's CA file stays in force in this test, so only the host name check can refuse the
    // connection.
    o.cert_host = "mail.other.example";  // signed by the CA the client trusts, for another name
    SmtpServer srv(o);
    env.server(srv, "", "", "owner@example.com");
    std::string e = env.error_of({"a@example.com"}, 5);
    EXPECT_EQ(e.rfind("could not send (", 0), 0u) << e;
    EXPECT_TRUE(srv.messages().empty());
}
