// Bill photos against the Tally simulator's demo books: a bill read through
// the Messages API fake is matched to the synced masters through the feature
// pages' route layer, posted as a purchase voucher, its item names learned
// for the supplier's next bill, and not posted twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "assistant/agent/usage.hpp"
#include "core/config.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "features/features.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "posting/posting_internal.hpp"
#include "store/db.hpp"
#include "support/messages_fake.hpp"
#include "support/tempdir.hpp"
#include "util/text.hpp"
#include "web/app.hpp"

namespace zandrel::billphoto {
namespace {

using testing::MessagesFake;

// Fixture that ties the Tally simulator, the Messages API fake, a temporary data folder and a full
// web::App together. The constructor makes just the simulator's books; a test calls start() before
// anything else, because cfg, app and company are empty until then.
class BillsInTally : public ::testing::Test {
protected:
    // The seed and voucher count are fixed, so each test asks for the same demo books.
    BillsInTally() : sim(fakes::make_demo_books({.seed = 11, .vouchers = 120})) {}
    // The extra text lands after the [ai] section, so it can add further [ai] keys or open a
    // section of its own, as the posting switch test does with [entries].
    void start(const std::string& extra = "") {
        config::set_base_dir(dir.path());
        // The simulator's own port goes into the config, so the app talks to it instead of a real
        // Tally. The tests bring the masters over by calling sync_all() themselves.
        dir.write("config.ini", "[tally]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) +
                                    "\n[sync]\ninterval_minutes = 0\n[ai]\napi_key = sk-bills\nmodel = claude-bill\n" +
                                    extra);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        // Each module keeps its own data folder setting, so each one is pointed at the temporary
        // folder separately, before the app is built. The unqualified call among them is the
        // billphoto one.
        store::set_data_dir(config::data_dir());
        usage::set_data_dir(config::data_dir());
        posting::set_data_dir(config::data_dir());
        entries::set_log_dir(config::data_dir());
        set_data_dir(config::data_dir());
        // The callback captures the fixture and locks log_mu, since log lines may arrive from a
        // thread other than the test's. It stays in use as long as the app lives, which fixes the
        // order in TearDown().
        app = std::make_unique<web::App>(*cfg, [this](const std::string& l) {
            std::lock_guard lk(log_mu);
            logged.push_back(l);
        });
        // Both agent hooks have to be set before the first reading: the address sends requests to
        // the fake, and the empty sleep makes any wait between retries take no time.
        app->agent->set_api_url(fake.url());
        app->agent->set_sleep([](double) {});
        // Fills the local copy of the books. masters() and the matching read that copy, so without
        // this step there would be no ledger or stock item to find.
        app->syncer->sync_all();
        company = sim.books().companies[0].name;
    }
    void TearDown() override {
        // The app goes first, while the log list and its mutex still exist. Members are destroyed
        // in reverse order of declaration, so without this reset logged and log_mu would be gone
        // before the app whose callback writes to them.
        app.reset();
        posting::set_data_dir({});
        usage::set_data_dir({});
        set_data_dir({});
    }
    // The AI's reading of the next photo.
    void script(const Json& bill) { fake.push(MessagesFake::text("```json\n" + bill.dump() + "\n```")); }
    // Sends a POST body through the feature route layer and returns the reply's body. A refused
    // bill still comes back with status 200 and is told apart by its "ok" field, while an
    // exception from the handler passes through to the test, which the EXPECT_THROW checks rely
    // on. A path that no feature handles is reported as a failure and gives a null Json.
    Json route(const std::string& path, const Json& body) {
        auto r = features::handle_post(*app, path, body);
        EXPECT_TRUE(r.has_value()) << path;
        if (!r) return Json();
        EXPECT_EQ(r->status, 200);
        return r->body;
    }
    // A creditor of the copy with a GSTIN, and two stock items.
    void masters(std::string& supplier, std::string& gstin, std::vector<std::string>& items) {
        // Reads the synced copy and not the simulator, so start() must have run. The results leave
        // through references because the ASSERT macros need a function that returns void.
        auto con = store::connect(company, true);
        // Ordering by name before the limit makes the choice of supplier repeatable. The GSTIN
        // must not be empty, as the first test matches on it.
        auto st = con.prepare(
            "SELECT name, gstin FROM ledgers WHERE parent='Sundry Creditors' AND gstin<>'' ORDER BY name LIMIT 1");
        ASSERT_TRUE(st.step());
        supplier = st.col_text(0);
        gstin = st.col_text(1);
        auto it = con.prepare("SELECT name FROM stock_items ORDER BY name LIMIT 2");
        while (it.step()) items.push_back(it.col_text(0));
        ASSERT_EQ(items.size(), 2u);
    }

