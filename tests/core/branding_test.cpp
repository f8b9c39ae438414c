#include <gtest/gtest.h>

#include "core/branding.hpp"
#include "core_fixture.hpp"

namespace zandrel::testing {
namespace {

struct BrandCase {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no config.ini
    std::string vendor;
    std::string contact;
};

TEST_F(CoreTest, BrandingFromTheFileWithFallbacks) {
    const std::vector<BrandCase> cases = {
        {"no file", std::nullopt, "Kivo AI support", "Kivo AI support"},
        {"retired name", "[branding]\nvendor_name = Kivo Digital Solutions\n", "Kivo AI support", "Kivo AI support"},
        {"retired name in other case", "[branding]\nvendor_name = kivo digital solutions\n", "kivo digital solutions",
         "kivo digital solutions"},
        {"trimmed", "[branding]\nvendor_name =   Acme  \n", "Acme", "Acme"},
        {"empty", "[branding]\nvendor_name =\n", "Kivo AI support", "Kivo AI support"},
        {"phone only", "[branding]\nphone = 98\n", "Kivo AI support", "Kivo AI support (98)"},
        {"email only", "[branding]\nemail = a@b\n", "Kivo AI support", "Kivo AI support (a@b)"},
        {"both", "[branding]\nvendor_name = V\nphone = 98\nemail = a@b\nwebsite = w\n", "V", "V (98 / a@b)"},
        {"other case section is the same section", "[Branding]\nvendor_name = V\n", "V", "V"},
        {"byte-order mark is read like Config", "\xEF\xBB\xBF[branding]\nvendor_name = V\n", "V", "V"},
        {"repeated key is read like Config", "[tally]\nport = 1\nport = 2\n[branding]\nvendor_name = V\n", "V", "V"},
        {"unreadable file: built-in values", "vendor_name = V\n[branding]\nphone = 98\n", "Kivo AI support",
         "Kivo AI support"},
        {"bad percent: built-in values", "[branding]\nvendor_name = 5%\nphone = 98\n", "Kivo AI support",
         "Kivo AI support"},
        {"double percent", "[branding]\nvendor_name = 100%% Co\n", "100% Co", "100% Co"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "config.ini");
        if (c.ini) dir.write("config.ini", *c.ini);
        branding::BrandingInfo b = branding::info();
        EXPECT_EQ(b.product, "Kivo AI");
        EXPECT_EQ(b.tagline, "Your AI assistant for Tally");
        EXPECT_EQ(b.vendor, c.vendor);
        EXPECT_EQ(branding::contact(), c.contact);
    }
}

TEST_F(CoreTest, BrandingDictionaryHasSevenKeysInOrder) {
    dir.write("config.ini", "[branding]\nwhatsapp = 91\n");
    EXPECT_EQ(util::dump(branding::info().to_json()),
              "{\"product\": \"Kivo AI\", \"tagline\": \"Your AI assistant for Tally\", \"vendor\": \"Kivo AI support\", "
              "\"phone\": \"\", \"email\": \"\", \"website\": \"\", \"whatsapp\": \"91\"}");
}

}  // namespace
}  // namespace zandrel::testing
