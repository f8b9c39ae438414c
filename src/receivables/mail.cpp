/*
 * Sends one message for each call over the mail server in the configuration. send_mail refuses a
 * missing host, an empty recipient list or a malformed address before it connects; then it picks
 * the sender, composes the mail and hands it with its envelope to util::smtp::send. A Failure of
 * that send reaches the caller as a MailError, and no state is kept between calls.
 */
#include "receivables/mail.hpp"

#include "util/text.hpp"

namespace zandrel::mail {

std::vector<std::string> split_addresses(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    // Only a non-empty piece is stored, so separators in a row add nothing: "a;, b" gives two
    // entries.
    auto flush = [&] {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    util::for_each_codepoint(text, [&](char32_t c) {
        if (c == ',' || c == ';' || util::is_space_cp(c)) flush();
        else util::append_utf8(cur, c);
        return true;
    });
    // The last piece has no separator after it and would be lost without this call.
    flush();
    return out;
}

std::string first_address(std::string_view email_to) {
    // Without a comma find gives npos and substr takes the whole text; semicolons do not split
    // here.
    return util::trim(email_to.substr(0, email_to.find(',')));
}

std::string login_password(const std::string& host, const std::string& password) {
    // The host is matched in any letter case and anywhere in its name.
    if (util::lower(host).find("gmail") == std::string::npos) return password;
    std::string p;
    for (char c : password)
        if (c != ' ') p += c;
    return p;
}

util::smtp::Envelope envelope(const config::Config& cfg, const std::string& mail_from,
                              const std::vector<std::string>& rcpt, double timeout) {
    util::smtp::Envelope e;
    e.host = cfg.smtp_host.get();
    e.port = cfg.smtp_port.get();
    // On port 465 TLS starts with the connection itself, before any SMTP command.
    e.implicit_tls = e.port == 465;
    e.user = cfg.smtp_user.get();
    e.password = login_password(e.host, cfg.smtp_password.get());
    e.mail_from = mail_from;
    e.rcpt = rcpt;
    e.timeout = timeout;
    return e;
}

void send_mail(const config::Config& cfg, const std::vector<std::string>& to, const std::string& subject,
               const std::string& text, const std::string& html, const std::string& sender_name, double timeout) {
    std::string host = cfg.smtp_host.get();
    if (host.empty()) throw MailError(kNotSetUp);
    if (to.empty()) throw MailError("no email address");
    // Checked before anything is sent: a piece such as "Bcc:" from a list
    // that held a line break would otherwise become a recipient of its own.
    if (const std::string* bad = util::smtp::first_bad_address(to))
        throw MailError("'" + util::squeeze_space(*bad) + "' is not an email address - nothing was sent");
    std::string email_to = cfg.email_to.get();
    std::string user = cfg.smtp_user.get();
    // Without a login name the sender is the owner's first address (a list is no address).
    std::string sender = !user.empty() ? user : first_address(email_to);
    util::smtp::Mail m;
    m.subject = subject;
    m.from = util::smtp::format_address(sender_name, sender);
    m.to = util::join(to, ", ");
    std::string reply = first_address(email_to);
    // Reply-To is set only when answers should go to another address than the sender's.
    if (!email_to.empty() && reply != sender) m.reply_to = reply;
    m.text = text;
    m.html = html;
    try {
        util::smtp::send(envelope(cfg, sender, to, timeout), util::smtp::compose(m));
    } catch (const util::smtp::Failure& f) {
        if (f.auth)
            throw MailError(kLoginFailed);
        throw MailError("could not send (" + host + ":" + std::to_string(cfg.smtp_port.get()) + "): " + f.what());
    }
}

}  // namespace zandrel::mail
