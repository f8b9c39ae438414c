// The HTTP exchange with Tally (libcurl), answer parsing and the diagnosis of
// answers that are no XML.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "tally/tally_client.hpp"
#include "tally/xml_stream.hpp"
#include "util/curl_lib.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::tally {

namespace curl = util::curl;

namespace {

core::DataFolder& data_folder() {
    static core::DataFolder folder;
    return folder;
}

using Clock = std::chrono::steady_clock;

struct Exchange {
    TallyClient* client = nullptr;
    std::function<void(long long)> report;
    const std::string* body = nullptr;
    size_t sent = 0;
    bool connected = false;
    bool sent_all = false;
    bool timed_out = false;
    bool too_large = false;
    double timeout = 180;
    long long max_answer = kMaxAnswerBytes;
    Clock::time_point last;
    curl_off_t last_dl = -1, last_ul = -1;
    // The rate check: bytes of the answer at the start of the current window
    // of `timeout` seconds, which starts once the request is sent.
    bool window_open = false;
    Clock::time_point window_start;
    curl_off_t window_bytes = 0;
    // The answer: one buffer when its length is announced, else pieces joined
    // once at the end.
    std::string data;
    std::vector<std::string> pieces;
    long long count = 0;
    long long content_length = -1;
    std::string reason;
};

size_t read_cb(char* buf, size_t size, size_t nitems, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    if (!x->connected) {
        x->connected = true;
        x->last = Clock::now();
    }
    size_t room = size * nitems;
    size_t left = x->body->size() - x->sent;
    size_t n = std::min(room, left);
    std::memcpy(buf, x->body->data() + x->sent, n);
    x->sent += n;
    if (x->sent == x->body->size()) x->sent_all = true;
    return n;
}

size_t header_cb(char* buf, size_t size, size_t nitems, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    size_t n = size * nitems;
    std::string_view line(buf, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // Status line: "HTTP/1.1 200 OK". Keep the reason phrase.
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        x->reason = sp2 == std::string_view::npos ? std::string() : util::trim(line.substr(sp2 + 1));
        x->content_length = -1;
    } else if (n > 15 && util::ascii_lower(line.substr(0, 15)) == "content-length:") {
        std::string v = util::trim(line.substr(15));
        try {
            x->content_length = std::stoll(v);
        } catch (...) {
            x->content_length = -1;
        }
        if (x->content_length > x->max_answer) {
            x->too_large = true;
            return 0;  // refused before a byte of the body
        }
    }
    return n;
}

size_t write_cb(char* buf, size_t size, size_t nitems, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    size_t n = size * nitems;
    if (x->count + (long long)n > x->max_answer) {
        x->too_large = true;
        return 0;
    }
    try {
        if (x->content_length >= 0 && x->pieces.empty()) {
            if (x->data.empty()) x->data.reserve(size_t(x->content_length));
            x->data.append(buf, n);
        } else {
            if (!x->data.empty()) x->pieces.push_back(std::move(x->data)), x->data.clear();
            x->pieces.emplace_back(buf, n);
        }
    } catch (...) {
        return 0;  // out of memory: abort the transfer
    }
    x->count += (long long)n;
    x->last = Clock::now();
    if (x->report) x->report(x->count);
    return n;
}

int xferinfo_cb(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(ud);
    if (!x->connected) return 0;  // the connect time-out covers this wait
    auto now = Clock::now();
    if (dlnow != x->last_dl || ulnow != x->last_ul) {
        x->last_dl = dlnow;
        x->last_ul = ulnow;
        x->last = now;
        return 0;
    }
    if (std::chrono::duration<double>(now - x->last).count() > x->timeout) {
        x->timed_out = true;
        return 1;
    }
    // A trickle is no answer either: each window of `timeout` seconds after
    // the request was sent must bring kMinAnswerRate bytes a second.
    if (x->sent_all) {
        if (!x->window_open) {
            x->window_open = true;
            x->window_start = now;
            x->window_bytes = dlnow;
        } else if (std::chrono::duration<double>(now - x->window_start).count() >= x->timeout) {
            if (double(dlnow - x->window_bytes) < double(kMinAnswerRate) * x->timeout) {
                x->timed_out = true;
                return 1;
            }
            x->window_start = now;
            x->window_bytes = dlnow;
        }
    }
    return 0;
}

std::string port_of(const std::string& url) {
    size_t c = url.rfind(':');
    return c == std::string::npos ? std::string() : url.substr(c + 1);
}

std::string long_message(const std::string& url, const std::string& desc) {
    return "Could not connect to Tally (" + url +
           "). Check that Tally is open, a company is loaded, and in F1 > Settings > Connectivity port " +
           port_of(url) + " has 'TallyPrime acts as: Both/Server' set. [" + desc + "]";
}

std::string short_message(const std::string& url, const std::string& desc) {
    return "Could not connect to Tally (" + url + "). [" + desc + "]";
}

// Why a request did not reach Tally, in the user's words: the HTTP library's
// own text ("Failed to connect to 127.0.0.1 port 9000 after 0 ms: ...")
// means nothing to a shopkeeper. A time-out's words say "timed out".
std::string plain_failure(CURLcode rc, long os_errno, bool connected) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the computer name in the address is not known";
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) return "nothing is answering on that port";
            if (os_errno == ETIMEDOUT) return "timed out while connecting";
            return "that computer cannot be reached";
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? "timed out while sending the request" : "timed out while connecting";
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "the address is not a valid web address";
        case CURLE_OUT_OF_MEMORY:
            return "this computer ran out of memory";
        default:
            return connected ? "the connection broke off while the request was being sent"
                             : "the connection could not be made";
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first markup of an answer, lower case: the name of its first element
// ("envelope", "html"), or "!doctype html" for an HTML document type. White
// space, a byte-order mark, XML declarations, comments and any other
// document type (with its internal subset) are passed over. "" when the text
// does not start with markup.
std::string first_markup(std::string_view t) {
    size_t i = t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (int step = 0; step < 64; ++step) {
        while (i < t.size() && is_space(t[i])) ++i;
        if (i >= t.size() || t[i] != '<') return {};
        if (t.compare(i, 4, "<!--") == 0) {
            size_t e = t.find("-->", i + 4);
            if (e == std::string_view::npos) return {};
            i = e + 3;
            continue;
        }
        if (t.compare(i, 2, "<?") == 0) {
            size_t e = t.find("?>", i + 2);
            if (e == std::string_view::npos) return {};
            i = e + 2;
            continue;
        }
        size_t j = i + 1;
        while (j < t.size() && j - i < 64 && !is_space(t[j]) && t[j] != '>' && t[j] != '/' && t[j] != '[') ++j;
        std::string name = util::ascii_lower(t.substr(i + 1, j - i - 1));
        if (name != "!doctype") return name;
        size_t k = j;
        while (k < t.size() && is_space(t[k])) ++k;
        size_t w = k;
        while (w < t.size() && w - k < 64 && !is_space(t[w]) && t[w] != '>' && t[w] != '[') ++w;
        if (util::ascii_lower(t.substr(k, w - k)) == "html") return "!doctype html";
        size_t gt = t.find('>', w);
        size_t open = t.find('[', w);
        if (open != std::string_view::npos && (gt == std::string_view::npos || open < gt)) {
            size_t close = t.find(']', open);
            gt = close == std::string_view::npos ? close : t.find('>', close);
        }
        if (gt == std::string_view::npos) return {};
        i = gt + 1;
    }
    return {};
}

