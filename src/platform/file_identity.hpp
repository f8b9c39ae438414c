#pragma once
// Which file a path names, as the file system knows it: the same under every
// name of the file (hard links), different once a file is made anew at the
// path. For telling whether something opened earlier is still the file at a
// path, where the path alone cannot say.
#include <compare>
#include <cstdint>
#include <filesystem>

namespace zandrel::platform {

struct FileIdentity {
    // POSIX: the device and the inode (stat's st_dev, st_ino). Windows: the
    // volume serial number and the file index (GetFileInformationByHandle).
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool present = false;  // false: no file at the path (or it cannot be asked)

    bool empty() const { return !present; }
    explicit operator bool() const { return present; }
    // Two empty identities are equal: check for a file first where a missing
    // one must match nothing.
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` now (a symbolic link is followed), empty
// when there is none. Never throws. posix/ or windows/.
FileIdentity file_identity(const std::filesystem::path& path);

}  // namespace zandrel::platform
