/*
 * A mutex-guarded flag and a condition variable let waiting threads wake early.
 */
#include "util/stop_event.hpp"

#include <chrono>

namespace zandrel::util {

void StopEvent::set() {
    {
        std::lock_guard lk(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() const {
    std::lock_guard lk(mu_);
    return set_;
}

bool StopEvent::wait(double seconds) const {
    std::unique_lock lk(mu_);
    // The predicate catches a flag set before the wait and ignores spurious wakeups.
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return set_; });
}

}  // namespace zandrel::util
