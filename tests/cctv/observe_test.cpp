// The observation after a sync, over a company copy written by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include <sys/wait.h>
#include <unistd.h>

#include "cctv_env.hpp"
#include "store/stage.hpp"
#include "util/numbers.hpp"

using namespace zandrel;
using zandrel::testing::CctvEnv;
using zandrel::testing::CopyVoucher;

namespace {

CopyVoucher sale(const std::string& guid, const std::string& vno, const std::string& date = "2024-06-10") {
    CopyVoucher v;
    v.guid = guid;
    v.vno = vno;
    v.date = date;
    return v;
}

// kind/risk/title of each event, oldest first.
std::vector<std::string> brief(CctvEnv& e, size_t from = 0) {
    std::vector<std::string> out;
    Json all = e.all_events();
    for (size_t i = from; i < all.size(); ++i)
        out.push_back(all[i]["kind"].get<std::string>() + "|" + all[i]["risk"].get<std::string>() + "|" +
                      all[i]["title"].get<std::string>());
    return out;
}

Json details(const Json& ev) { return Json::parse(ev["details"].get<std::string>()); }

void bulk(CctvEnv& e, const std::function<void()>& f) {
    e.copy.exec("BEGIN");
    f();
    e.copy.exec("COMMIT");
}

}  // namespace

TEST(CctvObserve, StartingPictureThenDeletedChangedCancelled) {
    CctvEnv e;
    e.put(sale("a", "1"));
    e.put(sale("b", "2"));
    e.put(sale("c", "3"));
    EXPECT_EQ(e.observe(), 0);
    EXPECT_TRUE(e.logged("[cctv] Demo: starting picture of 3 vouchers"));
    EXPECT_TRUE(e.all_events().empty());
    EXPECT_EQ(e.observe(), 0);

    e.remove("b");
    CopyVoucher a = sale("a", "1");
    a.alter_id = 2;
    a.amount = 1200;
    a.ledgers = {{"Ravi Traders", 1200}, {"Sales", -1200}};
    e.put(a);
    CopyVoucher c = sale("c", "3");
    c.alter_id = 2;
    c.cancelled = 1;
    e.put(c);
    EXPECT_EQ(e.observe(), 3);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"deleted|high|Sales 2 DELETED", "changed|medium|Sales 1 changed",
                                                  "cancelled|high|Sales 3 CANCELLED"}));
    Json evs = e.all_events();
    EXPECT_EQ(details(evs[0]), Json({"Sales 2 dated 10-06-2024 · Ravi Traders", "Ravi Traders: ₹1,000.00 Dr",
                                     "Sales: ₹1,000.00 Cr"}));
    EXPECT_EQ(details(evs[1]), Json({"Amount: ₹1,000.00 → ₹1,200.00", "Ravi Traders: ₹1,000.00 Dr → ₹1,200.00 Dr",
                                     "Sales: ₹1,000.00 Cr → ₹1,200.00 Cr"}));
    EXPECT_EQ(evs[1]["vdate"], "2024-06-10");
    EXPECT_EQ(evs[1]["amount"], 1200.0);
    EXPECT_EQ(evs[0]["at"], evs[2]["at"]);
    EXPECT_TRUE(e.logged("[cctv] Demo: 3 new event(s)"));
    EXPECT_EQ(e.observe(), 0);  // pictures moved on

    // Switched off: nothing is opened or recorded.
    cctv::save_settings({{"enabled", false}});
    e.remove("a");
    EXPECT_EQ(e.observe(), 0);
    EXPECT_EQ(e.all_events().size(), 3u);
}

TEST(CctvObserve, TheLogIsFoldedInBehindAnObservationThatRecordedEvents) {
    CctvEnv e;
    e.put(sale("a", "1"));
    e.put(sale("b", "2"));
    EXPECT_EQ(e.observe(), 0);
    std::future<void> behind;
    EXPECT_EQ(cctv::observe("Demo", e.copy, "2024-06-10", e.log, nullptr, nullptr, &behind), 0);
    EXPECT_FALSE(behind.valid());  // nothing written, nothing to fold in

    e.remove("b");
    EXPECT_EQ(cctv::observe("Demo", e.copy, "2024-06-10", e.log, nullptr, nullptr, &behind), 1);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"deleted|high|Sales 2 DELETED"}));
    ASSERT_TRUE(behind.valid());
    behind.get();
    // The store's file alone, without its log, holds the event.
    const std::filesystem::path alone = e.t.path() / "alone.sqlite";
    std::filesystem::copy_file(cctv::db_file(), alone);
    util::sql::Db con(alone, util::sql::OpenOptions{.read_only = true});
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM events")), "1");
}

