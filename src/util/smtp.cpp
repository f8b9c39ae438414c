/*
 * Builds a MIME mail as one string and, as a separate step, hands finished message text to libcurl
 * for delivery. compose() writes headers and base64 parts; send() takes that text plus an
 * Envelope, whose list alone decides who receives it, not the To header. Header values, the host
 * and the envelope addresses lose their line breaks on the way. The one state kept between calls
 * is the CA path, guarded by a mutex and read once in each send().
 */
#include "util/smtp.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "util/curl_lib.hpp"
#include "util/text.hpp"

namespace zandrel::util::smtp {
namespace {

std::mutex ca_mu;
std::string ca_file_;

std::string ca_file() {
    {
        // The lock covers the copy into the return value; a path from set_ca_file() wins over the
        // environment.
        std::lock_guard<std::mutex> g(ca_mu);
        if (!ca_file_.empty()) return ca_file_;
    }
    // A test run of the whole program names its own CA this way.
    const char* env = std::getenv("KIVO_SMTP_CA_FILE");
    return env ? env : "";
}

struct Reader {
    std::string_view data;
    size_t pos = 0;
};

size_t read_cb(char* buf, size_t size, size_t n, void* ud) {
    auto* r = static_cast<Reader*>(ud);
    size_t want = size * n;
    size_t left = r->data.size() - r->pos;
    // Never more than is left, so at the end k is 0, which libcurl takes as the end of the upload.
    size_t k = want < left ? want : left;
    std::memcpy(buf, r->data.data() + r->pos, k);
    r->pos += k;
    return k;
}

std::string no_breaks(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c == '\r' || c == '\n') c = ' ';
    return o;
}

bool ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string wrap_base64(std::string_view bytes) {
    std::string b = base64_encode(bytes);
    std::string o;
    // The last line gets its CR LF too, however short: compose() puts the next boundary straight
    // after it, and a boundary has to start a line.
    for (size_t i = 0; i < b.size(); i += 76) o += b.substr(i, 76) + "\r\n";
    return o;
}

std::string part(const char* subtype, const std::string& body) {
    return std::string("Content-Type: text/") + subtype +
           "; charset=\"utf-8\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\n" + wrap_base64(body);
}

}  // namespace

bool is_address(std::string_view a) {
    auto at = a.find('@');
    if (at == std::string_view::npos || at == 0 || a.find('@', at + 1) != std::string_view::npos) return false;
    std::string_view domain = a.substr(at + 1);
    // Searching from index 1 skips a leading dot, so "a@.com" fails; "a@b." fails because nothing
    // follows its dot.
    auto dot = domain.find('.', 1);
    if (domain.empty() || dot == std::string_view::npos || dot + 1 >= domain.size()) return false;
    bool fit = true;
    for_each_codepoint(a, [&](char32_t c) {
        if (c < 0x21 || c == 0x7f || (c >= 0x80 && c < 0xa0) || is_space_cp(c) || c == ',' || c == ';' || c == '<' ||
            c == '>' || c == '"' || c == '(' || c == ')' || c == '[' || c == ']' || c == '\\' || c == 0xfffd)
            fit = false;
        return fit;
    });
    return fit;
}

// The pointer goes into the caller's vector and lasts only as long as that element does.
const std::string* first_bad_address(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses)
        if (!is_address(a)) return &a;
    return nullptr;
}

void set_ca_file(const std::string& path) {
    std::lock_guard<std::mutex> g(ca_mu);
    ca_file_ = path;
}

std::string header_text(std::string_view s) {
    std::string clean = no_breaks(s);
    if (ascii(clean)) return clean;
    // Encoded words of at most 45 bytes of text each, cut between code points.
    std::vector<std::string> words;
    std::string chunk;
    for_each_codepoint(clean, [&](char32_t c) {
        std::string cp;
        append_utf8(cp, c);
        // 45 bytes make 60 base64 characters, 72 with the wrapping, under the 75 that RFC 2047
        // allows a word. With two-byte characters a word closes at 44 bytes, as a 23rd would make
        // 46.
        if (chunk.size() + cp.size() > 45) {
            words.push_back("=?utf-8?b?" + base64_encode(chunk) + "?=");
            chunk.clear();
        }
        chunk += cp;
        return true;
    });
    if (!chunk.empty()) words.push_back("=?utf-8?b?" + base64_encode(chunk) + "?=");
    // The blank after CR LF marks a folded line, so the words remain one header value.
    return join(words, "\r\n ");
}

