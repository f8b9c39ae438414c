// The phone's questions, payment-reminder list, entry list and entry preview:
// what each passes on to the service behind it and how the answer is cut for
// the phone.
#include "assistant/agent/agent.hpp"
#include "fixture.hpp"
#include "mobile/phone_entries.hpp"
#include "mobile/phone_handlers.hpp"
#include "support/messages_fake.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"

using namespace zandrel;
using zandrel::testing::PhoneShop;
using zandrel::testing::MessagesFake;

namespace {

Json owner() { return Json{{"id", "d1"}, {"name", "Asha"}, {"role", "owner"}}; }
Json salesman() { return Json{{"id", "d3"}, {"name", "Ravi"}, {"role", "salesman"}}; }

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Pads with a zero for the times built below; it holds for 0 to 99.
std::string two_digits(int i) { return (i < 10 ? "0" : "") + std::to_string(i); }

}  // namespace

TEST(PhoneAsk, QuestionCutTablesCappedAndOneConversationPerDeviceAndCompany) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    shop.b.meta("voucher_count", "0");  // a copy that has been synced
    // The shop already made its copy of "Co" when it was built, so a later change to the books
    // reaches the App only through a new install.
    shop.install("Co");
    MessagesFake fake;
    shop.cfg->ai_proxy_url = fake.url();
    // The App was built while the configured address was still the relay fake's, so the agent is
    // given the new one directly.
    shop.app->agent->set_api_url(fake.url());
    // A sleep that returns at once keeps any waiting by the agent out of the test's running time.
    shop.app->agent->set_sleep([](double) {});
    // The relay's own calls (the list of paired phones) still reach the relay fake.
    shop.mob->relay_transport = [&shop](const util::http::Request& r) {
        util::http::Request to_relay = r;
        // Keeps the path from "/relay/" on and swaps only what stands before it, since the
        // configured address now leads to the messages fake.
        to_relay.url = shop.relay.url() + r.url.substr(r.url.find("/relay/"));
        return util::http::perform(to_relay);
    };
    // Counts to 1000 without needing any table, well over the 300 rows a phone is sent.
    const std::string thousand_rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT i FROM n";
    // The fake's answers are queued in order: the first asks for the query to be run, the second
    // is the text once the result is in. One question therefore makes two requests.
    fake.push(MessagesFake::tool_use({{"t1", "run_sql", Json{{"sql", thousand_rows}, {"title", "Numbers"}}}}));
    fake.push(MessagesFake::text("Here they are."));

    auto [code, a] = mobile::handle(*shop.mob, "/ask", Json{{"q", times("é", 700)}}, owner());
    ASSERT_EQ(code, 200) << a;
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // The order of the keys is part of the check, and "error" is present, as null, even on
    // success.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "answer", "error", "tables"}));
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["error"], nullptr);
    ASSERT_EQ(a["tables"].size(), 1u);
    const Json& t = a["tables"][0];
    EXPECT_EQ(t["title"], "Numbers");
    EXPECT_EQ(t["note"].is_string(), true);
    ASSERT_EQ(t["rows"].size(), 300u);
    EXPECT_EQ(t["rows"][0][0], 1);
    EXPECT_EQ(t["rows"][299][0], 300);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].json()["messages"][0]["content"], times("é", 600));  // 600 characters, not bytes

    // The same phone goes on with its conversation; another phone starts its own.
    fake.push(MessagesFake::text("Again."));
    std::tie(code, a) = mobile::handle(*shop.mob, "/ask", Json{{"q", 42}}, owner());
    ASSERT_EQ(code, 200) << a;
    fake.push(MessagesFake::text("Fresh."));
    std::tie(code, a) = mobile::handle(*shop.mob, "/ask", Json{{"q", "And you?"}}, salesman());
    ASSERT_EQ(code, 200) << a;
    reqs = fake.requests();
    // Two requests came from the first question and one from each follow-up, so index 2 is the
    // owner's second question and index 3 the salesman's.
    ASSERT_EQ(reqs.size(), 4u);
    Json same = reqs[2].json()["messages"];
    EXPECT_GT(same.size(), 1u);
    EXPECT_EQ(same[0]["content"], times("é", 600));
    EXPECT_EQ(same.back()["content"], "42");  // a number is asked as its text
    Json other = reqs[3].json()["messages"];
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]["content"], "And you?");

    // Null, empty text, false and 0 all count as no question, while 42 above was accepted. They
    // are refused before the model is called, which the unchanged request count after the loop
    // confirms.
    for (const Json& q : {Json(), Json(""), Json(false), Json(0)}) {
        std::tie(code, a) = mobile::handle(*shop.mob, "/ask", Json{{"q", q}}, owner());
        EXPECT_EQ(code, 400) << q;
        EXPECT_EQ(a, (Json{{"ok", false}, {"error", "question missing"}})) << q;
    }
    EXPECT_EQ(fake.request_count(), 4u);
}

