/*
 * Guards one overridable path and resolves the default at each get, never storing it.
 */
#include "core/data_folder.hpp"

#include "core/config.hpp"

namespace zandrel::core {

std::filesystem::path DataFolder::get() const {
    std::filesystem::path dir;
    {
        // Held only for the copy, so config::data_dir() runs unlocked.
        std::lock_guard lk(mu_);
        dir = dir_;
    }
    return dir.empty() ? config::data_dir() : dir;
}

void DataFolder::set(const std::filesystem::path& dir) {
    std::lock_guard lk(mu_);
    dir_ = dir;
}

}  // namespace zandrel::core
