// The sync engine against the Tally simulator serving demo books.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>

#include <sqlite3.h>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/syncstart.hpp"
#include "support/tempdir.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;

namespace {

struct SimEnv {
    TempDir t;
    fakes::Books books = fakes::make_demo_books({.seed = 7, .vouchers = 400, .companies = 1, .first_year = 2023, .years = 2});
    fakes::TallySimulator sim{books};
    std::shared_ptr<tally::TallyClient> client = std::make_shared<tally::TallyClient>(sim.url(), 20);
    sync::SyncSettings cfg;
    std::vector<std::string> lines;
    sync::Syncer syncer{[this] { return cfg; }, [this](const std::string& l) { lines.push_back(l); },
                        sync::client_api(client), client};
    std::string name = books.companies[0].name;
    SimEnv() { store::set_data_dir(t.path()); }
    ~SimEnv() { store::set_data_dir({}); }

    std::int64_t count(store::Db& db, const std::string& table) {
        return std::get<std::int64_t>(*db.scalar("SELECT COUNT(*) FROM " + table));
    }
    // Ledgers whose stored closing is not Tally's closing of all the books.
    std::vector<std::string> closing_mismatches() {
        auto want = fakes::ledger_closings(sim.books().companies[0]);
        store::Db db = store::connect(name, true);
        std::vector<std::string> out;
        auto st = db.prepare("SELECT name, closing FROM ledgers");
        while (st.step()) {
            double mine = st.is_null(1) ? 0 : st.col_double(1);
            double tally = want.count(st.col_text(0)) ? want[st.col_text(0)] / 100.0 : 0;
            if (std::fabs(mine - tally) > 0.005) out.push_back(st.col_text(0));
        }
        return out;
    }
};

}  // namespace

