#ifndef _WIN32
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>

#include <system_error>

#include "platform/file_modes.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

void keep_new_files_private() noexcept { ::umask(077); }

namespace {

// One entry's mode without following a link at the path: fchmodat on Linux
// cannot skip links, so a link is told apart by lstat first.
bool make_private(const fs::path& path) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return errno == ENOENT;
    if (S_ISLNK(sb.st_mode)) return true;
    const mode_t want = S_ISDIR(sb.st_mode) ? 0700 : 0600;
    if ((sb.st_mode & 07777) == want) return true;
    return ::chmod(path.c_str(), want) == 0;
}

}  // namespace

bool make_private_tree(const fs::path& folder) noexcept {
    try {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec))) return !fs::exists(fs::symlink_status(folder, ec));
        bool all = make_private(folder);
        // The folder first, so nothing in it is readable by others while the
        // rest is changed; a link to a folder is not entered.
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) return false;
        for (; it != end; it.increment(ec)) {
            if (ec) return false;
            if (!make_private(it->path())) all = false;
        }
        return all && !ec;
    } catch (...) {
        // Only allocation can throw here; the modes stay as they were.
        return false;
    }
}

}  // namespace zandrel::platform
#endif
