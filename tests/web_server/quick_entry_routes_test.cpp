// The quick-entry form's routes over a real server and App, on demo books
// served by the Tally simulator: an entry with the phone's fields becomes a
// draft that posts into Tally; the refusals; the last rate of an item.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "mobile/phone_entries.hpp"
#include "app_server_fixture.hpp"
#include "store/db.hpp"
#include "support/raw_client.hpp"
#include "support/tempdir.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

namespace zandrel::web {
namespace {

using testing::http_request;
using testing::json_call;
using testing::RawReply;

// Sends quick-entry forms over HTTP to an app on simulated books and compares the answers with the
// local copy, the draft store and what the simulator received. SetUp() starts the server with
// entries switched on but does not sync, so a test that needs ledgers or items calls sync_all()
// itself. row() then reads names and figures straight from the copy, which keeps the expected
// values independent of the routes. An accepted entry becomes a draft, and a separate confirm
// request sends it on to Tally.
class QuickEntryRoutes : public testing::AppServer {
protected:
    QuickEntryRoutes() : AppServer(5, 200) {}
    void SetUp() override { start(true); }
    // Kept apart from SetUp() so that a test can take the server down and start it again with
    // entries switched off.
    void start(bool enabled) {
        start_server("entry.html", "<!doctype html><title>Entries</title>",
                     std::string("[entries]\nenabled = ") + (enabled ? "yes" : "no") + "\n");
        mobile::set_data_dir(config::data_dir());
    }
    // The folder of the mobile module is cleared after the base class has shut down, so it remains
    // set for as long as that takes.
    void TearDown() override {
        AppServer::TearDown();
        mobile::set_data_dir({});
    }
    Json get(const std::string& target) { return json_call(server->port(), "GET", target); }
    Json post(const Json& body) { return json_call(server->port(), "POST", "/api/entry/quick", body); }
    // A row of the copy, as text.
    std::vector<std::string> row(const std::string& sql) {
        auto con = store::connect(company, true);
        auto st = con.prepare(sql);
        std::vector<std::string> out;
        // Only the first row is read, with NULL turned into an empty string. When nothing matches
        // the result is an empty vector, so the callers that take [0] depend on the demo books
        // having such a row.
        if (st.step())
            for (int i = 0; i < st.column_count(); ++i) out.push_back(st.is_null(i) ? "" : st.col_text(i));
        return out;
    }
};

TEST_F(QuickEntryRoutes, AnEntryBecomesADraftThatPostsIntoTally) {
    app->syncer->sync_all();
    std::string debtor = row("SELECT name FROM ledgers WHERE parent='Sundry Debtors' ORDER BY name")[0];
    // The amount is text, as a form field sends it, and must reach Tally as 1250.50 with both
    // decimals.
    const Json entry{{"type", "receipt"},    {"amount", "1250.50"}, {"party", debtor}, {"date", "2024-06-12"},
                     {"narration", "Part payment"}, {"_src", "a phone"}, {"bill_mode", "on_account"}};
    Json r = post(Json{{"company", company}, {"entry", entry}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    Json d = r["draft"];
    // The answer describes the draft for the page but leaves its XML out.
    EXPECT_FALSE(d.contains("xml"));
    EXPECT_EQ(d["kind"], "voucher");
    EXPECT_EQ(d["company"], company);
    EXPECT_EQ(d["status"], "draft");
    // The entry's narration gets the " [Kivo AI]" mark added, and the same marked text is looked
    // for in the import request below.
    EXPECT_EQ(d["preview"]["fields"]["Narration"], "Part payment [Kivo AI]");
    EXPECT_EQ(entries::draft_store().get(d["id"])->title, d["title"]);

    // Counted before the confirm, so the test can show that confirming causes exactly one import
    // whatever the simulator received earlier.
    size_t before = sim.imports().size();
    RawReply c = http_request(server->port(), "POST", "/api/entry/confirm", Json{{"id", d["id"]}}.dump(),
                              {{"Content-Type", "application/json"}});
    Json cj = Json::parse(c.body);
    ASSERT_EQ(cj["ok"], true) << c.body;
    ASSERT_EQ(sim.imports().size(), before + 1);
    EXPECT_NE(sim.imports().back().request.find("Part payment [Kivo AI]"), std::string::npos);
    EXPECT_NE(sim.imports().back().request.find("1250.50"), std::string::npos);
}

TEST_F(QuickEntryRoutes, RefusalsComeBackAsMessages) {
    app->syncer->sync_all();
    std::string debtor = row("SELECT name FROM ledgers WHERE parent='Sundry Debtors' ORDER BY name")[0];
    std::string item = row("SELECT name FROM stock_items ORDER BY name")[0];
    struct Case {
        Json body;
        std::string error;
    };
    // Each body fails for its own reason. With no entry the type reads as 'None', an amount of 0
    // is refused because it must be above 0, and a missing quantity is reported by the bare field
    // name. The last case has three unknown names, which come back in one message: party, sales
    // ledger, then item.
    const std::vector<Case> cases{
        {Json::object(), "Unknown entry type 'None'"},
        {Json{{"entry", Json{{"type", "receipt"}, {"amount", 0}, {"party", debtor}}}}, "Amount must be more than 0"},
        {Json{{"entry", Json{{"type", "sales"}, {"party", debtor},
                             {"items", Json::array({Json{{"item", item}, {"qty", "two"}, {"rate", 5}}})}}}},
         "'two' is not a number"},
        {Json{{"entry", Json{{"type", "sales"}, {"party", debtor}, {"items", Json::array({Json{{"item", item}, {"rate", 5}}})}}}},
         "qty"},
        {Json{{"entry", Json{{"type", "sales"}, {"party", "Nobody Such"}, {"item_ledger", "No Such Sales"},
                             {"items", Json::array({Json{{"item", "Blue Pen Nowhere"}, {"qty", 1}, {"rate", 5}}})}}}},
         "Not found in Tally: ledger 'Nobody Such', ledger 'No Such Sales', item 'Blue Pen Nowhere' - check the "
         "name, or create it in Tally (New ledger tab)"},
    };
    // Compared again after the loop: a refused entry must leave no draft behind.
    size_t drafts = entries::draft_store().size();
    for (const auto& c : cases) {
        Json r = post(c.body);
        EXPECT_EQ(r["ok"], false) << c.body.dump();
        EXPECT_EQ(r["error"], c.error) << c.body.dump();
    }
    EXPECT_EQ(entries::draft_store().size(), drafts);
}

// sync_all() is left out on purpose, so there is no copy to answer from.
TEST_F(QuickEntryRoutes, NothingSyncedAndEntriesSwitchedOff) {
    Json r = post(Json{{"entry", Json{{"type", "receipt"}}}});
    EXPECT_EQ(r["error"], "No data has been synced yet. Please run Sync first (Tally must be open).");
    EXPECT_EQ(get("/api/entry/rate?item=x")["error"], "No data has been synced yet. Please run Sync first (Tally must be open).");
    EXPECT_EQ(get("/api/entry/form")["error"], "No data has been synced yet. Please run Sync first (Tally must be open).");
    // Called by hand to end the first server before a second one starts. GoogleTest calls
    // TearDown() once more at the end, for that second server.
    TearDown();
    start(false);
    // Nothing is synced here either, so this answer also shows that the switch is looked at before
    // the missing copy.
    EXPECT_EQ(post(Json{{"entry", Json{{"type", "receipt"}}}})["error"], "Creating entries is off ([entries] enabled = no)");
}

TEST_F(QuickEntryRoutes, FormListsOfTheChosenCompanyWithoutTodaysFigures) {
    app->syncer->sync_all();
    // The second target names a company that does not exist, and the form falls back to the synced
    // one instead of failing.
    for (const char* target : {"/api/entry/form", "/api/entry/form?company=No%20Such%20Company"}) {
        Json f = get(target);
        ASSERT_EQ(f["ok"], true) << f.dump();
        // Json keeps keys in the order they were added, so the position of "ok" can be checked.
        EXPECT_EQ(f.begin().key(), "ok");
        EXPECT_EQ(f["company"], company);
        EXPECT_FALSE(f.contains("summary"));
        EXPECT_FALSE(f["parties"].empty());
        EXPECT_FALSE(f["items"].empty());
        EXPECT_FALSE(f["cash_bank"].empty());
        EXPECT_EQ(f["vtypes"].size(), mobile::kKinds.size());
        EXPECT_EQ(f["vtypes"]["receipt"], "Receipt");
    }
}

TEST_F(QuickEntryRoutes, LastRateOfAnItemForAParty) {
    app->syncer->sync_all();
    // The newest sale line of the copy, and the item's stock.
    auto sale = row(
        "SELECT item, party, rate, date FROM v_inventory_entries WHERE base_type='Sales' ORDER BY date DESC LIMIT 1");
    ASSERT_EQ(sale.size(), 4u);
    auto stock = row("SELECT closing_qty, unit FROM stock_items WHERE name='" + sale[0] + "'");
    // Percent-encodes each byte that is not a letter or digit, so a space becomes %20 and an
    // ampersand in a name cannot split the query. The loop uses unsigned char because isalnum must
    // not be given a negative value. The buffer of 4 holds the percent sign, two hex digits and
    // the closing zero.
    auto enc = [](const std::string& s) {
        std::string out;
        for (unsigned char ch : s) {
            if (std::isalnum(ch)) out += static_cast<char>(ch);
            else {
                char b[4];
                std::snprintf(b, sizeof b, "%%%02X", ch);
                out += b;
            }
        }
        return out;
    };
    Json r = get("/api/entry/rate?item=" + enc(sale[0]) + "&party=" + enc(sale[1]));
    std::vector<std::string> keys;
    for (auto& [k, _] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "rate", "date", "stock", "unit"}));
    EXPECT_EQ(r["ok"], true);
    // row() returns text, so the figure is turned back into a number before the two are compared.
    EXPECT_DOUBLE_EQ(r["rate"].get<double>(), std::stod(sale[2]));
    EXPECT_EQ(r["date"], sale[3]);
    EXPECT_DOUBLE_EQ(r["stock"].get<double>(), std::stod(stock[0]));
    EXPECT_EQ(r["unit"], stock[1]);

    // The purchase side, a party in other letter case and an unknown item.
    Json p = get("/api/entry/rate?item=" + enc(sale[0]) + "&party=" + enc(sale[1]) + "&kind=purchase");
    // The item has no purchase from this party, so rate and date are null. The stock belongs to
    // the item alone and is still given.
    EXPECT_TRUE(p["rate"].is_null());
    EXPECT_TRUE(p["date"].is_null());
    EXPECT_FALSE(p["stock"].is_null());
    std::string upper_party;
    for (char ch : sale[1]) upper_party += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A name already in capitals would equal the first query and find its rate, so the check runs
    // only when the case differs. The party has to match letter for letter.
    if (upper_party != sale[1]) {
        EXPECT_TRUE(get("/api/entry/rate?item=" + enc(sale[0]) + "&party=" + enc(upper_party))["rate"].is_null());
    }
    Json none = get("/api/entry/rate?item=No%20Such%20Item&party=x");
    // An unknown item is no error: ok stays true, the figures are null and the unit is an empty
    // string.
    EXPECT_EQ(none, (Json{{"ok", true}, {"rate", nullptr}, {"date", nullptr}, {"stock", nullptr}, {"unit", ""}}));
}

}  // namespace
}  // namespace zandrel::web
