/*
 * Writes, renames and inspects files through direct Windows calls, with care that data reaches the
 * disk. The writing functions throw std::system_error with the Windows code and the path, while
 * the noexcept queries answer with an empty value or false. fail() reads the thread's last error,
 * so code that closes a handle before failing saves the error first and sets it again. Two atomic
 * counters for the whole process record the durable appends and the flushes that succeeded.
 */
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <algorithm>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

namespace {

// UTF-8 instead of path.string(), which converts to the narrow code page and can throw for
// characters that page lacks.
std::string shown(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what + " " + shown(path));
}

// Whatever is buffered for `h` reaches the disk, then `h` is closed; either
// failing throws with the error Windows gave for it.
void flush_and_close(HANDLE h, const fs::path& path) {
    if (!::FlushFileBuffers(h)) {
        DWORD e = ::GetLastError();
        ::CloseHandle(h);
        ::SetLastError(e);
        fail("cannot write", path);
    }
    if (!::CloseHandle(h)) fail("cannot write", path);
}

}  // namespace

void write_file_durably(const fs::path& path, std::string_view bytes, std::optional<unsigned>) {
    // CREATE_ALWAYS empties an existing file at once, so its old content is gone before the first
    // byte is written. Sharing mode 0 keeps others from opening it until the handle is closed.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot write", path);
    size_t off = 0;
    while (off < bytes.size()) {
        // WriteFile takes a 32-bit count, so the data goes in pieces of at most 1 GiB: 2.5 GiB are
        // asked for as 1, 1 and 0.5. off moves by what was really written.
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data() + off, chunk, &written, nullptr)) {
            DWORD e = ::GetLastError();
            ::CloseHandle(h);
            ::SetLastError(e);
            fail("cannot write", path);
        }
        off += written;
    }
    flush_and_close(h, path);
}

namespace {
std::atomic<std::uint64_t> g_durable_appends{0};
}  // namespace

std::uint64_t durable_appends() { return g_durable_appends.load(); }

void append_to_file(const fs::path& path, std::string_view bytes, bool durable) {
    // FILE_APPEND_DATA alone: every write goes to the end of the file, as
    // O_APPEND does. Flushing needs GENERIC_WRITE, so a durable append asks
    // for the end of the file through the offset instead, which Windows
    // documents as the same as FILE_APPEND_DATA.
    HANDLE h = ::CreateFileW(path.c_str(), durable ? GENERIC_WRITE : FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot open", path);
    OVERLAPPED at_end{};
    at_end.Offset = at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at_end);
    if (ok && durable) {
        ok = ::FlushFileBuffers(h);
        if (ok) ++g_durable_appends;
    }
    // Saved before CloseHandle can change it. If the write and flush succeeded this value means
    // nothing, so a short write or a failed close is reported as ERROR_WRITE_FAULT instead.
    DWORD e = ::GetLastError();
    BOOL closed = ::CloseHandle(h);
    ::SetLastError(ok ? ERROR_WRITE_FAULT : e);
    if (!ok || written != bytes.size() || !closed) fail("cannot write", path);
}

namespace {
std::atomic<std::uint64_t> g_disk_flushes{0};
}  // namespace

std::uint64_t disk_flushes() { return g_disk_flushes.load(); }

void flush_to_disk(const fs::path& path) {
    // Flushing needs a handle that may write; others may go on reading.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot write", path);
    flush_and_close(h, path);
    ++g_disk_flushes;
}

void rename_over(const fs::path& from, const fs::path& to) {
    // Write-through holds the call until the move has reached the disk. Copying is not allowed by
    // the flags, so a file cannot be moved to another volume this way.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot replace", to);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    DWORD e = ::GetLastError();
    // A name already taken is an expected answer and gives false; other errors throw.
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
    fail("cannot write", to);
}

// Looks at the read-only attribute and not at the access list, so true does not promise that a
// write will succeed. A missing file gives false.
bool is_writable(const fs::path& path) noexcept {
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_READONLY);
}

std::optional<unsigned> permission_bits(const fs::path&) noexcept { return std::nullopt; }

std::optional<SizeAndWrite> size_and_write(const fs::path& path) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    ULARGE_INTEGER t;
    t.LowPart = data.ftLastWriteTime.dwLowDateTime;
    t.HighPart = data.ftLastWriteTime.dwHighDateTime;
    // FILETIME counts 100 ns steps from 1601-01-01.
    constexpr long long kFrom1601 = 116444736000000000LL;
    SizeAndWrite out;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        out.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // Moves the origin to 1970 and turns 100 ns steps into nanoseconds: 116444736010000000 steps
    // leave 10000000, which is 1000000000 ns, one second after 1970 began. Earlier times come out
    // negative.
    out.written_ns = (static_cast<long long>(t.QuadPart) - kFrom1601) * 100;
    return out;
}

std::optional<double> modified_seconds(const fs::path& path) noexcept {
    auto got = size_and_write(path);
    if (!got) return std::nullopt;
    return static_cast<double>(got->written_ns) / 1e9;
}

fs::path executable_path() noexcept {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut. The buffer then doubles from
        // 260 characters to 520, 1040 and so on; the last try has 33280, after which an empty path
        // is returned.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace zandrel::platform
#endif
