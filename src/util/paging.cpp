/*
 * Turns query text into a checked offset and limit, then cuts that page out of a JSON list.
 * put_page clamps the offset itself but takes the limit as page_request left it.
 */
#include "util/paging.hpp"

#include <algorithm>
#include <charconv>

#include "util/errors.hpp"
#include "util/json_bounded.hpp"

namespace zandrel::util {

namespace {

// A whole number of ASCII digits only: a sign, a point or a blank is refused,
// so "10abc" or "-1" never reads as a page the caller did not mean.
std::size_t whole_key(const PageQuery& query, const char* key, std::size_t absent) {
    auto it = query.find(key);
    if (it == query.end()) return absent;
    const std::string& text = it->second;
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "10abc"; a number too large for size_t is refused through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw ValidationError(std::string("'") + key + "' must be a whole number of 0 or more");
    return v;
}

}  // namespace

PageRequest page_request(const PageQuery& query, std::size_t default_limit, std::size_t max_limit) {
    PageRequest p;
    p.offset = whole_key(query, "offset", 0);
    p.limit = whole_key(query, "limit", default_limit);
    if (p.limit < 1 || p.limit > max_limit)
        throw ValidationError("'limit' must be from 1 to " + std::to_string(max_limit));
    return p;
}

void put_page(Json& answer, const std::string& key, const Json& list, const PageRequest& page,
              std::size_t max_bytes) {
    const std::size_t total = list.is_array() ? list.size() : 0;
    // Clamped so that total - from cannot wrap below zero: offset 50 in a list of 20 gives from
    // 20, while "offset" in the answer still says 50.
    const std::size_t from = std::min(page.offset, total);
    const std::size_t rows = max_bytes > 0 ? rows_within(list, from, page.limit, max_bytes)
                                           : std::min(page.limit, total - from);
    Json kept = Json::array();
    for (std::size_t i = from; i < from + rows; ++i) kept.push_back(list[i]);
    answer[key] = std::move(kept);
    answer["total"] = total;
    answer["offset"] = page.offset;
    answer["more"] = from + rows < total;
}

}  // namespace zandrel::util
