#pragma once
// The companies the user removed from this PC. The list lives only in the
// file "companies_removed.json" of the data folder and is read afresh on every
// call, so a removal made by the Settings screen counts for the very next sync.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::companies {

namespace fs = std::filesystem;

// The list file in `data_dir` (the program's data folder by default).
fs::path list_file(const fs::path& data_dir);
fs::path list_file();

// The names on the list, in file order. A missing, unreadable or damaged file,
// or one that holds anything but an array, counts as an empty list: a broken
// list must never stop a sync.
std::vector<std::string> removed(const fs::path& data_dir);
std::vector<std::string> removed();

// True when `name`, trimmed and lower-cased, equals an entry lower-cased.
bool is_removed(std::string_view name, const std::vector<std::string>& list);
bool is_removed(std::string_view name, const fs::path& data_dir);
bool is_removed(std::string_view name);

}  // namespace zandrel::companies
