// Posting phone entries into the Tally simulator: the owner's entry posts at
// the next pass while a salesman's waits for approval, an approved entry
// reaches Tally once however many passes start together, and the waiting
// messages while Tally or the company is not open or posting is off.
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <memory>
#include <thread>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "entries/post_once.hpp"
#include "fixture.hpp"
#include "posting/posting.hpp"
#include "mobile/phone_entries.hpp"
#include "support/restore.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;
namespace fk = zandrel::fakes;

namespace {

fk::Books demo() {
    fk::DemoOptions o;
    o.vouchers = 60;
    return fk::make_demo_books(o);
}

struct PostingShop {
    zandrel::testing::ClockRestore clock;  // restart() moves it on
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
        if (!device_ids.count(role)) device_ids[role] = shop.relay.pair_device(role, role)["id"];
        const std::string dev = device_ids[role];
        Json m = Json{{"id", id}, {"device_id", dev}, {"device", {{"id", dev}, {"name", role}, {"role", role}}}};
        m["created"] = "2026-05-20T10:00:0" + std::to_string(id.size() % 10);
        m["entry"] = entry;
        shop.mob->take_entry(m);
    }
    Json row(const std::string& id) { return mobile::get_entry(id); }
    std::map<std::string, std::string> device_ids;  // role -> the id the relay gave at pairing
    // Tally takes each import at once but answers `seconds` later (0: at once).
    void slow_imports(double seconds) {
        fk::Behaviour b = sim.behaviour();
        b.on_request = [seconds](const std::string& body) {
            if (seconds > 0 && body.find("Import Data") != std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        };
        sim.set_behaviour(b);
    }
    // Waits until the simulator has taken `n` imports in all.
    void wait_imports(size_t n) {
        for (int i = 0; i < 100 && sim.imports().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // How many vouchers of the simulator's books carry this text in their narration.
    int in_tally(const std::string& text) const {
        int n = 0;
        for (const auto& c : sim.books().companies)
            for (const auto& v : c.vouchers) n += v.narration.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // The program ending: nothing kept in memory survives, only the files.
    // The program starts again once a request it may have sent before it
    // ended can no longer reach Tally: past its time-out (180 s here) and the
    // settling time after it.
    static void restart() {
        entries::set_posting_hook(nullptr);
        entries::draft_store().clear();
        static std::chrono::seconds ahead{0};
        ahead += std::chrono::hours(1);
        util::clock() = [a = ahead] { return std::chrono::system_clock::now() + a; };
    }
};

// Ends the "program" at one step of a posting, once.
void end_at(const std::string& step) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    entries::set_posting_hook([step, armed](std::string_view at, const std::string&) {
        if (at == step && armed->exchange(false)) throw std::runtime_error("the program ended at " + step);
    });
}

struct HookReset {
    ~HookReset() { entries::set_posting_hook(nullptr); }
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

TEST(PhonePosting, AnEntryReachesTallyOnceWhateverStepTheProgramEndsAt) {
    HookReset reset;
    PostingShop p;
    // "sending": ended before the request went out; "answered": Tally took the
    // voucher and the program ended before it recorded the answer.
    for (const std::string step : {"sending", "answered"}) {
        const std::string id = "k-" + step;
        end_at(step);
        p.take(id, "owner", p.receipt(step == "sending" ? 111 : 222));
        p.shop.mob->post_ready();
        EXPECT_NE(p.row(id)["status"], "posted") << step;
        PostingShop::restart();
        p.shop.mob->post_ready();
        Json row = p.row(id);
        EXPECT_EQ(row["status"], "posted") << step << row;
        EXPECT_EQ(p.in_tally("[Kivo ref Z-" + id + "]"), 1) << step;
        if (step == "answered") {
            EXPECT_EQ(row["message"].get<std::string>().rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again) - posted ", 0), 0u) << row;
        }
    }
}

TEST(PhonePosting, ASlowTallyLeavesTheEntryNotKnownYetNeverFailedAndItIsNotSentTwice) {
    PostingShop p;
    p.shop.app->syncer->client->set_timeout(1);
    p.slow_imports(2);
    p.take("slow", "owner", p.receipt(333));
    size_t before = p.sim.imports().size();
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    p.wait_imports(before + 1);
    Json row = p.row("slow");
    EXPECT_EQ(row["status"], "approved") << row;
    EXPECT_EQ(row["message"].get<std::string>().rfind("not known yet - checking Tally before sending again", 0), 0u) << row;
    EXPECT_EQ(p.in_tally("[Kivo ref Z-slow]"), 1);  // Tally did take it

    p.slow_imports(0);
    size_t imports = p.sim.imports().size();
    EXPECT_EQ(p.shop.mob->post_ready(), 1);
    EXPECT_EQ(p.row("slow")["status"], "posted");
    EXPECT_EQ(p.sim.imports().size(), imports);  // found, not sent again
    EXPECT_EQ(p.in_tally("[Kivo ref Z-slow]"), 1);
}

TEST(PhonePosting, ThePostingPagePostsARefOnceAfterAnEndedProgram) {
    HookReset reset;
    PostingShop p;
    posting::Host host = posting::host_of(*p.shop.app);
    Json payload = Json{{"source", "API"},
                        {"vouchers", Json::array({Json{{"ref_id", "WEB-1"}, {"voucher_type", "Receipt"}, {"date", "2024-06-10"},
                                                       {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", 75}},
                                                                              Json{{"ledger", p.debtor}, {"side", "cr"}, {"amount", 75}}})}}})}};
    for (const std::string step : {"sending", "answered"}) {
        entries::draft_store().clear();
        if (step == "answered") {
            // A new reference for the second round.
            payload["vouchers"][0]["ref_id"] = "WEB-2";
        }
        const std::string ref = payload["vouchers"][0]["ref_id"];
        Json pv = posting::preview(host, payload, p.company);
        ASSERT_EQ(pv["rows"][0]["status"], "ok") << pv;
        end_at(step);
        EXPECT_THROW(posting::commit(host, {pv["rows"][0]["draft_id"].get<std::string>()}), std::runtime_error);
        PostingShop::restart();
        // After the restart the check says what is true and does not call it new.
        Json again = posting::preview(host, payload, p.company);
        ASSERT_EQ(again["rows"][0]["status"], "ok") << again;
        EXPECT_EQ(again["rows"][0]["warnings"][0],
                  "Sent to Tally before without an answer: it is looked for in Tally and sent again only if it is not there");
        Json cr = posting::commit(host, {again["rows"][0]["draft_id"].get<std::string>()});
        EXPECT_EQ(cr["posted"], 1) << cr;
        EXPECT_EQ(p.in_tally("[Kivo ref " + ref + "]"), 1) << step;
        // Recorded now: a third check calls it a duplicate.
        EXPECT_EQ(posting::preview(host, payload, p.company)["rows"][0]["status"], "duplicate");
    }
}

// A payload voucher without ref_id, id or number: after a restart its draft is
// gone and the posting page drafts it anew; the earlier attempt is known by
// the voucher's content and looked for in Tally first.
TEST(PhonePosting, ThePostingPagePostsAVoucherWithoutAnIdentifierOnceAfterAnEndedProgram) {
    HookReset reset;
    PostingShop p;
    posting::Host host = posting::host_of(*p.shop.app);
    for (const std::string step : {"sending", "answered"}) {
        const double amount = step == "sending" ? 76 : 77;
        Json payload = Json{{"source", "API"},
                            {"vouchers", Json::array({Json{{"voucher_type", "Receipt"}, {"date", "2024-06-10"},
                                                           {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                                                  Json{{"ledger", p.debtor}, {"side", "cr"}, {"amount", amount}}})}}})}};
        Json pv = posting::preview(host, payload, p.company);
        ASSERT_EQ(pv["rows"][0]["status"], "ok") << pv;
        const size_t before = p.sim.imports().size();
        end_at(step);
        EXPECT_THROW(posting::commit(host, {pv["rows"][0]["draft_id"].get<std::string>()}), std::runtime_error);
        PostingShop::restart();
        Json again = posting::preview(host, payload, p.company);
        ASSERT_EQ(again["rows"][0]["status"], "ok") << again;
        EXPECT_EQ(again["rows"][0]["warnings"][0], entries::kSentBeforeWithoutAnswer);
        Json cr = posting::commit(host, {again["rows"][0]["draft_id"].get<std::string>()});
        EXPECT_EQ(cr["posted"], 1) << cr;
        EXPECT_EQ(p.sim.imports().size() - before, 1u) << step;  // one voucher in Tally
        if (step == "answered") {
            EXPECT_EQ(cr["results"][0]["message"].get<std::string>().rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again) - posted ", 0), 0u) << cr;
        }
    }
}

