#pragma once
// The maker's update server as the updater meets it, on 127.0.0.1 and a free
// port: "/api/version" answers the reply the test sets, "/setup" serves the
// set-up bytes in the way the test picks (whole, cut short, without a length,
// an error status, a redirect), "/setup.sig" a detached Ed25519 signature
// made with the fake's own key for the set-up and the build that
// "/api/version" offers at that moment (or bytes the test sets). The signed
// statement is "Kivo-AI setup " + build + "\n" followed by the SHA-512 digest
// of the set-up. Any thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback_http.hpp"
#include "util/json.hpp"

namespace zandrel::testing {

class UpdateServerFake {
public:
    enum class Setup {
        kGood,             // 200 with its Content-Length
        kShort,            // Content-Length larger than the body, which still ends with the trailer
        kWrongTrailer,     // the right length, but the last 8 bytes are not "KIVOZIP1"
        kNoLength,         // no Content-Length, ended by closing the connection
        kNotFound,         // 404
        kServerError,      // 500
        kRedirect,         // 302 to "/setup-file", which serves it whole
    };

    UpdateServerFake();
    ~UpdateServerFake();
    UpdateServerFake(const UpdateServerFake&) = delete;
    UpdateServerFake& operator=(const UpdateServerFake&) = delete;

    std::string url() const { return http_.url(); }

    // The JSON reply of "/api/version"; `status` other than 200 answers that.
    void set_version(const Json& reply, int status = 200);
    // The set-up as served (the trailer is the test's to add); the signature
    // is made for these bytes and the offered build unless set_signature
    // replaces it.
    void set_setup(std::string bytes, Setup mode = Setup::kGood);
    void set_mode(Setup mode);
    void set_signature(std::string bytes);
    // Pieces and pauses of the "/setup" answer (so progress can be watched).
    void set_pace(size_t chunk, int pause_ms);

    // The fake's Ed25519 public key (32 raw bytes) and its signature (64 raw
    // bytes) of the statement for `build` and `bytes`.
    std::string public_key() const;
    std::string sign(std::string_view bytes, std::string_view build) const;

    // How many requests came for `path`.
    size_t count(const std::string& path) const;

private:
    LoopbackHttp::Reply answer(const LoopbackHttp::Request& r);

    struct Key;
    std::unique_ptr<Key> key_;
    mutable std::mutex mu_;
    std::string version_body_ = R"({"ok": false})";
    int version_status_ = 200;
    std::string setup_;
    Setup mode_ = Setup::kGood;
    std::optional<std::string> signature_;  // set by the test; none: signed when asked for
    size_t chunk_ = 0;
    int pause_ms_ = 0;
    LoopbackHttp http_;
};

// "KIVOZIP1", the set-up's last 8 bytes.
inline constexpr const char* kSetupTrailer = "KIVOZIP1";

}  // namespace zandrel::testing