TEST(CctvObserve, StartingPictureOfManyVouchersStoresEachOnceInGuidOrder) {
    CctvEnv e;
    bulk(e, [&] {
        for (int i = 0; i < 2500; ++i) {
            CopyVoucher v = sale('v' + std::to_string(10000 + i), std::to_string(i));
            v.narration = i % 7 ? "" : "note \"" + std::to_string(i) + "\"";
            e.put(v);
        }
    });
    EXPECT_EQ(e.observe(), 0);
    EXPECT_TRUE(e.logged("[cctv] Demo: starting picture of 2500 vouchers"));
    auto want = cctv::detail::snapshots(e.copy);
    util::sql::Db con = cctv::detail::db();
    auto st = con.prepare("SELECT guid, data FROM snap WHERE company='Demo' ORDER BY rowid");
    int i = 0;
    for (; st.step(); ++i) {
        ASSERT_EQ(st.col_text(0), 'v' + std::to_string(10000 + i));
        EXPECT_EQ(st.col_text(1), want.find(st.col_text(0))->to_json_text());
    }
    EXPECT_EQ(i, 2500);
}

TEST(CctvObserve, BackDatedAgesAndLockDate) {
    CctvEnv e;
    e.put(sale("seed", "0"));
    e.observe();
    const std::vector<std::pair<std::string, std::string>> dated = {
        {"2024-06-07", ""}, {"2024-06-06", "medium|Sales d2 entered 4 days back"},
        {"2024-05-10", "high|Sales d3 entered 31 days back"}, {"2024-05-11", "medium|Sales d4 entered 30 days back"},
        {"2024-06-12", ""}};
    for (size_t i = 0; i < dated.size(); ++i)
        e.put(sale('n' + std::to_string(i + 1), 'd' + std::to_string(i + 1), dated[i].first));
    CopyVoucher opt = sale("opt", "o", "2024-01-01");
    opt.optional = 1;
    e.put(opt);
    EXPECT_EQ(e.observe(), 3);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"backdated|medium|Sales d2 entered 4 days back",
                                                  "backdated|high|Sales d3 entered 31 days back",
                                                  "backdated|medium|Sales d4 entered 30 days back"}));
    EXPECT_EQ(details(e.all_events()[0]),
              Json({"Voucher date 06-06-2024, first seen 10-06-2024", "Ravi Traders: ₹1,000.00 Dr", "Sales: ₹1,000.00 Cr"}));

    // A lock date makes any entry on or before it high risk, whatever its age;
    // with 0 days any earlier date is back-dated.
    cctv::save_settings({{"lock_date", "2024-06-09"}, {"backdate_days", 0}});
    e.put(sale("L", "L", "2024-06-09"));
    e.put(sale("T", "T", "2024-06-10"));
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e, 3), (std::vector<std::string>{"backdated|high|Sales L entered 1 days back (locked period)"}));

    // Without a lock date, 0 days flags yesterday's entry (strictly more than 0 days back).
    cctv::save_settings({{"lock_date", ""}});
    e.put(sale("Y", "Y", "2024-06-09"));
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e, 4), (std::vector<std::string>{"backdated|medium|Sales Y entered 1 days back"}));
}

