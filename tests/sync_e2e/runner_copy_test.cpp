// The `runner` program syncs against the Tally simulator, and after every
// sync that ends with status 0 its copy holds exactly Tally's books: when
// Tally's fast report goes wrong after it was verified, when the copy was
// changed by hand before a `sync --full`, when an answer in an 8-bit
// character set merges two masters, when godowns or units swap names or a
// renamed one's old name is taken by a new one, when two ledgers swap names
// while a first read is stopped, when Tally is restored from its own backup
// (and altered after it up to the copy's alteration ids), when a voucher
// changes in Tally under an unchanged alteration id before a `sync --full`,
// and when narrations carry blanks and line breaks around their text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sync_e2e/e2e_support.hpp"
#include "tally/tally_client.hpp"

using namespace zandrel;
using zandrel::e2e::RunnerChild;

namespace fs = std::filesystem;

namespace {

bool runner_missing() { return e2e::runner_binary().empty(); }

#define SKIP_WITHOUT_RUNNER()                                                                                 \
    do {                                                                                                      \
        if (runner_missing()) {                                                                               \
            if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target"; \
            GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";                                    \
        }                                                                                                     \
    } while (0)

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// A runner in a folder of its own over a simulator, with its copy's file.
struct RunnerOverSim {
    RunnerOverSim(const fs::path& folder, fakes::TallySimulator& simulator)
        : sim(simulator), name(sim.books().companies.at(0).name), child(folder, sim.port()),
          db_file(child.data_dir() / (store::safe_name(name) + ".db")) {}

    fakes::TallySimulator& sim;
    std::string name;
    RunnerChild child;
    fs::path db_file;

    // Runs `runner sync <args>`; the raw wait status.
    int sync(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{"sync"};
        argv.insert(argv.end(), args.begin(), args.end());
        child.start(argv);
        return child.wait();
    }
    std::string output() const { return child.out() + child.err(); }
    // What makes the copy differ from the simulator's books now, vouchers
    // and ledger balances alike (empty: the copy equals Tally).
    std::vector<std::string> differences() const {
        const fakes::Company books = sim.books().companies.at(0);
        store::Db db = store::connect_path(db_file, true);
        auto out = e2e::copy_differences(db, books);
        for (auto& d : e2e::balance_differences(db, books)) out.push_back(std::move(d));
        return out;
    }
};

// A plain two-line voucher of the books, from the middle of them.
const fakes::Voucher& middle_plain_voucher(const fakes::Company& c) {
    for (std::size_t k = c.vouchers.size() / 2; k < c.vouchers.size(); ++k) {
        const auto& v = c.vouchers[k];
        if (v.inventory.empty() && v.posted() && v.ledger_entries.size() == 2) return v;
    }
    throw std::runtime_error("no plain voucher in the demo books");
}

}  // namespace

