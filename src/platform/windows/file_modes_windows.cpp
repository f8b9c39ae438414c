#ifdef _WIN32
#include "platform/file_modes.hpp"

namespace zandrel::platform {

// A user's profile folders (where the program keeps its data) are readable
// by that user and the administrators only; new files take the folder's
// access list, so there is nothing to narrow.
void keep_new_files_private() noexcept {}

bool make_private_tree(const std::filesystem::path&) noexcept { return true; }

}  // namespace zandrel::platform
#endif
