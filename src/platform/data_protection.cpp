#include "platform/data_protection.hpp"

#include <mutex>

namespace zandrel::platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<DataProtection> g_current;
}  // namespace

std::shared_ptr<DataProtection> data_protection() {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_current) g_current = system_data_protection();
    return g_current;
}

void set_data_protection(std::shared_ptr<DataProtection> dp) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_current = std::move(dp);
}

}  // namespace zandrel::platform
