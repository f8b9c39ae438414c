/*
 * Writes, appends, flushes, renames and inspects files through direct system calls. The writing
 * and renaming functions throw a system_error on failure, while the noexcept queries return false,
 * nullopt or an empty path. Two atomic counters, the only shared state, count the durable appends
 * and explicit flushes that succeeded.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

// Truncates the file in place, so a failure midway leaves it partly written.
void write_file_durably(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? *mode : 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    // The mode given to open is cut by the umask and counts only for a new file; fchmod sets the
    // exact bits on an existing one too.
    if (mode) ::fchmod(fd, static_cast<mode_t>(*mode));
    size_t off = 0;
    // write may take only part of the bytes, so the rest is sent from `off`.
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
    }
    // close can still report a failed write on some file systems.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

namespace {
std::atomic<std::uint64_t> g_durable_appends{0};
}  // namespace

std::uint64_t durable_appends() { return g_durable_appends.load(); }

// The bytes go out in one write with O_APPEND, so each call lands at the file's current end. A
// short write is reported rather than continued, as a second write could land after another
// writer's bytes.
void append_to_file(const fs::path& path, std::string_view bytes, bool durable) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    ssize_t n;
    do n = ::write(fd, bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    // Kept before close can change errno; it matters only when n is negative.
    int e = errno;
    if (n >= 0 && durable) {
        if (::fdatasync(fd) != 0) {
            e = errno;
            // Sends a failed flush down the same error path as a failed write.
            n = -1;
        } else {
            ++g_durable_appends;
        }
    }
    int closed = ::close(fd);
    if (n < 0) throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
    if (static_cast<size_t>(n) != bytes.size() || closed != 0)
        throw std::system_error(EIO, std::generic_category(), "cannot write " + path.string());
}

namespace {
std::atomic<std::uint64_t> g_disk_flushes{0};
}  // namespace

std::uint64_t disk_flushes() { return g_disk_flushes.load(); }

// fsync works on a read-only descriptor, so this also serves a folder, whose entries need their
// own flush after a rename.
void flush_to_disk(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(e, std::generic_category(), "cannot write " + path.string());
    ++g_disk_flushes;
}

// Replaces an existing target in one step: others see the old file or the new one. Both paths must
// be on the same file system.
void rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot replace " + to.string());
}

// False means the name is taken and `from` is left alone; other failures throw.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // A hard link is made only when the name is free, so no second writer can
    // slip in between the test and the rename; a file system without links
    // (a FAT pen drive) gets the test and the rename, one right after the other.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    struct stat st {};
    // lstat also finds a dangling link, which stat would report as absent.
    if (::lstat(to.c_str(), &st) == 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + to.string());
    return true;
}

bool is_writable(const fs::path& path) noexcept { return ::access(path.c_str(), W_OK) == 0; }

std::optional<unsigned> permission_bits(const fs::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Keeps the set-id and sticky bits along with the nine permission bits.
    return static_cast<unsigned>(st.st_mode & 07777);
}

std::optional<double> modified_seconds(const fs::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

std::optional<SizeAndWrite> size_and_write(const fs::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    SizeAndWrite out;
    // A folder's st_size depends on the file system, so 0 is given instead.
    out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    // Whole nanoseconds: 2 s and 5 ns give 2000000005, which a double of today's times could not
    // hold exactly.
    out.written_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return out;
}

fs::path executable_path() noexcept {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : exe;
}

}  // namespace zandrel::platform
#endif
