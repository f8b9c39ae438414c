#pragma once
// The clocks of the benchmarks: wall time in milliseconds, and the CPU time of
// the calling thread (on a busy machine the wall clock also counts the time
// other programs held the processor).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double ms_since(Clock::time_point t) { return ms(Clock::now() - t); }

// The shortest of `n` runs of `f`, in milliseconds.
template <typename F>
double best_of(int n, F f) {
    double best = 1e18;
    for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        f();
        best = std::min(best, ms_since(t));
    }
    return best;
}

// The time of one run of `f`, in milliseconds.
template <typename F>
double once(F f) {
    auto t = Clock::now();
    f();
    return ms_since(t);
}

// The machine's load averages, printed beside a run's figures: on a busy
// machine every figure is slower.
inline void print_load() {
    double load[3] = {-1, -1, -1};
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    std::printf("machine load %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

inline double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace bench
