#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_ahead.hpp"

namespace zandrel::platform {

bool hint_whole_file_read(const std::filesystem::path& path) noexcept {
    // Non-blocking: a FIFO at the path must not hold the caller in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat sb {};
    // Offset 0 and length 0: to the end of the file, whatever its size.
    const bool given = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) &&
                       ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED) == 0;
    ::close(fd);
    return given;
}

}  // namespace zandrel::platform
#endif
