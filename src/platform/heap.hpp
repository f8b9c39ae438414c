#pragma once
// The first touch of each fresh page of memory costs the process a page
// fault; in a virtual machine one fault costs several microseconds, and a
// short run that fills a few tens of megabytes of heap (the pages its
// database reads and writes go through) spends a noticeable share of its
// time in them. Made ready in one call, the same pages cost a small share of that.
#include <cstddef>

namespace zandrel::platform {

// For a short-lived process only: makes the next `bytes` of the heap of the
// calling thread's allocator present at once and keeps freed memory in the
// heap (up to a limit) rather than handing it back to the system and taking
// it again. Only a hint: where the system or the allocator offers no way to
// do it, nothing happens. Call it on each thread that will fill the heap, as
// that thread begins its work; any thread may call it. Never throws. posix/ or
// windows/.
void ready_heap(std::size_t bytes) noexcept;

}  // namespace zandrel::platform
