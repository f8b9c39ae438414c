// Receivables on a copy of demo books synced from the Tally simulator:
// the daily MIS record (target under 2 s) and the payment reminder list
// (target under 1 s), each with its ratio to the limit. Then the daily page's
// whole record (the MIS with the alerts and yesterday's gross profit) at its
// first call after the warm-up the program runs at start and after a sync
// (target under 1 s), with where its time goes, beside a plain SQLite pass
// over the copy's ledger lines.
//
//   bench_receivables [vouchers]     (default 200000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#if __has_include("fakes/tally_sim.hpp")
#include "core/config.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "bench_demo_copy.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "assistant/alerts/alerts.hpp"
#include "assistant/tools/toolbox.hpp"
#include "gp/fifo_gp.hpp"
#include "util/dates.hpp"
#include "web/app.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using bench::best_of;
using bench::Clock;
using bench::ms_since;
using bench::once;

namespace {

// The daily page's record of today at its first call after the program's
// warm-up, then at its best of three, and each part made afresh from what the
// warm-up keeps, as a record not kept is made; the plain pass beside them.
void daily_page(bench::DemoCopy& copy, const std::string& company, const std::string& day) {
    web::App app(*copy.cfg, [](const std::string&) {}, copy.syncer);
    const double plain = best_of(3, [&] {
        auto con = store::connect(company, true);
        con.prepare("SELECT COUNT(*), SUM(amount) FROM ledger_entries").step();
    });
    bench::print_load();
    tools::Toolbox::drop_kept();
    const double warm = once([&] {
        app.warm_up({company});
        app.wait_warm_up();
    });
    std::printf("\nthe program's warm-up %.1f ms (kept read state, cost history, today's daily record; on a thread of "
                "its own in the program)\n",
                warm);
    std::printf("%-40s %10s %10s %10s %8s %10s %8s\n", "daily page", "first ms", "best ms", "limit ms", "ratio",
                "plain ms", "x plain");
    auto line = [&](const char* what, double first, double best) {
        std::printf("%-40s %10.1f %10.1f %10d %8.2f %10.1f %8.2f\n", what, first, best, 1000, first / 1000, plain,
                    first / plain);
    };
    auto whole = [&] { app.api_daily(company); };
    const double first = once(whole);
    line("api_daily (the whole record)", first, best_of(3, whole));
    tools::Toolbox tb(tools::ToolboxSettings{}, company);
    auto& con = tb.con();
    const store::KeptLines kept = tb.kept_lines();
    auto mis = [&] { business::daily_mis(con, company, day, 5, kept); };
    line("  of which daily_mis", once(mis), best_of(3, mis));
    auto alerts = [&] { alerts::run_all(con, company, day, 4, kept); };
    line("  of which the alerts", once(alerts), best_of(3, alerts));
    const std::string yesterday = util::to_iso(util::add_days(business::iso_date(day), -1));
    auto gp = [&] {
        gp::ComputeArgs args;
        args.from = yesterday;
        args.to = yesterday;
        args.copy_state = gp::history_state(con);
        gp::compute(con, args);
    };
    line("  of which yesterday's gross profit", once(gp), best_of(3, gp));
    bench::print_load();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    bench::DemoCopy copy("receivables", vouchers);
    const std::string& company = copy.company;

    auto con = store::connect(company, true);
    std::string day = business::meta(con, "data_to");
    auto count = con.scalar("SELECT COUNT(*) FROM vouchers");
    std::printf("copy: %s vouchers, report day %s\n\n", count ? util::sql::to_text(*count).c_str() : "?", day.c_str());

    // Today is the report day, as a shop's books run up to today.
    if (const auto d = util::parse_iso(day)) {
        const auto start = std::chrono::system_clock::now();
        const auto noon = std::chrono::system_clock::time_point(std::chrono::sys_days(*d)) + std::chrono::hours(12);
        util::clock() = [start, noon] { return noon + (std::chrono::system_clock::now() - start); };
    }
    // First, so that its first call is the process's first.
    daily_page(copy, company, day);

    std::size_t parties = 0;
    double mis = best_of(3, [&] { business::daily_mis(con, company, day); });
    double rem = best_of(3, [&] { parties = business::reminders(con, company, 30, 1, std::nullopt, day).size(); });
    double bills = best_of(3, [&] { business::receivable_bills(con, day); });
    std::string fy_from = util::to_iso(business::fy_range(business::iso_date(day)).first);
    double fy = best_of(3, [&] { business::period_figures(con, fy_from, day); });
    double month = best_of(3, [&] { business::period_figures(con, day.substr(0, 8) + "01", day); });
    std::printf("%-34s %10s %10s %8s\n", "operation", "best ms", "limit ms", "ratio");
    std::printf("%-34s %10.1f %10d %8.2f\n", "daily_mis", mis, 2000, mis / 2000);
    std::printf("%-34s %10.1f %10d %8.2f  (%zu parties)\n", "reminders (30+ days, from 1)", rem, 1000, rem / 1000, parties);
    std::printf("%-34s %10.1f %10s %8s\n", "receivable_bills (all debtors)", bills, "-", "-");
    std::printf("%-34s %10.1f %10s %8s\n", "period figures of the year", fy, "-", "-");
    std::printf("%-34s %10.1f %10s %8s\n", "period figures of a month", month, "-", "-");
    return 0;
}
#else
int main() {
    std::puts("bench_receivables: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
