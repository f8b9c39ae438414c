/*
 * Supplies what the settings, the store and the totals share: one process-wide mutex, the paths of
 * the two data files, and the conversions from loosely typed JSON to numbers. The conversions
 * accept numbers as well as their text, and raise a ValidationError for what they cannot read. The
 * mutex is not recursive, so a function that holds it must not call another that locks it.
 */
#include "quotes/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

namespace zandrel::quotes::detail {

std::mutex& module_lock() {
    static std::mutex m;
    return m;
}

std::filesystem::path settings_file() { return store::data_dir() / "quote_settings.json"; }
std::filesystem::path store_file() { return store::data_dir() / "quotations.sqlite"; }

// Anything falsy, such as null or an empty text, counts as 0, so the only boolean left for the
// next check is true, which gives 1.
double number_of(const Json& v) {
    if (!util::truthy(v)) return 0;
    if (v.is_boolean()) return 1;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& t = v.get_ref<const std::string&>();
        if (auto d = util::parse_double(t)) return *d;
        throw ValidationError("could not convert string to float: " + util::py_repr(t));
    }
    throw ValidationError(std::string("a number was expected, not ") + (v.is_array() ? "a list" : "an object"));
}

// Fractions are cut towards zero, so the number 7.9 gives 7, but the text "7.9" is refused.
// Numbers too large for the type are held near its limits instead of overflowing in the cast.
long long whole_of(const Json& v) {
    constexpr double kLimit = 9.0e18;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) return static_cast<long long>(std::min<unsigned long long>(v.get<unsigned long long>(), 9000000000000000000ULL));
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        return d > kLimit ? static_cast<long long>(kLimit) : d < -kLimit ? static_cast<long long>(-kLimit) : static_cast<long long>(d);
    }
    if (v.is_string()) {
        const std::string t = util::trim(v.get_ref<const std::string&>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        // At most 18 digits after an optional sign are accepted, which keeps stoll within range. A
        // sign alone fails because no digit follows it.
        bool ok = i < t.size() && t.size() - i <= 18;
        for (std::size_t k = i; ok && k < t.size(); ++k) ok = t[k] >= '0' && t[k] <= '9';
        if (!ok) throw ValidationError("invalid literal for int() with base 10: " + util::py_repr(v.get_ref<const std::string&>()));
        return std::stoll(t);
    }
    throw ValidationError("a whole number was expected, not " + util::dump(v));
}

// Reverses the parts between the dashes without checking that they form a date: "2025-04-01"
// becomes "01-04-2025", and text without a dash comes back unchanged.
std::string day_first(const std::string& iso) {
    auto pieces = util::split(iso, "-");
    std::reverse(pieces.begin(), pieces.end());
    return util::join(pieces, "-");
}

}  // namespace zandrel::quotes::detail
