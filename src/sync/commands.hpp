#pragma once
// The "sync" command word: one sync of every target company on the calling
// thread, its "[sync] " lines as it runs, then the result as JSON.
#include <ostream>

#include "core/commands.hpp"
#include "core/config.hpp"

namespace zandrel::sync {

// `full` asks for a full read. Prints the result indented by 2, non-ASCII as
// it is, keys in the record's order. 0 when the result says "ok", else 1; a failure the sync does not
// turn into a result escapes. `own_process`: the process ends with the sync
// (the command line), so the heaps of the threads that do most of the work
// are made ready at their start.
int sync_command(const config::Config& cfg, bool full, std::ostream& out, bool own_process = false);

// The same as a handler of the command table ("--full" anywhere).
int sync_handler(commands::Context& ctx);

}  // namespace zandrel::sync
