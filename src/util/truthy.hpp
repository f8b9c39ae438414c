#pragma once
// The truth of a JSON value as people write yes/no settings and flags.
#include "util/json.hpp"

namespace zandrel::util {

// null, false, 0, "", [] and {} are false; everything else (the texts
// "false" and "0" included) is true.
bool truthy(const Json& v);
// Not truthy: null, false, 0, "", [] or {}.
bool blank(const Json& v);

}  // namespace zandrel::util
