#pragma once
// A count of detached threads, so that what they use can wait for them
// before it goes away.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zandrel::util {

class ThreadCount : public std::enable_shared_from_this<ThreadCount> {
public:
    // Held by one thread for its whole run; taken by the thread that starts
    // it, so a wait begun after the start sees it.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<ThreadCount> c) : c_(std::move(c)) {
            std::lock_guard g(c_->mu_);
            ++c_->n_;
        }
        Hold(Hold&& o) noexcept = default;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (!c_) return;
            std::lock_guard g(c_->mu_);
            if (--c_->n_ == 0) c_->cv_.notify_all();
        }

    private:
        std::shared_ptr<ThreadCount> c_;
    };

    Hold hold() { return Hold(shared_from_this()); }

    // Until every holder has ended.
    void wait_idle() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace zandrel::util
