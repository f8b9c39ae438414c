// The main phone company and the companies open for phones; the dispatcher's
// company check, path table and role rights; the party rule; one request
// answered through the relay.
#include "fixture.hpp"
#include "mobile/phone_handlers.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;

namespace {

// The order matters: Alpha Traders comes first and is the fallback when the main company is not
// synced, and the other tests name Beta Stores so that main and first differ.
const std::vector<std::string> kABG = {"Alpha Traders", "Beta Stores", "Gamma Agencies"};

// Phone records as they look in a request. They have rights only after shop.pair has entered them,
// so the tests pair them before calling the dispatcher.
Json owner() { return Json{{"id", "d1"}, {"name", "Asha"}, {"role", "owner"}}; }
Json salesman() { return Json{{"id", "d2"}, {"name", "Ravi"}, {"role", "salesman"}}; }

}  // namespace

// The main company leads the list and is open even when the setting leaves it out. Names come back
// in their synced spelling, whatever the case used in the settings.
TEST(PhoneCompanies, MainCompanyAndTheListFollowTheSettings) {
    struct Case {
        Json companies;  // the settings' `companies` (null: absent)
        std::vector<std::string> open;
    };
    // An absent setting, or one that is not a list, opens every synced company, while an empty
    // list opens the main one only. Listed names match without regard to case, and unknown ones
    // such as "Delta Co" are dropped. Blanks are not trimmed in the list, so " Gamma Agencies"
    // matches nothing.
    const Case cases[] = {
        {nullptr, {"Beta Stores", "Alpha Traders", "Gamma Agencies"}},
        {Json::array(), {"Beta Stores"}},
        {Json::array({"GAMMA AGENCIES", "Delta Co"}), {"Beta Stores", "Gamma Agencies"}},
        {Json::array({" Gamma Agencies"}), {"Beta Stores"}},
        {"not a list", {"Beta Stores", "Alpha Traders", "Gamma Agencies"}},
    };
    PhoneShop shop(kABG);
    for (const auto& c : cases) {
        Json s = Json{{"company", "beta stores"}};
        // The key is left out for null, so the first case tests a missing setting and not one
        // stored as null.
        if (!c.companies.is_null()) s["companies"] = c.companies;
        shop.settings(s);
        EXPECT_EQ(shop.mob->companies(), c.open) << c.companies;
        EXPECT_EQ(shop.mob->company(), "Beta Stores");
    }

    shop.settings(Json{{"company", "beta stores"}});
    // A name asked for by a phone is trimmed and compared without case, which is more lenient than
    // the list in the settings. A name that is unknown, blank or null falls back to the main
    // company.
    EXPECT_EQ(shop.mob->company("  gamma agencies "), "Gamma Agencies");
    EXPECT_EQ(shop.mob->company("BETA STORES"), "Beta Stores");
    EXPECT_EQ(shop.mob->company("Nobody Ltd"), "Beta Stores");
    for (const Json& none : {Json(), Json(""), Json("   ")}) EXPECT_EQ(shop.mob->company(none), "Beta Stores");
    shop.settings(Json{{"company", "beta stores"}, {"companies", Json::array({"Alpha Traders"})}});
    // Gamma Agencies is synced here but not in the list, so asking for it gives the main company,
    // just as an unknown name does.
    EXPECT_EQ(shop.mob->company("gamma agencies"), "Beta Stores");

    // A main company that is not synced: the App's choice (the first copy).
    shop.settings(Json{{"company", "Omega"}});
    EXPECT_EQ(shop.mob->company(), "Alpha Traders");
}

TEST(PhoneCompanies, NothingSyncedGivesNoCompany) {
    PhoneShop shop(std::vector<std::string>{});
    // An empty list of companies gives a shop in which nothing has been synced. The phones are
    // still paired, so the refusal below is about the company and not about the pairing.
    shop.pair({owner(), salesman()});
    EXPECT_EQ(shop.mob->company(), "");
    EXPECT_EQ(shop.mob->company("Co"), "");
    EXPECT_TRUE(shop.mob->companies().empty());
    // The dispatcher: a route that needs a company says so; a named company is gone.
    auto [code, ans] = mobile::handle(*shop.mob, "/home", Json{{"company", "Co"}}, owner());
    EXPECT_EQ(code, 403);
    EXPECT_EQ(ans["company_gone"], true);
    // With no company named the dispatcher's company check has nothing to refuse, so the lack of
    // one shows up here as an EntryError.
    EXPECT_THROW(mobile::comp_con(*shop.mob, Json::object()), EntryError);
}

