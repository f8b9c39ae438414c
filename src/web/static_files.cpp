#include "web/static_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "features/features.hpp"
#include "web/http_text.hpp"
#include "util/text.hpp"

namespace zandrel::web {

const std::vector<PageEntry>& pages() {
    static const std::vector<PageEntry> t = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/reminders", "reminders.html"},
        {"/daily", "daily.html"},
        {"/statement", "statement.html"},
        {"/alerts", "alerts.html"},
        {"/entry", "entry.html"},
        {"/sources", "sources.html"},
        {"/post", "post.html"},
        {"/mobile", "mobile.html"},
        {"/reminders/auto", "autoremind.html"},
        {"/settings", "settings.html"},
        {"/cctv", "cctv.html"},
    };
    return t;
}

namespace {

// The page shown when a browser asks for a page of a part of the program that
// is not in this version yet: plain words and the way back, not raw JSON.
const char* const kNotYetPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Not in this version yet - Kivo AI</title><link rel=\"stylesheet\" href=\"/app.css\"></head>"
    "<body><main class=\"wrap\"><div class=\"card\"><h1>This page is not in this version of Kivo AI yet</h1>"
    "<p>It comes with a later update. Your questions, answers and books are where they were.</p>"
    "<p><a href=\"/\">Back to your questions</a></p></div></main></body></html>";

bool wants_html(const Exchange& ex) {
    auto accept = ex.request().header("Accept");
    return accept && util::ascii_lower(*accept).find("text/html") != std::string::npos;
}

}  // namespace

std::optional<std::string> read_web_file_if_present(const fs::path& dir, std::string_view name) {
    fs::path p = dir / std::string(name);
    std::error_code ec;
    // The reason names the file of the web folder, never the folder: the
    // server's own paths are not the browser's business.
    const std::string shown = util::py_repr(std::string(name));
    // Served only when the file really lies in the web folder: a link placed
    // there that leads out of it (to the books, to config.ini) is not followed.
    fs::path real = fs::canonical(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
        real = p;  // the open below reports why it cannot be read
    } else {
        const fs::path root = fs::canonical(dir, ec);
        if (ec) return std::nullopt;
        const auto rel = real.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    }
    if (fs::is_directory(real, ec))
        throw std::system_error(EISDIR, std::generic_category(), "[Errno 21] Is a directory: " + shown);
    std::ifstream in(real, std::ios::binary);
    if (!in) {
        int e = errno ? errno : ENOENT;
        if (e == ENOENT || e == ENOTDIR) return std::nullopt;
        throw std::system_error(e, std::generic_category(),
                                "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + shown);
    }
    // One read of the size the file has now (a page is asked on every
    // visit); a file that grows meanwhile is read on to its end.
    std::string data;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0 && in) {
        data.resize(static_cast<size_t>(size));
        in.read(data.data(), size);
        data.resize(static_cast<size_t>(in.gcount()));
        if (in) data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        in.clear();
        in.seekg(0, std::ios::beg);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + shown);
    return data;
}

std::string read_web_file(const fs::path& dir, std::string_view name) {
    auto data = read_web_file_if_present(dir, name);
    if (!data)
        throw std::system_error(ENOENT, std::generic_category(),
                                "[Errno 2] No such file or directory: " + util::py_repr(std::string(name)));
    return *data;
}

namespace {

// Sends the file, or 404 without any path when it is not in the folder.
void send_file(Exchange& ex, const fs::path& dir, std::string_view name, std::string_view type,
               const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto data = read_web_file_if_present(dir, name);
    if (!data) {
        ex.send(404, Json{{"ok", false}, {"error", "not found"}});
        return;
    }
    if (extra.empty()) {
        ex.send(200, *data, type);
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", std::string(type)}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    headers.emplace_back("Content-Length", std::to_string(data->size()));
    ex.send_with_headers(200, headers, *data);
}

}  // namespace

bool serve_template(Exchange& ex, const fs::path& dir, const std::string& path) {
    if (path != "/template.xlsx") return false;
    send_file(ex, dir, "KIVO_Sales_Purchase_Template.xlsx",
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
              {{"Content-Disposition", content_disposition("attachment", "KIVO_Sales_Purchase_Template.xlsx")}});
    return true;
}

bool serve_tally_logo(Exchange& ex, const fs::path& dir, const std::string& path) {
    if (path != "/tally_logo.png") return false;
    auto data = read_web_file_if_present(dir, "tally_logo.png");
    if (!data) {
        ex.send(404, Json{{"ok", false}, {"error", "no tally_logo.png"}});
        return true;
    }
    ex.send(200, *data, "image/png");
    return true;
}

bool serve_logo_or_favicon(Exchange& ex, const fs::path& dir, const std::string& path) {
    if (path != "/kivo_logo.png" && path != "/kivo_mark.png" && path != "/favicon.png" && path != "/favicon.ico")
        return false;
    bool ico = path.size() >= 4 && path.compare(path.size() - 4, 4, ".ico") == 0;
    std::string name = ico ? "kivo.ico" : path.substr(1);
    send_file(ex, dir, name, ico ? "image/x-icon" : "image/png");
    return true;
}

bool serve_asset(Exchange& ex, const fs::path& dir, const std::string& path, std::string_view which) {
    if (path != which) return false;
    std::string_view type = "application/javascript; charset=utf-8";
    if (which.size() >= 4 && which.substr(which.size() - 4) == ".css") type = "text/css; charset=utf-8";
    send_file(ex, dir, which.substr(1), type);
    return true;
}

bool serve_page(Exchange& ex, const fs::path& dir, const std::string& path) {
    auto serve = [&](std::string_view file, bool live) {
        if (!live) {
            // A browser gets a page it can show; a script goes on to the
            // JSON 404 of the route order.
            if (!wants_html(ex)) return false;
            ex.send(404, std::string(kNotYetPage), "text/html; charset=utf-8");
            return true;
        }
        send_file(ex, dir, file, "text/html; charset=utf-8");
        return true;
    };
    for (const auto& p : pages())
        if (p.path == path) return serve(p.file, true);
    // The extra pages keep their own table beside their routes.
    for (const auto& p : features::kPages)
        if (p.path == path) return serve(p.file, p.live);
    return false;
}

bool is_web_file(const std::string& path) {
    static const std::string_view kFiles[] = {
        "/template.xlsx", "/tally_logo.png", "/kivo_logo.png", "/kivo_mark.png", "/favicon.png", "/favicon.ico",
        "/nav.js",        "/format.js",      "/tallyopen_card.js", "/app.css", "/qrcode.min.js"};
    for (std::string_view f : kFiles)
        if (f == path) return true;
    for (const auto& p : pages())
        if (p.path == path) return true;
    for (const auto& p : features::kPages)
        if (p.path == path) return p.live;
    return false;
}

}  // namespace zandrel::web
