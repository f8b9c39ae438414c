#pragma once
// Wires the change watch into the sync engine: behind each company's commit
// the sync runs `observe` with the syncer's log and a copy of its Tally
// client, announced to the readers before the run returns; the
// starting picture of a company's first whole read is taken from its stage
// while the stage moves in. Called once by the program entry, before any
// sync.
namespace zandrel::cctv {
void install_sync_hook();
}
