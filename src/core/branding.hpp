#pragma once
// Product and support identity. The product name and tagline are fixed; the
// support contact comes from the hand-edited section [branding] of
// config.ini, read afresh on every call so an edit shows without a restart.
#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace zandrel::branding {

inline constexpr const char* kProduct = "Kivo AI";
inline constexpr const char* kTagline = "Your AI assistant for Tally";
inline constexpr const char* kVendor = "Kivo AI support";

struct BrandingInfo {
    std::string product = kProduct;
    std::string tagline = kTagline;
    std::string vendor = kVendor;
    std::string phone, email, website, whatsapp;
    // The seven keys in order: product, tagline, vendor, phone, email,
    // website, whatsapp.
    Json to_json() const;
};

// Reads [branding] of config.ini (BASE_DIR/config.ini when `config_path` is
// empty) with the same tolerance as Config; a missing file or any parse
// error gives the built-in values. Never throws for the file's content.
BrandingInfo info(const std::filesystem::path& config_path = {});
// "vendor (phone / email)", "vendor (phone)", "vendor (email)" or "vendor".
std::string contact(const std::filesystem::path& config_path = {});

}  // namespace zandrel::branding
