#pragma once
// A lock that one holder at a time may have, named by a file: another thread
// of this process and another process asking for the same file are both
// refused while it is held, and the OS lets it go when its holder ends, a
// kill included (no stale lock is ever left to clear). posix/ or windows/.
#include <filesystem>
#include <memory>

namespace zandrel::platform {

class FileLock {
public:
    // Takes the lock of `path` (the file is made when missing and never
    // removed) without waiting: nullptr when another holder has it. Throws
    // std::system_error when the file cannot be made or opened.
    static std::unique_ptr<FileLock> try_take(const std::filesystem::path& path);
    // Lets the lock go.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(long long handle) : handle_(handle) {}
    long long handle_;  // descriptor or HANDLE
};

}  // namespace zandrel::platform