// The fast report is verified against the normal read on the first sync, and
// later goes wrong: it leaves out the last voucher of every period asked
// (its index and count too), or it gives the first line of every voucher a
// rupee more. The plain sync, `sync --full` and the plain sync after it each
// end with the copy equal to Tally: a voucher the fast report left out is
// removed only when the normal index leaves it out too, and a voucher whose
// lines do not add up is read again the normal way.
TEST(RunnerCopy, AFastReportThatGoesWrongAfterItWasVerifiedNeitherRemovesNorStoresWhatTallyDoesNotHold) {
    SKIP_WITHOUT_RUNNER();
    struct Case {
        const char* what;
        fakes::FastSkew skew;
    };
    const Case cases[] = {{"vouchers left out", fakes::FastSkew::MissingVoucher},
                          {"amounts that do not add up", fakes::FastSkew::Amount}};
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::TallySimulator sim(
            fakes::make_demo_books({.seed = 16, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        int status = r.sync();
        ASSERT_TRUE(exited_ok(status)) << r.output();
        ASSERT_EQ(e2e::file_meta(r.db_file, "fast_sync").value_or("").rfind("ok:", 0), 0u) << r.output();

        // Tally changes a narration and gains a voucher, then its fast report goes wrong.
        const fakes::Company books = sim.books().companies.at(0);
        const fakes::Voucher& like = middle_plain_voucher(books);
        sim.alter_voucher(r.name, books.vouchers.front().guid, [](fakes::Voucher& v) { v.narration = "Changed in Tally"; });
        fakes::Voucher added = like;
        added.guid.clear();
        added.master_id = 0;
        added.vno += "-B";
        sim.add_voucher(r.name, added);
        fakes::Behaviour wrong;
        wrong.fast_skew = k.skew;
        sim.set_behaviour(wrong);

        const std::vector<std::vector<std::string>> runs = {{}, {"--full"}, {}};
        for (const auto& args : runs) {
            SCOPED_TRACE(args.empty() ? "sync" : "sync --full");
            status = r.sync(args);
            ASSERT_TRUE(exited_ok(status)) << r.output();
            EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        }
        EXPECT_EQ(e2e::file_meta(r.db_file, "fast_sync").value_or("").rfind("off:", 0), 0u);
    }
}

// A voucher deleted in Tally with nothing else changed: the sync that finds it
// by Tally's counts asks Tally's index (fast, then normal to confirm what the
// fast one leaves out) of no day beyond the nearest days around it that Tally
// counts vouchers on, within its month, and ends with the copy equal to Tally.
TEST(RunnerCopy, ALoneDeletionIsLookedForInTheIndexOfTheDaysAroundItOnly) {
    SKIP_WITHOUT_RUNNER();
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 23, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
    RunnerOverSim r(t.path() / "run", sim);
    ASSERT_TRUE(exited_ok(r.sync())) << r.output();

    const fakes::Voucher gone = middle_plain_voucher(sim.books().companies.at(0));
    sim.delete_voucher(r.name, gone.guid);
    // The days the index may reach: from the last day before the deleted
    // voucher's that Tally still counts vouchers on, to the first after it,
    // neither outside its month.
    const std::string month = gone.date.substr(0, 7);
    std::string lowest = month + "-01", highest = month + "-31";
    const fakes::Company books = sim.books().companies.at(0);
    for (const auto& v : books.vouchers) {
        if (!v.date.starts_with(month)) continue;
        if (v.date < gone.date) lowest = std::max(lowest, v.date);
        if (v.date > gone.date) highest = std::min(highest, v.date);
    }
    auto between = [](const std::string& text, const std::string& open, const std::string& close) {
        const auto a = text.find(open);
        const auto b = a == std::string::npos ? a : text.find(close, a + open.size());
        return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
    };
    sim.clear_requests();
    ASSERT_TRUE(exited_ok(r.sync())) << r.output();
    EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
    int indexes = 0;
    for (const auto& request : sim.requests()) {
        if (request.find("KivoVchIndex") == std::string::npos && request.find("ZandrelIndex") == std::string::npos)
            continue;
        ++indexes;
        const std::string from = between(request, "<SVFROMDATE TYPE=\"Date\">", "</SVFROMDATE>");
        const std::string to = between(request, "<SVTODATE TYPE=\"Date\">", "</SVTODATE>");
        EXPECT_GE(from, tally::to_tally_date(lowest)) << gone.date;
        EXPECT_LE(to, tally::to_tally_date(highest)) << gone.date;
        EXPECT_LE(from, tally::to_tally_date(gone.date));
        EXPECT_GE(to, tally::to_tally_date(gone.date));
    }
    EXPECT_GT(indexes, 0) << r.output();
}

// The copy is changed outside the program after a first sync in ways the
// check finds (lines lost or changed so the voucher no longer adds up, a
// ledger lost, lines held twice, line rows of a voucher the copy does not
// hold, which a voucher's row deleted by hand leaves once Tally deletes the
// voucher too); `sync --full` checks every voucher against Tally's list,
// reads again what differs and ends with the copy equal to Tally. The check
// a plain sync makes once a day drops those line rows too. A change the
// check cannot see (a narration or a cancel flag changed by hand, with the
// alteration id left as it was) is not among them.
TEST(RunnerCopy, AFullSyncMendsACopyChangedOutsideTheProgram) {
    SKIP_WITHOUT_RUNNER();
    // How the check comes: asked for, or due at a plain sync a day after the last one.
    enum class Check { Full, Due };
    struct Case {
        const char* what;
        std::vector<std::string> sql;  // "?" stands for the GUID of a plain voucher of the books
        Check check = Check::Full;
        bool deleted_in_tally = false;  // the plain voucher is deleted in Tally after the edit
    };
    // Line rows copied under a GUID that neither the copy nor Tally holds.
    const std::string other_ledger_lines =
        "INSERT INTO ledger_entries SELECT guid || '-gone', date, vtype, base_type, vno, party, ledger, amount "
        "FROM ledger_entries WHERE guid = ?";
    const std::string other_stock_lines =
        "INSERT INTO inventory_entries SELECT guid || '-gone', date, vtype, base_type, vno, party, item, qty, unit, "
        "rate, amount, direction, godown FROM inventory_entries WHERE guid <> ? LIMIT 3";
    const std::string other_bill_lines =
        "INSERT INTO bill_entries SELECT guid || '-gone', date, vtype, vno, ledger, bill_name, bill_type, amount, "
        "credit_days FROM bill_entries WHERE guid <> ? LIMIT 3";
    const std::string other_cost_lines =
        "INSERT INTO cost_entries SELECT guid || '-gone', date, vtype, base_type, vno, party, ledger, category, "
        "cost_centre, amount FROM cost_entries WHERE guid <> ? LIMIT 3";
    const std::vector<Case> cases = {
        {"a voucher's lines deleted", {"DELETE FROM ledger_entries WHERE guid = ?"}},
        {"a line's amount changed", {"UPDATE ledger_entries SET amount = amount + 100 WHERE guid = ?"}},
        {"a voucher's lines held twice",
         {"INSERT INTO ledger_entries SELECT * FROM ledger_entries WHERE guid = ?"}},
        {"a ledger deleted", {"DELETE FROM ledgers WHERE name IN (SELECT ledger FROM ledger_entries WHERE guid = ?)"}},
        {"a voucher's header deleted, its lines left", {"DELETE FROM vouchers WHERE guid = ?"}},
        {"ledger lines of a voucher the copy does not hold", {other_ledger_lines}},
        {"stock lines of a voucher the copy does not hold", {other_stock_lines}},
        {"bill and cost lines of a voucher the copy does not hold", {other_bill_lines, other_cost_lines}},
        {"ledger and stock lines of a voucher the copy does not hold, at the check a day after",
         {other_ledger_lines, other_stock_lines},
         Check::Due},
        {"bill and cost lines of a voucher the copy does not hold, at the check a day after",
         {other_bill_lines, other_cost_lines},
         Check::Due},
        // Last: it changes Tally for any row after it.
        {"a voucher's header deleted, its lines left, and the voucher deleted in Tally",
         {"DELETE FROM vouchers WHERE guid = ?"},
         Check::Full,
         true},
    };
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 19, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
    const std::string guid = middle_plain_voucher(sim.books().companies.at(0)).guid;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        {
            store::Db db = store::connect_path(r.db_file, false);
            for (const auto& sql : k.sql) {
                auto st = db.prepare(sql);
                st.bind(1, guid);
                st.run();
            }
            // The last whole check a little over a day ago (the check is due after 24 hours).
            if (k.check == Check::Due)
                db.exec("UPDATE meta SET value = CAST(CAST(value AS REAL) - 86460 AS TEXT) "
                        "WHERE key = 'last_full_sync_ts'");
        }
        if (k.deleted_in_tally) sim.delete_voucher(r.name, guid);
        ASSERT_NE(r.differences(), std::vector<std::string>{});
        const int status = r.sync(k.check == Check::Full ? std::vector<std::string>{"--full"} : std::vector<std::string>{});
        ASSERT_TRUE(exited_ok(status)) << r.output();
        EXPECT_NE(r.child.out().find("[sync] " + r.name + ": check + incremental ("), std::string::npos) << r.output();
        EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        store::Db db = store::connect_path(r.db_file, true);
        EXPECT_EQ(e2e::doubled_vouchers(db), 0);
    }
}

// Tally answers in Windows-1252, which holds no Indian-script letter: two
// ledgers whose names differ only in such letters come back with one name.
// The sync fails, saying so, and stores nothing of the merged masters; once
// Tally answers in UTF-8 again, the copy holds both.
TEST(RunnerCopy, AnAnswerThatLostNamesSoTwoMastersMergeFailsTheSync) {
    SKIP_WITHOUT_RUNNER();
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 23, .vouchers = 200, .companies = 1, .first_year = 2023, .years = 2}));
    sim.with_books([](fakes::Books& b) {
        auto& c = b.companies.at(0);
        for (const char* name : {"\u0930\u093e\u092e", "\u0905\u091c\u092f"}) {  // two names of three letters
            fakes::Ledger l;
            l.name = name;
            l.parent = "Sundry Debtors";
            l.opening = 100000;
            l.master_id = c.next_master_id();
            l.alter_id = c.bump_master_alter_id();
            c.ledgers.push_back(l);
        }
    });
    fakes::Behaviour eight_bit;
    eight_bit.encoding = fakes::Encoding::Cp1252;
    sim.set_behaviour(eight_bit);
    RunnerOverSim r(t.path(), sim);
    int status = r.sync();
    EXPECT_FALSE(exited_ok(status)) << r.output();
    EXPECT_NE(r.output().find("names were lost on the way"), std::string::npos) << r.output();
    if (fs::exists(r.db_file)) {
        store::Db db = store::connect_path(r.db_file, true);
        EXPECT_FALSE(db.scalar("SELECT 1 FROM ledgers LIMIT 1"));
    }

    sim.set_behaviour({});
    status = r.sync();
    ASSERT_TRUE(exited_ok(status)) << r.output();
    EXPECT_EQ(r.differences(), std::vector<std::string>{});
}