TEST(CctvObserve, ChangeRiskFollowsAgeLockAndMateriality) {
    CctvEnv e;
    e.put(sale("today", "1"));
    e.put(sale("old", "2", "2024-06-01"));
    e.put(sale("older", "3", "2024-06-01"));
    e.put(sale("locked", "4", "2024-03-30"));
    e.put(sale("onlock", "5", "2024-03-31"));
    e.put(sale("yday", "6", "2024-06-09"));
    e.observe();
    auto renumber = [&](const std::string& g, const std::string& date, const std::string& vno, std::int64_t aid) {
        CopyVoucher v = sale(g, vno, date);
        v.alter_id = aid;
        return v;
    };
    e.put(renumber("today", "2024-06-10", "1A", 2));
    e.put(renumber("old", "2024-06-01", "2A", 2));
    CopyVoucher older = renumber("older", "2024-06-01", "3", 2);
    older.party = "Kiran";
    e.put(older);
    EXPECT_EQ(e.observe(), 3);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"changed|low|Sales 1A changed", "changed|low|Sales 2A changed (old entry)",
                                                  "changed|high|Sales 3 changed (old entry)"}));

    cctv::save_settings({{"lock_date", "2024-03-31"}});
    CopyVoucher l = renumber("locked", "2024-04-15", "4", 2);  // moved out of the locked period
    e.put(l);
    // Narration only, with narration changes off: no event, picture replaced.
    cctv::save_settings({{"narration", false}});
    CopyVoucher t = renumber("today", "2024-06-10", "1A", 3);
    t.narration = "note";
    e.put(t);
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e, 3), (std::vector<std::string>{"changed|high|Sales 4 changed (locked period)"}));
    t.alter_id = 4;
    e.put(t);
    cctv::save_settings({{"narration", true}});
    EXPECT_EQ(e.observe(), 0);  // the stored picture already had the note

    // Un-cancelling and changing a cancelled voucher are plain changes.
    CopyVoucher c = renumber("today", "2024-06-10", "1A", 5);
    c.narration = "note";
    c.cancelled = 1;
    e.put(c);
    EXPECT_EQ(e.observe(), 1);
    c.alter_id = 6;
    c.reference = "R";
    e.put(c);
    c.alter_id = 7;
    c.cancelled = 0;
    EXPECT_EQ(e.observe(), 1);
    e.put(c);
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e, 4), (std::vector<std::string>{"cancelled|high|Sales 1A CANCELLED", "changed|low|Sales 1A changed",
                                                     "changed|medium|Sales 1A changed"}));

    // A voucher dated on the lock date itself is in the locked period; with
    // 0 days of tolerance a material change to yesterday's voucher is still no
    // old entry (the change test allows at least one day).
    cctv::save_settings({{"backdate_days", 0}});
    const size_t before = e.all_events().size();
    for (auto [g, date, vno] : {std::tuple{"onlock", "2024-03-31", "5"}, {"yday", "2024-06-09", "6"}}) {
        CopyVoucher v = renumber(g, date, vno, 2);
        v.party = "Kiran";
        e.put(v);
    }
    EXPECT_EQ(e.observe(), 2);
    std::vector<std::string> got = brief(e, before);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"changed|high|Sales 5 changed (locked period)", "changed|medium|Sales 6 changed"}));
}

// The last purchase rates are looked up for the sold items alone; where
// purchases share the last date, the rate is the one the scan of every item
// gives.
TEST(CctvObserve, LastPurchaseRateOnATiedDateIsTheWholeScans) {
    CctvEnv e;
    for (auto [g, rate] : {std::pair{"p1", 130.0}, {"p2", 100.0}, {"p3", 120.0}}) {
        CopyVoucher buy = sale(g, g, "2024-05-02");
        buy.vtype = buy.base_type = "Purchase";
        buy.items = {{"Oil", {1, rate, rate}}, {"Rice", {10, rate, 10 * rate}}};
        e.put(buy);
    }
    e.observe();
    double scan_rate = 0;
    auto st = e.copy.prepare(
        "SELECT item, rate, MAX(date) FROM inventory_entries WHERE base_type='Purchase' AND rate>0 GROUP BY item");
    while (st.step())
        if (st.col_text(0) == "Rice") scan_rate = st.col_double(1);
    ASSERT_GT(scan_rate, 99);
    CopyVoucher v = sale("s1", "s1", "2024-06-10");
    v.items = {{"Rice", {1, 99, 99}}};
    e.put(v);
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(details(e.all_events()[0]),
              Json({"Rice: sold @ ₹99.00, last bought @ " + util::rupees(scan_rate) + " on 02-05-2024"}));

    // Purchase lines without a date, beside dated ones and alone: the rate
    // and date are still what the grouping of every line gives.
    auto line = [&](const char* guid, const char* item, std::optional<std::string> date, double rate) {
        e.copy.prepare("INSERT INTO inventory_entries (guid, date, vtype, base_type, item, qty, rate, amount) "
                       "VALUES (?,?,'Purchase','Purchase',?,1,?,?)")
            .args(guid, date ? util::sql::Value(*date) : util::sql::Value(nullptr), item, rate, rate)
            .run();
    };
    line("p1", "Salt", std::nullopt, 7);
    line("p2", "Salt", std::nullopt, 9);
    line("p1", "Ghee", std::nullopt, 50);
    line("p2", "Ghee", "2024-05-01", 40);
    line("p3", "Ghee", std::nullopt, 60);
    std::map<std::string, std::string> want;
    auto all = e.copy.prepare(
        "SELECT item, rate, MAX(date) FROM inventory_entries WHERE base_type='Purchase' AND rate>0 GROUP BY item");
    while (all.step())
        want[all.col_text(0)] = all.col_text(0) + ": sold @ ₹1.00, last bought @ " + util::rupees(all.col_double(1)) +
                                " on " + (all.is_null(2) ? std::string() : cctv::detail::dmy(all.col_text(2)));
    CopyVoucher w = sale("s2", "s2", "2024-06-11");
    w.items = {{"Ghee", {1, 1, 1}}, {"Salt", {1, 1, 1}}};
    e.put(w);
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(details(e.all_events().back()), Json({want["Ghee"], want["Salt"]}));
}

