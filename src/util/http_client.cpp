#include "util/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "util/curl_lib.hpp"
#include "util/text.hpp"

namespace zandrel::util::http {

namespace {

struct Transfer {
    std::string body;
    Headers headers;
    size_t max_body = 0;
    bool too_large = false;
    // Inactivity watch: the time of the last byte moved in either direction.
    std::chrono::steady_clock::time_point last_progress;
    curl_off_t last_dl = -1, last_ul = -1, max_ul = 0;
    double timeout = 120;
    bool timed_out = false;

    // Streaming (Request::sink set).
    const Request* req = nullptr;
    CURL* handle = nullptr;
    bool head_done = false;   // on_head called, or the answer is a redirect to follow
    bool skip_body = false;   // the body of a redirect that is followed
    std::string pending;      // bytes of the piece being gathered
    std::uint64_t received = 0;
    std::exception_ptr failure;
};

std::uint64_t content_length(const Headers& headers) {
    for (const auto& [k, v] : headers) {
        if (ascii_lower(k) != "content-length") continue;
        std::uint64_t n = 0;
        if (v.empty()) return 0;
        for (char ch : v) {
            if (ch < '0' || ch > '9') return 0;
            n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        return n;
    }
    return 0;
}

// Decides, at the first byte of the body (or its end), whether this answer is
// the one the caller streams, and tells the caller its head.
void stream_head(Transfer& t) {
    if (t.head_done) return;
    t.head_done = true;
    long status = 0;
    curl::easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl tells the redirect's target only once the answer is over, so
    // its Location header decides here.
    if (t.req->follow_redirects && status >= 300 && status < 400) {
        for (const auto& [k, v] : t.headers) {
            if (ascii_lower(k) == "location" && !v.empty()) {
                t.skip_body = true;
                return;
            }
        }
    }
    if (t.req->on_head) t.req->on_head(status, t.headers);
}

void stream_piece(Transfer& t) {
    if (t.pending.empty()) return;
    t.req->sink(t.pending);
    t.received += t.pending.size();
    t.pending.clear();
    if (t.req->on_progress) t.req->on_progress(t.received, content_length(t.headers));
}

size_t on_stream(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    try {
        stream_head(*t);
        if (t->skip_body) return len;
        size_t piece = t->req->piece_size ? t->req->piece_size : 65536;
        size_t off = 0;
        while (off < len) {
            size_t take = std::min(piece - t->pending.size(), len - off);
            t->pending.append(data + off, take);
            off += take;
            if (t->pending.size() == piece) stream_piece(*t);
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->body.size() + len > t->max_body) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (an interim 1xx answer came before): start over.
        t->headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->max_ul = std::max(t->max_ul, ulnow);
        t->last_progress = now;
        return 0;
    }
    if (std::chrono::duration<double>(now - t->last_progress).count() > t->timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

bool is_credential(std::string_view name, const std::vector<std::string>& extra) {
    std::string n = ascii_lower(name);
    if (n == "authorization" || n == "cookie" || n == "proxy-authorization" || n == "x-api-key") return true;
    for (const auto& e : extra)
        if (ascii_lower(e) == n) return true;
    return false;
}

bool is_connect_failure(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SEND_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl::easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl::slist_free_all(s); }
};

// One exchange, no redirect handling. Sets `redirect` to the absolute target
// of a 3xx answer that names one.
Response perform_once(const Request& req, std::string& redirect) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl::easy_init());
    if (!handle) throw HttpError("could not start the HTTP client");
    CURL* c = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    Transfer t;
    t.max_body = req.max_body;
    t.timeout = req.timeout > 0 ? req.timeout : 120;
    t.last_progress = std::chrono::steady_clock::now();

    curl::easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl::easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl::easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl::easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl::easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    if (req.total_timeout > 0) curl::easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout * 1000));
    curl::easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((req.connect_timeout > 0 ? req.connect_timeout : 30) * 1000));
    t.req = &req;
    t.handle = c;
    bool streaming = static_cast<bool>(req.sink);
    if (streaming) {
        t.pending.reserve(req.piece_size ? req.piece_size : 65536);
        curl::easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(req.piece_size ? req.piece_size : 65536));
    }
    curl::easy_setopt(c, CURLOPT_WRITEFUNCTION, streaming ? on_stream : on_body);
    curl::easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl::easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl::easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl::easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl::easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl::easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.verify_tls ? 1L : 0L);
    curl::easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verify_tls ? 2L : 0L);
    if (!req.ca_file.empty()) curl::easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    // The environment's proxy settings are not honoured: a key must not travel
    // through a proxy nobody configured for this program.
    curl::easy_setopt(c, CURLOPT_PROXY, "");

    std::string method = req.method.empty() ? "GET" : req.method;
    bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "GET" && !sends_body) {
        curl::easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl::easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        if (sends_body) {
            curl::easy_setopt(c, CURLOPT_POST, 1L);
            curl::easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl::easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
        if (method != "POST") curl::easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    bool has_ct = false;
    for (const auto& [k, v] : req.headers) {
        std::string line = v.empty() ? k + ";" : k + ": " + v;  // "name;" sends an empty value
        list = curl::slist_append(list, line.c_str());
        if (ascii_lower(k) == "content-type") has_ct = true;
    }
    // libcurl's own additions that the peer should not see.
    list = curl::slist_append(list, "Accept:");
    list = curl::slist_append(list, "Expect:");
    if (sends_body && !has_ct) list = curl::slist_append(list, "Content-Type:");
    std::unique_ptr<curl_slist, SlistDeleter> hdrs(list);
    curl::easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());

    CURLcode rc = curl::easy_perform(c);

    long status = 0;
    curl::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connect_us = 0;
    curl::easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_off_t uploaded = 0;
    curl::easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    t.max_ul = std::max(t.max_ul, uploaded);
    bool connected = connect_us > 0 || status > 0;
    bool sent = connected && (req.body.empty() || t.max_ul >= static_cast<curl_off_t>(req.body.size()));
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl::easy_strerror(rc));

    if (t.failure) std::rethrow_exception(t.failure);
    if (rc != CURLE_OK) {
        if (t.too_large) throw TransferError("the reply is larger than " + std::to_string(req.max_body) + " bytes");
        if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && t.timed_out)) {
            if (!sent) throw ConnectError(connected ? "timed out while sending the request" : "timed out while connecting: " + what);
            throw TimeoutError("timed out");
        }
        if (is_connect_failure(rc)) throw ConnectError(what);
        if (rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING) {
            if (!sent) throw ConnectError(what);
            throw TransferError(what);
        }
        if (rc == CURLE_PARTIAL_FILE) throw ShortReplyError(what);
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) throw HttpError("bad address: " + what);
        throw TransferError(what);
    }

    if (streaming) {
        stream_head(t);
        if (!t.skip_body) stream_piece(t);
    }

    Response res;
    res.status = status;
    res.headers = std::move(t.headers);
    res.body = std::move(t.body);
    res.url = req.url;
    if (status >= 300 && status < 400) {
        char* target = nullptr;
        if (curl::easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) redirect = target;
    }
    return res;
}

}  // namespace

