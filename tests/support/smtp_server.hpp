#pragma once
// A real SMTP server for mail tests: tests/support/smtp_server.py under
// Debian's python3-aiosmtpd, started on 127.0.0.1 with a free port and
// stopped by the destructor. It serves STARTTLS (or implicit TLS, or plain)
// with a certificate of the test's own CA for "localhost" and 127.0.0.1,
// checks AUTH against one user, and can refuse a recipient or stall before it
// answers DATA. Received messages and login attempts are read back as JSON.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zandrel::testing {

struct SmtpServerOptions {
    std::string mode = "starttls";  // "starttls", "tls" or "plain"
    std::string user{};             // empty: no login needed
    std::string password{};
    std::vector<std::string> refuse_rcpt{};
    double stall = 0;               // seconds before the reply to DATA
    // When set, the server shows a certificate of the same CA made out to
    // this host name only (to see a client refuse a name that differs).
    std::string cert_host{};
};

class SmtpServer {
public:
    explicit SmtpServer(SmtpServerOptions o = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int port() const { return port_; }
    // The CA that signed the server's certificate (PEM file).
    static std::string ca_file();
    // The messages received so far ({mail_from, rcpt_tos, data, tls}), in
    // order; waits up to `wait` seconds for at least `want` of them.
    std::vector<Json> messages(size_t want = 0, double wait = 10) const;
    // The login attempts ({mechanism, login, password}).
    std::vector<Json> logins() const;

private:
    std::vector<Json> read_(const std::string& prefix) const;
    int port_ = 0;
    int pid_ = -1;
    std::string spool_;
};

// The body of a message: the text of each base64 MIME part decoded, in order.
std::vector<std::string> mime_parts(const std::string& data);
// A header's raw value (first occurrence), "" when absent.
std::string mail_header(const std::string& data, const std::string& name);

}  // namespace zandrel::testing
