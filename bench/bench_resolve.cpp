// Name resolution among 20,000 ledger names, as questions meet it: names that
// resolve exactly, loosely and not at all; the first resolve of each
// question's toolbox (the first question reads and prepares the names, later
// ones find them kept until the masters change) and the calls after it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "util/fuzzy.hpp"
#include "assistant/tools/toolbox.hpp"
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

    // Three kinds of typed names: stored exactly, stored in another case or
    // with a letter missing (resolved loosely, where the match is clear), and
    // names of no ledger.
    std::vector<std::string> exact, loose, none;
    for (int i = 0; i < 10; ++i) {
        const std::string& n = names[static_cast<size_t>(i) * 1999];
        exact.push_back(n);
        std::string low = n;
        for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (i % 2) low.erase(low.size() / 2, 1);
        loose.push_back(low);
    }
    for (const char* q : {"sharma traders 12", "gupta steel", "patel & sons pune 40", "mehta pharma", "khan motors 7",
                          "jain hardwre 99", "reddy textile", "nair foods llp 5", "kapoor brothers", "rao paper"})
        none.push_back(q);

    struct Timing {
        double first_wall = 0, first_cpu = 0;  // the first resolve of a toolbox
        double each_wall = 0, each_cpu = 0, worst = 0;
        int resolved = 0, asked = 0;
    };
    auto call = [&](tools::Toolbox& tb, const std::string& q) {
        try {
            tb.resolve("ledger", q);
            return true;
        } catch (const ToolError&) {
            return false;
        }
    };
    // A question's toolbox: its first resolve, then every name of the kind
    // `rounds` times.
    auto question = [&](const std::vector<std::string>& typed, int rounds) {
        Timing t;
        tools::Toolbox tb({}, "Bench", db);
        auto t0 = Clock::now();
        double c0 = cpu_ms();
        call(tb, typed[0]);
        t.first_wall = ms(Clock::now() - t0);
        t.first_cpu = cpu_ms() - c0;
        auto t1 = Clock::now();
        double c1 = cpu_ms();
        for (int r = 0; r < rounds; ++r)
            for (const auto& q : typed) {
                auto a = Clock::now();
                t.resolved += call(tb, q) ? 1 : 0;
                ++t.asked;
                t.worst = std::max(t.worst, ms(Clock::now() - a));
            }
        t.each_wall = ms(Clock::now() - t1) / t.asked;
        t.each_cpu = (cpu_ms() - c1) / t.asked;
        return t;
    };

    std::printf("names: %zu\n", names.size());
    std::printf("%-34s %12s %12s %12s %12s %10s %10s\n", "", "first wall", "first CPU", "later wall", "later CPU",
                "worst", "resolved");
    auto show = [](const char* what, const Timing& t) {
        std::printf("%-34s %9.2f ms %9.2f ms %9.3f ms %9.3f ms %7.2f ms %5d of %d%s\n", what, t.first_wall,
                    t.first_cpu, t.each_wall, t.each_cpu, t.worst, t.resolved, t.asked,
                    t.first_wall < 20 ? "" : "  (first over 20 ms)");
    };
    // The very first question after the program starts (or after the masters
    // changed) reads and prepares the names; the questions after it find them kept.
    show("first question, exact names", question(exact, 20));
    show("next question, exact names", question(exact, 20));
    show("next question, loose names", question(loose, 20));
    show("next question, unknown names", question(none, 20));
    {
        auto con = store::connect_path(db, false);
        con.exec("INSERT OR REPLACE INTO meta VALUES ('masters_written', '1')");
        store::commit(con);
    }
    show("after the masters changed, unknown", question(none, 5));
    show("the question after that, unknown", question(none, 5));
    std::printf("target: the first resolve of a question under 20 ms\n");

    auto t2 = Clock::now();
    auto plain = util::fuzzy(none[1], names, 5);
    std::printf("plain fuzzy over the list, normalising every name: %.2f ms\n", ms(Clock::now() - t2));
    if (!std::getenv("KEEP")) fs::remove_all(dir); else std::printf("%s\n", db.c_str());
    return 0;
}