std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == ascii_lower(name)) return v;
    return {};
}

std::string origin_of(std::string_view url) {
    std::string u = ascii_lower(url);
    std::string scheme;
    if (u.rfind("http://", 0) == 0) scheme = "http";
    else if (u.rfind("https://", 0) == 0) scheme = "https";
    else return {};
    std::string_view rest = std::string_view(u).substr(scheme.size() + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view hostport = rest.substr(0, end);
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
    if (hostport.empty()) return {};
    std::string hp(hostport);
    bool has_port = false;
    if (!hp.empty() && hp.front() == '[') {
        has_port = hp.find("]:") != std::string::npos;
    } else {
        has_port = hp.find(':') != std::string::npos;
    }
    if (!has_port) hp += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + hp;
}

Response perform(const Request& req) {
    if (const std::string& why = curl::load(); !why.empty()) throw HttpError(why);
    Request cur = req;
    for (int hop = 0;; ++hop) {
        std::string redirect;
        Response res = perform_once(cur, redirect);
        // A streamed redirect answer was held back as one to follow; when it
        // is not followed after all, the caller still learns its head.
        auto last = [&]() -> Response {
            if (req.sink && req.follow_redirects && res.status >= 300 && res.status < 400 && !res.header("Location").empty() &&
                req.on_head)
                req.on_head(res.status, res.headers);
            return res;
        };
        if (!req.follow_redirects || redirect.empty() || hop >= req.max_redirects) return last();
        std::string from = origin_of(cur.url), to = origin_of(redirect);
        if (to.empty()) return last();
        if (from != to) {
            Headers kept;
            for (auto& h : cur.headers)
                if (!is_credential(h.first, req.credential_headers)) kept.push_back(h);
            cur.headers = std::move(kept);
        }
        if (res.status == 303 || ((res.status == 301 || res.status == 302) && cur.method == "POST")) {
            cur.method = "GET";
            cur.body.clear();
        }
        cur.url = redirect;
    }
}

Response get(const std::string& url, const Headers& headers, double timeout) {
    Request r;
    r.method = "GET";
    r.url = url;
    r.headers = headers;
    r.timeout = timeout;
    return perform(r);
}

Response post(const std::string& url, std::string body, const Headers& headers, double timeout) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.body = std::move(body);
    r.timeout = timeout;
    return perform(r);
}

}  // namespace zandrel::util::http