TEST(SyncWithSimulator, DemoBooksFillEveryTableAndClosingsAgree) {
    SimEnv e;
    auto r = e.syncer.sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(e.closing_mismatches().empty());
    {
        store::Db db = store::connect(e.name, true);
        for (const char* t : {"groups", "group_tree", "ledgers", "voucher_types", "stock_groups", "stock_items",
                              "vouchers", "ledger_entries", "inventory_entries", "bill_entries", "opening_bills",
                              "party_details", "cost_categories", "cost_centres", "cost_centre_tree", "cost_entries",
                              "v_ledger_entries", "v_inventory_entries", "v_cost_entries", "v_bills"})
            EXPECT_GT(e.count(db, t), 0) << t;
        EXPECT_EQ(e.count(db, "vouchers"), static_cast<std::int64_t>(e.books.companies[0].vouchers.size()));
        EXPECT_EQ(store::get_meta(db, "closing_calc"), "ok");
        EXPECT_EQ(store::get_meta(db, "company"), e.name);
        EXPECT_EQ(store::get_meta(db, "full_resume"), std::nullopt);
        // The stage goes behind the run; it is gone once that work is over.
        e.syncer.settle();
        EXPECT_FALSE(std::filesystem::exists(store::stage_path(store::db_path(e.name))));
        // The copy's pending bills are Tally's.
        auto pending = fakes::pending_bills(e.books.companies[0]);
        std::int64_t big = 0;
        for (const auto& b : pending)
            if (std::llabs(b.amount) > 50) ++big;
        EXPECT_EQ(e.count(db, "v_bills"), big);
    }
    EXPECT_EQ(e.syncer.synced_companies(), std::vector<std::string>{e.name});

    // A voucher changed in Tally reaches the copy through the incremental read,
    // and the computed closings still agree.
    auto& first = e.books.companies[0].vouchers.front();
    e.sim.alter_voucher(e.name, first.guid, [](fakes::Voucher& v) { v.narration = "changed in Tally"; });
    r = e.syncer.sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    {
        store::Db db = store::connect(e.name, true);
        auto st = db.prepare("SELECT narration FROM vouchers WHERE guid=?");
        st.bind(1, first.guid);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.col_text(0), "changed in Tally");
    }
    EXPECT_TRUE(e.closing_mismatches().empty());

    // A later "Data from": all data again from that date, with the opening position of the day before.
    syncstart::save(e.name, "2024-04-01");
    r = e.syncer.sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    store::Db db = store::connect(e.name, true);
    for (const char* t : {"open_ledgers", "open_bills", "open_stock"}) EXPECT_GT(e.count(db, t), 0) << t;
    EXPECT_EQ(store::get_meta(db, "open_on"), "2024-03-31");
    EXPECT_GE(util::sql::to_text(*db.scalar("SELECT MIN(date) FROM vouchers")), "2024-04-01");
    EXPECT_EQ(util::sql::to_text(*db.scalar("SELECT COUNT(*) FROM vouchers WHERE date < '2024-04-01'")), "0");
    EXPECT_TRUE(e.closing_mismatches().empty());
    auto tally_mar = fakes::ledger_closings(e.sim.books().companies[0], "2024-03-31");
    auto st = db.prepare("SELECT name, opening FROM ledgers");
    int checked = 0;
    while (st.step()) {
        double want = tally_mar.count(st.col_text(0)) ? tally_mar[st.col_text(0)] / 100.0 : 0;
        EXPECT_NEAR(st.col_double(1), want, 0.005) << st.col_text(0);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

namespace {

// Every row of the tables a sync fills, as sorted text with amounts to four
// decimals, and the meta keys that describe the books: two copies of the
// same books give the same dump however they were written.
std::map<std::string, std::vector<std::string>> dump(const std::filesystem::path& file) {
    store::Db db = store::connect_path(file, true);
    std::map<std::string, std::vector<std::string>> out;
    for (const char* t : {"groups", "group_tree", "ledgers", "opening_bills", "party_details", "voucher_types",
                          "stock_groups", "stock_items", "cost_categories", "cost_centres", "cost_centre_tree",
                          "vouchers", "ledger_entries", "inventory_entries", "bill_entries", "cost_entries",
                          "open_ledgers", "open_bills", "open_stock"}) {
        auto st = db.prepare(std::string("SELECT * FROM ") + t);
        auto& rows = out[t];
        while (st.step()) {
            std::string row;
            for (int i = 0, n = sqlite3_column_count(st.handle()); i < n; ++i) {
                if (st.is_null(i)) row += "NULL";
                else if (sqlite3_column_type(st.handle(), i) == SQLITE_FLOAT) row += util::fixed(st.col_double(i), 4);
                else row += st.col_text(i);
                row += '|';
            }
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
    }
    for (const char* k : {"company", "company_state", "company_country", "company_gstin", "closing_calc", "max_alter_id",
                          "data_from", "data_to", "voucher_count", "alt_vch_id", "alt_mst_id", "open_on"})
        out["meta"].push_back(std::string(k) + "=" + store::get_meta(db, k).value_or("(none)"));
    return out;
}

// The collection types of the requests Tally was sent.
std::vector<std::string> asked_types(const fakes::TallySimulator& sim) {
    std::vector<std::string> out;
    for (const auto& q : sim.requests()) {
        size_t a = q.find("<TYPE>", q.find("</TYPE>") + 1);
        size_t b = a == std::string::npos ? a : q.find("</TYPE>", a);
        if (b != std::string::npos) out.push_back(q.substr(a + 6, b - a - 6));
    }
    return out;
}

// The first row that one dump holds and the other does not, per table; empty
// when they agree.
std::string first_difference(const std::map<std::string, std::vector<std::string>>& a,
                             const std::map<std::string, std::vector<std::string>>& b) {
    for (const auto& [table, rows] : b) {
        const auto& mine = a.at(table);
        std::vector<std::string> only_a, only_b;
        std::set_difference(mine.begin(), mine.end(), rows.begin(), rows.end(), std::back_inserter(only_a));
        std::set_difference(rows.begin(), rows.end(), mine.begin(), mine.end(), std::back_inserter(only_b));
        if (!only_a.empty() || !only_b.empty())
            return table + ": " + (only_a.empty() ? "-" : only_a.front()) + " / " + (only_b.empty() ? "-" : only_b.front());
    }
    return "";
}

bool asked(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The requests Tally was sent that hold `part`.
std::size_t requests_with(const fakes::TallySimulator& sim, const std::string& part) {
    const auto all = sim.requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& q) { return q.find(part) != std::string::npos; }));
}

// What a whole read of the books as they are now gives, in a data folder of
// its own.
std::map<std::string, std::vector<std::string>> whole_read(SimEnv& e) {
    TempDir other;
    store::set_data_dir(other.path());
    auto r = e.syncer.sync_all();
    e.syncer.settle();
    store::set_data_dir(e.t.path());
    EXPECT_TRUE(r.ok) << r.message;
    return dump(store::db_path_in(other.path(), e.name));
}

}  // namespace

