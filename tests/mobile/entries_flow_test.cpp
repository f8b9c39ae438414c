// Phone entries end to end: the intake's first status by role and company, a
// decision from the phone or the web page, the state push, and the posting
// passes against the Tally simulator.
#include <map>
#include <thread>
#include <utility>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "fixture.hpp"
#include "mobile/phone_entries.hpp"
#include "mobile/phone_handlers.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;
namespace fk = zandrel::fakes;

namespace {

// device_id repeats the device's own id, or "" when the device has none. A test that needs the two
// to differ, or a device that is no object, changes the field after this call.
Json msg(const std::string& id, const Json& device, const Json& entry) {
    Json m = Json{{"id", id}, {"device_id", device.value("id", "")}, {"device", device}, {"created", "2026-05-20T10:00:00"}};
    m["entry"] = entry;
    return m;
}

// The device ids the relay gave at pairing, by role; set by pair_phones.
std::map<std::string, std::string>& paired_ids() {
    // One map for the whole test program, so the ids outlive the shop that gave them. Call
    // pair_phones() in a test before building a device, or the messages carry the ids of an
    // earlier test's relay.
    static std::map<std::string, std::string> ids;
    return ids;
}
Json device(const char* name, const char* role) { return Json{{"id", paired_ids()[role]}, {"name", name}, {"role", role}}; }
Json owner() { return device("Asha", "owner"); }
Json accountant() { return device("Meena", "accountant"); }
Json salesman() { return device("Ravi", "salesman"); }
Json helper() { return device("Kiran", "helper"); }

// The phones as this PC paired them: the roles come from here, not from the
// messages.
void pair_phones(PhoneShop& shop) {
    paired_ids().clear();
    for (const auto& [name, role] : {std::pair<const char*, const char*>{"Asha", "owner"}, {"Meena", "accountant"},
                                     {"Ravi", "salesman"}, {"Kiran", "helper"}, {"NoRole", ""}})
        paired_ids()[role] = shop.relay.pair_device(name, role)["id"];
}

}  // namespace