TEST(CctvObserve, SalesBelowLastPurchaseRate) {
    CctvEnv e;
    CopyVoucher buy = sale("p1", "P1", "2024-05-02");
    buy.vtype = buy.base_type = "Purchase";
    buy.items = {{"Rice", {10, 100, 1000}}, {"Dal", {1, 0, 0}}};
    e.put(buy);
    CopyVoucher earlier = buy;
    earlier.guid = "p0";
    earlier.date = "2024-04-02";
    earlier.items = {{"Rice", {10, 120, 1200}}};
    e.put(earlier);
    e.observe();

    auto sell = [&](const std::string& g, const std::string& date, std::vector<std::pair<std::string, std::array<double, 3>>> items) {
        CopyVoucher v = sale(g, g, date);
        v.items = std::move(items);
        e.put(v);
    };
    sell("s1", "2024-06-10", {{"Rice", {1, 99.99, 99.99}}, {"Dal", {1, 1, 1}}, {"Salt", {1, 1, 1}}});
    sell("s2", "2024-06-10", {{"Rice", {1, 100, 100}}});
    sell("s3", "2024-06-10", {{"Rice", {1, 0, 0}}});
    sell("s4", "2024-05-01", {{"Rice", {1, 50, 50}}});
    EXPECT_EQ(e.observe(), 3);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"below_cost|medium|Sales s1: sold below purchase rate",
                                                  "backdated|high|Sales s4 entered 40 days back",
                                                  "below_cost|medium|Sales s4: sold below purchase rate"}));
    EXPECT_EQ(details(e.all_events()[0]), Json({"Rice: sold @ ₹99.99, last bought @ ₹100.00 on 02-05-2024"}));

    cctv::save_settings({{"below_cost", false}});
    sell("s5", "2024-06-10", {{"Rice", {1, 1, 1}}});
    EXPECT_EQ(e.observe(), 0);
}

TEST(CctvObserve, ReloadAndManyDeletions) {
    CctvEnv e;
    bulk(e, [&] {
        for (int i = 0; i < 400; ++i) e.put(sale('g' + std::to_string(i), std::to_string(i)));
    });
    e.observe();
    bulk(e, [&] {
        for (int i = 0; i < 201; ++i) {
            e.remove('g' + std::to_string(i));
            e.put(sale("new" + std::to_string(i), std::to_string(i)));
        }
    });
    EXPECT_EQ(e.observe(), 0);
    Json all = e.all_events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["kind"], "reload");
    EXPECT_EQ(all[0]["risk"], "low");
    EXPECT_TRUE(all[0]["guid"].is_null());
    EXPECT_EQ(details(all[0]), Json({"201 old voucher IDs replaced - starting a new picture"}));
    EXPECT_TRUE(cctv::events({.days = 0}).empty());  // lists never show it
    EXPECT_EQ(e.observe(), 0);

    // 200 gone out of 400 is no re-load: 200 deletions.
    bulk(e, [&] {
        for (int i = 0; i < 200; ++i) e.remove("new" + std::to_string(i));
    });
    EXPECT_EQ(e.observe(), 200);
    EXPECT_EQ(e.all_events().size(), 201u);

    // The two strict limits on their own: 200 gone out of 300 (more than half,
    // but not more than 200), and 201 out of 402 (more than 200, but exactly half).
    for (auto [pictured, gone] : {std::pair{300, 200}, {402, 201}}) {
        CctvEnv f;
        bulk(f, [&] {
            for (int i = 0; i < pictured; ++i) f.put(sale('g' + std::to_string(i), std::to_string(i)));
        });
        f.observe();
        bulk(f, [&] {
            for (int i = 0; i < gone; ++i) f.remove('g' + std::to_string(i));
        });
        EXPECT_EQ(f.observe(), gone) << pictured;
        Json ev = f.all_events();
        ASSERT_EQ(ev.size(), static_cast<size_t>(gone));
        EXPECT_EQ(ev[0]["kind"], "deleted");
        EXPECT_EQ(ev[0]["risk"], "high");
    }
}

