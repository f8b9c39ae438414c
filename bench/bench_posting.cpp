// The preview of a posting payload of 2,000 vouchers with three lines each,
// against a copy with 20,000 ledgers and 5,000 stock items (targets: under
// 5 s, peak memory under 200 MB). Each payload is previewed in a child
// process of its own, so its peak resident size is the preview's alone.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "entries/entries.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"

using namespace zandrel;
namespace fs = std::filesystem;

namespace {

// Party and sales ledgers share one index: 0 to 17999 become "Party N Traders" under Sundry
// Debtors, and 18000 to 19999 become "Sales Ledger N". The payload builds its names from the same
// ranges, so the two must change together.
void make_books(const fs::path& db) {
    store::create_database(db);
    auto con = store::connect_path(db, false);
    // Each group has a group_tree row to itself at 0 and one to its ancestor at the distance up,
    // so Sundry Debtors reaches Current Assets at 1.
    con.exec(
        "INSERT INTO groups(name,parent) VALUES ('Current Assets',''),('Sundry Debtors','Current Assets'),"
        "('Sales Accounts',''),('Duties & Taxes','');"
        "INSERT INTO group_tree VALUES ('Current Assets','Current Assets',0),('Sundry Debtors','Sundry Debtors',0),"
        "('Sundry Debtors','Current Assets',1),('Sales Accounts','Sales Accounts',0),('Duties & Taxes','Duties & Taxes',0);"
        "INSERT INTO voucher_types VALUES ('Sales','Sales','Sales');"
        "INSERT INTO meta VALUES ('company_state','Maharashtra');");
    auto led = con.prepare("INSERT INTO ledgers(name, parent, state) VALUES (?, ?, '')");
    for (int i = 0; i < 20000; ++i) {
        std::string name = i < 18000 ? "Party " + std::to_string(i) + " Traders" : "Sales Ledger " + std::to_string(i);
        led.args(name, std::string(i < 18000 ? "Sundry Debtors" : "Sales Accounts")).run();
        led.reset();
    }
    auto item = con.prepare("INSERT INTO stock_items(name, unit) VALUES (?, 'Nos')");
    for (int i = 0; i < 5000; ++i) {
        item.args("Item " + std::to_string(i)).run();
        item.reset();
    }
    store::commit(con);
}

// Party names are in lower case, unlike the ledgers' own, so an exact comparison would find none
// of them. Steps of 7 give each voucher a different party, from 0 up to 13993.
Json payload(bool items) {
    Json vs = Json::array();
    for (int i = 0; i < 2000; ++i) {
        Json v{{"ref_id", "B-" + std::to_string(i)},
               {"voucher_type", "Sales"},
               {"date", "2024-06-10"},
               {"party", "party " + std::to_string((i * 7) % 18000) + " traders"}};
        if (items) {
            Json its = Json::array();
            // Items run on from voucher to voucher and wrap at 5000: voucher 1666 takes items
            // 4998, 4999 and 0.
            for (int k = 0; k < 3; ++k)
                its.push_back(Json{{"item", "Item " + std::to_string((i * 3 + k) % 5000)}, {"qty", 2 + k}, {"rate", 125.5}});
            v["items"] = its;
            v["item_ledger"] = "Sales Ledger " + std::to_string(18000 + i % 2000);
        } else {
            v["lines"] = Json::array({Json{{"ledger", "Sales Ledger " + std::to_string(18000 + i % 2000)}, {"amount", 1000 + i}},
                                      Json{{"ledger", "Sales Ledger 19999"}, {"amount", 90}},
                                      Json{{"ledger", "Sales Ledger 19998"}, {"amount", 90}}});
        }
        vs.push_back(std::move(v));
    }
    return Json{{"company", "Bench"}, {"vouchers", vs}};
}

// A ratio below 1 is within the limit: 2.5 s against 5 s prints 0.50.
void figure(const char* what, double value, const char* unit, double limit) {
    std::printf("  %-34s %9.1f %s   (limit %.0f %s, ratio %.2f)\n", what, value, unit, limit, unit, value / limit);
}

// The child sends its time and draft count back through the pipe, while its peak memory comes from
// the kernel when it is reaped.
void run(const fs::path& db, const fs::path& data, bool items) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        posting::set_data_dir(data);
        // Built before the clock starts, so the time leaves it out, though its memory counts in
        // the child's peak.
        Json p = payload(items);
        posting::Host host;
        host.pick_company = [](const std::string& w) { return w; };
        host.connect = [db](const std::string&) { return store::connect_path(db, false); };
        auto t0 = std::chrono::steady_clock::now();
        Json r = posting::preview(host, p);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double ok = r["summary"]["ok"].get<int>();
        double out[2] = {secs, ok};
        (void)!write(fds[1], out, sizeof out);
        // Ends without flushing stdio, as a normal exit could print again any output buffered
        // before the fork.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // read that hangs, and the figures stay 0.
    close(fds[1]);
    double in[2] = {0, 0};
    (void)!read(fds[0], in, sizeof in);
    close(fds[0]);
    int status = 0;
    rusage ru{};
    // Gives the usage of this child alone, so the first run's peak can't hide the second's.
    wait4(pid, &status, 0, &ru);
    std::printf("%s: 2,000 vouchers x 3 lines, %d drafts made\n", items ? "Item invoices" : "Accounting invoices",
                static_cast<int>(in[1]));
    figure("preview time", in[0], "s", 5);
    // Linux reports ru_maxrss in kilobytes, hence the division.
    figure("peak memory of the preview process", ru.ru_maxrss / 1024.0, "MB", 200);
}

}  // namespace

// The process id in the directory name keeps concurrent runs apart. Both runs use the same books,
// so the directory goes only after the second.
int main() {
    fs::path dir = fs::temp_directory_path() / ("bench_posting_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path db = dir / "books.db";
    make_books(db);
    std::printf("Copy: 20,000 ledgers, 5,000 stock items\n");
    run(db, dir, true);
    run(db, dir, false);
    fs::remove_all(dir);
}
