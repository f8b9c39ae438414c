#pragma once
// Shared inside the phone companion's own files.
#include "util/json.hpp"

namespace zandrel::mobile {

// The phone settings as stored; {} when missing or unreadable.
Json stored_settings();

}  // namespace zandrel::mobile