    // Declared first and so destroyed last, after the members that work on files inside it.
    testing::TempDir dir;
    fakes::TallySimulator sim;
    MessagesFake fake;
    // Declared before the app, which is built on *cfg, so the config outlives it.
    std::unique_ptr<config::Config> cfg;
    std::unique_ptr<web::App> app;
    std::string company;
    // Guards logged; a test that looks through the list takes this lock as well.
    std::mutex log_mu;
    std::vector<std::string> logged;
};

// Follows one reading from the route to the reply: the supplier is found by GSTIN, the line by its
// name, and the totals agree.
TEST_F(BillsInTally, ReadThroughTheRouteMatchesTheSyncedMasters) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    // The printed name is deliberately not the ledger's, so a match has to come from the GSTIN,
    // which is given in lower case with blanks around it. The figures agree: 2 x 100 = 200, 18% of
    // that is 36 = 18 + 18, and the total is 236, hence a "diff" of 0.
    Json bill = {{"supplier_name", "Some Other Name Printed"}, {"supplier_gstin", " " + util::lower(gstin) + " "},
                 {"bill_no", "T-1"}, {"bill_date", "03-06-2024"},
                 {"items", Json::array({Json{{"name", items[0]}, {"qty", 2}, {"rate", 100}, {"gst_rate", 18}}})},
                 {"cgst", 18}, {"sgst", 18}, {"total", 236}};
    script(bill);
    Json r = route("/api/billphoto/read", Json{{"image", "QUJD"}});  // no type: a JPEG
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The request named no company, so the reply has to fall back to the synced one.
    EXPECT_EQ(r["company"], company);
    // The reading comes back exactly as the model gave it; trimmed and converted values appear in
    // the other parts of the reply.
    EXPECT_EQ(r["bill"], bill);
    EXPECT_EQ(r["supplier"]["match"], supplier);
    EXPECT_EQ(r["supplier"]["how"], "GSTIN");
    EXPECT_EQ(r["lines"][0]["item"], items[0]);
    // The printed date is read day first: 03-06-2024 is 3 June, not 6 March.
    EXPECT_EQ(r["entry"]["date"], "2024-06-03");
    EXPECT_EQ(r["check"]["diff"], 0.0);
    EXPECT_EQ(fake.requests()[0].json()["messages"][0]["content"][0]["source"]["media_type"], "image/jpeg");

