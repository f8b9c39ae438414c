/*
 * Holds one lock across text, newline and flush, so lines logged from several threads cannot mix.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>

namespace zandrel {
void console_log(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
}  // namespace zandrel