// Runs a table of entries through take_entry() and reads the stored rows back. The status depends
// on the role given at pairing, the entry type and whether the company is open for phones.
TEST(PhoneIntake, FirstStatusByRoleAndCompany) {
    PhoneShop shop({"Alpha Traders", "Beta Stores", "Gamma Agencies"});
    pair_phones(shop);
    // Alpha Traders is the main company and is accepted though the list does not name it. Beta
    // Stores is opened in other letter case, and Gamma Agencies is left out so that entries for it
    // fail.
    shop.settings(Json{{"company", "Alpha Traders"}, {"companies", Json::array({"BETA STORES"})}});
    const std::string journal_msg = "Only the owner / accountant can make a Journal or Contra entry";
    const std::string gamma_msg = "Company 'Gamma Agencies' is not open for phones in Kivo AI (Mobile page > Settings)";
    struct Case {
        Json device;
        Json entry;
        std::string status, message, company;
        Json approved_by;
    };
    // The company message wins over the role message, as the salesman's journal for Gamma Agencies
    // shows. Names are trimmed and matched without regard to case: "beta stores" is stored as
    // "Beta Stores", and a name of three spaces falls back to the main company. An owner's empty
    // entry is still approved.
    const Case cases[] = {
        {owner(), Json{{"type", "receipt"}}, "approved", "", "Alpha Traders", "Asha"},
        {accountant(), Json{{"type", "receipt"}}, "waiting_approval", "", "Alpha Traders", nullptr},
        {salesman(), Json{{"type", "journal"}}, "failed", journal_msg, "Alpha Traders", nullptr},
        {helper(), Json{{"type", "contra"}}, "failed", journal_msg, "Alpha Traders", nullptr},
        {Json{{"id", paired_ids()[""]}, {"name", "NoRole"}}, Json{{"type", "journal"}}, "failed", journal_msg, "Alpha Traders", nullptr},
        {salesman(), Json{{"type", "Journal"}}, "waiting_approval", "", "Alpha Traders", nullptr},
        {accountant(), Json{{"type", "journal"}}, "waiting_approval", "", "Alpha Traders", nullptr},
        {salesman(), Json{{"type", "journal"}, {"company", "Gamma Agencies"}}, "failed", gamma_msg, "Gamma Agencies", nullptr},
        {owner(), Json{{"type", "sales"}, {"company", " Gamma Agencies "}}, "failed", gamma_msg, "Gamma Agencies", nullptr},
        {salesman(), Json{{"type", "sales"}, {"company", "beta stores"}}, "waiting_approval", "", "Beta Stores", nullptr},
        {salesman(), Json{{"type", "sales"}, {"company", "   "}}, "waiting_approval", "", "Alpha Traders", nullptr},
        {owner(), Json::object(), "approved", "", "Alpha Traders", "Asha"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Ids count up from e1 in table order. The role check after the loop reads e5, the NoRole
        // row, so a case put in before it moves that id.
        std::string id = "e" + std::to_string(++n);
        shop.mob->take_entry(msg(id, c.device, c.entry));
        Json row = mobile::get_entry(id);
        ASSERT_FALSE(row.is_null()) << id;
        EXPECT_EQ(row["status"], c.status) << id;
        EXPECT_EQ(row["message"], c.message) << id;
        EXPECT_EQ(row["company"], c.company) << id;
        EXPECT_EQ(row["approved_by"], c.approved_by) << id;
    }
    // A phone paired without a role is stored as a salesman.
    Json row = mobile::get_entry("e5");
    EXPECT_EQ(row["role"], "salesman");

    // owner_auto off: the owner's entry waits too.
    shop.settings(Json{{"company", "Alpha Traders"}, {"owner_auto", false}});
    shop.mob->take_entry(msg("o1", owner(), Json{{"type", "receipt"}}));
    EXPECT_EQ(mobile::get_entry("o1")["status"], "waiting_approval");
}

// The role in a stored row comes from the pairing, not from the message. An entry from a phone
// unknown to this PC is still stored, as rejected and with the role salesman, whatever role it
// claims.
TEST(PhoneIntake, TheRoleIsTheOneThisPcGaveAndAStrangersEntryIsRefused) {
    PhoneShop shop({"Co"});
    pair_phones(shop);
    const std::string refused =
        "Refused: this phone is not paired with this PC (or was removed) - pair it again on the Mobile page";
    struct Case {
        std::string id;
        Json device_id;
        Json device;  // what the message says of itself
        std::string status, message, role;
    };
    // Ravi's real id under a false name and role. The row must hold the role salesman and, further
    // down, the name Ravi, both from the pairing.
    const Json forged_owner = Json{{"id", paired_ids()["salesman"]}, {"name", "Boss"}, {"role", "owner"}};
    const Case cases[] = {
        // A paired salesman calling itself owner stays a salesman.
        {"f1", paired_ids()["salesman"], forged_owner, "waiting_approval", "", "salesman"},
        // Never paired, never revoked, no id at all: refused, whatever it claims.
        {"f2", "stranger", Json{{"id", "stranger"}, {"name", "X"}, {"role", "owner"}}, "rejected", refused, "salesman"},
        {"f3", nullptr, Json{{"name", "X"}, {"role", "owner"}}, "rejected", refused, "salesman"},
        {"f4", "", Json{{"role", "accountant"}}, "rejected", refused, "salesman"},
    };
    for (const auto& c : cases) {
        Json m = msg(c.id, c.device, Json{{"type", "receipt"}, {"amount", 10}});
        m["device_id"] = c.device_id;
        shop.mob->take_entry(m);
        Json row = mobile::get_entry(c.id);
        ASSERT_FALSE(row.is_null()) << c.id;
        EXPECT_EQ(row["status"], c.status) << c.id;
        EXPECT_EQ(row["message"], c.message) << c.id;
        EXPECT_EQ(row["role"], c.role) << c.id;
        EXPECT_EQ(row["approved_by"], nullptr) << c.id;
    }
    EXPECT_EQ(mobile::get_entry("f1")["by_name"], "Ravi");  // the name given at pairing
    // A refused entry cannot be approved into Tally.
    EXPECT_THROW(shop.mob->decide("f2", true, "Asha"), EntryError);

    // A revoked phone is a stranger from then on.
    shop.mob->take_entry(msg("r1", owner(), Json{{"type", "receipt"}}));
    EXPECT_EQ(mobile::get_entry("r1")["status"], "approved");
    shop.mob->revoke(paired_ids()["owner"]);
    shop.mob->take_entry(msg("r2", owner(), Json{{"type", "receipt"}}));
    EXPECT_EQ(mobile::get_entry("r2")["status"], "rejected");
    // A phone paired a moment ago is known at once.
    Json fresh = shop.relay.pair_device("New", "owner");
    shop.mob->take_entry(msg("n1", Json{{"id", fresh["id"]}, {"name", "New"}}, Json{{"type", "receipt"}}));
    EXPECT_EQ(mobile::get_entry("n1")["status"], "approved");
}

// An id is stored once: a second delivery leaves the first row as it was. The keys _by and _src
// are removed from the entry before it is stored.
TEST(PhoneIntake, StoredOnceWithoutForgedPrivateKeysAndUnreadableMessagesDoNotJam) {
    PhoneShop shop({"Co"});
    pair_phones(shop);
    Json entry = Json{{"type", "receipt"}, {"title", "Rcpt 500"}, {"_by", "The Owner"}, {"_src", "Bank feed"}};
    shop.mob->take_entry(msg("e1", salesman(), entry));
    shop.mob->take_entry(msg("e1", owner(), Json{{"type", "payment"}}));
    Json row = mobile::get_entry("e1");
    EXPECT_EQ(row["entry"], (Json{{"type", "receipt"}, {"title", "Rcpt 500"}}));
    EXPECT_EQ(row["status"], "waiting_approval");
    EXPECT_EQ(row["by_name"], "Ravi");

    // A device that is not an object: stored failed, so it is acknowledged.
    Json bad = msg("e2", salesman(), Json{{"type", "receipt"}});
    bad["device"] = "phone";
    shop.mob->take_entry(bad);
    EXPECT_EQ(mobile::get_entry("e2")["status"], "failed");
    EXPECT_EQ(mobile::get_entry("e2")["message"], "This entry could not be read");
    // No id: nothing stored, nothing thrown.
    EXPECT_NO_THROW(shop.mob->take_entry(Json{{"entry", Json::object()}}));
    EXPECT_NO_THROW(shop.mob->take_entry(Json("text")));

    auto lines = shop.log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[kivo-z] entry from Ravi: Rcpt 500 -> waiting_approval");
    // The second delivery of e1 is logged though its row was not stored, with the status worked
    // out for that message. Its entry has no title, which leaves two spaces before the arrow.
    EXPECT_EQ(lines[1], "[kivo-z] entry from Asha:  -> approved");
}

// decide() accepts an entry that is waiting or has failed, and throws EntryError for one that is
// approved, rejected or unknown. Here w1 is corrected and approved, w2 is approved after a failure
// and w3 is rejected.
TEST(PhoneDecision, ApproveWithCorrectionsRejectAndRefusals) {
    PhoneShop shop({"Co"});
    pair_phones(shop);
    shop.mob->take_entry(msg("w1", salesman(), Json{{"type", "receipt"}, {"amount", 100}, {"items", Json::array({1, 2})}}));
    shop.mob->take_entry(msg("w2", salesman(), Json{{"type", "journal"}}));  // failed at intake
    shop.mob->take_entry(msg("w3", salesman(), Json{{"type", "receipt"}}));

    // The corrections are merged into the stored entry. amount goes from 100 to 120 and items is
    // replaced as a whole, [1, 2] by [3], while type and company cannot be changed this way: the
    // entry stays a receipt and gains no company key.
    Json changes = Json{{"amount", 120}, {"type", "payment"}, {"company", "Other"}, {"items", Json::array({3})}};
    EXPECT_EQ(shop.mob->decide("w1", true, "Office PC", "", changes), (Json{{"ok", true}}));
    Json row = mobile::get_entry("w1");
    EXPECT_EQ(row["status"], "approved");
    EXPECT_EQ(row["approved_by"], "Office PC");
    EXPECT_EQ(row["entry"], (Json{{"type", "receipt"}, {"amount", 120}, {"items", Json::array({3})}}));

    shop.mob->decide("w2", true, "Asha");
    EXPECT_EQ(mobile::get_entry("w2")["status"], "approved");
    EXPECT_EQ(mobile::get_entry("w2")["message"], "");

    shop.mob->decide("w3", false, "?", std::string(301, 'x'));
    EXPECT_EQ(mobile::get_entry("w3")["message"], std::string(300, 'x'));

    struct Refusal {
        std::string id;
        bool approve;
        std::string error;
    };
    for (const auto& r : {Refusal{"w1", true, "This entry is already approved"},
                          Refusal{"w3", false, "This entry is already rejected"},
                          Refusal{"nope", true, "Entry not found"}}) {
        try {
            shop.mob->decide(r.id, r.approve, "x");
            ADD_FAILURE() << r.id;
        } catch (const EntryError& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
    }

    // Two decisions at the same moment: exactly one wins.
    shop.mob->take_entry(msg("race", salesman(), Json{{"type", "receipt"}}));
    // Even threads approve and odd ones reject, all on one waiting entry. The first to change the
    // status wins and the others must find it already decided, so the counts come to 1 and 7. An
    // exception other than EntryError would leave the thread function and end the test program.
    std::atomic<int> won{0}, lost{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            try {
                shop.mob->decide("race", i % 2 == 0, 'p' + std::to_string(i));
                ++won;
            } catch (const EntryError&) {
                ++lost;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, 7);
}

// push_status() sends the entries whose present state the relay has not yet accepted, and marks
// them once it does. A refused push leaves the mark unset, so the state goes out with a later
// call.
TEST(PhoneDecision, ThePhoneSeesEveryStateOnce) {
    PhoneShop shop({"Co"});
    pair_phones(shop);
    shop.mob->take_entry(msg("s1", salesman(), Json{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", 50}}));
    shop.mob->push_status();
    Json st = shop.relay.states();
    ASSERT_TRUE(st.contains("s1"));
    EXPECT_EQ(st["s1"]["status"], "waiting_approval");
    // The summary has a fixed set of keys, with null for those the entry lacks. company is the one
    // chosen at intake, since the entry itself names none.
    EXPECT_EQ(st["s1"]["summary"], (Json{{"type", "receipt"}, {"date", nullptr}, {"party", "Ravi Traders"},
                                         {"amount", 50}, {"title", nullptr}, {"order_no", nullptr},
                                         {"company", "Co"}}));
    // Acknowledged: the next push sends nothing.
    size_t pushes = shop.relay.state_pushes().size();
    shop.mob->push_status();
    EXPECT_EQ(shop.relay.state_pushes().size(), pushes);

    // A refused push is sent again; a decision in the same second as the
    // state sent is still pushed afterwards.
    shop.relay.fault(zandrel::testing::RelayFake::Fault::ok_false, 1, "/relay/pc/status");
    // The decision tries a push of its own, which uses up the one refusal. The relay therefore
    // still holds waiting_approval until push_status() sends the state again.
    shop.mob->decide("s1", false, "Asha", "Wrong party");
    EXPECT_EQ(shop.relay.states()["s1"]["status"], "waiting_approval");
    shop.mob->push_status();
    EXPECT_EQ(shop.relay.states()["s1"]["status"], "rejected");
    EXPECT_EQ(shop.relay.states()["s1"]["message"], "Wrong party");
}

// handle() answers a decision without waiting for the posting pass that follows it, so the result
// of the pass has to be polled from the store.
TEST(PhoneDecision, FromThePhoneEachDecisionStartsAPostingPass) {
    PhoneShop shop({"Co"});
    pair_phones(shop);
    shop.mob->take_entry(msg("o1", owner(), Json{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", 10}}));
    shop.mob->take_entry(msg("w1", salesman(), Json{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", 20}}));
    shop.mob->take_entry(msg("w2", salesman(), Json{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", 30}}));
    ASSERT_EQ(mobile::get_entry("o1")["status"], "approved");
    // An empty message here shows that no posting pass has touched the entry yet, so the text
    // awaited below must come from a later one.
    ASSERT_EQ(mobile::get_entry("o1")["message"], "");

    // A rejection is answered at once and a posting pass follows it: the
    // owner's approved entry learns that Tally is not open.
    auto [code, a] = mobile::handle(*shop.mob, "/reject", Json{{"id", "w1"}, {"reason", "Duplicate"}}, accountant());
    EXPECT_EQ(code, 200);
    EXPECT_EQ(a, (Json{{"ok", true}}));
    EXPECT_EQ(mobile::get_entry("w1")["status"], "rejected");
    EXPECT_EQ(mobile::get_entry("w1")["message"], "Duplicate");
    const std::string waiting = "Waiting for Tally to be opened (log in to the company)";
    // Waits up to 500 times 20 ms, about 10 seconds, and stops as soon as the text appears.
    // Running out of time is reported by the check after the loop.
    for (int i = 0; i < 500 && mobile::get_entry("o1")["message"] != waiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mobile::get_entry("o1")["message"], waiting);

    std::tie(code, a) = mobile::handle(*shop.mob, "/approve", Json{{"id", "w2"}}, owner());
    EXPECT_EQ(code, 200);
    EXPECT_EQ(mobile::get_entry("w2")["status"], "approved");
    EXPECT_EQ(mobile::get_entry("w2")["approved_by"], "Asha");

    // The handler lets EntryError through to its caller instead of turning it into an answer. A
    // body without an id gives the same error as an unknown id.
    struct Refusal {
        const char* path;
        Json body;
        const char* error;
    } refusals[] = {
        {"/approve", Json::object(), "Entry not found"},
        {"/reject", Json{{"id", "w1"}}, "This entry is already rejected"},
        {"/approve", Json{{"id", "w2"}}, "This entry is already approved"},
    };
    for (const auto& r : refusals) {
        try {
            mobile::handle(*shop.mob, r.path, r.body, owner());
            ADD_FAILURE() << r.path << " " << r.body;
        } catch (const EntryError& e) {
            EXPECT_STREQ(e.what(), r.error) << r.path << " " << r.body;
        }
    }
}
