#pragma once
// A hook that one thread installs (at start-up, or a test) while others may
// be reading it: every access under the slot's own lock.
#include <mutex>
#include <utility>

namespace zandrel::util {

template <typename Hook>
class HookSlot {
public:
    void set(Hook hook) {
        Hook old;  // let go outside the lock: its captures may take locks of their own
        std::lock_guard g(mu_);
        old = std::exchange(hook_, std::move(hook));
    }
    // A copy, so a caller keeps the hook it began with.
    Hook get() const {
        std::lock_guard g(mu_);
        return hook_;
    }

private:
    mutable std::mutex mu_;
    Hook hook_;
};

}  // namespace zandrel::util
