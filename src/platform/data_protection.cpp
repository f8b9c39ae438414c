/*
 * Holds the process-wide data protection in one Installed object, which makes the system's on the
 * first get after start or reset.
 */
#include "platform/data_protection.hpp"

#include "platform/installed.hpp"

namespace zandrel::platform {

namespace {
Installed<DataProtection> g_data_protection{system_data_protection};
}  // namespace

std::shared_ptr<DataProtection> data_protection() { return g_data_protection.get(); }

void set_data_protection(std::shared_ptr<DataProtection> dp) { g_data_protection.set(std::move(dp)); }

}  // namespace zandrel::platform