std::string format_address(std::string_view name, std::string_view addr) {
    std::string a = no_breaks(addr);
    if (name.empty()) return a;
    std::string n = no_breaks(name);
    // Encoded words are not decoded inside quotes, so this case returns before the quoting.
    if (!ascii(n)) return header_text(n) + " <" + a + ">";
    if (n.find_first_of("()<>@,:;.\"[]\\") != std::string::npos) {
        std::string q = "\"";
        for (char c : n) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        n = q + "\"";
    }
    return n + " <" + a + ">";
}

std::string compose(const Mail& m) {
    std::random_device rd;
    std::string boundary = "===============kivo" + std::to_string(rd()) + std::to_string(rd()) + "==";
    std::string o = "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\nMIME-Version: 1.0\r\n";
    o += "Subject: " + header_text(m.subject) + "\r\n";
    // From, To and Reply-To are not encoded here, so a name in them must already have passed
    // through format_address().
    o += "From: " + no_breaks(m.from) + "\r\n";
    o += "To: " + no_breaks(m.to) + "\r\n";
    if (!m.reply_to.empty()) o += "Reply-To: " + no_breaks(m.reply_to) + "\r\n";
    o += "\r\n--" + boundary + "\r\n" + part("plain", m.text);
    if (!m.html.empty()) o += "--" + boundary + "\r\n" + part("html", m.html);
    o += "--" + boundary + "--\r\n";
    return o;
}

void send(const Envelope& env, std::string_view message) {
    // A list piece that is no address would add a recipient or a header line:
    // nothing goes out then.
    if (const std::string* bad = first_bad_address(env.rcpt))
        throw Failure(false, "'" + no_breaks(*bad) + "' is not an email address");
    if (const std::string& why = curl::load(); !why.empty()) throw Failure(false, why);
    CURL* c = curl::easy_init();
    if (!c) throw Failure(false, "cannot start a mail connection");
    std::string host = no_breaks(env.host);
    // A colon is taken as the sign of an IPv6 literal, which needs brackets in a URL to keep its
    // colons apart from the port's.
    bool ipv6 = host.find(':') != std::string::npos;
    std::string url = std::string(env.implicit_tls ? "smtps://" : "smtp://") + (ipv6 ? "[" + host + "]" : host) + ":" +
                      std::to_string(env.port);
    std::string from = '<' + no_breaks(env.mail_from) + '>';
    curl_slist* rcpt = nullptr;
    for (const auto& r : env.rcpt) rcpt = curl::slist_append(rcpt, ('<' + no_breaks(r) + '>').c_str());
    char err[CURL_ERROR_SIZE] = {0};
    Reader reader{message, 0};
    long t = static_cast<long>(env.timeout * 1000);
    // The options given ts take whole seconds, so it is at least 1: a timeout of 0.5 gives t = 500
    // and ts = 1, and 2.7 gives 2700 and 2.
    long ts = static_cast<long>(env.timeout < 1 ? 1 : env.timeout);
    std::string ca = ca_file();
    curl::easy_setopt(c, CURLOPT_URL, url.c_str());
    curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, t);
    curl::easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, ts);
    // Together with the next option: under 1 byte a second for ts seconds ends the transfer.
    curl::easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl::easy_setopt(c, CURLOPT_LOW_SPEED_TIME, ts);
    curl::easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl::easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl::easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) curl::easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    if (!env.user.empty()) {
        curl::easy_setopt(c, CURLOPT_USERNAME, env.user.c_str());
        curl::easy_setopt(c, CURLOPT_PASSWORD, env.password.c_str());
    }
    curl::easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl::easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl::easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl::easy_setopt(c, CURLOPT_READFUNCTION, read_cb);
    curl::easy_setopt(c, CURLOPT_READDATA, &reader);
    curl::easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    CURLcode rc = curl::easy_perform(c);
    // libcurl keeps only a pointer to this list, so it is freed after the transfer; err and reader
    // must outlive easy_perform() for the same reason.
    curl::slist_free_all(rcpt);
    curl::easy_cleanup(c);
    if (rc == CURLE_OK) return;
    std::string text = err[0] ? err : curl::easy_strerror(rc);
    throw Failure(rc == CURLE_LOGIN_DENIED, text);
}

}  // namespace zandrel::util::smtp