namespace {

// Two masters swap names in Tally, each rename altering its master, and the
// vouchers name them by their new names. The names are taken by value: they
// may be the masters' own, which the swap changes.
void swap_ledgers(fakes::Company& c, const std::string a, const std::string b) {
    auto swap = [&](std::string& n) {
        if (n == a) n = b;
        else if (n == b) n = a;
    };
    for (auto& l : c.ledgers)
        if (l.name == a || l.name == b) {
            swap(l.name);
            l.alter_id = c.bump_master_alter_id();
        }
    for (auto& v : c.vouchers) {
        swap(v.party);
        for (auto& e : v.ledger_entries) swap(e.ledger);
        for (auto& i : v.inventory)
            for (auto& e : i.accounting) swap(e.ledger);
    }
}

// Godowns or units, the two kinds of master the stock lines name.
enum class StockPlace { Godown, Unit };

// Masters of one kind renamed in Tally (`to`: each old name's new name, so a
// swap names both), each rename altering its master; the stock lines and the
// items name them by their new names, as Tally shows them.
void rename_in_tally(fakes::Company& c, StockPlace kind, const std::map<std::string, std::string>& to) {
    auto rename = [&to](std::string& n) {
        if (auto it = to.find(n); it != to.end()) n = it->second;
    };
    if (kind == StockPlace::Godown) {
        for (auto& g : c.godowns)
            if (to.count(g.name)) {
                rename(g.name);
                g.alter_id = c.bump_master_alter_id();
            }
    } else {
        for (auto& u : c.units)
            if (to.count(u.name)) {
                rename(u.name);
                u.alter_id = c.bump_master_alter_id();
            }
        for (auto& i : c.stock_items) rename(i.unit);
    }
    for (auto& v : c.vouchers)
        for (auto& i : v.inventory) rename(kind == StockPlace::Godown ? i.godown : i.unit);
}

// A new master of the kind under `name`, as a user creates it in Tally.
void create_in_tally(fakes::Company& c, StockPlace kind, const std::string& name) {
    const std::int64_t id = c.next_master_id();
    if (kind == StockPlace::Godown) c.godowns.push_back({name, "", id, c.bump_master_alter_id()});
    else c.units.push_back({name, 0, id, c.bump_master_alter_id()});
}

// Each stock line's voucher, item, unit and godown, sorted: of the books,
// and of a copy.
std::vector<std::string> stock_lines(const fakes::Company& c) {
    std::vector<std::string> out;
    for (const auto& v : c.vouchers)
        for (const auto& i : v.inventory) out.push_back(v.guid + " " + i.item + " [" + i.unit + "] [" + i.godown + "]");
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> stock_lines(const fs::path& db_file) {
    std::vector<std::string> out;
    store::Db db = store::connect_path(db_file, true);
    auto q = db.prepare("SELECT guid, item, unit, godown FROM inventory_entries");
    while (q.step())
        out.push_back(q.col_text(0) + " " + q.col_text(1) + " [" + q.col_text(2) + "] [" + q.col_text(3) + "]");
    std::sort(out.begin(), out.end());
    return out;
}

// The lines of `got` that `want` does not hold, at most a few: what a failure
// shows.
std::vector<std::string> lines_missing(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    std::vector<std::string> out;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(out));
    if (out.size() > 5) out.resize(5);
    return out;
}

}  // namespace

