// The automatic payment reminders on a large company copy, in-process:
//   1. `run` for a company of 5,000 debtors with 50,000 pending bills
//      (target < 3 s): the plan of every party, the queue written in one
//      transaction and the run logged;
//   2. `history` of 500 handled reminders with the money received after each
//      (target < 1 s).
// The copy is written directly (opening bills, one receipt per tenth party),
// as a sync would leave it.
//
//   bench_autoremind [--parties N] [--bills-per-party N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_clock.hpp"
#include "core/config.hpp"
#include "reminders/autoremind.hpp"
#include "store/db.hpp"
#include "util/sqlite.hpp"
#include "web/app.hpp"

using namespace zandrel;
namespace fs = std::filesystem;

namespace {

// Writes everything in one transaction, which spares a commit for each of the 55,000 or so rows of
// the default size. The connection closes on return, before main opens the app on the copy.
void make_copy(const std::string& company, int parties, int per_party) {
    fs::path path = store::db_path(company);
    store::create_database(path);
    auto con = store::connect_path(path, false);
    store::begin(con);
    // Adds a group with its whole line of ancestors: itself at depth 0, then the parent's rows one
    // level deeper. Sundry Debtors gets itself at 0 and Current Assets at 1. The parent must be
    // added first, or the SELECT finds no rows to copy.
    auto group = [&](const std::string& g, const std::string& parent) {
        con.prepare("INSERT INTO groups(name, parent) VALUES (?, ?)").args(g, parent).run();
        con.prepare("INSERT INTO group_tree VALUES (?, ?, 0)").args(g, g).run();
        con.prepare("INSERT INTO group_tree SELECT ?, ancestor, depth + 1 FROM group_tree WHERE group_name = ?")
            .args(g, parent)
            .run();
    };
    group("Current Assets", "");
    group("Sundry Debtors", "Current Assets");
    group("Cash-in-Hand", "Current Assets");
    con.prepare("INSERT INTO ledgers(name, parent, opening, closing) VALUES ('Cash','Cash-in-Hand',0,0)").run();
    auto led = con.prepare("INSERT INTO ledgers(name, parent, opening, closing, mobile, email) VALUES (?,?,?,?,?,?)");
    auto bill = con.prepare("INSERT INTO opening_bills VALUES (?,?,?,?,?)");
    for (int p = 0; p < parties; ++p) {
        std::string name = "Party " + std::to_string(p);
        double total = 0;
        for (int b = 0; b < per_party; ++b) {
            // Amounts run from 1000 to 9999 and repeat exactly from run to run: party 2, bill 3
            // gives 74 + 303 = 377, so 1377.
            double amount = 1000 + (p * 37 + b * 101) % 9000;
            total += amount;
            char date[16];
            // Months stay within 1 to 4 and days within 1 to 28, so each date is valid and the
            // latest, 28 April, is 22 days before the run's date.
            std::snprintf(date, sizeof date, "2026-%02d-%02d", 1 + (b % 4), 1 + (p + b) % 28);
            bill.reset();
            bill.args(name, "B-" + std::to_string(p) + "-" + std::to_string(b), std::string(date), amount);
            bill.bind(5, nullptr);
            bill.run();
        }
        led.reset();
        // The balance is the sum of the party's bills, so ledger and bills agree. Parties
        // divisible by 3 have no mobile and even ones no email, so party 6 has neither.
        led.args(name, "Sundry Debtors", total, total, p % 3 ? "98765" + std::to_string(10000 + p % 90000) : "",
                 p % 2 ? "party" + std::to_string(p) + "@example.com" : "");
        led.run();
    }
    store::set_meta(con, "company", company);
    store::set_meta(con, "last_sync", "2026-05-20 09:00:00");
    store::commit(con);
}

// The loop stops one short of the end so that argv[i + 1] exists; a name given last, without a
// value, leaves the default.
int arg(int argc, char** argv, const char* name, int d) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const int parties = arg(argc, argv, "--parties", 5000);
    const int per_party = arg(argc, argv, "--bills-per-party", 10);
    char tmpl[] = "/tmp/bench-autoremind-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    // The base folder is set before data_dir() is asked for, so the settings and the copy land in
    // the temporary folder.
    config::set_base_dir(dir);
    std::ofstream(dir / "config.ini") << "[tally]\nport = 1\n";
    config::Config cfg(dir / "config.ini", [](const std::string&) {});
    store::set_data_dir(config::data_dir());
    make_copy("Big Shop", parties, per_party);
    {
        // The inner block destroys the app before its folder is deleted below.
        web::App app(cfg, [](const std::string&) {});
        auto& r = *app.autorem;

        bench::Clock::time_point t0 = bench::Clock::now();
        double c0 = bench::cpu_ms();
        Json res = r.run("manual", false, "2026-05-20", "bench");
        double wall = bench::ms(bench::Clock::now() - t0), cpu = bench::cpu_ms() - c0;
        std::printf("run: %d parties, %d pending bills: %zu planned, %zu skipped, %lld rows written\n", parties,
                    parties * per_party, res["send"].size(), res["skip"].size(),
                    static_cast<long long>(res["created"].get<std::int64_t>()));
        std::printf("  wall %.0f ms, cpu %.0f ms (limit 3000 ms: %.2f of it)\n", wall, cpu, wall / 3000);

        {
            // Marks up to 500 queued rows as handled, spread over 1 to 20 May: rowid 45 gives 45 %
            // 20 = 5, so 6 May. The store is closed again before the timing restarts.
            auto q = autoremind::open_store();
            q.exec("UPDATE queue SET status='done', decided_at='2026-05-' || printf('%02d', 1 + (rowid % 20)) || "
                   "'T10:00:00' WHERE rowid IN (SELECT rowid FROM queue LIMIT 500)");
        }
        t0 = bench::Clock::now();
        c0 = bench::cpu_ms();
        Json h = r.history();
        wall = bench::ms(bench::Clock::now() - t0);
        cpu = bench::cpu_ms() - c0;
        std::printf("history: %zu rows, reminded %.2f\n", h["rows"].size(), h["reminded_amount"].get<double>());
        std::printf("  wall %.0f ms, cpu %.0f ms (limit 1000 ms: %.2f of it)\n", wall, cpu, wall / 1000);
    }
    config::set_base_dir({});
    fs::remove_all(dir);
    return 0;
}
