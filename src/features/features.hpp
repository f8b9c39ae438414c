#pragma once
// The route layer of the extra pages (bill photo today; the group dashboard,
// cash flow, compliance, quotations, confirmations, gross profit and the
// accountant link join it in this order): the pages the server sends as
// files, and the POST actions, each reading a few keys of the body and
// calling one service that does the work.
//
// Threads: plain functions on the connection's thread; no state of their own.
// Failures pass to the web layer's error mapping (route_table.hpp), except
// where a route answers {"ok": false, ...} itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace zandrel::web {
class App;
}

namespace zandrel::features {

struct Page {
    std::string_view path;  // exact, case-sensitive
    std::string_view file;  // in the web folder
};
// The page paths served as HTML files of the web folder.
const std::vector<Page>& PAGES();

// (status, JSON answer).
using RouteResult = std::pair<int, Json>;

// The POST paths this layer serves, in the order they are compared.
const std::vector<std::string>& POST_PATHS();

// Serves a POST of one of POST_PATHS(); nothing for any other path. `body`
// is the request's parsed JSON ({} for an empty body).
std::optional<RouteResult> handle_post(web::App& app, const std::string& path, const Json& body);

}  // namespace zandrel::features
