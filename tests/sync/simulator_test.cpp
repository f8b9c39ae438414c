// The sync engine against the Tally simulator serving demo books.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/syncstart.hpp"
#include "support/tempdir.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"
#include "util/files.hpp"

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
