#pragma once
// The installation's identity towards the maker's relay server: a stable
// identifier of this PC and a per-installation credential. Both relay paths
// (the phone companion's relay calls and the assistant's relay endpoint) send
// the same pair, from here.
//
// Kept in "relay_identity.json" in the data folder: `machine` in the clear (an
// identifier, not a secret) and `license` protected with the system's data
// protection ("dpapi:" form, core/secret.hpp). Made on first use: the machine
// id a random UUID, the credential 32 random bytes as hexadecimal. Nothing is
// compiled in, and neither value is ever logged or shown.
//
// When the stored credential cannot be read back (saved by another user or
// PC) or protection is not available here, a fresh one is made; without
// protection it lives in memory only, for this run, and is never written in
// the clear.
//
// Threads: any thread; the first use is serialised by the unit's lock.
#include <filesystem>

#include "assistant/agent/agent.hpp"

namespace zandrel::mobile {

// The identity of this installation (read or made once per process, then
// kept in memory).
agent::RelayIdentity installation_identity();

// Tests: forget the identity kept in memory, so the next call reads the file
// of the current data folder again.
void forget_installation_identity();

// The file in the data folder.
std::filesystem::path identity_file();

}  // namespace zandrel::mobile
