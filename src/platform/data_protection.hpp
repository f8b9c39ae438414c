#pragma once
// Protection of stored secrets by the operating system, for the current user.
// Windows: CryptProtectData / CryptUnprotectData (user scope, no UI, a fixed
// application entropy). POSIX: AES-256-GCM under a per-user key file made with
// mode 0600 in $XDG_CONFIG_HOME/kivo-ai/ (or ~/.config/kivo-ai/).
// Tests swap in a fake or a key folder of their own with set_data_protection.
#include <memory>
#include <string>
#include <string_view>

namespace zandrel::platform {

// The fixed application entropy (14 ASCII bytes), the same for protecting and
// unprotecting; a value protected with other entropy does not read back.
inline constexpr std::string_view kSecretEntropy = "Kivo-AI-secret";

class DataProtection {
public:
    virtual ~DataProtection() = default;
    // True when protect/unprotect can be called at all on this system.
    virtual bool available() const = 0;
    // Both throw std::system_error on failure, with the message
    // "<CryptProtectData|CryptUnprotectData> failed (<code>)".
    virtual std::string protect(std::string_view data) = 0;
    virtual std::string unprotect(std::string_view data) = 0;
};

// The process-wide instance (the system's unless replaced). Thread-safe.
std::shared_ptr<DataProtection> data_protection();
// Replaces it; nullptr goes back to the system's.
void set_data_protection(std::shared_ptr<DataProtection> dp);
// The system's implementation (defined by posix/ or windows/).
std::shared_ptr<DataProtection> system_data_protection();

}  // namespace zandrel::platform
