#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/parallel.hpp"

using namespace zandrel;

// Every index is called exactly once, however the count compares with the
// threads, and none past the count.
TEST(ForEachIndex, CallsEveryIndexOnce) {
    struct Case {
        std::size_t count;
        unsigned threads;
    } cases[] = {{0, 4}, {1, 4}, {3, 4}, {4, 4}, {5, 4}, {1000, 8}, {1000, 1}, {7, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " calls on " + std::to_string(c.threads) + " threads");
        std::vector<std::atomic<int>> calls(c.count + 1);
        util::for_each_index(c.count, c.threads, [&](std::size_t i) { ++calls.at(i); });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
        EXPECT_EQ(calls[c.count].load(), 0);
    }
}

// The calls run at once: four calls on four threads each wait until all
// four have begun, which calls made one after another never reach.
TEST(ForEachIndex, RunsTheCallsOnSeveralThreadsAtOnce) {
    std::mutex m;
    std::condition_variable cv;
    int begun = 0;
    std::atomic<int> met{0};
    util::for_each_index(4, 4, [&](std::size_t) {
        std::unique_lock lk(m);
        ++begun;
        cv.notify_all();
        if (cv.wait_for(lk, std::chrono::seconds(20), [&] { return begun == 4; })) ++met;
    });
    EXPECT_EQ(met.load(), 4);
}

// A call that throws: the first exception comes back to the caller once
// every started call has returned, and calls not yet begun are skipped (on
// one thread, every call after it).
TEST(ForEachIndex, AThrowingCallIsThrownAgainAfterTheOthersEnd) {
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::atomic<int> running{0}, calls{0};
        try {
            util::for_each_index(10000, threads, [&](std::size_t i) {
                ++running;
                ++calls;
                std::this_thread::yield();
                --running;
                if (i == 10) throw std::runtime_error("call 10 failed");
            });
            ADD_FAILURE() << "nothing was thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "call 10 failed");
        }
        EXPECT_EQ(running.load(), 0);
        if (threads == 1) {
            EXPECT_EQ(calls.load(), 11);
        }
    }
}
