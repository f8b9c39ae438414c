#include "util/json_read.hpp"

#include <cmath>
#include <cstdint>

#include "util/errors.hpp"
#include "util/numbers.hpp"

namespace zandrel::util {

const Json& member(const Json& obj, std::string_view key) {
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

bool has_member(const Json& obj, std::string_view key) { return obj.is_object() && obj.contains(key); }

std::string member_json_text(const Json& obj, std::string_view key) { return json_text(member(obj, key)); }

std::string string_member(const Json& obj, std::string_view key) {
    const Json& v = member(obj, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

Json given_in_body(const Json& body, std::string_view key) {
    if (!body.is_object()) throw ValidationError("The request body must be a JSON object");
    const Json& v = member(body, key);
    return truthy(v) ? v : Json();
}

double number_or_zero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

std::optional<double> finite_number(const Json& v) {
    std::optional<double> d;
    if (v.is_boolean()) d = v.get<bool>() ? 1.0 : 0.0;
    else if (v.is_number()) d = v.get<double>();
    else if (v.is_string()) d = parse_double(v.get_ref<const std::string&>());
    if (d && !std::isfinite(*d)) return std::nullopt;
    return d;
}

double finite_number_or_zero(const Json& v) { return finite_number(v).value_or(0.0); }

double cell_number(const Json& v) {
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) return parse_double(v.get_ref<const std::string&>()).value_or(0.0);
    return 0.0;
}

std::string json_text(const Json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    return dump(v, kCompact);
}

std::string python_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return shortest(v.get<double>());
    return dump(v, kCompact);
}

std::string display_text(const Json& v) { return v.is_null() ? std::string() : python_text(v); }

std::string json_text_or(const Json& v, std::string_view fallback) {
    return v.is_null() ? std::string(fallback) : json_text(v);
}

std::string display_text_or(const Json& v, std::string_view fallback) {
    return v.is_null() ? std::string(fallback) : display_text(v);
}

std::string python_text_if_truthy(const Json& v) { return truthy(v) ? python_text(v) : std::string(); }

std::string json_text_if_truthy(const Json& v) { return truthy(v) ? json_text(v) : std::string(); }

Json refusal(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

}  // namespace zandrel::util
