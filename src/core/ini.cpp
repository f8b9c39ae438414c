#include "core/ini.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include "util/text.hpp"

namespace zandrel::config {

namespace {

constexpr int kMaxDepth = 10;
// The most one value may expand to through "%(name)s" references.
constexpr size_t kMaxExpanded = 1u << 20;

// The number of white-space code points that open the line.
size_t indent_of(std::string_view s) {
    size_t n = 0;
    util::for_each_codepoint(s, [&](char32_t cp) {
        if (!util::is_space_cp(cp)) return false;
        ++n;
        return true;
    });
    return n;
}

// The last code point before byte offset `pos`.
char32_t cp_before(std::string_view s, size_t pos) {
    size_t b = pos;
    do {
        --b;
    } while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80);
    std::u32string u = util::to_u32(s.substr(b, pos - b));
    return u.empty() ? 0 : u[0];
}

// Strips an inline ";" comment: one that stands first or follows white space.
// Returns true when a comment was found.
bool strip_inline_comment(std::string_view line, std::string_view& kept) {
    size_t from = 0;
    while (true) {
        size_t p = line.find(';', from);
        if (p == std::string_view::npos) {
            kept = line;
            return false;
        }
        if (p == 0 || util::is_space_cp(cp_before(line, p))) {
            kept = line.substr(0, p);
            return true;
        }
        from = p + 1;
    }
}

std::string rtrim_value(std::string s) { return util::rtrim(s); }

// The text of a line that the reader looks at: without its comment, trimmed.
std::string line_text(std::string_view line) {
    std::string_view kept;
    strip_inline_comment(line, kept);
    std::string stripped = util::trim(line);
    if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) return {};
    return util::trim(kept);
}

// The section name of a heading's text, as the reader compares it.
std::optional<std::string> section_in(const std::string& value) {
    size_t close = value.rfind(']');
    if (value.empty() || value[0] != '[' || close == std::string::npos || close <= 1) return std::nullopt;
    std::string name = value.substr(1, close - 1);
    return name == "DEFAULT" ? name : util::lower(name);
}

}  // namespace

std::optional<std::string> ini_section_of(std::string_view line) { return section_in(line_text(line)); }

std::optional<std::string> ini_key_of(std::string_view line) {
    std::string value = line_text(line);
    if (value.empty() || section_in(value)) return std::nullopt;
    size_t delim = value.find_first_of("=:");
    if (delim == std::string::npos) return std::nullopt;
    std::string key = util::rtrim(std::string_view(value).substr(0, delim));
    if (key.empty()) return std::nullopt;
    return key;
}

