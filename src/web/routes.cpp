#include "web/routes.hpp"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "assistant/agent/usage.hpp"
#include "core/branding.hpp"
#include "core/config.hpp"
#include "maintenance/backup.hpp"
#include "platform/net.hpp"
#include "store/db.hpp"
#include "store/sources.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/fault.hpp"
#include "web/http_text.hpp"
#include "web/intent.hpp"
#include "web/route_table.hpp"
#include "web/static_files.hpp"

namespace zandrel::web {

namespace {

double epoch_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Host part of a Host header value, lower-cased: "[::1]:8765" -> "[::1]",
// "Localhost:8765" -> "localhost".
std::string host_part(const std::string& value) {
    std::string v = util::ascii_lower(util::trim(value));
    if (!v.empty() && v.front() == '[') {
        size_t close = v.find(']');
        return close == std::string::npos ? v : v.substr(0, close + 1);
    }
    size_t colon = v.rfind(':');
    if (colon != std::string::npos && v.find(':') == colon) return v.substr(0, colon);
    return v;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return platform::parse_ipv6(host.substr(1, host.size() - 2), buf);
    return platform::parse_ipv4(host, buf);
}

std::string netloc_of(const std::string& url) {
    size_t s = url.find("//");
    if (s == std::string::npos) return {};
    size_t start = s + 2;
    size_t end = url.find_first_of("/?#", start);
    std::string loc = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // user info is not part of what the check reports
    size_t at = loc.rfind('@');
    if (at != std::string::npos) loc = loc.substr(at + 1);
    return util::ascii_lower(loc);
}

std::string scheme_of(const std::string& url) {
    size_t c = url.find("://");
    return c == std::string::npos ? std::string() : util::ascii_lower(url.substr(0, c));
}

void reply_not_found(Exchange& ex) { ex.send(404, Json{{"ok", false}, {"error", "not found"}}); }

}  // namespace

// ---- request fields -----------------------------------------------------------

std::string field_text(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    const Json& v = *it;
    if (v.is_boolean() && !v.get<bool>()) return {};
    if (v.is_number() && v.get<double>() == 0) return {};
    if (v.is_string()) return util::trim(v.get<std::string>());
    if (v.is_boolean()) return "True";
    return util::trim(util::dump(v));
}

std::string field_raw(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return util::dump(*it);
}

bool field_truth(const Json& body, const char* key) {
    if (!body.is_object()) return false;
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return false;
    const Json& v = *it;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// ---- safety -------------------------------------------------------------------

bool host_allowed(const std::string& host_header, const std::string& bound_host) {
    std::string h = host_part(host_header);
    if (h.empty()) return false;
    if (h == "localhost" || h == "127.0.0.1" || h == "[::1]") return true;
    std::string bound = util::ascii_lower(util::trim(bound_host));
    if (!bound.empty() && bound.find(':') != std::string::npos && bound.front() != '[') bound = "[" + bound + "]";
    if (h == bound) return true;
    // Bound to every interface: the PC is reached by its addresses, which a
    // rebinding page cannot use (it needs a name of its own).
    if (bound.empty() || bound == "0.0.0.0" || bound == "[::]") return is_ip_literal(h);
    return false;
}

bool origin_allowed(const std::string& origin, const std::string& host_header) {
    if (host_header.empty()) return false;
    return util::ascii_lower(util::trim(origin)) == "http://" + util::ascii_lower(util::trim(host_header));
}

// ---- Routes -------------------------------------------------------------------

Routes::Routes(App& app, RouteOptions opts) : now(epoch_seconds), app_(app), opts_(std::move(opts)) {
    bound_host_ = app_.cfg.server_host.get();
    bound_port_ = app_.cfg.server_port.get();
    app_.on_tally_moved.set([this] { forget_tally_companies(); });
}

Routes::~Routes() { app_.on_tally_moved.set({}); }

void Routes::set_bound(const std::string& host, int port) {
    bound_host_ = host;
    bound_port_ = port;
}

bool Routes::check_request(Exchange& ex) {
    const RequestHead& req = ex.request();
    auto host = req.header("Host");
    if (host && !host_allowed(*host, bound_host_)) {
        ex.send(403, Json{{"ok", false}, {"error", "This address is not allowed - open the page as http://localhost:" +
                                                       std::to_string(bound_port_)}});
        return false;
    }
    auto origin = req.header("Origin");
    if (origin && !origin_allowed(*origin, host.value_or(""))) {
        ex.send(403, Json{{"ok", false}, {"error", "Requests from other web sites are not allowed"}});
        return false;
    }
    return true;
}

void Routes::handle(Exchange& ex) {
    if (!check_request(ex)) return;
    const std::string& m = ex.request().method;
    if (m == "GET") return do_get(ex);
    if (m == "POST") return do_post(ex);
    ex.close_after();
    ex.send(501, Json{{"ok", false}, {"error", "Unsupported method (" + util::py_repr(m) + ")"}});
}

bool Routes::quick(const RequestHead& head) { return head.method == "GET" && is_web_file(head.path()); }

std::string Routes::base_address() const {
    return web::base_address(app_.cfg.server_host.get(), app_.cfg.server_port.get());
}

// ---- GET ------------------------------------------------------------------------

void Routes::do_get(Exchange& ex) {
    const std::string path = ex.path();
    const fs::path& dir = opts_.web_dir;
    run_route(ex, "GET " + path, false, [&] {
        if (serve_template(ex, dir, path)) return;
        if (serve_tally_logo(ex, dir, path)) return;
        if (serve_logo_or_favicon(ex, dir, path)) return;
        if (serve_asset(ex, dir, path, "/nav.js")) return;
        if (serve_asset(ex, dir, path, "/format.js")) return;
        if (serve_asset(ex, dir, path, "/tallyopen_card.js")) return;
        if (serve_asset(ex, dir, path, "/app.css")) return;
        if (serve_page(ex, dir, path)) return;
        if (serve_asset(ex, dir, path, "/qrcode.min.js")) return;
        if (const GetFn* fn = route_table().find_get(path)) {
            const Query qs = parse_query(ex.request().query());
            GetCtx c{app_, *this, ex, qs};
            (*fn)(c);
            return;
        }
        reply_not_found(ex);
    });
}

// ---- status and AI check ----------------------------------------------------------

bool Routes::tally_online() {
    using Steady = std::chrono::steady_clock;
    const auto nanos = [](Steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    if (const std::int64_t fresh = ping_fresh_.load(std::memory_order_acquire);
        fresh != 0 && nanos(Steady::now()) - fresh / 2 < 1'000'000'000)
        return fresh % 2 == 1;
    std::unique_lock<std::mutex> lk(cache_mu_);
    const auto arrived = Steady::now();
    if (ping_at_ && arrived - *ping_at_ < std::chrono::seconds(1)) return ping_online_;
    if (ping_running_) {
        // The question out now is as recent as any this caller could ask.
        ping_done_.wait(lk, [this] { return !ping_running_; });
        return ping_online_;
    }
    ping_running_ = true;
    const auto asked = Steady::now();
    lk.unlock();
    bool online = false;
    try {
        online = app_.syncer->tally().ping();
    } catch (const std::exception&) {
        online = false;
    }
    lk.lock();
    ping_running_ = false;
    ping_at_ = asked;
    ping_online_ = online;
    ping_fresh_.store(std::max<std::int64_t>(nanos(asked), 1) * 2 + (online ? 1 : 0), std::memory_order_release);
    ping_done_.notify_all();
    return online;
}

struct StatusFiles {
    // The data folder's stamp when its copies were listed: reading a copy
    // through SQLite may add its -wal and -shm beside it, so a change of the
    // folder only leads to a new list, and the list to a new reading.
    util::FileStamp folder;
    bool folder_settled = false;
    std::vector<fs::path> files;  // config.ini, usage, sources, each copy and its -wal
    std::vector<util::FileStamp> stamps;
    bool settled = false;  // every stamp would show a later write
    std::string month;     // the usage is the month's
    std::vector<std::string> companies;
    double last_sync = 0;  // newest in the copies
    Json usage, branding, source;
};

namespace {

// The files the status record reads: each copy with its write-ahead log,
// where a sync's writes land first.
std::vector<fs::path> status_sources(const fs::path& data, const fs::path& config_path) {
    std::vector<fs::path> out = {config_path, usage::usage_file(), sources::file()};
    std::error_code ec;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".db") continue;
        out.push_back(p);
        out.push_back(fs::path(p).concat("-wal"));
    }
    std::sort(out.begin() + 3, out.end());
    return out;
}

}  // namespace

namespace {

// Whether what was kept still stands for the files: the same month, the same
// copies in the data folder (listed again only when the folder changed), the
// same stamps. `files` receives the new list when the folder was listed.
bool kept_files_current(const StatusFiles& kept, const util::FileStamp& folder, const fs::path& data,
                        const fs::path& config_path, const std::string& month, std::vector<fs::path>& files) {
    const bool same_list = kept.folder_settled && kept.folder == folder;
    if (!same_list) files = status_sources(data, config_path);
    const std::vector<fs::path>& now_files = same_list ? kept.files : files;
    if (!kept.settled || kept.month != month || kept.files != now_files) return false;
    for (size_t i = 0; i < now_files.size(); ++i)
        if (util::file_stamp(now_files[i]) != kept.stamps[i]) return false;
    return true;
}

std::int64_t steady_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

StatusLook Routes::status_look_now() const {
    // Counted before the files are looked at, so a write during the look
    // shows in the next one.
    return {steady_nanos(), util::local_writes(), app_.syncer->status_changes()};
}

bool Routes::status_look_stands(const StatusLook& now) const {
    // What this program writes shows at once; what another program writes
    // (a sync run from the command line, config.ini edited by hand) shows
    // once the tenth of a second is over.
    return now.at - status_look_.at < 100'000'000 && now.writes == status_look_.writes &&
           now.sync == status_look_.sync;
}

struct StatusText {
    std::shared_ptr<const StatusFiles> files;
    bool online = false;
    std::uint64_t settings = 0, sync = 0, recovery = 0;
    std::string text;
};

std::shared_ptr<const StatusFiles> Routes::status_files() {
    // The page asks every few seconds, and in a burst many callers at once:
    // one look at the files serves those of the next tenth of a second.
    const StatusLook look = status_look_now();
    {
        std::lock_guard<std::mutex> g(status_mu_);
        if (status_files_ && status_look_stands(look)) return status_files_;
    }
    const fs::path data = store::data_dir();
    const fs::path config_path = app_.cfg.path.empty() ? config::base_dir() / "config.ini" : app_.cfg.path;
    const std::string month = usage::month_key();
    const auto taken = std::chrono::system_clock::now();
    const util::FileStamp folder = util::file_stamp(data);
    std::shared_ptr<const StatusFiles> kept;
    {
        std::lock_guard<std::mutex> g(status_mu_);
        kept = status_files_;
    }
    // The look at the stamps runs outside the lock: every request may make it.
    std::vector<fs::path> files;
    if (kept && kept_files_current(*kept, folder, data, config_path, month, files)) {
        if (files.empty() || kept->folder == folder) {
            std::lock_guard<std::mutex> g(status_mu_);
            status_look_ = look;
            return kept;
        }
        // The folder changed but not the copies in it.
        auto relisted = std::make_shared<StatusFiles>(*kept);
        relisted->folder = folder;
        relisted->folder_settled = util::settled(folder, taken);
        std::lock_guard<std::mutex> g(status_mu_);
        status_files_ = relisted;
        status_look_ = look;
        return relisted;
    }
    if (files.empty()) files = status_sources(data, config_path);
    // Stamped before reading, so a write during the reading shows next time.
    auto fresh = std::make_shared<StatusFiles>();
    fresh->folder = folder;
    fresh->folder_settled = util::settled(folder, taken);
    fresh->files = std::move(files);
    fresh->settled = true;
    for (const auto& p : fresh->files) {
        fresh->stamps.push_back(util::file_stamp(p));
        fresh->settled = fresh->settled && util::settled(fresh->stamps.back(), taken);
    }
    fresh->month = month;
    fresh->companies = app_.syncer->synced_companies();
    fresh->last_sync = app_.syncer->last_sync_in_copies();
    fresh->usage = usage::usage();
    fresh->branding = branding::info(app_.cfg.path).to_json();
    fresh->source = sources::active();
    std::lock_guard<std::mutex> g(status_mu_);
    status_files_ = fresh;
    status_look_ = look;
    return fresh;
}

Json Routes::status() {
    const bool online = tally_online();
    const auto files = status_files();
    return status_of(online, *files);
}

std::string Routes::status_text() {
    // Counted before the record is made, so a change while it is made
    // shows in the next one.
    const std::uint64_t settings = config::settings_written().load(std::memory_order_acquire);
    const std::uint64_t sync = app_.syncer->status_changes();
    const std::uint64_t recovery = backup::recovery_changes();
    const bool online = tally_online();
    auto stands = [&](const std::shared_ptr<const StatusFiles>& files) {  // under status_mu_
        const auto& kept = status_text_;
        return kept && kept->files == files && kept->online == online && kept->settings == settings &&
               kept->sync == sync && kept->recovery == recovery;
    };
    {
        const StatusLook look = status_look_now();
        std::lock_guard<std::mutex> g(status_mu_);
        if (status_files_ && status_look_stands(look) && stands(status_files_)) return status_text_->text;
    }
    const auto files = status_files();
    // Tally's own list is asked for when no copy exists yet: not kept here.
    if (online && files->companies.empty()) return util::dump(status_of(online, *files), util::kCompact);
    {
        std::lock_guard<std::mutex> g(status_mu_);
        if (stands(files)) return status_text_->text;
    }
    auto made = std::make_shared<StatusText>();
    made->files = files;
    made->online = online;
    made->settings = settings;
    made->sync = sync;
    made->recovery = recovery;
    made->text = util::dump(status_of(online, *files), util::kCompact);
    std::lock_guard<std::mutex> g(status_mu_);
    if (files == status_files_) status_text_ = made;
    return made->text;
}

Json Routes::status_of(bool online, const StatusFiles& kept) {
    auto& syncer = *app_.syncer;
    const StatusFiles* files = &kept;
    const std::vector<std::string>& synced = files->companies;
    std::vector<std::string> loaded;
    if (online && synced.empty()) {
        double t = now();
        bool fresh = false;
        {
            std::lock_guard<std::mutex> g(cache_mu_);
            if (tally_cos_ && t - tally_cos_->first < 30) {
                loaded = tally_cos_->second;
                fresh = true;
            }
        }
        if (!fresh) {
            try {
                for (const auto& c : syncer.tally().companies()) loaded.push_back(c.name);
            } catch (const std::exception&) {
                loaded.clear();
            }
            std::lock_guard<std::mutex> g(cache_mu_);
            tally_cos_ = std::make_pair(t, loaded);
        }
    }
    const auto& cfg = app_.cfg;
    Json out = Json::object();
    out["version"] = config::kVersion;
    out["tally_url"] = cfg.tally_url();
    out["tally_online"] = online;
    out["companies"] = synced;
    out["tally_companies"] = loaded;
    out["sync"] = syncer.status().to_json();
    // After a restart the engine has not synced yet, but the copy says when
    // it last was.
    if (!(out["sync"].value("last_ok", 0.0) > 0) && files->last_sync > 0) out["sync"]["last_ok"] = files->last_sync;
    out["api_key_set"] = !cfg.api_key.get().empty() || !cfg.ai_proxy_url.get().empty();
    out["ai_hint"] = out["api_key_set"].get<bool>() ? std::string() : config::ai_setup_hint();
    out["model"] = cfg.model.get();
    out["usage"] = files->usage;
    out["branding"] = files->branding;
    out["source"] = files->source;
    // Shown only after a start that found a restore a kill had cut short.
    if (auto recovery = backup::state().recovery) out["restore_recovery"] = *recovery;
    return out;
}

void Routes::forget_tally_companies() {
    std::lock_guard<std::mutex> g(cache_mu_);
    tally_cos_.reset();
    ping_at_.reset();
    ping_fresh_.store(0, std::memory_order_release);
}

Json Routes::ai_check(bool force) {
    {
        std::lock_guard<std::mutex> g(cache_mu_);
        if (ai_chk_ && !force && now() - (*ai_chk_)["_t"].get<double>() < 300) {
            Json copy = *ai_chk_;
            copy.erase("_t");
            return copy;
        }
    }
    std::string proxy = app_.cfg.ai_proxy_url.get();
    bool use_proxy = !proxy.empty();
    std::string address = use_proxy ? proxy : (app_.agent ? app_.agent->api_url() : std::string(agent::kApiUrl));
    std::string loc = netloc_of(address);
    Json r = Json::object();
    r["ok"] = true;
    r["mode"] = use_proxy ? "proxy" : "own_key";
    r["server"] = loc;
    r["label"] = use_proxy ? "Kivo AI server" : "Anthropic (own API key)";
    r["online"] = false;
    r["ms"] = nullptr;
    r["error"] = "";
    auto t0 = std::chrono::steady_clock::now();
    std::string scheme = scheme_of(address);
    if (scheme.empty() || loc.empty()) {
        r["error"] = "unknown url type: " + util::py_repr(address);
    } else {
        try {
            util::http::Request req;
            req.method = "GET";
            req.url = scheme + "://" + loc + "/";
            req.headers = {{"User-Agent", "Kivo-AI-check"}};
            req.connect_timeout = 6;
            req.timeout = 6;
            req.max_body = 1 << 20;
            util::http::perform(req);
            r["online"] = true;  // any HTTP status: the server is reachable
        } catch (const std::exception& e) {
            r["error"] = util::cp_cut(e.what(), 160);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r["ms"] = static_cast<long long>(std::llround(secs * 1000));
    if (!use_proxy && app_.cfg.api_key.get().empty())
        r["error"] = config::ai_setup_hint();
    Json stored = r;
    stored["_t"] = now();
    {
        std::lock_guard<std::mutex> g(cache_mu_);
        ai_chk_ = std::move(stored);
    }
    return r;
}

// ---- the Tally add-on -----------------------------------------------------------------

std::string Routes::intent_xml(const std::string& question, const std::optional<std::string>& company) {
    return web::intent_xml(
        [this](const std::string& q, const std::optional<std::string>& c) {
            return app_.ask(q, c.value_or(""), "", "tally");
        },
        base_address(), question, company);
}

std::pair<std::string, std::optional<std::string>> Routes::read_tdl_query_file(double max_age) {
    return web::read_tdl_query_file(util::path_from_text(app_.cfg.tdl_query_file.get()), max_age, app_.log);
}

}  // namespace zandrel::web
