#pragma once
// Reading values out of JSON the program was given: members of an object,
// numbers and texts. Each name here has one meaning; where callers need a
// value read two ways (true as "True" for a person, "true" for a machine)
// there are two functions with two names.
//
// Who may call: anyone. Nothing here keeps state or takes a lock.
// Errors: none thrown, except where a function says so.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/truthy.hpp"

namespace zandrel::util {

// ---- members -----------------------------------------------------------------------

// The object's value under `key`; null when `obj` is no object or lacks it.
const Json& member(const Json& obj, std::string_view key);
// Whether `obj` is an object holding `key` (a null value counts as held).
bool has_member(const Json& obj, std::string_view key);
// json_text of the member ("" when it is missing or null).
std::string member_json_text(const Json& obj, std::string_view key);
// The member when it is a text, else "".
std::string string_member(const Json& obj, std::string_view key);
// The member of a request body when it is truthy (see truthy.hpp), else null.
// ValidationError "The request body must be a JSON object" when `body` is
// no object.
Json given_in_body(const Json& body, std::string_view key);

// ---- numbers -----------------------------------------------------------------------

// A JSON number as a double; anything else (texts included) is 0.
double number_or_zero(const Json& v);
// A number as people write one in settings: true 1, false 0, a number, or a
// text holding a decimal number with blanks around it. Nothing for anything
// else, and for infinity and NaN, which no amount or day count means.
std::optional<double> finite_number(const Json& v);
// finite_number, 0 where it gives nothing.
double finite_number_or_zero(const Json& v);
// A cell of a query's answer as a number, read as SQLite reads one: a
// number, true 1, false 0, a text holding a decimal number (infinity and NaN
// included); 0 for anything else.
double cell_number(const Json& v);

// ---- text --------------------------------------------------------------------------

// A value as a machine writes it: a text as it is, null as "", anything else
// in its compact JSON form (true as "true", [1, 2] as "[1, 2]").
std::string json_text(const Json& v);
// A value as Python's str() writes it, which settings files and people
// expect: a text as it is, null as "None", true/false as "True"/"False",
// integers in decimal, reals in their shortest form keeping ".0", lists and
// objects as compact JSON.
std::string python_text(const Json& v);
// python_text, but null as "" (a value a person reads, where nothing is
// nothing).
std::string display_text(const Json& v);
// json_text of a value, `fallback` for null.
std::string json_text_or(const Json& v, std::string_view fallback);
// display_text of a value, `fallback` for null.
std::string display_text_or(const Json& v, std::string_view fallback);
// python_text of a truthy value, "" for one that is not (null, false, 0, "",
// [], {}).
std::string python_text_if_truthy(const Json& v);
// json_text of a truthy value, "" for one that is not.
std::string json_text_if_truthy(const Json& v);

// ---- replies -----------------------------------------------------------------------

// The reply that refuses a request: {"ok": false, "error": message}.
Json refusal(const std::string& message);

}  // namespace zandrel::util
