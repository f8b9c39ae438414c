// Posting phone entries into the Tally simulator: the owner's entry posts at
// the next pass while a salesman's waits for approval, an approved entry
// reaches Tally once however many passes start together, and the waiting
// messages while Tally or the company is not open or posting is off.
#include <thread>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "fixture.hpp"
#include "mobile/phone_entries.hpp"
#include "util/text.hpp"

using namespace zandrel;
using kivo_test::PhoneShop;
namespace fk = zandrel::fakes;

namespace {

fk::Books demo() {
    fk::DemoOptions o;
    o.vouchers = 60;
    return fk::make_demo_books(o);
}

struct PostingShop {
    fk::TallySimulator sim{demo()};
    PhoneShop shop{std::vector<std::string>{}, sim.port()};
    std::string company, debtor;

    PostingShop() {
        shop.app->syncer->sync_all();
        company = shop.mob->company();
        auto con = store::connect(company, true);
        auto st = con.prepare(
            "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor='Sundry "
            "Debtors') ORDER BY name LIMIT 1");
        EXPECT_TRUE(st.step());
        debtor = st.col_text(0);
    }
    Json receipt(double amount) const {
        return Json{{"type", "receipt"}, {"party", debtor}, {"amount", amount}, {"cash_bank", "Cash"},
                    {"date", "2024-06-10"}, {"title", "Receipt"}};
    }
    void take(const std::string& id, const std::string& role, const Json& entry) {
        Json m = Json{{"id", id}, {"device_id", "d-" + role}, {"device", {{"id", "d-" + role}, {"name", role}, {"role", role}}}};
        m["created"] = "2026-05-20T10:00:0" + std::to_string(id.size() % 10);
        m["entry"] = entry;
        shop.mob->take_entry(m);
    }
    Json row(const std::string& id) { return mobile::get_entry(id); }
};

}  // namespace

TEST(PhonePosting, OwnersEntryPostsSalesmansWaitsThenPostsOnceApproved) {
    PostingShop p;
    p.take("o1", "owner", p.receipt(500));
    p.take("s1", "salesman", p.receipt(300));
    EXPECT_EQ(p.shop.mob->post_ready(), 1);
    EXPECT_EQ(p.row("o1")["status"], "posted");
    EXPECT_EQ(p.row("o1")["message"].get<std::string>().rfind("\xe2\x9c\x93 Created in Tally", 0), 0u) << p.row("o1");
    EXPECT_EQ(p.row("s1")["status"], "waiting_approval");
    EXPECT_EQ(p.sim.imports().size(), 1u);
    EXPECT_EQ(p.shop.mob->tally(), "open");
    // The narration says who typed it.
    EXPECT_NE(p.sim.imports()[0].request.find("[Kivo Z - owner]"), std::string::npos);

    p.shop.mob->decide("s1", true, "Office PC", "", Json{{"amount", 750}});
    // Passes asked for together: the entry reaches Tally once.
    std::vector<std::thread> ts;
    std::atomic<int> total{0};
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { total += p.shop.mob->post_ready(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(p.row("s1")["status"], "posted");
    EXPECT_EQ(p.sim.imports().size(), 2u);
    EXPECT_NE(p.sim.imports()[1].request.find("750.00"), std::string::npos);
    // A pass with nothing approved asks Tally nothing.
    size_t asked = p.sim.request_count();
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    EXPECT_EQ(p.sim.request_count(), asked);

    // The phone hears of every state.
    p.shop.mob->push_status();
    EXPECT_EQ(p.shop.relay.states()["s1"]["status"], "posted");
    EXPECT_EQ(p.shop.relay.states()["o1"]["status"], "posted");
}

TEST(PhonePosting, WaitingMessagesAndRefusals) {
    PostingShop p;
    // The company is not open in Tally.
    p.sim.set_open_companies({"Some Other Co"});
    p.take("a1", "owner", p.receipt(100));
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    EXPECT_EQ(p.row("a1")["status"], "approved");
    EXPECT_EQ(p.row("a1")["message"], "Waiting for Tally - open company '" + p.company + "'");

    // A name Tally does not know: failed with the name; it can be decided again.
    p.sim.set_open_companies({p.company});
    Json bad = p.receipt(100);
    bad["party"] = "Nobody Such";
    p.take("a2", "owner", bad);
    p.take("a3", "owner", Json{{"type", "receipt"}, {"amount", 0}, {"party", p.debtor}});
    p.shop.mob->post_ready();
    EXPECT_EQ(p.row("a1")["status"], "posted");
    EXPECT_EQ(p.row("a2")["status"], "failed");
    EXPECT_NE(p.row("a2")["message"].get<std::string>().find("Nobody Such"), std::string::npos) << p.row("a2");
    EXPECT_EQ(p.row("a3")["status"], "failed");
    EXPECT_EQ(p.row("a3")["message"], "Amount must be more than 0");
    p.shop.mob->decide("a2", true, "Office PC", "", Json{{"party", p.debtor}});
    EXPECT_EQ(p.shop.mob->post_ready(), 1);
    EXPECT_EQ(p.row("a2")["status"], "posted");

    // Posting switched off in the settings: nothing goes to Tally.
    p.shop.cfg->entries_enabled = false;
    p.take("a4", "owner", p.receipt(100));
    size_t imports = p.sim.imports().size();
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    EXPECT_EQ(p.row("a4")["message"], "Posting entries to Tally is off ([entries] enabled = no)");
    EXPECT_EQ(p.sim.imports().size(), imports);
    p.shop.cfg->entries_enabled = true;

    // Tally closed.
    p.sim.stop();
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    EXPECT_EQ(p.row("a4")["message"], "Waiting for Tally to be opened (log in to the company)");
    EXPECT_EQ(p.shop.mob->tally(), "closed");
    std::string updated = p.row("a4")["updated"];
    Json before = p.row("a4");
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    EXPECT_EQ(p.row("a4")["rev"], before["rev"]);  // an unchanged message is not written again
}

TEST(PhonePosting, AnEntryFromThePhoneGoesAllTheWay) {
    PostingShop p;
    p.shop.relay.set_max_hold(0.2);
    p.shop.mob->poll_wait = 1;
    Json owner = p.shop.relay.pair_device("Asha", "owner");
    std::string id = p.shop.relay.send_entry(owner["id"], p.receipt(420));
    p.shop.mob->start();
    EXPECT_TRUE(p.shop.relay.wait_states([&](const Json& s) { return s.contains(id) && s[id]["status"] == "posted"; }, 30))
        << p.shop.relay.states();
    EXPECT_TRUE(p.shop.relay.unacked().empty());
    EXPECT_EQ(p.sim.imports().size(), 1u);
}
