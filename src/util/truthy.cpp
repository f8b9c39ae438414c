/*
 * Decides the truth of a JSON value by its type: numbers by comparison with zero, texts and
 * containers by whether they are empty.
 */
#include "util/truthy.hpp"

#include <cstdint>

namespace zandrel::util {

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
    // Negative zero equals 0.0 and is false too.
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // lists and objects
}

bool blank(const Json& v) { return !truthy(v); }

}  // namespace zandrel::util
