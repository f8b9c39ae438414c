// The process-wide table of later services.
#include "mobile/services.hpp"

#include <mutex>

namespace zandrel::mobile {

namespace {
std::mutex mu;
PhoneServices& slot() {
    static PhoneServices s;
    return s;
}
}  // namespace

PhoneServices phone_services() {
    std::lock_guard lk(mu);
    return slot();
}

void set_phone_services(PhoneServices s) {
    std::lock_guard lk(mu);
    slot() = std::move(s);
}

}  // namespace zandrel::mobile
