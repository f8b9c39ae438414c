#pragma once
// The small JSON files of the receivables (saved mobiles, the sent log, the
// cash-discount dates): one object, indent 1, CR LF line ends, no final line
// break, non-ASCII kept. Written to "<name>.tmp" and renamed; a file that
// exists but does not parse is kept aside as "<name>.bad" before a save
// replaces it.
#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace zandrel::business {

// The file's object, or {} when it is missing, unreadable or not an object.
Json read_state(const std::filesystem::path& path);
// For a read-modify-write (the caller holds its module lock): as read_state,
// but a file that does not parse is moved aside first and logged.
Json read_state_for_update(const std::filesystem::path& path);
void write_state(const std::filesystem::path& path, const Json& value);
// The bytes write_state writes.
std::string state_bytes(const Json& value);

}  // namespace zandrel::business
