#pragma once
// The message template filler of the payment reminders (also used by the
// automatic reminders): named fields in braces, "{{" and "}}" for literal
// braces, an optional conversion (!s, !r, !a) and a format specification
// ([[fill]align][sign][#][0][width][,|_][.precision][type]) checked against
// the kind of the value it formats. A user's template never reaches a general
// formatting library.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/errors.hpp"

namespace zandrel::business {

// Why a template cannot be filled. `kind` tells a name that is not one of the
// values (Key: the message is the name in quotes), a malformed template or a
// specification that does not suit the value (Value), and a positional field
// such as {} or {0} (Index).
struct TemplateError : ValidationError {
    enum Kind { Key, Value, Index };
    Kind kind;
    TemplateError(Kind k, const std::string& m) : ValidationError(m), kind(k) {}
    const char* type_name() const noexcept override {
        return kind == Key ? "KeyError" : kind == Index ? "IndexError" : "ValueError";
    }
};

using TemplateValue = std::variant<std::string, std::int64_t>;
using TemplateValues = std::vector<std::pair<std::string, TemplateValue>>;

std::string fill_template(std::string_view tpl, const TemplateValues& values);

}  // namespace zandrel::business
