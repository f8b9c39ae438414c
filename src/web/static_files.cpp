#include "web/static_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "util/text.hpp"

namespace zandrel::web {

const std::vector<PageEntry>& pages() {
    static const std::vector<PageEntry> t = {
        {"/", "index.html", true},
        {"/index.html", "index.html", true},
        {"/reminders", "reminders.html", false},
        {"/daily", "daily.html", false},
        {"/statement", "statement.html", false},
        {"/alerts", "alerts.html", false},
        {"/entry", "entry.html", false},
        {"/sources", "sources.html", false},
        {"/post", "post.html", false},
        {"/mobile", "mobile.html", false},
        {"/reminders/auto", "autoremind.html", false},
        {"/settings", "settings.html", false},
        {"/cctv", "cctv.html", false},
    };
    return t;
}

std::string read_web_file(const fs::path& dir, std::string_view name) {
    fs::path p = dir / std::string(name);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        throw std::system_error(EISDIR, std::generic_category(),
                                "[Errno 21] Is a directory: " + util::py_repr(p.string()));
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        int e = errno ? errno : ENOENT;
        throw std::system_error(e, std::generic_category(),
                                "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + util::py_repr(p.string()));
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + util::py_repr(p.string()));
    return data;
}

bool serve_template(Exchange& ex, const fs::path& dir, const std::string& path) {
    if (path != "/template.xlsx") return false;
    std::string data = read_web_file(dir, "KIVO_Sales_Purchase_Template.xlsx");
    ex.send_with_headers(200,
                         {{"Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                          {"Content-Disposition", "attachment; filename=\"KIVO_Sales_Purchase_Template.xlsx\""},
                          {"Content-Length", std::to_string(data.size())}},
                         data);
    return true;
}

bool serve_tally_logo(Exchange& ex, const fs::path& dir, const std::string& path) {
    if (path != "/tally_logo.png") return false;
    std::error_code ec;
    if (!fs::exists(dir / "tally_logo.png", ec)) {
        ex.send(404, Json{{"ok", false}, {"error", "no tally_logo.png"}});
        return true;
    }
    ex.send(200, read_web_file(dir, "tally_logo.png"), "image/png");
    return true;
}

bool serve_logo_or_favicon(Exchange& ex, const fs::path& dir, const std::string& path) {
    if (path != "/kivo_logo.png" && path != "/kivo_mark.png" && path != "/favicon.png" && path != "/favicon.ico")
        return false;
    bool ico = path.size() >= 4 && path.compare(path.size() - 4, 4, ".ico") == 0;
    std::string name = ico ? "kivo.ico" : path.substr(1);
    ex.send(200, read_web_file(dir, name), ico ? "image/x-icon" : "image/png");
    return true;
}

bool serve_asset(Exchange& ex, const fs::path& dir, const std::string& path, std::string_view which) {
    if (path != which) return false;
    std::string_view type = "application/javascript; charset=utf-8";
    if (which.size() >= 4 && which.substr(which.size() - 4) == ".css") type = "text/css; charset=utf-8";
    ex.send(200, read_web_file(dir, which.substr(1)), type);
    return true;
}

bool serve_page(Exchange& ex, const fs::path& dir, const std::string& path) {
    for (const auto& p : pages()) {
        if (p.path != path) continue;
        if (!p.live) return false;
        ex.send(200, read_web_file(dir, p.file), "text/html; charset=utf-8");
        return true;
    }
    return false;
}

}  // namespace zandrel::web
