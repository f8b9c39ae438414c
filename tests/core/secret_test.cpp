#include <gtest/gtest.h>

#include <atomic>

#include "core/secret.hpp"
#include "core_fixture.hpp"
#include "util/text.hpp"

namespace zandrel::testing {
namespace {

// A system where the calls can be counted, made to fail or to read back wrong.
class FakeProtection : public platform::DataProtection {
public:
    bool is_available = true;
    bool fail = false;
    bool garble = false;
    int calls = 0;
    bool available() const override { return is_available; }
    std::string protect(std::string_view d) override {
        ++calls;
        if (fail) throw std::system_error(5, std::generic_category(), "CryptProtectData failed (5)");
        return 'P' + std::string(d);
    }
    std::string unprotect(std::string_view d) override {
        ++calls;
        if (d.empty() || d[0] != 'P') throw std::system_error(13, std::generic_category(), "CryptUnprotectData failed (13)");
        return std::string(d.substr(1)) + (garble ? "x" : "");
    }
};

TEST_F(CoreTest, ProtectionRoundTrip) {
    const std::vector<std::string> texts = {"p", "pass word", "\xe0\xa4\xaa\xe0\xa4\xbe\xe0\xa4\xb8 \xf0\x9f\x94\x91",
                                            std::string(300, 'z')};
    for (const auto& t : texts) {
        std::string p = secret::protect(t);
        EXPECT_TRUE(secret::is_protected(p));
        EXPECT_EQ(p.find_first_of("\r\n "), std::string::npos);
        EXPECT_EQ(secret::unprotect(p), t);
        EXPECT_NE(secret::protect(t), p);  // a fresh nonce each time
    }
}

TEST_F(CoreTest, ProtectHandsTextBackWhenItCannotProtect) {
    auto fake = std::make_shared<FakeProtection>();
    platform::set_data_protection(fake);
    EXPECT_EQ(secret::protect(""), "");
    EXPECT_EQ(secret::protect("dpapi:not really"), "dpapi:not really");
    EXPECT_EQ(fake->calls, 0);
    fake->fail = true;
    EXPECT_EQ(secret::protect("pw"), "pw");
    fake->fail = false;
    fake->garble = true;  // the read-back differs
    EXPECT_EQ(secret::protect("pw"), "pw");
    fake->garble = false;
    fake->is_available = false;
    EXPECT_EQ(secret::protect("pw"), "pw");
}

TEST_F(CoreTest, UnprotectFailures) {
    std::string p = secret::protect("pw");
    struct Case {
        const char* name;
        std::string value;
        std::shared_ptr<platform::DataProtection> system;
        const char* message;
    };
    auto off = std::make_shared<FakeProtection>();
    off->is_available = false;
    auto other = platform::make_file_key_protection(dir.path() / "another-user");
    auto mine = platform::make_file_key_protection(dir.path() / "keys");
    const std::vector<Case> cases = {
        {"no data protection here", p, off, secret::kNotAvailableMessage},
        {"another user's key", p, other, secret::kOtherUserMessage},
        {"prefix alone", "dpapi:", mine, secret::kOtherUserMessage},
        {"bad padding", "dpapi:abc", mine, secret::kOtherUserMessage},
        {"tampered", p.substr(0, p.size() - 4) + "AAAA", mine, secret::kOtherUserMessage},
        {"not protected by us", "dpapi:not really", mine, secret::kOtherUserMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::set_data_protection(c.system);
        try {
            secret::unprotect(c.value);
            ADD_FAILURE() << "no error";
        } catch (const secret::SecretError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(CoreTest, UnprotectOfNotUtf8Fails) {
    auto fake = std::make_shared<FakeProtection>();
    platform::set_data_protection(fake);
    std::string value = "dpapi:" + util::base64_encode("P\xff");
    EXPECT_THROW(secret::unprotect(value), secret::SecretError);
}

TEST_F(CoreTest, PlainValuesPassUnchanged) {
    for (std::string v : {"", "plain", "DPAPI:abc", " dpapi:abc"}) {
        EXPECT_EQ(secret::unprotect(v), v);
        EXPECT_FALSE(secret::is_protected(v));
    }
    EXPECT_TRUE(secret::is_protected("dpapi:"));
    EXPECT_TRUE(secret::available());
}

}  // namespace
}  // namespace zandrel::testing
