// Matching a bill read from a photo against large masters: a 30-line bill
// against 20,000 stock items and 5,000 party ledgers (creditors and debtors),
// with learned names for the supplier and 2,000 purchases to look for the
// same bill among. Every reading queries the masters afresh and scores every
// line against every stock item, so the whole `match` is timed, several runs.
// Limit: under 1 s per bill.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_clock.hpp"
#include "posting/billphoto.hpp"
#include "store/db.hpp"
#include "util/json.hpp"

using namespace zandrel;
using bench::Clock;
using bench::cpu_ms;
using bench::ms;

// Builds a throwaway SQLite database of generated items, parties and purchases, then composes one
// bill out of names taken from those same rows, so the right answers are known. The learned names
// are stored before the runs begin, and each run then matches the same bill over a fresh
// connection. Wall and CPU times are gathered over the runs, while the count of proposed items is
// that of the last run. Going over the limit shows only in the printed ratio and leaves the exit
// code at 0.
int main() {
    namespace fs = std::filesystem;
    // The process id in the name keeps two runs started at the same time out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("bench_billphoto_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    billphoto::set_data_dir(dir);
    fs::path db = dir / "books.db";
    store::create_database(db);

    const char* brand[] = {"Havells", "Polycab", "Finolex", "Anchor", "Syska", "Philips", "Bajaj", "Crompton",
                           "Orient", "Usha", "Wipro", "Legrand", "Schneider", "Kajaria", "Asian", "Berger"};
    const char* kind[] = {"LED Bulb", "Copper Wire", "Ceiling Fan", "Switch", "Socket", "MCB", "Tube Light",
                          "Exhaust Fan", "Floor Tile", "Wall Paint", "Primer", "PVC Pipe", "Conduit", "Panel Light"};
    const char* size[] = {"9W", "1.5 sq mm", "1200mm", "6A", "16A", "32A", "20W", "600x600", "20 L", "4 L", "25mm",
                          "1 inch", "2x2 ft", "12W"};
    const char* first[] = {"Sharma", "Gupta", "Patel", "Agarwal", "Mehta", "Shah", "Reddy", "Iyer", "Khan", "Singh",
                           "Verma", "Jain", "Bansal", "Kapoor", "Malhotra", "Chopra", "Desai", "Joshi", "Nair", "Rao"};
    const char* second[] = {"Traders", "Enterprises", "Industries", "& Sons", "Brothers", "Agencies", "Steels",
                            "Electricals", "Hardware", "Distributors"};
    // A fixed seed gives one build the same names on each run, so figures taken before and after a
    // change can be compared.
    std::mt19937 rng(7);
    std::vector<std::string> items, parties;
    {
        auto con = store::connect_path(db, false);
        // Each group is listed under itself with 0, and Local Suppliers also under Sundry
        // Creditors with 1. A party in Local Suppliers is thus a creditor only through this tree,
        // not by its parent's name.
        con.exec(
            "INSERT INTO group_tree VALUES ('Sundry Creditors','Sundry Creditors',0),"
            "('Sundry Debtors','Sundry Debtors',0),('Local Suppliers','Local Suppliers',0),"
            "('Local Suppliers','Sundry Creditors',1)");
        auto it = con.prepare("INSERT OR IGNORE INTO stock_items (name, unit) VALUES (?, 'Nos')");
        // Counts the names stored, not the tries: a name drawn twice is ignored by the insert,
        // changes nothing and is not added to items. The vector therefore holds exactly the 20,000
        // names in the table.
        for (int i = 0; items.size() < 20000; ++i) {
            std::string n = std::string(brand[rng() % 16]) + " " + kind[rng() % 14] + " " + size[rng() % 14] + " " +
                            std::to_string(i % 1499);
            it.reset();
            it.args(n).run();
            if (con.changes()) items.push_back(n);
        }
        auto lg = con.prepare("INSERT OR IGNORE INTO ledgers (name, parent, gstin) VALUES (?, ?, ?)");
        const char* groups[] = {"Sundry Creditors", "Local Suppliers", "Sundry Debtors"};
        for (int i = 0; parties.size() < 5000; ++i) {
            std::string n = std::string(first[rng() % 20]) + " " + second[rng() % 10] + " " + std::to_string(i % 997);
            lg.reset();
            // The groups take turns, so about two thirds of the parties are creditors and one
            // third debtors. The number gives each try its own GSTIN of 15 characters,
            // 27ABCDE1000F1Z5 for the first, as long as 1000 + i has four digits.
            lg.args(n, groups[i % 3], "27ABCDE" + std::to_string(1000 + i) + "F1Z5").run();
            if (con.changes()) parties.push_back(n);
        }
        auto v = con.prepare(
            "INSERT INTO vouchers (guid, date, vtype, base_type, vno, party, reference, cancelled, optional) "
            "VALUES (?, '2024-06-01', 'Purchase', 'Purchase', ?, ?, ?, 0, 0)");
        // The first 2,000 parties get one purchase each. The bill's supplier, party 1234, has
        // INV-1234, while the bill's own number, INV-77, stands in the books under party 77.
        for (int i = 0; i < 2000; ++i) {
            v.reset();
            v.args('g' + std::to_string(i), std::string("P-").append(std::to_string(i)),
                   parties[static_cast<size_t>(i) % parties.size()], std::string("INV-").append(std::to_string(i)))
                .run();
        }
        // The timed runs read through connections of their own, which see only committed rows.
        store::commit(con);
    }

    // The bill: 30 lines, a third printed exactly, a third the supplier's own
    // way (learned from the last bill), a third loosely.
    const std::string supplier = parties[1234];
    Json lines = Json::array();
    std::vector<std::pair<std::string, std::string>> learned;
    for (int i = 0; i < 30; ++i) {
        // Steps of 613 spread the lines over the whole master. The last index is 29 * 613 =
        // 17,777, which must stay below the number of items if either count is changed.
        const std::string& item = items[static_cast<size_t>(i) * 613];
        std::string printed = item;
        if (i % 3 == 1) {
            printed = "SUPPLIER CODE " + std::to_string(9000 + i) + " " + item.substr(0, item.find(' '));
            learned.emplace_back(printed, item);
        } else if (i % 3 == 2) {
            std::transform(printed.begin(), printed.end(), printed.begin(), ::toupper);
            // Two characters are cut from the middle after the change to capitals: "Usha Switch 6A
            // 12" has 17 characters, loses those at 8 and 9, and becomes "USHA SWIH 6A 12".
            printed.erase(printed.size() / 2, 2);
        }
        lines.push_back(Json{{"name", printed}, {"hsn", "8539"}, {"qty", 10 + i}, {"unit", "PCS"}, {"rate", 95.5},
                             {"discount_pct", i % 4 == 0 ? 5 : 0}, {"taxable_value", (10 + i) * 95.5}, {"gst_rate", 18}});
    }
    // Must use the same company and supplier names as the bill and the match calls below.
    billphoto::remember("Bench Co", supplier, learned);
    Json bill = {{"supplier_name", supplier}, {"supplier_gstin", ""}, {"bill_no", "INV-77"}, {"bill_date", "05/06/2024"},
                 {"items", lines}, {"cgst", 100}, {"sgst", 100}, {"total", 50000}, {"other_charges", Json::array()}};

    const int runs = 5;
    double worst = 0, total_wall = 0, total_cpu = 0;
    std::size_t chosen = 0;
    for (int r = 0; r < runs; ++r) {
        // Opened before the clock starts, so the cost of connecting is not part of the figure.
        auto con = store::connect_path(db, true);
        auto t0 = Clock::now();
        double c0 = cpu_ms();
        Json out = billphoto::match(con, "Bench Co", bill);
        double wall = ms(Clock::now() - t0), cpu = cpu_ms() - c0;
        worst = std::max(worst, wall);
        total_wall += wall;
        total_cpu += cpu;
        // Reset in each run, otherwise five runs would report up to 150 lines out of 30.
        chosen = 0;
        for (const auto& l : out["lines"])
            if (!l["item"].get<std::string>().empty()) ++chosen;
        if (out["supplier"]["match"] != supplier) std::printf("warning: the supplier was not matched\n");
    }
    const double limit = 1000;
    std::printf("stock items: %zu, parties: %zu, bill lines: 30, runs: %d\n", items.size(), parties.size(), runs);
    // The ratio is taken from the slowest run, not the mean: a worst run of 250 ms prints 0.250.
    std::printf("match of one bill: mean %.1f ms wall (%.1f ms CPU), worst %.1f ms   ratio to the 1 s limit: %.3f\n",
                total_wall / runs, total_cpu / runs, worst, worst / limit);
    std::printf("lines with a proposed item: %zu of 30\n", chosen);
    // Setting KEEP to anything, even to nothing, leaves the database in place for a look
    // afterwards.
    if (!std::getenv("KEEP")) fs::remove_all(dir);
    return 0;
}