// Entries changed in Tally, no master: the re-sync reads the stock items
// alone of the masters (their closings move with the entries), and the copy
// holds what a whole read of the same books gives. A master changed with
// them is still read, and so are all masters once 15 minutes have passed.
TEST(SyncWithSimulator, AReSyncAfterEntriesAloneGivesTheCopyOfAWholeRead) {
    SimEnv e;
    ASSERT_TRUE(e.syncer.sync_all().ok);
    // A few entries altered, stock lines among them, and a new one.
    auto change_entries = [&](int round) {
        e.sim.with_books([&](fakes::Books& b) {
            auto& c = b.companies[0];
            int stock = 0, plain = 0;
            for (auto& v : c.vouchers) {
                if (!v.inventory.empty() && stock < 3) {
                    v.inventory.front().qty += 1 + round;
                    v.alter_id = c.bump_voucher_alter_id();
                    ++stock;
                } else if (v.inventory.empty() && v.ledger_entries.size() >= 2 && plain < 3) {
                    v.ledger_entries.front().amount += 100;
                    v.ledger_entries.back().amount -= 100;
                    v.narration += " (altered)";
                    v.alter_id = c.bump_voucher_alter_id();
                    ++plain;
                }
            }
            fakes::Voucher copy = c.vouchers[static_cast<size_t>(10 + round)];
            copy.master_id = c.next_master_id();
            copy.guid = c.guid_for(copy.master_id);
            copy.vno += "-N";
            copy.alter_id = c.bump_voucher_alter_id();
            c.vouchers.push_back(std::move(copy));
            ASSERT_EQ(stock, 3);
        });
    };

    change_entries(0);
    e.sim.clear_requests();
    auto r = e.syncer.sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    e.syncer.settle();
    auto types = asked_types(e.sim);
    EXPECT_TRUE(asked(types, "StockItem"));
    for (const char* t : {"Group", "Ledger", "VoucherType", "StockGroup", "CostCentre"}) EXPECT_FALSE(asked(types, t)) << t;
    EXPECT_EQ(first_difference(dump(store::db_path(e.name)), whole_read(e)), "");
    EXPECT_TRUE(e.closing_mismatches().empty());

    // A ledger changed too: the masters are read, and the copy still agrees.
    change_entries(1);
    e.sim.with_books([](fakes::Books& b) {
        auto& c = b.companies[0];
        c.ledgers.front().mobile = "9800000001";
        c.ledgers.front().alter_id = c.bump_master_alter_id();
    });
    e.sim.clear_requests();
    ASSERT_TRUE(e.syncer.sync_all().ok);
    e.syncer.settle();
    EXPECT_TRUE(asked(asked_types(e.sim), "Ledger"));
    {
        store::Db db = store::connect(e.name, true);
        auto st = db.prepare("SELECT mobile FROM ledgers WHERE name=?");
        st.bind(1, e.sim.books().companies[0].ledgers.front().name);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.col_text(0), "9800000001");
    }
    EXPECT_EQ(first_difference(dump(store::db_path(e.name)), whole_read(e)), "");

    // Entries alone once more, but the masters were read over 15 minutes ago.
    change_entries(2);
    {
        store::Db db = store::connect(e.name);
        store::set_meta(db, "last_mst_sync_ts", util::now_seconds() - 901);
        store::commit(db);
    }
    e.sim.clear_requests();
    ASSERT_TRUE(e.syncer.sync_all().ok);
    EXPECT_TRUE(asked(asked_types(e.sim), "Group"));
}

