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
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <typename F>
double best_of(int n, F f) {
    double best = 1e18;
    for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        f();
        best = std::min(best, ms_since(t));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    fs::path dir = fs::temp_directory_path() / ("kivo-bench-receivables-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto t0 = Clock::now();
    fakes::DemoOptions opt;
    opt.vouchers = vouchers;
    opt.years = 2;
    fakes::TallySimulator sim(fakes::make_demo_books(opt));
    std::string company = fakes::demo_company_name(0);
    std::printf("demo books of %zu vouchers made in %.0f ms\n", vouchers, ms_since(t0));

    config::set_base_dir(dir);
    {
        std::FILE* f = std::fopen((dir / "config.ini").c_str(), "w");
        std::fprintf(f, "[tally]\nhost = 127.0.0.1\nport = %d\n", sim.port());
        std::fclose(f);
    }
    config::Config cfg(dir / "config.ini", [](const std::string&) {});
    store::set_data_dir(config::data_dir());
    auto t1 = Clock::now();
    sync::Syncer syncer(cfg, [](const std::string&) {});
    syncer.sync_all(true);
    std::printf("synced into a copy in %.0f ms\n", ms_since(t1));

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
    if (std::getenv("KEEP")) {
        std::printf("copy kept in %s\n", dir.c_str());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
#else
int main() {
    std::puts("bench_receivables: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
