// Pull: the posting payload fetched from a registered outside software's
// export address, with its key, a since time and a message for each failure.
#include "platform/local_address.hpp"
#include "posting/posting.hpp"
#include "util/json_read.hpp"
#include "util/http_client.hpp"
#include "util/json_bounded.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

namespace {

// In bytes; handed to the request as its body limit in pull.
constexpr size_t kMaxPull = 20'000'000;

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. A plus sign
// must be escaped because a bare one stands for a blank: "10:00+05:30" gives "10%3A00%2B05%3A30".
std::string form_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since a negative char would make the shift below index outside the hex table.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The host of "scheme://host:port" as origin_of gives it (brackets removed).
std::string host_of_origin(const std::string& origin) {
    size_t p = origin.find("://");
    if (p == std::string::npos) return "";
    std::string rest = origin.substr(p + 3);
    if (!rest.empty() && rest[0] == '[') {
        size_t e = rest.find(']');
        return e == std::string::npos ? rest : rest.substr(1, e - 1);
    }
    size_t colon = rest.rfind(':');
    return colon == std::string::npos ? rest : rest.substr(0, colon);
}

}  // namespace

// Slashes at the end are dropped so the path joins with exactly one. An empty since time counts as
// none and adds no query.
std::string export_url(const std::string& url, const std::optional<std::string>& since) {
    std::string u = url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    u += "/kivo-ai/tally-export";
    if (since && !since->empty()) u += "?since=" + form_encode(*since);
    return u;
}

// Transport and JSON parsing failures are turned into EntryError, so the caller gets a message
// that names the software.
Json pull(const Json& source, const std::optional<std::string>& since, double timeout) {
    std::string name = util::string_member(source, "name");
    std::string url = util::string_member(source, "url");
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Tested after the slashes are stripped, so an address of "/" alone also counts as not
    // entered.
    if (url.empty())
        throw EntryError("Web address (URL) for this software is not entered - please enter it on the Software page");
    std::string key = util::string_member(source, "api_key");
    auto no_data = [&](const std::string& reason) { return EntryError("No data from " + name + ": " + reason); };

    util::http::Request req;
    req.method = "GET";
    req.url = export_url(url, since);
    req.headers = {{"User-Agent", "Kivo-AI"}, {"Accept", "application/json"}};
    // Taken from the final request address, so the key check below judges the host that is really
    // contacted.
    std::string origin = util::http::origin_of(req.url);
    if (origin.empty()) throw no_data("the web address '" + url + "' cannot be used");
    bool https = origin.rfind("https://", 0) == 0;
    if (!key.empty()) {
        // The key goes only where it cannot be read on the way.
        if (!https && !platform::is_local_host(host_of_origin(origin)))
            throw no_data("the API key is sent only over HTTPS or to an address of this PC or its network");
        req.headers.emplace_back("Authorization", "Bearer " + key);
    }
    req.connect_timeout = timeout;
    req.timeout = timeout;
    // The key check covers this one address only; a redirect followed here could carry the request
    // to a host that was not checked.
    req.follow_redirects = false;
    req.verify_tls = true;
    req.max_body = kMaxPull;
    util::http::Response res;
    try {
        res = util::http::perform(req);
    } catch (const util::http::HttpError& e) {
        throw no_data(e.what());
    }
    // Must stand before the general status test, which would report a 302 as a plain HTTP error
    // without its target.
    if (res.status >= 300 && res.status < 400) {
        std::string loc = res.header("Location");
        throw no_data("the software sent the request on to another address" + (loc.empty() ? "" : " (" + loc + ")"));
    }
    if (res.status < 200 || res.status >= 300) {
        std::string m = name + " returned HTTP " + std::to_string(res.status);
        if (res.status == 401 || res.status == 403) m += " (wrong API key?)";
        if (res.status == 404) m += " - /kivo-ai/tally-export is not built yet";
        throw EntryError(m);
    }
    std::string body = std::move(res.body);
    // Drops a UTF-8 byte order mark, so parsing starts at the JSON itself.
    if (body.rfind("\xEF\xBB\xBF", 0) == 0) body.erase(0, 3);
    if (!util::valid_utf8(body)) throw no_data("the answer is not UTF-8 text");
    Json v;
    try {
        v = util::parse_json(body);
    } catch (const Json::exception&) {
        throw EntryError(name + " did not send JSON");
    }
    // Only an object without a source of its own gets the registered name; other JSON is returned
    // unchanged.
    if (v.is_object() && blank(v.value("source", Json()))) v["source"] = name;
    return v;
}

}  // namespace zandrel::posting
