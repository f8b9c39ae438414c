// The `runner` executable: the command table and the program entry.
//
// Each unit that provides a command word or the serving path wires it here:
//   table.set("companies", zandrel::tally::companies_command);
//   table.set_serve(zandrel::web::serve_start);
#include "core/commands.hpp"

int main(int argc, char** argv) {
    zandrel::commands::Table table;
    return zandrel::commands::run_main(argc, argv, table);
}
