// A Tally answer that is well formed but lost its rows (an empty envelope for
// the voucher index of one year, an empty collection for one masters read)
// fails the sync and removes nothing from the copy; the next sync, answered
// whole, leaves the copy equal to Tally.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/writers.hpp"
#include "sync_e2e/e2e_support.hpp"

using namespace zandrel;
using zandrel::e2e::SyncEnv;
using zandrel::e2e::joined;

namespace {

std::int64_t count_rows(const std::string& company, const std::string& table) {
    store::Db db = store::connect(company, true);
    // `table` is one of the fixed names of the cases below.
    auto v = db.scalar("SELECT COUNT(*) FROM " + table);
    return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
}

// A behaviour whose first request that `pick` accepts gets `body` instead of
// the books' answer; later ones are answered whole.
fakes::Behaviour once_instead(std::function<bool(const std::string&)> pick, std::string body) {
    fakes::Behaviour b;
    auto armed = std::make_shared<std::atomic<bool>>(true);
    b.replace = [armed, pick = std::move(pick), body = std::move(body)](const std::string& request)
        -> std::optional<std::string> {
        if (!pick(request) || !armed->exchange(false)) return std::nullopt;
        return body;
    };
    return b;
}

// Tally changes one voucher's narration, so the run has something to write.
void narrate_one(SyncEnv& e) {
    const fakes::Company c = e.company();
    e.sim.alter_voucher(e.name, c.vouchers[c.vouchers.size() / 2].guid,
                        [](fakes::Voucher& v) { v.narration += " (changed)"; });
}

constexpr const char* kEmptyCollection =
    "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n"
    "  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n"
    "</ENVELOPE>\r\n";

}  // namespace

// The index of the first of two years comes back as an empty envelope while
// the other year lists its vouchers: Tally's count of that year disagrees,
// so the sync fails and the year stays in the copy.
TEST(LostRows, AnIndexYearAnsweredEmptyFailsTheCheckAndRemovesNothing) {
    struct Case {
        const char* what;
        bool full;  // `sync --full`; otherwise the check that falls due
    };
    const Case cases[] = {{"sync --full", true}, {"the check that falls due", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SyncEnv e({.seed = 41, .vouchers = 600, .companies = 1, .first_year = 2023, .years = 2});
        auto r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        const std::int64_t held = count_rows(e.name, "vouchers");
        narrate_one(e);
        if (!k.full) {
            store::Db db = store::connect(e.name, false);
            store::begin(db);
            store::set_meta(db, "last_full_sync_ts", 1.0);
            store::commit(db);
        }
        e.sim.set_behaviour(once_instead(e2e::is_index_read, "<ENVELOPE></ENVELOPE>"));
        e.clear_lines();
        r = e.syncer->sync_all(k.full);
        EXPECT_FALSE(r.ok) << r.message << "\n" << joined(e.lines());
        EXPECT_NE(r.message.find("nothing removed"), std::string::npos) << r.message;
        EXPECT_EQ(count_rows(e.name, "vouchers"), held);

        r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        EXPECT_EQ(e.differences(), std::vector<std::string>{});
    }
}

// One masters read answered with an empty collection: Tally always holds its
// own groups, ledgers and voucher types, and the demo company's vouchers
// name stock items and cost centres and its items name stock groups, so
// each empty answer fails the sync and the copy keeps that table. The next
// sync stores every voucher under its real base type.
TEST(LostRows, AMastersReadAnsweredEmptyFailsTheSyncAndEmptiesNoTable) {
    struct Case {
        const char* type;   // the object type Tally is asked for
        const char* table;  // where the copy keeps it
    };
    const Case cases[] = {
        {"Group", "groups"},           {"Ledger", "ledgers"},          {"VoucherType", "voucher_types"},
        {"StockGroup", "stock_groups"}, {"StockItem", "stock_items"},  {"CostCategory", "cost_categories"},
        {"CostCentre", "cost_centres"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        SyncEnv e({.seed = 42, .vouchers = 400, .companies = 1, .first_year = 2024, .years = 1});
        auto r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        const std::int64_t held = count_rows(e.name, k.table);
        ASSERT_GT(held, 0);
        narrate_one(e);
        const std::string tag = std::string("<TYPE>") + k.type + "</TYPE>";
        e.sim.set_behaviour(
            once_instead([tag](const std::string& body) { return body.find(tag) != std::string::npos; },
                         kEmptyCollection));
        e.clear_lines();
        r = e.syncer->sync_all(false, true);
        EXPECT_FALSE(r.ok) << r.message << "\n" << joined(e.lines());
        EXPECT_NE(r.message.find("nothing changed"), std::string::npos) << r.message;
        EXPECT_EQ(count_rows(e.name, k.table), held);

        r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        EXPECT_EQ(count_rows(e.name, k.table), held);
        EXPECT_EQ(e.differences(), std::vector<std::string>{});
        EXPECT_EQ(count_rows(e.name, "vouchers WHERE base_type NOT IN (SELECT base_type FROM voucher_types)"), 0);
    }
}
