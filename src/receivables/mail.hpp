#pragma once
// The mail sender shared by the payment reminders, the test e-mails of the
// settings and the balance confirmations. One message per call over its own
// SMTP connection (util/smtp.hpp); nothing is retried here.
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "util/errors.hpp"
#include "util/smtp.hpp"

namespace zandrel::mail {

// The sender's failure; its text is shown to the user unchanged.
struct MailError : UserError {
    using UserError::UserError;
    const char* type_name() const noexcept override { return "RuntimeError"; }
};

// Addresses of a text: split on commas, semicolons and white space.
std::vector<std::string> split_addresses(std::string_view text);
// The first comma-separated item of `email_to`, trimmed.
std::string first_address(std::string_view email_to);
// The password as the login sends it: without spaces for a Gmail host.
std::string login_password(const std::string& host, const std::string& password);
// The envelope of a message over the configured server.
util::smtp::Envelope envelope(const config::Config& cfg, const std::string& mail_from,
                              const std::vector<std::string>& rcpt, double timeout);

// What every page says when no mail server is set: the card of the Settings
// page that sets it (pages link the screen's name to it).
inline constexpr const char* kNotSetUp = "E-mail is not set up: fill in Settings > E-mail account";
// A login the server refused.
inline constexpr const char* kLoginFailed =
    "e-mail login failed - check Send from and Password in Settings > E-mail account "
    "(Gmail needs a 16-letter App Password)";

// Sends one message (plain text, and HTML as its alternative when given).
// MailError with one of: kNotSetUp, "no email address", "'<piece>' is not an email address -
// nothing was sent" (checked before connecting), kLoginFailed or
// "could not send (host:port): reason".
void send_mail(const config::Config& cfg, const std::vector<std::string>& to, const std::string& subject,
               const std::string& text, const std::string& html = "", const std::string& sender_name = "",
               double timeout = 30);

}  // namespace zandrel::mail
