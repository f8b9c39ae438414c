#pragma once
// A stop event: set once, waited on with time-outs. The application owns one;
// every background service holds it by shared ownership and ends its loop
// when it is set. Any thread.
#include <condition_variable>
#include <mutex>

namespace zandrel::util {

class StopEvent {
public:
    void set();
    bool is_set() const;
    // Waits at most `seconds`; true when the event is set.
    bool wait(double seconds) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace zandrel::util
