// The entry routes over a real server and App, on demo books served by the
// Tally simulator: draft a voucher and a ledger, post them, see them in the
// simulator's books and, after the forced sync, in the copy; refusals,
// conversions and the entries switch.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "app_server_fixture.hpp"
#include "store/db.hpp"
#include "support/messages_fake.hpp"
#include "support/raw_client.hpp"
#include "support/tempdir.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/routes.hpp"

namespace zandrel::web {
namespace {

using testing::json_call;
using testing::json_request;
using testing::RawReply;

// Follows an entry from draft to Tally and back into the local copy. sync() first copies the
// simulator's books, because drafts are checked against that copy; a draft route then stores a
// draft and returns its id, confirm posts that draft to the simulator, and a sync running in the
// background brings the result into the copy. Drafts live in entries::draft_store(), outside the
// server, so the tests can count them or add one directly. Checks on the copy after a posting
// therefore have to wait, while checks on the simulator's own books can follow at once.
class EntryRoutes : public testing::AppServer {
protected:
    EntryRoutes() : AppServer(3, 120) {}
    void SetUp() override { start(true); }
    // Takes the switch as a parameter so that a test can stop the server and start it again with
    // entries off.
    void start(bool enabled) {
        start_server("entry.html", "<!doctype html><title>Entries</title>",
                     std::string("[entries]\nenabled = ") + (enabled ? "yes" : "no") + "\n");
    }
    // Parses the body whatever the status is; a reply that is not JSON throws and fails the test.
    Json get(const std::string& target) { return Json::parse(json_request(server->port(), "GET", target).body); }
    Json post(const std::string& path, const Json& body) { return json_call(server->port(), "POST", path, body); }
    void sync() { app->syncer->sync_all(); }
    // Waits for the forced sync asked for after a posting to bring `sql`'s
    // count to `want`.
    bool copy_has(const std::string& sql, std::int64_t want) {
        // Tries 200 times with 100 ms between, so it gives up after about 20 seconds plus the time
        // of the queries. The count must equal `want` exactly; one that has gone past it never
        // matches.
        for (int i = 0; i < 200; ++i) {
            try {
                // Opened anew in each round, so that the query sees what the sync has written
                // since. An error while the sync is at work counts as "not yet" and leads to
                // another try. A query whose result is not an integer ends the same way, as false
                // after the full wait.
                auto con = store::connect(company, true);
                auto v = con.scalar(sql);
                if (v && std::get<std::int64_t>(*v) == want) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

TEST_F(EntryRoutes, VoucherAndLedgerDraftedPostedAndSyncedBack) {
    sync();
    Json m = get("/api/masters");
    ASSERT_EQ(m["ok"], true) << m.dump();
    EXPECT_EQ(m["company"], company);
    std::vector<std::string> keys;
    for (auto& [k, _] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "company", "ledgers", "groups", "debtors", "stock_items",
                                              "all_voucher_types", "voucher_types", "cash_bank"}));
    // Asserted, not just expected, because the next line takes the first element.
    ASSERT_FALSE(m["debtors"].empty());
    std::string debtor = m["debtors"][0];

    // A receipt from a debtor against its oldest bills.
    Json v = post("/api/entry/draft_voucher",
                  Json{{"company", util::upper(company) + " "},
                       {"voucher_type", "Receipt"},
                       {"date", "2024-06-10"},
                       {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", "1500.50"}},
                                              Json{{"ledger", debtor}, {"side", "cr"}, {"amount", 1500.5}}})},
                       {"bill_mode", "fifo"},
                       {"narration", nullptr}});
    // The debit came as the text "1500.50" and the credit as the number 1500.5. The draft is
    // accepted, so both are read as the same amount and the voucher balances.
    ASSERT_EQ(v["ok"], true) << v.dump();
    Json d = v["draft"];
    // The request had the company in upper case with a space at the end; the draft carries the
    // name as it is in the copy.
    EXPECT_EQ(d["company"], company);
    EXPECT_FALSE(d.contains("xml"));
    EXPECT_EQ(get("/api/entry?id=" + d["id"].get<std::string>())["draft"]["title"], d["title"]);

