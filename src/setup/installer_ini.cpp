// The two line editors of the set-up: one key of config.ini in place, and the
// four keys of Tally's tally.ini that make it load the add-on and serve XML.
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/config.hpp"
#include "platform/files.hpp"
#include "setup/installer.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::setup {

namespace {

// Lines without their ends; CR LF, CR and LF each end a line, and an end
// after the last line makes no empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    // True while the current line holds characters not yet stored: "a\n" gives one line, "a\nb"
    // gives two.
    bool open = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(cur);
            cur.clear();
            open = false;
            // Steps over the LF of a CR LF pair, which would otherwise add an empty line after
            // each line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
            open = true;
        }
    }
    if (open) lines.push_back(cur);
    return lines;
}

// Also the blank test for config.ini, which is UTF-8: a byte such as 0xA0 can be the second half
// of a letter there, so only ASCII blanks count.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// White space of Latin-1 text, as tally.ini is read.
bool latin_space(unsigned char c) {
    return ascii_space(static_cast<char>(c)) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

bool latin_word(unsigned char c) {
    // Letters, digits and the underscore, then the Latin-1 signs that count as letters or numbers,
    // such as the raised digits and the fractions. The multiplication and division signs, 0xD7 and
    // 0xF7, lie among the letters and are left out.
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
    if (c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE))
        return true;
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

unsigned char latin_lower(unsigned char c) {
    // In both ranges a capital stands 32 below its small letter, as 0xC0 and 0xE0 do; 0xD7 is a
    // sign and stays.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 32);
    return c;
}

std::string latin_lower_text(std::string s) {
    for (auto& c : s) c = static_cast<char>(latin_lower(static_cast<unsigned char>(c)));
    return s;
}

std::string latin_trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && latin_space(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && latin_space(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// Where the value of a line that sets `key` begins (just after its "="), or
// npos: white space, the key's words in any case with any blanks (or none)
// between them, white space, "=".
size_t key_value_start(const std::string& line, const std::string& key) {
    size_t i = 0;
    auto skip = [&] {
        while (i < line.size() && latin_space(static_cast<unsigned char>(line[i]))) ++i;
    };
    skip();
    for (size_t k = 0; k < key.size(); ++k) {
        // A blank in the key stands for any run of blanks or none, so "UserTDL=" and "user  tdl ="
        // both match "User TDL".
        if (key[k] == ' ') {
            skip();
            continue;
        }
        if (i >= line.size() || latin_lower(static_cast<unsigned char>(line[i])) != latin_lower(static_cast<unsigned char>(key[k])))
            return std::string::npos;
        ++i;
    }
    skip();
    // Only "=" may follow the key, so "TDL File=x" does not set "TDL".
    if (i >= line.size() || line[i] != '=') return std::string::npos;
    // For "TDL = x" this is 5. It can equal the line's length when nothing follows the "=", and
    // substr then gives an empty value.
    return i + 1;
}

// A line written "key = value" with blanks around "=" (the file's style).
bool spaced_style(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && latin_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || !latin_word(static_cast<unsigned char>(line[i]))) return false;
    size_t eq = line.find('=', i + 1);
    if (eq == std::string::npos || eq + 1 >= line.size() || !latin_space(static_cast<unsigned char>(line[eq + 1])))
        return false;
    // In "Port = 9000" the "=" is at 5 and ws moves back to 4, so the line counts as spaced; in
    // "Port= 9000" ws stays at the "=" and it does not.
    size_t ws = eq;  // the blanks right before "="
    while (ws > i + 1 && latin_space(static_cast<unsigned char>(line[ws - 1]))) --ws;
    if (ws == eq) return false;
    // The key may hold only word characters and plain spaces, so a line with other signs before
    // its "=" does not decide the style.
    for (size_t j = i + 1; j < ws; ++j) {
        unsigned char c = static_cast<unsigned char>(line[j]);
        if (!latin_word(c) && c != ' ') return false;
    }
    return true;
}

// Uses the same match as ini_get, so the line that is replaced is the one whose value was read.
std::optional<size_t> first_key_line(const std::vector<std::string>& lines, const std::string& key) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (key_value_start(lines[i], key) != std::string::npos) return i;
    return std::nullopt;
}

// The add-on path as Latin-1 bytes; std::invalid_argument naming a character
// that tally.ini cannot hold.
std::string to_latin1(const std::string& utf8) {
    // Must come before the conversion: the cast below keeps one byte per character and would turn
    // a letter beyond Latin-1 into a different one.
    if (auto why = path_refusal(utf8, "tally.ini", true)) throw std::invalid_argument(*why);
    std::string out;
    for (char32_t cp : util::to_u32(utf8)) out += static_cast<char>(cp);
    return out;
}

// For comparing paths only: "C:/Kivo_AI" and "c:\KIVO_AI" come out the same. The result is not
// written to the file.
std::string windows_form(std::string s) {
    for (auto& c : s)
        if (c == '/') c = '\\';
    return latin_lower_text(s);
}

std::string strip_double_quotes(std::string s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] == '"') ++a;
    while (b > a && s[b - 1] == '"') --b;
    return s.substr(a, b - a);
}