TEST(CctvObserve, DataWindowMovesQuietly) {
    CctvEnv e;
    e.sync_start("2024-04-01");
    e.put(sale("apr", "1", "2024-04-05"));
    e.put(sale("may", "2", "2024-05-10"));
    e.put(sale("jun", "3", "2024-06-08"));
    e.observe();
    // "Data from" moved forward: April left the window; May was deleted.
    e.sync_start("2024-05-01");
    e.remove("apr");
    e.remove("may");
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"deleted|high|Sales 2 DELETED"}));
    // Moved back: the older vouchers now loaded are no back-dated entries; a
    // new one dated inside the old window still is.
    e.sync_start("2024-03-01");
    e.put(sale("mar", "4", "2024-03-15"));
    e.put(sale("apr2", "5", "2024-04-20"));
    e.put(sale("late", "6", "2024-06-01"));
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e, 1), (std::vector<std::string>{"backdated|medium|Sales 6 entered 9 days back"}));
    auto con = cctv::detail::db();
    EXPECT_EQ(cctv::detail::meta(con, "Demo", "data_start"), "2024-03-01");
    EXPECT_EQ(std::get<std::int64_t>(*con.scalar("SELECT COUNT(*) FROM snap WHERE company='Demo'")), 4);
}

namespace {

// With `early`, the stored pictures are read before the observation, as
// while a run writes the copy, and the observation takes them up.
void bad_stored_pictures(bool early) {
    SCOPED_TRACE(early ? "read early" : "read by the observation");
    CctvEnv e;
    for (const char* g : {"gone", "bad_gone", "bad_changed", "named"}) e.put(sale(g, g));
    e.observe();
    {
        auto con = cctv::detail::db();
        con.exec("UPDATE snap SET data='{broken' WHERE guid IN ('bad_gone', 'bad_changed')");
        auto p = cctv::VoucherPicture::parse(std::get<std::string>(*con.scalar("SELECT data FROM snap WHERE guid='named'")));
        p->entered_by = "Ramesh";
        con.prepare("UPDATE snap SET data=? WHERE guid='named'").args(p->to_json_text()).run();
    }
    e.remove("gone");
    e.remove("bad_gone");
    e.remove("named");
    CopyVoucher ch = sale("bad_changed", "bad_changed");
    ch.alter_id = 2;
    ch.amount = 5;
    e.put(ch);
    std::shared_ptr<cctv::detail::EarlyReading> reading;
    if (early) {
        reading = cctv::detail::start_early_reading("Demo", {"gone", "bad_gone", "bad_changed", "named", "unknown"});
        ASSERT_TRUE(reading);
        reading->wait();
    }
    EXPECT_EQ(e.observe(), 2);
    // Taken up by the observation: nothing is left to take.
    if (reading) {
        EXPECT_FALSE(reading->take());
    }
    EXPECT_EQ(brief(e), (std::vector<std::string>{"deleted|high|Sales gone DELETED", "deleted|high|Sales named DELETED"}));
    EXPECT_EQ(details(e.all_events()[1]).back(), "Entered by: Ramesh (who deleted it: Tally > Edit Log)");
    EXPECT_TRUE(e.logged("[cctv] Demo: 2 stored picture(s) could not be read and were taken as missing"));
    // The watch goes on: the changed voucher has its new picture, the gone row left.
    auto con = cctv::detail::db();
    EXPECT_EQ(std::get<std::int64_t>(*con.scalar("SELECT COUNT(*) FROM snap")), 1);
    EXPECT_EQ(cctv::VoucherPicture::parse(std::get<std::string>(*con.scalar("SELECT data FROM snap")))->amount, 5);
    EXPECT_EQ(e.observe(), 0);
}

}  // namespace

TEST(CctvObserve, BadStoredPictureCountsAsMissing) {
    bad_stored_pictures(false);
    bad_stored_pictures(true);
}