TEST(PhoneCompanies, NumbersInTheListAllowACompanyNamedByThem) {
    PhoneShop shop({"Alpha Traders", "2024"});
    // The list holds the number 2024, not the text. It must be turned into "2024" before it is
    // compared, or a company named by a year could not be opened.
    shop.settings(Json{{"company", "Alpha Traders"}, {"companies", Json::array({2024})}});
    EXPECT_EQ(shop.mob->companies(), (std::vector<std::string>{"Alpha Traders", "2024"}));
}

TEST(PhoneDispatcher, CompanyCheckComesBeforeEverything) {
    PhoneShop shop(kABG);
    shop.pair({owner(), salesman()});
    // Gamma Agencies is synced but left out of the list, which is what "not open for phones any
    // more" means here.
    shop.settings(Json{{"company", "Beta Stores"}, {"companies", Json::array({"Alpha Traders"})}});
    // A salesman may not use "/approve", and the last path does not exist. All three give the same
    // company answer, so the company is checked before the role and before the path table. The
    // name in the message is trimmed.
    for (const std::string path : {"/home", "/approve", "/no/such/path"}) {
        auto [code, ans] = mobile::handle(*shop.mob, path, Json{{"company", " Gamma Agencies "}}, salesman());
        EXPECT_EQ(code, 403) << path;
        EXPECT_EQ(ans, (Json{{"ok", false},
                             {"company_gone", true},
                             {"error", "Company 'Gamma Agencies' is not open for phones any more - please choose "
                                       "another company"}}))
            << path;
    }
    // Letter case alone passes; blanks and null name no company.
    for (const Json& comp : {Json("alpha traders"), Json("  "), Json()}) {
        // The path is unknown on purpose: a 404 means that the company check let the request
        // through.
        auto [code, ans] = mobile::handle(*shop.mob, "/nothing", Json{{"company", comp}}, owner());
        EXPECT_EQ(code, 404) << comp;
        EXPECT_EQ(ans["error"], "unknown request /nothing");
    }
}

// Rights are checked by exact role and by path. A missing or empty role gets no more than a
// salesman, and so does "Owner" with a capital letter.
TEST(PhoneDispatcher, RightsOfTheRoles) {
    PhoneShop shop({"Co"});
    shop.pair({owner(), salesman()});
    struct Case {
        std::string path;
        Json device;
        int code;
        std::string error;  // "" when the answer is not a refusal
    };
    const std::string approve = "Only the owner / accountant can approve entries";
    const std::string cctv = "Only the owner / accountant can see Tally CCTV";
    const std::string autorem = "Only the owner / accountant can approve payment reminders";
    const std::string see = "Only the owner / accountant can see this";
    Json no_role = Json{{"id", "d3"}, {"name", "X"}};
    Json empty_role = Json{{"id", "d4"}, {"role", ""}};
    Json accountant = Json{{"id", "d5"}, {"role", "accountant"}};
    Json capital_owner = Json{{"id", "d6"}, {"role", "Owner"}};
    // This adds to the phones paired above; the cases below use both groups.
    shop.pair({no_role, empty_role, accountant, capital_owner});
    // Everything under "/autorem/" is closed to the salesman before the path is looked up, so he
    // gets 403 where the owner gets 404 for the same unknown path. Unknown paths under "/quote/"
    // have no such gate. Paths match exactly: "/Home" and "/home/" are both unknown, and an empty
    // path leaves the message ending in a blank.
    const Case cases[] = {
        {"/approve", salesman(), 403, approve},
        {"/reject", no_role, 403, approve},
        {"/approve", capital_owner, 403, approve},
        {"/cctv", empty_role, 403, cctv},
        {"/cctv/seen", salesman(), 403, cctv},
        {"/autorem", salesman(), 403, autorem},
        {"/autorem/decide", Json(), 403, mobile::kNotPaired},
        {"/autorem/nothing", salesman(), 403, autorem},
        {"/autorem/nothing", owner(), 404, "unknown request /autorem/nothing"},
        {"/autoremind", accountant, 404, "unknown request /autoremind"},
        {"/group", salesman(), 403, see},
        {"/cashflow", salesman(), 403, see},
        {"/compliance", salesman(), 403, see},
        {"/compliance/done", salesman(), 403, see},
        {"/quote/nothing", salesman(), 404, "unknown request /quote/nothing"},
        {"/Home", owner(), 404, "unknown request /Home"},
        {"/home/", owner(), 404, "unknown request /home/"},
        {"", owner(), 404, "unknown request "},
    };
    for (const auto& c : cases) {
        // A null device in the table means an empty object, that is, a request that names no
        // phone.
        Json dev = c.device.is_null() ? Json::object() : c.device;
        auto [code, ans] = mobile::handle(*shop.mob, c.path, Json::object(), dev);
        EXPECT_EQ(code, c.code) << c.path << " " << dev;
        // The whole answer is compared, so a refusal may carry no further field.
        EXPECT_EQ(ans, (Json{{"ok", false}, {"error", c.error}})) << c.path << " " << dev;
    }
}