// A voucher deleted in Tally reaches the copy with the next sync also when
// other vouchers changed in it. Tally's count of the period tells: one that
// agrees with the copy's costs no index read, one that differs has only the
// months that differ compared with Tally's index, whichever side holds more
// (Tally holds more when a voucher came in below the highest alteration id
// the copy holds, as after a restore in Tally).
TEST(SyncWithSimulator, ADeletionAmongChangesReachesTheCopyInTheSameSync) {
    SimEnv e;
    ASSERT_TRUE(e.syncer.sync_all().ok);
    e.syncer.settle();
    auto meta = [&](const char* key) {
        store::Db db = store::connect(e.name, true);
        return store::get_meta(db, key);
    };
    const auto last_full = meta("last_full_sync_ts");
    const fakes::Company books = e.sim.books().companies[0];
    auto dated = [&](const char* month, int skip = 0) {
        for (const auto& v : books.vouchers)
            if (v.date.starts_with(month) && skip-- == 0) return v;
        throw std::runtime_error(std::string("no voucher in ") + month);
    };
    const std::string altered = dated("2023-05").guid, cancelled = dated("2024-02").guid;
    const std::string doomed = dated("2023-11").guid, other = dated("2024-08").guid;
    const fakes::Voucher model = dated("2024-01", 1);
    std::int64_t on_its_day = 1;  // and the one that comes in below the copy's highest id
    for (const auto& v : books.vouchers) on_its_day += v.date == model.date ? 1 : 0;

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string summary;      // what follows "<name>: " in the summary
        // The index of the days that differ when the counts do, and the same
        // days' normal index again when the fast one leaves out a voucher the
        // copy holds; the days with a voucher new to the copy are read again.
        std::size_t index_reads;
        std::string count_line;   // the log line's end, when the counts differ
    };
    const std::vector<Step> steps = {
        {"a narration altered, a voucher cancelled",
         [&] {
             e.sim.alter_voucher(e.name, altered, [](fakes::Voucher& v) { v.narration = "altered in Tally"; });
             e.sim.cancel_voucher(e.name, cancelled);
         },
         "2 vouchers new/changed, ", 0, ""},
        {"a narration altered, a voucher deleted",
         [&] {
             e.sim.alter_voucher(e.name, altered, [](fakes::Voucher& v) { v.narration = "altered again"; });
             e.sim.delete_voucher(e.name, doomed);
         },
         "1 voucher new/changed, 1 deleted, ", 2, " - 1 deleted voucher(s) removed, 0 voucher(s) re-read"},
        {"a voucher in Tally below the copy's highest id, another altered",
         [&] {
             e.sim.with_books([&](fakes::Books& b) {
                 fakes::Company& c = b.companies[0];
                 fakes::Voucher v = model;
                 v.master_id = c.next_master_id();
                 v.guid = c.guid_for(v.master_id);
                 v.vno += "-R";
                 v.alter_id = 1;
                 c.vouchers.push_back(std::move(v));
             });
             e.sim.alter_voucher(e.name, other, [](fakes::Voucher& v) { v.narration = "altered later"; });
         },
         std::to_string(1 + on_its_day) + " vouchers new/changed, ", 1,
         " - 0 deleted voucher(s) removed, " + std::to_string(on_its_day) + " voucher(s) re-read"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        e.lines.clear();
        e.sim.clear_requests();
        auto r = e.syncer.sync_all();
        ASSERT_TRUE(r.ok) << r.message;
        e.syncer.settle();
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_EQ(r.results[0].message.rfind(e.name + ": " + step.summary, 0), 0u) << r.results[0].message;
        EXPECT_GE(requests_with(e.sim, "KivoVchCount"), 1u);
        EXPECT_EQ(requests_with(e.sim, "KivoVchIndex") + requests_with(e.sim, "ZandrelIndex"), step.index_reads);
        auto logged = [&](const std::string& part) {
            return std::any_of(e.lines.begin(), e.lines.end(),
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
        };
        EXPECT_EQ(logged(e.name + ": Tally counts "), !step.count_line.empty());
        if (!step.count_line.empty()) {
            EXPECT_TRUE(logged(step.count_line));
        }
        EXPECT_FALSE(logged(": check - "));
        EXPECT_EQ(meta("last_full_sync_ts"), last_full);
        EXPECT_EQ(first_difference(dump(store::db_path(e.name)), whole_read(e)), "");
    }
}

TEST(SyncWithSimulator, APeriodThatTimesOutIsReadInHalves) {
    SimEnv e;
    fakes::Behaviour b;
    b.max_period_days = 40;
    e.sim.set_behaviour(b);
    e.client->set_timeout(1);
    auto direct = e.client->vouchers(e.name, "2023-04-01", "2023-05-10");
    auto split = e.syncer.get(e.name, "2023-04-01", "2023-06-30");
    EXPECT_EQ(e.client->timeout(), 1);
    size_t want = 0;
    for (const auto& v : e.books.companies[0].vouchers)
        if (v.date >= "2023-04-01" && v.date <= "2023-06-30") ++want;
    EXPECT_EQ(split.size(), want);
    EXPECT_GE(split.size(), direct.size());
    ASSERT_FALSE(e.lines.empty());
    EXPECT_NE(e.lines[0].find("Tally took too long for 2023-04-01 .. 2023-06-30"), std::string::npos);

    // A closed port fails at once, without a split.
    e.sim.set_mode(fakes::Mode::Refuse);
    e.lines.clear();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(e.syncer.get(e.name, "2023-04-01", "2023-06-30"), TallyError);
    EXPECT_TRUE(e.lines.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(SyncWithSimulator, DamagedCopyStopsOnlyItsOwnCompanyAndIsNamed) {
    TempDir t;
    store::set_data_dir(t.path());
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 3, .vouchers = 60, .companies = 2, .first_year = 2024, .years = 1})};
    auto client = std::make_shared<tally::TallyClient>(sim.url(), 20);
    std::vector<std::string> lines;
    sync::Syncer syncer{[] { return sync::SyncSettings{}; }, [&](const std::string& l) { lines.push_back(l); },
                        sync::client_api(client), client};
    const std::string bad = sim.books().companies[0].name, good = sim.books().companies[1].name;
    util::write_atomic(store::db_path(bad), std::string(8192, 'x'));

    auto r = syncer.sync_all();
    // A run that left a company behind is not ok, and still lists what synced.
    EXPECT_FALSE(r.ok) << r.message;
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.results[0].message.rfind("The copy of '" + bad + "' is damaged (", 0), 0u) << r.results[0].message;
    EXPECT_NE(r.results[0].message.find("To rebuild it"), std::string::npos);
    EXPECT_EQ(syncer.synced_companies(), std::vector<std::string>{good});
    EXPECT_NE(syncer.status().last_error.find("'" + bad + "'"), std::string::npos);
    // What the page and the command line read says the run failed, names the
    // damaged copy, and still lists what was synced.
    const Json answer = r.to_json();
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["results"].size(), 2u);
    EXPECT_NE(answer["message"].get<std::string>().find("'" + bad + "'"), std::string::npos);
    auto problems = syncer.unreadable_copies();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].damaged);
    // The damaged file is left as it was for the user to look at.
    EXPECT_EQ(*util::read_file(store::db_path(bad)), std::string(8192, 'x'));
    store::set_data_dir({});
}

