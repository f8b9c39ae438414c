// Report tools on large copies: 100,000 and 500,000 vouchers over three
// financial years, 2,000 debtors and 200 creditors, written straight into the
// store's schema. Prints the time of the trial balance, the outstanding
// ageing, the group summary of Sundry Debtors and a one-year ledger statement
// of the busiest ledger, each run on a fresh toolbox as each question gets
// one (target at 500,000 vouchers: each under 0.5 s).
//
// The first call of each report is also timed in a process of its own (this
// program started again with --first): it opens the copy, runs the warm-up
// the program runs at start and after each sync (on the same thread, not
// timed in the figure), then draws that report once on a fresh toolbox: the
// figure is that one report's wall time, which is what the first question
// after the program opened the copy waits. Three processes per report, each
// figure shown beside the limit with the machine's load as they began.
// The ledger statement is set beside the same statement's queries run in
// plain SQLite (the sqlite3 API on the same copy, every row stepped and each
// column read), with the ratio of the two.
//
// BENCH_DUMP=<folder> also writes each report's whole table there
// (<vouchers>-<n>.json), so two builds can be compared row for row.
//
//   bench_reports [vouchers[,vouchers...] [folder]]
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "assistant/reports/reports.hpp"
#include "assistant/tools/toolbox.hpp"
#include "store/db.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/sqlite.hpp"