// Godowns and units renamed in Tally between two syncs in ways the names,
// taken together, do not show: two that swap names, or one renamed while a
// new one takes its old name. Tally alters no voucher, yet every stock line
// names the master it named before. The next plain sync finds them by
// identity and the copy's stock lines follow.
TEST(RunnerCopy, GodownsAndUnitsRenamedWithoutANameGoneAreFollowedByIdentity) {
    SKIP_WITHOUT_RUNNER();
    struct Case {
        const char* what;
        StockPlace kind;
        bool swap;  // otherwise the first is renamed and a new one takes its old name
    };
    const Case cases[] = {
        {"two godowns swap names", StockPlace::Godown, true},
        {"a godown renamed and its old name taken by a new one", StockPlace::Godown, false},
        {"two units swap names", StockPlace::Unit, true},
        {"a unit renamed and its old name taken by a new one", StockPlace::Unit, false},
    };
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::TallySimulator sim(
            fakes::make_demo_books({.seed = 29, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        ASSERT_EQ(stock_lines(r.db_file), stock_lines(sim.books().companies.at(0)));

        sim.with_books([&k](fakes::Books& b) {
            auto& c = b.companies.at(0);
            // The two most used of the kind, so that both name stock lines.
            std::map<std::string, int> uses;
            for (const auto& v : c.vouchers)
                for (const auto& i : v.inventory) ++uses[k.kind == StockPlace::Godown ? i.godown : i.unit];
            std::vector<std::pair<int, std::string>> by_use;
            for (const auto& [name, count] : uses)
                if (!name.empty()) by_use.emplace_back(count, name);
            std::sort(by_use.rbegin(), by_use.rend());
            ASSERT_GE(by_use.size(), 2u);
            const std::string a = by_use[0].second, b2 = by_use[1].second;
            if (k.swap) {
                rename_in_tally(c, k.kind, {{a, b2}, {b2, a}});
            } else {
                rename_in_tally(c, k.kind, {{a, a + " (old)"}});
                create_in_tally(c, k.kind, a);
            }
        });
        const auto want = stock_lines(sim.books().companies.at(0));
        ASSERT_NE(stock_lines(r.db_file), want);
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        const auto got = stock_lines(r.db_file);
        EXPECT_EQ(got, want) << "Tally's lines the copy lacks, a few: " << e2e::joined(lines_missing(want, got));
        EXPECT_EQ(r.differences(), std::vector<std::string>{});
    }
}

// A first sync whose whole read is ended on the spot at the first voucher
// read after a batch is in its stage (the resume record is in the copy).
// Whether it was.
bool first_read_killed_after_a_batch(fakes::TallySimulator& sim, RunnerOverSim& r) {
    std::atomic<pid_t> victim{0};
    std::atomic<bool> killed{false};
    fakes::Behaviour cut;
    cut.on_request = [&](const std::string& body) {
        if (killed || !e2e::is_voucher_read(body)) return;
        const pid_t pid = victim.load();
        if (pid <= 0) return;
        try {
            if (!e2e::file_meta(r.db_file, "full_resume")) return;
        } catch (const std::exception&) {
            return;  // the copy is being made; not yet
        }
        ::kill(pid, SIGKILL);
        killed = true;
    };
    sim.set_behaviour(cut);
    victim = r.child.start({"sync"});
    r.child.wait();
    victim = 0;
    sim.set_behaviour({});
    return killed.load();
}

// A first full read stopped after a batch is in its stage; meanwhile two
// ledgers that the staged vouchers name swap names in Tally (no voucher's
// alteration id moves). The read that goes on ends with the copy Tally's,
// as an uninterrupted read would.
TEST(RunnerCopy, AFirstReadThatGoesOnAfterTwoLedgersSwappedNamesEndsWithTheirNamesOfNow) {
    SKIP_WITHOUT_RUNNER();
    zandrel::testing::TempDir t;
    // Enough vouchers for a voucher read after the first batch is committed.
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 21, .vouchers = 16000, .companies = 1, .first_year = 2023, .years = 2}));
    RunnerOverSim r(t.path(), sim);

    ASSERT_TRUE(first_read_killed_after_a_batch(sim, r)) << r.output();

    // The two ledgers of the first plain voucher, which the stage holds.
    sim.with_books([](fakes::Books& b) {
        auto& c = b.companies.at(0);
        const fakes::Voucher* first = nullptr;
        for (const auto& v : c.vouchers)
            if (v.inventory.empty() && v.posted() && v.ledger_entries.size() == 2 &&
                (!first || v.date < first->date))
                first = &v;
        ASSERT_NE(first, nullptr);
        const std::string a = first->ledger_entries[0].ledger, b2 = first->ledger_entries[1].ledger;
        swap_ledgers(c, a, b2);
    });
    const int status = r.sync();
    ASSERT_TRUE(exited_ok(status)) << r.output();
    EXPECT_NE(r.child.out().find("going on from"), std::string::npos) << r.output();
    EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
}

