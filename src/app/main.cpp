// The `runner` executable: the command table and the program entry. Each unit
// that provides a command word or the serving path is wired here.
#include "cctv/sync_hook.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "maintenance/backup.hpp"
#include "setup/commands.hpp"
#include "sync/commands.hpp"
#include "tally/commands.hpp"
#include "web/app.hpp"
#include "web/serve.hpp"

int main(int argc, char** argv) {
    // A restore a kill cut short is finished or put back before anything
    // reads the settings or the data folder, whatever the command.
    zandrel::config::init_folders(argc > 0 ? argv[0] : nullptr);
    zandrel::backup::finish_cut_restore(zandrel::console_log);
    zandrel::backup::tidy_leftover_temp_files();
    zandrel::backup::guard_saves();
    zandrel::cctv::install_sync_hook();
    zandrel::commands::Table table;
    table.set("companies", zandrel::tally::companies_handler);
    table.set("udfprobe", zandrel::tally::udfprobe_handler);
    table.set("sync", zandrel::sync::sync_handler);
    table.set("ask", zandrel::web::ask_word);
    table.set("install", zandrel::setup::install_handler);
    table.set("tallytdl", zandrel::setup::tallytdl_handler);
    table.set("shortcut", zandrel::setup::shortcut_handler);
    table.set_serve(zandrel::web::serve_start);
    zandrel::commands::run_main(argc, argv, table);
}
