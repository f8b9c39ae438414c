/*
 * Writes a newly created file through a raw descriptor, from exclusive creation to a synced close.
 * handle_ carries the state: zero or above while open, -1 once closed. The destructor closes a
 * file still open but neither syncs nor reports, so a caller that must know of a failure calls
 * close() first.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/private_file.hpp"

namespace zandrel::platform {

PrivateFile::PrivateFile(const std::filesystem::path& path, bool executable) : path_(path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "cannot replace " + path.string());
    // O_EXCL makes this fail if something appears at the path again after the unlink.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0700 : 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    handle_ = fd;
}

PrivateFile::~PrivateFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void PrivateFile::write(std::string_view bytes) {
    if (handle_ < 0) throw std::system_error(EBADF, std::generic_category(), path_.string() + " is closed");
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
        }
        // One call may take only part: 10 bytes given and 4 taken leave 6 for the next turn.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void PrivateFile::close() {
    if (handle_ < 0) return;
    int fd = static_cast<int>(handle_);
    // Cleared before anything can throw, so neither a second close() nor the destructor closes a
    // descriptor number that may by then belong to another file.
    handle_ = -1;
    int rc = ::fsync(fd);
    int err = errno;
    if (::close(fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0) throw std::system_error(err, std::generic_category(), "cannot write " + path_.string());
}

}  // namespace zandrel::platform
#endif
