// Bill photos against the Tally simulator's demo books: a bill read through
// the Messages API fake is matched to the synced masters through the feature
// pages' route layer; the page at "/billphoto" is served from the web folder.
#include <gtest/gtest.h>

#include "assistant/agent/usage.hpp"
#include "core/config.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "features/features.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "support/messages_fake.hpp"
#include "support/tempdir.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

namespace zandrel::billphoto {
namespace {

using testing::MessagesFake;

class BillsInTally : public ::testing::Test {
protected:
    BillsInTally() : sim(fakes::make_demo_books({.seed = 11, .vouchers = 120})) {}
    void start(const std::string& extra = "") {
        config::set_base_dir(dir.path());
        dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) +
                                    "\n[sync]\ninterval_minutes = 0\n[ai]\napi_key = sk-bills\nmodel = claude-bill\n" +
                                    extra);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        store::set_data_dir(config::data_dir());
        usage::set_data_dir(config::data_dir());
        posting::set_data_dir(config::data_dir());
        entries::set_log_dir(config::data_dir());
        set_data_dir(config::data_dir());
        app = std::make_unique<web::App>(*cfg, [this](const std::string& l) {
            std::lock_guard lk(log_mu);
            logged.push_back(l);
        });
        app->agent->set_api_url(fake.url());
        app->agent->set_sleep([](double) {});
        app->syncer->sync_all();
        company = sim.books().companies[0].name;
    }
    void TearDown() override {
        app.reset();
        posting::set_data_dir({});
        usage::set_data_dir({});
        set_data_dir({});
    }
    // The AI's reading of the next photo.
    void script(const Json& bill) { fake.push(MessagesFake::text("```json\n" + bill.dump() + "\n```")); }
    Json route(const std::string& path, const Json& body) {
        auto r = features::handle_post(*app, path, body);
        EXPECT_TRUE(r.has_value()) << path;
        if (!r) return Json();
        EXPECT_EQ(r->first, 200);
        return r->second;
    }
    // A creditor of the copy with a GSTIN, and two stock items.
    void masters(std::string& supplier, std::string& gstin, std::vector<std::string>& items) {
        auto con = store::connect(company, true);
        auto st = con.prepare(
            "SELECT name, gstin FROM ledgers WHERE parent='Sundry Creditors' AND gstin<>'' ORDER BY name LIMIT 1");
        ASSERT_TRUE(st.step());
        supplier = st.col_text(0);
        gstin = st.col_text(1);
        auto it = con.prepare("SELECT name FROM stock_items ORDER BY name LIMIT 2");
        while (it.step()) items.push_back(it.col_text(0));
        ASSERT_EQ(items.size(), 2u);
    }

    testing::TempDir dir;
    fakes::TallySimulator sim;
    MessagesFake fake;
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<web::App> app;
    std::string company;
    std::mutex log_mu;
    std::vector<std::string> logged;
};

TEST_F(BillsInTally, ReadThroughTheRouteMatchesTheSyncedMasters) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    Json bill = {{"supplier_name", "Some Other Name Printed"}, {"supplier_gstin", " " + util::lower(gstin) + " "},
                 {"bill_no", "T-1"}, {"bill_date", "03-06-2024"},
                 {"items", Json::array({Json{{"name", items[0]}, {"qty", 2}, {"rate", 100}, {"gst_rate", 18}}})},
                 {"cgst", 18}, {"sgst", 18}, {"total", 236}};
    script(bill);
    Json r = route("/api/billphoto/read", Json{{"image", "QUJD"}});  // no type: a JPEG
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["company"], company);
    EXPECT_EQ(r["bill"], bill);
    EXPECT_EQ(r["supplier"]["match"], supplier);
    EXPECT_EQ(r["supplier"]["how"], "GSTIN");
    EXPECT_EQ(r["lines"][0]["item"], items[0]);
    EXPECT_EQ(r["entry"]["date"], "2024-06-03");
    EXPECT_EQ(r["check"]["diff"], 0.0);
    EXPECT_EQ(fake.requests()[0].json()["messages"][0]["content"][0]["source"]["media_type"], "image/jpeg");

    // Refusals of the reading come back as the user's words.
    EXPECT_THROW(route("/api/billphoto/read", Json{{"image", "QUJD"}, {"type", "image/heic"}}), EntryError);
    EXPECT_FALSE(features::handle_post(*app, "/api/billphoto/read/", Json::object()).has_value());
    EXPECT_FALSE(features::handle_post(*app, "/api/billphoto/other", Json::object()).has_value());
    EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace zandrel::billphoto
