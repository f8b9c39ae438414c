#pragma once
// The request line and header block of HTTP/1.x, parsed from bytes that came
// off the wire. Pure functions with no I/O and no dependency beyond the
// standard library, so the fuzz target can build them on their own.
//
// Everything here treats its input as hostile: any length, any byte. A result
// is either a complete request head or a status to refuse it with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::web {

// Limits of one request head. A request line longer than kMaxRequestLine is
// refused with 414, more than kMaxHeaders header lines or a head longer than
// kMaxHead with 431.
inline constexpr size_t kMaxRequestLine = 8190;
inline constexpr size_t kMaxHeaders = 100;
inline constexpr size_t kMaxHead = 65536;

struct RequestHead {
    std::string method;   // as sent, e.g. "GET"
    std::string target;   // the request target, not decoded
    int version_major = 1;
    int version_minor = 1;
    // In the order received; names as sent (look-ups ignore letter case).
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header of that name (ASCII case-insensitive),
    // or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::string header_or(std::string_view name, std::string_view fallback) const;
    // The header block as received: "Name: value\r\n" per header, then "\r\n".
    std::string header_block() const;
    // HTTP/1.1 keeps the connection unless "Connection: close"; HTTP/1.0 keeps
    // it only with "Connection: keep-alive".
    bool keep_alive() const;
    // The path part of the target: before the first "?" or "#".
    std::string path() const;
    // The query part: after the first "?", up to a "#".
    std::string query() const;
};

struct ParseOutcome {
    // 0: parsed. Otherwise the status to refuse the request with (400, 414,
    // 431, 505) and a short reason.
    int status = 0;
    std::string reason;
};

// Parses a request head: the request line and the header lines, each ended by
// LF or CR LF, up to and excluding the empty line that ends the head (which
// may or may not be included in `head`). Obsolete line folding (a header line
// that begins with a blank) is refused, as are control characters, header
// names that are not tokens and versions other than HTTP/1.x; so are a
// Transfer-Encoding other than a single "chunked" and one beside a
// Content-Length (the two framings a request can be smuggled between).
ParseOutcome parse_request_head(std::string_view head, RequestHead& out);

// Finds the end of a request head in `buf`: the offset just past the empty
// line (CR LF CR LF, or LF LF, or a mix), or nullopt when it has not arrived.
std::optional<size_t> find_head_end(std::string_view buf);

// The size of a chunk from its size line (line end already removed): white
// space trimmed, anything from the first ";" dropped, an empty size counts as
// 0. nullopt for anything that is not hexadecimal or that overflows.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

// A Content-Length value: decimal digits only (surrounding blanks allowed),
// nullopt for anything else (a sign, a second value, an overflow).
std::optional<uint64_t> parse_content_length(std::string_view value);

// What a request body is read from: the connection in the server, a buffer
// in the fuzz target.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // One line without its line end (LF or CR LF); a last line without its
    // end when the stream ends in it; false at the end of the stream before
    // any byte. Throws std::length_error when the line is longer than `limit`.
    virtual bool read_line(std::string& line, size_t limit) = 0;
    // Up to n bytes appended to `out`; fewer only when the stream ends.
    virtual size_t read_exact(std::string& out, size_t n) = 0;
};

// The bytes of a buffer handed out as a connection would: the server reads
// a body that has arrived whole through it, the fuzz target any bytes.
class BytesSource : public ByteSource {
public:
    explicit BytesSource(std::string_view bytes) : rest_(bytes), size_(bytes.size()) {}
    bool read_line(std::string& line, size_t limit) override;
    size_t read_exact(std::string& out, size_t n) override;
    // How many bytes were handed out.
    size_t consumed() const { return size_ - rest_.size(); }

private:
    std::string_view rest_;
    size_t size_;
};

struct BodyOutcome {
    // 0: the whole body was read. 400: it ended before its announced length
    // or its framing is malformed; 413: it is larger than allowed.
    int status = 0;
    std::string reason;
};

// Reads the body the head announces into `body`: chunked when
// Transfer-Encoding is "chunked" (any letter case; parse_request_head has
// refused every other coding and a coding beside a Content-Length), else Content-Length bytes (absent or empty: none, and nothing is
// read). A body that stops short of its length or of its last chunk is
// refused rather than handed on cut, so that nothing acts on half a request.
BodyOutcome read_body(const RequestHead& head, ByteSource& in, uint64_t max_body, std::string& body);

// How far a body has been looked at while its bytes come in, so that each
// byte is looked at once however many pieces the body comes in.
struct BodyScan {
    size_t scanned = 0;     // bytes of whole chunks (and trailer lines) seen
    uint64_t data = 0;      // data bytes in those chunks
    bool trailers = false;  // the last chunk has come
    size_t trailer_lines = 0;
};

enum class BodyArrival {
    partial,   // more is to come
    complete,  // read_body finishes on these bytes without waiting: the whole
               // body, or what already decides its refusal (a bad length or
               // chunk line, a body over the cap)
    oversized  // chunks whose framing alone passes what any body may take:
               // refuse with 413 without reading them
};

// Whether `bytes` (what came after the head) hold the body. Bytes past the
// body (a next request) are not looked at.
BodyArrival body_arrived(const RequestHead& head, std::string_view bytes, uint64_t max_body, BodyScan& scan);

// True when the head's Transfer-Encoding asks for chunks.
bool is_chunked(const RequestHead& head);

// ASCII case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zandrel::web
