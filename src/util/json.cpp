#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "util/json_bounded.hpp"
#include "util/numbers.hpp"

namespace zandrel::util {

namespace {

// One writer for every style, so floats are laid out one way everywhere (the
// shortest round-trip digits, exponent form below 1e-4 and from 1e16).
struct Writer {
    JsonStyle style;
    std::string& out;
    std::size_t max_bytes = std::string::npos;

    // Thrown out of the walk once the text passes max_bytes.
    struct TooLong {};
    void check_size() const {
        if (out.size() > max_bytes) throw TooLong{};
    }

    void newline(int level) {
        out += '\n';
        out.append(static_cast<size_t>(level * style.indent), ' ');
        check_size();
    }

    void scalar(const Json& v) {
        if (v.is_number_float()) {
            double d = v.get<double>();
            out += std::isfinite(d) ? shortest(d) : "null";
            return;
        }
        out += v.dump(-1, ' ', style.ensure_ascii, Json::error_handler_t::replace);
        check_size();
    }

    void key(const std::string& k) {
        out += Json(k).dump(-1, ' ', style.ensure_ascii, Json::error_handler_t::replace);
        out += (style.indent >= 0 || style.spaced) ? ": " : ":";
    }

    void item_sep(int level) {
        if (style.indent >= 0) {
            out += ',';
            newline(level);
        } else {
            out += style.spaced ? ", " : ",";
        }
    }

    void write(const Json& v, int level) {
        if (v.is_structured() && static_cast<std::size_t>(level) >= kMaxJsonDepth)
            throw std::length_error("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        if (v.is_object()) {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            if (style.indent >= 0) newline(level + 1);
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) item_sep(level + 1);
                first = false;
                key(it.key());
                write(it.value(), level + 1);
            }
            if (style.indent >= 0) newline(level);
            out += '}';
        } else if (v.is_array()) {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            if (style.indent >= 0) newline(level + 1);
            bool first = true;
            for (const auto& e : v) {
                if (!first) item_sep(level + 1);
                first = false;
                write(e, level + 1);
            }
            if (style.indent >= 0) newline(level);
            out += ']';
        } else {
            scalar(v);
        }
    }
};

}  // namespace

std::string dump(const Json& v, JsonStyle style) {
    std::string out;
    Writer{style, out}.write(v, 0);
    return out;
}

namespace {

// Where the text first opens an array or object deeper than kMaxJsonDepth,
// or npos. Brackets inside strings do not count; text that is no JSON is
// left for the parser to refuse.
std::size_t too_deep_at(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> dump_within(const Json& v, JsonStyle style, std::size_t max_bytes) {
    std::string out;
    try {
        Writer{style, out, max_bytes}.write(v, 0);
    } catch (const Writer::TooLong&) {
        return std::nullopt;
    }
    // The closing brackets after the last value are not looked at one by one.
    if (out.size() > max_bytes) return std::nullopt;
    return out;
}

std::size_t rows_within(const Json& list, std::size_t from, std::size_t count, std::size_t max_bytes,
                        JsonStyle style) {
    if (!list.is_array() || from >= list.size()) return 0;
    const std::size_t to = from + std::min(count, list.size() - from);
    const std::size_t separator = style.spaced ? 2 : 1;
    std::size_t bytes = 0;
    for (std::size_t i = from; i < to; ++i) {
        // Each row is written on its own, so an early one too large stops
        // the count without the rest being written.
        auto text = dump_within(list[i], style, max_bytes - std::min(bytes, max_bytes));
        if (!text || bytes + text->size() + separator > max_bytes) return std::max<std::size_t>(i - from, 1);
        bytes += text->size() + separator;
    }
    return to - from;
}

Json parse_json(std::string_view text) {
    if (std::size_t at = too_deep_at(text); at != std::string_view::npos)
        throw Json::parse_error::create(
            101, at + 1, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::out_of_range& e) {
        // A number too large for a double ("1e999") is text we cannot read,
        // like any other: callers catch one kind of error for all of them.
        throw Json::parse_error::create(101, 0, e.what(), nullptr);
    }
}

Json parse_or_discarded(std::string_view text) {
    if (too_deep_at(text) != std::string_view::npos) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace zandrel::util