std::string decode_text(std::string_view bytes, bool keep_bom) {
    if (!keep_bom && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (!util::valid_utf8(bytes)) throw IniError("config.ini is not valid UTF-8 text");
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

IniFile IniFile::read(const std::filesystem::path& path, Options options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return IniFile{};
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return IniFile{};
    return parse(ss.str(), options);
}

namespace {

// The one walk over the lines that both the reader and the layout make.
// `lenient`: a line the reader refuses is passed over instead of throwing.
IniLayout scan(const std::string& text, bool strict, bool lenient) {
    IniLayout out;
    std::vector<std::string> lines = util::split(text, "\n");
    // A text ending in a line break has no further (empty) line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();

    bool in_section = false;
    std::string cur_name;
    // The entry whose value is being built: its lines are kept until the
    // next key or the end.
    std::optional<size_t> open;
    std::set<std::string> seen_sections;
    std::set<std::pair<std::string, std::string>> seen_keys;
    size_t indent_level = 0;
    size_t lineno = 0;

    // Throws; in a lenient walk the line is passed over and ends the value
    // before it.
    auto refuse = [&](const std::string& what, const std::string& line) {
        if (!lenient)
            throw IniError("config.ini line " + std::to_string(lineno) + ": " + what + ": " + util::py_repr(line));
        open.reset();
    };

    for (const std::string& line : lines) {
        ++lineno;
        size_t index = lineno - 1;
        std::string_view kept;
        bool had_comment = strip_inline_comment(line, kept);
        std::string stripped = util::trim(line);
        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) {
            kept = std::string_view{};
            had_comment = true;
        }
        std::string value = util::trim(kept);
        if (value.empty()) {
            // A blank line inside a continued value stays in it; a comment line
            // does not add one.
            if (!had_comment && in_section && open) out.entries[*open].value_lines.push_back("");
            continue;
        }
        size_t indent = indent_of(line);
        if (in_section && open && indent > indent_level) {
            out.entries[*open].value_lines.push_back(value);
            out.entries[*open].last = index;
            continue;
        }
        indent_level = indent;
        size_t close = value.rfind(']');
        // "[tally" is a heading that lost its "]", not a setting without "=".
        if (value[0] == '[' && close == std::string::npos) {
            refuse("a [section] heading without its closing \"]\"", line);
            continue;
        }
        if (auto heading = section_in(value)) {
            // Section names are matched without regard to case, as the writer
            // (update_ini) finds them, so a save into a hand-written [Sync]
            // lands where it is read back.
            std::string name = *heading;
            if (name != "DEFAULT") {
                if (strict && seen_sections.count(name)) refuse("section given twice", name);
                seen_sections.insert(name);
            }
            in_section = true;
            cur_name = name;
            open.reset();
            out.headings.emplace_back(name, index);
            continue;
        }
        if (!in_section) {
            refuse("a setting before the first [section]", line);
            continue;
        }
        size_t delim = value.find_first_of("=:");
        if (delim == std::string::npos) {
            refuse("not a setting, a [section] or a comment", line);
            continue;
        }
        std::string spelled = util::rtrim(std::string_view(value).substr(0, delim));
        std::string key = util::lower(spelled);
        if (key.empty()) {
            refuse("a setting without a name", line);
            continue;
        }
        auto id = std::make_pair(cur_name, key);
        if (strict && seen_keys.count(id)) refuse("setting given twice in [" + cur_name + "]", key);
        seen_keys.insert(id);
        IniEntry entry;
        entry.section = cur_name;
        entry.key = key;
        entry.spelled = spelled;
        entry.first = entry.last = index;
        entry.value_lines.push_back(util::trim(std::string_view(value).substr(delim + 1)));
        out.entries.push_back(std::move(entry));
        open = out.entries.size() - 1;
    }
    return out;
}

}  // namespace

IniLayout ini_layout(std::string_view text) { return scan(std::string(text), false, true); }

IniFile IniFile::parse(std::string_view bytes, Options options) {
    IniFile ini;
    IniLayout layout = scan(decode_text(bytes, options.keep_bom), options.strict, false);
    for (const auto& [name, line] : layout.headings)
        if (name != "DEFAULT") ini.sections_[name];
    // A repeated key: the last line counts.
    for (const IniEntry& entry : layout.entries) {
        std::string joined = rtrim_value(util::join(entry.value_lines, "\n"));
        if (entry.section == "DEFAULT")
            ini.defaults_[entry.key] = std::move(joined);
        else
            ini.sections_[entry.section][entry.key] = std::move(joined);
    }
    return ini;
}

bool IniFile::has_section(std::string_view section) const {
    return sections_.find(util::lower(section)) != sections_.end();
}

std::optional<std::string> IniFile::raw(std::string_view section, std::string_view key) const {
    std::string k = util::lower(key);
    if (section == "DEFAULT") {
        auto d = defaults_.find(k);
        if (d != defaults_.end()) return d->second;
        return std::nullopt;
    }
    auto s = sections_.find(util::lower(section));
    if (s == sections_.end()) return std::nullopt;
    auto it = s->second.find(k);
    if (it != s->second.end()) return it->second;
    auto d = defaults_.find(k);
    if (d != defaults_.end()) return d->second;
    return std::nullopt;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    auto v = raw(section, key);
    if (!v) return v;
    if (v->find('%') == std::string::npos) return v;
    std::string out;
    interpolate(section, *v, out, 1);
    return out;
}

void IniFile::interpolate(std::string_view section, std::string_view rest, std::string& out, int depth) const {
    if (depth > kMaxDepth) throw IniError("config.ini: \"%(...)s\" references nested too deeply in [" + std::string(section) + "]");
    // References that repeat references grow a value exponentially: bound
    // what one value may expand to before it takes all the memory.
    auto bound = [&] {
        if (out.size() > kMaxExpanded)
            throw IniError("config.ini: a value of [" + std::string(section) + "] grows past " +
                           std::to_string(kMaxExpanded / 1024) + " KB through its \"%(...)s\" references");
    };
    while (!rest.empty()) {
        bound();
        size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out += rest;
            bound();
            return;
        }
        out += rest.substr(0, p);
        rest.remove_prefix(p);
        char c = rest.size() > 1 ? rest[1] : '\0';
        if (c == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (c == '(') {
            size_t close = rest.find(')', 2);
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
                throw IniError("config.ini: bad \"%\" reference in [" + std::string(section) + "]: " +
                               util::py_repr(rest));
            std::string name(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            auto v = raw(section, name);
            if (!v) throw IniError("config.ini: \"%(" + name + ")s\" names no setting of [" + std::string(section) + "]");
            if (v->find('%') != std::string::npos)
                interpolate(section, *v, out, depth + 1);
            else
                out += *v;
        } else {
            throw IniError("config.ini: '%' must be followed by '%' or '(' in [" + std::string(section) + "] (write %% for one %): " +
                           util::py_repr(rest));
        }
    }
    bound();
}

}  // namespace zandrel::config
