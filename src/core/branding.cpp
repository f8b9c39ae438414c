#include "core/branding.hpp"

#include "core/config.hpp"
#include "core/ini.hpp"
#include "util/text.hpp"

namespace zandrel::branding {

namespace {
// Retired vendor names: a configured one counts as not configured.
const char* const kOldNames[] = {"Kivo Digital Solutions"};
}  // namespace

Json BrandingInfo::to_json() const {
    Json j = Json::object();
    j["product"] = product;
    j["tagline"] = tagline;
    j["vendor"] = vendor;
    j["phone"] = phone;
    j["email"] = email;
    j["website"] = website;
    j["whatsapp"] = whatsapp;
    return j;
}

BrandingInfo info(const std::filesystem::path& config_path) {
    BrandingInfo b;
    std::filesystem::path p = config_path.empty() ? config::base_dir() / "config.ini" : config_path;
    try {
        // The status page must always get an answer: a file the settings
        // load accepts is accepted here too, and one it would not gives the
        // built-in identity rather than an error.
        config::IniFile ini = config::IniFile::read(p);
        auto val = [&](const char* key) { return config::read_text(ini, "branding", key); };
        std::string vendor = val("vendor_name");
        for (const char* old : kOldNames)
            if (vendor == old) vendor.clear();
        BrandingInfo read;
        if (!vendor.empty()) read.vendor = vendor;
        read.phone = val("phone");
        read.email = val("email");
        read.website = val("website");
        read.whatsapp = val("whatsapp");
        b = std::move(read);
    } catch (const std::exception&) {
        // Dropped on purpose: the built-in identity stands, as said above.
    }
    return b;
}

std::string contact(const std::filesystem::path& config_path) {
    BrandingInfo b = info(config_path);
    std::vector<std::string> parts;
    if (!b.phone.empty()) parts.push_back(b.phone);
    if (!b.email.empty()) parts.push_back(b.email);
    std::string join = util::join(parts, " / ");
    return join.empty() ? b.vendor : b.vendor + " (" + join + ")";
}

}  // namespace zandrel::branding
