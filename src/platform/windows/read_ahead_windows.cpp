#ifdef _WIN32
#include <windows.h>

#include <cstdint>

#include "platform/read_ahead.hpp"

namespace zandrel::platform {

namespace {

// WIN32_MEMORY_RANGE_ENTRY and PrefetchVirtualMemory (kernel32, Windows 8
// and later), bound when called so that the program still starts where the
// function is missing; there the hint is simply not given.
struct MemoryRange {
    PVOID address;
    SIZE_T bytes;
};
using PrefetchFn = BOOL(WINAPI*)(HANDLE, ULONG_PTR, MemoryRange*, ULONG);

PrefetchFn prefetch_function() {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return nullptr;
    return reinterpret_cast<PrefetchFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "PrefetchVirtualMemory")));
}

}  // namespace

bool hint_whole_file_read(const std::filesystem::path& path) noexcept {
    const PrefetchFn prefetch = prefetch_function();
    if (!prefetch) return false;
    // Read access with every sharing mode, so the hint never stands in the
    // way of a writer; without backup semantics a folder does not open.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool given = false;
    LARGE_INTEGER size{};
    // An empty file cannot be mapped (and has nothing to read ahead); one
    // larger than the address space is left to be read as it comes.
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
        static_cast<std::uint64_t>(size.QuadPart) <= static_cast<std::uint64_t>(SIZE_MAX)) {
        HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping) {
            void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            if (view) {
                // The pages are read into the system's cache, not this
                // process's working set, so they stay cached after the view
                // is gone and serve the reader's own handle.
                MemoryRange range{view, static_cast<SIZE_T>(size.QuadPart)};
                given = prefetch(::GetCurrentProcess(), 1, &range, 0) != FALSE;
                ::UnmapViewOfFile(view);
            }
            ::CloseHandle(mapping);
        }
    }
    ::CloseHandle(file);
    return given;
}

}  // namespace zandrel::platform
#endif
