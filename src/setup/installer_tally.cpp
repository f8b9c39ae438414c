// The add-on beside the program and TallyPrime on this PC: repointing the
// add-on's absolute references, finding Tally's folders and registering the
// add-on in the tally.ini of the first one.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/config.hpp"
#include "platform/desktop.hpp"
#include "setup/installer.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::setup {

namespace {

std::string strip_trailing_separators(std::string s) {
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

bool there(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// "*" within one name, without regard to case (as Windows matches names).
bool name_matches(const std::string& pattern, const std::string& name) {
    std::string p = util::lower(pattern), n = util::lower(name);
    size_t star = p.find('*');
    if (star == std::string::npos) return p == n;
    std::string head = p.substr(0, star), tail = p.substr(star + 1);
    return n.size() >= head.size() + tail.size() && n.compare(0, head.size(), head) == 0 &&
           n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
}

// The paths below `root` that match the names of `pattern`, one level each.
std::vector<fs::path> glob(const fs::path& root, const std::vector<std::string>& pattern) {
    std::vector<fs::path> level{root};
    for (const auto& part : pattern) {
        std::vector<fs::path> next;
        for (const auto& dir : level) {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                if (name_matches(part, util::path_text(it->path().filename()))) next.push_back(it->path());
        }
        level = std::move(next);
    }
    return level;
}

fs::path normalised(const fs::path& p) {
    fs::path n = p.lexically_normal();
    std::string text = util::path_text(n);
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') &&
           !(text.size() == 3 && text[1] == ':'))
        text.pop_back();
    return util::path_from_text(text);
}

// A character as a refusal names it: itself between quotes, and its code
// point where it is not plain ASCII (a control character only by its code).
std::string named_char(char32_t cp) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    if (cp < 0x20 || cp == 0x7F) return code;
    std::string shown = "'" + util::from_u32(std::u32string(1, cp)) + "'";
    return cp < 0x80 ? shown : shown + " (" + code + ")";
}

}  // namespace

std::optional<std::string> path_refusal(const std::string& path, const std::string& file, bool latin1) {
    for (char32_t cp : util::to_u32(path)) {
        if (cp >= 0x20 && cp != 0x7F && cp != '"' && !(latin1 && cp > 0xFF)) continue;
        return "the path " + path + " holds " + named_char(cp) + ", which " + file +
               " cannot hold as it is; move the program to a folder whose name has no " + named_char(cp);
    }
    return std::nullopt;
}

fs::path tdl_file() { return config::base_dir() / "tdl" / "Zandrel.tdl"; }
fs::path tcp_file() { return config::base_dir() / "tdl" / "Zandrel.tcp"; }

bool in_tcp_folder(const std::string& base) {
    std::string b = strip_trailing_separators(base);
    std::replace(b.begin(), b.end(), '/', '\\');
    return util::ascii_lower(b) == util::ascii_lower(kTcpFolder);
}

fs::path tdl_path() { return there(tcp_file()) && !there(tdl_file()) ? tcp_file() : tdl_file(); }

std::pair<std::string, int> repoint_tdl_text(const std::string& text, const std::string& base_dir) {
    static const util::Regex reference(
        "([A-Za-z]:\\\\[^\"\\r\\n;]*?)\\\\(data\\\\tally_query\\.txt|tdl\\\\images\\\\[^\"\\s;]+)", util::Regex::kNone);
    const std::string base = strip_trailing_separators(base_dir);
    std::string out;
    size_t at = 0;
    int count = 0;
    for (const auto& m : reference.find_all(text)) {
        out.append(text, at, m.start() - at);
        out += base + "\\" + m.str(2);  // plain text: nothing in it is a group reference
        at = m.end();
        ++count;
    }
    out.append(text, at, std::string::npos);
    return {out, count};
}

int fix_tdl_paths(const fs::path& tdl, const std::string& base) {
    // The references stand between double quotation marks in the add-on.
    if (auto why = path_refusal(base, "the Tally add-on")) throw std::invalid_argument(*why);
    auto bytes = util::read_file(tdl);
    if (!bytes) {
        std::error_code ec;
        bool present = fs::exists(tdl, ec);
        throw std::system_error(present ? EACCES : ENOENT, std::generic_category(), util::path_text(tdl));
    }
    std::string text = util::replace_all(util::replace_all(util::sanitize_utf8(*bytes), "\r\n", "\n"), "\r", "\n");
    auto [fixed, count] = repoint_tdl_text(text, base);
    if (fixed == text) return 0;
    util::write_atomic(tdl, fixed);
    return count;
}

std::vector<std::string> tally_dirs() {
    auto desk = platform::desktop();
    std::vector<std::string> found;
    auto offer = [&](const fs::path& p) {
        fs::path n = normalised(p);
        std::string last = util::lower(util::path_text(n.filename()));
        for (const char* word : {"developer", "server", "edit log"})
            if (last.find(word) != std::string::npos) return;
        if (!there(n / "tally.exe")) return;
        std::string text = util::path_text(n);
        for (const auto& f : found)
            if (util::iequals(f, text)) return;
        found.push_back(text);
    };
    if (desk->is_windows()) {
        try {
            auto r = desk->run("powershell",
                               {"-NoProfile", "-Command",
                                "Get-Process -Name tally -ErrorAction SilentlyContinue | ForEach-Object { $_.Path }"},
                               30);
            for (const auto& line : util::split(util::replace_all(r.out, "\r", ""), "\n")) {
                std::string t = util::trim(line);
                if (!t.empty()) offer(util::path_from_text(t).parent_path());
            }
        } catch (const std::exception&) {
            // No process list: the folder search below still runs.
        }
    }
    static const std::vector<std::vector<std::string>> patterns = {{"Program Files", "Tally*"},
                                                                  {"Program Files (x86)", "Tally*"},
                                                                  {"Tally*"},
                                                                  {"Program Files", "Tally*", "Tally*"}};
    for (char drive : {'C', 'D', 'E'}) {
        auto root = desk->drive_root(drive);
        if (!root || !there(*root)) continue;
        for (const auto& pattern : patterns) {
            auto paths = glob(*root, pattern);
            std::sort(paths.begin(), paths.end(),
                      [](const fs::path& a, const fs::path& b) { return util::path_text(a) < util::path_text(b); });
            for (const auto& p : paths) offer(p);
        }
    }
    return found;
}

Registration tally_setup(bool may_write) {
    fs::path ini;
    for (const auto& dir : tally_dirs()) {
        fs::path candidate = util::path_from_text(dir) / "tally.ini";
        if (there(candidate)) {
            ini = candidate;
            break;
        }
    }
    if (ini.empty()) return {"not_found", std::nullopt, ""};
    const std::string ini_text = util::path_text(ini);
    IniPlan plan;
    try {
        plan = ini_plan(ini, util::path_text(tdl_path()));
    } catch (const std::system_error& e) {
        return {"error:" + e.code().message(), std::nullopt, ini_text};
    } catch (const std::invalid_argument& e) {
        // The program folder's name cannot stand in tally.ini: nothing is written.
        return {std::string("error:") + e.what(), std::nullopt, ini_text};
    }
    if (plan.changes.empty()) return {"present", plan.port, ini_text};
    if (!may_write && util::ascii_lower(ini_text).find("program files") != std::string::npos)
        return {"need_admin", plan.port, ini_text};
    try {
        ini_write(ini, plan.lines, plan.crlf);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted)
            return {"need_admin", plan.port, ini_text};
        return {"error:" + e.code().message(), plan.port, ini_text};
    }
    return {"added", plan.port, ini_text};
}

}  // namespace zandrel::setup