// Tally is restored from its own backup taken at the first sync, after the
// copy followed later changes (a voucher altered, and one deleted or one
// added), so its last alteration id goes back; then the user alters another
// voucher, which takes an id the copy already saw, and the voucher count
// differs from the copy's too. The next plain sync finds the ids gone back,
// compares every voucher with Tally's list in that same sync and ends with
// the copy equal to Tally; so does the sync after it. (Tally restored and
// altered so that its last id comes back to the copy's or above it is found
// by the vouchers behind the copy's last id: the next test.)
TEST(RunnerCopy, TallyRestoredFromItsBackupIsCheckedWholeInTheSameSync) {
    SKIP_WITHOUT_RUNNER();
    struct Case {
        const char* what;
        bool deleted;  // the change after the backup deletes a voucher; otherwise it adds one
    };
    const Case cases[] = {{"a voucher deleted after the backup", true}, {"a voucher added after the backup", false}};
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::TallySimulator sim(
            fakes::make_demo_books({.seed = 37, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        const fakes::Books backup = sim.books();
        const fakes::Company& at_backup = backup.companies.at(0);

        // After the backup: a voucher's amounts and narration altered, and
        // a voucher deleted or added; the copy follows.
        const fakes::Voucher& altered = middle_plain_voucher(at_backup);
        sim.alter_voucher(r.name, altered.guid, [](fakes::Voucher& v) {
            v.ledger_entries[0].amount += 100000;
            v.ledger_entries[1].amount -= 100000;
            for (auto& e : v.ledger_entries) {
                e.bills.clear();
                e.costs.clear();
            }
            v.narration = "Altered after the backup";
        });
        if (k.deleted) {
            sim.delete_voucher(r.name, at_backup.vouchers.at(30).guid);
        } else {
            fakes::Voucher added = altered;
            added.guid.clear();
            added.master_id = 0;
            added.vno += "-N";
            sim.add_voucher(r.name, added);
        }
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        ASSERT_EQ(r.differences(), std::vector<std::string>{}) << r.output();

        // Tally restored from the backup, then another voucher's narration altered.
        sim.with_books([&backup](fakes::Books& b) { b = backup; });
        sim.alter_voucher(r.name, at_backup.vouchers.at(40).guid,
                          [](fakes::Voucher& v) { v.narration = "Altered after the restore"; });
        const auto seen = e2e::file_meta(r.db_file, "alt_vch_id");
        ASSERT_TRUE(seen);
        ASSERT_LT(sim.books().companies.at(0).alt_vch_id, std::stoll(*seen));
        for (const char* run : {"the sync after the restore", "the sync after it"}) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(exited_ok(r.sync())) << r.output();
            EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        }
    }
}

namespace {

// A plain voucher's first two lines moved by `by` rupees (its bills and cost
// lines dropped, so that they do not stand against the new amounts), and its
// narration set.
void move_plain_voucher(fakes::Voucher& v, double by, const std::string& narration) {
    v.ledger_entries[0].amount += by;
    v.ledger_entries[1].amount -= by;
    for (auto& e : v.ledger_entries) {
        e.bills.clear();
        e.costs.clear();
    }
    v.narration = narration;
}

}  // namespace

// Tally is restored from its own backup taken at the first sync, after the
// copy followed a later alteration of voucher X (which holds the copy's
// highest alteration id since), and the user alters again after the restore,
// so Tally's last alteration id comes back to the copy's or above it: X
// itself altered otherwise under the id the copy holds for it, other
// vouchers altered past it (X back at its old id in Tally), or X and one
// more. The ids do not go back, yet the next plain sync ends with the copy
// equal to Tally, and so does the sync after it.
TEST(RunnerCopy, TallyRestoredFromItsBackupAndAlteredUpToTheCopysIdsIsReadAgainInTheNextSync) {
    SKIP_WITHOUT_RUNNER();
    struct Case {
        const char* what;
        std::vector<int> altered;  // after the restore, in order: -1 is X, others a voucher by its place
    };
    const Case cases[] = {{"X altered otherwise under its id in the copy", {-1}},
                          {"two other vouchers altered past X's id", {40, 60}},
                          {"X altered otherwise and another after it", {-1, 60}}};
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::TallySimulator sim(
            fakes::make_demo_books({.seed = 41, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        const fakes::Books backup = sim.books();
        const fakes::Company& at_backup = backup.companies.at(0);
        const std::string x = middle_plain_voucher(at_backup).guid;

        sim.alter_voucher(r.name, x, [](fakes::Voucher& v) { move_plain_voucher(v, 1000, "Altered before the restore"); });
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        ASSERT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        const auto seen = e2e::file_meta(r.db_file, "alt_vch_id");
        ASSERT_TRUE(seen);

        sim.with_books([&backup](fakes::Books& b) { b = backup; });
        for (const int which : k.altered) {
            if (which < 0)
                sim.alter_voucher(r.name, x, [](fakes::Voucher& v) {
                    move_plain_voucher(v, 7, "Altered otherwise after the restore");
                });
            else
                sim.alter_voucher(r.name, at_backup.vouchers.at(static_cast<std::size_t>(which)).guid,
                                  [](fakes::Voucher& v) { v.narration = "Altered after the restore"; });
        }
        ASSERT_GE(sim.books().companies.at(0).alt_vch_id, std::stoll(*seen));
        for (const char* run : {"the sync after the restore", "the sync after it"}) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(exited_ok(r.sync())) << r.output();
            EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        }
    }
}

namespace {

// One change made in Tally: a plain voucher (by its place among the plain
// vouchers from the middle of the books) moved by `by` rupees with a
// narration, or deleted; or the voucher of the `which`-th highest alteration
// id at the first sync deleted; or the `which`-th voucher (by date) alone on
// its day deleted, or moved onto the day of the `onto`-th one.
enum class Pick { Plain, Ranked, Alone };

struct TallyChange {
    bool deleted;
    int which;
    double by;
    const char* narration;
    Pick pick;
    int onto = -1;
};

TallyChange altered(int which, double by, const char* narration) { return {false, which, by, narration, Pick::Plain}; }
TallyChange deleted(int which) { return {true, which, 0, "", Pick::Plain}; }
TallyChange deleted_ranked(int rank) { return {true, rank, 0, "", Pick::Ranked}; }
TallyChange deleted_alone(int which) { return {true, which, 0, "", Pick::Alone}; }
TallyChange moved_alone(int which, int onto) { return {false, which, 0, "", Pick::Alone, onto}; }

// `first`, then `count` plain vouchers from the `from`-th on altered (an
// ordinary day's work, which takes the highest alteration ids), then `last`.
std::vector<TallyChange> around_plain_altered(std::vector<TallyChange> first, int from, int count,
                                              const std::vector<TallyChange>& last) {
    std::vector<TallyChange> out = std::move(first);
    for (int i = from; i < from + count; ++i) out.push_back(altered(i, 10, "altered in a day's work"));
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

// The plain two-line vouchers of the books, from the middle of them on.
std::vector<std::string> plain_vouchers(const fakes::Company& c) {
    std::vector<std::string> out;
    for (std::size_t k = c.vouchers.size() / 2; k < c.vouchers.size(); ++k) {
        const auto& v = c.vouchers[k];
        if (v.inventory.empty() && v.posted() && v.ledger_entries.size() == 2) out.push_back(v.guid);
    }
    return out;
}

// Every voucher's GUID, from the highest alteration id down.
std::vector<std::string> by_alteration(const fakes::Company& c) {
    std::vector<const fakes::Voucher*> vs;
    for (const auto& v : c.vouchers) vs.push_back(&v);
    std::sort(vs.begin(), vs.end(), [](const auto* a, const auto* b) { return a->alter_id > b->alter_id; });
    std::vector<std::string> out;
    for (const auto* v : vs) out.push_back(v->guid);
    return out;
}

// The vouchers alone on their day, by date, and their days.
std::pair<std::vector<std::string>, std::vector<std::string>> alone_on_their_day(const fakes::Company& c) {
    std::map<std::string, std::vector<std::string>> days;
    for (const auto& v : c.vouchers) days[v.date].push_back(v.guid);
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& [day, guids] : days) {
        if (guids.size() != 1) continue;
        out.first.push_back(guids.front());
        out.second.push_back(day);
    }
    return out;
}

// The GUIDs each kind of pick chooses from, in the books of the first sync.
struct Picks {
    std::vector<std::string> plain, ranked, alone, alone_days;

    explicit Picks(const fakes::Company& c) : plain(plain_vouchers(c)), ranked(by_alteration(c)) {
        std::tie(alone, alone_days) = alone_on_their_day(c);
    }
    const std::vector<std::string>& of(Pick p) const { return p == Pick::Plain ? plain : p == Pick::Ranked ? ranked : alone; }
    // Ranks count from 1.
    std::size_t place(const TallyChange& c) const { return static_cast<std::size_t>(c.which - (c.pick == Pick::Ranked)); }
    const std::string& guid(const TallyChange& c) const { return of(c.pick).at(place(c)); }
};

// Tally's first answer to the day counts names no day, as a Tally that does
// not take the report may send it; the answers after it are Tally's own.
fakes::Behaviour no_day_counted_once() {
    fakes::Behaviour b;
    b.replace = [sent = std::make_shared<std::atomic<bool>>(false)](
                    const std::string& request) -> std::optional<std::string> {
        if (request.find("KivoVchDays") == std::string::npos || sent->exchange(true)) return std::nullopt;
        return "<ENVELOPE>\n</ENVELOPE>";
    };
    return b;
}

// How a sync runs the whole check: not at all (a plain sync), as the daily
// check (the last one a little over a day ago), or asked for (`sync --full`).
enum class WholeCheck { None, Daily, Full };

int whole_check_sync(RunnerOverSim& r, WholeCheck check) {
    if (check == WholeCheck::Daily) {
        store::Db db = store::connect_path(r.db_file, false);
        db.exec("UPDATE meta SET value = CAST(CAST(value AS REAL) - 86460 AS TEXT) WHERE key = 'last_full_sync_ts'");
    }
    const int status = r.sync(check == WholeCheck::Full ? std::vector<std::string>{"--full"} : std::vector<std::string>{});
    if (check != WholeCheck::None) {
        EXPECT_NE(r.output().find("check + incremental"), std::string::npos) << r.output();
    }
    return status;
}

void make_changes(fakes::TallySimulator& sim, const std::string& company, const Picks& picks,
                  const std::vector<TallyChange>& changes) {
    for (const auto& c : changes) {
        const std::string& guid = picks.guid(c);
        if (c.deleted)
            sim.delete_voucher(company, guid);
        else if (c.onto >= 0)
            sim.backdate_voucher(company, guid, picks.alone_days.at(static_cast<std::size_t>(c.onto)));
        else
            sim.alter_voucher(company, guid, [&c](fakes::Voucher& v) { move_plain_voucher(v, c.by, c.narration); });
    }
}

}  // namespace

// Tally is restored from its own backup taken at the first sync, after the
// copy followed later changes, and the user's changes after the restore bring
// Tally's last voucher alteration id back to where the copy saw it (or one
// past it), though what Tally holds under the ids the copy last took is not
// what the copy holds there:
// - the voucher last altered was deleted afterwards, so the copy's highest
//   held id lies below the id it saw last, and after the restore a deletion
//   and one or two alterations take the ids again;
// - the last change is redone exactly after the restore, and the change
//   before it is made otherwise, made to another voucher, or is a deletion;
// - every change lies below the copy's vouchers of the highest alteration
//   ids: an old voucher was deleted before the restore, another one after
//   it, with or without an alteration beside (the counts of the period agree
//   and Tally's last id ends where the copy saw it, or one past it), also
//   when the whole check (the daily one or `sync --full`) removed the first
//   one, or ran after the plain sync that did;
// - two old vouchers, each alone on its day, were deleted before the restore
//   and two others after it, and Tally's first answer to the day counts names
//   no day at all though the copy holds vouchers between those days;
// - before Tally's backup an old voucher was moved onto a day between two old
//   days, 32 others were altered (it then lies below the copy's vouchers of
//   the highest ids), and the voucher of the later day deleted; after the
//   backup the moved one was deleted (the copy removes it from its old day),
//   and after the restore, which brings it back on its new day, another one;
//   also when its new day lies after both days the copy removed vouchers from.
// The next plain sync ends with the copy equal to Tally, and the sync after
// it does not take Tally for restored again.
TEST(RunnerCopy, TallyRestoredFromItsBackupIsSeenWhenItsLastIdsEndWhereTheCopysDid) {
    SKIP_WITHOUT_RUNNER();
    // Places among the plain vouchers.
    constexpr int y = 0, p = 1, q = 2, d = 3, r2 = 4;
    struct Case {
        const char* what;
        std::vector<std::vector<TallyChange>> before;  // each step synced before the restore
        std::vector<TallyChange> after;                // after the restore
        std::size_t vouchers;                          // in the books (the copy's first sync holds them all)
        WholeCheck steps_synced = WholeCheck::None;    // how each step before the restore is synced
        bool daily_check_after = false;                // then the daily check, with nothing to change
        bool day_counts_name_no_day = false;           // the sync after the restore asks them first
        std::vector<TallyChange> before_backup = {};   // made in Tally, not synced, before its backup is taken
    };
    // The demo books add two stock journals in each of their two years.
    constexpr std::size_t kStockJournals = 4;
    const Case cases[] = {
        {"the last altered voucher deleted, then a deletion and one alteration",
         {{altered(y, 500, "Y altered")}, {deleted(y)}},
         {deleted(d), altered(q, 60, "Q altered after the restore")},
         404},
        {"the last altered voucher deleted, then a deletion and two alterations",
         {{altered(y, 500, "Y altered")}, {deleted(y)}},
         {deleted(d), altered(q, 60, "Q altered after the restore"), altered(r2, 70, "R altered after the restore")},
         404},
        {"the last change redone, the one before it made otherwise",
         {{altered(p, 1000, "P altered"), altered(y, 250, "Y altered")}},
         {altered(p, 77, "P altered otherwise"), altered(y, 250, "Y altered")},
         404},
        {"the last change redone, another voucher altered before it",
         {{altered(p, 1000, "P altered"), altered(y, 250, "Y altered")}},
         {altered(q, 55, "Q altered"), altered(y, 250, "Y altered")},
         404},
        {"the last change redone, a deletion before it",
         {{altered(p, 1000, "P altered"), altered(y, 250, "Y altered")}},
         {deleted(q), altered(y, 250, "Y altered")},
         404},
        {"an old voucher deleted, then another one", {{deleted(y)}}, {deleted(d)}, 404},
        {"an old voucher deleted, then another one and an alteration",
         {{deleted(y)}},
         {deleted(d), altered(q, 60, "Q altered after the restore")},
         404},
        {"the voucher of the 33rd highest id deleted, then an older one",
         {{deleted_ranked(33)}},
         {deleted_ranked(40)},
         404},
        {"the voucher of the 33rd highest id deleted, then an older one and an alteration",
         {{deleted_ranked(33)}},
         {deleted_ranked(40), altered(q, 60, "Q altered after the restore")},
         404},
        {"34 vouchers: the lowest id deleted, then the next", {{deleted_ranked(34)}}, {deleted_ranked(33)}, 34},
        {"35 vouchers: the lowest id deleted, then the next and an alteration",
         {{deleted_ranked(35)}},
         {deleted_ranked(34), altered(p, 60, "P altered after the restore")},
         35},
        {"an old voucher deleted by the daily check, then another one", {{deleted(y)}}, {deleted(d)}, 404,
         WholeCheck::Daily},
        {"an old voucher deleted by sync --full, then another one", {{deleted(y)}}, {deleted(d)}, 404,
         WholeCheck::Full},
        {"an old voucher deleted, the daily check after it, then another one", {{deleted(y)}}, {deleted(d)}, 404,
         WholeCheck::None, true},
        {"two old vouchers alone on their days deleted, then two others, and Tally's day counts name no day",
         {{deleted_alone(0), deleted_alone(40)}},
         {deleted(d), deleted(q)},
         404,
         WholeCheck::None,
         false,
         true},
        {"an old voucher moved onto a day between two removed ones, then deleted; after the restore another one",
         {{deleted_alone(0)}},
         {deleted(d)},
         404,
         WholeCheck::None,
         false,
         false,
         around_plain_altered({moved_alone(0, 20)}, 4, 32, {deleted_alone(40)})},
        {"an old voucher moved onto a day after both removed ones, then deleted; after the restore another one",
         {{deleted_alone(0)}},
         {deleted(d)},
         404,
         WholeCheck::None,
         false,
         false,
         around_plain_altered({moved_alone(0, 41)}, 4, 32, {deleted_alone(40)})},
    };
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::TallySimulator sim(fakes::make_demo_books(
            {.seed = 53, .vouchers = k.vouchers - kStockJournals, .companies = 1, .first_year = 2023, .years = 2}));
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        ASSERT_EQ(sim.books().companies.at(0).vouchers.size(), k.vouchers);
        const Picks picks(sim.books().companies.at(0));
        std::vector<TallyChange> all = k.after;
        all.insert(all.end(), k.before_backup.begin(), k.before_backup.end());
        for (const auto& step : k.before) all.insert(all.end(), step.begin(), step.end());
        for (const auto& c : all) {
            ASSERT_LT(picks.place(c), picks.of(c.pick).size());
            ASSERT_LT(c.onto, static_cast<int>(picks.alone_days.size()));
        }
        make_changes(sim, r.name, picks, k.before_backup);
        const fakes::Books backup = sim.books();

        for (const auto& step : k.before) {
            make_changes(sim, r.name, picks, step);
            ASSERT_TRUE(exited_ok(whole_check_sync(r, k.steps_synced))) << r.output();
            ASSERT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        }
        if (k.daily_check_after) {
            ASSERT_TRUE(exited_ok(whole_check_sync(r, WholeCheck::Daily))) << r.output();
        }
        const auto seen = e2e::file_meta(r.db_file, "alt_vch_id");
        ASSERT_TRUE(seen);

        sim.with_books([&backup](fakes::Books& b) { b = backup; });
        make_changes(sim, r.name, picks, k.after);
        const std::int64_t now = sim.books().companies.at(0).alt_vch_id;
        ASSERT_GE(now, std::stoll(*seen));
        ASSERT_LE(now, std::stoll(*seen) + 1);
        ASSERT_NE(r.differences(), std::vector<std::string>{});
        if (k.day_counts_name_no_day) sim.set_behaviour(no_day_counted_once());
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        sim.set_behaviour({});
        EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        EXPECT_EQ(r.output().find("reading all vouchers again"), std::string::npos) << r.output();
    }
}

// A voucher changes in Tally while its alteration id stays (Tally's ids
// alone do not show it): `sync --full` reads every voucher again and ends
// with the copy equal to Tally.
TEST(RunnerCopy, AFullSyncMendsAVoucherChangedInTallyUnderTheSameAlterationId) {
    SKIP_WITHOUT_RUNNER();
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 43, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
    RunnerOverSim r(t.path(), sim);
    ASSERT_TRUE(exited_ok(r.sync())) << r.output();
    const std::string guid = middle_plain_voucher(sim.books().companies.at(0)).guid;
    sim.with_books([&guid](fakes::Books& b) {
        for (auto& v : b.companies.at(0).vouchers)
            if (v.guid == guid) move_plain_voucher(v, 250, "Changed under the same id");
    });
    ASSERT_NE(r.differences(), std::vector<std::string>{});
    ASSERT_TRUE(exited_ok(r.sync({"--full"}))) << r.output();
    EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
}

// Narrations keep what Tally keeps: blanks, tabs and line breaks around the
// text, through the fast read and the normal read alike. Vouchers carry them
// at the first sync and are altered to them later (the last of them holding
// the copy's highest alteration id, which every plain sync compares with
// Tally); each sync ends with the copy equal to Tally, and the plain syncs
// after it see no change in Tally.
TEST(RunnerCopy, NarrationsAreStoredAsTallyKeepsThemThroughEitherRead) {
    SKIP_WITHOUT_RUNNER();
    const std::vector<std::string> narrations = {
        "  lead and trail  \t",      // blanks and a tab around
        "line1\r\nline2\rline3\n",  // line breaks, the last one at the end
        "\tafter a tab",
        "\nafter a line break",
        "   ",                        // blanks only
        "\u00a0no-break spaces\u00a0",
    };
    struct Case {
        const char* what;
        const char* fast_sync;  // the setting
        const char* state;      // meta fast_sync starts with this after the first sync ("" when not asked)
    };
    const Case cases[] = {{"the fast read", "auto", "ok:"}, {"the normal read", "off", ""}};
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fakes::TallySimulator sim(
            fakes::make_demo_books({.seed = 53, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
        const fs::path folder = t.path() / ("run" + std::to_string(++n));
        RunnerOverSim r(folder, sim);
        std::ofstream(folder / "config.ini", std::ios::app) << "[sync]\nfast_sync = " << k.fast_sync << "\n";
        // The first vouchers carry them before the first sync, later ones are altered to them.
        sim.with_books([&narrations](fakes::Books& b) {
            auto& vs = b.companies.at(0).vouchers;
            for (std::size_t i = 0; i < narrations.size(); ++i) vs.at(10 + i).narration = narrations[i];
        });
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        EXPECT_EQ(e2e::file_meta(r.db_file, "fast_sync").value_or("").rfind(k.state, 0), 0u) << r.output();

        const fakes::Company books = sim.books().companies.at(0);
        for (std::size_t i = 0; i < narrations.size(); ++i)
            sim.alter_voucher(r.name, books.vouchers.at(200 + i).guid,
                              [&narrations, i](fakes::Voucher& v) { v.narration = narrations[i]; });
        for (const char* run : {"the sync after the alterations", "a sync with nothing changed", "another one"}) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(exited_ok(r.sync())) << r.output();
            EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
            EXPECT_EQ(r.output().find("reading all vouchers again"), std::string::npos) << r.output();
        }
    }
}

// A copy an earlier version wrote holds its narrations trimmed of the blanks
// and line breaks around them, and lacks the mark this version's read leaves:
// the first plain sync reads every voucher again (without taking Tally for
// restored), whether the trimmed narrations lie on old vouchers alone or on
// the copy's last altered ones too, and the sync after it reads nothing again.
// So too when an earlier version began the first read and staged them
// trimmed: the sync that goes on from its stage does not take them as read by
// this version.
TEST(RunnerCopy, ACopyAnEarlierVersionWroteTakesTheNarrationsAsTallyKeepsThemAtItsFirstSync) {
    SKIP_WITHOUT_RUNNER();
    const std::vector<std::string> narrations = {" far1 ", "\tfar2", "far3\n", "  "};
    constexpr const char* kTrim = "UPDATE vouchers SET narration = trim(narration, ' ' || char(9, 10, 13)) "
                                  "WHERE narration <> trim(narration, ' ' || char(9, 10, 13))";
    struct Case {
        const char* what;
        bool last_altered_too;  // the copy's last altered vouchers carry them as well
        bool staged = false;    // they lie in the stage of a first read that an earlier version began
    };
    const Case cases[] = {
        {"old vouchers", false},
        {"old and last altered vouchers", true},
        {"old vouchers of a first read an earlier version began, gone on from", false, true},
    };
    zandrel::testing::TempDir t;
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The staged read needs enough vouchers for a voucher read after
        // its first batch is in the stage.
        fakes::TallySimulator sim(fakes::make_demo_books({.seed = k.staged ? 21u : 53u,
                                                          .vouchers = k.staged ? 16000u : 400u,
                                                          .companies = 1,
                                                          .first_year = 2023,
                                                          .years = 2}));
        RunnerOverSim r(t.path() / ("run" + std::to_string(++n)), sim);
        sim.with_books([&narrations](fakes::Books& b) {
            auto& vs = b.companies.at(0).vouchers;
            for (std::size_t i = 0; i < narrations.size(); ++i) vs.at(10 + i).narration = narrations[i];
        });
        if (k.staged) {
            ASSERT_TRUE(first_read_killed_after_a_batch(sim, r)) << r.output();
            {
                util::sql::Db stage(store::stage_path(r.db_file), util::sql::OpenOptions{});
                stage.exec(kTrim);
                ASSERT_EQ(stage.changes(), static_cast<int>(narrations.size()));
            }
            ASSERT_TRUE(exited_ok(r.sync())) << r.output();
            ASSERT_NE(r.child.out().find("going on from"), std::string::npos) << r.output();
        } else {
            ASSERT_TRUE(exited_ok(r.sync())) << r.output();
            if (k.last_altered_too) {
                const fakes::Company books = sim.books().companies.at(0);
                for (std::size_t i = 0; i < narrations.size(); ++i)
                    sim.alter_voucher(r.name, books.vouchers.at(200 + i).guid,
                                      [&narrations, i](fakes::Voucher& v) { v.narration = narrations[i]; });
                ASSERT_TRUE(exited_ok(r.sync())) << r.output();
            }
            ASSERT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
            store::Db db = store::connect_path(r.db_file, false);
            db.exec(std::string(kTrim) + "; DELETE FROM meta WHERE key = 'narrations_as_kept'");
        }
        ASSERT_NE(r.differences(), std::vector<std::string>{});

        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        EXPECT_EQ(r.output().find("restored in Tally"), std::string::npos) << r.output();
        ASSERT_TRUE(exited_ok(r.sync())) << r.output();
        EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
        EXPECT_EQ(r.output().find("reading all vouchers again"), std::string::npos) << r.output();
    }
}

// Tally is restored from its own backup after the copy followed later
// alterations of a master, and two ledgers then swap names, which takes
// master alteration ids the copy already saw. The copy knows no master's
// GUID (a copy written before they were kept): every master is compared,
// and the next plain sync ends with the vouchers' lines naming the ledgers
// as Tally does.
TEST(RunnerCopy, TwoLedgersThatSwapNamesAfterTallyWentBackAreFollowedWithoutTheirGuids) {
    SKIP_WITHOUT_RUNNER();
    zandrel::testing::TempDir t;
    fakes::TallySimulator sim(
        fakes::make_demo_books({.seed = 47, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2}));
    RunnerOverSim r(t.path(), sim);
    ASSERT_TRUE(exited_ok(r.sync())) << r.output();
    const fakes::Books backup = sim.books();
    const fakes::Voucher& named = middle_plain_voucher(backup.companies.at(0));
    const std::string a = named.ledger_entries[0].ledger, b = named.ledger_entries[1].ledger;

    sim.with_books([&a](fakes::Books& books) {
        auto& c = books.companies.at(0);
        for (int k = 0; k < 4; ++k) c.find_ledger(a)->alter_id = c.bump_master_alter_id();
    });
    ASSERT_TRUE(exited_ok(r.sync())) << r.output();
    ASSERT_EQ(r.differences(), std::vector<std::string>{}) << r.output();

    sim.with_books([&](fakes::Books& books) {
        books = backup;
        swap_ledgers(books.companies.at(0), a, b);
    });
    {
        store::Db db = store::connect_path(r.db_file, false);
        db.exec("DELETE FROM master_ids");
    }
    const auto seen = e2e::file_meta(r.db_file, "alt_mst_id");
    ASSERT_TRUE(seen);
    ASSERT_LT(sim.books().companies.at(0).alt_mst_id, std::stoll(*seen));
    ASSERT_TRUE(exited_ok(r.sync())) << r.output();
    EXPECT_EQ(r.differences(), std::vector<std::string>{}) << r.output();
}
