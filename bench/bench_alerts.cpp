// The bookkeeping alerts on a copy of demo books synced from the Tally
// simulator: run_all (every check, for the last day of the books; target under
// 2 s) and each check alone, with the ratio to the limit.
//
//   bench_alerts [vouchers]     (default 200000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#if __has_include("fakes/tally_sim.hpp")
#include "assistant/alerts/alerts.hpp"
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
    bench::DemoCopy copy("alerts", vouchers);
    const std::string& company = copy.company;

    auto con = store::connect(company, true);
    // Taking the day from the copy, not from the calendar, keeps the checked period the same
    // whenever the bench is run.
    std::string day = business::meta(con, "data_to");
    auto count = con.scalar("SELECT COUNT(*) FROM vouchers");
    std::printf("copy: %s vouchers, report day %s\n\n", count ? util::sql::to_text(*count).c_str() : "?", day.c_str());

    alerts::AlertReport rep;
    // Each of the three runs overwrites rep, so it ends up holding the last run's report, while
    // the time kept is the best of the three.
    double all = best_of(3, [&] { rep = alerts::run_all(con, company, day); });
    std::printf("%-30s %10s %10s %8s\n", "operation", "best ms", "limit ms", "ratio");
    // The ratio is the time over 2000 ms: 500 ms prints 0.25, and a figure above 1.00 misses the
    // target.
    std::printf("%-30s %10.1f %10d %8.2f  (%zu alerts, %zu errors)\n", "run_all", all, 2000, all / 2000,
                rep.alerts.size(), rep.errors.size());
    for (const auto& e : rep.errors) std::printf("  error: %s\n", e.c_str());

    // These dates come from the report filled in above, so run_all has to come first; the single
    // checks then cover the same period as it did.
    const std::string f = rep.fy_from, t = rep.date;
    // The checks take different arguments; the lambdas give them one shape so that one loop can
    // time them. They capture con, company, f and t by reference, so the list must not outlive
    // those locals.
    const std::vector<std::pair<const char*, std::function<alerts::AlertRecord()>>> checks = {
        {"cash_negative", [&] { return alerts::cash_negative(con, f, t); }},
        {"cash_receipt_limit", [&] { return alerts::cash_receipt_limit(con, f, t); }},
        {"duplicate_supplier_bill", [&] { return alerts::duplicate_supplier_bill(con, f, t); }},
        {"credit_limit_crossed", [&] { return alerts::credit_limit_crossed(con); }},
        {"cash_payment_limit", [&] { return alerts::cash_payment_limit(con, f, t); }},
        {"duplicate_vouchers", [&] { return alerts::duplicate_vouchers(con, f, t); }},
        {"negative_stock", [&] { return alerts::negative_stock(con); }},
        {"overdue_beyond_credit_days", [&] { return alerts::overdue_beyond_credit_days(con, company, t); }},
        {"future_dated", [&] { return alerts::future_dated(con, t); }},
        {"sales_without_gst", [&] { return alerts::sales_without_gst(con, f, t); }},
        {"party_without_gstin", [&] { return alerts::party_without_gstin(con, f, t); }},
        {"overdue_without_mobile", [&] { return alerts::overdue_without_mobile(con, company, t); }},
    };
    for (const auto& [name, fn] : checks) {
        std::int64_t n = 0;
        double ms = best_of(3, [&] { n = fn().count; });
        // The limit is for run_all as a whole, so a single check shows dashes in the limit and
        // ratio columns.
        std::printf("  %-28s %10.1f %10s %8s  (%lld rows)\n", name, ms, "-", "-", static_cast<long long>(n));
    }
    return 0;
}
#else
// Chosen at compile time when the simulator's header is not found; it returns 0, so a build
// without the fakes does not count as a failed run.
int main() {
    std::puts("bench_alerts: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