bool all_digits(const std::string& s) {
    // A missing or empty value is no number, so the caller falls back to its default.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// ---- config.ini --------------------------------------------------------------------------

// A section header at the start of a line: its name between the brackets.
std::optional<std::string> header_name(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && ascii_space(line[i])) ++i;
    if (i >= line.size() || line[i] != '[') return std::nullopt;
    // The search starts after the first character of the name, so "[]" is no header. The name is
    // taken as it stands, blanks and case included, and text after the bracket is ignored.
    size_t close = line.find(']', i + 2);
    if (close == std::string::npos) return std::nullopt;
    return line.substr(i + 1, close - i - 1);
}

bool is_key_line(const std::string& line, const std::string& key) {
    size_t i = 0;
    while (i < line.size() && ascii_space(line[i])) ++i;
    // The key is matched with its exact case, and only blanks may stand between it and the "=", so
    // "port" does not match "port_old = 1".
    if (line.compare(i, key.size(), key) != 0) return false;
    i += key.size();
    while (i < line.size() && ascii_space(line[i])) ++i;
    return i < line.size() && line[i] == '=';
}

}  // namespace

// ---- config.ini --------------------------------------------------------------------------

std::string set_cfg_text(const std::string& old_text, const std::string& section, const std::string& key,
                         const std::string& value) {
    // The configuration reads "%%" as "%" and a lone "%" as a substitution.
    const std::string line = key + " = " + util::replace_all(value, "%", "%%");
    std::vector<std::string> out;
    std::string current;
    bool done = false;
    for (const auto& l : split_lines(old_text)) {
        if (auto name = header_name(l)) {
            // The next header closes the section. If the key has not turned up by then, it goes in
            // just before that header, after any empty lines that end the section.
            if (current == section && !done) {
                out.push_back(line);
                done = true;
            }
            current = *name;
            out.push_back(l);
        } else if (current == section && !done && is_key_line(l, key)) {
            out.push_back(line);
            done = true;
        } else {
            out.push_back(l);
        }
    }
    if (!done) {
        // Here either the file ended inside the section, and the key line alone is missing, or the
        // section was never met and gets its header too. Empty old text gives an empty line, the
        // header and the key.
        if (current != section) {
            out.push_back("");
            out.push_back("[" + section + "]");
        }
        out.push_back(line);
    }
    std::string bytes;
    for (const auto& l : out) bytes += l + "\r\n";
    return bytes;
}

void set_cfg_creating(const fs::path& path, const std::string& section, const std::string& key,
                      const std::string& value) {
    // Held until the function returns, so it spans the reading and the writing; it is taken before
    // the mutex and released after it.
    std::shared_ptr<void> no_restore = config::detail::hold_off_restore(path);
    // Reading, editing and writing happen under one lock, so of two keys set at the same time
    // through here neither edit is lost.
    std::lock_guard g(config::detail::ini_write_mutex());
    std::error_code ec;
    std::string old;
    if (fs::exists(path, ec)) {
        auto text = util::read_file(path);
        // errno may be 0 here, and an error code of 0 would mean success, so EIO stands in for it.
        if (!text) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + util::path_text(path));
        old = *text;
    }
    // Checked before the write, so a file in another encoding is left as it is.
    if (!util::valid_utf8(old)) throw ValidationError(util::path_text(path) + " is not UTF-8 text");
    util::write_atomic(path, set_cfg_text(old, section, key, value));
}

// ---- tally.ini ---------------------------------------------------------------------------

IniPlan ini_split(const std::string& bytes) {
    IniPlan p;
    // A single CR LF anywhere marks the whole file, so a file with mixed line ends is planned as
    // CR LF throughout.
    p.crlf = bytes.find("\r\n") != std::string::npos;
    p.lines = split_lines(bytes);
    return p;
}

// A key that is set to nothing gives an empty string, which differs from nullopt for a key that no
// line sets.
std::optional<std::string> ini_get(const std::vector<std::string>& lines, const std::string& key) {
    for (const auto& l : lines) {
        size_t at = key_value_start(l, key);
        if (at != std::string::npos) return latin_trim(l.substr(at));
    }
    return std::nullopt;
}

