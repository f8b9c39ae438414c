#ifdef _WIN32
#include <windows.h>

#include "platform/file_identity.hpp"

namespace zandrel::platform {

FileIdentity file_identity(const std::filesystem::path& path) {
    // No access asked and every sharing mode allowed: asking must never stand
    // in the way of another program (or this one) writing, renaming or
    // deleting the file. Backup semantics let a folder be opened too.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!ok) return {};
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {info.dwVolumeSerialNumber, index, true};
}

}  // namespace zandrel::platform
#endif
