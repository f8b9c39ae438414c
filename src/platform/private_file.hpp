#pragma once
// A file made afresh for this user alone: any file of that name is removed
// first and the new one is created exclusively (never opened through a link
// or a file someone put there), readable, writable and, with `executable`,
// startable only by this user (POSIX mode 0700 or 0600; on Windows the
// folder's rights apply). posix/ or windows/.
#include <filesystem>
#include <string_view>

namespace zandrel::platform {

class PrivateFile {
public:
    // Throws std::system_error when the old file cannot be removed or the new
    // one cannot be made.
    PrivateFile(const std::filesystem::path& path, bool executable);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    // Appends every byte. Throws std::system_error (disk full, ...).
    void write(std::string_view bytes);
    // Flushes and closes; throws std::system_error. Safe to call twice.
    void close();

private:
    std::filesystem::path path_;
    long long handle_ = -1;  // descriptor or HANDLE
};

}  // namespace zandrel::platform
