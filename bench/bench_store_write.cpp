// Writing the rows of 100,000 demo vouchers (ledger, stock, bill and cost
// lines) into a fresh company copy, and the full-read swap of the same rows
// from a stage. Prints the figures; the targets are 5 s and 300 MB for the
// write, 3 s for the swap.
//
// Usage: bench_store_write [vouchers] [folder]
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/stage.hpp"
#include "store/writers.hpp"

using namespace zandrel;
namespace fs = std::filesystem;

namespace {

// A deterministic batch of trading vouchers: sales and purchases with a party
// bill, GST, cost centres and one or two stock lines; receipts and payments.
std::vector<tally::VoucherRecord> make_batch(size_t first, size_t n) {
    std::vector<tally::VoucherRecord> out;
    out.reserve(n);
    // The seed depends on where the batch starts, so the same `first` and `n` give the same
    // vouchers again. The stage pass in main relies on this to rebuild the rows of the first pass
    // without keeping them in memory, and so both loops must step by the same batch size.
    std::mt19937_64 rng(first * 7919 + 13);
    for (size_t k = first; k < first + n; ++k) {
        tally::VoucherRecord v;
        v.guid = "bench-guid-" + std::to_string(k);
        v.master_id = static_cast<std::int64_t>(k + 1);
        v.alter_id = static_cast<std::int64_t>(k + 1);
        int day = static_cast<int>(k % 730);
        int y = 2023 + (day + 90) / 365, doy = (day + 90) % 365;
        // The day never passes 28, so the date is valid in every month. For k = 275, day + 90 is
        // 365, which gives year 2024, doy 0 and the date 2024-01-01.
        int m = doy / 31 + 1, d = doy % 28 + 1;
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m > 12 ? 12 : m, d);
        v.date = date;
        v.vno = std::to_string(k + 1);
        std::string party = "Party " + std::to_string(rng() % 500);
        v.party = party;
        v.narration = "Bench voucher " + std::to_string(k);
        int kind = static_cast<int>(k % 4);
        double base = static_cast<double>(rng() % 100000) / 100.0 + 100;
        double gst = base * 0.18;
        if (kind == 0 || kind == 1) {
            bool sale = kind == 0;
            v.vtype = sale ? "Sales" : "Purchase";
            // The ledger amounts of a voucher sum to zero, apart from rounding. With base 100 a
            // sale has the party at +118, Sales at -100 and Output GST at -18; a purchase has the
            // signs reversed.
            double sign = sale ? 1 : -1;
            tally::VoucherLedgerEntry p{party, sign * (base + gst), {{"INV-" + v.vno, "New Ref", sign * (base + gst), 30}}, {}};
            tally::VoucherLedgerEntry s{sale ? "Sales" : "Purchases", -sign * base, {},
                                        {{"Region", "North", -sign * base * 0.6}, {"Region", "South", -sign * base * 0.4}}};
            tally::VoucherLedgerEntry g{sale ? "Output GST" : "Input GST", -sign * gst, {}, {}};
            v.ledger_entries = {p, s, g};
            int lines = 1 + static_cast<int>(rng() % 2);
            for (int i = 0; i < lines; ++i) {
                // Each line takes an equal share of base, and its rate is worked back from the
                // quantity: base 200 over two lines with qty 10 gives a rate of 10 and an amount
                // of -100 on a sale.
                double qty = 1 + static_cast<double>(rng() % 50);
                v.inventory.push_back({"Item " + std::to_string(rng() % 300), qty, "Nos", base / lines / qty,
                                       sign * -base / lines, !sale, "Main Location"});
            }
        } else {
            bool receipt = kind == 2;
            v.vtype = receipt ? "Receipt" : "Payment";
            // With base 100 a receipt puts -100 on the party and +100 on Bank; a payment does the
            // opposite.
            double sign = receipt ? -1 : 1;
            v.ledger_entries = {{party, sign * base, {{"INV-" + std::to_string(k - 2), "Agst Ref", sign * base, 0}}, {}},
                                {"Bank", -sign * base, {}, {}}};
        }
        out.push_back(std::move(v));
    }
    return out;
}