    // Refusals of the reading come back as the user's words.
    EXPECT_THROW(route("/api/billphoto/read", Json{{"image", "QUJD"}, {"type", "image/heic"}}), EntryError);
    // Paths must match exactly. A trailing slash or an unknown last part yields no value, which
    // means "not handled here" and differs from a refusal.
    EXPECT_FALSE(features::handle_post(*app, "/api/billphoto/read/", Json::object()).has_value());
    EXPECT_FALSE(features::handle_post(*app, "/api/billphoto/other", Json::object()).has_value());
    // One request for the reading above and none for the HEIC photo, which shows that the type is
    // refused before the model is asked.
    EXPECT_EQ(fake.request_count(), 1u);
}

// Distinct bills get distinct references: the whole supplier name, the
// bill number's separators as one "-", and the financial year of its date;
// letter case and blanks do not count, as Tally does not count them.
TEST(BillReference, SupplierBillNumberAndFinancialYear) {
    // Columns are party, bill number, date and expected reference. Blanks vanish from the party
    // but become "-" in the number, so "inv 55", "INV-55" and "INV/55" agree while "12/3" and
    // "123" stay apart. A year label is the starting year and the last two digits of the next:
    // March 2025 gives 2024-25, and December 2099 gives 2099-00. The number is cut at 40
    // characters, as the hundred nines show.
    const std::vector<std::tuple<Json, Json, Json, std::string>> cases = {
        {"Joshi Paints", "INV-55", "2025-06-16", "BILL-joshipaints/inv-55/2025-26"},
        {" joshi  PAINTS ", "inv 55", "16-06-2025", "BILL-joshipaints/inv-55/2025-26"},
        {"Joshi Paints", "INV/55", "2025-06-16", "BILL-joshipaints/inv-55/2025-26"},
        // The financial year turns on 1 April.
        {"Joshi Paints", "1", "2025-03-31", "BILL-joshipaints/1/2024-25"},
        {"Joshi Paints", "1", "2025-04-01", "BILL-joshipaints/1/2025-26"},
        {"Joshi Paints", "1", "2099-12-01", "BILL-joshipaints/1/2099-00"},
        {"Mahalaxmi Steel Traders Pune", "1", "2025-04-05", "BILL-mahalaxmisteeltraderspune/1/2025-26"},
        {"Mahalaxmi Steel Traders Nagpur", "1", "2025-04-05", "BILL-mahalaxmisteeltradersnagpur/1/2025-26"},
        {"Joshi Paints", "12/3", "2025-04-05", "BILL-joshipaints/12-3/2025-26"},
        {"Joshi Paints", "123", "2025-04-05", "BILL-joshipaints/123/2025-26"},
        {"राम Traders", "७७ A", "2025-04-05", "BILL-रामtraders/७७-a/2025-26"},
        // No date, or one the preview will refuse: no year.
        {"Joshi Paints", "9", nullptr, "BILL-joshipaints/9"},
        {"Joshi Paints", "9", "soon", "BILL-joshipaints/9"},
        {"P", std::string(100, '9'), nullptr, "BILL-p/" + std::string(40, '9')},
    };
    for (const auto& [party, no, date, want] : cases)
        EXPECT_EQ(bill_ref(Json{{"party", party}, {"ref_no", no}, {"date", date}}), want) << party.dump() << no.dump();
}

TEST(BillReference, LettersAndDigitsOfPartyAndBillNumber) {
    // The earlier form takes the first 20 characters of the party and then drops whatever is not a
    // letter, mark or digit: "Sharma Traders (Delhi)" is cut to "Sharma Traders (Delh" and becomes
    // "SharmaTradersDelh". The number follows with no separator and no year, and the part after
    // "BILL-" ends at 60 characters, counted as characters and not bytes. "INV-12" and "INV/12"
    // therefore share one reference.
    const std::vector<std::tuple<Json, Json, std::string>> cases = {
        {"Sharma Traders (Delhi)", "INV/2024-25/0042", "BILL-SharmaTradersDelhINV2024250042"},
        {"Sharma Traders (Delhi)", nullptr, "BILL-SharmaTradersDelh"},
        {"Gupta & Sons", "INV-12", "BILL-GuptaSonsINV12"},
        {"Gupta & Sons", "INV/12", "BILL-GuptaSonsINV12"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "1", "BILL-ABCDEFGHIJKLMNOPQRST1"},
        {"P", std::string(100, '9'), "BILL-P" + std::string(59, '9')},
        // Any script's letters, vowel signs and digits stay, so names that
        // differ only outside ASCII give different references.
        {"राम Traders", "७७ A", "BILL-रामTraders७७A"},
        {"ભાવેશ ટ્રેડર્સ", "12", "BILL-ભાવેશટ્રેડર્સ12"},
        {"મહેશ ટ્રેડર્સ", "12", "BILL-મહેશટ્રેડર્સ12"},
        {"Ra\u0301m", "1", "BILL-Ra\u0301m1"},
        {"ભ", std::string(100, '9'), "BILL-ભ" + std::string(59, '9')},
        {nullptr, "", "BILL-"},
    };
    for (const auto& [party, no, want] : cases)
        EXPECT_EQ(earlier_bill_ref(Json{{"party", party}, {"ref_no", no}}), want) << party.dump();
}

// The entry and lines the bill-photo page sends back for a reading, with the
// user's choice of stock item for each line.
std::pair<Json, Json> reviewed(const Json& reading, const std::vector<std::string>& chosen) {
    Json items = Json::array(), lines = Json::array();
    // chosen is indexed along with the reading's lines without a check, so it must hold at least
    // as many names as there are lines.
    for (std::size_t i = 0; i < reading["lines"].size(); ++i) {
        const Json& l = reading["lines"][i];
        items.push_back(Json{{"item", chosen[i]}, {"qty", l["qty"]}, {"rate", l["rate"]}, {"gst", l["gst"]}});
        // Pairs the printed name with the user's choice; these pairs are what a successful posting
        // learns for the supplier.
        lines.push_back(Json{{"bill_name", l["bill_name"]}, {"item", chosen[i]}});
    }
    // A copy is changed here, so the caller's reading keeps its values and can still be inspected.
    Json entry = reading["entry"];
    entry["items"] = items;
    entry["type"] = "sales";  // replaced: a bill is always a purchase
    entry["_by"] = "someone";
    return {entry, lines};
}

// One bill goes through the whole cycle: read, reviewed, posted, learned from, read again and
// refused the second time. Each step depends on what the one before it left in the simulator and
// in the data folder.
TEST_F(BillsInTally, PostedAsPurchaseLearnedAndNotPostedTwice) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    // The first name matches no stock item and the second is one exactly, so just the first line
    // needs the user's choice. The sums agree: 3 x 100 + 50 = 350, 18% is 63 = 31.5 + 31.5, and
    // the total is 413.
    Json bill = {{"supplier_name", supplier}, {"bill_no", "SUP/77"}, {"bill_date", "2024-06-03"},
                 {"items", Json::array({Json{{"name", "SUPPLIER OWN CODE 4411"}, {"qty", 3}, {"rate", 100}, {"gst_rate", 18}},
                                        Json{{"name", items[1]}, {"qty", 1}, {"rate", 50}, {"gst_rate", 18}}})},
                 {"cgst", 31.5}, {"sgst", 31.5}, {"total", 413}};
    script(bill);
    Json r = route("/api/billphoto/read", Json{{"image", "QUJD"}, {"company", company}});
    ASSERT_EQ(r["supplier"]["match"], supplier) << r.dump();
    // Nothing has been learned for this supplier yet, so the unknown printed name gets no item.
    EXPECT_EQ(r["lines"][0]["item"], "");
    auto [entry, lines] = reviewed(r, {items[0], items[1]});
    const Json sent = entry;
    // Imports are compared with this count and not with zero, so the checks hold whatever the
    // simulator received earlier.
    const std::size_t before = sim.imports().size();
    Json p = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
    ASSERT_EQ(p["ok"], true) << p.dump();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["message"].get<std::string>().rfind("✓ Created in Tally", 0), 0u) << p.dump();
    EXPECT_NE(p["title"].get<std::string>().find(supplier), std::string::npos) << p.dump();
    EXPECT_EQ(entry, sent);  // the caller's record is not changed
    auto imports = sim.imports();
    ASSERT_EQ(imports.size(), before + 1);
    const std::string& xml = imports.back().request;
    // The entry was sent with the type "sales", so this shows that the type was replaced on the
    // way to the voucher.
    EXPECT_NE(xml.find("VCHTYPE=\"Purchase\""), std::string::npos) << xml.substr(0, 2000);
    EXPECT_NE(xml.find("SUP/77"), std::string::npos);
    EXPECT_NE(xml.find("[Kivo Z - PC]"), std::string::npos);
    EXPECT_EQ(imports.back().created, 1);
    // The record is filed under bill_ref() of the entry; the refusal at the end of this test
    // depends on it.
    EXPECT_TRUE(posting::posted(company).contains(bill_ref(entry)));

    // The supplier's own name is proposed for the next bill.
    script(bill);
    Json next = route("/api/billphoto/read", Json{{"image", "QUJD"}});
    // The same printed name that had no item in the first reading now brings the user's choice,
    // marked "learned".
    EXPECT_EQ(next["lines"][0]["item"], items[0]);
    EXPECT_EQ(next["lines"][0]["how"], "learned");

    // The same bill again, written another way: refused, nothing posted.
    entry["ref_no"] = "SUP-77";
    Json again = route("/api/billphoto/post", Json{{"entry", entry}, {"lines", lines}});
    EXPECT_EQ(again, (Json{{"ok", false}, {"error", "This bill is already in Tally (same supplier and bill no.)"}}));
    EXPECT_EQ(sim.imports().size(), before + 1);
}

