#include "tally/commands.hpp"

#include "core/config.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::tally {

int companies_command(const std::string& url, double timeout, std::ostream& out) {
    TallyClient client(url, timeout);
    try {
        for (const auto& c : client.companies())
            out << "  " << c.name << "   (books from " << c.books_from << ", last voucher " << c.last_voucher_date
                << ")\n";
    } catch (const TallyError& e) {
        out << "ERROR: " << e.what() << "\n";
    }
    out.flush();
    return 0;
}

int udfprobe_command(const ProbeSettings& cfg, const std::optional<std::string>& company,
                     const std::optional<std::string>& day, std::ostream& out) {
    probe(cfg, company, day, [&](const std::string& line) { out << line << "\n" << std::flush; });
    return 0;
}

int companies_handler(commands::Context& ctx) {
    return companies_command(ctx.cfg.tally_url(), ctx.cfg.tally_timeout.get(), ctx.out);
}

int udfprobe_handler(commands::Context& ctx) {
    ProbeSettings s;
    s.tally_url = ctx.cfg.tally_url();
    s.tally_timeout = ctx.cfg.tally_timeout.get();
    s.base_dir = config::base_dir();
    s.data_dir = config::data_dir();
    std::optional<std::string> company, day;
    if (ctx.args.size() > 1) company = ctx.args[1];
    if (ctx.args.size() > 2) day = ctx.args[2];
    return udfprobe_command(s, company, day, ctx.out);
}

}  // namespace zandrel::tally
