#pragma once
// Files of the books are the user's alone: the data folder holds company
// copies, the inbox, phone entries and logs, none of which another account on
// the machine may read.
#include <filesystem>

namespace zandrel::platform {

// Every file and folder the process makes from now on is readable and
// writable by the user alone (POSIX: umask 077, so 0600 files and 0700
// folders whatever mode a library asks for). Process-wide. Never throws.
// posix/ or windows/ (where a user's folders are private already).
void keep_new_files_private() noexcept;

// `folder` and everything under it made private: folders 0700, other files
// 0600. Symbolic links are left alone and never followed, so nothing outside
// the folder is touched. True when every mode could be set (or there is no
// such folder); never throws.
bool make_private_tree(const std::filesystem::path& folder) noexcept;

}  // namespace zandrel::platform
