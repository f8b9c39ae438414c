/*
 * Ties the set-up's command words to their steps; each handler wraps the command's streams in a
 * Console and runs its step on it.
 */
#include "setup/commands.hpp"

#include "setup/installer.hpp"

namespace zandrel::setup {

int install_handler(commands::Context& ctx) {
    Console con(ctx.out, ctx.in);
    if (ctx.has_flag("--auto")) return auto_main(con);
    return install_main(con);
}

int tallytdl_handler(commands::Context& ctx) {
    Console con(ctx.out, ctx.in);
    return tally_tdl_cmd(con);
}

int shortcut_handler(commands::Context& ctx) {
    Console con(ctx.out, ctx.in);
    con.say(shortcuts(con, false));
    return 0;
}

}  // namespace zandrel::setup