// What was read early stands only while no other connection has written the
// store since: a picture rewritten meanwhile is what the change is compared
// with.
TEST(CctvObserve, PicturesReadEarlyAreReadAgainOnceTheStoreWasWrittenSince) {
    CctvEnv e;
    e.put(sale("a", "1"));
    e.observe();
    CopyVoucher a = sale("a", "1");
    a.alter_id = 2;
    a.amount = 1500;
    e.put(a);

    auto reading = cctv::detail::start_early_reading("Demo", {"a"});
    ASSERT_TRUE(reading);
    reading->wait();
    {
        auto con = cctv::detail::db();
        auto p = cctv::VoucherPicture::parse(std::get<std::string>(*con.scalar("SELECT data FROM snap WHERE guid='a'")));
        p->amount = 1200;
        con.prepare("UPDATE snap SET data=? WHERE guid='a'").args(p->to_json_text()).run();
    }
    EXPECT_EQ(e.observe(), 1);
    const Json lines = details(e.all_events().back());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Amount: " + util::rupees(1200) + " → " + util::rupees(1500)),
              lines.end())
        << lines.dump();
}

// An early reading holds each GUID's row as the store had it, and stands for
// the store until another connection commits.
TEST(CctvObserve, AnEarlyReadingHoldsTheRowsUntilTheStoreIsWritten) {
    CctvEnv e;
    e.put(sale("a", "1"));
    e.observe();
    {
        auto con = cctv::detail::db();
        con.exec("UPDATE snap SET alter_id=NULL, data='' WHERE guid='a'");
    }
    e.put(sale("b", "2"));
    e.mark("vouchers_written", "2");
    EXPECT_EQ(cctv::detail::start_early_reading("Demo", {}), nullptr);
    std::vector<std::string> many(cctv::detail::kEarlyReadMost + 1, "a");
    EXPECT_EQ(cctv::detail::start_early_reading("Demo", many), nullptr);
    many.pop_back();
    EXPECT_NE(cctv::detail::start_early_reading("Demo", many), nullptr);

    auto reading = cctv::detail::start_early_reading("Demo", {"a", "b"});
    auto read = reading->take();
    ASSERT_TRUE(read);
    EXPECT_FALSE(reading->take());
    ASSERT_EQ(read->rows.size(), 2u);
    const auto& a = read->rows.at("a");
    EXPECT_TRUE(a.row);
    EXPECT_FALSE(a.alter_id);
    EXPECT_FALSE(a.picture);
    EXPECT_FALSE(a.unreadable);  // an empty text is no picture, not a bad one
    EXPECT_FALSE(read->rows.at("b").row);
    EXPECT_TRUE(read->current());
    {
        auto con = cctv::detail::db();
        con.exec("UPDATE snap SET alter_id=3 WHERE guid='a'");
    }
    EXPECT_FALSE(read->current());
}

// A copy that carries the sync's marks (a full read's time, a count moved by
// every voucher change) is compared voucher by voucher only when a mark moved
// since the last finished observation.
TEST(CctvObserve, AnUnchangedCopyIsNotComparedAgain) {
    CctvEnv e;
    e.mark("last_full_sync_ts", "1000.5");
    e.mark("vouchers_written", "1");
    e.put(sale("a", "1"));
    e.put(sale("b", "2"));
    EXPECT_EQ(e.observe(), 0);  // the starting picture

    // A change the sync recorded is seen.
    e.remove("b");
    e.mark("vouchers_written", "2");
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(brief(e), (std::vector<std::string>{"deleted|high|Sales 2 DELETED"}));

    // Nothing moved: the voucher index is not read at all (here it cannot be).
    e.copy.exec("ALTER TABLE vouchers RENAME TO vouchers_away");
    EXPECT_EQ(e.observe(), 0);
    e.copy.exec("ALTER TABLE vouchers_away RENAME TO vouchers");

    // A new full read of the company: compared again even with the same count.
    e.remove("a");
    e.mark("last_full_sync_ts", "2000.25");
    EXPECT_EQ(e.observe(), 1);
    EXPECT_EQ(e.all_events().size(), 2u);
}

