#pragma once
// The reader of config.ini. It follows the rules the file has always been read
// by (those of the classic INI dialect the settings file was first written
// for), so a file edited by hand reads the same in every version:
// - UTF-8, CR LF / LF / CR line breaks; a leading byte-order mark is skipped
//   unless `keep_bom` (the mark is then text of the first line);
// - "#" or ";" first on a line makes a comment; ";" at the start of a line or
//   after white space starts a comment that runs to the end of the line;
// - "[name]" opens a section (the name runs to the last "]"); names are
//   compared without regard to case, as update_ini finds them ("DEFAULT"
//   only in capitals);
// - "key = value" or "key: value"; keys are compared lower-cased;
// - a line indented deeper than its key line continues the value;
// - repeats continue the section / replace the key, unless `strict`;
// - "DEFAULT" serves every section present that lacks a key;
// - "%%" is one "%", "%(name)s" is the value of another key (10 levels).
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::config {

// A file that is not valid UTF-8, a line the rules reject, or a "%" the
// interpolation rule rejects.
struct IniError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    struct Options {
        bool keep_bom = false;  // true: a byte-order mark is text, not skipped
        bool strict = false;    // true: a repeated section or key is an error
    };

    IniFile() = default;
    // Parses text (bytes of the file). Throws IniError.
    static IniFile parse(std::string_view bytes, Options options);
    static IniFile parse(std::string_view bytes) { return parse(bytes, Options{}); }
    // Reads a file; a missing or unopenable file reads as empty.
    static IniFile read(const std::filesystem::path& path, Options options);
    static IniFile read(const std::filesystem::path& path) { return read(path, Options{}); }

    bool has_section(std::string_view section) const;
    // The raw value (continuation lines joined with LF), no interpolation;
    // DEFAULT fills in for a section that exists. nullopt when absent.
    std::optional<std::string> raw(std::string_view section, std::string_view key) const;
    // The value with "%" interpolation applied. Throws IniError for a bad "%".
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    using Section = std::map<std::string, std::string>;  // lower-cased key -> value
    std::map<std::string, Section, std::less<>> sections_;
    Section defaults_;

    void interpolate(std::string_view section, std::string_view rest, std::string& out, int depth) const;
};

// How the reader takes one line on its own (a line indented under a key may
// still continue that key's value; that is the caller's to know).
// The section a heading line opens: "DEFAULT" as written, any other name
// lower-cased; nullopt when the line is no heading.
std::optional<std::string> ini_section_of(std::string_view line);
// The key a setting line names ("key = value" or "key: value"), spelled as
// in the file; nullopt for a heading, a comment, a blank line or a line
// without "=" or ":".
std::optional<std::string> ini_key_of(std::string_view line);

// Where each setting of a text stands, found line by line as the reader
// finds it: a line indented deeper than the key line before it continues
// that key's value even when it looks like a heading or a key, so every
// writer that looks for a key's line uses this and not the look of one line.
struct IniEntry {
    std::string section;  // "DEFAULT" as written, any other name lower-cased
    std::string key;      // lower-cased
    std::string spelled;  // the key as written in the file
    size_t first = 0;     // the key line (0-based, in the text's LF lines)
    size_t last = 0;      // its last continuation line (first when none)
    std::vector<std::string> value_lines;  // the value, one piece per line, as the reader joins them
};
struct IniLayout {
    std::vector<std::pair<std::string, size_t>> headings;  // each heading's section and line, in file order
    std::vector<IniEntry> entries;                         // every key line, in file order
};
// The layout of `text` (LF line breaks, as decode_text gives). A line the
// reader would refuse is passed over and ends the value before it; it never
// throws.
IniLayout ini_layout(std::string_view text);

// Decodes UTF-8 text: drops a leading mark (unless keep_bom) and turns every
// CR LF, lone CR and LF into one LF. Throws IniError when not valid UTF-8.
std::string decode_text(std::string_view bytes, bool keep_bom = false);

}  // namespace zandrel::config
