#pragma once
// The threads that run the server's requests: as many as the machine has
// cores, kept between requests, so a request costs no thread of its own and
// a burst does not put more threads on the cores than they can run.
//
// A handler may wait a long time (a question to the AI, a call to Tally).
// When every thread is taken and the oldest job has waited past `stall`,
// the pool adds a thread (up to `most`), so that slow handlers cannot keep
// quick ones waiting; threads above `least` end after `retire` without work.
// A pool that is merely busy (jobs finish and the queue moves) does not grow.
//
// Threads: `submit`, `grow_if_stalled` and `queued` from any thread. `stop`
// lets the threads run what is queued, then joins them; the jobs must end
// promptly once their owner is stopping.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.hpp"

namespace zandrel::web {

struct PoolSize {
    size_t least = 0;  // 0: the number of cores (at least 2)
    size_t most = 256;
    std::chrono::milliseconds stall{100};
    std::chrono::milliseconds retire{30000};
};

class WorkerPool {
public:
    // `name` names the threads ("<name>-1", ...).
    WorkerPool(PoolSize size, std::string name);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; an idle thread takes it, or a new one while fewer than
    // `least` run. Returns false once stopped (the job is not run).
    bool submit(std::function<void()> job);
    // Adds a thread when every thread is taken and the oldest job has waited
    // past `stall`. Returns how long until the oldest job would stall (zero
    // when nothing waits), so a caller knows when to ask again.
    std::chrono::milliseconds grow_if_stalled();
    // Jobs waiting for a thread.
    size_t queued() const;
    // Threads running now (idle or working).
    size_t threads() const;
    // Runs what is queued, then ends and joins every thread.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Job {
        std::function<void()> run;
        Clock::time_point since;
    };
    void start_thread();  // under mu_
    void work();
    // Runs one job; an error that escapes it is shown, never thrown on.
    void run(Job& job);

    PoolSize size_;
    std::string name_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    size_t running_ = 0;                  // threads alive
    size_t idle_ = 0;                     // threads waiting for a job
    size_t started_ = 0;                  // for the names
    bool stopping_ = false;
};

// Defined here, header only: the server is its one user.

inline WorkerPool::WorkerPool(PoolSize size, std::string name) : size_(size), name_(std::move(name)) {
    if (size_.least == 0) size_.least = std::max(2u, std::thread::hardware_concurrency());
    size_.most = std::max(size_.most, size_.least);
}

inline WorkerPool::~WorkerPool() { stop(); }

inline void WorkerPool::start_thread() {
    // Detached: a thread that retires cannot join itself, and `stop` waits
    // for the count of running threads instead.
    std::thread([this, n = ++started_] {
        platform::name_this_thread(name_ + "-" + std::to_string(n));
        work();
    }).detach();
    ++running_;
}

inline bool WorkerPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
    jobs_.push_back({std::move(job), Clock::now()});
    if (idle_ > 0) wake_.notify_one();
    if (idle_ < jobs_.size() && running_ < size_.least) {
        try {
            start_thread();
        } catch (const std::system_error&) {
            // No thread could be made now: the job waits for a running one.
        }
    }
    return true;
}

inline std::chrono::milliseconds WorkerPool::grow_if_stalled() {
    std::lock_guard<std::mutex> g(mu_);
    if (jobs_.empty() || stopping_) return std::chrono::milliseconds(0);
    auto waited = Clock::now() - jobs_.front().since;
    if (waited < size_.stall)
        return std::chrono::duration_cast<std::chrono::milliseconds>(size_.stall - waited) +
               std::chrono::milliseconds(1);
    if (idle_ < jobs_.size() && running_ < size_.most) {
        try {
            start_thread();
        } catch (const std::system_error&) {
            // Out of threads: the queue waits for a running one.
        }
        // The next thread only after the one just made has had its turn.
        jobs_.front().since = Clock::now();
    }
    return size_.stall;
}

inline size_t WorkerPool::queued() const {
    std::lock_guard<std::mutex> g(mu_);
    return jobs_.size();
}

inline size_t WorkerPool::threads() const {
    std::lock_guard<std::mutex> g(mu_);
    return running_;
}

inline void WorkerPool::work() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
        if (jobs_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woken = wake_.wait_for(lk, size_.retire, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woken && running_ > size_.least) break;
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        run(job);
        lk.lock();
    }
    // The last touch of the pool: `stop` may return once the count drops.
    --running_;
    wake_.notify_all();
}

inline void WorkerPool::run(Job& job) {
    try {
        job.run();
    } catch (const std::exception& e) {
        // The jobs catch their own errors; one that escapes is shown and
        // the thread goes on with the next job.
        std::fprintf(stderr, "[%s] %s\n", name_.c_str(), e.what());
    }
}

inline void WorkerPool::stop() {
    std::unique_lock<std::mutex> lk(mu_);
    stopping_ = true;
    wake_.notify_all();
    wake_.wait(lk, [this] { return running_ == 0; });
    // Jobs no thread could be made for are run here, so that what they hold
    // is let go.
    while (!jobs_.empty()) {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        run(job);
        lk.lock();
    }
}

}  // namespace zandrel::web
