#pragma once
// Bodies of the console command words that talk to Tally, for the program
// entry to call. Each returns the process exit status.
#include <optional>
#include <ostream>
#include <string>

#include "core/commands.hpp"
#include "tally/udf.hpp"

namespace zandrel::tally {

// "companies": one line per company loaded in Tally,
// "  <name>   (books from <books_from>, last voucher <last_voucher_date>)", or
// "  <name>   (books from <books_from>, no vouchers yet)" for a company
// without a voucher;
// any failure of Tally access (a TallyError, a time-out, an answer cut off)
// is printed as "ERROR: <message>" and ends with 1, so a script sees it.
int companies_command(const std::string& url, double timeout, std::ostream& out);

// "udfprobe [company] [day]": runs the probe, logging its lines to `out`.
// Errors escape to the caller (the entry reports them and exits 1).
int udfprobe_command(const ProbeSettings& cfg, const std::optional<std::string>& company,
                     const std::optional<std::string>& day, std::ostream& out);

// The same as handlers of the command table, reading the Tally address and
// time-out, the program and data folders from the context's Config:
//   table.set("companies", zandrel::tally::companies_handler);
//   table.set("udfprobe", zandrel::tally::udfprobe_handler);
int companies_handler(commands::Context& ctx);
int udfprobe_handler(commands::Context& ctx);

}  // namespace zandrel::tally