    auto count = [&] { return std::get<std::int64_t>(*store::connect(company, true).scalar("SELECT COUNT(*) FROM vouchers")); };
    // Counted before the confirm, since the sync it asks for may add the voucher at any moment
    // afterwards.
    std::int64_t n0 = count();
    Json c = post("/api/entry/confirm", Json{{"id", d["id"]}});
    ASSERT_EQ(c["ok"], true) << c.dump();
    EXPECT_EQ(c["draft"]["status"], "done");
    EXPECT_GT(c["draft"]["result"]["last_vch_id"].get<long>(), 0);
    // A second confirm of the same draft is refused, so a double click cannot post the voucher
    // twice.
    EXPECT_EQ(post("/api/entry/confirm", Json{{"id", d["id"]}})["error"], "This entry is already posted to Tally");
    EXPECT_TRUE(copy_has("SELECT COUNT(*) FROM vouchers", n0 + 1));
    // The inner ABS drops the sign that tells debit from credit, and the outer one allows for
    // rounding: -1500.5 gives |1500.5 - 1500.5| = 0, which is under 0.001.
    EXPECT_TRUE(copy_has("SELECT COUNT(*) FROM ledger_entries WHERE ledger='Cash' AND date='2024-06-10' AND ABS(ABS(amount)-1500.5)<0.001", 1));

    // A new ledger (once the sync asked for by the voucher has ended: a sync
    // asked for while another runs is skipped).
    for (int i = 0; i < 300 && app->syncer->status().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Json l = post("/api/entry/draft_ledger", Json{{"name", "Test Party Pune"}, {"group", "sundry debtors"},
                                                  {"opening_balance", "250"}, {"credit_days", 12.9}, {"mobile", "9876543210"}});
    ASSERT_EQ(l["ok"], true) << l.dump();
    // A number with a fraction is cut, 12.9 to 12, whereas the text "12.5" is refused in the test
    // of refusals below.
    EXPECT_EQ(l["draft"]["preview"]["Credit days"], "12");
    // "0" typed in the form is a credit period of its own, not a blank.
    for (const auto& [days, shown] : std::vector<std::pair<Json, std::string>>{{"0", "0"}, {0, "-"}, {"", "-"}}) {
        // The same name can be drafted three times because a draft creates nothing in Tally. These
        // drafts are never confirmed, so they do not appear in the log either.
        Json z = post("/api/entry/draft_ledger", Json{{"name", "Zero Terms"}, {"group", "sundry debtors"}, {"credit_days", days}});
        ASSERT_EQ(z["ok"], true) << z.dump();
        EXPECT_EQ(z["draft"]["preview"]["Credit days"], shown) << days;
    }
    Json lc = post("/api/entry/confirm", Json{{"id", l["draft"]["id"]}});
    ASSERT_EQ(lc["ok"], true) << lc.dump();
    // Looks in the simulator's own books, which proves the posting itself; the next check proves
    // the way back through the sync.
    EXPECT_NE(sim.books().companies[0].find_ledger("Test Party Pune"), nullptr);
    EXPECT_TRUE(copy_has("SELECT COUNT(*) FROM ledgers WHERE name='Test Party Pune'", 1));

    Json log = get("/api/entry/log");
    ASSERT_EQ(log["ok"], true);
    // One item for the voucher and one for the ledger, newest first, so the ledger's draft is at
    // index 0.
    ASSERT_EQ(log["items"].size(), 2u);
    EXPECT_EQ(log["items"][0]["draft"], l["draft"]["id"]);
    EXPECT_FALSE(log["items"][0].contains("xml"));
}

TEST_F(EntryRoutes, RefusalsAndConversions) {
    sync();
    struct Case {
        const char* path;
        Json body;
        std::string error;
    };
    // Each body is wrong in one respect, and the message must name the field and quote the value.
    // "nan" needs its own refusal because common number parsers accept it.
    const std::vector<Case> cases{
        {"/api/entry/draft_voucher", Json{{"voucher_type", "Journal"}}, "At least 2 ledger lines are needed (one Debit, one Credit)"},
        {"/api/entry/draft_ledger", Json{{"name", "X Y"}, {"group", "Sundry Debtors"}, {"opening_balance", "abc"}},
         "Opening balance 'abc' is not a number"},
        {"/api/entry/draft_ledger", Json{{"name", "X Y"}, {"group", "Sundry Debtors"}, {"credit_days", "12.5"}},
         "Credit days '12.5' is not a whole number"},
        {"/api/entry/draft_ledger", Json{{"name", "X Y"}, {"group", "Sundry Debtors"}, {"credit_limit", "nan"}},
         "Credit limit 'nan' is not a number"},
        {"/api/entry/confirm", Json::object(), "Draft not found (if the server restarted, please create it again)"},
    };
    // Taken before the refusals and compared after them: a refused request must leave no draft
    // behind.
    size_t drafts = entries::draft_store().size();
    for (const auto& c : cases) {
        Json r = post(c.path, c.body);
        EXPECT_EQ(r["ok"], false) << c.path;
        EXPECT_EQ(r["error"], c.error) << c.path;
    }
    EXPECT_EQ(entries::draft_store().size(), drafts);
    EXPECT_EQ(get("/api/entry?id=nothing")["error"], "Draft not found - if the server restarted, ask the AI to create it again");

    // Tally refuses: ok false with the draft, which stays postable.
    fakes::Behaviour b;
    // The drafting below still succeeds, as it does not import anything; the simulator's refusal
    // shows up only at the confirm.
    b.import_mode = fakes::ImportMode::Refuse;
    b.import_error = "Voucher date is before the Books Beginning date";
    sim.set_behaviour(b);
    Json v = post("/api/entry/draft_voucher",
                  Json{{"voucher_type", "Contra"}, {"date", "2024-06-10"},
                       {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "cr"}, {"amount", 100}},
                                              Json{{"ledger", "HDFC Bank"}, {"side", "dr"}, {"amount", 100}}})}});
    ASSERT_EQ(v["ok"], true) << v.dump();
    Json c = post("/api/entry/confirm", Json{{"id", v["draft"]["id"]}});
    EXPECT_EQ(c["ok"], false);
    // The status goes back to draft and Tally's message is kept in the result, so the user can see
    // why it failed.
    EXPECT_EQ(c["draft"]["status"], "draft");
    EXPECT_EQ(c["draft"]["result"]["line_errors"][0], "Voucher date is before the Books Beginning date");
    // With the refusal lifted, the same id posts, without a new draft being made.
    sim.set_behaviour({});
    EXPECT_EQ(post("/api/entry/confirm", Json{{"id", v["draft"]["id"]}})["ok"], true);
}

