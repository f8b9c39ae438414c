// The GST checks and the GST summary of one month on a copy of demo books
// synced from the Tally simulator (targets: checks under 1 s, summary under
// 0.5 s), each with its ratio to the limit; the calendar and the alert beside
// them for scale.
//
//   bench_compliance [vouchers]     (default 200000)
#include <cstdio>
#include <cstdlib>
#include <string>

#if __has_include("fakes/tally_sim.hpp")
#include "bench_demo_copy.hpp"
#include "compliance/compliance.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"

using namespace zandrel;
using bench::best_of;

// Takes the last date of the copied books, widens it to its whole calendar month, and runs each
// compliance operation on one shared connection. Each figure is the best of three calls, so a slow
// first call does not show. The results go into a table in which only the checks and the summary
// have a limit, and a missed limit does not change the exit code.
int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    bench::DemoCopy copy("compliance", vouchers);
    const std::string& company = copy.company;

    auto con = store::connect(company, true);
    const std::string last = business::meta(con, "data_to");
    const util::Date d = *util::parse_iso(last);
    // Keeps the "YYYY-MM-" part: 2025-03-31 gives 2025-03-01.
    const std::string from = last.substr(0, 8) + "01";
    // The calendar type finds the month's length, leap years included, so a date in February 2024
    // gives 2024-02-29. Both ends belong to the month, as BETWEEN includes them.
    const std::string to = util::to_iso(util::Date{std::chrono::year_month_day_last{d.year(), std::chrono::month_day_last{d.month()}}});
    auto in_month = con.scalar("SELECT COUNT(*) FROM vouchers WHERE date BETWEEN ? AND ?", {from, to});
    auto count = con.scalar("SELECT COUNT(*) FROM vouchers");
    std::printf("copy: %s vouchers, month %s to %s with %s vouchers\n\n", count ? util::sql::to_text(*count).c_str() : "?",
                from.c_str(), to.c_str(), in_month ? util::sql::to_text(*in_month).c_str() : "?");

    std::size_t findings = 0;
    double checks = best_of(3, [&] {
        // best_of calls this three times, so without the reset 40 findings would be printed as
        // 120.
        findings = 0;
        for (const auto& r : compliance::checks(con, company, from, to)) findings += std::size_t(r.count);
    });
    double summary = best_of(3, [&] { compliance::gst_summary(con, from, to); });
    double series = best_of(3, [&] { compliance::invoice_series(con, from, to); });
    // The calendar and the alert are not given the month, so their times do not depend on the
    // range chosen above.
    double calendar = best_of(3, [&] { compliance::calendar(company, &con); });
    double alert = best_of(3, [&] { compliance::alert(company, &con); });
    std::printf("%-34s %10s %10s %8s\n", "operation", "best ms", "limit ms", "ratio");
    // A ratio above 1 means the limit was missed: 250 ms against 1000 prints 0.25.
    std::printf("%-34s %10.1f %10d %8.2f  (%zu findings)\n", "checks of the month", checks, 1000, checks / 1000, findings);
    std::printf("%-34s %10.1f %10d %8.2f\n", "GST summary of the month", summary, 500, summary / 500);
    std::printf("%-34s %10.1f %10s %8s\n", "invoice series of the month", series, "-", "-");
    std::printf("%-34s %10.1f %10s %8s\n", "calendar (31 back, 75 ahead)", calendar, "-", "-");
    std::printf("%-34s %10.1f %10s %8s\n", "compliance alert", alert, "-", "-");
    return 0;
}
#else
int main() {
    std::puts("bench_compliance: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
