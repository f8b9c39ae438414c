#include "tally/commands.hpp"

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

}  // namespace zandrel::tally
