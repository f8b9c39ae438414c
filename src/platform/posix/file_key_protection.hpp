#pragma once
// POSIX protection of stored secrets: AES-256-GCM under a 32-byte key kept in
// "secret.key" (mode 0600) in a folder of the user's own (0700). The protected
// bytes are the 12-byte nonce, the cipher text and the 16-byte tag; the
// application entropy is the authenticated data, so a value made with another
// key or entropy never reads back.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/data_protection.hpp"

namespace zandrel::platform {

// The key folder: $XDG_CONFIG_HOME/kivo-ai when that variable holds an
// absolute path, else $HOME/.config/kivo-ai (HOME, else the password entry).
// nullopt when no home can be found.
std::optional<std::filesystem::path> default_key_dir();

// With a fixed key folder (tests), or nullopt for default_key_dir() looked up
// at every call. The key file is made on the first protect; unprotect never
// makes one.
std::shared_ptr<DataProtection> make_file_key_protection(std::optional<std::filesystem::path> key_dir = std::nullopt);

}  // namespace zandrel::platform
