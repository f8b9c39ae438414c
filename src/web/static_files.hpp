#pragma once
// The files of the web folder that the server sends: pages named by a fixed
// table, the shared script and style sheet, logos, favicons and the
// spreadsheet template. There is no general file route: a request path never
// becomes part of a file name beyond these tables.
//
// Files are read whole on every request (a file replaced in the folder is
// served from the next request on) and sent unchanged. Any thread may call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_server.hpp"

namespace zandrel::web {

namespace fs = std::filesystem;

struct PageEntry {
    std::string_view path;
    std::string_view file;
};

// The page table: exact, case-sensitive paths to file names of the web folder.
const std::vector<PageEntry>& pages();

// The whole file `name` of `dir`; throws std::system_error carrying the
// operating system's reason and the file's name, never the folder's path
// ("[Errno 2] No such file or directory: 'kivo.ico'").
std::string read_web_file(const fs::path& dir, std::string_view name);
// The same, but nullopt when the file is not there.
std::optional<std::string> read_web_file_if_present(const fs::path& dir, std::string_view name);

// Each answers when the path is its own and returns true; false otherwise
// (nothing written). A file missing from the folder answers 404 (no path in
// it); other failures to read a file are thrown to the dispatcher. A page of
// the table not built yet answers a small HTML page (404) when a browser asks
// for it, and is left to the route order otherwise.
bool serve_template(Exchange& ex, const fs::path& dir, const std::string& path);
bool serve_tally_logo(Exchange& ex, const fs::path& dir, const std::string& path);
bool serve_logo_or_favicon(Exchange& ex, const fs::path& dir, const std::string& path);
// "/nav.js", "/format.js", "/app.css", "/qrcode.min.js" and the
// other plain assets of the pages: only the one named `which`.
bool serve_asset(Exchange& ex, const fs::path& dir, const std::string& path, std::string_view which);
bool serve_page(Exchange& ex, const fs::path& dir, const std::string& path);

// Whether one of the functions above answers `path` with a file of the web
// folder (a page not built yet is left out: its path may go on to a route).
bool is_web_file(const std::string& path);

}  // namespace zandrel::web
