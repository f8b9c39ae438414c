#pragma once
// Text rules of the local web server: request bodies to text, the query
// string as form data, JSON media types and download file names.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::web {

// Request bytes to UTF-8 text, the first rule that applies:
// 1. a UTF-16 byte-order mark (FF FE or FE FF): UTF-16 in that order, the
//    mark dropped; strict (odd length, unpaired surrogate: ValidationError);
// 2. more zero bytes than length/4 (rounded down): UTF-16 without a mark,
//    little-endian when the second byte is zero, else big-endian; bad units
//    become U+FFFD;
// 3. UTF-8, else Windows-1252, else ISO-8859-1 (each strict; the first that
//    decodes all), with every U+FEFF at the start removed.
std::string decode_body(std::string_view raw);

// A JSON request's bytes to text: UTF-16 that announces itself with its
// byte-order mark (strict), else UTF-8 with a leading UTF-8 mark dropped.
// Anything else throws ValidationError: JSON travels as UTF-8, and reading
// stray bytes as a code page would store text nobody typed. The add-on's
// own requests keep the lenient `decode_body`.
std::string decode_json_body(std::string_view raw);

// UTF-16 to UTF-8. Strict: throws ValidationError on an odd length or an
// unpaired surrogate; otherwise both become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian, bool strict);
// Windows-1252 to UTF-8; nullopt when a byte is one of its five unassigned
// values (0x81, 0x8D, 0x8F, 0x90, 0x9D), or with `replace` those become U+FFFD.
std::optional<std::string> cp1252_to_utf8(std::string_view bytes, bool replace = false);
std::string latin1_to_utf8(std::string_view bytes);

// Form-data decoding of one name or value: "+" is a space, %XX escapes are
// bytes, and bytes that are not UTF-8 become U+FFFD. A "%" not followed by two
// hexadecimal digits stays as it is.
std::string form_unquote(std::string_view s);

// The query dictionary: parameters split at "&", each at its first "=";
// one without "=" or with an empty value is dropped; the first value of a
// repeated name wins.
using Query = std::map<std::string, std::string>;
Query parse_query(std::string_view query);

// True when the Content-Type's media type (before any parameter, letter case
// ignored) is application/json or an application type ending in "+json".
bool is_json_media_type(std::string_view content_type);

// A Content-Disposition value for a download: the disposition, an ASCII
// fallback `filename="..."` and the exact name as RFC 6266 `filename*`
// (UTF-8, percent-encoded). Path separators, quotes and control characters
// never reach either form.
std::string content_disposition(std::string_view disposition, std::string_view filename);

}  // namespace zandrel::web