// Tally deems positive the stock that comes in. A godown transfer and a
// manufacturing journal carry no direction of their own, so their lines land
// where the flag says, in the normal read and in the fast read alike; a copy
// made while the flag was read the wrong way round is read again in full once.
TEST(SyncWithSimulator, StockJournalLinesLandOnTheSideTallyMeans) {
    using Row = std::tuple<std::string, std::string, std::string, std::string>;  // vtype, item, godown, direction
    const std::vector<Row> one_year = {
        {"Stock Journal", "Ceiling Fan 1200mm", "Main Location", "out"},
        {"Stock Journal", "Ceiling Fan 1200mm", "Naroda Godown", "in"},
        {"Manufacturing Journal", "Switch 6A", "Main Location", "out"},
        {"Manufacturing Journal", "Copper Wire 1.5 sq mm", "Main Location", "out"},
        {"Manufacturing Journal", "Extension Board 4-way", "Main Location", "in"},
    };
    std::vector<Row> want = one_year;
    want.insert(want.end(), one_year.begin(), one_year.end());  // 16 May 2023 and 16 May 2024
    auto journal_lines = [](store::Db& db) {
        std::vector<Row> out;
        auto st = db.prepare(
            "SELECT vtype, item, godown, direction FROM inventory_entries WHERE base_type='Stock Journal' "
            "ORDER BY date, rowid");
        while (st.step()) out.emplace_back(st.col_text(0), st.col_text(1), st.col_text(2), st.col_text(3));
        return out;
    };
    for (const char* fast : {"off", "auto"}) {
        SimEnv e;
        e.cfg.fast_sync = fast;
        auto r = e.syncer.sync_all();
        ASSERT_TRUE(r.ok) << r.message;
        {
            store::Db db = store::connect(e.name, true);
            EXPECT_EQ(journal_lines(db), want) << fast;
            // Invoices and notes keep the side of their type.
            auto st = db.prepare("SELECT base_type, group_concat(DISTINCT direction) FROM inventory_entries "
                                 "WHERE base_type <> 'Stock Journal' GROUP BY base_type ORDER BY base_type");
            std::vector<std::pair<std::string, std::string>> sides;
            while (st.step()) sides.emplace_back(st.col_text(0), st.col_text(1));
            EXPECT_EQ(sides, (std::vector<std::pair<std::string, std::string>>{
                                 {"Credit Note", "in"}, {"Debit Note", "out"}, {"Purchase", "in"}, {"Sales", "out"}}))
                << fast;
        }
        // A copy of the earlier version, its journal lines the wrong way round.
        {
            store::Db db = store::connect(e.name);
            store::begin(db);
            db.exec("UPDATE inventory_entries SET direction = CASE direction WHEN 'in' THEN 'out' ELSE 'in' END "
                    "WHERE base_type='Stock Journal'");
            store::set_meta(db, "data_version", "3");
            store::commit(db);
        }
        r = e.syncer.sync_all();
        ASSERT_TRUE(r.ok) << r.message;
        store::Db db = store::connect(e.name, true);
        EXPECT_EQ(journal_lines(db), want) << fast;
        EXPECT_EQ(store::get_meta(db, "data_version"), std::string(store::kDataVersion));
    }
}