// Tally's answer is one element (ENVELOPE, RESPONSE for a few requests) and
// ends with that element's end tag. One that does not was cut short on the
// way, whatever its headers said (an answer without a declared length ends
// where the connection does), and nothing may be taken from it: a fast
// read's rows would simply stop there. Answers that are not XML elements (a
// web page, text) are left to the diagnosis of what answers on the port.
void check_whole(std::string_view text) {
    const std::string root = first_markup(text);
    if (root.empty() || root[0] == '!' || root == "html" || root == "head" || root == "body") return;
    size_t end = text.size();
    while (end > 0 && (is_space(text[end - 1]) || text[end - 1] == '\0')) --end;
    const std::string_view t = text.substr(0, end);
    const size_t lt = t.rfind('<');
    if (lt != std::string_view::npos && t.size() - lt >= 3 && t.back() == '>') {
        std::string_view last = t.substr(lt + 1, t.size() - lt - 2);  // "/ENVELOPE" or "ENVELOPE/"
        const bool end_tag = last.front() == '/';
        const bool empty_root = !end_tag && last.back() == '/';
        if (end_tag) last.remove_prefix(1);
        if (empty_root) last.remove_suffix(1);
        size_t name_end = 0;
        while (name_end < last.size() && !is_space(last[name_end])) ++name_end;
        const bool rest_blank = end_tag ? util::trim(last.substr(name_end)).empty() : true;
        if ((end_tag || empty_root) && rest_blank && util::ascii_lower(last.substr(0, name_end)) == root) return;
    }
    throw TallyConnectionLost();
}

}  // namespace

