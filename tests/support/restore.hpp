#pragma once
// Puts a process-wide setting back as it was when the guard was made (the
// clock, a hook, a folder), so a test that changes one leaves the next test
// of the same program the setting it found.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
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

// An environment variable set (or unset) for one test and put back after.
class EnvFor {
public:
    EnvFor(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvFor() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvFor(const EnvFor&) = delete;
    EnvFor& operator=(const EnvFor&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The local time zone set to `tz` (a POSIX TZ text, "IST-5:30") for one
// test and put back after; the C library reads it again both times.
class ZoneFor {
public:
    explicit ZoneFor(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
    ~ZoneFor() {
        env_.reset();
        ::tzset();
    }
    ZoneFor(const ZoneFor&) = delete;
    ZoneFor& operator=(const ZoneFor&) = delete;

private:
    std::optional<EnvFor> env_;
};

}  // namespace zandrel::testing