namespace {

using namespace zandrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

void build(const fs::path& path, int vouchers) {
    store::create_database(path);
    auto con = store::connect_path(path, false);
    store::begin(con);
    store::set_meta(con, "company", "Bench Co");
    store::set_meta(con, "books_from", "2023-04-01");

    struct G {
        const char *name, *parent, *primary, *nature;
    };
    const G groups[] = {
        {"Current Assets", "Primary", "Current Assets", "Asset"},
        {"Sundry Debtors", "Current Assets", "Current Assets", "Asset"},
        {"Bank Accounts", "Current Assets", "Current Assets", "Asset"},
        {"Cash-in-Hand", "Current Assets", "Current Assets", "Asset"},
        {"Current Liabilities", "Primary", "Current Liabilities", "Liability"},
        {"Sundry Creditors", "Current Liabilities", "Current Liabilities", "Liability"},
        {"Duties & Taxes", "Current Liabilities", "Current Liabilities", "Liability"},
        {"Capital Account", "Primary", "Capital Account", "Liability"},
        {"Sales Accounts", "Primary", "Sales Accounts", "Income"},
        {"Purchase Accounts", "Primary", "Purchase Accounts", "Expense"},
        {"Indirect Expenses", "Primary", "Indirect Expenses", "Expense"},
    };
    auto gi = con.prepare("INSERT INTO groups(name,parent,primary_group,nature,is_revenue,affects_gp) VALUES(?,?,?,?,0,0)");
    auto gt = con.prepare("INSERT INTO group_tree(group_name,ancestor,depth) VALUES(?,?,?)");
    for (auto& g : groups) {
        gi.args(g.name, g.parent, g.primary, g.nature).run();
        gi.reset();
        gt.args(g.name, g.name, 0).run();
        gt.reset();
        if (std::string(g.parent) != "Primary") {
            gt.args(g.name, g.parent, 1).run();
            gt.reset();
        }
    }
    auto li = con.prepare(
        "INSERT INTO ledgers(name,parent,primary_group,nature,opening,closing,state,credit_days,credit_limit,is_billwise)"
        " VALUES(?,?,?,?,?,NULL,'',30,0,1)");
    auto ledger = [&](const std::string& name, const char* parent, const char* primary, const char* nature,
                      double opening) {
        li.args(name, parent, primary, nature, opening).run();
        li.reset();
    };
    const int kDebtors = 2000, kCreditors = 200, kExpenses = 20, kItems = 500;
    auto debtor = [](int i) {
        char b[32];
        std::snprintf(b, sizeof b, "Debtor %04d", i);
        return std::string(b);
    };
    auto creditor = [](int i) {
        char b[32];
        std::snprintf(b, sizeof b, "Creditor %03d", i);
        return std::string(b);
    };
    auto expense = [](int i) {
        char b[32];
        std::snprintf(b, sizeof b, "Expense %02d", i);
        return std::string(b);
    };
    for (int i = 0; i < kDebtors; ++i) ledger(debtor(i), "Sundry Debtors", "Current Assets", "Asset", 0);
    for (int i = 0; i < kCreditors; ++i) ledger(creditor(i), "Sundry Creditors", "Current Liabilities", "Liability", 0);
    for (int i = 0; i < kExpenses; ++i) ledger(expense(i), "Indirect Expenses", "Indirect Expenses", "Expense", 0);
    ledger("Sales", "Sales Accounts", "Sales Accounts", "Income", 0);
    ledger("Purchase", "Purchase Accounts", "Purchase Accounts", "Expense", 0);
    ledger("Output GST", "Duties & Taxes", "Current Liabilities", "Liability", 0);
    ledger("HDFC Bank", "Bank Accounts", "Current Assets", "Asset", 1000000);
    ledger("Cash", "Cash-in-Hand", "Current Assets", "Asset", 100000);
    ledger("Capital", "Capital Account", "Capital Account", "Liability", -1100000);
    con.exec(
        "INSERT INTO voucher_types(name,parent,base_type) VALUES('Sales','Sales','Sales'),"
        "('Purchase','Purchase','Purchase'),('Receipt','Receipt','Receipt'),('Payment','Payment','Payment'),"
        "('Journal','Journal','Journal')");
    auto si = con.prepare(
        "INSERT INTO stock_items(name,parent,category,unit,opening_qty,opening_value,closing_qty,closing_value,"
        "closing_rate) VALUES(?,'Goods','','Nos',100,10000,50,5000,100)");
    for (int i = 0; i < kItems; ++i) {
        si.args("Item " + std::to_string(i)).run();
        si.reset();
    }

    auto vi = con.prepare(
        "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,cancelled,"
        "optional,amount) VALUES(?,?,?,?,?,?,?,?,'','',?,0,?)");
    auto le = con.prepare(
        "INSERT INTO ledger_entries(guid,date,vtype,base_type,vno,party,ledger,amount) VALUES(?,?,?,?,?,?,?,?)");
    auto ie = con.prepare(
        "INSERT INTO inventory_entries(guid,date,vtype,base_type,vno,party,item,qty,unit,rate,amount,direction,godown)"
        " VALUES(?,?,?,?,?,?,?,?,'Nos',?,?,?,'Main')");
    auto be = con.prepare(
        "INSERT INTO bill_entries(guid,date,vtype,vno,ledger,bill_name,bill_type,amount,credit_days)"
        " VALUES(?,?,?,?,?,?,?,?,30)");

    Rng rng{0x9e3779b97f4a7c15ull};
    const util::Date start = *util::parse_iso("2023-04-01");
    std::vector<std::string> last_sale(kDebtors), last_buy(kCreditors);
    for (int n = 0; n < vouchers; ++n) {
        const std::string date = util::to_iso(util::add_days(start, static_cast<int>(1095LL * n / vouchers)));
        const std::string guid = 'v' + std::to_string(n);
        const std::string vno = std::to_string(n + 1);
        const int kind = rng.below(100);
        auto line = [&](const char* vt, const std::string& party, const std::string& led, double amt) {
            le.args(guid, date, vt, vt, vno, party, led, amt).run();
            le.reset();
        };
        auto vch = [&](const char* vt, const std::string& party, double amt) {
            vi.args(guid, std::int64_t(n), std::int64_t(n), date, vt, vt, vno, party, rng.below(50) == 0 ? 1 : 0, amt)
                .run();
            vi.reset();
        };
        auto bill = [&](const char* vt, const std::string& party, const std::string& name, const char* type,
                        double amt) {
            be.args(guid, date, vt, vno, party, name, type, amt).run();
            be.reset();
        };
        if (kind < 40) {
            const int d = rng.below(kDebtors);
            const double base = 100.0 * (10 + rng.below(1000));
            // The base is whole hundreds of rupees, so its 18 % is whole rupees:
            // no half paisa for the rounding's tie rule to decide.
            const double gst = util::round_paisa(base * 0.18);
            const std::string p = debtor(d);
            vch("Sales", p, base + gst);
            line("Sales", p, p, base + gst);
            line("Sales", p, "Sales", -base);
            line("Sales", p, "Output GST", -gst);
            const int qty = 1 + rng.below(20);
            ie.args(guid, date, "Sales", "Sales", vno, p, "Item " + std::to_string(rng.below(kItems)), double(qty),
                    base / qty, base, "out")
                .run();
            ie.reset();
            bill("Sales", p, "S-" + vno, "New Ref", base + gst);
            last_sale[d] = "S-" + vno;
        } else if (kind < 65) {
            const int d = rng.below(kDebtors);
            const std::string p = debtor(d);
            const double amt = 100.0 * (10 + rng.below(800));
            vch("Receipt", p, amt);
            line("Receipt", p, "HDFC Bank", amt);
            line("Receipt", p, p, -amt);
            bill("Receipt", p, last_sale[d].empty() ? "ADV-" + vno : last_sale[d],
                 last_sale[d].empty() ? "Advance" : "Agst Ref", -amt);
        } else if (kind < 80) {
            const int c = rng.below(kCreditors);
            const std::string p = creditor(c);
            const double base = 100.0 * (10 + rng.below(1000));
            const double gst = util::round_paisa(base * 0.18);
            vch("Purchase", p, base + gst);
            line("Purchase", p, "Purchase", base);
            line("Purchase", p, "Output GST", gst);
            line("Purchase", p, p, -(base + gst));
            const int qty = 1 + rng.below(20);
            ie.args(guid, date, "Purchase", "Purchase", vno, p, "Item " + std::to_string(rng.below(kItems)),
                    double(qty), base / qty, base, "in")
                .run();
            ie.reset();
            bill("Purchase", p, "P-" + vno, "New Ref", -(base + gst));
            last_buy[c] = "P-" + vno;
        } else if (kind < 90) {
            const int c = rng.below(kCreditors);
            const std::string p = creditor(c);
            const double amt = 100.0 * (10 + rng.below(800));
            vch("Payment", p, amt);
            line("Payment", p, p, amt);
            line("Payment", p, "HDFC Bank", -amt);
            bill("Payment", p, last_buy[c].empty() ? "ADV-" + vno : last_buy[c],
                 last_buy[c].empty() ? "Advance" : "Agst Ref", amt);
        } else {
            const double amt = 10.0 * (10 + rng.below(500));
            vch("Journal", "", amt);
            line("Journal", "", expense(rng.below(kExpenses)), amt);
            line("Journal", "", "Cash", -amt);
        }
    }
    store::commit(con);
    con.exec("ANALYZE");
}

double cpu_now_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double last_cpu_ms = 0;

// Wall time of f; its processor time is left in last_cpu_ms (on a busy
// machine the wall time also holds the waits for a processor).
double time_ms(const std::function<void()>& f) {
    double c0 = cpu_now_ms();
    auto t0 = Clock::now();
    f();
    last_cpu_ms = cpu_now_ms() - c0;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Run {
    std::string label;
    std::function<Json(tools::Toolbox&)> f;
};

// The reports timed, in their order; `ledger` is the statement's ledger.
std::vector<Run> report_runs(const std::string& ledger) {
    return {
        {"trial_balance (by group, as on 2026-03-31)",
         [](tools::Toolbox& tb) { return tools::trial_balance(tb, std::string("2026-03-31"), std::nullopt); }},
        {"trial_balance (by ledger, as on 2026-03-31)",
         [](tools::Toolbox& tb) { return tools::trial_balance(tb, std::string("2026-03-31"), std::string("ledger")); }},
        {"outstanding (receivable ageing)",
         [](tools::Toolbox& tb) { return tools::outstanding(tb, std::nullopt, std::nullopt, std::string("2026-03-31"), false, false); }},
        {"outstanding (receivable bill-wise)",
         [](tools::Toolbox& tb) { return tools::outstanding(tb, std::nullopt, std::nullopt, std::string("2026-03-31"), true, false); }},
        {"group_summary (Sundry Debtors, FY 2025-26)",
         [](tools::Toolbox& tb) {
             return tools::group_summary(tb, std::string("Sundry Debtors"), std::string("2025-04-01"),
                                         std::string("2026-03-31"));
         }},
        {"ledger_statement (" + ledger + ", FY 2025-26)",
         [ledger](tools::Toolbox& tb) {
             return tools::ledger_statement(tb, ledger, std::string("2025-04-01"), std::string("2026-03-31"));
         }},
    };
}

// The child of --first: the warm-up as the program runs it (when `warm`),
// then one report on a fresh toolbox. Prints "<warm-up ms> <report ms>
// <report cpu ms> <rows>" on one line.
int first_call(const char* db, const char* index, const char* ledger, const char* warm) {
    const fs::path path = db;
    tools::ToolboxSettings s;
    s.data_dir = path.parent_path();
    const auto runs = report_runs(ledger);
    const std::size_t i = std::strtoul(index, nullptr, 10);
    if (i >= runs.size()) return 2;
    double warm_ms = -1;
    if (std::string(warm) == "1") warm_ms = time_ms([&] { tools::Toolbox::warm_up(path); });
    Json p;
    rusage u0{};
    getrusage(RUSAGE_SELF, &u0);
    const double ms = time_ms([&] {
        tools::Toolbox one(s, "Bench Co", path);
        p = runs[i].f(one);
    });
    std::printf("%.1f %.1f %.1f %lld\n", warm_ms, ms, last_cpu_ms,
                static_cast<long long>(p["row_count"].get<std::int64_t>()));
    // BENCH_AGAIN=1: the same report again in the same process, to stderr
    // (what the first call pays more than a later one).
    if (std::getenv("BENCH_AGAIN")) {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        const long faults = u.ru_minflt;
        const double again = time_ms([&] {
            tools::Toolbox one(s, "Bench Co", path);
            p = runs[i].f(one);
        });
        getrusage(RUSAGE_SELF, &u);
        std::fprintf(stderr, "first: page faults %ld; ", faults - u0.ru_minflt);
        std::fprintf(stderr, "again %.1f ms (page faults %ld)\n", again, u.ru_minflt - faults);
    }
    return 0;
}

// Runs this program again with --first and reads its line back.
bool first_call_child(const fs::path& db, std::size_t index, const std::string& ledger, bool warm, double& warm_ms,
                      double& ms, double& cpu_ms, long long& rows) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(stdout);
    const std::string ix = std::to_string(index);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/proc/self/exe", "bench_reports", "--first", db.c_str(), ix.c_str(), ledger.c_str(), warm ? "1" : "0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return std::sscanf(out.c_str(), "%lf %lf %lf %lld", &warm_ms, &ms, &cpu_ms, &rows) == 4;
}

// The ledger statement's queries in plain SQLite on its own connection (sized
// as the toolbox sizes its reader): the opening, the sum before the period
// and the lines with their particulars and narration, every row stepped and
// each column read. Returns the lines read.
long long plain_statement(sqlite3* db, const std::string& ledger, const char* from, const char* to) {
    static volatile std::size_t sink = 0;
    long long lines = 0;
    auto run = [&](const char* sql, bool count) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "plain query: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
        sqlite3_bind_text(st, 1, ledger.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_bind_parameter_count(st) >= 2) sqlite3_bind_text(st, 2, from, -1, SQLITE_STATIC);
        if (sqlite3_bind_parameter_count(st) >= 3) sqlite3_bind_text(st, 3, to, -1, SQLITE_STATIC);
        std::size_t got = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            for (int c = 0; c < n; ++c) {
                switch (sqlite3_column_type(st, c)) {
                    case SQLITE_INTEGER: got += static_cast<std::size_t>(sqlite3_column_int64(st, c)); break;
                    case SQLITE_FLOAT: got += static_cast<std::size_t>(sqlite3_column_double(st, c)); break;
                    case SQLITE_TEXT:
                        got += sqlite3_column_text(st, c)[0];
                        got += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
                        break;
                    default: break;
                }
            }
            if (count) ++lines;
        }
        sqlite3_finalize(st);
        sink = sink + got;
    };
    run("SELECT opening FROM ledgers WHERE name=?1", false);
    run("SELECT SUM(amount) FROM v_ledger_entries WHERE ledger=?1 AND date<?2", false);
    run("SELECT e.date, e.vtype, e.vno, e.debit, e.credit, e.narration,"
        " (SELECT o.ledger FROM ledger_entries o WHERE o.guid=e.guid AND o.ledger<>?1"
        " ORDER BY ABS(o.amount) DESC LIMIT 1)"
        " FROM v_ledger_entries e WHERE e.ledger=?1 AND e.date BETWEEN ?2 AND ?3"
        " ORDER BY e.date, e.vno",
        true);
    return lines;
}

}  // namespace