// Covers the case where Tally books the voucher but the program does not hear of it. The first
// attempt must report an unknown outcome, and the second must look in Tally before it sends
// anything.
TEST_F(BillsInTally, ABillWhoseAnswerNeverCameIsNotKnownYetAndIsNotPostedTwice) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    Json bill = {{"supplier_name", supplier}, {"bill_no", "SLOW/9"}, {"bill_date", "2024-06-04"},
                 {"items", Json::array({Json{{"name", items[0]}, {"qty", 2}, {"rate", 100}, {"gst_rate", 18}}})},
                 {"cgst", 18}, {"sgst", 18}, {"total", 236}};
    script(bill);
    Json r = route("/api/billphoto/read", Json{{"image", "QUJD"}, {"company", company}});
    auto [entry, lines] = reviewed(r, {items[0]});
    // The client's limit of 1 is shorter than the two-second delay below, so it gives up before
    // the answer arrives.
    app->syncer->client->set_timeout(1);
    fakes::Behaviour slow = sim.behaviour();
    // Tally takes the import but answers after the program gave up.
    slow.on_request = [](const std::string& body) {
        if (body.find("Import Data") != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(2));
    };
    sim.set_behaviour(slow);
    const std::size_t before = sim.imports().size();
    Json first = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
    // The posting can return before the simulator has recorded the import, so this waits up to 100
    // x 50 ms = 5 seconds for it. Without the wait the second attempt might look for a voucher
    // that is not there yet.
    for (int i = 0; i < 100 && sim.imports().size() < before + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first["ok"], false);
    EXPECT_EQ(first["error"].get<std::string>().rfind("not known yet - checking Tally before sending again", 0), 0u)
        << first.dump();

    slow.on_request = nullptr;
    // With the delay removed, the second attempt gets its answers in time.
    sim.set_behaviour(slow);
    Json second = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
    EXPECT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(second["message"].get<std::string>().rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again) - posted ", 0), 0u)
        << second.dump();
    // Still a single import: the second success came from finding the voucher, not from sending it
    // again.
    EXPECT_EQ(sim.imports().size(), before + 1);
    // Finding the voucher also records the bill as posted, although the attempt that sent it ended
    // without an answer.
    EXPECT_TRUE(posting::posted(company).contains(bill_ref(entry)));
}

