#pragma once
// Pages of a long list in a route's answer. A list of bills or parties can
// run to tens of megabytes on large books, so a route that lists them sends
// one page at a time: the query keys `offset` (the first row wanted, from 0)
// and `limit` (rows wanted) choose the page, and the answer says how many
// rows the whole list has ("total"), where this page starts ("offset") and
// whether rows follow it ("more"). Every other key of the answer keeps its
// meaning; only the list holds fewer rows.
//
// Rows differ in size (a party with a thousand overdue bills against one
// with two), so a page also stops before its rows pass a byte budget: it may
// hold fewer than `limit` rows, always at least one. A caller asks for the
// next page at `offset` plus the rows it received, while "more" is true.
//
// Errors: an `offset` or `limit` that is not a whole number, or a `limit`
// outside 1 to the route's largest page, is refused with a ValidationError
// (the user's message). An offset past the end gives an empty page, not an
// error, so a page asking again after the list shrank is answered.
#include <cstddef>
#include <map>
#include <string>

#include "util/json.hpp"

namespace zandrel::util {

// A GET's query: the first value of each key, URL-decoded.
using PageQuery = std::map<std::string, std::string>;

struct PageRequest {
    std::size_t offset = 0;
    std::size_t limit = 0;
};

// The page a query asks for: `default_limit` rows from the start when it
// names neither key; `max_limit` is the largest page a caller may ask for.
PageRequest page_request(const PageQuery& query, std::size_t default_limit, std::size_t max_limit);

// Puts the requested page of `list` (which stays as it is) into
// `answer[key]` as copies of its rows, and adds "total", "offset" and "more"
// to `answer`. With `max_bytes` above 0 the page ends before the row that
// would take its rows, as the server writes them, past that many bytes (the
// first row is kept whatever its size).
void put_page(Json& answer, const std::string& key, const Json& list, const PageRequest& page,
              std::size_t max_bytes = 0);

}  // namespace zandrel::util
