/*
 * Serves one machine and license pair from memory, making or reading it when the cache is empty.
 * In that case installation_identity runs load_or_make under the mutex: it reads the JSON file,
 * fills in whichever field is absent or unusable, and writes both back if either was made.
 * forget_installation_identity empties the cache under the same mutex, so the next call goes
 * through the file again.
 */
#include "mobile/identity.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <optional>

#include "core/config.hpp"
#include "core/secret.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::mobile {

namespace fs = std::filesystem;

namespace {

std::mutex mu;
std::optional<agent::RelayIdentity> cached;

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    // RAND_bytes returns 1 only on success. Any other result must throw, or the zero-filled buffer
    // would become the credential.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes for the installation credential");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // High half first, so byte 0x3f becomes "3f" and 32 bytes give 64 characters. The unsigned
        // type keeps both indexes within 0 to 15.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

agent::RelayIdentity load_or_make() {
    agent::RelayIdentity id;
    fs::path file = identity_file();
    std::optional<Json> stored = util::read_json_state(file);
    bool dirty = false;
    if (stored && stored->is_object()) {
        if ((*stored)["machine"].is_string()) id.machine = (*stored)["machine"].get<std::string>();
        if ((*stored)["license"].is_string()) {
            std::string v = (*stored)["license"].get<std::string>();
            // Only a protected value is taken: a credential found in the
            // clear is replaced, so none stays readable on disk.
            if (secret::is_protected(v)) {
                try {
                    id.license = secret::unprotect(v);
                } catch (const std::exception&) {
                    // Left empty, the license is made anew below, while the machine id read from
                    // the file is kept.
                    id.license.clear();
                }
            }
        }
    }
    if (id.machine.empty()) {
        id.machine = util::uuid4_hex();
        dirty = true;
    }
    if (id.license.empty()) {
        id.license = random_hex(32);
        dirty = true;
    }
    if (dirty) {
        std::string prot = secret::protect(id.license);
        // If protection did not take effect nothing is written at all, so a newly made machine id
        // also lasts only as long as the cache.
        if (secret::is_protected(prot)) {
            Json out = Json::object();
            out["machine"] = id.machine;
            out["license"] = prot;
            try {
                util::write_atomic(file, util::dump(out, util::kIndent1), 0600);
            } catch (const std::exception&) {
                // Not kept: the next run makes another one.
            }
        }
    }
    return id;
}

}  // namespace

fs::path identity_file() { return config::data_dir() / "relay_identity.json"; }

agent::RelayIdentity installation_identity() {
    // Held across the file work too, so two first callers cannot make two different credentials.
    // If load_or_make throws, the cache stays empty and the next call tries again.
    std::lock_guard lk(mu);
    if (!cached) cached = load_or_make();
    return *cached;
}

void forget_installation_identity() {
    std::lock_guard lk(mu);
    cached.reset();
}

}  // namespace zandrel::mobile
