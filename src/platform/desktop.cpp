#include "platform/desktop.hpp"

#include <mutex>

namespace zandrel::platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<Desktop> g_current;
}  // namespace

std::shared_ptr<Desktop> desktop() {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_current) g_current = system_desktop();
    return g_current;
}

void set_desktop(std::shared_ptr<Desktop> d) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_current = std::move(d);
}

}  // namespace zandrel::platform
