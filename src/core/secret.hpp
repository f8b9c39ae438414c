#pragma once
// Stored secrets (the e-mail password, the AI key, the inbox token) in the
// form "dpapi:" + base64 of what the system's data protection made of their
// UTF-8 bytes (platform/data_protection.hpp). Stateless; any thread.
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace zandrel::secret {

inline constexpr std::string_view kPrefix = "dpapi:";

// A protected value that cannot be turned back into text. Its message is one
// of the two below and is shown to the user.
struct SecretError : ValidationError {
    using ValidationError::ValidationError;
};

inline constexpr const char* kNotAvailableMessage = "this password was saved on a Windows PC - please type it again";
inline constexpr const char* kOtherUserMessage =
    "this password was saved on another PC or Windows user - please type it again";

// The text to store: the protected form, or the text unchanged when it is
// empty, already protected, protection is not available, or the protected
// form does not read back to the same text. Never throws.
std::string protect(std::string_view text);
inline constexpr const char* kCannotProtectMessage =
    "This password or key cannot be stored protected on this PC, so nothing was saved";
// The protected form of a secret that a page saves ("" stays ""). A secret is
// never stored in clear: when protection is unavailable or fails, throws
// SecretError kCannotProtectMessage.
std::string protect_for_storage(std::string_view text);
// The clear text: a value without the prefix is returned unchanged. Throws
// SecretError with kNotAvailableMessage or kOtherUserMessage.
std::string unprotect(std::string_view value);
// Whether a kept secret may stay when its setting is saved again without it:
// only when one is kept and it would go to the place it was given for
// (`given_for`, `goes_to`: a mail account on its server, the origin of a web
// address). Anywhere else it is typed again, so a changed address never
// receives a secret its owner gave for another one.
bool may_keep(std::string_view kept, std::string_view given_for, std::string_view goes_to);
// Begins with "dpapi:" (exactly, at the first position).
bool is_protected(std::string_view value);
// The system's data protection can be used.
bool available();

}  // namespace zandrel::secret