TEST_F(EntryRoutes, EntriesSwitchedOff) {
    sync();
    // Put into the store directly, so that a draft which could be posted exists before entries are
    // switched off.
    auto d = entries::new_draft("voucher", company, "t", Json::object(), "<x/>", Json::array(), Json::object());
    // Called by hand to stop the first server before another starts; the framework calls it again
    // at the end for the second one.
    TearDown();
    start(false);
    const std::string off = "Creating entries is off ([entries] enabled = no)";
    EXPECT_EQ(post("/api/entry/draft_voucher", Json::object())["error"], off);
    EXPECT_EQ(post("/api/entry/draft_ledger", Json::object())["error"], off);
    EXPECT_EQ(post("/api/entry/confirm", Json{{"id", d->id}})["error"], off);
    // The draft is untouched and no import reached the simulator, so the switch is checked before
    // anything is posted.
    EXPECT_EQ(d->status(), "draft");
    EXPECT_TRUE(sim.imports().empty());
}

}  // namespace
// A question that asks for an entry: the assistant drafts it through its tool,
// the answer carries the link, and the entry page's route opens that draft.
TEST_F(EntryRoutes, AnAnsweredQuestionsDraftOpensOnTheEntryPage) {
    sync();
    testing::MessagesFake fake;
    cfg->api_key = "sk-test";
    app->agent->set_api_url(fake.url());
    // Waits inside the agent are replaced by nothing, so the test does not slow down if it pauses
    // between calls.
    app->agent->set_sleep([](double) {});
    std::string debtor = get("/api/masters")["debtors"][0];
    // The fake's replies are used in the order they are pushed: the first makes the agent run
    // draft_voucher, the second is its closing answer once the tool's result has been sent back.
    fake.push(testing::MessagesFake::tool_use(
        {{"d1", "draft_voucher",
          Json{{"voucher_type", "Receipt"},
               {"date", "2024-06-10"},
               {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", 700}},
                                      Json{{"ledger", debtor}, {"side", "cr"}, {"amount", 700}}})}}}}));
    fake.push(testing::MessagesFake::text("I have drafted the receipt; check it and post it."));
    Json res = app->ask("Record a receipt of 700 in cash from " + debtor + " on 10 June 2024", company);
    ASSERT_EQ(res["ok"], true) << res.dump();
    std::string url;
    // Links may also be something other than objects, and value() throws on those, hence the
    // is_object() test first. If several links match, the last one is kept.
    for (auto& l : res["links"])
        if (l.is_object() && l.value("url", "").rfind("/entry?id=", 0) == 0) url = l["url"];
    ASSERT_FALSE(url.empty()) << res.dump();
    // Cuts off the fixed start of the link, so "/entry?id=ab" leaves "ab", and asks the page's
    // data route for that id.
    Json view = get("/api/entry?id=" + url.substr(std::string("/entry?id=").size()));
    ASSERT_EQ(view["ok"], true) << view.dump();
    // The assistant only drafts; posting is left to the user on the page.
    EXPECT_EQ(view["draft"]["status"], "draft");
    EXPECT_NE(view["draft"]["title"].get<std::string>().find(debtor), std::string::npos);
}

}  // namespace zandrel::web