void set_data_dir(const std::filesystem::path& dir) { data_folder().set(dir); }

std::filesystem::path data_dir() { return data_folder().get(); }

namespace detail {

namespace {

// Saves the request and the answer for diagnosis; gives the file's path
// (formed even when the writing failed).
std::string save_answer(const std::string& request, const std::string& text) {
    std::string dump;
    try {
        std::filesystem::path p = data_dir() / "tally_bad_response.xml";
        dump = util::path_text(p);
        // The first few megabytes tell what answered; an endless answer is
        // not written out whole.
        std::string content = "<!-- REQUEST:\n" + util::replace_all(request, "--", "- -") + "\n-->\n";
        if (text.size() > kSavedAnswerBytes) {
            content.append(text, 0, kSavedAnswerBytes);
            content += "\n<!-- CUT: the answer had " + std::to_string(text.size()) + " bytes -->\n";
        } else {
            content += text;
        }
        std::filesystem::create_directories(p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path());
        util::write_atomic(p, content);
    } catch (...) {
        // The diagnosis matters more than the saved copy.
    }
    return dump;
}

// The message for another program on Tally's port, or "" when the answer
// does not look like one.
std::string other_program(const std::string& url, const std::string& text, const std::function<std::string()>& dump) {
    // Tally's own answer, however cut or damaged, is no other program's.
    const std::string first = first_markup(text);
    if (first == "envelope") return {};
    std::string low = util::lower(util::cp_cut(util::ltrim(text), 3000));
    std::string port = port_of(url);
    if (low.find("license server") != std::string::npos || low.find("gateway version") != std::string::npos) {
        return "Port " + port +
               " is used by the TALLY LICENSE SERVER, not by TallyPrime. Do not change the license server. "
               "Instead give TallyPrime a free port: in TallyPrime F1 > Settings > Connectivity set "
               "'TallyPrime acts as' = Both and Port = 9100, restart Tally, and put port = 9100 in "
               "config.ini [tally]. (Answer saved: " +
               dump() + ")";
    }
    // Only a plain HTML page: one that starts as one, not a text that has a
    // <BODY> somewhere (Tally's own answers have one).
    for (const char* mark : {"html", "!doctype html", "head", "body"}) {
        if (first == mark) {
            return "Port " + port +
                   " is answering with a WEB PAGE, not Tally - another program (web server, IIS, XAMPP, "
                   "other software) is using port " +
                   port +
                   ". Fix: in TallyPrime F1 > Settings > Connectivity set another free port (e.g. 9100), "
                   "restart Tally, and put the same port in config.ini [tally] port. (Answer saved: " +
                   dump() + ")";
        }
    }
    return {};
}

}  // namespace

// Explains an answer that is no XML: which program answers on Tally's port.
// Saves the request and the answer for diagnosis first.
[[noreturn]] void diagnose(const std::string& url, const std::string& request, const std::string& text,
                           const std::string& parse_error) {
    std::string dump = save_answer(request, text);
    std::string msg = other_program(url, text, [&] { return dump; });
    if (!msg.empty()) throw TallyError(msg);
    if (first_markup(text) == "envelope") {
        // Tally's own answer that does not read: cut short, or damaged.
        static const std::string close_tag = "</envelope>";
        std::string tail = util::ascii_lower(std::string_view(text).substr(text.size() > 64 ? text.size() - 64 : 0));
        if (tail.find(close_tag) == std::string::npos)
            throw TallyError("Tally's answer was cut short: it ends before its last element (XML error: " + parse_error +
                             "). Try again; if it happens again, restart Tally. Full answer saved here: " + dump);
        throw TallyError("Tally's answer is damaged: it is not well-formed XML (XML error: " + parse_error +
                         "). Full answer saved here: " + dump);
    }
    std::string snippet = util::cp_cut(util::squeeze_space(text), 160);
    throw TallyError("Could not understand Tally's answer (XML error: " + parse_error +
                     "). It starts with: " + util::py_repr(snippet) + ". Full answer saved here: " + dump);
}

// Tally answers every request with an ENVELOPE. A well-formed answer with
// another root that reads like the licence server or a web page comes from
// another program on the port: explain it instead of reading no objects.
void check_answer_root(const std::string& url, const std::string& request, const std::string& text,
                       const std::string& root_tag) {
    if (util::ascii_lower(root_tag) == "envelope") return;
    std::string msg = other_program(url, text, [&] { return save_answer(request, text); });
    if (!msg.empty()) throw TallyError(msg);
}

}  // namespace detail

