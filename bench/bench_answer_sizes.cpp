// How many bytes each GET data route that lists bills, parties, lines or
// entries sends for a copy of demo books, asked over HTTP of the program's own
// server as a page asks it, beside the limit of about 2 MB an answer should
// stay under. A paged route is also asked for every page, so the figures show
// what a page that wants the whole list pays in all.
//
//   bench_answer_sizes [vouchers]     (default 100000)
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#if __has_include("fakes/tally_sim.hpp")
#include "bench_demo_copy.hpp"
#include "bench_phone.hpp"
#include "assistant/alerts/alerts.hpp"
#include "assistant/tools/toolbox.hpp"
#include "gp/fifo_gp.hpp"
#include "mobile/mobile.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

using namespace zandrel;
using bench::Clock;
using bench::ms_since;

namespace {

constexpr double kLimitBytes = 2.0 * 1024 * 1024;

std::string encode(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char ch : s) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') out += static_cast<char>(ch);
        else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// The busiest debtor: the party with the most ledger lines.
std::string busiest_party(const std::string& company) {
    auto con = store::connect(company, true);
    auto v = con.scalar(
        "SELECT ledger FROM ledger_entries WHERE ledger IN (SELECT name FROM ledgers WHERE parent IN "
        "(SELECT group_name FROM group_tree WHERE ancestor = 'Sundry Debtors') OR parent = 'Sundry Debtors') "
        "GROUP BY ledger ORDER BY COUNT(*) DESC LIMIT 1");
    return v ? util::sql::to_text(*v) : std::string();
}

// The paged lists asked for page after page, as a page that shows them all
// would: the bytes of every page together are about what the route sent in
// one answer before it was paged. Only the first page of a list makes it; the
// later ones are cut from the list kept (3 s for all the pages together).
struct Paged {
    std::string label, path, key;
    std::size_t limit;
};

void all_pages(const std::string& base, const std::vector<Paged>& lists) {
    for (const auto& [label, path, key, limit] : lists) {
        auto t = Clock::now();
        std::size_t pages = 0, rows = 0, bytes = 0;
        double first_ms = 0;
        for (bool more = true; more; ++pages) {
            if (pages == 1) first_ms = ms_since(t);
            auto r = util::http::get(base + path + "&limit=" + std::to_string(limit) + "&offset=" + std::to_string(rows),
                                     {}, 600);
            Json page = Json::parse(r.body);
            bytes += r.body.size();
            const Json& list = page[key];
            rows += list.is_array() ? list.size() : 0;
            more = page.value("more", false) && list.is_array() && !list.empty();
        }
        const double took = ms_since(t);
        if (pages == 1) first_ms = took;
        std::printf("%-28s %8zu %12zu %12zu %10.0f %10.0f %10d %8.2f\n", label.c_str(), pages, rows, bytes, first_ms,
                    took, 3000, took / 3000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    bench::DemoCopy copy("answers", vouchers);
    const std::string company = encode(copy.company);

    // Today is the books' last day, as a shop's books run up to today: the
    // daily page then shows a day with vouchers, in a year full of them (the
    // real today is past the demo books, in a year without any).
    const std::string day = [&] {
        auto con = store::connect(copy.company, true);
        return store::get_meta(con, "data_to").value_or("");
    }();
    if (const auto d = util::parse_iso(day)) {
        const auto start = std::chrono::system_clock::now();
        const auto noon = std::chrono::system_clock::time_point(std::chrono::sys_days(*d)) + std::chrono::hours(12);
        util::clock() = [start, noon] { return noon + (std::chrono::system_clock::now() - start); };
    }
    std::printf("today: %s (the books' last day)\n", day.c_str());

    web::App app(*copy.cfg, [](const std::string&) {}, copy.syncer);
    web::Routes routes(app, web::RouteOptions{config::data_dir() / "no-pages", config::data_dir()});
    web::HttpServer server(web::ServerOptions{"127.0.0.1", 0}, routes.handler());
    routes.set_bound("127.0.0.1", server.port());
    server.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The program warms each copy up after every sync and at its start, on a
    // thread of its own; the pages below are asked once it is done, as a user
    // opening them a little after the sync would.
    {
        const auto t = Clock::now();
        app.warm_up({copy.company});
        app.wait_warm_up();
        std::printf("the program's warm-up (kept read state, cost history, today's daily record): %.0f ms\n",
                    ms_since(t));
    }
    const std::string party = busiest_party(copy.company);
    std::printf("busiest debtor: %s\n", party.c_str());
    // The gross profit of the books' last month with sales: yesterday, the
    // route's own default, holds no sales in demo books.
    std::string month;
    {
        auto con = store::connect(copy.company, true);
        auto last = con.scalar("SELECT MAX(date) FROM inventory_entries WHERE base_type='Sales'");
        const std::string to = last ? util::sql::to_text(*last) : std::string("2025-03-31");
        month = "&from=" + to.substr(0, 8) + "01&to=" + to;
        std::printf("gross profit of %s to %s\n\n", (to.substr(0, 8) + "01").c_str(), to.c_str());
    }
    const std::string daily = "/api/daily?company=" + company;

    // The daily MIS and a month's gross profit are each asked first of all,
    // right after the warm-up, so no other route has read the copy before them.
    const auto first_call = [&](const std::string& path) {
        const auto t = Clock::now();
        try {
            const auto r = util::http::get(base + path, {}, 600);
            if (r.status != 200) std::printf("%s answered %ld\n", path.c_str(), r.status);
        } catch (const std::exception& e) {
            std::printf("%s failed: %s\n", path.c_str(), e.what());
        }
        return ms_since(t);
    };
    const double daily_first_ms = first_call(daily);
    const double gp_first_ms = first_call("/api/gp?company=" + company + month);

    // The reminder lists next, so that their first page makes the list.
    std::printf("%-28s %8s %12s %12s %10s %10s %10s %8s\n", "all pages of", "pages", "rows", "bytes", "first ms",
                "all ms", "limit ms", "ratio");
    all_pages(base, {{"/api/reminders", "/api/reminders?company=" + company, "parties", 500},
                     {"/api/reminders (0 days)", "/api/reminders?days=0&company=" + company, "parties", 500}});
    // A list is made again when the copy's file changes, as it does once when
    // the sync's log is checkpointed into it soon after the sync.
    std::printf("(reminder lists made for those pages: %zu; one for each list, none again for the checkpoint\n"
                " that follows the sync)\n",
                app.reminder_lists_made());
    // One list made alone, from the same kept lines: the first list after a
    // sync should cost about this much, not twice as much.
    {
        tools::Toolbox tb(tools::ToolboxSettings{}, copy.company);
        const store::KeptLines kept = tb.kept_lines();
        const auto t = Clock::now();
        const std::size_t parties =
            business::reminders(tb.con(), copy.company, 30, 1, app.reminder_template(), std::nullopt, std::nullopt, kept)
                .size();
        std::printf("%-40s %9.0f ms   (%zu parties; the first list's pages above beside it)\n\n",
                    "one 30-day list made alone", ms_since(t), parties);
    }

    const std::vector<std::pair<std::string, std::string>> asked = {
        {"/api/reminders (kept)", "/api/reminders?company=" + company},
        {"/api/reminders (0 days, kept)", "/api/reminders?days=0&company=" + company},
        {"/api/statement (busiest)", "/api/statement?company=" + company + "&party=" + encode(party)},
        {"/api/masters", "/api/masters?company=" + company},
        {"/api/entry/form", "/api/entry/form?company=" + company},
        {"/api/autorem/parties", "/api/autorem/parties?company=" + company},
        {"/api/confirm/parties", "/api/confirm/parties?company=" + company},
        {"/api/confirm/list", "/api/confirm/list?company=" + company},
        {"/api/cctv", "/api/cctv?days=3650&company=" + company},
        {"/api/alerts", "/api/alerts?company=" + company},
        {"/api/daily (again)", daily},
        {"/api/group", "/api/group"},
        {"/api/gp (a month, kept)", "/api/gp?company=" + company + month},
        {"/api/gp (a month's lines)", "/api/gp?view=lines&company=" + company + month},
        {"/api/cashflow", "/api/cashflow?company=" + company},
        {"/api/compliance", "/api/compliance?company=" + company},
        {"/api/quote/masters", "/api/quote/masters?company=" + company},
        {"/api/mobile/summary", "/api/mobile/summary"},
        {"/api/mobile/entries", "/api/mobile/entries"},
        {"/api/autorem/history", "/api/autorem/history?company=" + company},
        {"/api/post/recent", "/api/post/recent?company=" + company},
    };
    // The daily MIS without yesterday's gross profit: its record and its
    // alerts, as the route makes them when nothing of the day is kept.
    double daily_own_ms = 0;
    {
        tools::Toolbox tb(tools::ToolboxSettings{}, copy.company);
        const auto t = Clock::now();
        const store::KeptLines kept = tb.kept_lines();
        Json record = business::daily_mis(tb.con(), copy.company, std::nullopt, 5, kept);
        auto report = alerts::run_all(tb.con(), copy.company, std::nullopt, 4, kept);
        daily_own_ms = ms_since(t);
    }
    std::printf("%-28s %8s %12s %10s %8s\n", "route", "status", "bytes", "ms", "ratio");
    for (const auto& [label, path] : asked) {
        auto t = Clock::now();
        util::http::Response r;
        try {
            r = util::http::get(base + path, {}, 600);
        } catch (const std::exception& e) {
            std::printf("%-28s failed: %s\n", label.c_str(), e.what());
            continue;
        }
        double took = ms_since(t);
        std::printf("%-28s %8ld %12zu %10.0f %8.3f", label.c_str(), r.status, r.body.size(), took,
                    r.body.size() / kLimitBytes);
        // A refusal is a figure of nothing: its reason is shown beside it.
        if (r.body.size() < 400 && r.body.find("\"ok\": false") != std::string::npos) std::printf("  %s", r.body.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }

    std::printf("\n%-40s %9.0f ms   (limit 1000 ms, ratio %.2f)\n", "gross profit of a month, first call", gp_first_ms,
                gp_first_ms / 1000);
    std::printf("%-40s %9.0f ms   (limit 1000 ms, ratio %.2f)\n", "/api/daily, first call", daily_first_ms,
                daily_first_ms / 1000);
    std::printf("%-40s %9.0f ms   (its record and alerts made afresh, nothing kept but the warm-up's lines, "
                "without yesterday's gross profit)\n",
                "  its own part, made alone", daily_own_ms);
    std::printf("\n");
    all_pages(base, {{"/api/gp bills (a month)", "/api/gp?view=bills&company=" + company + month, "bills", 1000},
                     {"/api/gp lines (a month)", "/api/gp?view=lines&company=" + company + month, "lines", 1000}});

    // The phone's reminder list is not a route of this server: the phone asks
    // through the relay, which the bench has not, so its request goes to the
    // phone's own handler and the answer is measured as the relay carries it.
    {
        const auto t = Clock::now();
        bench::pair_bench_phone(*copy.cfg, *app.mobile);
        auto [code, answer] = mobile::handle(*app.mobile, "/reminder", Json::object(), bench::bench_phone());
        const std::size_t bytes = util::dump(answer, util::kCompactAscii).size();
        std::printf("\n%-28s %8d %12zu %10.0f %8.3f   %zu of %zu parties\n", "phone /reminder", code, bytes,
                    ms_since(t), bytes / kLimitBytes, answer["parties"].size(),
                    static_cast<std::size_t>(answer.value("total", 0)));
    }
    server.stop();
    return 0;
}
#else
int main() {
    std::puts("bench_answer_sizes: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