// Works in memory only, in three steps: the add-on, the server mode, the port. Each step edits the
// lines only where they do not fit yet and then notes a change, so an empty changes list means the
// file can stay as it is.
IniPlan ini_plan_text(const std::string& bytes, const std::string& tdl_utf8) {
    const std::string tdl = to_latin1(tdl_utf8);
    IniPlan plan = ini_split(bytes);
    auto& out = plan.lines;
    std::string sep = "=";
    // New lines follow the file's own style: one spaced line among the first 40 is enough for " =
    // ", otherwise "=" is used.
    for (size_t i = 0; i < out.size() && i < 40; ++i)
        if (spaced_style(out[i])) {
            sep = " = ";
            break;
        }
    // The place just below the "[Tally]" header, or the top of the file when there is no such
    // header.
    auto tally_header = [&]() -> size_t {
        for (size_t i = 0; i < out.size(); ++i)
            if (latin_lower_text(latin_trim(out[i])) == "[tally]") return i + 1;
        return 0;
    };
    const std::string user_tdl = "User TDL" + sep + "Yes";

    bool has_tdl = false;
    // Every TDL line is looked at, as several add-ons can be listed. Quotes, slash direction and
    // case make no difference, so the same path in another spelling is not added twice.
    for (const auto& l : out) {
        size_t at = key_value_start(l, "TDL");
        if (at != std::string::npos && windows_form(strip_double_quotes(latin_trim(l.substr(at)))) == windows_form(tdl))
            has_tdl = true;
    }
    if (!has_tdl) {
        size_t i;
        if (auto u = first_key_line(out, "User TDL")) {
            i = *u;
            out[i] = user_tdl;
        } else {
            i = tally_header();
            out.insert(out.begin() + static_cast<long>(i), user_tdl);
        }
        out.insert(out.begin() + static_cast<long>(i) + 1, "TDL" + sep + tdl);
        plan.changes.push_back("tdl");
    } else if (latin_lower_text(ini_get(out, "User TDL").value_or("")) != "yes") {
        if (auto u = first_key_line(out, "User TDL")) out[*u] = user_tdl;
        else out.insert(out.begin() + static_cast<long>(tally_header()), user_tdl);
        plan.changes.push_back("tdl");
    }

    std::string port = latin_trim(ini_get(out, "ServerPort").value_or(""));
    std::string cs = latin_lower_text(ini_get(out, "Client Server").value_or(""));
    // "Both" and "Server" are kept in any case of letters; another value is replaced, and a
    // missing key is added at the end of the file.
    if (cs != "both" && cs != "server") {
        if (auto c = first_key_line(out, "Client Server")) out[*c] = "Client Server" + sep + "Both";
        else out.push_back("Client Server" + sep + "Both");
        plan.changes.push_back("connect");
    }
    // A port of digits, such as 9002, is kept; a missing one or one like "90a0" becomes 9000.
    if (!all_digits(port)) {
        port = "9000";
        if (auto c = first_key_line(out, "ServerPort")) out[*c] = "ServerPort" + sep + "9000";
        else out.push_back("ServerPort" + sep + "9000");
        plan.changes.push_back("connect");
    }
    // Any run of digits is kept; a value past what a number holds reads as
    // the largest one (Tally refuses such a port anyway).
    size_t digits = port.find_first_not_of('0');
    // Leading zeros are dropped so that they do not count towards the length: "09002" becomes
    // "9002" and "000" becomes "0".
    std::string significant = digits == std::string::npos ? "0" : port.substr(digits);
    // Up to 18 digits fit in a long long whatever they are, so std::stoll cannot throw for range.
    plan.port = significant.size() > 18 ? std::numeric_limits<long long>::max() : std::stoll(significant);
    return plan;
}

IniPlan ini_plan(const fs::path& ini, const std::string& tdl) {
    // Binary mode keeps the CR LF pairs visible, which ini_split needs to tell the file's ending
    // style.
    std::ifstream in(ini, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + util::path_text(ini));
    std::ostringstream s;
    // An empty file sets only the fail state of s; its text is still empty and gets a plan like
    // any other.
    s << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + util::path_text(ini));
    return ini_plan_text(s.str(), tdl);
}

// The backup comes before the rewrite, and if the copy fails the function throws with the original
// untouched.
void ini_write(const fs::path& ini, const std::vector<std::string>& lines, bool crlf) {
    const char* end = crlf ? "\r\n" : "\n";
    std::string bytes;
    for (const auto& l : lines) bytes += l + end;
    fs::path bak = ini;
    bak += ".kivo_backup";
    std::error_code ec;
    if (!fs::exists(bak, ec)) {
        // The first backup keeps the file as it was before this program
        // touched it; later writes never replace it.
        fs::copy_file(ini, bak, fs::copy_options::none, ec);
        if (ec) throw std::system_error(ec, "cannot keep a copy of " + util::path_text(ini));
        // The backup takes over the original's time stamp where possible; a failure here is
        // ignored, since the copy itself is already made.
        auto when = fs::last_write_time(ini, ec);
        if (!ec) fs::last_write_time(bak, when, ec);
    }
    // Rewritten in place: Tally's folder may let us change the file but not
    // make new ones in it.
    platform::write_file_durably(ini, bytes, std::nullopt);
}

}  // namespace zandrel::setup