namespace {

// The first row of an answer: the fast read's line or a collection's object.
std::size_t last_row(const std::string& body) {
    for (const char* row : {"<V01>", "<VOUCHER ", "<LEDGER "})
        if (size_t at = body.rfind(row); at != std::string::npos) return at;
    return body.size() / 2;
}

}  // namespace

// Tally's answer to one read of a sync cut short, at a byte of its own, with
// the whole length announced in the head and without it: the sync fails in
// plain words and the copy is as it was, however far the run had got. Tally
// changed meanwhile (an entry altered, one deleted), so the run has reads to
// make and something to remove.
TEST(SyncWithSimulator, AnAnswerCutShortFailsTheSyncAndChangesNothing) {
    for (const char* fast : {"auto", "off"}) {
        SCOPED_TRACE(std::string("fast read ") + fast);
        SimEnv e;
        e.cfg.fast_sync = fast;
        ASSERT_TRUE(e.syncer.sync_all().ok);
        e.syncer.settle();
        const fakes::Company books = e.sim.books().companies[0];
        const fakes::Voucher& altered = books.vouchers[40];
        const fakes::Voucher& doomed = books.vouchers[200];
        e.sim.alter_voucher(e.name, altered.guid, [](fakes::Voucher& v) { v.narration = "altered in Tally"; });
        e.sim.delete_voucher(e.name, doomed.guid);
        const auto before = dump(store::db_path(e.name));

        struct Read {
            const char* what;
            std::vector<std::string> asks;  // a request of this read holds one of them
            bool full;                      // read by the check of `sync --full`
        };
        std::vector<Read> reads = {
            {"index", {"KivoVchIndex", "ZandrelIndex"}, true},
            {"changed vouchers", {"KivoFastVch", "<TYPE>Voucher</TYPE><NATIVEMETHOD>Date"}, false},
        };
        if (std::string(fast) == "auto") {
            reads.push_back({"count", {"KivoVchCount"}, false});
            reads.push_back({"day counts", {"KivoVchDays"}, false});
            reads.push_back({"ledgers", {"<TYPE>Ledger</TYPE>"}, true});
            // Tally answers them whole or refuses them (a release without
            // them): one cut short is no reason to empty the copy's.
            reads.push_back({"cost categories", {"<TYPE>CostCategory</TYPE>"}, true});
            reads.push_back({"cost centres", {"<TYPE>CostCentre</TYPE>"}, true});
            reads.push_back({"party details", {"LedMailingDetails"}, true});
        }
        using Cut = std::function<std::size_t(const std::string&)>;
        const std::pair<const char*, Cut> cuts[] = {
            {"between rows", [](const std::string& b) { return last_row(b); }},
            {"inside a row", [](const std::string& b) { return last_row(b) + 7; }},
            {"just before </ENVELOPE>", [](const std::string& b) { return b.rfind("</ENVELOPE>"); }},
        };
        for (const Read& read : reads) {
            for (const auto& [where, cut] : cuts) {
                for (bool declared : {true, false}) {
                    SCOPED_TRACE(std::string(read.what) + ", cut " + where + (declared ? ", length declared" : ""));
                    std::atomic<int> cut_answers{0};
                    fakes::Behaviour b;
                    b.declare_length = declared;
                    b.cut = [&, cut = cut](const std::string& request, const std::string& body) -> std::size_t {
                        for (const auto& ask : read.asks)
                            if (request.find(ask) != std::string::npos) {
                                ++cut_answers;
                                return cut(body);
                            }
                        return std::string::npos;
                    };
                    e.sim.set_behaviour(b);
                    auto r = e.syncer.sync_all(read.full);
                    e.syncer.settle();
                    EXPECT_GT(cut_answers.load(), 0);
                    EXPECT_FALSE(r.ok);
                    EXPECT_EQ(r.message, tally::kConnectionBrokeOff);
                    EXPECT_EQ(first_difference(dump(store::db_path(e.name)), before), "");
                }
            }
        }
        // Whole answers again: the copy is Tally's.
        e.sim.set_behaviour({});
        auto r = e.syncer.sync_all(true);
        ASSERT_TRUE(r.ok) << r.message;
        e.syncer.settle();
        EXPECT_EQ(first_difference(dump(store::db_path(e.name)), whole_read(e)), "");
    }
}