TEST(PhoneReminder, FirstHundredPartiesConfiguredDaysAndOneParty) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    // The parties run from "Party 1001" with 101 overdue to "Party 1120" with 220, so the order by
    // amount is the reverse of the order by name.
    for (int i = 1; i <= 120; ++i) {
        std::string name = "Party " + std::to_string(1000 + i);
        shop.b.ledger(name, "Sundry Debtors", 100.0 + i);
        shop.b.bill(name, "B" + std::to_string(i), "2025-01-01", 100.0 + i);
    }
    // Ten days overdue: below the configured 30 days, within 5.
    shop.b.ledger("Fresh Co", "Sundry Debtors", 5000);
    // Dated from today so that the bill stays ten days old whenever the test runs; the other bills
    // can have a fixed date because they only need to be long overdue.
    shop.b.bill("Fresh Co", "F1", util::to_iso(util::add_days(util::today_local(), -10)), 5000, 0);
    shop.install("Co");

    auto names = [](const Json& a) {
        std::vector<std::string> out;
        for (const auto& p : a["parties"]) out.push_back(p["party"].get<std::string>());
        return out;
    };
    auto [code, a] = mobile::handle(*shop.mob, "/reminder", Json::object(), salesman());
    ASSERT_EQ(code, 200) << a;
    EXPECT_EQ(a["ok"], true);
    auto all = names(a);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(a["more"], true);
    EXPECT_GE(a["total"].get<int>(), 120);
    EXPECT_EQ(all.front(), "Party 1120");  // largest overdue first
    // The hundred largest run from 1120 down to 1021; the twenty smaller ones show only in "more"
    // and "total".
    EXPECT_EQ(all.back(), "Party 1021");
    EXPECT_EQ(std::count(all.begin(), all.end(), "Fresh Co"), 0);

    std::tie(code, a) = mobile::handle(*shop.mob, "/reminder", Json{{"days", 5}}, salesman());
    ASSERT_EQ(code, 200) << a;
    // With the limit lowered to 5 days the 5000 bill qualifies and outranks the largest of the
    // others, which is 220.
    EXPECT_EQ(names(a).front(), "Fresh Co");

    // Party 1007 is not among the first hundred, so asking by name must look beyond that cut. An
    // empty "days" is accepted as if none were given.
    std::tie(code, a) = mobile::handle(*shop.mob, "/reminder", Json{{"party", "Party 1007"}, {"days", ""}}, salesman());
    ASSERT_EQ(code, 200) << a;
    EXPECT_EQ(names(a), (std::vector<std::string>{"Party 1007"}));

    // A word for the number of days is thrown to the caller instead of being answered with a code.
    EXPECT_THROW(mobile::handle(*shop.mob, "/reminder", Json{{"days", "a week"}}, salesman()), std::exception);
}

// Each party brings all its overdue bills: on large books a hundred of them
// run to megabytes, more than the relay should carry in one answer.
TEST(PhoneReminder, AnAnswerTooLargeForTheRelayHoldsTheLargestPartiesThatFit) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    for (int p = 0; p < 3; ++p) {
        const std::string name = "Party with many bills " + std::to_string(p);
        // The balance equals the sum of the bills: 4000 bills of 10, 11 or 12 make 40,000, 44,000
        // and 48,000, which makes party 2 the largest.
        shop.b.ledger(name, "Sundry Debtors", 4000.0 * (10 + p));
        for (int i = 0; i < 4000; ++i)
            shop.b.bill(name, "BILL/" + std::to_string(p) + "/" + std::to_string(i), "2025-01-01", 10.0 + p);
    }
    shop.install("Co");
    auto [code, a] = mobile::handle(*shop.mob, "/reminder", Json::object(), salesman());
    // Only the start of the answer is printed on failure, as the whole may exceed a megabyte.
    ASSERT_EQ(code, 200) << a.dump().substr(0, 300);
    ASSERT_GE(a["parties"].size(), 1u);
    EXPECT_LT(a["parties"].size(), 3u);
    EXPECT_EQ(a["parties"][0]["party"], "Party with many bills 2");  // the largest overdue first
    EXPECT_EQ(a["parties"][0]["bills"].size(), 4000u);                // a party's row is whole
    EXPECT_EQ(a["more"], true);
    // The limit is 1,572,864 bytes, measured on the compact ASCII form. Whole parties are dropped
    // to stay under it, never single bills.
    EXPECT_LE(util::dump(a, util::kCompactAscii).size(), 1536u * 1024u);
}

