/*
 * Keeps two holders apart by locking the first byte of a file, which is created when missing.
 * try_take does not wait for the lock: it returns null when the byte is already locked and throws
 * on other failures. The FileLock keeps the open handle as a number, and closing it in the
 * destructor releases the lock while the file stays.
 */
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <system_error>

#include "platform/file_lock.hpp"

namespace zandrel::platform {

std::unique_ptr<FileLock> FileLock::try_take(const std::filesystem::path& path) {
    // Sharing must be allowed: otherwise a second taker would fail to open the file and get an
    // exception instead of null.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "cannot open lock file");
    // A byte-range lock belongs to the handle: a second handle of this
    // process is refused like another process.
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD e = ::GetLastError();
        ::CloseHandle(h);
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return nullptr;
        throw std::system_error(static_cast<int>(e), std::system_category(), "cannot lock the lock file");
    }
    return std::unique_ptr<FileLock>(new FileLock(static_cast<long long>(reinterpret_cast<intptr_t>(h))));
}

FileLock::~FileLock() { ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_))); }

}  // namespace zandrel::platform
#endif
