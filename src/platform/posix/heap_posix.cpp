#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zandrel::platform {

void ready_heap(std::size_t bytes) noexcept {
#if defined(__GLIBC__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it, and nothing happens
#endif
    // The limits glibc itself settles on once a program has freed large
    // blocks: blocks up to 32 MB come from the heap, and up to 64 MB of free
    // heap is kept. Set at the start, they keep the block below in the heap
    // and its pages present for what follows.
    constexpr int kMmapThreshold = 32 << 20;
    constexpr int kTrimThreshold = 64 << 20;
    if (bytes == 0 || bytes > static_cast<std::size_t>(kMmapThreshold) - 4096) return;
    if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 || mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1) return;
    void* block = std::malloc(bytes);
    if (!block) return;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::uintptr_t page = page_size > 0 ? static_cast<std::uintptr_t>(page_size) : 4096;
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(page - 1);
    // Refused (an older kernel), the pages are simply faulted in later, as
    // without this call.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    std::free(block);
#else
    (void)bytes;
#endif
}

}  // namespace zandrel::platform
#endif
