// Name resolution among 20,000 ledger names: the first call of a toolbox
// (reads the names and prepares them once) and the calls after it.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "assistant/fuzzy.hpp"
#include "assistant/toolbox.hpp"
#include "bench_clock.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

using namespace zandrel;
using bench::Clock;
using bench::cpu_ms;
using bench::ms;

int main() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("bench_resolve_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path db = dir / "books.db";
    store::create_database(db);

    const char* first[] = {"Sharma", "Gupta", "Patel", "Agarwal", "Mehta", "Shah", "Reddy", "Iyer", "Khan", "Singh",
                           "Verma", "Jain", "Bansal", "Kapoor", "Malhotra", "Chopra", "Desai", "Joshi", "Nair", "Rao"};
    const char* second[] = {"Traders", "Enterprises", "Industries", "& Sons", "Brothers", "Agencies", "Steels",
                            "Textiles", "Pharma", "Motors", "Foods", "Electricals", "Hardware", "Paper Mart"};
    const char* tail[] = {"", " Pvt Ltd", " LLP", " (Pune)", " - Mumbai", " A/c", " & Co."};
    std::mt19937 rng(42);
    std::vector<std::string> names;
    {
        auto con = store::connect_path(db, false);
        auto st = con.prepare("INSERT OR IGNORE INTO ledgers (name, parent, closing) VALUES (?, 'Sundry Debtors', 0)");
        for (int i = 0; names.size() < 20000; ++i) {
            std::string n = std::string(first[rng() % 20]) + " " + second[rng() % 14] + tail[rng() % 7] + " " +
                            std::to_string(i % 997);
            st.reset();
            st.args(n).run();
            names.push_back(n);
        }
        store::commit(con);
    }

    const char* typed[] = {"sharma traders 12", "gupta steel", "patel & sons pune 40", "mehta pharma", "khan motors 7",
                           "jain hardwre 99", "reddy textile", "nair foods llp 5", "kapoor brothers", "rao paper"};
    tools::Toolbox tb({}, "Bench", db);

    auto t0 = Clock::now();
    double c0 = cpu_ms();
    try {
        tb.resolve("ledger", std::string(typed[0]));
    } catch (const ToolError&) {
    }
    auto first_call = Clock::now() - t0;
    double first_cpu = cpu_ms() - c0;

    const int rounds = 50;
    int found = 0;
    double worst = 0;
    auto t1 = Clock::now();
    double c1 = cpu_ms();
    for (int r = 0; r < rounds; ++r)
        for (const char* q : typed) {
            auto a = Clock::now();
            try {
                tb.resolve("ledger", std::string(q));
                ++found;
            } catch (const ToolError&) {
            }
            worst = std::max(worst, ms(Clock::now() - a));
        }
    double each = ms(Clock::now() - t1) / (rounds * 10);
    double each_cpu = (cpu_ms() - c1) / (rounds * 10);

    // A fresh toolbox over the same copy (file cache warm): its first call.
    double second_first = 0;
    {
        tools::Toolbox tb2({}, "Bench", db);
        double a = cpu_ms();
        try {
            tb2.resolve("ledger", std::string(typed[3]));
        } catch (const ToolError&) {
        }
        second_first = cpu_ms() - a;
    }

    auto t2 = Clock::now();
    auto plain = tools::fuzzy(typed[1], names, 5);
    auto plain_ms = ms(Clock::now() - t2);

    std::printf("names: %zu\n", names.size());
    std::printf("first resolve (reads and prepares the names): %.2f ms wall, %.2f ms CPU\n", ms(first_call), first_cpu);
    std::printf("first resolve of a second toolbox: %.2f ms CPU\n", second_first);
    std::printf("later resolves: %.2f ms wall / %.2f ms CPU each on average, %.2f ms worst wall (target < 20 ms); "
                "%d of %d resolved\n",
                each, each_cpu, worst, found, rounds * 10);
    std::printf("plain fuzzy over the list, normalising every name: %.2f ms\n", plain_ms);
    if (!std::getenv("KEEP")) fs::remove_all(dir); else std::printf("%s\n", db.c_str());
    return 0;
}
