#pragma once
// Wires the change watch into the sync engine: after each company's commit the
// sync runs `observe` with its own connection, log and Tally client; the
// starting picture of a company's first whole read is taken from its stage
// while the stage moves in. Called once by the program entry, before any
// sync.
namespace zandrel::cctv {
void install_sync_hook();
}