// The same bill with the supplier typed in another letter case and with
// blanks around it names the same ledger: it is the same bill, after a
// success and after an answer that never came.
TEST_F(BillsInTally, ABillWithTheSupplierTypedInAnotherCaseIsTheSameBill) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    struct Case {
        const char* bill_no;
        bool answer_lost;
    };
    // The two cases share one set of books, so they use different bill numbers; otherwise the
    // second would be a duplicate of the first. The lost answer comes last because it shortens the
    // client's timeout, which is not put back.
    for (const Case& c : {Case{"CASE/1", false}, Case{"CASE/2", true}}) {
        SCOPED_TRACE(c.bill_no);
        Json bill = {{"supplier_name", supplier}, {"bill_no", c.bill_no}, {"bill_date", "2024-06-07"},
                     {"items", Json::array({Json{{"name", items[0]}, {"qty", 2}, {"rate", 100}, {"gst_rate", 18}}})},
                     {"cgst", 18}, {"sgst", 18}, {"total", 236}};
        script(bill);
        Json r = route("/api/billphoto/read", Json{{"image", "QUJD"}, {"company", company}});
        auto [entry, lines] = reviewed(r, {items[0]});
        entry["party"] = supplier;
        // normal is kept apart so that the simulator can be restored after the first attempt in
        // either case.
        fakes::Behaviour normal = sim.behaviour(), slow = normal;
        if (c.answer_lost) {
            app->syncer->client->set_timeout(1);
            slow.on_request = [](const std::string& body) {
                if (body.find("Import Data") != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(2));
            };
            sim.set_behaviour(slow);
        }
        const std::size_t before = sim.imports().size();
        Json first = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
        // Ends at once when the answer arrived in time; in the lost case it waits for the import
        // to be recorded.
        for (int i = 0; i < 100 && sim.imports().size() < before + 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(first["ok"], !c.answer_lost) << first.dump();
        sim.set_behaviour(normal);

        // The reference drops blanks and letter case from the party, so this spelling gives the
        // same one as the ledger's own name.
        entry["party"] = "  " + util::lower(supplier) + " ";
        Json second = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
        // The two histories end differently: a bill whose voucher is first found now is reported
        // as a success, and a bill already recorded as posted is refused as a duplicate.
        if (c.answer_lost) {
            EXPECT_EQ(second["ok"], true) << second.dump();
            EXPECT_EQ(second["message"].get<std::string>().rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again)", 0), 0u)
                << second.dump();
        } else {
            EXPECT_EQ(second, (Json{{"ok", false}, {"error", "This bill is already in Tally (same supplier and bill no.)"}}));
        }
        EXPECT_EQ(sim.imports().size(), before + 1) << "posted once";
    }
}

