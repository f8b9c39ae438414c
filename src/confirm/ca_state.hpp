#pragma once
// The accountant link's in-memory state, shared by its two files.
#include <atomic>
#include <mutex>
#include <string>

namespace zandrel::ca {

struct State {
    std::mutex mu;            // guards last_push and error
    double last_push = 0;     // when the last push ended well (seconds since the epoch)
    std::string error;        // the last failed push's message, "" after a good one
    std::atomic<bool> pushing{false};  // a push is under way
};
State& state();

}  // namespace zandrel::ca
