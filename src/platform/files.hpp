#pragma once
// File operations whose form differs between POSIX and Windows: a write that
// reaches the disk before it returns, a rename over an existing file, the
// questions about a file that std::filesystem cannot answer the same on both,
// and where the running program is. posix/ or windows/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zandrel::platform {

// Text files of this system end their lines with CR LF (Windows), not LF.
#ifdef _WIN32
inline constexpr bool kCrLfTextFiles = true;
#else
inline constexpr bool kCrLfTextFiles = false;
#endif

// Writes `bytes` to a new file at `path` (emptying one that is there) and
// flushes them to the disk before returning. With `mode`, POSIX gives the file
// exactly those permission bits (not masked by the umask); Windows has none to
// give. Throws std::system_error; a partly written file may stay behind, and
// the caller removes it.
void write_file_durably(const std::filesystem::path& path, std::string_view bytes, std::optional<unsigned> mode);

// Appends `bytes` at the end of the file at `path` (made when missing) in one
// write, so lines appended by several threads or processes never interleave;
// `durable`: on the disk before it returns. Throws std::system_error.
void append_to_file(const std::filesystem::path& path, std::string_view bytes, bool durable = false);
// How many durable appends have been flushed to the disk in this process:
// the seam by which tests see that a line a caller must not lose reached it.
std::uint64_t durable_appends();

// Flushes what was written to the existing file at `path` to the disk, so
// that a rename or link that puts it in place never outruns its bytes after
// a power loss. Throws std::system_error.
void flush_to_disk(const std::filesystem::path& path);
// How many files flush_to_disk has flushed in this process: the seam by
// which tests see that a file put in place reached the disk first.
std::uint64_t disk_flushes();

// Renames `from` over `to` in one step, replacing a file there. Throws
// std::system_error.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is at `to`, in one step where the
// file system allows it; false (and `from` left as it was) when `to` is
// taken. Throws std::system_error for any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The user may write to the file at `path` (false for a read-only file or one
// that cannot be asked about).
bool is_writable(const std::filesystem::path& path) noexcept;

// The POSIX permission bits of the file at `path` (07777 at most); nullopt
// when there is no such file, and always on Windows.
std::optional<unsigned> permission_bits(const std::filesystem::path& path) noexcept;

// When the file at `path` was last written, in seconds since 1970 (UTC);
// nullopt when there is no such file.
std::optional<double> modified_seconds(const std::filesystem::path& path) noexcept;

// The size (0 for a folder) and the time of the last write (nanoseconds
// since 1970, UTC) of what is at `path`, in one question to the file system;
// nullopt when there is nothing there.
struct SizeAndWrite {
    std::uint64_t size = 0;
    std::int64_t written_ns = 0;
};
std::optional<SizeAndWrite> size_and_write(const std::filesystem::path& path) noexcept;

// The running program's own executable file; empty when it cannot be told.
std::filesystem::path executable_path() noexcept;

}  // namespace zandrel::platform
