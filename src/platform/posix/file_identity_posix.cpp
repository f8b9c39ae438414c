/*
 * Identifies a file by device and inode, following links; a failed stat gives a value-initialised
 * result.
 */
#ifndef _WIN32
#include <sys/stat.h>

#include "platform/file_identity.hpp"

namespace zandrel::platform {

FileIdentity file_identity(const std::filesystem::path& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return {};
    return {static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino), true};
}

}  // namespace zandrel::platform
#endif
