#pragma once
// Text is UTF-8 inside. Lengths and cuts count code points; case-insensitive
// comparisons use Unicode lower case.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::util {

// White space as Python's str.strip() knows it (ASCII blanks and the Unicode
// spaces), removed at both ends.
std::string trim(std::string_view s);
std::string ltrim(std::string_view s);
std::string rtrim(std::string_view s);
bool is_space_cp(char32_t cp);

std::string lower(std::string_view s);        // Unicode, per code point
std::string upper(std::string_view s);        // Unicode, per code point
std::string ascii_lower(std::string_view s);
std::string casefold(std::string_view s);     // for caseless comparison
bool iequals(std::string_view a, std::string_view b);  // casefolded equality

std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Runs of white space become one blank; both ends trimmed.
std::string squeeze_space(std::string_view s);

bool valid_utf8(std::string_view s);
// Replaces each invalid byte by U+FFFD.
std::string sanitize_utf8(std::string_view s);
size_t cp_count(std::string_view s);
// The first n code points.
std::string cp_cut(std::string_view s, size_t n);
// A text of at most n code points as it is; a longer one cut after its last
// whole word that fits with "…" (U+2026) after it, so the result is at most n
// code points long. A first word longer than that is cut inside.
std::string cut_at_word(std::string_view s, size_t n);
std::u32string to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
// Calls f for each code point; f returns false to stop.
void for_each_codepoint(std::string_view s, const std::function<bool(char32_t)>& f);

// The value 0..9 of a decimal digit of any script, -1 for anything else.
int decimal_digit_value(char32_t cp);
bool is_alnum_cp(char32_t cp);  // a Unicode letter or digit (as str.isalnum)

// A literal as Python's repr() writes a text: single quotes, or double quotes
// when the text holds a single quote and no double quote; backslash and
// control characters escaped.
std::string py_repr(std::string_view s);

std::string base64_encode(std::string_view bytes);
// Skips characters outside the alphabet; false on wrong padding.
bool base64_decode(std::string_view text, std::string& out);

std::string hex_lower(std::string_view bytes);

// Element text with only &, < and > escaped: what XML element text needs, and
// what Tally writes and reads (quotes and apostrophes stay as they are).
std::string escape_markup(std::string_view s);

// Text made safe inside HTML (element text and quoted attributes): & < > " '
// become their character references.
std::string html_escape(std::string_view s);

// A count with its word in the count's form: (1, "day") "1 day", (2, "day")
// "2 days", (0, "party", "parties") "0 parties".
std::string counted(long long n, std::string_view one, std::string_view many = {});

// The 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string uuid4_hex();

}  // namespace zandrel::util
