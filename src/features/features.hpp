#pragma once
// The route layer of the extra pages (group dashboard, cash flow, compliance,
// quotations, bill photo, balance confirmations, gross profit): the pages the
// server sends as files, the GET routes (JSON views and file downloads) and
// the POST actions, each reading a few values of the request and calling one
// service that does the work.
//
// Threads: plain functions on the connection's thread; no state of their own.
// Each call opens the read-only copies it needs and closes them before it
// returns, also after an error.
//
// Errors: failures pass to the web layer's error mapping (route_table.hpp):
// the no-company error and value errors become 200 {"ok": false, ...}, any
// other failure 500. A route answers {"ok": false, ...} itself only where it
// says so.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace zandrel::core {
class AppContext;
}

namespace zandrel::features {

struct Page {
    std::string_view path;  // exact, case-sensitive
    std::string_view file;  // in the web folder
    // False for the pages of parts of the program not built yet: a browser
    // gets the "not in this version yet" page instead of a missing file.
    bool live = true;
};
// The page paths served as HTML files of the web folder.
extern const std::vector<Page> kPages;

// A file answer: bytes sent as they are with their media type and a
// Content-Disposition of `disposition` ("attachment" or "inline") and the
// file name.
struct FileReply {
    std::string bytes;
    std::string media_type;
    std::string file_name;
    std::string disposition = "attachment";
};

// What a route answers: a status with a JSON body, or a status with a file.
struct RouteResult {
    int status = 200;
    Json body;
    std::optional<FileReply> file;

    RouteResult() = default;
    RouteResult(int s, Json b) : status(s), body(std::move(b)) {}
    RouteResult(int s, FileReply f) : status(s), file(std::move(f)) {}
};

// The query of a GET: the first value of each key, URL-decoded; a key given
// with an empty value is absent.
using Query = std::map<std::string, std::string>;

// The GET and POST paths this layer serves, in the order they are compared.
extern const std::vector<std::string> kGetPaths;
extern const std::vector<std::string> kPostPaths;

// Serves a GET of one of kGetPaths; nothing for any other path.
std::optional<RouteResult> handle_get(core::AppContext& app, const std::string& path, const Query& query);

// Serves a POST of one of kPostPaths; nothing for any other path. `body`
// is the request's parsed JSON ({} for an empty body). POST answers are JSON.
std::optional<RouteResult> handle_post(core::AppContext& app, const std::string& path, const Json& body);

// How many gross-profit reports the routes have made and kept (a test seam:
// the pages of one report are cut from the kept one).
std::size_t gp_reports_made();

// ---- company access -------------------------------------------------------------

// The company a route works on: the synced company matching `wanted`, or the
// default one when it is empty. AgentError when nothing is synced.
std::string comp(core::AppContext& app, const std::string& wanted);

// Runs `work` with the chosen company and a read-only connection to its copy,
// closed when the work returns or fails (the error then passes on).
Json with_company(core::AppContext& app, const std::string& wanted,
                  const std::function<Json(const std::string& company, util::sql::Db& con)>& work);

// ---- views ------------------------------------------------------------------------

// The cash-flow forecast of one company (today, `weeks` weeks), or for
// "__all__" (exactly) of every synced company added up; a company that cannot
// be read is then left out, and none at all gives
// {"ok": false, "error": "No company data"}.
Json cash_forecast(core::AppContext& app, const std::string& company, int weeks = 13, bool include_other = true,
                   double min_balance = 0);

// The compliance page's data: ok, the company's calendar (31 days back, 75
// ahead of today), period (YYYY-MM), from, to, the GST checks and the GST
// summary of that month (the previous calendar month when `period` is
// empty), last_sync. ValidationError for a period that names no month.
Json compliance_view(core::AppContext& app, const std::string& company, const std::string& period = "");

// The dues of every synced company that are late, due today or soon (30 days
// ahead), each with its company, by due date; a company whose copy or
// calendar fails is left out.
Json compliance_all(core::AppContext& app);

}  // namespace zandrel::features