// Calls the rule directly on the company's data, without the dispatcher. The owner and the
// accountant pass for every party in the table, even an unknown or null one.
TEST(PhoneDispatcher, PartyRule) {
    PhoneShop shop({"Co"});
    auto [comp, con] = mobile::comp_con(*shop.mob, Json::object());
    EXPECT_EQ(comp, "Co");
    struct Case {
        Json party;
        bool salesman_sees;
    };
    // The salesman sees three of these parties, but not the bank, not cash, and not a name missing
    // from the books. The match is exact in letter case: "ravi traders" is refused although "Ravi
    // Traders" is shown.
    const Case cases[] = {{"Ravi Traders", true},   {"Shyam Retail", true}, {"Mohan Supplies", true},
                          {"HDFC Bank", false},     {"Cash", false},        {"ravi traders", false},
                          {"No Such Party", false}, {nullptr, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(mobile::party_ok(con, c.party, "salesman"), c.salesman_sees) << c.party;
        // An empty role follows the salesman's rule, so a missing role never widens what is seen.
        EXPECT_EQ(mobile::party_ok(con, c.party, ""), c.salesman_sees) << c.party;
        EXPECT_TRUE(mobile::party_ok(con, c.party, "owner")) << c.party;
        EXPECT_TRUE(mobile::party_ok(con, c.party, "accountant")) << c.party;
    }
}

TEST(PhoneDispatcher, AnswersGoBackThroughTheRelay) {
    PhoneShop shop(std::vector<std::string>{});
    Json dev = shop.relay.pair_device("Asha", "owner");
    // The relay gives the request its id. The test then builds the same request by hand and passes
    // it to answer, so no polling takes part here.
    std::string id = shop.relay.send_request(dev["id"], "/nowhere", Json::object());
    // A null body must be accepted like an empty one; the expected result is an ordinary 404, not
    // an error 500.
    Json req = Json{{"id", id}, {"path", "/nowhere"}, {"body", nullptr}, {"device", dev}};
    shop.mob->answer(req);
    EXPECT_EQ(shop.relay.wait_reply(id, 1),
              (Json{{"id", id}, {"code", 404}, {"body", {{"ok", false}, {"error", "unknown request /nowhere"}}}}));

    // No path: 500; no id: nothing can be posted, one log line.
    shop.mob->answer(Json{{"id", "r-x"}});
    Json r = shop.relay.wait_reply("r-x", 1);
    EXPECT_EQ(r["code"], 500);
    EXPECT_TRUE(r["body"]["error"].get<std::string>().rfind("Kivo AI error: ", 0) == 0);
    shop.mob->answer(Json{{"path", "/home"}});
    auto lines = shop.log();
    // Exactly one line after three answers: the 404 and the 500 were posted without a log line,
    // and only the reply without an id wrote one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[kivo-z] reply failed: ", 0), 0u);
}

// Every request's rights are those this PC gave the phone at pairing: a phone
// never paired, a revoked one and a salesman calling itself "owner" get
// nothing the pairing did not give them, on every path.
TEST(PhoneDispatcher, RightsComeFromThePairingNotFromTheMessage) {
    PhoneShop shop({"Co"});
    Json ravi = shop.relay.pair_device("Ravi", "salesman");
    Json old_phone = shop.relay.pair_device("Old Phone", "owner");
    // Revoking has to succeed first, or the phone's later refusals would prove nothing: it was
    // paired as an owner.
    ASSERT_EQ(shop.mob->revoke(old_phone["id"])["ok"], true);
    // Ravi's receipt gives "/approve" and "/reject" a real entry to act on. It must read as
    // waiting here and after each group of attempts.
    shop.mob->take_entry(Json{{"id", "e1"}, {"device_id", ravi["id"]}, {"device", ravi},
                              {"entry", {{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", 100}}}});
    ASSERT_EQ(mobile::get_entry("e1")["status"], mobile::kWaiting);

    const Json stranger{{"id", "dev-stranger"}, {"name", "Owner"}, {"role", "owner"}};
    const Json revoked{{"id", old_phone["id"]}, {"name", "Old Phone"}, {"role", "owner"}};
    const Json without_id{{"name", "Owner"}, {"role", "owner"}};
    Json ravi_as_owner = ravi;
    // Only the role is changed. The id is still Ravi's, so the pairing is found and its "salesman"
    // must win over the message.
    ravi_as_owner["role"] = "owner";

    const std::string approve = "Only the owner / accountant can approve entries";
    const std::string cctv = "Only the owner / accountant can see Tally CCTV";
    const std::string see = "Only the owner / accountant can see this";
    struct Case {
        std::string path;
        Json body;
        int salesman_code;
        std::string salesman_error;  // "" when the salesman is answered
    };
    // The column holds what a salesman gets, since that is what the changed message must come down
    // to. "/ledger" is open to him in general but refused for HDFC Bank by the party rule.
    // "/nothing" shows an order: he gets a 404, while the unpaired phones get a 403, so pairing is
    // checked before the path.
    const Case cases[] = {
        {"/approve", {{"id", "e1"}}, 403, approve},
        {"/reject", {{"id", "e1"}}, 403, approve},
        {"/cctv", Json::object(), 403, cctv},
        {"/cctv/seen", Json::object(), 403, cctv},
        {"/autorem", Json::object(), 403, "Only the owner / accountant can approve payment reminders"},
        {"/group", Json::object(), 403, see},
        {"/cashflow", Json::object(), 403, see},
        {"/compliance", Json::object(), 403, see},
        {"/ledger", {{"party", "HDFC Bank"}}, 403, "You can see party ledgers only"},
        {"/home", Json::object(), 200, ""},
        {"/entries", Json::object(), 200, ""},
        {"/nothing", Json::object(), 404, "unknown request /nothing"},
    };
    for (const auto& c : cases) {
        // The four are an id never paired, a revoked id, no id at all, and an empty device. All
        // must get the very same answer, whatever the path.
        for (const Json& forged : {stranger, revoked, without_id, Json::object()}) {
            auto [code, ans] = mobile::handle(*shop.mob, c.path, c.body, forged);
            EXPECT_EQ(code, 403) << c.path << " " << forged;
            EXPECT_EQ(ans, (Json{{"ok", false}, {"error", mobile::kNotPaired}})) << c.path << " " << forged;
        }
        auto [code, ans] = mobile::handle(*shop.mob, c.path, c.body, ravi_as_owner);
        EXPECT_EQ(code, c.salesman_code) << c.path << " " << ans;
        // An empty text means the salesman is answered, and then only the code is compared.
        if (!c.salesman_error.empty()) { EXPECT_EQ(ans, (Json{{"ok", false}, {"error", c.salesman_error}})) << c.path; }
    }
    // The salesman sees his own entries only, under the name the pairing gave.
    auto [code, mine] = mobile::handle(*shop.mob, "/entries", Json::object(), ravi_as_owner);
    ASSERT_EQ(mine["entries"].size(), 1u) << mine;
    EXPECT_EQ(mine["entries"][0]["mine"], true);
    // The loop sent "/approve" and "/reject" for this entry from five different devices, and none
    // of them changed it.
    EXPECT_EQ(mobile::get_entry("e1")["status"], mobile::kWaiting);

    // The request as it was seen, through the relay: refused, the entry still waits.
    shop.relay.send_raw_request(
        Json{{"id", "r-stranger"}, {"path", "/approve"}, {"body", {{"id", "e1"}}}, {"device", stranger}});
    // The short hold and the short poll wait keep cycle from sitting long on an empty relay.
    shop.relay.set_max_hold(0.2);
    shop.mob->poll_wait = 1;
    // One cycle goes the whole way: it fetches the raw request from the relay, handles it and
    // posts the reply, so the pairing check is shown to hold for real traffic and not only for
    // direct calls.
    shop.mob->cycle();
    Json reply = shop.relay.wait_reply("r-stranger", 10);
    EXPECT_EQ(reply["code"], 403) << reply;
    EXPECT_EQ(reply["body"]["error"], mobile::kNotPaired);
    EXPECT_EQ(mobile::get_entry("e1")["status"], mobile::kWaiting);
}
