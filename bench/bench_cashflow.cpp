// The cash-flow forecast and the group dashboard on copies of demo books
// synced from the Tally simulator: a 13-week forecast of one company, and the
// dashboard and the all-companies forecast of three such companies, each
// beside a plain SQLite pass over the same companies' lines (target: within 2
// times it) and its limit. Each is timed at its first call after the
// warm-up the program runs at start and after a sync (the dashboard's under
// 1 s), and at its best of three. The clock is set to the last day of the
// books, so the payment history and the other flows have data to read.
//
//   bench_cashflow [vouchers]     (default 200000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if __has_include("fakes/tally_sim.hpp")
#include "assistant/tools/toolbox.hpp"
#include "bench_demo_copy.hpp"
#include "features/cashflow.hpp"
#include "features/features.hpp"
#include "features/group.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "web/app.hpp"

using namespace zandrel;
using bench::best_of;
using bench::once;
using bench::print_load;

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
void row(const char* what, double first, double best, double limit, double floor) {
    char first_text[32] = "-", first_ratio[32] = "-";
    if (first >= 0) {
        std::snprintf(first_text, sizeof first_text, "%.1f", first);
        std::snprintf(first_ratio, sizeof first_ratio, "%.2f", first / floor);
    }
    std::printf("%-44s %10s %10.1f %10.0f %8.2f %10.1f %8s %8.2f\n", what, first_text, best, limit, best / limit, floor,
                first_ratio, best / floor);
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
    print_load();
    // The warm-up the program runs for each company at start and after a
    // sync, on a thread of its own; the first calls come after it.
    double warm_ms = 0;
    for (const auto& c : companies) warm_ms += once([&] { tools::Toolbox::warm_up(store::db_path(c)); });
    std::printf("warm-up of the three companies %.1f ms (on a thread of its own in the program)\n\n", warm_ms);
    std::printf("%-44s %10s %10s %10s %8s %10s %8s %8s\n", "operation", "first ms", "best ms", "limit ms", "ratio",
                "plain ms", "first x", "best x");
    Json one;
    auto forecast_one = [&] { one = features::cash_forecast(app, company, 13); };
    const double forecast_first = once(forecast_one);
    row("13-week forecast, one company", forecast_first, best_of(3, forecast_one), 1000, floor_one);
    {
        // Where the forecast's time goes: its three inputs, each alone, from
        // what the warm-up kept.
        tools::Toolbox tb(tools::ToolboxSettings{}, company);
        const store::KeptLines kept = tb.kept_lines();
        auto& con = tb.con();
        row("  of which payment delays", -1, best_of(3, [&] { cashflow::pay_delays(con, today, 365, kept); }), 1000,
            floor_one);
        row("  of which open bills, both sides", -1, best_of(3, [&] {
                cashflow::detail::bills(con, std::vector<std::string>{"Sundry Debtors", "Sundry Creditors"}, today,
                                        kept);
            }), 1000, floor_one);
        row("  of which other flows", -1, best_of(3, [&] { cashflow::detail::other_flows(con, today); }), 1000,
            floor_one);
        row("  payment delays read from the copy", -1, best_of(3, [&] { cashflow::pay_delays(con, today); }), 1000,
            floor_one);
    }
    {
        // Where one company's figures go: the periods and the overdue bills.
        tools::Toolbox tb(tools::ToolboxSettings{}, company);
        const store::KeptLines kept = tb.kept_lines();
        auto& con = tb.con();
        const std::string fy_from = tools::fy_bounds(today).first;
        row("one company's dashboard figures", -1,
            best_of(3, [&] { group::company_figures(con, company, day, kept); }), 1000, floor_one);
        row("  of which period figures of the year", -1,
            best_of(3, [&] { business::period_figures(con, fy_from, day); }), 1000, floor_one);
        row("  of which receivable bills", -1,
            best_of(3, [&] { business::receivable_bills(con, day, std::nullopt, kept); }), 1000, floor_one);
    }
    auto dashboard = [&] { group::dashboard(companies, day, 0); };
    const double dashboard_first = once(dashboard);
    row("group dashboard, three companies", dashboard_first, best_of(3, dashboard), 1000, floor_all);
    Json all;
    auto forecast_all = [&] { all = features::cash_forecast(app, "__all__", 13); };
    const double all_first = once(forecast_all);
    row("\"__all__\" 13-week forecast, three companies", all_first, best_of(3, forecast_all), 3000, floor_all);
    print_load();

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
