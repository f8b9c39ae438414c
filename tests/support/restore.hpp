#pragma once
// Puts a process-wide setting back as it was when the guard was made (the
// clock, a hook, a folder), so a test that changes one leaves the next test
// of the same program the setting it found.
#include <functional>
#include <utility>

#include "util/dates.hpp"

namespace zandrel::testing {

template <class T>
class Restore {
public:
    explicit Restore(T& target) : target_(target), saved_(target) {}
    ~Restore() { target_ = std::move(saved_); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    T& target_;
    T saved_;
};

// The wall clock as it was, whatever the test set it to.
struct ClockRestore : Restore<util::Clock> {
    ClockRestore() : Restore(util::clock()) {}
};

// A local time of day as a point on the wall clock.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h = 12, int mi = 0, int s = 0);
// Stops the wall clock at that local time (put it back with a ClockRestore).
void set_local_clock(int y, int mo, int d, int h = 12, int mi = 0, int s = 0);

// Runs `undo` when the scope ends: for a setting that can be set but not read
// back (a module's data folder), which the test puts back to the default.
class AtExit {
public:
    explicit AtExit(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~AtExit() {
        if (undo_) undo_();
    }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    std::function<void()> undo_;
};

}  // namespace zandrel::testing