TEST(PhonePosting, OlderApprovedEntriesPostWhileManyNewerOnesWaitForAClosedCompany) {
    PostingShop p;
    p.take("old", "owner", p.receipt(50));  // created 2026-05-20
    for (int i = 0; i < 230; ++i) {
        char created[32];
        std::snprintf(created, sizeof created, "2026-06-01T10:%02d:%02d", i / 60, i % 60);
        mobile::add_entry(Json{{"id", "w" + std::to_string(i)}, {"device_id", "d-owner"}, {"by_name", "owner"},
                               {"role", "owner"}, {"created", created}, {"company", "Closed Co"},
                               {"entry", p.receipt(10)}, {"status", "approved"}, {"message", ""}, {"vno", ""},
                               {"updated", created}, {"approved_by", "owner"}});
    }
    EXPECT_EQ(p.shop.mob->post_ready(), 1);
    EXPECT_EQ(p.row("old")["status"], "posted");
    // Every waiting entry was reached, the oldest and the newest.
    for (const char* id : {"w0", "w229"}) EXPECT_EQ(p.row(id)["message"], "Waiting for Tally - open company 'Closed Co'") << id;
}

TEST(PhonePosting, ValuesNoBookHoldsFailNamingTheField) {
    PostingShop p;
    std::string item;
    {
        auto con = store::connect(p.company, true);
        auto st = con.prepare("SELECT name FROM stock_items ORDER BY name");
        ASSERT_TRUE(st.step());
        item = st.col_text(0);
    }
    auto receipt = [&](const char* key, Json value) {
        Json e = p.receipt(100);
        e[key] = value;
        return e;
    };
    auto sale = [&](double qty, double rate) {
        return Json{{"type", "sales"}, {"party", p.debtor}, {"date", "2024-06-10"}, {"tax_mode", "none"},
                    {"items", Json::array({Json{{"item", item}, {"qty", qty}, {"rate", rate}}})}};
    };
    struct Case {
        const char* id;
        Json entry;
        std::string message;
    };
    const std::vector<Case> cases{
        {"v-amount", receipt("amount", 1e308), "Amount 1e+308 is more than Tally can keep exactly"},
        {"v-date", receipt("date", "9999-12-31"), "Date 9999-12-31 is outside the dates a book can have"},
        {"v-c1", receipt("narration", "cash\xc2\x9c"), "Narration has a character that Tally cannot read (U+009C)"},
        {"v-del", receipt("narration", "\x7f"), "Narration has a character that Tally cannot read (U+007F)"},
        {"v-qty", sale(1e13, 1), "Quantity for '" + item + "' 10000000000000 is more than Tally can keep exactly"},
        {"v-rate", sale(1, 1e12), "Rate for '" + item + "' 1000000000000 is more than Tally can keep exactly"},
    };
    for (const auto& c : cases) p.take(c.id, "owner", c.entry);
    EXPECT_EQ(p.shop.mob->post_ready(), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(p.row(c.id)["status"], "failed") << c.id;
        const std::string message = p.row(c.id)["message"];
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.id;
    }
    EXPECT_EQ(p.sim.imports().size(), 0u);
}