// The same bill, its date corrected after an answer that never came (inside
// one financial year, and across 31 March), is looked for on the date it was
// sent with and not posted a second time.
TEST_F(BillsInTally, ABillSentAgainWithACorrectedDateIsLookedForOnTheEarlierDate) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    struct Case {
        const char *what, *no, *first, *corrected, *found_words;
    };
    // The second case also changes the reference. For "DATE/6" it ends in /date-6/2024-25 on 31
    // March and in /date-6/2025-26 on 1 April, so looking up the new reference alone would miss
    // the first attempt. The expected words carry the date the bill was first sent with.
    const Case cases[] = {{"inside one year", "DATE/5", "2024-06-05", "2024-06-06", "Already in Tally dated 05-06-2024"},
                          {"across the year end", "DATE/6", "2025-03-31", "2025-04-01", "Already in Tally dated 31-03-2025"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json bill = {{"supplier_name", supplier}, {"bill_no", c.no}, {"bill_date", c.first},
                     {"items", Json::array({Json{{"name", items[0]}, {"qty", 2}, {"rate", 100}, {"gst_rate", 18}}})},
                     {"cgst", 18}, {"sgst", 18}, {"total", 236}};
        script(bill);
        Json r = route("/api/billphoto/read", Json{{"image", "QUJD"}, {"company", company}});
        auto [entry, lines] = reviewed(r, {items[0]});
        app->syncer->client->set_timeout(1);
        fakes::Behaviour slow = sim.behaviour();
        slow.on_request = [](const std::string& body) {
            if (body.find("Import Data") != std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(2));
        };
        sim.set_behaviour(slow);
        const std::size_t before = sim.imports().size();
        Json first = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
        // The voucher must be in the simulator's books before the corrected bill goes out, or
        // there would be nothing to find on the earlier date.
        for (int i = 0; i < 100 && sim.imports().size() < before + 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(first["ok"], false) << first.dump();
        slow.on_request = nullptr;
        sim.set_behaviour(slow);

        entry["date"] = c.corrected;
        Json second = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
        // Unlike a resend with the same date, this is no success: the voucher in Tally still
        // carries the old date, so the user is told to correct it there.
        EXPECT_EQ(second["ok"], false) << second.dump();
        EXPECT_EQ(second.value("error", std::string()).rfind(c.found_words, 0), 0u) << second.dump();
        EXPECT_NE(second.value("error", std::string()).find("correct it in Tally"), std::string::npos) << second.dump();
        EXPECT_EQ(sim.imports().size(), before + 1);
        // Known to be in Tally now: the bill is refused as a duplicate.
        Json third = route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}, {"lines", lines}});
        EXPECT_EQ(third["error"], "This bill is already in Tally (same supplier and bill no.)");
        EXPECT_EQ(sim.imports().size(), before + 1);
    }
}