// CPU seconds of this process: the figure that does not depend on how busy
// the machine is.
double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double secs(std::chrono::steady_clock::time_point a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

long peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in kilobytes. It is a high-water mark that never falls, so a later
    // reading includes all earlier steps.
    return u.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kivo_bench_store";
    // The folder is erased whole here and again at the end, even when it was named on the command
    // line, so it must hold nothing worth keeping.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const size_t batch = 2000;
    store::VtMap vt = {{"Sales", "Sales"}, {"Purchase", "Purchase"}, {"Receipt", "Receipt"}, {"Payment", "Payment"}};

    // 1. Rows into a fresh copy, 2000 vouchers per call, one transaction per batch.
    fs::path copy = dir / "Bench.db";
    store::Db con = store::connect_path(copy);
    double gen = 0, write = 0, write_cpu = 0;
    size_t rows = 0;
    for (size_t first = 0; first < total; first += batch) {
        auto t0 = std::chrono::steady_clock::now();
        // The last batch may be shorter: a total of 5000 gives 2000, 2000 and 1000.
        auto vs = make_batch(first, std::min(batch, total - first));
        gen += secs(t0);
        for (const auto& v : vs) {
            // Counted between the two timers, so it adds to neither figure. A sale with one stock
            // line counts as 8 rows: the voucher, 3 ledger, 1 stock, 1 bill and 2 cost lines.
            rows += 1 + v.ledger_entries.size() + v.inventory.size();
            for (const auto& l : v.ledger_entries) rows += l.bills.size() + l.costs.size();
        }
        auto t1 = std::chrono::steady_clock::now();
        double c1 = cpu_now();
        store::store_vouchers(con, vs, &vt);
        // The commit is inside the timed span, so the write figure includes it.
        store::commit(con);
        write += secs(t1);
        write_cpu += cpu_now() - c1;
    }
    std::printf("write: %zu vouchers, %zu rows into a fresh copy in %.2f s wall, %.2f s CPU (target <= 5 s; "
                "generating them took %.2f s)\n",
                total, rows, write, write_cpu, gen);
    // Read before the stage is begun, so that the stage and the swap cannot raise this figure.
    std::printf("peak memory after the write: %ld MB (target <= 300 MB)\n", peak_mb());

    // 2. The same vouchers through a stage, then the swap.
    auto tstage = std::chrono::steady_clock::now();
    store::Stage st = store::begin_stage(con, copy, "2023-04-01");
    for (size_t first = 0; first < total; first += batch) {
        // Generating is part of the stage's fill time here, unlike in the write figure above.
        auto vs = make_batch(first, std::min(batch, total - first));
        st.write(con, vs.front().date, vs.back().date, vs);
        store::commit(con);
    }
    st.close();
    double staged = secs(tstage);
    auto t2 = std::chrono::steady_clock::now();
    double c2 = cpu_now();
    // Only the swap itself is timed; filling, closing and removing the stage stay outside.
    store::swap_in(con, st.path);
    double swap = secs(t2), swap_cpu = cpu_now() - c2;
    store::remove_stage(st.path);
    std::printf("stage: filled in %.2f s; swap of %zu vouchers into the live tables: %.2f s wall, %.2f s CPU (target <= "
                "3 s)\n",
                staged, total, swap, swap_cpu);
    // The stage held the same GUIDs as the live tables, so the count should equal the total; twice
    // that would mean the rows were added instead of replaced.
    auto n = con.scalar("SELECT COUNT(*) FROM vouchers");
    std::printf("vouchers in the copy after the swap: %s\n", util::sql::to_text(*n).c_str());
    std::printf("peak memory overall: %ld MB\n", peak_mb());
    // The connection is replaced by an empty one before the folder with its database file is
    // removed.
    con = store::Db();
    fs::remove_all(dir);
    return 0;
}
