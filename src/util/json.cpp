#include "util/json.hpp"

#include <cmath>

#include "util/numbers.hpp"

namespace zandrel::util {

namespace {

// One writer for every style, so floats are laid out one way everywhere (the
// shortest round-trip digits, exponent form below 1e-4 and from 1e16).
struct Writer {
    JsonStyle style;
    std::string& out;

    void newline(int level) {
        out += '\n';
        out.append(static_cast<size_t>(level * style.indent), ' ');
    }

    void scalar(const Json& v) {
        if (v.is_number_float()) {
            double d = v.get<double>();
            out += std::isfinite(d) ? shortest(d) : "null";
            return;
        }
        out += v.dump(-1, ' ', style.ensure_ascii, Json::error_handler_t::replace);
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

Json parse_or_discarded(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace zandrel::util
