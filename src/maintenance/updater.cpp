// The update check (a cached answer of the maker's server) and the download,
// checks and start of the new set-up.
#include "maintenance/updater.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/machine.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/http_client.hpp"
#include "util/json_bounded.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"
#include "util/truthy.hpp"

#ifndef KIVO_UPDATE_PUBLIC_KEY
#define KIVO_UPDATE_PUBLIC_KEY ""
#endif

namespace zandrel::updater {

namespace fs = std::filesystem;

namespace {

// ---- module state -----------------------------------------------------------------------

struct Cache {
    // The util::now_seconds() reading taken when the answer was stored; check() compares its age
    // with kCheckEvery.
    double at = 0;
    // Empty until a request has succeeded. It holds the server's reply, not the finished result,
    // so check() works out "available" afresh against the running build each time.
    std::optional<Json> data;
};
// Guards `cache`, but is not held during the request itself, so two checks at the same moment may
// both ask the server.
std::mutex cache_mu;
Cache cache;

// Guards `current`, which the download thread writes while other threads read it.
std::mutex state_mu;
UpdateStatus current;
// Raised before the download thread starts and lowered as its last step, so wait_idle() cannot see
// zero while a run still has work to do.
std::atomic<int> downloads_running{0};

// Guards both overrides below; while one holds a value, it takes the place of what the program was
// built with.
std::mutex seam_mu;
std::optional<std::string> build_override;
std::optional<std::string> key_override;

std::string build_stamp() {
    std::lock_guard<std::mutex> g(seam_mu);
    return build_override ? *build_override : config::build();
}

// The value of one hex digit in either case, or -1 for any other character, which public_key()
// takes as a reason to give no key.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key the program was built with (64 hex digits), as 32 raw bytes; ""
// when the build carries none, and then no set-up ever verifies.
std::string public_key() {
    {
        std::lock_guard<std::mutex> g(seam_mu);
        // An override is raw bytes already, not hex, and goes out unchecked; signature_matches()
        // refuses it unless it is 32 bytes long.
        if (key_override) return *key_override;
    }
    std::string hex = KIVO_UPDATE_PUBLIC_KEY;
    if (hex.size() != 64) return {};
    std::string raw;
    for (size_t i = 0; i < 64; i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
        raw += static_cast<char>(hi * 16 + lo);
    }
    return raw;
}

// Changes only the fields that are given; nullopt leaves a field as it was. All of them change
// under one lock, so a reader does not see a new state beside an old error.
void set(std::optional<std::string> state, std::optional<int> pct, std::optional<std::string> error) {
    std::lock_guard<std::mutex> g(state_mu);
    if (state) current.state = *state;
    if (pct) current.pct = *pct;
    if (error) current.error = *error;
}

const util::http::Headers& agent() {
    static const util::http::Headers h = {{"User-Agent", "Kivo-AI-app"}};
    return h;
}

// A path in a form fit for comparing as text: lower case, backslashes only, no trailing backslash.
// "C:/Apps/Kivo/" becomes "c:\apps\kivo", while a drive root such as "c:\" keeps its backslash,
// because "c:" alone means something else on Windows.
std::string fold(const fs::path& p) {
    std::string s = util::ascii_lower(util::path_text(p));
    for (auto& c : s)
        if (c == '/') c = '\\';
    while (s.size() > 1 && s.back() == '\\' && !(s.size() == 3 && s[1] == ':')) s.pop_back();
    return s;
}

// ---- the download -----------------------------------------------------------------------

struct DownloadFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Shared by download() and check_complete(), so a cut transfer reads the same to the user
// whichever of them notices it.
const char* const kIncomplete = "the download is incomplete - please try again";

// The announced body size from the first Content-Length header, its name matched in any case. A
// missing or blank header gives 0, which the callers take as "unknown"; anything but digits ends
// the download.
std::uint64_t parse_length(const util::http::Headers& headers) {
    for (const auto& [k, v] : headers) {
        if (util::ascii_lower(k) != "content-length") continue;
        std::string t = util::trim(v);
        if (t.empty()) return 0;
        std::uint64_t n = 0;
        for (char c : t) {
            if (c < '0' || c > '9') throw DownloadFailure("the size the server gave is not a number: " + t);
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    }
    return 0;
}

// Streams `url` into a new private file at `path`; the bytes announced (0
// when unknown) and the bytes written.
std::pair<std::uint64_t, std::uint64_t> download(const std::string& url, const fs::path& path) {
    // Stays null until a good status arrives, so an error page from the server is not written to
    // disk as a set-up.
    std::unique_ptr<platform::PrivateFile> file;
    std::uint64_t total = 0, got = 0;
    util::http::Request req;
    req.url = url;
    req.headers = agent();
    req.connect_timeout = 60;
    req.timeout = 60;
    req.follow_redirects = true;
    // Must run before the first piece of the body: it creates the file the sink writes to and sets
    // the total the percentage needs.
    req.on_head = [&](long status, const util::http::Headers& headers) {
        if (status < 200 || status >= 300) throw DownloadFailure("the server answered " + std::to_string(status));
        total = parse_length(headers);
        file = std::make_unique<platform::PrivateFile>(path, true);
    };
    req.sink = [&](std::string_view piece) {
        file->write(piece);
        got += piece.size();
        // Whole percent, rounded down: 5 of 8 bytes gives 62. With no announced size the figure
        // stays where start() put it, at 0.
        if (total) set(std::nullopt, static_cast<int>(got * 100 / total), std::nullopt);
    };
    try {
        util::http::perform(req);
    } catch (const util::http::ShortReplyError&) {
        // The body ended before its announced size: the same verdict the
        // completeness test gives, not the transport's wording.
        throw DownloadFailure(kIncomplete);
    }
    if (!file) throw DownloadFailure("the server sent nothing");
    // Closed before returning, because the caller opens the same path again to check it and then
    // to run it.
    file->close();
    return {total, got};
}

// Two tests of a whole file: its last 8 bytes must equal kTrailer, and the bytes written must
// match the announced size if there was one. The trailer still catches a cut file when the size is
// unknown.
void check_complete(const fs::path& path, std::uint64_t total, std::uint64_t got) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(ENOENT, std::generic_category(), "cannot read " + util::path_text(path));
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // With fewer than 8 bytes the seek below would land before the start of the file.
    if (size < 8) throw std::system_error(EINVAL, std::generic_category(), "Invalid argument");
    // For a 100-byte file this reads bytes 92 to 99.
    in.seekg(size - 8);
    char tail[8] = {0};
    in.read(tail, 8);
    if (std::memcmp(tail, kTrailer, 8) != 0 || (total != 0 && got != total))
        throw DownloadFailure(kIncomplete);
}

std::string fetch_signature(const std::string& url) {
    util::http::Request req;
    req.url = url;
    req.headers = agent();
    req.connect_timeout = 60;
    req.timeout = 60;
    req.follow_redirects = true;
    // A signature is 64 raw bytes, or 88 characters as padded base64, so this limit leaves ample
    // room and keeps a wrong page from being read in at length.
    req.max_body = 4096;
    util::http::Response r = util::http::perform(req);
    // A signature that cannot be had counts the same as one that does not match: the set-up is not
    // started.
    if (r.status < 200 || r.status >= 300) throw DownloadFailure("the signature does not match");
    return r.body;
}

// The body of the download thread: fetch, test for completeness, verify, and only then start. A
// failed step puts its reason into the shared state and returns, so nothing unverified reaches
// start_detached().
void run(const config::Config& cfg, const std::string& build) {
    std::string site = portal(cfg);
    fs::path path;
    fs::path folder;
    try {
        folder = platform::user_temp_folder();
        path = folder / kSetupName;
        auto [total, got] = download(site + "/setup", path);
        check_complete(path, total, got);
        std::string signature = fetch_signature(site + "/setup.sig");
        if (!signature_matches(path, build, signature, public_key()))
            throw DownloadFailure("the signature does not match");
    } catch (const std::system_error& e) {
        set("error", std::nullopt, "Update could not be downloaded: " + e.code().message());
        // The state is now "error", no longer "downloading", so a later start() may try again.
        return;
    } catch (const std::exception& e) {
        set("error", std::nullopt, std::string("Update could not be downloaded: ") + e.what());
        return;
    }
    set("installing", 100, std::nullopt);
    // After a successful launch the state stays "installing", and a further start() then reports
    // that instead of downloading a second time.
    try {
        platform::start_detached(path, {"--update"}, platform::DetachedStart{folder, true});
    } catch (const std::system_error& e) {
        set("error", std::nullopt, "Update could not be started: " + e.code().message());
    }
}

}  // namespace

// ---- check ------------------------------------------------------------------------------

std::string portal_of(const std::string& url) {
    std::string u = util::trim(url);
    size_t colon = u.find("://");
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = util::ascii_lower(u.substr(0, colon));
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {};
    size_t start = colon + 3;
    size_t end = u.find_first_of("/?#", start);
    std::string netloc = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (netloc.empty()) return {};
    return scheme + "://" + netloc;
}

// Updates come from the host of the configured AI proxy; the path of that setting is dropped.
std::string portal(const config::Config& cfg) { return portal_of(cfg.ai_proxy_url.get()); }

// True only for a compiled program running from the install folder. The comparison is of
// normalised text, so a link to that folder does not count as the folder itself.
bool can_install() {
    if (!config::compiled()) return false;
    fs::path here = fs::absolute(config::base_dir()).lexically_normal();
    return fold(here) == fold(platform::install_folder().lexically_normal());
}

Json check(const config::Config& cfg, bool force) {
    std::string site = portal(cfg);
    std::string build = build_stamp();
    Json base = Json::object();
    base["ok"] = true;
    base["available"] = false;
    base["current"] = build;
    base["version"] = config::kVersion;
    base["can_install"] = can_install();
    // Without a server or a build stamp there is nothing to compare: the answer is ok with no
    // update, and no request is made.
    if (site.empty() || build.empty()) return base;

    std::optional<Json> reply;
    {
        std::lock_guard<std::mutex> g(cache_mu);
        // `force` only skips reading the cache; the fresh answer is still stored below for later
        // checks.
        if (!force && cache.data && util::now_seconds() - cache.at < kCheckEvery) reply = cache.data;
    }
    if (!reply) {
        try {
            util::http::Request req;
            req.url = site + "/api/version";
            req.headers = agent();
            req.connect_timeout = 15;
            req.timeout = 15;
            req.total_timeout = 15;
            req.follow_redirects = true;
            req.max_body = 1u << 20;
            util::http::Response r = util::http::perform(req);
            // Thrown to reach the catch below, so an error status is handled like an unreachable
            // server.
            if (r.status >= 400) throw std::runtime_error("HTTP " + std::to_string(r.status));
            reply = util::parse_json(r.body);
        } catch (const std::exception&) {
            // Unreachable, refused or not JSON: said by ok false; the stored
            // answer stays for the next unforced check.
            base["ok"] = false;
            return base;
        }
        std::lock_guard<std::mutex> g(cache_mu);
        // Stored before its content is looked at, so a reply that parses but offers nothing is
        // also reused until it is too old.
        cache.at = util::now_seconds();
        cache.data = reply;
    }
    // A reply that is no object carries no update information.
    if (!reply->is_object() || !util::truthy(reply->value("ok", Json(nullptr)))) return base;
    std::string latest = util::member_json_text(*reply, "build");
    base["available"] = is_newer_build(latest, build);
    // The server's value in its own JSON type, or null when absent; start() turns it back into
    // text for the signature check.
    base["latest"] = reply->contains("build") ? (*reply)["build"] : Json(nullptr);
    base["date"] = util::member_json_text(*reply, "date");
    base["notes"] = util::member_json_text(*reply, "notes");
    base["download"] = site + "/download";
    return base;
}

// ---- start and status -------------------------------------------------------------------

UpdateStatus status() {
    std::lock_guard<std::mutex> g(state_mu);
    return current;
}

Json status_json() {
    // One copy taken under the lock, so the state, percentage and error belong to the same moment.
    UpdateStatus s = status();
    return Json{{"ok", true}, {"state", s.state}, {"pct", s.pct}, {"error", s.error}};
}

// Returns at once with the state as it stands; the work goes on in a detached thread, and progress
// is read through status().
Json start(const config::Config& cfg) {
    if (!can_install())
        return Json{{"ok", false},
                    {"error", "This copy of Kivo AI is not in " + util::path_text(platform::install_folder()) +
                                  " - download the new setup from the website."}};
    Json c = check(cfg);
    if (!c.value("available", false)) return Json{{"ok", false}, {"error", "You already have the newest Kivo AI."}};
    {
        // The test and the change to "downloading" share one hold of the lock, so of two
        // simultaneous calls only one starts a thread. The other gets ok and the progress of the
        // running one.
        std::lock_guard<std::mutex> g(state_mu);
        if (current.state == "downloading" || current.state == "installing")
            return Json{{"ok", true}, {"state", current.state}, {"pct", current.pct}, {"error", current.error}};
        current = UpdateStatus{"downloading", 0, ""};
    }
    // The set-up must be signed for the build that was found newer.
    std::string offered = util::member_json_text(c, "latest");
    ++downloads_running;
    // `cfg` is held by reference and must outlive the detached thread; `offered` is copied.
    std::thread([&cfg, offered] {
        // An exception that left the thread function would end the whole program, so what run()
        // lets through becomes an error state here.
        try {
            run(cfg, offered);
        } catch (const std::exception& e) {
            set("error", std::nullopt, std::string("Update could not be downloaded: ") + e.what());
        }
        --downloads_running;
    }).detach();
    return status_json();
}

namespace {

// The dotted whole numbers of a build, or nullopt when it is not dotted
// digits. Leading zeros are dropped so that parts compare by length first.
std::optional<std::vector<std::string>> build_parts(std::string_view build) {
    std::vector<std::string> parts;
    for (std::string_view part : util::split(build, ".")) {
        // An empty part, as in "1..2", makes the whole build unreadable.
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;
        size_t first = part.find_first_not_of('0');
        // "007" becomes "7", and "0" becomes an empty string.
        parts.emplace_back(first == std::string_view::npos ? std::string_view() : part.substr(first));
    }
    return parts;
}

}  // namespace

// Compares part by part from the left, as text, so a part of any length cannot overflow. "1.10" is
// newer than "1.9" because "10" is longer than "9". If either side is not dotted digits, the
// answer is false.
bool is_newer_build(std::string_view offered, std::string_view current) {
    auto a = build_parts(offered), b = build_parts(current);
    if (!a || !b) return false;
    for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        // A missing part is an empty string, just as zero is, so "2" and "2.0" are equal.
        std::string x = i < a->size() ? (*a)[i] : "", y = i < b->size() ? (*b)[i] : "";
        if (x.size() != y.size()) return x.size() > y.size();
        // The lengths are equal here, so text order is number order: "18" comes after "17".
        if (x != y) return x > y;
    }
    return false;
}

