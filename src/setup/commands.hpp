#pragma once
// The set-up's command words for the program entry's table.
#include "core/commands.hpp"

namespace zandrel::setup {

// `install`: the dialogue (exit status 0), or with "--auto" the unattended
// installation (0 once it has run to its end).
int install_handler(commands::Context& ctx);
// `tallytdl`: 0 when the add-on is registered, else 1.
int tallytdl_handler(commands::Context& ctx);
// `shortcut`: the launcher and shortcuts without the start-up question; the
// report as one line; 0.
int shortcut_handler(commands::Context& ctx);

}  // namespace zandrel::setup
