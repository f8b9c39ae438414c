// libFuzzer target: the request-line and header parser, the head-end finder,
// the chunk-size and Content-Length readers, and the body and query decoders
// that run on what a client sends before any route sees it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/http_parse.hpp"
#include "web/http_text.hpp"

using namespace zandrel::web;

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
