/*
 * Holds one lock file per data folder and keeps the holder's address in a second file beside it.
 * The lock alone decides who serves; the address only fills in the message for a second start, so
 * its read and write errors are swallowed.
 */
#include "core/serve_lock.hpp"

#include <filesystem>
#include <system_error>

#include "core/config.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::config {

namespace {

std::filesystem::path address_file() { return data_dir() / ".serve.address"; }

}  // namespace

std::unique_ptr<platform::FileLock> try_serve_lock() {
    // A failure here is not reported by itself; it shows when the lock file cannot be made.
    std::error_code ec;
    std::filesystem::create_directories(data_dir(), ec);
    return platform::FileLock::try_take(data_dir() / ".serve.lock");
}

std::string serving_address() {
    try {
        std::optional<std::string> text = util::read_file(address_file());
        return text ? util::trim(*text) : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

void keep_serving_address(const std::string& address) {
    try {
        if (address.empty()) {
            std::error_code ec;
            // With ec a failed removal does not throw, and an absent file is no error.
            std::filesystem::remove(address_file(), ec);
        } else {
            util::write_atomic(address_file(), address);
        }
    } catch (const std::exception&) {
        // The second start then says the folder is served without where.
    }
}

std::string already_serving_text(const std::string& address) {
    return "Kivo AI is already running from this folder" + (address.empty() ? std::string() : " (" + address + ")") +
           " - open it there; a second copy would post the same entries twice";
}

}  // namespace zandrel::config