// ---- TallyClient: settings -------------------------------------------------------

TallyClient::TallyClient(std::string url, double timeout) {
    s_.url = std::move(url);
    s_.timeout = timeout;
}

TallyClient::TallyClient(const TallyClient& other) : s_(other.snapshot()) {}

TallyClient& TallyClient::operator=(const TallyClient& other) {
    if (this != &other) {
        Settings s = other.snapshot();
        std::lock_guard<std::mutex> lk(mu_);
        s_ = std::move(s);
    }
    return *this;
}

TallyClient::Settings TallyClient::snapshot() const {
    std::lock_guard<std::mutex> lk(mu_);
    return s_;
}

std::string TallyClient::url() const {
    std::lock_guard<std::mutex> lk(mu_);
    return s_.url;
}
void TallyClient::set_url(std::string url) {
    std::lock_guard<std::mutex> lk(mu_);
    s_.url = std::move(url);
}
double TallyClient::timeout() const {
    std::lock_guard<std::mutex> lk(mu_);
    return s_.timeout;
}
void TallyClient::set_timeout(double seconds) {
    std::lock_guard<std::mutex> lk(mu_);
    s_.timeout = seconds;
}
long long TallyClient::max_answer() const {
    std::lock_guard<std::mutex> lk(mu_);
    return s_.max_answer;
}
void TallyClient::set_max_answer(long long bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    s_.max_answer = bytes;
}
BytesCallback TallyClient::on_bytes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return s_.on_bytes;
}
void TallyClient::set_on_bytes(BytesCallback cb) {
    std::lock_guard<std::mutex> lk(mu_);
    s_.on_bytes = std::move(cb);
}

std::string TallyClient::port_() const { return port_of(url()); }

void TallyClient::waiting_() { report_(-1); }

void TallyClient::report_(long long count) {
    BytesCallback cb = on_bytes();  // looked up anew for every report
    if (!cb) return;
    try {
        cb(count);
    } catch (...) {
        // Progress is a courtesy; it never stops a request.
    }
}

// ---- transport -------------------------------------------------------------------

