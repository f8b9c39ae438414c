#include "web/http_parse.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zandrel::web {

namespace {

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits off one line (ended by LF, an optional CR before it removed).
// Returns false when no line end is left.
bool next_line(std::string_view& rest, std::string_view& line) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        if (rest.empty()) return false;
        line = rest;  // a last line without its end: the caller's head cut
        rest = {};
    } else {
        line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

ParseOutcome refuse(int status, std::string reason) { return ParseOutcome{status, std::move(reason)}; }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

std::optional<std::string> RequestHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

std::string RequestHead::header_or(std::string_view name, std::string_view fallback) const {
    auto v = header(name);
    return v ? *v : std::string(fallback);
}

std::string RequestHead::header_block() const {
    std::string out;
    for (const auto& [k, v] : headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

bool RequestHead::keep_alive() const {
    std::string conn;
    for (char c : header_or("Connection", "")) conn += ascii_lower_char(c);
    // The header is a comma-separated list of tokens.
    bool close = false, keep = false;
    size_t pos = 0;
    while (pos <= conn.size()) {
        size_t comma = conn.find(',', pos);
        if (comma == std::string::npos) comma = conn.size();
        std::string_view tok = trim_ows(std::string_view(conn).substr(pos, comma - pos));
        if (tok == "close") close = true;
        if (tok == "keep-alive") keep = true;
        pos = comma + 1;
    }
    if (close) return false;
    if (version_major == 1 && version_minor >= 1) return true;
    return keep;
}

std::string RequestHead::path() const {
    size_t end = target.find_first_of("?#");
    return target.substr(0, end);
}

std::string RequestHead::query() const {
    size_t q = target.find('?');
    if (q == std::string::npos) return {};
    size_t hash = target.find('#', q + 1);
    size_t hash_before = target.find('#');
    if (hash_before != std::string::npos && hash_before < q) return {};
    return target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
}

std::optional<size_t> find_head_end(std::string_view buf) {
    // An empty line: LF followed by (CR) LF.
    size_t pos = 0;
    while (true) {
        size_t lf = buf.find('\n', pos);
        if (lf == std::string_view::npos) return std::nullopt;
        size_t next = lf + 1;
        if (next < buf.size() && buf[next] == '\n') return next + 1;
        if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') return next + 2;
        if (next >= buf.size() || (next + 1 >= buf.size() && buf[next] == '\r')) return std::nullopt;
        pos = next;
    }
}

ParseOutcome parse_request_head(std::string_view head, RequestHead& out) {
    out = RequestHead{};
    if (head.size() > kMaxHead) return refuse(431, "Request header fields too large");
    std::string_view rest = head;
    std::string_view line;
    // Blank lines before the request line are tolerated (RFC 9112 2.2).
    do {
        if (!next_line(rest, line)) return refuse(400, "Empty request");
    } while (line.empty());
    if (line.size() > kMaxRequestLine) return refuse(414, "Request-URI too long");

    // request-line = method SP request-target SP HTTP-version
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return refuse(400, "Bad request line");
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return refuse(400, "Bad request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    for (unsigned char c : method)
        if (!is_tchar(c)) return refuse(400, "Bad request method");
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return refuse(400, "Bad request target");
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return refuse(400, "Bad request version");
    out.version_major = version[5] - '0';
    out.version_minor = version[7] - '0';
    if (out.version_major != 1) return refuse(505, "HTTP version not supported");
    out.method.assign(method);
    out.target.assign(target);

    while (next_line(rest, line)) {
        if (line.empty()) break;  // end of the head
        if (line.front() == ' ' || line.front() == '\t') return refuse(400, "Folded header line");
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return refuse(400, "Bad header line");
        std::string_view name = line.substr(0, colon);
        for (unsigned char c : name)
            if (!is_tchar(c)) return refuse(400, "Bad header name");
        std::string_view value = trim_ows(line.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return refuse(400, "Bad header value");
        if (out.headers.size() >= kMaxHeaders) return refuse(431, "Too many headers");
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    // HTTP/1.1 requires exactly one Host; two differing ones are refused so
    // that the host check cannot be played against another reader.
    int hosts = 0;
    for (const auto& h : out.headers)
        if (ascii_iequals(h.first, "Host")) ++hosts;
    if (hosts > 1) return refuse(400, "More than one Host header");
    // Two Content-Length values, or a length together with a malformed one,
    // would let two readers frame the body differently.
    std::optional<std::string> first_len;
    for (const auto& h : out.headers) {
        if (!ascii_iequals(h.first, "Content-Length")) continue;
        if (first_len && *first_len != h.second) return refuse(400, "Conflicting Content-Length");
        first_len = h.second;
    }
    // The only transfer coding taken is "chunked", alone, and never beside a
    // length: a proxy in front that framed the body by the other header would
    // see a different request end, and the bytes after it would be read here
    // as a second, smuggled request.
    int codings = 0;
    bool chunked_only = true;
    for (const auto& h : out.headers) {
        if (!ascii_iequals(h.first, "Transfer-Encoding")) continue;
        ++codings;
        if (!ascii_iequals(h.second, "chunked")) chunked_only = false;
    }
    if (codings > 0 && first_len) return refuse(400, "Both Content-Length and Transfer-Encoding");
    if (codings > 1 || !chunked_only) return refuse(400, "Transfer-Encoding other than chunked");
    return ParseOutcome{};
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    size_t semi = line.find(';');
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    line = trim_ows(line);
    if (line.empty()) return 0;
    uint64_t v = 0;
    for (char c : line) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (v > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
    value = trim_ows(value);
    if (value.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_chunked(const RequestHead& head) { return ascii_iequals(head.header_or("Transfer-Encoding", ""), "chunked"); }

namespace {

// The longest chunk-size line, and line after a chunk's data.
constexpr size_t kChunkLine = 4096;

// The next line of `bytes` from `from`: the offset past its line end and
// its length without CR LF; nullopt when it has not ended yet. `overlong`
// is set when the line is (or will be) longer than `limit`.
std::optional<std::pair<size_t, size_t>> next_line(std::string_view bytes, size_t from, size_t limit,
                                                   bool& overlong) {
    size_t lf = bytes.find('\n', from);
    if (lf == std::string_view::npos) {
        overlong = bytes.size() - from > limit;
        return std::nullopt;
    }
    overlong = lf - from > limit;
    size_t len = lf - from;
    if (len > 0 && bytes[lf - 1] == '\r') --len;
    return std::make_pair(lf + 1, len);
}

// One chunk of a chunked body: `partial` when its bytes have not all come,
// `complete` when the scan is decided (the last chunk has come, or the chunk
// is sure to be refused), nullopt when the scan goes on past it.
std::optional<BodyArrival> chunk_step(std::string_view bytes, uint64_t max_body, BodyScan& scan) {
    bool overlong = false;
    auto size_line = next_line(bytes, scan.scanned, kChunkLine, overlong);
    if (overlong) return BodyArrival::complete;
    if (!size_line) return BodyArrival::partial;
    auto size = parse_chunk_size(bytes.substr(scan.scanned, size_line->second));
    if (!size || *size > max_body || scan.data + *size > max_body) return BodyArrival::complete;
    if (*size == 0) {
        scan.scanned = size_line->first;
        scan.trailers = true;
        return std::nullopt;
    }
    if (bytes.size() - size_line->first < *size) return BodyArrival::partial;
    auto data_end = next_line(bytes, size_line->first + *size, kChunkLine, overlong);
    if (overlong) return BodyArrival::complete;
    if (!data_end) return BodyArrival::partial;
    if (data_end->second != 0) return BodyArrival::complete;  // data longer than its size
    scan.data += *size;
    scan.scanned = data_end->first;
    return std::nullopt;
}

}  // namespace

BodyArrival body_arrived(const RequestHead& head, std::string_view bytes, uint64_t max_body, BodyScan& scan) {
    if (!is_chunked(head)) {
        std::string cl = head.header_or("Content-Length", "");
        if (cl.empty()) return BodyArrival::complete;
        auto n = parse_content_length(cl);
        return !n || *n > max_body || bytes.size() >= *n ? BodyArrival::complete : BodyArrival::partial;
    }
    // The bytes wait in memory until the body is whole, so the framing
    // around the data is bounded as well: tiny chunks with long size lines
    // could otherwise hold many times the cap.
    if (bytes.size() > 2 * max_body + kMaxHead) return BodyArrival::oversized;
    while (!scan.trailers)
        if (auto step = chunk_step(bytes, max_body, scan)) return *step;
    while (true) {
        bool overlong = false;
        auto line = next_line(bytes, scan.scanned, kMaxRequestLine, overlong);
        if (overlong) return BodyArrival::complete;
        if (!line) return BodyArrival::partial;
        scan.scanned = line->first;
        if (line->second == 0 || ++scan.trailer_lines > kMaxHeaders) return BodyArrival::complete;
    }
}

bool BytesSource::read_line(std::string& line, size_t limit) {
    line.clear();
    if (rest_.empty()) return false;
    size_t lf = rest_.find('\n');
    size_t len = lf == std::string_view::npos ? rest_.size() : lf;
    if (len > limit) throw std::length_error("line too long");
    line.assign(rest_.substr(0, len));
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

size_t BytesSource::read_exact(std::string& out, size_t n) {
    size_t take = std::min(n, rest_.size());
    out.append(rest_.substr(0, take));
    rest_.remove_prefix(take);
    return take;
}

BodyOutcome read_body(const RequestHead& head, ByteSource& in, uint64_t max_body, std::string& body) {
    const BodyOutcome too_large{413, "Request body is too large"};
    const BodyOutcome cut{400, "Request body ended before its announced length"};
    if (is_chunked(head)) {
        std::string line;
        while (true) {
            try {
                if (!in.read_line(line, kChunkLine)) return cut;
            } catch (const std::length_error&) {
                return {400, "Chunk size line is too long"};
            }
            auto size = parse_chunk_size(line);
            if (!size) return {400, "Invalid chunk size: '" + line.substr(0, 40) + "'"};
            if (*size == 0) break;
            if (*size > max_body || body.size() + *size > max_body) return too_large;
            if (in.read_exact(body, static_cast<size_t>(*size)) < *size) return cut;
            // The data is followed by its own line end and nothing else.
            try {
                if (!in.read_line(line, kChunkLine)) return cut;
            } catch (const std::length_error&) {
                return {400, "Chunk data is longer than its size"};
            }
            if (!line.empty()) return {400, "Chunk data is longer than its size"};
        }
        // Trailer lines, if any, up to the empty line that ends the body.
        for (size_t n = 0;; ++n) {
            try {
                if (!in.read_line(line, kMaxRequestLine)) return cut;
            } catch (const std::length_error&) {
                return {431, "Request header fields too large"};
            }
            if (line.empty()) return {};
            if (n >= kMaxHeaders) return {431, "Too many headers"};
        }
    }
    std::string cl = head.header_or("Content-Length", "");
    if (cl.empty()) return {};
    auto n = parse_content_length(cl);
    if (!n) return {400, "Content-Length is not a whole number: '" + cl.substr(0, 40) + "'"};
    if (*n > max_body) return too_large;
    if (*n == 0) return {};
    // Nothing is set aside for the announced length: a sender may announce
    // much and send little.
    if (in.read_exact(body, static_cast<size_t>(*n)) < *n) return cut;
    return {};
}

}  // namespace zandrel::web