TEST(PhoneEntryList, NewestHundredFiftyAndWhichAreMine) {
    PhoneShop shop;
    // Entries are taken only from phones this PC paired.
    const Json asha{{"id", shop.relay.pair_device("Asha", "owner")["id"]}, {"name", "Asha"}, {"role", "owner"}};
    const Json ravi{{"id", shop.relay.pair_device("Ravi", "salesman")["id"]}, {"name", "Ravi"}, {"role", "salesman"}};
    // 160 entries a minute apart, every third from the owner's phone.
    for (int i = 0; i < 160; ++i) {
        Json dev = i % 3 == 0 ? asha : ravi;
        // The ids run from e100 to e259 and the times from 08:00 to 10:39, so both rise together
        // and newest first also means highest id first.
        Json m{{"id", "e" + std::to_string(100 + i)}, {"device_id", dev["id"]}, {"device", dev},
               {"created", "2026-05-20T" + two_digits(8 + i / 60) + ":" + two_digits(i % 60) + ":00"},
               {"entry", Json{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", i + 1}}}};
        shop.mob->take_entry(m);
    }
    auto [code, a] = mobile::handle(*shop.mob, "/entries", Json::object(), asha);
    ASSERT_EQ(code, 200) << a;
    const Json& list = a["entries"];
    ASSERT_EQ(list.size(), 150u);
    EXPECT_EQ(list[0]["id"], "e259");
    // 160 entries less the 150 shown leaves out the ten oldest, e100 to e109.
    EXPECT_EQ(list[149]["id"], "e110");
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "by", "status", "message", "vno", "created", "entry", "mine"}));
    for (const auto& e : list) {
        // Turns the id back into the loop's index, e259 into 159, from which the sender and amount
        // follow.
        int i = std::stoi(e["id"].get<std::string>().substr(1)) - 100;
        EXPECT_EQ(e["mine"], i % 3 == 0) << e["id"];
        EXPECT_EQ(e["by"], i % 3 == 0 ? "Asha" : "Ravi") << e["id"];
        // An entry from the owner's phone is approved on arrival; a salesman's waits for approval.
        EXPECT_EQ(e["status"], i % 3 == 0 ? "approved" : "waiting_approval") << e["id"];
        EXPECT_EQ(e["entry"]["amount"], i + 1) << e["id"];
    }

    // A salesman's phone sees only its own entries, all of them its own.
    std::tie(code, a) = mobile::handle(*shop.mob, "/entries", Json::object(), ravi);
    ASSERT_EQ(code, 200) << a;
    // Indexes 0, 3 and so on to 159 make 54 entries of the owner's, which leaves 106. The newest,
    // e259, is one of the owner's, so this list starts at e258.
    ASSERT_EQ(a["entries"].size(), 106u);
    EXPECT_EQ(a["entries"][0]["id"], "e258");
    for (const auto& e : a["entries"]) EXPECT_EQ(e["mine"], true) << e["id"];
}

TEST(PhonePreview, TheVoucherOfAnEntryWithThePhonesNameAndNothingStored) {
    PhoneShop shop;
    shop.pair({owner(), salesman()});
    // The "_by" sent along must not count: the narration has to carry the paired phone's name,
    // Asha. The amount is sent as text and comes back as the number 250.0.
    Json entry{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", "250"}, {"cash_bank", "Cash"},
               {"narration", "Rent"}, {"date", "2026-05-01"}, {"_by", "Forged"}, {"_src", ""}};
    auto [code, a] = mobile::handle(*shop.mob, "/preview", Json{{"entry", entry}}, owner());
    ASSERT_EQ(code, 200) << a;
    EXPECT_EQ(util::dump(a),
              R"({"ok": true, "voucher": {"type": "Receipt", "date": "2026-05-01", "narration": "Rent [Kivo Z - Asha]", )"
              R"("lines": [{"ledger": "Cash", "dr": 250.0}, {"ledger": "Ravi Traders", "cr": 250.0}], )"
              R"("bill": {"mode": "fifo"}}})");

    // Refusals and malformed values are the phone's to correct.
    struct Refusal {
        Json body;
        const char* error;
    } refusals[] = {
        {Json::object(), "Unknown entry type 'None'"},
        {Json{{"entry", Json{{"type", "sales"}, {"party", "Ravi Traders"}}}}, "Please add at least one item"},
        {Json{{"entry", Json{{"type", "receipt"}, {"party", "Ravi Traders"}, {"amount", "1,200"}}}},
         "'1,200' is not a number"},
    };
    for (const auto& r : refusals) {
        try {
            mobile::handle(*shop.mob, "/preview", r.body, salesman());
            // Reached only if the preview wrongly succeeds. An exception other than EntryError is
            // not caught here and fails the test by itself.
            ADD_FAILURE() << r.body;
        } catch (const EntryError& e) {
            EXPECT_STREQ(e.what(), r.error) << r.body;
        }
    }
    // Neither the accepted preview nor the refused ones may leave an entry behind.
    EXPECT_TRUE(mobile::list_entries({}, "", 10).empty());
}