bool signature_matches(const fs::path& file, std::string_view build, std::string_view signature,
                       std::string_view key) {
    std::string sig(signature);
    // Exactly 64 bytes is taken as the raw signature; any other length must be base64 that decodes
    // to 64 bytes.
    if (sig.size() != 64) {
        std::string decoded;
        if (!util::base64_decode(util::trim(sig), decoded)) return false;
        sig = decoded;
    }
    if (sig.size() != 64 || key.size() != 32) return false;

    // The owning pointers free the OpenSSL objects on every early return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) != 1) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string buf(65536, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and ends the loop, yet its bytes still count, so
        // the hash goes by gcount() and not by the stream's state.
        if (in.gcount() > 0 && EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1) return false;
    }
    unsigned char digest[64];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1 || len != 64) return false;

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), 32),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> vctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL expects a null type here
    // and the message in a single call.
    if (!vctx || EVP_DigestVerifyInit(vctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // The signed message is the build name and the file's raw SHA-512, so a genuine signature for
    // another build fails. The length of 64 is given because the digest may contain zero bytes.
    std::string statement = "Kivo-AI setup " + std::string(build) + "\n" + std::string(reinterpret_cast<char*>(digest), 64);
    return EVP_DigestVerify(vctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), 64,
                            reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
}

// nullopt brings back the stamp of the real build.
void set_build_stamp(std::optional<std::string> stamp) {
    std::lock_guard<std::mutex> g(seam_mu);
    build_override = std::move(stamp);
}

// Takes the 32 raw bytes, not hex digits; nullopt brings back the built-in key.
void set_public_key(std::optional<std::string> raw_key) {
    std::lock_guard<std::mutex> g(seam_mu);
    key_override = std::move(raw_key);
}

// Forgets the cached answer and the update state, but leaves the overrides alone and stops no
// running download, which could still write its state afterwards. Calling wait_idle() first avoids
// that.
void reset() {
    {
        std::lock_guard<std::mutex> g(cache_mu);
        cache = Cache{};
    }
    std::lock_guard<std::mutex> g(state_mu);
    current = UpdateStatus{};
}

// Polls every 10 ms until no download thread is counted; false when the time runs out first. With
// 0 seconds it still gives true if nothing is running.
bool wait_idle(double seconds) {
    // The steady clock keeps the wait right when the system time is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (downloads_running.load() > 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace zandrel::updater
