#pragma once
// Wires the change watch into the sync engine: after each company's commit the
// sync runs `observe` with its own connection, log and Tally client. Called
// once by the program entry, before any sync.
namespace zandrel::cctv {
void install_sync_hook();
}