int run_size(int vouchers, const fs::path& dir, bool keep);

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--first") return first_call(argv[2], argv[3], argv[4], argv[5]);
    std::vector<int> sizes{100000, 500000};
    if (argc > 1) {
        sizes.clear();
        std::string list = argv[1];
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            char* end = nullptr;
            const long n = std::strtol(item.c_str(), &end, 10);
            if (item.empty() || *end != '\0' || n < 1 || n > 10000000) {
                std::fprintf(stderr, "usage: bench_reports [vouchers[,vouchers...] [folder]]  (vouchers 1 to 10,000,000)\n");
                return 2;
            }
            sizes.push_back(static_cast<int>(n));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    // A second argument keeps the copies in that folder (built once, reused).
    const bool keep = argc > 2;
    for (int v : sizes) {
        const fs::path dir = keep ? fs::path(argv[2]) / std::to_string(v)
                                  : fs::temp_directory_path() / ("bench_reports_" + std::to_string(::getpid()) + "_" +
                                                                 std::to_string(v));
        if (int rc = run_size(v, dir, keep)) return rc;
    }
    return 0;
}

int run_size(int vouchers, const fs::path& dir, bool keep) {
    fs::create_directories(dir);
    const fs::path path = dir / "bench.db";
    std::printf("==== %d vouchers\n", vouchers);
    if (!fs::exists(path)) {
        double build_ms = time_ms([&] { build(path, vouchers); });
        std::printf("copy of %d vouchers built in %.0f ms\n", vouchers, build_ms);
    }

    {
        // As every synced copy has it: the count of voucher writes by which
        // the toolboxes share what they read of the vouchers.
        auto con = store::connect_path(path, false);
        if (!store::get_meta(con, "vouchers_written")) {
            store::begin(con);
            store::set_meta(con, "vouchers_written", "1");
            store::commit(con);
        }
    }
    tools::ToolboxSettings s;
    s.data_dir = dir;

    // The first question of a process: a fresh toolbox resolving a typed
    // name and drawing the trial balance, with nothing kept, then the same
    // after the warm-up the program runs at start and after a sync.
    {
        auto first_question = [&](const char* label) {
            tools::Toolbox one(s, "Bench Co", path);
            double resolve_ms = time_ms([&] { one.resolve("ledger", std::string("debtor 0042")); });
            double report_ms =
                time_ms([&] { tools::trial_balance(one, std::string("2026-03-31"), std::nullopt); });
            std::printf("%-48s resolve %8.1f ms %s (target < 20 ms), trial_balance %8.1f ms %s (target < %.0f ms)\n",
                        label, resolve_ms, resolve_ms < 20 ? "ok" : "SLOW", report_ms,
                        report_ms < (vouchers >= 500000 ? 500 : 1000) ? "ok" : "SLOW",
                        vouchers >= 500000 ? 500.0 : 1000.0);
        };
        tools::Toolbox::drop_kept();
        first_question("first call in the process");
        tools::Toolbox::drop_kept();
        double warm_ms = time_ms([&] { tools::Toolbox::warm_up(path); });
        std::printf("%-48s %8.1f ms (cpu %.1f ms, on a thread of its own in the program)\n", "warm-up", warm_ms,
                    last_cpu_ms);
        first_question("first call after warm-up");
    }

    tools::Toolbox tb(s, "Bench Co", path);
    auto busiest = tb.q(
        "SELECT ledger, COUNT(*) FROM v_ledger_entries WHERE date BETWEEN '2025-04-01' AND '2026-03-31'"
        " GROUP BY ledger ORDER BY 2 DESC LIMIT 1");
    const std::string ledger = busiest.rows.at(0).at(0).get<std::string>();

    const std::vector<Run> runs = report_runs(ledger);
    const double target = vouchers >= 500000 ? 500 : 1000;
    // BENCH_ONLY=<text> runs only the reports whose label holds it (for a profiler).
    const char* only = std::getenv("BENCH_ONLY");

    // The first call of each report in a process of its own, after the
    // program's warm-up and, for what the warm-up spares, without it; three
    // processes each (the machine is shared, so the least and the middle
    // figure are shown).
    std::printf("first call of each report in its own process (3 processes each; least / middle):\n");
    std::printf("%-48s %8s %10s %18s %10s %18s %26s %6s\n", "report", "rows", "warm-up ms", "first ms", "first cpu",
                "no warm-up", "each first ms (limit)", "load");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (only && runs[i].label.find(only) == std::string::npos) continue;
        std::vector<double> warm, first, cpu, cold;
        long long rows = 0;
        // The machine's load as the runs begin: the figures of a shared
        // machine are read beside it.
        double load = -1;
        getloadavg(&load, 1);
        for (int k = 0; k < 3; ++k) {
            double w = 0, ms = 0, c = 0, cw = 0, cms = 0, cc = 0;
            if (!first_call_child(path, i, ledger, true, w, ms, c, rows) ||
                !first_call_child(path, i, ledger, false, cw, cms, cc, rows)) {
                std::printf("%-48s the report process failed\n", runs[i].label.c_str());
                return 1;
            }
            warm.push_back(w), first.push_back(ms), cpu.push_back(c), cold.push_back(cms);
        }
        const std::vector<double> each = first;  // in the order run
        for (auto* v : {&warm, &first, &cpu, &cold}) std::sort(v->begin(), v->end());
        char each_text[64];
        std::snprintf(each_text, sizeof each_text, "%.0f %.0f %.0f (%.0f)", each[0], each[1], each[2], target);
        std::printf("%-48s %8lld %10.1f %8.1f / %7.1f %10.1f %8.1f / %7.1f %26s %6.2f %s (target < %.0f ms in every"
                    " run, ratio of the slowest %.2f)\n",
                    runs[i].label.c_str(), rows, warm[1], first[0], first[1], cpu[0], cold[0], cold[1], each_text,
                    load, first[2] < target ? "ok" : "SLOW", target, first[2] / target);
    }

    const char* dump = std::getenv("BENCH_DUMP");
    int n = 0;
    for (auto& r : runs) {
        ++n;
        if (only && r.label.find(only) == std::string::npos) continue;
        Json p;
        // Each run on a fresh toolbox, as each question gets one.
        auto fresh = [&] {
            tools::Toolbox one(s, "Bench Co", path);
            p = r.f(one);
        };
        double first = time_ms(fresh);
        double best = first, best_cpu = last_cpu_ms;
        for (int i = 0; i < 2; ++i) {
            double t = time_ms(fresh);
            if (t < best) best = t, best_cpu = last_cpu_ms;
        }
        std::printf("%-48s %8lld %10.1f %10.1f %10.1f %s (target < %.0f ms)\n", r.label.c_str(),
                    static_cast<long long>(p["row_count"].get<std::int64_t>()), first, best, best_cpu,
                    best < target ? "ok" : "SLOW", target);
        if (dump) {  // one more run, not timed
            tools::Toolbox one(s, "Bench Co", path);
            r.f(one);
            const Json table = one.datasets.back().to_json();
            std::string name = std::to_string(vouchers);
            name += '-';
            name += std::to_string(n);
            name += ".json";
            std::ofstream out(fs::path(dump) / name);
            out << table.dump(1) << "\n";
        }
    }
    tb.close();

    // The ledger statement beside its queries in plain SQLite, alternated,
    // best of five each.
    if (!only || runs.back().label.find(only) != std::string::npos) {
        sqlite3* plain = nullptr;
        if (sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            std::printf("plain SQLite could not open the copy\n");
            return 1;
        }
        {
            std::error_code ec;
            const auto kb = static_cast<long long>(fs::file_size(path, ec) / 1024);
            const std::string tune = "PRAGMA cache_size=-" + std::to_string(std::clamp(kb, 2048LL, 131072LL)) +
                                     "; PRAGMA mmap_size=2147483648;";
            sqlite3_exec(plain, tune.c_str(), nullptr, nullptr, nullptr);
        }
        double best_tool = 1e18, best_plain = 1e18;
        long long plain_rows = 0, tool_rows = 0;
        for (int i = 0; i < 5; ++i) {
            best_tool = std::min(best_tool, time_ms([&] {
                                     tools::Toolbox one(s, "Bench Co", path);
                                     tool_rows = runs.back().f(one)["row_count"].get<std::int64_t>();
                                 }));
            best_plain = std::min(best_plain, time_ms([&] {
                                      plain_rows = plain_statement(plain, ledger, "2025-04-01", "2026-03-31");
                                  }));
        }
        sqlite3_close(plain);
        std::printf("%-48s %8lld %10.1f ms, plain SQLite %lld lines %.1f ms: ratio %.2f %s (target <= 1)\n",
                    "ledger_statement beside plain SQLite", tool_rows, best_tool, plain_rows, best_plain,
                    best_tool / best_plain, best_tool <= best_plain ? "ok" : "SLOW");
    }
    if (!keep) fs::remove_all(dir);
    return 0;
}
