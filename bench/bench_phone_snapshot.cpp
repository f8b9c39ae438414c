// The phone's company record on a large copy: demo books of 200,000 vouchers
// synced from the Tally simulator, their masters grown to 20,000 ledgers and
// 10,000 stock items. Prints the time to build the record and compare it with
// the last one sent (target under 2 s), with its size, and the phone's home
// screen for an owner (target under 1 s).
//
//   bench_phone_snapshot [vouchers [ledgers [items]]]   (default 200000 20000 10000)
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
#include "bench_phone.hpp"
#include "mobile/mobile.hpp"
#include "mobile/snapshot.hpp"
#include "store/db.hpp"
#include "sync/syncer.hpp"
#include "web/app.hpp"

using namespace zandrel;
namespace fs = std::filesystem;
using bench::best_of;
using bench::Clock;
using bench::ms_since;

namespace {

// Grows the copy's masters to the wanted counts: debtors, creditors and
// expense ledgers in turn, and stock items spread over a few groups.
void grow(const std::string& company, long ledgers, long items) {
    auto con = store::connect(company, false);
    store::begin(con);
    auto have_l = std::get<std::int64_t>(*con.scalar("SELECT COUNT(*) FROM ledgers"));
    auto have_i = std::get<std::int64_t>(*con.scalar("SELECT COUNT(*) FROM stock_items"));
    auto li = con.prepare("INSERT OR IGNORE INTO ledgers(name,parent,primary_group,state) VALUES(?,?,?,?)");
    const char* parents[][2] = {{"Sundry Debtors", "Current Assets"},
                                {"Sundry Creditors", "Current Liabilities"},
                                {"Indirect Expenses", "Indirect Expenses"}};
    for (long i = have_l; i < ledgers; ++i) {
        auto& p = parents[i % 3];
        li.args("Bench Ledger " + std::to_string(i), std::string(p[0]), std::string(p[1]),
                std::string(i % 2 ? "Gujarat" : "Maharashtra"))
            .run();
        li.reset();
    }
    auto ii = con.prepare(
        "INSERT OR IGNORE INTO stock_items(name,parent,unit,closing_qty,closing_rate) VALUES(?,?,'Nos',?,?)");
    for (long i = have_i; i < items; ++i) {
        ii.args("Bench Item " + std::to_string(i), "Bench Group " + std::to_string(i % 40), double(i % 500) / 7,
                double(i % 900) + 0.125)
            .run();
        ii.reset();
    }
    store::commit(con);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t vouchers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    long ledgers = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
    long items = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 10000;
    bench::DemoCopy copy("phone-snapshot", vouchers);
    const std::string& company = copy.company;
    grow(company, ledgers, items);

    auto con = store::connect(company, true);
    auto count = [&](const char* sql) {
        auto v = con.scalar(sql);
        return v ? util::sql::to_text(*v) : std::string("?");
    };
    std::printf("copy: %s vouchers, %s ledgers, %s stock items\n\n", count("SELECT COUNT(*) FROM vouchers").c_str(),
                count("SELECT COUNT(*) FROM ledgers").c_str(), count("SELECT COUNT(*) FROM stock_items").c_str());

    web::App app(*copy.cfg, [](const std::string&) {}, copy.syncer);
    mobile::Mobile& mob = *app.mobile;
    std::string last = mobile::canonical_text(mob.snapshot(company).second);
    std::size_t bytes = last.size();
    bool same = false;
    double build_cmp = best_of(3, [&] {
        auto rec = mob.snapshot(company);
        same = mobile::canonical_text(rec.second) == last;
    });
    mobile::SnapshotInputs in;
    double build_only = best_of(3, [&] { mobile::build_snapshot(con, company, in); });
    bench::pair_bench_phone(*copy.cfg, mob);
    const Json owner = bench::bench_phone();
    int code = 0;
    double home = best_of(3, [&] { code = mobile::handle(mob, "/home", Json::object(), owner).first; });
    std::printf("%-40s %10s %10s %8s\n", "operation", "best ms", "limit ms", "ratio");
    std::printf("%-40s %10.1f %10d %8.2f  (%zu bytes, %s)\n", "snapshot built and compared", build_cmp, 2000,
                build_cmp / 2000, bytes, same ? "unchanged" : "changed");
    std::printf("%-40s %10.1f %10s %8s\n", "record alone (no settings, no compare)", build_only, "-", "-");
    std::printf("%-40s %10.1f %10d %8.2f  (status %d)\n", "\"/home\" for an owner", home, 1000, home / 1000, code);
    app.stop_event->set();
    return 0;
}
#else
int main() {
    std::puts("bench_phone_snapshot: built without the test fakes (KIVO_TESTS off); nothing to measure");
    return 0;
}
#endif
