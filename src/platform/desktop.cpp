/*
 * Holds the process-wide desktop behind a mutex; callers share ownership, so a replaced one lives
 * until released.
 */
#include "platform/desktop.hpp"

#include "platform/installed.hpp"

namespace zandrel::platform {

namespace {
Installed<Desktop> g_desktop{system_desktop};
}  // namespace

std::shared_ptr<Desktop> desktop() { return g_desktop.get(); }

void set_desktop(std::shared_ptr<Desktop> d) { g_desktop.set(std::move(d)); }

}  // namespace zandrel::platform
