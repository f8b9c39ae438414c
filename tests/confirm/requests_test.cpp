// Party selection, making requests in batches, their message and cancelling,
// against the relay server fake.
#include <string>
#include <vector>

#include "receivables/business.hpp"
#include "shop.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "support/records_changed_count.hpp"

using namespace zandrel;
using zandrel::testing::ConfirmShop;
namespace zt = zandrel::testing;

namespace {

std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["party"].get<std::string>());
    return out;
}

Json parties(ConfirmShop& s, const std::string& group, double min) {
    auto con = store::connect(s.name, true);
    return confirmation::parties(con, s.name, group, min);
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

int stored_rows(const char* where = "1") {
    auto db = confirmation::open_store();
    return int(std::get<std::int64_t>(*db.scalar(std::string("SELECT COUNT(*) FROM conf WHERE ") + where)));
}

// Debtors "Party 001" to "Party <n>", closing 1000 + their number; the
// first with an e-mail address and a mobile.
std::vector<std::string> numbered_parties(ConfirmShop& s, int n) {
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Party %03d", i);
        s.party(name, "Sundry Debtors", 1000 + i, i == 1 ? "p1@example.com" : "", i == 1 ? "9876543210" : "");
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(ConfirmParties, GroupsMinimumContactsAndLastRequest) {
    ConfirmShop s;
    s.books.group("Retail Town", "Retail Debtors");  // a sub-group of a sub-group of Sundry Debtors
    s.party("Zed Stores", "Sundry Debtors", 5000, "zed@example.com", "98765 43210", "24AAAAA0000A1Z5");
    s.party("Amar Retail", "Retail Town", 0.996);
    s.party("Bina", "Retail Debtors", -1);
    s.party("Kumar Mills", "Sundry Creditors", -7000.556, "", "9000000001");
    s.party("Nil Traders", "Sundry Debtors", 0);
    business::save_mobile("Shop", "Zed Stores", "9123456789");
    business::save_mobile("Other Co", "Bina", "9111111111");

    EXPECT_EQ(names_of(parties(s, "debtors", 1)), (std::vector<std::string>{"Bina", "Zed Stores"}));
    EXPECT_EQ(names_of(parties(s, "all", 1)), names_of(parties(s, "debtors", 1)));
    EXPECT_EQ(names_of(parties(s, "both", 0)),
              (std::vector<std::string>{"Amar Retail", "Bina", "Nil Traders", "Zed Stores", "Kumar Mills"}));

    const Json both = parties(s, "both", 1);
    EXPECT_EQ(both[1], (Json{{"party", "Zed Stores"}, {"group", "Debtor"}, {"closing", 5000.0},
                             {"email", "zed@example.com"}, {"mobile", "9123456789"}, {"gstin", "24AAAAA0000A1Z5"},
                             {"last", nullptr}}));
    EXPECT_EQ(both[2]["group"], "Creditor");
    EXPECT_EQ(both[2]["closing"], -7000.56);
    EXPECT_EQ(both[2]["mobile"], "9000000001");
    // A number saved for another company is not this company's.
    EXPECT_EQ(both[0]["mobile"], "");

    // The newest live request shows; a cancelled one does not.
    confirmation::create(*s.app, *s.mob, "", {"Zed Stores"}, "", "2025-03-31");
    s.fake.answer("cf-1", "confirmed", 5000.0, "Zed", "");
    confirmation::sync(*s.mob, true);
    Json last = parties(s, "debtors", 1)[1]["last"];
    EXPECT_EQ(last["answer"], "confirmed");
    EXPECT_TRUE(last["opened"].is_string());
    confirmation::cancel(*s.mob, {"cf-1"});
    EXPECT_TRUE(parties(s, "debtors", 1)[1]["last"].is_null());
}

TEST(ConfirmCreate, EightyFivePartiesGoInBatchesOfFortyFortyAndFive) {
    ConfirmShop s;
    const std::vector<std::string> names = numbered_parties(s, 85);
    s.folder.dir.write("data/quote_settings.json",
                       R"({"Shop": {"firm_name": "Shop & Sons", "address": "12 Main Road\n  Near Bus Stand,\tSurat ",
                           "phone": "0261 222", "gstin": "24BBBBB1111B1Z5"}})");
    const Json r = confirmation::create(*s.app, *s.mob, "shop", names, "2025-01-01", "2025-03-31");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["company"], "Shop");
    EXPECT_EQ(r["count"], 85);
    EXPECT_EQ(r["made"][0], (Json{{"token", "cf-1"}, {"party", "Party 001"}, {"url", s.relay.url() + "/c/cf-1"}}));

    const auto creates = s.fake.creates();
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0]["items"].size(), 40u);
    EXPECT_EQ(creates[1]["items"].size(), 40u);
    EXPECT_EQ(creates[2]["items"].size(), 5u);
    EXPECT_EQ(creates[1]["items"][0]["party"], "Party 041");
    EXPECT_EQ(creates[2]["items"][4]["party"], "Party 085");
    const Json& body = creates[0];
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"company", "firm", "address", "phone", "gstin", "items"}));
    EXPECT_EQ(body["firm"], "Shop & Sons");
    EXPECT_EQ(body["address"], "12 Main Road Near Bus Stand, Surat");
    const Json& item = body["items"][0];
    keys.clear();
    for (auto& [k, v] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"party", "from", "to", "closing", "rows", "party_gstin"}));
    EXPECT_EQ(item["closing"], 1001.0);
    EXPECT_EQ(item["rows"][0]["particulars"], "Opening Balance");
    EXPECT_EQ(item["rows"][1].size(), 7u);

    EXPECT_EQ(stored_rows(), 85);
    auto db = confirmation::open_store();
    auto q = db.prepare("SELECT company, party, period_from, period_to, closing, email, mobile, by FROM conf "
                        "WHERE token='cf-1'");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.row_json(), (Json{{"company", "Shop"}, {"party", "Party 001"}, {"period_from", "2025-01-01"},
                                  {"period_to", "2025-03-31"}, {"closing", 1001.0}, {"email", "p1@example.com"},
                                  {"mobile", "9876543210"}, {"by", "PC"}}));
}

