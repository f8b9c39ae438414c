/*
 * Turns secrets into prefixed base64 text and back. The prefix alone decides how a value is
 * treated: protect leaves a prefixed value as it is, and unprotect returns one without it
 * unchanged. On failure protect hands back the clear text, which protect_for_storage turns into an
 * error.
 */
#include "core/secret.hpp"

#include "platform/data_protection.hpp"
#include "util/text.hpp"

namespace zandrel::secret {

// substr stops at the end of a shorter value, so "dpa" compares unequal and nothing throws.
bool is_protected(std::string_view value) { return value.substr(0, kPrefix.size()) == kPrefix; }

bool available() { return platform::data_protection()->available(); }

bool may_keep(std::string_view kept, std::string_view given_for, std::string_view goes_to) {
    return !kept.empty() && given_for == goes_to;
}

std::string protect(std::string_view text) {
    if (text.empty() || is_protected(text)) return std::string(text);
    try {
        auto dp = platform::data_protection();
        if (!dp->available()) return std::string(text);
        std::string candidate = std::string(kPrefix) + util::base64_encode(dp->protect(text));
        // A mismatch here, or a throw from unprotect, ends in the plain text below.
        if (unprotect(candidate) == text) return candidate;
    } catch (const std::exception&) {
        // Reported only by handing the text back: the caller stores it plain
        // and the next start tries again.
    }
    return std::string(text);
}

std::string protect_for_storage(std::string_view text) {
    if (text.empty()) return {};
    std::string stored = protect(text);
    if (!is_protected(stored)) throw SecretError(kCannotProtectMessage);
    return stored;
}

std::string unprotect(std::string_view value) {
    if (!is_protected(value)) return std::string(value);
    auto dp = platform::data_protection();
    // Stays outside the try: the handler below would replace this message with kOtherUserMessage.
    if (!dp->available()) throw SecretError(kNotAvailableMessage);
    try {
        std::string bytes;
        if (!util::base64_decode(value.substr(kPrefix.size()), bytes)) throw SecretError(kOtherUserMessage);
        std::string clear = dp->unprotect(bytes);
        if (!util::valid_utf8(clear)) throw SecretError(kOtherUserMessage);
        return clear;
    } catch (const std::exception&) {
        throw SecretError(kOtherUserMessage);
    }
}

}  // namespace zandrel::secret
