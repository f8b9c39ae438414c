#pragma once
// The API routes of the local web server as one table from path to handler,
// so a family of routes lives in a file of its own (`routes_<family>.cpp`)
// and joins the server through one row of `route_table()`.
//
// Every handler runs inside the same failure mapping (see `run_route`):
// AgentError, TallyError, EntryError and ValidationError give 200
// {"ok": false, "error": message}, as does Tally going quiet or dropping its
// answer (a TallyTransportError, in the user's words); anything else is printed on standard error
// and gives 500 {"ok": false, "error": ...}. A handler therefore throws the
// user's error instead of writing the reply itself.
//
// Threads: the table is built once and then only read; handlers run on the
// connection threads.
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/json.hpp"
#include "web/http_server.hpp"
#include "web/http_text.hpp"

namespace zandrel::web {

class App;
class Routes;

// A request whose fields are not what the pages send (a missing name, a
// number where text belongs): answered 400 with its message, which says
// what to send.
struct BadRequest : UserError {
    using UserError::UserError;
    const char* type_name() const noexcept override { return "BadRequest"; }
};

struct GetCtx {
    App& app;
    Routes& routes;
    Exchange& ex;
    const Query& query;

    bool has(const char* key) const { return query.count(key) > 0; }
    // The query value, "" when absent.
    std::string arg(const char* key) const {
        auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    }
};

struct PostCtx {
    App& app;
    Routes& routes;
    Exchange& ex;
    const Json& body;  // the parsed JSON body ({} for an empty one)
};

using GetFn = std::function<void(GetCtx&)>;
using PostFn = std::function<void(PostCtx&)>;

class RouteTable {
public:
    // An exact, case-sensitive path.
    void get(std::string path, GetFn fn);
    void post(std::string path, PostFn fn);
    // Every path that starts with `prefix`; the longest matching prefix wins,
    // an exact path always before any prefix.
    void get_prefix(std::string prefix, GetFn fn);
    void post_prefix(std::string prefix, PostFn fn);

    const GetFn* find_get(const std::string& path) const;
    const PostFn* find_post(const std::string& path) const;

    // Every POST path, exact ones as they are and each prefix as written:
    // what a check over the whole table walks.
    std::vector<std::string> post_paths() const;

private:
    template <class Fn>
    struct Side {
        std::unordered_map<std::string, Fn> exact;
        std::vector<std::pair<std::string, Fn>> prefixes;  // longest first
        void add_prefix(std::string prefix, Fn fn);
        const Fn* find(const std::string& path) const;
    };
    Side<GetFn> get_;
    Side<PostFn> post_;
};

// A row that keeps what it is sent (settings, names, notes, templates):
// every text of the body is within the settings' bound
// (util::check_text_bounds) before `fn` runs, so nothing is kept in part.
PostFn keeps_texts(PostFn fn);

// The server's one table: every family's rows, built on first use.
const RouteTable& route_table();

// The families. Each is defined in its own routes_<family>.cpp.
void add_core_routes(RouteTable& t);         // status, AI check, answers, ask, sync, sources
void add_receivables_routes(RouteTable& t);  // daily MIS, reminders, statement
void add_entries_routes(RouteTable& t);      // the entry page: drafts, masters, posting, the log
void add_cctv_routes(RouteTable& t);         // the Tally CCTV page's data and actions
void add_autorem_routes(RouteTable& t);      // the automatic payment reminders' data and actions
void add_posting_routes(RouteTable& t);      // the JSON inbox and the posting page
void add_mobile_routes(RouteTable& t);       // the phone companion page: status, entries, phones, settings

// The JSON inbox's rule on a request head (media type, then token or a
// caller on this PC), run before the body is read; false when it refused
// (the reply is sent and the connection is to close).
bool inbox_gate(App& app, Exchange& ex);
void add_assistant_routes(RouteTable& t);    // alerts, saved reports, the cash-discount statement
void add_features_routes(RouteTable& t);     // the extra pages' actions (bill photo, ...)
void add_quotes_routes(RouteTable& t);       // quotations: masters, list, PDF, settings, save, share
void add_settings_routes(RouteTable& t);     // the Settings screen, the Tally address and its test
void add_confirm_routes(RouteTable& t);      // balance confirmations and the accountant link
void add_backup_routes(RouteTable& t);       // backups, restore and the self-update
void add_tallyopen_routes(RouteTable& t);    // the Settings page's auto-open of Tally

// Runs `fn` with the failure mapping above. `where` names the request in a
// printed fault ("GET /api/status"); `typed_500` puts the failure's type
// before its message in a 500 reply ("RuntimeError: ..."), as POST replies
// do. A client that went away and an oversized body pass through to the
// server, which closes the connection.
void run_route(Exchange& ex, const std::string& where, bool typed_500, const std::function<void()>& fn);

}  // namespace zandrel::web