TEST(ConfirmCreate, Only500PartiesAreMadeOfMore) {
    ConfirmShop s;
    const std::vector<std::string> names = numbered_parties(s, 501);
    const Json r = confirmation::create(*s.app, *s.mob, "Shop", names, "2025-01-01", "2025-03-31");
    EXPECT_EQ(r["count"], 500) << r.dump().substr(0, 300);
    EXPECT_EQ(r["made"].back()["party"], "Party 500");
    EXPECT_EQ(stored_rows(), 500);
}

TEST(ConfirmCreate, RefusalsAndPartialAnswers) {
    ConfirmShop s;
    std::vector<std::string> many;
    for (int i = 1; i <= 45; ++i) {
        const std::string n = "P" + std::to_string(100 + i);
        s.party(n, "Sundry Debtors", 10 * i);
        many.push_back(n);
    }
    auto make = [&](std::vector<std::string> names, std::string frm, std::string to) {
        return error_of([&] { confirmation::create(*s.app, *s.mob, "", names, frm, to); });
    };
    struct Case {
        std::vector<std::string> names;
        std::string frm, to, error;
    };
    const Case cases[] = {
        {{}, "2025-99-99", "", "Please tick at least one party"},
        {{"P101"}, "", "2025-13-01", "'To' date must be a date as YYYY-MM-DD, not '2025-13-01'"},
        {{"P101"}, "01-04-2024", "2025-03-31", "'From' date must be a date as YYYY-MM-DD, not '01-04-2024'"},
        {{"P101"}, "2025-03-31' OR 1", "2025-04-01", "'From' date must be a date as YYYY-MM-DD, not '2025-03-31' OR 1'"},
        {{"P101"}, "2025-04-02", "2025-04-01", "'From' date is after 'To' date"},
        {{"P101", "Nobody"}, "", "2025-03-31", "Ledger 'Nobody' not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(make(c.names, c.frm, c.to), c.error) << c.error;
    EXPECT_TRUE(s.fake.creates().empty()) << "nothing is uploaded for a refused request";
    EXPECT_EQ(make({"P101"}, "2025-04-01", "2025-04-01"), "");

    // Without a relay address: what to set, nothing stored.
    s.app->portal = "";
    EXPECT_EQ(make({"P102"}, "", "2025-03-31"), "No Kivo AI server address is set (proxy_url in the [ai] section of config.ini)");
    s.app->portal = s.relay.url();

    // The second batch refused: the first 40 stay stored and listed.
    s.fake.script("/relay/pc/confirm/create", Json{{"ok", false}}, 1);
    EXPECT_EQ(make(many, "", "2025-03-31"), "The Kivo AI server did not answer - check the internet connection");
    EXPECT_EQ(stored_rows(), 1 + 40);
    s.fake.script("/relay/pc/confirm/create", Json{{"ok", false}, {"error", "Monthly limit reached"}});
    EXPECT_EQ(make({"P103"}, "", "2025-03-31"), "Monthly limit reached");

    // An answer with 39 items for 40 parties: 39 stored.
    s.fake.short_next_create(1);
    const Json r = confirmation::create(*s.app, *s.mob, "", std::vector<std::string>(many.begin(), many.begin() + 40),
                                        "", "2025-03-31");
    EXPECT_EQ(r["count"], 39);
    EXPECT_EQ(stored_rows(), 1 + 40 + 39);
    // An item without a link: none of that batch is kept.
    s.fake.script("/relay/pc/confirm/create", Json{{"ok", true}, {"items", {{{"token", "x1"}}}}});
    EXPECT_THROW(confirmation::create(*s.app, *s.mob, "", {"P101"}, "", "2025-03-31"), std::runtime_error);
    EXPECT_EQ(stored_rows("token='x1'"), 0);
    // The period defaults: the financial year of `to`.
    confirmation::create(*s.app, *s.mob, "", {"P101"}, "", "2025-02-10");
    EXPECT_EQ(s.fake.creates().back()["items"][0]["from"], "2024-04-01");
}

TEST(ConfirmMessage, AmountsDatesAndTheFirmsPhone) {
    ConfirmShop s;
    struct Case {
        double closing;
        const char* amount;
    };
    const Case cases[] = {{123456.7, "1,23,457 Dr"}, {-2500, "2,500 Cr"}, {0, "0"}, {0.4, "0 Dr"}};
    for (const auto& c : cases) {
        const Json row{{"party", "Ravi"}, {"closing", c.closing}, {"period_to", "2025-03-31"}, {"url", "https://r/c/1"}};
        EXPECT_EQ(confirmation::message("Shop", row),
                  std::string("Dear Ravi,\nPlease confirm your balance with Shop as on 31-03-2025: ") + c.amount +
                      ".\nSee your account and press Confirm (or Not matching) here:\nhttps://r/c/1\n\nThank you,\nShop");
    }
    s.folder.dir.write("data/quote_settings.json", R"({"Shop": {"firm_name": "", "phone": "98250 11111"}})");
    const std::string m = confirmation::message("Shop", Json{{"party", "Ravi"}, {"closing", 1}, {"period_to", "2025"},
                                                             {"url", "u"}});
    EXPECT_NE(m.find(" as on 2025: 1 Dr."), std::string::npos) << m;
    EXPECT_EQ(m.substr(m.size() - 16), "Shop\n98250 11111");
}

TEST(ConfirmCancel, MarksEvenWhenTheRelayIsAwayAndSendsTexts) {
    ConfirmShop s;
    s.party("Ravi", "Sundry Debtors", 100);
    confirmation::create(*s.app, *s.mob, "", {"Ravi", "Ravi"}, "", "2025-03-31");
    EXPECT_EQ(stored_rows("cancelled=0"), 2);
    zt::RecordsChangedCount changed;  // withdrawn requests ask for a backup soon
    EXPECT_EQ(confirmation::cancel(*s.mob, {"cf-1", "no-such"}), (Json{{"ok", true}}));
    EXPECT_EQ(changed.calls, 1);
    EXPECT_EQ(s.fake.cancels().back(), Json::array({"cf-1", "no-such"}));
    s.relay.fault(zt::RelayFake::Fault::refuse, 1, "/relay/pc/confirm/cancel");
    EXPECT_EQ(confirmation::cancel(*s.mob, {"cf-2"}), (Json{{"ok", true}}));
    EXPECT_EQ(stored_rows("cancelled=0"), 0);
}
