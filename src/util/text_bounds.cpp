/*
 * Walks a JSON value with its own stack of pending values, each paired with its path, so deep
 * nesting uses heap memory and not the call stack. The walk ends with an exception at the first
 * text it meets that is over the bound.
 */
#include "util/text_bounds.hpp"

#include <string>
#include <utility>
#include <vector>

#include "util/errors.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::util {

void check_text_bounds(const Json& value, std::size_t max_chars) {
    std::vector<std::pair<const Json*, std::string>> todo{{&value, ""}};
    while (!todo.empty()) {
        // The entry is moved out before the pop, as pushing children may reuse or reallocate its
        // place.
        auto [v, where] = std::move(todo.back());
        todo.pop_back();
        if (v->is_string()) {
            // Bytes first: a text of fewer bytes cannot hold more characters.
            const std::string& s = v->get_ref<const std::string&>();
            if (s.size() > max_chars && cp_count(s) > max_chars)
                throw ValidationError("The field '" + (where.empty() ? std::string("text") : where) +
                                      "' is too long: at most " + indian(static_cast<double>(max_chars), 0) + " characters");
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it)
                todo.emplace_back(&it.value(), where.empty() ? it.key() : where + "." + it.key());
        } else if (v->is_array()) {
            for (std::size_t i = 0; i < v->size(); ++i)
                todo.emplace_back(&(*v)[i], where + "[" + std::to_string(i) + "]");
        }
    }
}

}  // namespace zandrel::util