// Bills that only looked alike under the earlier reference are posted:
// the same number in the next financial year, "12/3" after "123". A bill
// posted under an earlier reference is still that bill, and only that one.
TEST_F(BillsInTally, DistinctBillsArePostedAndAnEarlierReferenceStillHolds) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    // Builds an entry directly, without a photo or a reading, so no answer has to be queued in the
    // fake.
    auto bill = [&](const std::string& no, const std::string& date) {
        return Json{{"party", supplier}, {"ref_no", no}, {"date", date}, {"tax_mode", "local"},
                    {"items", Json::array({Json{{"item", items[0]}, {"qty", 1}, {"rate", 10}}})}};
    };
    // Sends no "lines", so these postings have no printed names to learn.
    auto post = [&](const Json& entry) { return route("/api/billphoto/post", Json{{"company", company}, {"entry", entry}}); };
    const std::string kAlready = "This bill is already in Tally (same supplier and bill no.)";
    struct Case {
        const char *no, *date, *other_no, *other_date;
    };
    // Under the earlier reference each pair was one bill: it holds no year, and "12/3" loses its
    // slash and becomes "123". The present one separates them, as 2024-25 against 2025-26 and as
    // 12-3 against 123.
    for (const Case& c : {Case{"1", "2024-06-03", "1", "2025-04-03"}, Case{"12/3", "2024-06-03", "123", "2024-06-04"}}) {
        SCOPED_TRACE(std::string(c.no) + " then " + c.other_no);
        const std::size_t before = sim.imports().size();
        EXPECT_EQ(post(bill(c.no, c.date))["ok"], true);
        Json other = post(bill(c.other_no, c.other_date));
        EXPECT_EQ(other["ok"], true) << other.dump();
        EXPECT_EQ(sim.imports().size(), before + 2);
    }

    // A bill posted under the earlier reference, as the copy shows it.
    const Json posted_bill = bill("L/7", "2024-06-05");
    ASSERT_EQ(post(posted_bill)["ok"], true);
    app->syncer->sync_all();
    // Moves the record from the present reference to the earlier one, to stand for a bill posted
    // under that form. The record has to be taken before forget_ref() removes it.
    const Json record = posting::posted(company)[bill_ref(posted_bill)];
    posting::forget_ref(company, bill_ref(posted_bill));
    posting::mark_posted(company, earlier_bill_ref(posted_bill), record);
    const std::size_t before = sim.imports().size();
    EXPECT_EQ(post(posted_bill), (Json{{"ok", false}, {"error", kAlready}}));
    EXPECT_EQ(sim.imports().size(), before);
    // Its number in the next year is another bill.
    EXPECT_EQ(post(bill("L/7", "2025-06-05"))["ok"], true);
    EXPECT_EQ(sim.imports().size(), before + 1);
}

