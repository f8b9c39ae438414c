// libFuzzer target: a request body as the POST intake reads it (the text
// decoding, then the JSON reader with its nesting bound) and the writer over
// what was read. Nothing may crash or recurse past the bound; what was read
// writes back to text that reads the same; the bounded writer keeps to its
// size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_bounded.hpp"
#include "web/http_text.hpp"

using zandrel::Json;
namespace util = zandrel::util;

namespace {

std::size_t depth_of(const Json& v) {
    // Iterative: the check itself must not be what runs out of stack.
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [j, d] = todo.back();
        todo.pop_back();
        if (!j->is_structured()) continue;
        deepest = std::max(deepest, d);
        for (const auto& e : *j) todo.emplace_back(&e, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string text;
    try {
        text = zandrel::web::decode_json_body(raw);
    } catch (const std::exception&) {
        text.assign(raw);  // the reader below must stand any bytes too
    }
    Json v;
    try {
        v = util::parse_json(text);
    } catch (const Json::parse_error&) {
        if (!util::parse_or_discarded(text).is_discarded()) __builtin_trap();
        return 0;
    }
    if (util::parse_or_discarded(text).is_discarded()) __builtin_trap();
    if (depth_of(v) > util::kMaxJsonDepth) __builtin_trap();
    for (auto style : {util::kCompact, util::kTight, util::kIndent1, util::kCompactAscii}) {
        const std::string out = util::dump(v, style);
        Json back;
        try {
            back = util::parse_json(out);
        } catch (const Json::parse_error&) {
            __builtin_trap();
        }
        // Written again, what was read back gives the same text.
        if (util::dump(back, style) != out) __builtin_trap();
        const std::size_t cap = out.size() / 2;
        auto bounded = util::dump_within(v, style, cap);
        if (bounded && bounded->size() > cap) __builtin_trap();
        if (util::dump_within(v, style, out.size()) != out) __builtin_trap();
    }
    return 0;
}
