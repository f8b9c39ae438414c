/*
 * Keeps the user's list of accounting sources in a JSON file, answers questions about it and tests
 * whether a source can be reached. Lookups and edits start from load, which repairs what it read
 * in memory; edits hold g_lock from that load until save_registry has written the result, so two
 * edits cannot undo each other. Records shown to the user pass through public_view, which drops
 * the key, while get hands test the key in clear. The same field checks serve a single save and a
 * whole restored list.
 */
#include "store/sources.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "core/secret.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace zandrel::sources {

namespace {

// Held by select, remove, save and set_meta across load, change and save_registry. It is not
// recursive, so none of these may call another while holding it. Where both locks are needed,
// g_notice_mu is taken second.
std::mutex g_lock;
// Set when a damaged list was kept aside and the default put in its place;
// cleared when the list is next saved.
std::mutex g_notice_mu;
// Guarded by its own mutex because readers, which do not take g_lock, can also come upon a damaged
// file and set it.
std::string g_notice;

// A list that exists but cannot be read is moved out of the way before
// anything is written over it, and the user is told.
void keep_damaged_aside() {
    // Two readers may find the same damaged file. The second waits here, then sees that the file
    // is gone and leaves the first one's notice as it is.
    std::lock_guard lk(g_notice_mu);
    std::error_code ec;
    if (!std::filesystem::exists(file(), ec)) return;  // another reader was first
    try {
        std::filesystem::path bad = util::keep_aside(file());
        g_notice = "The software list (sources.json) could not be read and was reset to TallyPrime alone. "
                   "The damaged file is kept as " + bad.filename().string() + " in the data folder.";
    } catch (const std::exception&) {
        g_notice = "The software list (sources.json) could not be read; TallyPrime is used until it is repaired.";
    }
}

const char* const kPresetName = "KIVO Mandi";

// The id, type and builtin flag belong together: save and remove go by the flag, load looks for
// the id, and checked_registry demands all three. A change here has to be made there too.
Json tally_record() {
    Json r = Json::object();
    r["id"] = "tally";
    r["type"] = "tally";
    r["name"] = "TallyPrime";
    r["builtin"] = true;
    return r;
}

// A record that is no object, or whose id is missing or not text, gives "". Loops over the list
// can therefore pass odd entries without throwing.
std::string id_of(const Json& r) {
    if (!r.is_object()) return "";
    auto it = r.find("id");
    return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}

bool builtin(const Json& r) {
    if (!r.is_object()) return false;
    auto it = r.find("builtin");
    return it != r.end() && it->is_boolean() && it->get<bool>();
}

// The result points into reg itself, so writing through it changes the registry. It must not be
// used after sources are added to or removed from the list.
Json* find(Json& reg, const std::string& sid) {
    for (auto& r : reg["sources"])
        if (id_of(r) == sid) return &r;
    return nullptr;
}

// The stored key in clear; a key that cannot be read back counts as none.
std::string clear_key(const Json& r) {
    // Failing softly keeps the rest of the record usable: test then simply sends no Authorization
    // header.
    std::string k = util::member_json_text(r, "api_key");
    if (k.empty()) return k;
    try {
        return secret::unprotect(k);
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

std::filesystem::path file() { return store::data_dir() / "sources.json"; }

// Save accepts only types that are keys here. public_view reads label and ready of a type it finds
// without checking for them, so every entry needs both.
const Json kTypes = [] {
    Json j = Json::object();
    Json tally = Json::object();
    tally["label"] = "TallyPrime";
    tally["ready"] = true;
    tally["fields"] = Json::array();
    tally["desc"] = "Tally data (port 9000) - AI questions, reminders, MIS, alerts, entry all active.";
    j["tally"] = tally;
    Json web = Json::object();
    web["label"] = "Web software (KIVO / other)";
    web["ready"] = false;
    web["fields"] = Json::array({"url", "api_key"});
    web["desc"] = std::string("Your web-based software (like ") + kPresetName +
                  "). Register + connection test for now; AI coming soon.";
    j["webapp"] = web;
    return j;
}();

// Each type named here has to be a key of kTypes other than "tally", or checked_fields refuses the
// record made from the preset.
const Json kPresets = [] {
    Json a = Json::array();
    Json one = Json::object();
    one["type"] = "webapp";
    one["name"] = kPresetName;
    one["hint"] = "Mandi (wholesale market) trading software";
    a.push_back(one);
    Json two = Json::object();
    two["type"] = "webapp";
    two["name"] = "Other web software";
    two["hint"] = "Any web software that has an API";
    a.push_back(two);
    return a;
}();

const std::vector<std::string> kTallyFeatures = {"ai", "reminders", "daily", "alerts", "entries", "tdl"};

Json default_registry() {
    Json d = Json::object();
    d["active"] = "tally";
    d["sources"] = Json::array({tally_record()});
    return d;
}

// The repairs change only the returned copy; they reach the file when a caller saves. A damaged
// file is the exception, being moved aside at once.
Json load() {
    Json d;
    auto text = util::read_file(file());
    if (text) d = util::parse_or_discarded(*text);
    std::error_code ec;
    // No text although the file exists means that it could not be read, which counts as damage. A
    // file that is simply absent is a normal first start and raises no notice.
    if ((text && (d.is_discarded() || !d.is_object())) || (!text && std::filesystem::exists(file(), ec)))
        keep_damaged_aside();
    if (!text || d.is_discarded() || !d.is_object()) d = default_registry();
    // For example, {"active": "shop", "sources": 5} gets an empty list here, then the built-in
    // record, and finally "tally" as active because "shop" names nothing.
    if (!d.contains("sources") || !d["sources"].is_array()) d["sources"] = Json::array();
    bool has_tally = false;
    for (const auto& r : d["sources"])
        if (id_of(r) == "tally") has_tally = true;
    if (!has_tally) d["sources"].insert(d["sources"].begin(), tally_record());
    std::string act = d.contains("active") && d["active"].is_string() ? d["active"].get<std::string>() : "";
    bool found = false;
    for (const auto& r : d["sources"])
        if (r.is_object() && r.contains("id") && r["id"] == Json(act)) found = true;
    // A missing active was read as "", which a record with an empty id would match, so presence
    // and type are tested again. From here on active is a string, and callers read it without
    // checking.
    if (!found || !d.contains("active") || !d["active"].is_string()) d["active"] = "tally";
    return d;
}

// Works on a copy, so the caller's registry keeps its keys in the form it had them.
void save_registry(const Json& registry) {
    Json d = registry;
    if (d.contains("sources") && d["sources"].is_array()) {
        for (auto& r : d["sources"]) {
            if (!r.is_object() || !r.contains("api_key") || !r["api_key"].is_string()) continue;
            std::string k = r["api_key"].get<std::string>();
            // Records that came from load carry keys already protected; without this test each
            // save would wrap them once more.
            if (!k.empty() && !secret::is_protected(k)) r["api_key"] = secret::protect(k);
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(file().parent_path(), ec);
    // JSON writes a line break inside a string as an escape, so the replacement touches only the
    // breaks of the layout.
    std::string text = util::replace_all(util::dump(d, util::kIndent2), "\n", "\r\n");
    util::write_atomic(file(), text);
    // Reached only when the write did not throw, so a failed save leaves the notice standing.
    std::lock_guard lk(g_notice_mu);
    g_notice.clear();
}

std::string reset_notice() {
    std::lock_guard lk(g_notice_mu);
    return g_notice;
}

// Every member except the key is copied, so anything newly stored on a record becomes visible to
// the user unless it is left out here too.
Json public_view(const Json& s) {
    Json p = Json::object();
    for (auto it = s.begin(); it != s.end(); ++it)
        if (it.key() != "api_key") p[it.key()] = it.value();
    // Says that a key is stored, not that it can still be read back.
    p["api_key_set"] = !util::member_json_text(s, "api_key").empty();
    std::string type = util::member_json_text(s, "type");
    auto t = kTypes.find(type);
    // An unknown type is shown under its own name: "erp" gives type_label "erp", ready false and
    // no features.
    p["type_label"] = t != kTypes.end() ? (*t)["label"] : Json(type);
    p["ready"] = t != kTypes.end() ? (*t)["ready"].get<bool>() : false;
    p["features"] = type == "tally" ? Json(kTallyFeatures) : Json::array();
    return p;
}

std::optional<Json> get(const std::string& sid) {
    Json d = load();
    for (const auto& r : d["sources"]) {
        if (id_of(r) != sid) continue;
        Json out = r;
        // Replaced only when present, so a record without a key does not gain an empty one.
        if (out.contains("api_key")) out["api_key"] = clear_key(r);
        return out;
    }
    return std::nullopt;
}

Json active() {
    Json d = load();
    std::string act = d["active"].get<std::string>();
    for (const auto& r : d["sources"])
        if (id_of(r) == act) return public_view(r);
    // Load leaves active naming a record of the list, so this is a fallback should that rule ever
    // change.
    return public_view(tally_record());
}

Json listing() {
    Json d = load();
    Json out = Json::object();
    out["ok"] = true;
    out["active"] = d["active"];
    Json list = Json::array();
    // An entry that is no object appears as an empty record, so the answer has as many entries as
    // the file.
    for (const auto& r : d["sources"]) list.push_back(public_view(r.is_object() ? r : Json::object()));
    out["sources"] = list;
    out["types"] = kTypes;
    out["presets"] = kPresets;
    // Load has already run in this call, so damage found just now is reported in the same answer.
    if (std::string n = reset_notice(); !n.empty()) out["notice"] = n;
    return out;
}

Json select(const std::string& sid) {
    {
        // The inner block gives the lock back before active reads the file again.
        std::lock_guard lk(g_lock);
        Json d = load();
        if (!find(d, sid)) throw ValidationError("This software is not in the list");
        d["active"] = sid;
        save_registry(d);
    }
    return active();
}

// Answers true or throws; both refusals come before anything is saved.
bool remove(const std::string& sid) {
    std::lock_guard lk(g_lock);
    Json d = load();
    auto& list = d["sources"];
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (id_of(*it) != sid) continue;
        if (builtin(*it)) throw ValidationError("Tally cannot be removed");
        // Erasing invalidates the iterator, so the work is finished and returned from inside the
        // loop.
        list.erase(it);
        if (d["active"] == Json(sid)) d["active"] = "tally";
        save_registry(d);
        return true;
    }
    throw ValidationError("Software not found");
}

// "My  Shop & Co." becomes "my-shop-co-" in the loop, since a run of other characters gives one
// dash, and "my-shop-co" after trimming. If that is taken, the result is "my-shop-co-2".
std::string slug(const std::string& name, const std::vector<std::string>& taken) {
    std::string low = util::lower(name), base;
    bool dash = false;
    for (char c : low) {
        // Bytes of non-ASCII letters fall outside both ranges, so a name written wholly in another
        // script leaves only a dash and ends up as "software".
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            base.push_back(c);
            dash = false;
        } else if (!dash) {
            base.push_back('-');
            dash = true;
        }
    }
    size_t a = base.find_first_not_of('-');
    base = a == std::string::npos ? "" : base.substr(a, base.find_last_not_of('-') - a + 1);
    // The cut comes before the number is added, so an id can be longer than 30 characters.
    base = base.substr(0, 30);
    if (base.empty()) base = "software";
    auto used = [&](const std::string& id) { return std::find(taken.begin(), taken.end(), id) != taken.end(); };
    if (!used(base)) return base;
    for (int n = 2;; ++n)
        if (!used(base + "-" + std::to_string(n))) return base + "-" + std::to_string(n);
}

namespace {
std::string normalise_url(const std::string& raw) {
    std::string u = util::trim(raw);
    while (!u.empty() && u.back() == '/') u.pop_back();
    std::string low = util::ascii_lower(u);
    if (!u.empty() && low.rfind("http://", 0) != 0 && low.rfind("https://", 0) != 0) u = "https://" + u;
    return u;
}

// The type, name and web address of a web software as a save keeps them.
struct WebFields {
    std::string type, name, url;
};
WebFields checked_fields(const Json& body) {
    WebFields f{util::trim(util::member_json_text(body, "type")), util::trim(util::member_json_text(body, "name")),
                normalise_url(util::member_json_text(body, "url"))};
    if (f.type.empty()) f.type = "webapp";
    // "tally" is a known type but is refused, so no second record of that type can be made this
    // way.
    if (!kTypes.contains(f.type) || f.type == "tally") throw ValidationError("This software type cannot be added");
    if (f.name.empty()) throw ValidationError("Please enter the software name");
    return f;
}
}  // namespace

Json checked_registry(const Json& registry) {
    if (!registry.is_object() || !registry.contains("sources") || !registry["sources"].is_array())
        throw ValidationError("it is not a list of software");
    // An active id that names no record passes here; load turns it into "tally" when the file is
    // read.
    if (registry.contains("active") && !registry["active"].is_string())
        throw ValidationError("the active software is not named by its id");
    Json out = registry;
    for (auto& r : out["sources"]) {
        if (!r.is_object() || id_of(r).empty()) throw ValidationError("a software in it has no id");
        // Any one mark of the built-in record calls for all of them. An id "tally" without the
        // flag is refused, and so is the flag under another id.
        if (id_of(r) == "tally" || builtin(r)) {
            if (id_of(r) != "tally" || !builtin(r) || util::member_json_text(r, "type") != "tally" || r.contains("url"))
                throw ValidationError("Tally cannot be edited");
            continue;
        }
        WebFields f = checked_fields(r);
        r["type"] = f.type;
        r["name"] = f.name;
        r["url"] = f.url;
        if (r.contains("notes")) r["notes"] = util::trim(util::member_json_text(r, "notes"));
        if (r.contains("api_key") && !r["api_key"].is_string()) throw ValidationError("an API key in it is not text");
    }
    return out;
}

Json save(const Json& body) {
    // Checked before the lock is taken, so a bad body fails without reading the file.
    auto [type, name, url] = checked_fields(body);

    std::lock_guard lk(g_lock);
    Json d = load();
    std::string sid = util::member_json_text(body, "id");
    // An id that is not in the list is no error: a new record is added, with an id made from the
    // name.
    Json* rec = sid.empty() ? nullptr : find(d, sid);
    if (rec && builtin(*rec)) throw ValidationError("Tally cannot be edited");
    if (!rec) {
        std::vector<std::string> taken;
        for (const auto& r : d["sources"]) taken.push_back(id_of(r));
        Json r = Json::object();
        r["id"] = slug(name, taken);
        r["type"] = type;
        d["sources"].push_back(r);
        // Taken after push_back, which may move the records of the array.
        rec = &d["sources"].back();
    }
    std::string key = util::member_json_text(body, "api_key");
    // Has to be read, like the old address, before the fields are overwritten below: the check
    // compares the origin of the old address with that of the new one.
    std::string kept = util::member_json_text(*rec, "api_key");
    // A kept key goes only to the scheme, host and port it was typed for.
    if (key.empty() && !kept.empty() &&
        !secret::may_keep(kept, util::http::origin_of(util::member_json_text(*rec, "url")), util::http::origin_of(url)))
        throw ValidationError("The web address changed - please type the API key again");
    (*rec)["type"] = type;
    (*rec)["name"] = name;
    (*rec)["url"] = url;
    (*rec)["notes"] = util::trim(util::member_json_text(body, "notes"));
    // An empty key in the body means that the stored one stays.
    if (!key.empty()) (*rec)["api_key"] = secret::protect_for_storage(util::trim(key));
    Json stored = *rec;
    save_registry(d);
    return public_view(stored);
}

// Null values are passed over, so a call can add or replace members but not take one away.
std::optional<Json> set_meta(const std::string& sid, const Json& values) {
    std::lock_guard lk(g_lock);
    Json d = load();
    Json* rec = find(d, sid);
    if (!rec) return std::nullopt;
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it)
            if (!it.value().is_null()) (*rec)[it.key()] = it.value();
    Json out = *rec;
    save_registry(d);
    if (out.contains("api_key")) out["api_key"] = clear_key(out);
    return out;
}

// ---- connection test -----------------------------------------------------------

namespace {

// An answer such as 404 is not an error here: error stays empty and status holds 404. When error
// is set, status stays 0.
struct Fetch {
    long status = 0;
    std::string body;
    std::string error;  // empty when an answer came
};

// Of an answer, only this much is looked at.
constexpr size_t kBodyLooked = 2000;
// A longer answer fails the attempt ("the reply is larger than ...").
constexpr size_t kBodyHeld = 16u << 20;
// Redirects followed before the address counts as failed.
constexpr int kMaxRedirects = 10;

// A Location with a scheme of its own other than http and https ("ftp:",
// "file:"); a relative one stays on the web.
bool leaves_the_web(const std::string& location) {
    size_t colon = location.find(':');
    if (colon == 0 || colon == std::string::npos || colon > location.find_first_of("/?#")) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = location[i];
        // A scheme starts with a letter; digits, plus, minus and dot may only follow. The casts
        // matter because isalpha and isdigit are undefined for negative values.
        bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return util::http::origin_of(location).empty();
}

// Why nothing answered, in the user's words rather than the HTTP library's
// ("Failed to connect to 127.0.0.1 port 28009 after 0 ms: ...").
std::string connect_failure(const std::string& what, double timeout) {
    // The order settles messages holding several of the words: "SSL connection timed out" is
    // reported as no answer in time, not as a failed secure connection.
    const std::string w = util::lower(what);
    if (w.find("resolve") != std::string::npos)
        return "the computer name in the URL is not known (check the URL for a typing mistake)";
    if (w.find("timed out") != std::string::npos)
        return "nothing answered within " + util::counted(std::lround(timeout), "second") +
               " (check the URL, and that the software's computer is on)";
    if (w.find("ssl") != std::string::npos || w.find("certificate") != std::string::npos)
        return "the secure (https) connection failed (check whether the URL should start with http:// instead)";
    return "nothing is answering at that address (is the software running, and is the URL with its port right?)";
}

// One GET with the program's name and, for the origin it was entered for
// only, the bearer key: the client drops the Authorization header once a
// redirect leaves that scheme, host and port.
Fetch fetch(const std::string& url, const std::string& key, double timeout) {
    util::http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"User-Agent", "Kivo-AI"}, {"Accept", "*/*"}};
    if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
    req.connect_timeout = timeout;
    req.timeout = timeout;
    // A peer that trickles its answer must not hold the test for longer.
    req.total_timeout = timeout;
    req.follow_redirects = true;
    req.max_redirects = kMaxRedirects;
    // Only the start of the answer is looked at; this bounds what a server
    // that never stops sending can make us hold.
    req.max_body = kBodyHeld;
    Fetch f;
    try {
        util::http::Response res = util::http::perform(req);
        std::string location = res.header("Location");
        if (res.status >= 300 && res.status < 400 && !location.empty()) {
            // The client stops short of a redirect only when it has followed
            // as many as allowed or when the target is no web address.
            f.error = leaves_the_web(location) ? "redirected to an address that is not http or https"
                                               : "too many redirects";
            return f;
        }
        f.status = res.status;
        // The cut can fall inside a multi-byte character, so test cleans the text before parsing
        // it.
        f.body = res.body.substr(0, kBodyLooked);
    } catch (const util::http::ConnectError& e) {
        f.error = connect_failure(e.what(), timeout);
    } catch (const util::http::TimeoutError&) {
        f.error = "the software did not answer within " + util::counted(std::lround(timeout), "second") +
                  " (is it busy or stuck?)";
    } catch (const util::http::HttpError&) {
        f.error = "the answer broke off (is the address the software's own?)";
    }
    return f;
}

Json result(bool ok, const std::string& message) {
    Json r = Json::object();
    r["ok"] = ok;
    r["message"] = message;
    return r;
}

}  // namespace

