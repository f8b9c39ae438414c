// libFuzzer target: the request-line and header parser, the head-end finder,
// the chunk-size and Content-Length readers, the body reader (by length and
// by chunks, cut anywhere), and the body and query decoders that run on what
// a client sends before any route sees it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/http_parse.hpp"
#include "web/http_text.hpp"

using namespace zandrel::web;

namespace {

void check_body(const RequestHead& head, std::string_view rest) {
    constexpr uint64_t kMax = 4096;
    BytesSource src(rest);
    std::string body;
    BodyOutcome b = read_body(head, src, kMax, body);
    if (b.status != 0 && b.status != 400 && b.status != 413 && b.status != 431) __builtin_trap();
    if (body.size() > kMax || body.size() > rest.size()) __builtin_trap();
    if (b.status == 0 && !is_chunked(head)) {
        // A body read by its length is exactly that long.
        std::string cl = head.header_or("Content-Length", "");
        auto n = cl.empty() ? std::optional<uint64_t>(0) : parse_content_length(cl);
        if (!n || body.size() != *n) __builtin_trap();
    }
    // The server waits for a body until body_arrived says it is there; then
    // the reader must decide on those bytes alone, whatever follows them,
    // and the answer must not depend on the pieces the bytes came in.
    BodyScan whole;
    BodyArrival arrival = body_arrived(head, rest, kMax, whole);
    BodyScan pieces;
    if (body_arrived(head, rest.substr(0, rest.size() / 2), kMax, pieces) == BodyArrival::partial &&
        body_arrived(head, rest, kMax, pieces) != arrival)
        __builtin_trap();
    if (arrival == BodyArrival::complete) {
        std::string more(rest);
        more += "0\r\n\r\nGET / HTTP/1.1\r\n\r\n";
        BytesSource longer(more);
        std::string again;
        BodyOutcome b2 = read_body(head, longer, kMax, again);
        if (b2.status != b.status || again != body) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    auto end = find_head_end(in);
    if (end && *end > in.size()) __builtin_trap();
    RequestHead head;
    ParseOutcome out = parse_request_head(end ? in.substr(0, *end) : in, head);
    if (out.status == 0) {
        if (head.headers.size() > kMaxHeaders) __builtin_trap();
        (void)head.keep_alive();
        std::string p = head.path(), q = head.query();
        if (p.size() + q.size() > head.target.size()) __builtin_trap();
        (void)head.header_block();
        (void)head.header("Content-Length");
        Query qs = parse_query(q);
        (void)qs;
        if (auto ct = head.header("Content-Type")) (void)is_json_media_type(*ct);
        // The body as the head frames it, and the same bytes read as chunks.
        std::string_view after = end ? in.substr(*end) : std::string_view();
        check_body(head, after);
        RequestHead chunked = head;
        chunked.headers.emplace_back("Transfer-Encoding", "chunked");
        check_body(chunked, after);
    } else if (out.status < 400 || out.status > 505) {
        __builtin_trap();
    }

    // The rest of the input as a body and as framing lines.
    std::string_view rest = end ? in.substr(*end) : in;
    (void)parse_chunk_size(rest.substr(0, rest.find('\n')));
    (void)parse_content_length(rest.substr(0, rest.find('\n')));
    try {
        (void)decode_body(rest);
    } catch (const std::exception&) {
        // strict UTF-16 with a byte-order mark may refuse; nothing else may throw
        if (!(rest.size() >= 2 && ((uint8_t(rest[0]) == 0xFF && uint8_t(rest[1]) == 0xFE) ||
                                   (uint8_t(rest[0]) == 0xFE && uint8_t(rest[1]) == 0xFF))))
            __builtin_trap();
    }
    (void)content_disposition("attachment", rest.substr(0, 300));
    return 0;
}
