#pragma once
// The self-update: asks the maker's update server (at the scheme and network
// location of proxy_url of [ai]) for its newest build, downloads the new
// set-up in 64 KiB pieces into the user's own temporary folder, checks that
// it is complete (the trailer "KIVOZIP1", the announced size) and that its
// detached Ed25519 signature ("/setup.sig") verifies against the public key
// fixed when the program is built, and only then starts that same file,
// detached, with "--update".
//
// Who may call: the web routes (check, start, status).
//
// Threads: `check` and `start` run on connection threads; an accepted start
// downloads on one background thread. The server answer cache and the update
// state each have a lock, held only to copy or replace them.
//
// Errors: nothing is thrown to the routes; every outcome is in the records.
//
// Signature: 64 bytes (raw, or their base64 text) of an Ed25519 signature
// over the signed statement: the text "Kivo-AI setup " + the build + "\n",
// followed by the 64-byte SHA-512 digest of the whole set-up file (so the
// file is verified as a stream, never held whole). The build is the one the
// server's version answer offered: a set-up signed for an older build cannot
// be offered as a newer one.
//
// Builds compare as numbers, part by part (YYYYMMDD.HHMM: "20261216.0100"
// is after "20261216.0059", "9" before both); a build that is not dotted
// digits is never newer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "util/json.hpp"

namespace zandrel::updater {

inline constexpr double kCheckEvery = 3600;
inline constexpr const char* kSetupName = "Kivo_AI_Setup_update.exe";
inline constexpr const char* kTrailer = "KIVOZIP1";

// Scheme "://" network location of proxy_url, "" when none can be formed.
std::string portal(const config::Config& cfg);
std::string portal_of(const std::string& url);
// Whether this copy may update itself: the built program running from the
// install folder (case and slash direction aside).
bool can_install();
// The UpdateCheck record (ok, available, current, version, can_install and,
// with a server answer, latest, date, notes, download).
Json check(const config::Config& cfg, bool force = false);

struct UpdateStatus {
    std::string state = "idle";  // idle, downloading, installing, error
    int pct = 0;
    std::string error;
};
UpdateStatus status();
Json status_json();  // {ok: true, state, pct, error}
// Starts a download when allowed (see above): {ok, error} or {ok, state, pct, error}.
Json start(const config::Config& cfg);

// Whether `offered` is a later build than `current`: both dotted digits,
// compared part by part as whole numbers (a missing part counts as 0).
bool is_newer_build(std::string_view offered, std::string_view current);

// Whether `signature` (64 raw bytes or base64 of them) signs the statement
// for `build` and the file at `file` (see above) under the Ed25519
// `public_key` (32 raw bytes).
bool signature_matches(const std::filesystem::path& file, std::string_view build, std::string_view signature,
                       std::string_view public_key);

// ---- seams for tests --------------------------------------------------------------------
// The build stamp used in place of the program's own (nullopt: the program's).
void set_build_stamp(std::optional<std::string> stamp);
// The public key used in place of the built-in one (nullopt: built-in).
void set_public_key(std::optional<std::string> raw_key);
// The state of a fresh start: no cached answer, "idle".
void reset();
// Waits until no download thread runs (tests), at most `seconds`.
bool wait_idle(double seconds);

}  // namespace zandrel::updater