// No lock is held during the requests, so a slow server does not block edits of the list.
Json test(const std::string& sid, const std::function<bool()>& tally_ping, int tally_port, double timeout) {
    auto rec = get(sid);
    if (!rec) throw ValidationError("Software not found");
    if (util::member_json_text(*rec, "type") == "tally") {
        bool ok = tally_ping ? tally_ping() : false;
        return result(ok, ok ? "Connected to Tally ✓"
                             : "Could not connect to Tally - is Tally open and is the port in config.ini (" +
                                   std::to_string(tally_port) + ") enabled?");
    }
    std::string url = util::member_json_text(*rec, "url");
    if (url.empty()) return result(false, "URL not entered");
    std::string key = util::member_json_text(*rec, "api_key");
    std::string last_error;
    // The plain address is tried only when the ping gave no usable answer. Its error replaces the
    // first one, so the closing message describes the second attempt.
    for (const std::string& addr : {url + "/kivo-ai/ping", url}) {
        Fetch f = fetch(addr, key, timeout);
        if (!f.error.empty()) {
            last_error = f.error;
            continue;
        }
        // Ends the test at once: the server has answered, and trying the plain address would hide
        // that the key is the trouble.
        if (f.status == 401 || f.status == 403)
            return result(false, "HTTP " + std::to_string(f.status) + ": API key is wrong or missing");
        if (f.status < 200 || f.status > 299) {
            last_error = "HTTP " + std::to_string(f.status);
            continue;
        }
        std::string text = util::sanitize_utf8(f.body);
        const std::string suffix = "/kivo-ai/ping";
        // Goes by the address rather than the round, so a URL that itself ends in the ping path is
        // recognised on the second try.
        bool is_ping = addr.size() >= suffix.size() && addr.compare(addr.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (is_ping) {
            // An object means the API is there; other valid JSON moves on to the plain address.
            // Text that is not JSON, such as a web page, falls through to the "Website opens"
            // result.
            Json j = util::parse_or_discarded(text);
            if (!j.is_discarded() && !j.is_object()) {
                last_error = "the answer is JSON but not an object";
                continue;
            }
            if (j.is_object()) {
                std::string software = j.contains("software") ? util::member_json_text(j, "software") : util::member_json_text(*rec, "name");
                std::string version = util::member_json_text(j, "version");
                // Without a version the text would end in "(Shop )"; the replacement makes it
                // "(Shop)".
                Json r = result(true, util::replace_all("Connection OK ✓ - Kivo AI API found (" + software + " " +
                                                            version + ")",
                                                        " )", ")"));
                r["api"] = true;
                r["info"] = j;
                return r;
            }
        }
        // Counts as success because the site answered; api false tells the caller that only the
        // website was found.
        Json r = result(true,
                        "Website opens ✓ - but the Kivo AI API (/kivo-ai/ping) is not there yet. To connect AI, see "
                        "docs/CONNECT_SOFTWARE.txt.");
        r["api"] = false;
        return r;
    }
    return result(false, "Could not connect: " + last_error);
}

}  // namespace zandrel::sources
