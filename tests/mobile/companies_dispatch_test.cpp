// The main phone company and the companies open for phones; the dispatcher's
// company check, path table and role rights; the party rule; one request
// answered through the relay.
#include "fixture.hpp"
#include "mobile/phone_handlers.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;

namespace {

const std::vector<std::string> kABG = {"Alpha Traders", "Beta Stores", "Gamma Agencies"};

Json owner() { return Json{{"id", "d1"}, {"name", "Asha"}, {"role", "owner"}}; }
Json salesman() { return Json{{"id", "d2"}, {"name", "Ravi"}, {"role", "salesman"}}; }

}  // namespace

TEST(PhoneCompanies, MainCompanyAndTheListFollowTheSettings) {
    struct Case {
        Json companies;  // the settings' `companies` (null: absent)
        std::vector<std::string> open;
    };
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
        if (!c.companies.is_null()) s["companies"] = c.companies;
        shop.settings(s);
        EXPECT_EQ(shop.mob->companies(), c.open) << c.companies;
        EXPECT_EQ(shop.mob->company(), "Beta Stores");
    }

    shop.settings(Json{{"company", "beta stores"}});
    EXPECT_EQ(shop.mob->company("  gamma agencies "), "Gamma Agencies");
    EXPECT_EQ(shop.mob->company("BETA STORES"), "Beta Stores");
    EXPECT_EQ(shop.mob->company("Nobody Ltd"), "Beta Stores");
    for (const Json& none : {Json(), Json(""), Json("   ")}) EXPECT_EQ(shop.mob->company(none), "Beta Stores");
    shop.settings(Json{{"company", "beta stores"}, {"companies", Json::array({"Alpha Traders"})}});
    EXPECT_EQ(shop.mob->company("gamma agencies"), "Beta Stores");

    // A main company that is not synced: the App's choice (the first copy).
    shop.settings(Json{{"company", "Omega"}});
    EXPECT_EQ(shop.mob->company(), "Alpha Traders");
}

TEST(PhoneCompanies, NothingSyncedGivesNoCompany) {
    PhoneShop shop(std::vector<std::string>{});
    EXPECT_EQ(shop.mob->company(), "");
    EXPECT_EQ(shop.mob->company("Co"), "");
    EXPECT_TRUE(shop.mob->companies().empty());
    // The dispatcher: a route that needs a company says so; a named company is gone.
    auto [code, ans] = mobile::handle(*shop.mob, "/home", Json{{"company", "Co"}}, owner());
    EXPECT_EQ(code, 403);
    EXPECT_EQ(ans["company_gone"], true);
    EXPECT_THROW(mobile::comp_con(*shop.mob, Json::object()), EntryError);
}

TEST(PhoneCompanies, NumbersInTheListAllowACompanyNamedByThem) {
    PhoneShop shop({"Alpha Traders", "2024"});
    shop.settings(Json{{"company", "Alpha Traders"}, {"companies", Json::array({2024})}});
    EXPECT_EQ(shop.mob->companies(), (std::vector<std::string>{"Alpha Traders", "2024"}));
}

TEST(PhoneDispatcher, CompanyCheckComesBeforeEverything) {
    PhoneShop shop(kABG);
    shop.settings(Json{{"company", "Beta Stores"}, {"companies", Json::array({"Alpha Traders"})}});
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
        auto [code, ans] = mobile::handle(*shop.mob, "/nothing", Json{{"company", comp}}, owner());
        EXPECT_EQ(code, 404) << comp;
        EXPECT_EQ(ans["error"], "unknown request /nothing");
    }
}

TEST(PhoneDispatcher, RightsOfTheRoles) {
    PhoneShop shop({"Co"});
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
    const Case cases[] = {
        {"/approve", salesman(), 403, approve},
        {"/reject", no_role, 403, approve},
        {"/approve", capital_owner, 403, approve},
        {"/cctv", empty_role, 403, cctv},
        {"/cctv/seen", salesman(), 403, cctv},
        {"/autorem", salesman(), 403, autorem},
        {"/autorem/decide", Json(), 403, autorem},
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
        Json dev = c.device.is_null() ? Json::object() : c.device;
        auto [code, ans] = mobile::handle(*shop.mob, c.path, Json::object(), dev);
        EXPECT_EQ(code, c.code) << c.path << " " << dev;
        EXPECT_EQ(ans, (Json{{"ok", false}, {"error", c.error}})) << c.path << " " << dev;
    }
}

TEST(PhoneDispatcher, PartyRule) {
    PhoneShop shop({"Co"});
    auto [comp, con] = mobile::comp_con(*shop.mob, Json::object());
    EXPECT_EQ(comp, "Co");
    struct Case {
        Json party;
        bool salesman_sees;
    };
    const Case cases[] = {{"Ravi Traders", true},   {"Shyam Retail", true}, {"Mohan Supplies", true},
                          {"HDFC Bank", false},     {"Cash", false},        {"ravi traders", false},
                          {"No Such Party", false}, {nullptr, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(mobile::party_ok(con, c.party, "salesman"), c.salesman_sees) << c.party;
        EXPECT_EQ(mobile::party_ok(con, c.party, ""), c.salesman_sees) << c.party;
        EXPECT_TRUE(mobile::party_ok(con, c.party, "owner")) << c.party;
        EXPECT_TRUE(mobile::party_ok(con, c.party, "accountant")) << c.party;
    }
}

TEST(PhoneDispatcher, AnswersGoBackThroughTheRelay) {
    PhoneShop shop(std::vector<std::string>{});
    Json dev = shop.relay.pair_device("Asha", "owner");
    std::string id = shop.relay.send_request(dev["id"], "/nowhere", Json::object());
    Json req = Json{{"id", id}, {"path", "/nowhere"}, {"body", nullptr}};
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
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[kivo-z] reply failed: ", 0), 0u);
}
