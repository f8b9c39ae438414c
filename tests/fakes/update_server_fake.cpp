/*
 * Plays an update server on loopback HTTP: it offers a version, a set-up file and a signature over
 * that file, and can spoil the download in several ways. Each instance makes its own Ed25519 key,
 * whose public half public_key hands out for checking signatures. The setters and answer share the
 * reply state under mu_, so each request is answered from one consistent state. Unless a signature
 * has been set by hand, it is computed at request time from the current file and the build named
 * in the version reply.
 */
#include "fakes/update_server_fake.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace zandrel::testing {

// Owns the key. EVP_PKEY_free accepts null, so destruction also works when no key was made.
struct UpdateServerFake::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

UpdateServerFake::UpdateServerFake()
    : key_(std::make_unique<Key>()), http_([this](const LoopbackHttp::Request& r) { return answer(r); }, true) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("update fake: cannot make a key");
    }
    EVP_PKEY_CTX_free(ctx);
}

// Defined here because the unique_ptr can delete a Key only where that type is complete.
UpdateServerFake::~UpdateServerFake() = default;

void UpdateServerFake::set_version(const Json& reply, int status) {
    std::lock_guard<std::mutex> g(mu_);
    version_body_ = reply.dump();
    version_status_ = status;
}

void UpdateServerFake::set_setup(std::string bytes, Setup mode) {
    std::lock_guard<std::mutex> g(mu_);
    setup_ = std::move(bytes);
    mode_ = mode;
    // New bytes drop any signature set by hand, so set_signature has to come after set_setup to
    // have an effect.
    signature_.reset();
}

void UpdateServerFake::set_mode(Setup mode) {
    std::lock_guard<std::mutex> g(mu_);
    mode_ = mode;
}

void UpdateServerFake::set_signature(std::string bytes) {
    std::lock_guard<std::mutex> g(mu_);
    signature_ = std::move(bytes);
}

void UpdateServerFake::set_pace(size_t chunk, int pause_ms) {
    std::lock_guard<std::mutex> g(mu_);
    chunk_ = chunk;
    pause_ms_ = pause_ms;
}

std::string UpdateServerFake::public_key() const {
    // A raw Ed25519 public key is 32 bytes long.
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &len) != 1) throw std::runtime_error("update fake: no key");
    return std::string(reinterpret_cast<char*>(raw), len);
}

// Signs a prefix, the build, a newline and the 64 raw bytes of the file's SHA-512, so the
// signature holds only for this file under this build. It takes no lock, which lets answer call it
// with mu_ held.
std::string UpdateServerFake::sign(std::string_view bytes, std::string_view build) const {
    unsigned char digest[64];
    unsigned int dlen = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &dlen, EVP_sha512(), nullptr);
    std::string statement = "Kivo-AI setup " + std::string(build) + "\n" + std::string(reinterpret_cast<char*>(digest), dlen);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t slen = sizeof sig;
    // Ed25519 takes no separate digest type, hence the null, and signs the message in a single
    // call.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, sig, &slen, reinterpret_cast<const unsigned char*>(statement.data()),
                             statement.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("update fake: cannot sign");
    return std::string(reinterpret_cast<char*>(sig), slen);
}

size_t UpdateServerFake::count(const std::string& path) const {
    size_t n = 0;
    // Compares the whole request target, so a request with a query string is not counted under the
    // bare path.
    for (const auto& r : http_.requests())
        if (r.target == path) ++n;
    return n;
}

LoopbackHttp::Reply UpdateServerFake::answer(const LoopbackHttp::Request& r) {
    std::lock_guard<std::mutex> g(mu_);
    using Reply = LoopbackHttp::Reply;
    auto paced = [&](Reply reply) {
        reply.chunk = chunk_;
        reply.pause_ms = pause_ms_;
        return reply;
    };
    if (r.target == "/api/version") return Reply::answer(version_status_, version_body_, "application/json");
    if (r.target == "/setup.sig") {
        if (signature_) return Reply::ok(*signature_, "application/octet-stream");
        // Parsing does not throw here: a malformed version body gives a value that is not an
        // object, and the build is then empty.
        Json offered = Json::parse(version_body_, nullptr, false);
        std::string build = offered.is_object() && offered.contains("build") && offered["build"].is_string()
                                ? offered["build"].get<std::string>()
                                : "";
        return Reply::ok(sign(setup_, build), "application/octet-stream");
    }
    if (r.target == "/setup-file") return paced(Reply::ok(setup_, "application/octet-stream"));
    if (r.target != "/setup") return Reply::status(404, "not found");
    switch (mode_) {
        case Setup::kGood:
            return paced(Reply::ok(setup_, "application/octet-stream"));
        case Setup::kShort: {
            Reply reply;
            // Announces 4096 bytes more than it sends and then closes, so a file of 1000 bytes is
            // declared as 5096 and the download ends early.
            reply.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(setup_.size() + 4096) + "\r\nConnection: close\r\n\r\n" + setup_;
            return paced(reply);
        }
        case Setup::kWrongTrailer: {
            std::string body = setup_;
            // Overwrites the last eight bytes and keeps the length, so only the content gives it
            // away. A shorter file goes out unchanged.
            if (body.size() >= 8) body.replace(body.size() - 8, 8, "KIVOZIP0");
            return paced(Reply::ok(body, "application/octet-stream"));
        }
        case Setup::kNoLength:
            return paced(Reply::until_close(setup_, "application/octet-stream"));
        case Setup::kNotFound:
            return Reply::status(404, "no set-up here");
        case Setup::kServerError:
            return Reply::status(500, "broken");
        case Setup::kRedirect:
            // The target serves the file whatever the mode, so following the redirect does not
            // lead back here.
            return Reply::status(302, "", {{"Location", "/setup-file"}});
    }
    return Reply::status(500);
}

}  // namespace zandrel::testing
