// The fake outside software over the loopback test server.
#include "fakes/outside_software.hpp"

#include "support/loopback_http.hpp"

namespace zandrel::testing {

namespace {

// Turns a query value back into plain text: '+' becomes a space and %XX the byte it names, so
// "a%3Ab+c" gives "a:b c". A '%' with fewer than two characters after it is copied as it stands,
// so "50%" stays "50%".
std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

OutsideSoftware::OutsideSoftware(std::string key, Json payload) : key_(std::move(key)), payload_(std::move(payload)) {
    // Null means that no payload was given, and one small Sales voucher takes its place; an empty
    // object or array is kept. set_payload() makes no such replacement.
    if (payload_.is_null())
        payload_ = Json{{"vouchers", Json::array({Json{{"ref_id", "EXT-1"}, {"voucher_type", "Sales"},
                                                       {"party", "ABC Traders"},
                                                       {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", 100}}})}}})}};
    http_ = std::make_unique<LoopbackHttp>([this](const LoopbackHttp::Request& r) {
        std::string path = r.target.substr(0, r.target.find('?'));
        if (r.method == "GET" && path == "/kivo-ai/ping")
            return LoopbackHttp::Reply::ok(R"({"ok": true, "name": "Fake ERP"})", "application/json");
        if (r.method != "GET" || path != "/kivo-ai/tally-export") return LoopbackHttp::Reply::status(404, "not here");
        // Held to the end of the handler, since a test may change mode_ and payload_ from its own
        // thread. Pings and unknown paths have already returned and leave no record.
        std::lock_guard lk(mu_);
        std::optional<std::string> since;
        size_t q = r.target.find('?');
        if (q != std::string::npos) {
            std::string query = r.target.substr(q + 1);
            // `since` is recognised only as the first parameter, and its value runs to the end of
            // the target: "?a=1&since=x" records none.
            if (query.rfind("since=", 0) == 0) since = form_decode(query.substr(6));
        }
        // Recorded before the key and the mode are looked at, so refused exports show too. Both
        // lists grow together: the same index means the same request.
        since_.push_back(since);
        auth_.push_back(r.header("Authorization"));
        if (!key_.empty() && r.header("Authorization") != "Bearer " + key_)
            return LoopbackHttp::Reply::answer(401, R"({"error": "bad key"})", "application/json");
        switch (mode_) {
            case Mode::unauthorized: return LoopbackHttp::Reply::answer(401, "{}", "application/json");
            case Mode::forbidden: return LoopbackHttp::Reply::answer(403, "{}", "application/json");
            case Mode::not_found: return LoopbackHttp::Reply::status(404, "Not Found");
            case Mode::server_error: return LoopbackHttp::Reply::status(500, "oops");
            case Mode::bom: return LoopbackHttp::Reply::ok("\xEF\xBB\xBF" + util::dump(payload_), "application/json");
            case Mode::empty: return LoopbackHttp::Reply::ok("", "application/json");
            // 20,000,003 bytes that still parse as an empty array, so the size alone gives a
            // reader cause to refuse it.
            case Mode::oversized: return LoopbackHttp::Reply::ok("[" + std::string(20'000'001, ' ') + "]", "application/json");
            case Mode::redirect:
                return LoopbackHttp::Reply::status(302, "", {{"Location", "http://203.0.113.9/kivo-ai/tally-export"}});
            case Mode::normal: break;
        }
        return LoopbackHttp::Reply::ok(util::dump(payload_), "application/json");
    });
}

// Defined here because unique_ptr needs the complete LoopbackHttp, which the header only declares.
// http_ is declared last and so goes first, while the members its handler uses still exist.
OutsideSoftware::~OutsideSoftware() = default;

std::string OutsideSoftware::url() const { return http_->url(); }

void OutsideSoftware::set_mode(Mode m) {
    std::lock_guard lk(mu_);
    mode_ = m;
}

void OutsideSoftware::set_payload(Json p) {
    std::lock_guard lk(mu_);
    payload_ = std::move(p);
}

std::vector<std::optional<std::string>> OutsideSoftware::since_seen() const {
    std::lock_guard lk(mu_);
    return since_;
}

std::vector<std::string> OutsideSoftware::auth_seen() const {
    std::lock_guard lk(mu_);
    return auth_;
}

std::vector<std::string> OutsideSoftware::targets() const {
    std::vector<std::string> t;
    for (const auto& r : http_->requests()) t.push_back(r.target);
    return t;
}

}  // namespace zandrel::testing
