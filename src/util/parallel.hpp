#pragma once
// Many small calls that each wait on the disk (a file removed on a drive
// that trims freed blocks at once, say) overlap their waits when a few
// threads share them; the calls themselves take little processor time.
#include <cstddef>
#include <functional>

namespace zandrel::util {

// How many threads for_each_index starts at most: enough to keep a disk's
// queue full, few enough to be cheap to start for a few hundred calls.
inline constexpr unsigned kDiskThreads = 32;

// Calls `work(i)` once for every i in [0, count), on up to `threads` threads
// (this one among them), in no set order, and returns once every call has
// returned. When a call throws, the calls not yet begun are skipped and the
// first exception is thrown again here once the others have ended. When no
// thread can be started the calls run on this one. `work` must be safe to
// call from several threads at once.
void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

}  // namespace zandrel::util
