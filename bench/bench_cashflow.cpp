// The cash-flow forecast and the group dashboard on copies of demo books
// synced from the Tally simulator: a 13-week forecast of one company (target
// under 1 s), and the dashboard and the all-companies forecast of three such
// companies (target under 3 s each), each with its ratio to the limit. The
// clock is set to the last day of the books, so the payment history and the
// other flows have data to read.
//
//   bench_cashflow [vouchers]     (default 200000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if __has_include("fakes/tally_sim.hpp")
#include "bench_demo_copy.hpp"
#include "features/cashflow.hpp"
#include "features/features.hpp"
#include "features/group.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "web/app.hpp"

using namespace zandrel;
using bench::best_of;

namespace {

// A second company with the same books: a copy made by SQLite itself, its
// company name changed.
void copy_company(const std::string& from, const std::string& to) {
    auto src = store::connect(from, true);
    const std::string path = store::db_path(to).string();
    src.prepare("VACUUM INTO ?").args(path).run();
    auto dst = store::connect_path(path, false);
    dst.prepare("UPDATE meta SET value=? WHERE key='company'").args(to).run();
}

// Each figure beside its target and beside the floor the copy allows: one
// plain SQLite pass over every ledger line of the companies read.
void row(const char* what, double best, double limit, double floor) {
    std::printf("%-44s %10.1f %10.0f %8.2f %10.1f %8.1f\n", what, best, limit, best / limit, floor, best / floor);
}

double plain_pass(const std::vector<std::string>& companies) {
    return best_of(3, [&] {
        for (const auto& c : companies) {
            auto con = store::connect(c, true);
            auto st = con.prepare("SELECT COUNT(*), SUM(amount) FROM ledger_entries");
            st.step();
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    bench::DemoCopy copy("cashflow", vouchers);
    const std::string company = copy.company;
    std::string day;
    {
        auto con = store::connect(company, true);
        day = store::get_meta(con, "data_to", "");
        if (day.empty()) day = std::get<std::string>(*con.scalar("SELECT MAX(date) FROM vouchers"));
    }
    const util::Date today = *util::parse_iso(day);
    util::clock() = [today] {
        return std::chrono::system_clock::time_point(std::chrono::sys_days(today)) + std::chrono::hours(12);
    };
    copy_company(company, company + " (2)");
    copy_company(company, company + " (3)");
    std::printf("three companies of %zu vouchers each, as of %s\n\n", vouchers, day.c_str());

    web::App app(*copy.cfg, [](const std::string&) {}, copy.syncer);
    const std::vector<std::string> companies = app.syncer->synced_companies();
    const double floor_one = plain_pass({company});
    const double floor_all = plain_pass(companies);
    std::printf("%-44s %10s %10s %8s %10s %8s\n", "operation", "best ms", "limit ms", "ratio", "plain ms",
                "x plain");
    Json one;
    const double forecast = best_of(3, [&] {
        auto con = store::connect(company, true);
        one = cashflow::forecast(con, company, 13);
    });
    row("13-week forecast, one company", forecast, 1000, floor_one);
    {
        // Where the forecast's time goes: its three inputs, each alone.
        auto con = store::connect(company, true);
        row("  of which payment delays", best_of(3, [&] { cashflow::pay_delays(con, today); }), 1000, floor_one);
        row("  of which open bills, both sides", best_of(3, [&] {
                cashflow::detail::bills(con, std::vector<std::string>{"Sundry Debtors", "Sundry Creditors"}, today);
            }), 1000, floor_one);
        row("  of which other flows", best_of(3, [&] { cashflow::detail::other_flows(con, today); }), 1000,
            floor_one);
    }
    double dashboard_ms = best_of(3, [&] { group::dashboard(companies, day, 0); });
    row("group dashboard, three companies", dashboard_ms, 3000, floor_all);
    Json all;
    double all_ms = best_of(3, [&] { all = features::cash_forecast(app, "__all__", 13); });
    row("\"__all__\" 13-week forecast, three companies", all_ms, 3000, floor_all);

    std::printf("\none company: opening %.2f, closing %.2f, customers %.2f, suppliers %.2f, usual delay %d days\n",
                one["opening"].get<double>(), one["closing"].get<double>(), one["total_in_customers"].get<double>(),
                one["total_out_suppliers"].get<double>(), one["usual_delay_days"].get<int>());
    std::printf("all companies: %zu added up, closing %.2f\n", all.value("companies", Json::array()).size(),
                all.value("closing", 0.0));
    return 0;
}
#else
int main() {
    std::puts("bench_cashflow: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
