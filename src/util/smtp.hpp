#pragma once
// One SMTP transport (libcurl) and the MIME composer of the program's mail.
// The callers (the mail sender of the reminders and settings, the daily MIS
// e-mail) keep their own error texts and rules; this layer only connects
// (implicit TLS on 465, STARTTLS required on any other port), logs in when a
// user is given, and delivers one message.
//
// TLS always checks the server's certificate and host name against the system
// store (or, in tests, the CA file set with `set_ca_file` or named by the
// environment variable KIVO_SMTP_CA_FILE). Header values have
// CR and LF turned into blanks; non-ASCII header text goes out as RFC 2047
// encoded words; bodies are UTF-8 in base64.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::util::smtp {

struct Failure : std::runtime_error {
    bool auth = false;  // the server refused the login
    Failure(bool a, const std::string& m) : std::runtime_error(m), auth(a) {}
};

struct Envelope {
    std::string host;
    int port = 587;
    bool implicit_tls = false;  // TLS from the first byte (port 465), else STARTTLS
    std::string user;      // empty: no login
    std::string password;
    std::string mail_from;
    std::vector<std::string> rcpt;
    double timeout = 30;   // seconds, for connecting and for every later wait
};

// Delivers `message` (the whole message text, CR LF line ends). Throws
// Failure with libcurl's text of the error, or before anything is sent when
// a recipient is no address.
void send(const Envelope& env, std::string_view message);

struct Mail {
    std::string subject;
    std::string from;       // a header value, as format_address gives it
    std::string to;
    std::string reply_to;   // empty: no Reply-To
    std::string text;
    std::string html;       // empty: no HTML part
};
// multipart/alternative: the text part, then the HTML part when given.
std::string compose(const Mail& m);
// A header value: CR/LF made blanks; encoded words when not ASCII.
std::string header_text(std::string_view s);
// "Name <addr>" (name quoted or encoded where needed), or the bare address.
std::string format_address(std::string_view name, std::string_view addr);

// One mailbox as the program sends to it: local part, "@", a domain with a
// dot; no blanks, control characters, commas, semicolons, angle brackets or
// quotes, so that no piece of an address list can add a header or another
// recipient.
bool is_address(std::string_view address);
// The first of `addresses` that is no address (as is_address), or none.
const std::string* first_bad_address(const std::vector<std::string>& addresses);

// Tests: the CA file that TLS trusts instead of the system store ("" resets).
void set_ca_file(const std::string& path);

}  // namespace zandrel::util::smtp
