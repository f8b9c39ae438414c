/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a key held in a file. protect loads
 * the key, or makes it on first use, and returns nonce, cipher text and tag as one string;
 * unprotect takes that string apart and gives the text back only if the tag matches. The folder
 * comes from the constructor or from default_key_dir, and no key is kept in memory between calls.
 * Failures leave through fail as a system_error carrying an errno value.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/posix/file_key_protection.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

namespace {

// AES-256 takes a 32-byte key; 12 bytes is GCM's usual nonce length and 16 its full tag. Stored
// values depend on these lengths, so changing one makes existing values unreadable.
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr const char* kKeyFile = "secret.key";

// The error every failure of one direction reports; the code says where.
[[noreturn]] void fail(const char* fn, int code) {
    throw std::system_error(code, std::generic_category(), std::string(fn) + " failed (" + std::to_string(code) + ")");
}

// A read may return fewer bytes than asked, so it goes on from `off`; an end of file before n
// bytes is a failure.
bool read_exact(int fd, unsigned char* buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::read(fd, buf + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

bool write_exact(int fd, const unsigned char* buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::write(fd, buf + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

// Reads the key; false when there is none (or it is not a 32-byte file).
bool load_key(const fs::path& file, unsigned char* key) {
    // O_NOFOLLOW refuses a symbolic link in the key file's place.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    // The checks use the open descriptor, so they concern the very file that is read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen) &&
              read_exact(fd, key, kKeyLen);
    ::close(fd);
    return ok;
}

// Makes the key file, or reads the one another process made first: the new
// key is written whole to a private name and linked into place, so nobody
// ever reads a half-written key.
void create_key(const fs::path& dir, unsigned char* key, const char* fn) {
    // A folder that already exists is no error here.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail(fn, ec.value());
    ::chmod(dir.c_str(), 0700);
    fs::path file = dir / kKeyFile;
    // The process id keeps two processes from writing the same temporary file.
    fs::path tmp = dir / (std::string(kKeyFile) + "." + std::to_string(::getpid()) + ".tmp");
    // The key goes straight into the caller's buffer, which is ready to use once the link
    // succeeds.
    if (RAND_bytes(key, static_cast<int>(kKeyLen)) != 1) fail(fn, EIO);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(fn, errno);
    // Flushed before the link, so the final name never stands for bytes not yet handed to the
    // disk.
    bool ok = write_exact(fd, key, kKeyLen) && ::fsync(fd) == 0;
    // Saved at once, since close and unlink may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(tmp.c_str());
        // A write that returns 0 sets no errno, so EIO stands in for it.
        fail(fn, err ? err : EIO);
    }
    // link fails when the name exists, where rename would replace another process's key and make
    // the values stored under it unreadable.
    int rc = ::link(tmp.c_str(), file.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        // The other process won: its key overwrites ours in the buffer, so both encrypt under the
        // same one.
        if (err == EEXIST && load_key(file, key)) return;
        fail(fn, err);
    }
}

// The context may be null when allocation fails; users test it first, and the free accepts null.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

class FileKeyProtection : public DataProtection {
public:
    explicit FileKeyProtection(std::optional<fs::path> dir) : dir_(std::move(dir)) {}

    bool available() const override { return key_dir().has_value(); }

    std::string protect(std::string_view data) override {
        const char* fn = "CryptProtectData";
        auto dir = key_dir();
        if (!dir) fail(fn, ENOENT);
        unsigned char key[kKeyLen];
        if (!load_key(*dir / kKeyFile, key)) create_key(*dir, key, fn);
        unsigned char nonce[kNonceLen];
        // A new nonce for each call, because GCM loses its protection when one repeats under the
        // same key. Equal inputs therefore give different outputs.
        if (RAND_bytes(nonce, kNonceLen) != 1) fail(fn, EIO);
        // GCM does not pad: 5 bytes of data give 12 + 5 + 16 = 33.
        std::string out(kNonceLen + data.size() + kTagLen, '\0');
        auto* o = reinterpret_cast<unsigned char*>(out.data());
        std::copy(nonce, nonce + kNonceLen, o);
        CipherCtx c;
        int len = 0;
        // The order is fixed: cipher, nonce length, then key and nonce. The entropy goes in with a
        // null output, which makes it authenticated but not encrypted, and must precede the data.
        // The tag exists only after the final step.
        bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, nonce) == 1 &&
                  EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kSecretEntropy.data()),
                                    static_cast<int>(kSecretEntropy.size())) == 1 &&
                  EVP_EncryptUpdate(c.ctx, o + kNonceLen, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size())) == 1 &&
                  EVP_EncryptFinal_ex(c.ctx, o + kNonceLen + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + data.size()) == 1;
        OPENSSL_cleanse(key, kKeyLen);
        if (!ok) fail(fn, EIO);
        return out;
    }

    std::string unprotect(std::string_view data) override {
        const char* fn = "CryptUnprotectData";
        auto dir = key_dir();
        if (!dir) fail(fn, ENOENT);
        // An empty secret still takes 12 + 16 = 28 bytes; anything shorter cannot be split.
        if (data.size() < kNonceLen + kTagLen) fail(fn, EINVAL);
        unsigned char key[kKeyLen];
        // A new key could not open an old value, so a missing one is an error here.
        if (!load_key(*dir / kKeyFile, key)) fail(fn, ENOENT);
        auto* in = reinterpret_cast<const unsigned char*>(data.data());
        // From 33 bytes, 33 - 12 - 16 leaves 5 of cipher text.
        size_t n = data.size() - kNonceLen - kTagLen;
        std::string out(n, '\0');
        unsigned char tag[kTagLen];
        std::copy(in + kNonceLen + n, in + data.size(), tag);
        CipherCtx c;
        int len = 0;
        // Mirrors protect, with the tag set before the final step, which is where it is compared.
        // Until that succeeds the bytes in `out` are unverified.
        bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, in) == 1 &&
                  EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kSecretEntropy.data()),
                                    static_cast<int>(kSecretEntropy.size())) == 1 &&
                  EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonceLen,
                                    static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
                  EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
        OPENSSL_cleanse(key, kKeyLen);
        if (!ok) {
            // Unverified text is wiped and never reaches the caller.
            OPENSSL_cleanse(out.data(), out.size());
            fail(fn, EBADMSG);
        }
        return out;
    }

private:
    std::optional<fs::path> dir_;
    std::optional<fs::path> key_dir() const { return dir_ ? dir_ : default_key_dir(); }
};

}  // namespace

std::optional<fs::path> default_key_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is passed over, so the folder never depends on the current
    // directory.
    if (xdg && *xdg == '/') return fs::path(xdg) / "kivo-ai";
    const char* home = std::getenv("HOME");
    std::string h = home && *home == '/' ? home : "";
    if (h.empty()) {
        passwd pw {};
        passwd* found = nullptr;
        std::vector<char> buf(16384);
        // getpwuid_r returns 0 even when the user has no entry, so `found` must be tested too. The
        // strings in `pw` lie in `buf` and are copied into `h` while it lives.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
            pw.pw_dir[0] == '/')
            h = pw.pw_dir;
    }
    if (h.empty()) return std::nullopt;
    return fs::path(h) / ".config" / "kivo-ai";
}

std::shared_ptr<DataProtection> make_file_key_protection(std::optional<fs::path> key_dir) {
    return std::make_shared<FileKeyProtection>(std::move(key_dir));
}

std::shared_ptr<DataProtection> system_data_protection() { return make_file_key_protection(); }

}  // namespace zandrel::platform
#endif
