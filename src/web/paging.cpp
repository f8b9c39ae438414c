#include "web/paging.hpp"

#include <algorithm>
#include <charconv>

#include "util/errors.hpp"

namespace zandrel::web {

namespace {

// A whole number of ASCII digits only: a sign, a point or a blank is refused,
// so "10abc" or "-1" never reads as a page the caller did not mean.
std::size_t whole_key(const Query& query, const char* key, std::size_t absent) {
    auto it = query.find(key);
    if (it == query.end()) return absent;
    const std::string& text = it->second;
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw ValidationError(std::string("'") + key + "' must be a whole number of 0 or more");
    return v;
}

}  // namespace

PageRequest page_request(const Query& query, std::size_t default_limit, std::size_t max_limit) {
    PageRequest p;
    p.offset = whole_key(query, "offset", 0);
    p.limit = whole_key(query, "limit", default_limit);
    if (p.limit < 1 || p.limit > max_limit)
        throw ValidationError("'limit' must be from 1 to " + std::to_string(max_limit));
    return p;
}

void keep_page(Json& answer, const std::string& key, const PageRequest& page, std::size_t max_bytes) {
    Json& list = answer[key];
    const std::size_t total = list.is_array() ? list.size() : 0;
    const std::size_t from = std::min(page.offset, total);
    std::size_t to = from + std::min(page.limit, total - from);
    Json kept = Json::array();
    std::size_t bytes = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (max_bytes > 0) {
            bytes += util::dump(list[i], util::kCompact).size() + 2;  // and the ", " before the next row
            if (bytes > max_bytes && i > from) {
                to = i;
                break;
            }
        }
        kept.push_back(std::move(list[i]));
    }
    list = std::move(kept);
    answer["total"] = total;
    answer["offset"] = page.offset;
    answer["more"] = to < total;
}

}  // namespace zandrel::web