namespace {

// A copy of 1,500 vouchers and the stage of a whole read that holds the same.
std::filesystem::path copy_and_stage(CctvEnv& e) {
    e.mark("last_full_sync_ts", "1000.5");
    e.mark("vouchers_written", "1");
    e.sync_start("2024-04-01");
    bulk(e, [&] {
        for (int i = 0; i < 1500; ++i) {
            // GUIDs out of their order; lines in no name order, one ledger twice.
            CopyVoucher v = sale('v' + std::to_string(10000 + (i * 7919) % 1500), std::to_string(i));
            v.ledgers = {{"Sales", -1000.0 - i}, {"Ravi Traders", 1180.0 + i}, {"CGST", -90}, {"Ravi Traders", 0.25},
                         {"Bank", -90.25}};
            if (i % 3 == 0) v.items = {{"Tea", {2, 100, 200}}, {"Coffee", {1, 50.5, 50.5}}, {"Tea", {1, 90, 90}}};
            e.put(v);
        }
    });
    const std::filesystem::path stage = e.t / "Demo.db.full";
    store::open_stage(e.copy, stage);
    e.copy.prepare("ATTACH DATABASE ? AS st").args(stage.string()).run();
    e.copy.exec(
        "INSERT INTO st.vouchers SELECT * FROM main.vouchers; INSERT INTO st.ledger_entries SELECT * FROM "
        "main.ledger_entries; INSERT INTO st.inventory_entries SELECT * FROM main.inventory_entries; DETACH DATABASE st");
    return stage;
}

// The starting picture's rows and the watch's marks but its baseline, each a
// line of text, in order.
std::vector<std::string> picture_rows(util::sql::Db& con) {
    std::vector<std::string> out;
    auto st = con.prepare(
        "SELECT guid || '|' || alter_id || '|' || data FROM snap UNION ALL SELECT key || '=' || value FROM meta "
        "WHERE key <> 'baseline' ORDER BY 1");
    while (st.step()) out.push_back(st.col_text(0));
    return out;
}

}  // namespace

