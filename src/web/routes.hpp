#pragma once
// The request handler of the local web server: the safety checks every
// request passes, the static files, the POST intake (the add-on's /intent,
// the JSON media type and parse), then the API routes of `route_table()`
// (web/route_table.hpp), each family in its own routes_<family>.cpp.
//
// Failures of a route map to replies in one place (`run_route`):
// AgentError, TallyError, EntryError and value errors (ValidationError, bad
// text or JSON) give 200 {"ok": false, "error": message}; anything else is
// printed on standard error and gives 500: {"ok": false, "error": message}
// for GET, "Type: message" for POST.
//
// Safety, before any route:
// - the Host header (when sent) must name the bound host, localhost,
//   127.0.0.1 or [::1] (any address literal when bound to every interface),
//   so a page on another name that resolves here (DNS rebinding) is refused;
// - an Origin header, when sent, must be this server's own;
// - a POST (other than the add-on's /intent) must carry the JSON media type,
//   so a cross-site page cannot send a "simple" request;
// - GET /intent refuses requests a browser marks as cross-site.
//
// Threads: one Routes per server, shared by the server's threads. The caches
// (Tally's company names, the AI check, what the status record read from
// files) are replaced whole under a lock; every other piece of state belongs
// to the App and its services.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "web/http_server.hpp"

namespace zandrel::web {

class App;
namespace fs = std::filesystem;

struct RouteOptions {
    fs::path web_dir;   // the static pages
    fs::path data_dir;  // where the add-on's diagnostic copy goes
};

// What the status record read from files, and the stamps of those files.
struct StatusFiles;
struct StatusText;
struct StatusLook {
    std::int64_t at = 0;  // steady-clock nanoseconds
    std::uint64_t writes = 0, sync = 0;
};

class Routes {
public:
    Routes(App& app, RouteOptions opts);
    ~Routes();
    Routes(const Routes&) = delete;
    Routes& operator=(const Routes&) = delete;

    // The server's handler: safety checks, then GET or POST (others: 501).
    void handle(Exchange& ex);
    Handler handler() {
        return [this](Exchange& ex) { handle(ex); };
    }
    // The requests `handle` answers at once (GETs of the web folder's files),
    // for ServerOptions::quick.
    static bool quick(const RequestHead& head);

    // The bound address the Host check allows besides the loopback names.
    void set_bound(const std::string& host, int port);

    void do_get(Exchange& ex);
    void do_post(Exchange& ex);

    // ---- status and the AI check ------------------------------------------
    // The status record of /api/status; pings Tally at most once a second;
    // Tally's company names are read only while nothing is synced, at most
    // every 30 s. What it reads from files (the copies' company names and
    // last sync, the month's AI usage, the branding in config.ini, the
    // active source) is kept while those files and the data folder's list
    // are unchanged.
    Json status();
    // The same record as the route sends it: the text is kept while the
    // files, settings, sync status and Tally's answer it was made of stand.
    std::string status_text();
    // The route to the AI tested with one GET (6 s), remembered for 300 s
    // unless `force`.
    Json ai_check(bool force = false);
    // Empties the cache of Tally's company names (after the Tally address
    // changes).
    void forget_tally_companies();

    // ---- the Tally add-on -----------------------------------------------------
    std::string intent_xml(const std::string& question, const std::optional<std::string>& company);
    std::pair<std::string, std::optional<std::string>> read_tdl_query_file(double max_age = 120);
    std::string base_address() const;

    // Clock of the caches, in epoch seconds (tests move it).
    std::function<double()> now;

private:
    bool check_request(Exchange& ex);
    void post_intent(Exchange& ex);

    App& app_;
    RouteOptions opts_;
    std::string bound_host_ = "127.0.0.1";
    int bound_port_ = 0;

    // Whether Tally answers, asked once for all the callers that come within
    // a second of the question (and those that come while it is out).
    bool tally_online();

    std::mutex cache_mu_;
    std::optional<std::pair<double, std::vector<std::string>>> tally_cos_;
    std::condition_variable ping_done_;                     // under cache_mu_
    bool ping_running_ = false;                             // under cache_mu_
    std::optional<std::chrono::steady_clock::time_point> ping_at_;  // under cache_mu_: when the last was asked
    bool ping_online_ = false;                              // under cache_mu_
    // When the last answer was asked (steady nanoseconds) times two, plus
    // one when Tally answered; 0: none. The callers of the next second take
    // it without the lock.
    std::atomic<std::int64_t> ping_fresh_{0};
    std::optional<Json> ai_chk_;

    // What the status record reads from files, kept while their stamps hold.
    std::shared_ptr<const StatusFiles> status_files();
    std::mutex status_mu_;
    std::shared_ptr<const StatusFiles> status_files_;  // under status_mu_
    // The last look at the files: looks closer together than a tenth of a
    // second are spared while this program wrote nothing meanwhile.
    StatusLook status_look_;  // under status_mu_
    StatusLook status_look_now() const;
    bool status_look_stands(const StatusLook& now) const;  // under status_mu_
    Json status_of(bool online, const StatusFiles& files);
    std::shared_ptr<const StatusText> status_text_;  // under status_mu_
};

// Whether a Host header value names this server (see above).
bool host_allowed(const std::string& host_header, const std::string& bound_host);
// Whether an Origin header value is the origin of `host_header` over http.
bool origin_allowed(const std::string& origin, const std::string& host_header);

// Reading fields of a POST body.
// Trimmed text: none, false, 0 and empty text give "", else the text trimmed.
std::string field_text(const Json& body, const char* key);
// As sent: the text of a string, "" for none, the JSON text of anything else.
std::string field_raw(const Json& body, const char* key);
// By truth: false for missing, null, false, 0, "", [] and {}.
bool field_truth(const Json& body, const char* key);

}  // namespace zandrel::web