std::string TallyClient::exchange_(const std::string& xml, bool long_msg, double whole_seconds) {
    const std::string url = this->url();
    const double wait = timeout();
    // Not Tally's settings but this computer's: the advice of the long
    // message would send the user to look in the wrong place.
    if (const std::string& why = curl::load(); !why.empty()) throw TallyError(short_message(url, why));
    auto fail = [&](const std::string& desc) -> TallyError {
        return TallyError(long_msg ? long_message(url, desc) : short_message(url, desc));
    };

    waiting_();

    CURL* h = curl::easy_init();
    if (!h) throw fail("could not start an HTTP request");
    struct Cleanup {
        CURL* h;
        curl_slist* hdrs = nullptr;
        ~Cleanup() {
            curl::slist_free_all(hdrs);
            curl::easy_cleanup(h);
        }
    } cleanup{h};

    Exchange x;
    x.client = this;
    x.body = &xml;
    x.timeout = wait > 0 ? wait : 0.001;
    x.max_answer = max_answer();
    x.report = [this](long long n) { report_(n); };

    cleanup.hdrs = curl::slist_append(cleanup.hdrs, "Content-Type: text/xml; charset=utf-8");
    cleanup.hdrs = curl::slist_append(cleanup.hdrs, "Expect:");
    curl::easy_setopt(h, CURLOPT_URL, url.c_str());
    curl::easy_setopt(h, CURLOPT_POST, 1L);
    curl::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(xml.size()));
    curl::easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
    curl::easy_setopt(h, CURLOPT_READDATA, &x);
    curl::easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.hdrs);
    curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl::easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl::easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    curl::easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl::easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(h, CURLOPT_PROXY, "");  // Tally is local: never through a proxy
    curl::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl::easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(x.timeout * 1000) > 0 ? long(x.timeout * 1000) : 1L);
    curl::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (whole_seconds > 0) curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, long(whole_seconds * 1000)));

    CURLcode rc = curl::easy_perform(h);
    if (rc == CURLE_OK) {
        long status = 0;
        curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status >= 300)
            throw TallyAnswerError(fail("HTTP Error " + std::to_string(status) + (x.reason.empty() ? "" : ": " + x.reason)).what());
        if (x.content_length >= 0 && x.count != x.content_length) throw TallyConnectionLost();
        if (x.pieces.empty()) return std::move(x.data);
        size_t total = 0;
        for (const auto& p : x.pieces) total += p.size();
        std::string out;
        out.reserve(total);
        for (auto& p : x.pieces) {
            out += p;
            std::string().swap(p);
        }
        return out;
    }
    if (x.too_large)
        throw TallyAnswerError("Tally's answer passed " +
                         (x.max_answer >= (1 << 20) ? std::to_string(x.max_answer >> 20) + " MB"
                                                    : std::to_string(x.max_answer) + " bytes") +
                         " and its reading was stopped: no company's books give an answer this large. Restart "
                         "Tally and try again; if it happens again, check that no other program answers on port " +
                         port_of(url) + ".");
    if (x.timed_out) {
        if (!x.sent_all) throw fail("timed out");
        throw TallyTimeout();
    }
    long os_errno = 0;
    curl::easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    if (!x.connected || !x.sent_all) throw fail(plain_failure(rc, os_errno, x.connected));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TallyTimeout();
    // Reset, closed before the declared length, not HTTP: the answer never
    // came whole, whatever the library calls it.
    throw TallyConnectionLost();
}

std::string transport_message(const TallyTransportError& e, const std::string& url) {
    const std::string tally = url.empty() ? std::string("Tally") : "Tally (" + url + ")";
    if (dynamic_cast<const TallyTimeout*>(&e))
        return tally + " took the request but did not answer in time. Is Tally busy with a report "
               "or a dialog box? Try again when it is free.";
    return "The connection to " + tally + " broke off before its answer was complete. Try again.";
}

std::string TallyClient::post(const std::string& xml) { return post(xml, 0); }

std::string TallyClient::post(const std::string& xml, double whole_seconds) {
    std::string text = clean_xml(decode_reply(exchange_(xml, true, whole_seconds)));
    check_whole(text);
    return text;
}

std::unique_ptr<XmlElement> TallyClient::post_parse(const std::string& xml) {
    std::string text = post(xml);
    XmlParseError e;
    auto root = parse_xml(text, e);
    if (!root) detail::diagnose(url(), xml, text, e.message);
    if (const XmlElement* le = root->descendant("LINEERROR"); le && !le->text.empty())
        throw TallyError("Tally error: " + util::trim(le->text));
    detail::check_answer_root(url(), xml, text, root->tag);
    return root;
}

bool TallyClient::ping() {
    try {
        post("<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>");
        return true;
    } catch (const TallyError&) {
        return false;
    }
}

std::string TallyClient::post_report(const std::string& xml) {
    std::string text = decode_reply(exchange_(xml, false));
    // A report's answer is never empty: one with nothing in it ended with
    // the connection before its first byte.
    if (util::trim(text).empty()) throw TallyConnectionLost();
    check_whole(text);
    size_t open = text.find("<LINEERROR>");
    if (open != std::string::npos) {
        size_t close = text.find("</LINEERROR>", open + 11);
        if (close != std::string::npos)
            throw TallyError("Tally error: " + util::trim(std::string_view(text).substr(open + 11, close - open - 11)));
    }
    return text;
}

}  // namespace zandrel::tally
