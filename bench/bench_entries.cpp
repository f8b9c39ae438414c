// Drafting a 10-line voucher on a copy with 20,000 ledgers: the whole
// draft_voucher call (checks, bill-wise allocation, XML, preview, storing).
// Master names are read once per draft, not once per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "entries/entries.hpp"
#include "bench_clock.hpp"
#include "store/db.hpp"

using namespace zandrel;
using bench::Clock;
using bench::cpu_ms;
using bench::ms;

int main() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bench_entries_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path db = dir / "books.db";
    store::create_database(db);
    {
        auto con = store::connect_path(db, false);
        // group_tree pairs a group with itself at depth 0 and with the group above it at depth 1,
        // so Sundry Debtors has two rows: itself at 0 and Current Assets at 1.
        con.exec(
            "INSERT INTO groups(name,parent) VALUES ('Current Assets',''),('Sundry Debtors','Current Assets'),"
            "('Cash-in-Hand','Current Assets'),('Bank Accounts','Current Assets'),('Sales Accounts',''),"
            "('Indirect Expenses','');"
            "INSERT INTO group_tree VALUES ('Current Assets','Current Assets',0),('Sundry Debtors','Sundry Debtors',0),"
            "('Sundry Debtors','Current Assets',1),('Cash-in-Hand','Cash-in-Hand',0),('Cash-in-Hand','Current Assets',1),"
            "('Bank Accounts','Bank Accounts',0),('Bank Accounts','Current Assets',1),('Sales Accounts','Sales Accounts',0),"
            "('Indirect Expenses','Indirect Expenses',0);"
            "INSERT INTO voucher_types VALUES ('Journal','Journal','Journal'),('Receipt','Receipt','Receipt');"
            "INSERT INTO meta VALUES ('books_from','2023-04-01');");
        const char* groups[] = {"Sundry Debtors", "Indirect Expenses", "Sales Accounts"};
        auto st = con.prepare("INSERT OR IGNORE INTO ledgers (name, parent, closing) VALUES (?, ?, 0)");
        // The fixed seed gives the same spread of ledgers over the three groups on every run, so
        // figures from different runs compare like with like.
        std::mt19937 rng(42);
        for (int i = 0; i < 20000; ++i) {
            st.reset();
            st.args("Ledger " + std::to_string(i) + " Traders", groups[rng() % 3]).run();
        }
        st.reset();
        st.args("Cash", "Cash-in-Hand").run();
        st.reset();
        st.args("HDFC Bank", "Bank Accounts").run();
        // The drafts below open connections of their own, which see these rows only once they are
        // committed.
        store::commit(con);
    }

    // Nine debit lines (parties, expenses, in other letter case) and one bank line.
    Json lines = Json::array();
    // The numbers run from 1000 to 1000 + 8 * 1777 = 15216, below 20000, so each line names a
    // ledger that exists, though only a match that ignores letter case finds it.
    for (int i = 0; i < 9; ++i)
        lines.push_back(Json{{"ledger", "ledger " + std::to_string(1000 + i * 1777) + " TRADERS"}, {"side", "dr"}, {"amount", 111.11}});
    // The credit balances the debits: 9 * 111.11 = 999.99.
    lines.push_back(Json{{"ledger", "HDFC Bank"}, {"side", "cr"}, {"amount", 999.99}});
    entries::VoucherRequest r;
    r.voucher_type = "Journal";
    r.lines = lines;
    r.date = "2024-06-10";
    r.narration = "bench";

    std::vector<double> wall, cpu;
    for (int i = 0; i < 40; ++i) {
        // Each draft gets a new connection, opened before the clock starts, so the cost of opening
        // is left out and nothing held by an earlier connection helps.
        auto con = store::connect_path(db, true);
        auto t0 = Clock::now();
        double c0 = cpu_ms();
        auto d = entries::draft_voucher(con, "Bench Co", r);
        cpu.push_back(cpu_ms() - c0);
        wall.push_back(ms(Clock::now() - t0));
        if (i == 0) std::printf("draft: %s, %zu bytes of XML\n", d->title.c_str(), d->xml.size());
    }
    // Sorting puts the best first, the worst last and the median at index 20 of 40, the upper of
    // the two middle values. The two lists are sorted apart, so the wall and CPU medians may come
    // from different drafts.
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    double med = wall[wall.size() / 2];
    std::printf("10-line voucher on 20,000 ledgers: median %.2f ms wall (%.2f ms CPU), worst %.2f ms, best %.2f ms\n",
                med, cpu[cpu.size() / 2], wall.back(), wall.front());
    // A median of 10 ms, for example, prints as 20.0% of the limit and 5.0x headroom.
    std::printf("limit 50 ms: median at %.1f%% of the limit (%.1fx headroom)\n", 100.0 * med / 50.0, 50.0 / med);
    fs::remove_all(dir);
    return 0;
}