TEST_F(BillsInTally, RefusalsOfThePreviewAndOfTally) {
    start();
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    // Every field is usable except the item name, so the refusal can be traced to that one.
    Json entry = {{"party", supplier}, {"ref_no", "R-1"}, {"date", "2024-06-03"}, {"tax_mode", "local"},
                  {"items", Json::array({Json{{"item", "No Such Item"}, {"qty", 1}, {"rate", 10}}})}};
    Json p = route("/api/billphoto/post", Json{{"entry", entry}});
    EXPECT_EQ(p, (Json{{"ok", false},
                       {"error", "Not found in Tally: item 'No Such Item' - pick the right name, or create it in Tally first"}}));
    // Without a party the conversion refuses the entry before any preview.
    EXPECT_THROW(route("/api/billphoto/post", Json{{"entry", Json{{"items", entry["items"]}}}}), EntryError);

    // Tally refuses: the posting's message, nothing learned.
    fakes::Behaviour refuse;
    refuse.import_mode = fakes::ImportMode::Refuse;
    sim.set_behaviour(refuse);
    // The entry now names a real item, so it passes the preview and reaches the simulator, which
    // is set to refuse it.
    entry["items"][0]["item"] = items[0];
    // A complete pair is sent along, so there is something that could be learned; the empty map at
    // the end then shows that a refused posting stores nothing.
    Json lines = Json::array({Json{{"bill_name", "X"}, {"item", items[0]}}});
    Json t = route("/api/billphoto/post", Json{{"entry", entry}, {"lines", lines}});
    EXPECT_EQ(t["ok"], false) << t.dump();
    EXPECT_EQ(t["error"], t["message"]);
    EXPECT_EQ(t["message"].get<std::string>().rfind("Tally rejected it: ", 0), 0u) << t.dump();
    EXPECT_EQ(load_map(), Json::object());
}

TEST_F(BillsInTally, PostingSwitchAndALearningFailure) {
    // The extra text opens an [entries] section after [ai] and starts with posting switched off.
    start("[entries]\nenabled = no\n");
    std::string supplier, gstin;
    std::vector<std::string> items;
    masters(supplier, gstin, items);
    Json entry = {{"party", supplier}, {"ref_no", "L-1"}, {"date", "2024-06-03"},
                  {"items", Json::array({Json{{"item", items[0]}, {"qty", 1}, {"rate", 10}}})}};
    Json lines = Json::array({Json{{"bill_name", "Printed"}, {"item", items[0]}}});
    const std::size_t before = sim.imports().size();
    EXPECT_EQ(route("/api/billphoto/post", Json{{"entry", entry}, {"lines", lines}}),
              (Json{{"ok", false}, {"error", "Posting entries to Tally is off ([entries] enabled = no)"}}));
    // The switch is checked before anything goes to Tally. The refusal also leaves no posting
    // record, since the same entry is accepted further down.
    EXPECT_EQ(sim.imports().size(), before);

    // Tally accepted it but the names cannot be stored: still a success.
    cfg->entries_enabled.set(true);
    dir.write("a_file", "x");
    // The data folder now names an ordinary file, so the learned names cannot be written below it.
    set_data_dir(dir / "a_file");
    Json p = route("/api/billphoto/post", Json{{"entry", entry}, {"lines", lines}});
    EXPECT_EQ(p["ok"], true) << p.dump();
    EXPECT_EQ(sim.imports().size(), before + 1);
    std::lock_guard lk(log_mu);
    // The reply shows success, so the log is where the failed learning has to leave its trace.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
        return l.rfind("[billphoto] ", 0) == 0;
    }));
}

}  // namespace
}  // namespace zandrel::billphoto
