#include "platform/machine.hpp"

#include <mutex>

namespace zandrel::platform {

namespace detail {
std::string real_network_name();
std::optional<std::filesystem::path> real_drive_root(char letter);
std::string real_drive_of(const std::filesystem::path& path);
std::filesystem::path real_user_temp_folder();
std::filesystem::path real_install_folder();
}  // namespace detail

namespace {

std::mutex& override_mu() {
    static std::mutex m;
    return m;
}
MachineOverride& stand_ins() {
    static MachineOverride o;
    return o;
}

// The stand-in of one member, copied under the lock, so a test that swaps
// them while a background thread asks never tears a function object.
template <class F>
F pick(F MachineOverride::*member) {
    std::lock_guard<std::mutex> g(override_mu());
    return stand_ins().*member;
}

}  // namespace

void override_machine(MachineOverride fake) {
    std::lock_guard<std::mutex> g(override_mu());
    stand_ins() = std::move(fake);
}

MachineOverride current_machine_override() {
    std::lock_guard<std::mutex> g(override_mu());
    return stand_ins();
}

std::string network_name() {
    if (auto f = pick(&MachineOverride::network_name)) return f();
    return detail::real_network_name();
}

std::optional<std::filesystem::path> drive_root(char letter) {
    if (auto f = pick(&MachineOverride::drive_root)) return f(letter);
    return detail::real_drive_root(letter);
}

std::string drive_of(const std::filesystem::path& path) {
    if (auto f = pick(&MachineOverride::drive_of)) return f(path);
    return detail::real_drive_of(path);
}

std::filesystem::path user_temp_folder() {
    if (auto f = pick(&MachineOverride::user_temp_folder)) return f();
    return detail::real_user_temp_folder();
}

std::filesystem::path install_folder() {
    if (auto f = pick(&MachineOverride::install_folder)) return f();
    return detail::real_install_folder();
}

}  // namespace zandrel::platform
