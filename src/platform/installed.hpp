#pragma once
// The one implementation of a seam a process uses: the system's, made on
// first use, or the one a test installed in its place.
#include <memory>
#include <mutex>

namespace zandrel::platform {

template <class T>
class Installed {
public:
    // Constant-initialised where the standard mutex is (glibc), so there a
    // seam is usable before any other static; MinGW's mutex is made at run
    // time, so there it is initialised like any other global.
    constexpr explicit Installed(std::shared_ptr<T> (*make_system)()) : make_system_(make_system) {}

    std::shared_ptr<T> get() {
        std::lock_guard<std::mutex> g(mutex_);
        if (!current_) current_ = make_system_();
        return current_;
    }

    void set(std::shared_ptr<T> replacement) {
        std::lock_guard<std::mutex> g(mutex_);
        current_ = std::move(replacement);
    }

private:
    std::shared_ptr<T> (*make_system_)();
    std::mutex mutex_;
    std::shared_ptr<T> current_;
};

}  // namespace zandrel::platform