// The starting picture of a whole read, taken from its stage (the same rows,
// without the GUID indexes) while the stage moves into the copy, is the one
// the copy gives; dropped, it leaves nothing; after the first it stands aside.
TEST(CctvObserve, StartingPictureFromTheStageIsTheCopys) {
    CctvEnv e;
    const std::filesystem::path stage = copy_and_stage(e);

    util::sql::Db con = cctv::detail::db();
    auto count = [&](const char* sql) { return util::sql::to_text(*con.scalar(sql)); };
    auto rows = [&] { return picture_rows(con); };

    { auto dropped = cctv::detail::start_early_picture("Demo", stage); }
    EXPECT_EQ(count("SELECT COUNT(*) FROM snap") + count("SELECT COUNT(*) FROM meta"), "00");
    {
        // Dropped once its rows are committed (the copy's commit failed):
        // they go again, and no baseline was ever set.
        auto dropped = cctv::detail::start_early_picture("Demo", stage);
        for (int i = 0; i < 1000 && count("SELECT COUNT(*) FROM snap") != "1500"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(count("SELECT COUNT(*) FROM snap"), "1500");
        EXPECT_EQ(count("SELECT COUNT(*) FROM meta"), "0");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM snap") + count("SELECT COUNT(*) FROM meta"), "00");

    {
        auto early = cctv::detail::start_early_picture("Demo", stage);
        // The copy's vouchers are not read again (here they cannot be).
        e.copy.exec("ALTER TABLE vouchers RENAME TO vouchers_away");
        EXPECT_EQ(e.observe(), 0);
        e.copy.exec("ALTER TABLE vouchers_away RENAME TO vouchers");
    }
    EXPECT_TRUE(e.logged("[cctv] Demo: starting picture of 1500 vouchers"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM snap"), "1500");
    const auto from_stage = rows();
    {
        std::vector<std::string> order;  // stored in GUID order, as from the copy
        for (auto st = con.prepare("SELECT guid FROM snap ORDER BY rowid"); st.step();) order.push_back(st.col_text(0));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }

    // Rows left by a run cut off before its marks went in: the observation
    // pictures afresh instead of taking them.
    con.exec("DELETE FROM meta; DELETE FROM snap WHERE guid <> 'v10001'; UPDATE snap SET alter_id=99, data='{}'");
    EXPECT_EQ(e.observe(), 0);
    EXPECT_EQ(rows(), from_stage);

    // Not the first: the stage is not pictured and the copy is compared.
    e.remove("v10003");
    e.mark("vouchers_written", "2");
    {
        auto early = cctv::detail::start_early_picture("Demo", stage);
        EXPECT_EQ(e.observe(), 1);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM snap"), "1499");
}

// With the store to itself, the starting picture from the stage is written
// past the log: the same rows as the copy gives, and the log back on after it.
// A run killed while writing it leaves no picture.
TEST(CctvObserve, AStartingPictureWithTheStoreToItselfIsTheSame) {
    CctvEnv e;
    const std::filesystem::path stage = copy_and_stage(e);
    auto rows = [] {
        util::sql::Db con = cctv::detail::db();
        return picture_rows(con);
    };
    auto journal = [] {
        util::sql::Db ro(cctv::db_file(), util::sql::OpenOptions{.read_only = true});
        return util::sql::to_text(*ro.scalar("PRAGMA journal_mode"));
    };
    {
        auto early = cctv::detail::start_early_picture("Demo", stage);
        EXPECT_EQ(e.observe(), 0);
    }
    EXPECT_TRUE(e.logged("[cctv] Demo: starting picture of 1500 vouchers"));
    EXPECT_EQ(journal(), "wal");
    const auto from_stage = rows();
    EXPECT_GT(from_stage.size(), 1500u);
    {
        // The copy's own picture, taken afresh.
        util::sql::Db con = cctv::detail::db();
        con.exec("DELETE FROM meta; DELETE FROM snap");
    }
    EXPECT_EQ(e.observe(), 0);
    EXPECT_EQ(rows(), from_stage);

    {
        util::sql::Db con = cctv::detail::db();
        con.exec("DELETE FROM meta; DELETE FROM snap");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed in the middle of the picture, or once its rows are in and
        // before its marks: either way no baseline and no half picture.
        auto early = cctv::detail::start_early_picture("Demo", stage);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    util::sql::Db con = cctv::detail::db();
    const std::string pictured = util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM snap"));
    EXPECT_TRUE(pictured == "0" || pictured == "1500") << pictured;
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM meta")), "0");
    EXPECT_EQ(e.observe(), 0);
    EXPECT_EQ(rows(), from_stage);
}

TEST(CctvObserve, UserNamesThatFailHalfwayAreTakenBackWhileTheEventsStay) {
    CctvEnv e;
    util::sql::Db con = cctv::detail::db();
    con.exec("BEGIN IMMEDIATE");
    for (const char* g : {"g1", "g2"}) {
        con.prepare("INSERT INTO snap VALUES ('Demo', ?, 1, '{}', 'T')").args(std::string(g)).run();
        con.prepare("INSERT INTO events (company, at, kind, risk, guid, title, details) "
                    "VALUES ('Demo', 'T', 'new', 'low', ?, 'x', '[]')")
            .args(std::string(g))
            .run();
    }
    // The second voucher's name is refused after the first one's went in.
    con.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF by_user ON events WHEN NEW.guid = 'g2' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    cctv::PictureMap pics;
    pics.put("g1").date = "2024-06-10";
    pics.put("g2").date = "2024-06-10";
    cctv::detail::UsersAsk ask;
    ask.guids = {"g1", "g2"};
    ask.fields = {"EnteredBy"};
    ask.entered = "EnteredBy";
    const tally::VoucherUsersMap got{{"g1", {{"EnteredBy", "Asha"}}}, {"g2", {{"EnteredBy", "Ravi"}}}};
    EXPECT_THROW(cctv::detail::write_users(con, "Demo", ask, got, pics, "T"), std::exception);

    // The run's own writes are still there, without any of the names.
    con.exec("COMMIT");
    auto names = con.prepare("SELECT COUNT(*), COUNT(by_user) FROM events WHERE company='Demo'");
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.col_int(0), 2);
    EXPECT_EQ(names.col_int(1), 0);
    auto data = con.prepare("SELECT data FROM snap WHERE company='Demo' AND guid='g1'");
    ASSERT_TRUE(data.step());
    EXPECT_EQ(data.col_text(0), "{}");

    // Once Tally's answer goes in, both names stand.
    con.exec("DROP TRIGGER refuse; BEGIN IMMEDIATE");
    cctv::detail::write_users(con, "Demo", ask, got, pics, "T");
    con.exec("COMMIT");
    auto by = con.prepare("SELECT by_user FROM events WHERE company='Demo' ORDER BY guid");
    std::vector<std::string> who;
    while (by.step()) who.push_back(by.col_text(0));
    EXPECT_EQ(who, (std::vector<std::string>{"Asha", "Ravi"}));
}
