/*
 * Writes a file that is created anew and closed to others while it is open. The constructor
 * deletes an old file of that name first, write adds bytes in order, and close flushes them to the
 * disk. A handle_ of -1 means closed: write then throws and another close does nothing. The
 * destructor neither flushes nor reports errors, so callers who need the data on disk must call
 * close.
 */
#ifdef _WIN32
#include <windows.h>

#include <system_error>

#include "platform/private_file.hpp"

namespace zandrel::platform {

namespace {
HANDLE as_handle(long long h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}
}  // namespace

PrivateFile::PrivateFile(const std::filesystem::path& path, bool) : path_(path) {
    std::wstring w = path.wstring();
    if (!::DeleteFileW(w.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) fail("cannot replace " + path.string());
    // CREATE_NEW fails if the name was taken again after the deletion, so the bytes cannot end up
    // in a file somebody else made.
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot create " + path.string());
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
}

PrivateFile::~PrivateFile() {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

void PrivateFile::write(std::string_view bytes) {
    if (handle_ == -1) throw std::system_error(ERROR_INVALID_HANDLE, std::system_category(), path_.string());
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD done = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &done, nullptr)) fail("cannot write " + path_.string());
        bytes.remove_prefix(done);
    }
}

void PrivateFile::close() {
    if (handle_ == -1) return;
    HANDLE h = as_handle(handle_);
    // Cleared before anything can throw, so the destructor does not close the same handle again.
    handle_ = -1;
    bool ok = ::FlushFileBuffers(h) != 0;
    DWORD err = ok ? 0 : ::GetLastError();
    if (!::CloseHandle(h) && ok) {
        ok = false;
        err = ::GetLastError();
    }
    if (!ok) throw std::system_error(static_cast<int>(err), std::system_category(), "cannot write " + path_.string());
}

}  // namespace zandrel::platform
#endif
