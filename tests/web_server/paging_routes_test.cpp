// The routes that send a long list a page at a time, over a real server and
// App on demo books served by the Tally simulator: the pages put together are
// the whole list the service makes, the figures of the whole list come with
// every page, and a paging key that is not a whole number in range is
// refused with the user's message.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_server_fixture.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "support/raw_client.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/paging.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

namespace zandrel::web {
namespace {

using testing::json_call;

class PagingRoutes : public testing::AppServer {
protected:
    PagingRoutes() : AppServer(11, 1500) {}
    void SetUp() override {
        start_server("reminders.html", "<!doctype html><title>Reminders</title>", "");
        app->syncer->sync_all();
    }
    Json get(const std::string& target) { return json_call(server->port(), "GET", target); }
    // The whole reminder list as the service makes it, without paging.
    Json whole_reminders() { return app->api_reminders(company, Json("0"), nullptr, "")["parties"]; }
    std::string reminders(const std::string& keys) { return "/api/reminders?days=0&" + keys; }
};

Json slice(const Json& list, std::size_t from, std::size_t to) {
    Json out = Json::array();
    for (std::size_t i = from; i < to && i < list.size(); ++i) out.push_back(list[i]);
    return out;
}

TEST_F(PagingRoutes, ReminderPagesPutTogetherAreTheWholeList) {
    const Json whole = whole_reminders();
    const std::size_t total = whole.size();
    ASSERT_GT(total, 7u) << "the demo books need more overdue parties for this test";

    struct Case {
        std::string keys;
        std::size_t from, to;
        bool more;
    } cases[] = {
        {"limit=3", 0, 3, true},                                                            // first page
        {"offset=3&limit=3", 3, 6, true},                                                   // a later page
        {"offset=" + std::to_string(total - 2) + "&limit=3", total - 2, total, false},      // the last page, short
        {"offset=" + std::to_string(total - 3) + "&limit=3", total - 3, total, false},      // the last page, exactly full
        {"offset=" + std::to_string(total + 5) + "&limit=3", total, total, false},          // past the end
        {"offset=0&limit=500", 0, total, false},                                            // all in one page
    };
    for (const auto& c : cases) {
        Json page = get(reminders(c.keys));
        SCOPED_TRACE(c.keys);
        ASSERT_TRUE(page["ok"].get<bool>()) << page.dump();
        EXPECT_EQ(page["parties"], slice(whole, c.from, c.to));
        EXPECT_EQ(page["total"], total);
        EXPECT_EQ(page["more"], c.more);
        EXPECT_EQ(page["company"], company);
        EXPECT_EQ(page["days"], 0);
        EXPECT_TRUE(page.contains("last_sync"));
        EXPECT_EQ(page["template"], app->reminder_template());
    }

    // Page by page, as the reminders page asks for "Show more".
    Json joined = Json::array();
    for (std::size_t offset = 0;;) {
        Json page = get(reminders("limit=4&offset=" + std::to_string(offset)));
        for (const auto& p : page["parties"]) joined.push_back(p);
        offset += page["parties"].size();
        if (!page["more"].get<bool>()) break;
    }
    EXPECT_EQ(joined, whole);
}

TEST_F(PagingRoutes, ReminderFiguresAreOfTheWholeListAndTheFirstPageIsTheDefault) {
    const Json whole = whole_reminders();
    util::ExactSum amount;
    std::size_t without_mobile = 0;
    for (const auto& p : whole) {
        amount.add(p["overdue_amount"].get<double>());
        if (p["mobile"].get<std::string>().empty()) ++without_mobile;
    }
    Json page = get(reminders(""));
    EXPECT_EQ(page["parties"], slice(whole, 0, 100));
    EXPECT_EQ(page["more"], whole.size() > 100);
    EXPECT_EQ(page["overdue"]["parties"], whole.size());
    EXPECT_EQ(page["overdue"]["amount"], util::round_half_even(amount.value(), 2));
    EXPECT_EQ(page["overdue"]["without_mobile"], without_mobile);

    // A search keeps the matching parties (any letter case) and pages them;
    // the figures stay those of the whole list.
    const std::string name = whole[whole.size() / 2]["party"].get<std::string>();
    const std::string part = util::lower(name.substr(0, std::min<std::size_t>(name.size(), 5)));
    Json matching = Json::array();
    for (const auto& p : whole)
        if (util::casefold(p["party"].get<std::string>()).find(util::casefold(part)) != std::string::npos)
            matching.push_back(p);
    Json found = get(reminders("limit=500&find=" + part));
    EXPECT_EQ(found["parties"], matching);
    EXPECT_EQ(found["total"], matching.size());
    EXPECT_EQ(found["overdue"]["parties"], whole.size());
}

// The list is kept between pages: later pages are cut from it, and they equal
// the pages of a list made afresh. A change of the copy, of the sent marks or
// of the saved mobiles (through the routes or by another writer of the
// files) makes it again at the next page, which then shows the change.
TEST_F(PagingRoutes, KeptReminderListIsMadeAgainWhenTheCopyMarksOrMobilesChange) {
    const std::string tpl = app->reminder_template();
    auto fresh_page = [&](std::size_t from, std::size_t to) {
        auto con = store::connect(company, true);
        return slice(business::reminders(con, company, 0, 1, tpl), from, to);
    };
    auto page_at = [&](std::size_t offset) { return get(reminders("limit=3&offset=" + std::to_string(offset))); };

    const std::size_t made = app->reminder_lists_made();
    EXPECT_EQ(page_at(0)["parties"], fresh_page(0, 3));
    EXPECT_EQ(app->reminder_lists_made(), made + 1);
    for (std::size_t offset : {3u, 6u, 0u}) EXPECT_EQ(page_at(offset)["parties"], fresh_page(offset, offset + 3));
    EXPECT_EQ(app->reminder_lists_made(), made + 1) << "later pages are cut from the kept list";

    const Json first = fresh_page(0, 3);
    const std::string marked = first[0]["party"].get<std::string>();
    const std::string saved = first[1]["party"].get<std::string>();
    const std::string in_tally = first[2]["party"].get<std::string>();
    struct Change {
        const char* what;
        std::function<void()> make;
        std::function<bool(const Json& page)> shown;
    } changes[] = {
        {"a sent mark", [&] { json_call(server->port(), "POST", "/api/reminders/sent", Json{{"company", company}, {"party", marked}}); },
         [&](const Json& page) { return !page["parties"][0]["last_sent"].get<std::string>().empty(); }},
        {"a saved mobile", [&] { json_call(server->port(), "POST", "/api/reminders/mobile", Json{{"company", company}, {"party", saved}, {"mobile", "9876543210"}}); },
         [&](const Json& page) { return page["parties"][1]["mobile_raw"] == "9876543210"; }},
        {"a mobile in the copy", [&] {
             auto con = store::connect(company);
             auto st = con.prepare("UPDATE ledgers SET mobile='9123456780' WHERE name=?");
             st.args(in_tally);
             st.step();
         },
         [&](const Json& page) { return page["parties"][2]["mobile_raw"] == "9123456780"; }},
        {"the sent log written by another program", [&] {
             util::write_json_state(business::sent_log_file(), Json::object());
         },
         [&](const Json& page) { return page["parties"][0]["last_sent"] == ""; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        page_at(0);
        const std::size_t before = app->reminder_lists_made();
        c.make();
        const Json page = page_at(0);
        EXPECT_TRUE(c.shown(page));
        EXPECT_EQ(page["parties"], fresh_page(0, 3));
        EXPECT_EQ(app->reminder_lists_made(), before + 1);
        EXPECT_EQ(page_at(3)["parties"], fresh_page(3, 6));
        EXPECT_EQ(app->reminder_lists_made(), before + 1);
    }
}

// The first list after a sync is made once: the checkpoint that folds the
// sync's log into the copy behind the sync changes the file, not what it
// holds. A write by another program still makes the list again (above).
TEST_F(PagingRoutes, FirstReminderListAfterASyncIsMadeOnce) {
    // A voucher altered in Tally, so that the next sync writes vouchers and
    // checkpoints behind itself; the change watch before that checkpoint is
    // held until the first page has been asked for.
    const std::string guid = sim.books().companies[0].vouchers.front().guid;
    sim.alter_voucher(company, guid, [](fakes::Voucher& v) { v.reference = "AFTER-SYNC"; });
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    app->syncer->change_watch = [held](const std::string&, util::sql::Db&) { held.wait(); };
    app->syncer->sync_all();

    const std::size_t made = app->reminder_lists_made();
    std::thread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        release.set_value();
    });
    const Json first = get(reminders("limit=3"));
    let_go.join();
    app->syncer->settle();
    const Json second = get(reminders("limit=3&offset=3"));
    EXPECT_EQ(app->reminder_lists_made(), made + 1) << "the checkpoint after the sync made the list again";

    auto con = store::connect(company, true);
    const Json fresh = business::reminders(con, company, 0, 1, app->reminder_template());
    EXPECT_EQ(first["parties"], slice(fresh, 0, 3));
    EXPECT_EQ(second["parties"], slice(fresh, 3, 6));
}

TEST_F(PagingRoutes, ReminderPagingKeysOutOfRangeAreRefused) {
    struct Case {
        const char* keys;
        const char* error;
    } cases[] = {
        {"offset=-1", "'offset' must be a whole number of 0 or more"},
        {"offset=abc", "'offset' must be a whole number of 0 or more"},
        {"offset=2.5", "'offset' must be a whole number of 0 or more"},
        {"limit=%2B3", "'limit' must be a whole number of 0 or more"},
        {"limit=0", "'limit' must be from 1 to 500"},
        {"limit=501", "'limit' must be from 1 to 500"},
        {"limit=99999999999999999999999", "'limit' must be a whole number of 0 or more"},
    };
    for (const auto& c : cases) {
        Json r = get(reminders(c.keys));
        EXPECT_EQ(r, (Json{{"ok", false}, {"error", c.error}})) << c.keys;
    }
}

// Rows of very different sizes: the page ends before the row that would pass
// the byte budget, keeps one row however large, and says more follow.
TEST(PutPage, EndsBeforeTheByteBudgetWithAtLeastOneRow) {
    const Json rows = Json::array({std::string(100, 'a'), std::string(100, 'b'), std::string(1000, 'c'), "d"});
    struct Case {
        std::size_t offset, limit, max_bytes, from, to;
        bool more;
    } cases[] = {
        {0, 10, 0, 0, 4, false},      // no budget: the limit alone
        {0, 10, 250, 0, 2, true},     // two short rows fit, the long one waits
        {2, 10, 250, 2, 3, true},     // the long row alone, though past the budget
        {3, 10, 250, 3, 4, false},    // the last row
        {0, 1, 250, 0, 1, true},      // the limit before the budget
        {9, 10, 250, 4, 4, false},    // past the end
    };
    for (const auto& c : cases) {
        Json answer{{"ok", true}, {"rows", Json::array()}};
        util::put_page(answer, "rows", rows, util::PageRequest{c.offset, c.limit}, c.max_bytes);
        EXPECT_EQ(answer["rows"], slice(rows, c.from, c.to)) << c.offset << " " << c.max_bytes;
        EXPECT_EQ(answer["total"], 4);
        EXPECT_EQ(answer["offset"], c.offset);
        EXPECT_EQ(answer["more"], c.more);
        EXPECT_EQ(answer["ok"], true);
    }
}

}  // namespace
}  // namespace zandrel::web
