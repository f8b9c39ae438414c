/*
 * Shares the indexes out through one atomic counter: each thread takes the next number until count
 * is reached or a call has failed. The calling thread drains too, then joins the helpers, which
 * use its local variables by reference.
 */
#include "util/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zandrel::util {

void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex first_lock;
    auto drain = [&] {
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard g(first_lock);
                if (!first) first = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    // The calling thread counts as one, hence the loop from 1: threads 8 and count 3 start two
    // helpers.
    const std::size_t wanted = std::min<std::size_t>(threads, count);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those started and this one share the calls
        }
    }
    drain();
    for (auto& h : helpers) h.join();
    // Needs no lock, as the joins above have ended every other writer.
    if (first) std::rethrow_exception(first);
}

}  // namespace zandrel::util
