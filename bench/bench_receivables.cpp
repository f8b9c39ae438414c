// Receivables on a copy of demo books synced from the Tally simulator:
// the daily MIS record (target under 2 s) and the payment reminder list
// (target under 1 s), each with its ratio to the limit.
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

using namespace zandrel;
namespace fs = std::filesystem;
using bench::best_of;
using bench::Clock;
using bench::ms_since;

namespace {

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    bench::DemoCopy copy("receivables", vouchers);
    const std::string& company = copy.company;

    auto con = store::connect(company, true);
    std::string day = business::meta(con, "data_to");
    auto count = con.scalar("SELECT COUNT(*) FROM vouchers");
    std::printf("copy: %s vouchers, report day %s\n\n", count ? util::sql::to_text(*count).c_str() : "?", day.c_str());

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