// A copy that an answer cut short once left with an invoice stored without
// its stock lines (and the ledger lines those carry): guid, alter id and date
// all agree with Tally, yet the next sync reads it again, and so does the
// check of `sync --full` whenever it finds one.
TEST(SyncWithSimulator, AVoucherStoredShortOfItsLinesIsReadAgain) {
    SimEnv e;
    ASSERT_TRUE(e.syncer.sync_all().ok);
    e.syncer.settle();
    const auto whole = dump(store::db_path(e.name));
    std::string invoice;
    for (const auto& v : e.books.companies[0].vouchers)
        if (v.inventory.size() >= 2 && !v.cancelled && v.vtype == "Sales") {
            invoice = v.guid;
            break;
        }
    ASSERT_FALSE(invoice.empty());
    // A copy this version wrote was looked over as it was written; one of
    // an earlier version was not.
    auto damage = [&](bool earlier_version) {
        store::Db db = store::connect(e.name);
        store::begin(db);
        if (earlier_version) db.exec("DELETE FROM meta WHERE key = 'lines_checked'");
        auto st = db.prepare("DELETE FROM inventory_entries WHERE guid = ?");
        st.args(invoice).run();
        auto lines = db.prepare("DELETE FROM ledger_entries WHERE guid = ?1 AND rowid <> "
                                "(SELECT MIN(rowid) FROM ledger_entries WHERE guid = ?1)");
        lines.args(invoice).run();
        store::commit(db);
    };
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "sync --full" : "the next sync");
        damage(!full);
        ASSERT_NE(first_difference(dump(store::db_path(e.name)), whole), "");
        auto r = e.syncer.sync_all(full);
        ASSERT_TRUE(r.ok) << r.message;
        e.syncer.settle();
        EXPECT_EQ(first_difference(dump(store::db_path(e.name)), whole), "");
    }
}
