#include "tally/commands.hpp"

#include "core/config.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::tally {

int companies_command(const std::string& url, double timeout, std::ostream& out) {
    TallyClient client(url, timeout);
    int status = 0;
    try {
        for (const auto& c : client.companies()) {
            out << "  " << c.name << "   (books from " << c.books_from;
            // A company without a voucher yet has no last voucher date.
            if (c.last_voucher_date.empty()) out << ", no vouchers yet)\n";
            else out << ", last voucher " << c.last_voucher_date << ")\n";
        }
    } catch (const TallyError& e) {
        out << "ERROR: " << e.what() << "\n";
        status = 1;
    } catch (const TallyTransportError& e) {
        // Tally took the request and then went quiet or dropped the answer:
        // as much a failure of Tally access as a refused connection.
        out << "ERROR: " << transport_message(e, url) << "\n";
        status = 1;
    }
    out.flush();
    return status;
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
    try {
        return udfprobe_command(s, company, day, ctx.out);
    } catch (const TallyTransportError& e) {
        // Reported like any other failure of Tally access, not as a fault.
        throw TallyError(transport_message(e, s.tally_url));
    }
}

}  // namespace zandrel::tally
