// One voucher reaches Tally once whatever the user does while an attempt of
// it has no known outcome: an earlier and a later draft of it confirmed in
// either order (entry page and posting pipeline, with and without a voucher
// number), a restore of an older backup, and a notes file damaged, emptied
// or deleted under the running program. Tally here takes each import but
// answers only after the program's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "entries/post_once.hpp"
#include "sync_e2e/serve_child.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

constexpr const char* kLookedForFirst =
    "Sent to Tally before without an answer: it is looked for in Tally and sent again only if it is not there";

class PostOrder : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::runner_binary().empty()) {
            if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
            GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
        }
        fakes::Behaviour b;
        b.on_request = [this](const std::string& body) {
            const bool import = body.find("Import Data") != std::string::npos;
            int ms = import ? late_ms.load() : stalled_reads_ms.load();
            if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        sim.set_behaviour(b);
        server.start();
        server.sync();
        debtor = server.get("/api/masters")["debtors"][0];
    }
    void TearDown() override {
        late_ms = 0;
        stalled_reads_ms = 0;
        if (server.pid() > 0) server.kill();
    }

    // The vouchers of Tally whose narration holds `narration`.
    int in_tally(const std::string& narration) { return e2e::vouchers_holding(sim, narration); }
    // Waits until Tally took `count` imports in all.
    void wait_imports(size_t count) {
        for (int i = 0; i < 300 && sim.imports().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A receipt drafted on the entry page; the whole reply.
    Json draft_entry(const std::string& narration, double amount, const std::string& number) {
        return server.draft_receipt(debtor, narration, amount, number);
    }
    Json confirm_entry(const std::string& id) { return server.call("/api/entry/confirm", Json{{"id", id}}); }
    // A sale checked by the posting pipeline: its row.
    Json check_sale(const std::string& narration, double amount, const std::string& number, const std::string& ref) {
        Json v = Json{{"voucher_type", "Sales"}, {"date", "2024-06-10"}, {"party", debtor}, {"narration", narration},
                      {"lines", Json::array({Json{{"ledger", "Sales - GST 18%"}, {"amount", amount}},
                                             Json{{"ledger", "Output CGST"}, {"amount", 90}},
                                             Json{{"ledger", "Output SGST"}, {"amount", 90}}})}};
        if (!number.empty()) v["voucher_number"] = number;
        if (!ref.empty()) v["ref_id"] = ref;
        Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
        EXPECT_EQ(r.value("rows", Json::array()).size(), 1u) << r;
        return r.value("rows", Json::array({Json::object()}))[0];
    }
    Json commit(const std::string& draft_id) {
        Json r = server.call("/api/post/commit", Json{{"draft_ids", Json::array({draft_id})}});
        return r.value("results", Json::array({Json::object()}))[0];
    }
    // Draft `first` confirmed while Tally answers late: its outcome is unknown
    // and Tally holds it.
    void post_unanswered(const std::function<Json()>& confirm, const std::string& narration) {
        const size_t imports = sim.imports().size();
        late_ms = 5000;
        Json r = confirm();
        EXPECT_EQ(r.dump().find("not known yet") != std::string::npos, true) << r;
        wait_imports(imports + 1);
        late_ms = 0;
        ASSERT_EQ(in_tally(narration), 1) << "Tally took the first attempt";
    }

    zandrel::testing::TempDir t;
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 3, .vouchers = 80, .companies = 1, .first_year = 2024, .years = 1})};
    e2e::ServeChild server{t.path() / "run", sim.port(), 3};
    std::atomic<int> late_ms{0}, stalled_reads_ms{0};
    std::string debtor;
};

struct OrderCase {
    const char* what;
    bool earlier_first;  // the draft whose answer was lost is confirmed again before the later one
    std::string number;
};
const OrderCase kOrders[] = {{"later draft first", false, ""},
                             {"earlier draft first", true, ""},
                             {"later draft first, numbered", false, "ORD-1"},
                             {"earlier draft first, numbered", true, "ORD-2"}};

TEST_F(PostOrder, TwoDraftsOfAVoucherWithAnUnknownOutcomeReachTallyOnceInEitherOrderOnTheEntryPage) {
    double amount = 111;
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Entry order: ") + c.what;
        amount += 1;
        const std::string first = draft_entry(narration, amount, c.number)["draft"]["id"];
        post_unanswered([&] { return confirm_entry(first); }, narration);
        Json later = draft_entry(narration, amount, c.number)["draft"];
        EXPECT_NE(later["warnings"].dump().find(kLookedForFirst), std::string::npos) << later;
        const std::string second = later["id"];

        Json r = confirm_entry(c.earlier_first ? first : second);
        EXPECT_EQ(r["draft"]["status"], "done") << r;
        EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
        // The other draft is found there too, or shows as posted already.
        const std::string other = c.earlier_first ? second : first;
        if (!c.earlier_first) { EXPECT_EQ(server.get("/api/entry?id=" + other)["draft"]["status"], "done"); }
        r = confirm_entry(other);
        EXPECT_TRUE(r.value("ok", false) ? r["draft"]["result"]["found"] == true
                                         : r.value("error", "") == "This entry is already posted to Tally")
            << r;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

TEST_F(PostOrder, TwoDraftsOfAVoucherWithAnUnknownOutcomeReachTallyOnceInEitherOrderThroughThePipeline) {
    double amount = 1000;
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Pipeline order: ") + c.what;
        amount += 10;
        const std::string first = check_sale(narration, amount, c.number, "")["draft_id"];
        post_unanswered([&] { return commit(first); }, narration);
        Json later = check_sale(narration, amount, c.number, "");
        EXPECT_NE(later["warnings"].dump().find(kLookedForFirst), std::string::npos) << later;
        const std::string second = later["draft_id"];

        for (const std::string& id : {c.earlier_first ? first : second, c.earlier_first ? second : first}) {
            Json r = commit(id);
            EXPECT_TRUE(r.value("message", "").find("Already in Tally") != std::string::npos ||
                        r.value("message", "") == "This entry is already posted to Tally")
                << r;
        }
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// An attempt Tally never took, looked for by a later draft and found absent:
// the later draft is sent in its place, and neither the first draft posted
// again nor a third one made while the first was open sends the voucher a
// second time.
TEST_F(PostOrder, AnAttemptTallyNeverTookIsTakenOverByTheDraftSentInItsPlace) {
    struct Door {
        const char* what;
        std::function<std::string(const std::string& narration)> draft;
        std::function<Json(const std::string& id)> post;
    };
    const Door doors[] = {
        {"entry page", [&](const std::string& n) { return draft_entry(n, 444, "")["draft"]["id"].get<std::string>(); },
         [&](const std::string& id) { return confirm_entry(id); }},
        {"pipeline", [&](const std::string& n) { return check_sale(n, 4440, "", "")["draft_id"].get<std::string>(); },
         [&](const std::string& id) { return commit(id); }},
    };
    for (const Door& door : doors) {
        SCOPED_TRACE(door.what);
        const std::string narration = std::string("Taken over: ") + door.what;
        const std::string first = door.draft(narration);
        fakes::Behaviour b = sim.behaviour();
        b.import_mode = fakes::ImportMode::Hang;
        sim.set_behaviour(b);
        EXPECT_NE(door.post(first).dump().find("not known yet"), std::string::npos);
        b.import_mode = fakes::ImportMode::Normal;
        sim.set_behaviour(b);
        ASSERT_EQ(in_tally(narration), 0) << "Tally took nothing";

        const std::string second = door.draft(narration), third = door.draft(narration);
        // The first request may still reach Tally for a while: not found
        // there, nothing is sent in its place until it can no longer arrive.
        const size_t held = sim.imports().size();
        EXPECT_NE(door.post(second).dump().find("Tally has not answered"), std::string::npos);
        EXPECT_EQ(sim.imports().size(), held);
        std::this_thread::sleep_for(std::chrono::seconds(entries::kMinSettleSeconds + 1));
        door.post(second);
        ASSERT_EQ(in_tally(narration), 1);
        EXPECT_EQ(server.get("/api/entry?id=" + first)["draft"]["status"], "done") << "the first shows as posted";
        const size_t imports = sim.imports().size();
        door.post(first);
        door.post(third);
        EXPECT_EQ(sim.imports().size(), imports) << "nothing more was sent";
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// Every attempt note goes, or is rewound, while the program runs: it still
// knows the attempt and looks for it in Tally first.
TEST_F(PostOrder, ADamagedEmptiedOrDeletedNotesFileNeverSendsAnUnknownVoucherTwice) {
    // The notes and the changes appended since they were written whole.
    const fs::path files[] = {server.data_dir() / "entries_attempts.json",
                              server.data_dir() / "entries_attempts.changes.jsonl"};
    auto each = [&](const std::function<void(const fs::path&)>& f) {
        for (const auto& p : files) f(p);
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"half a JSON text", [&] { each([](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "[{\"company\": \"Demo"; }); }},
        {"emptied", [&] { each([](const fs::path& p) { std::ofstream(p, std::ios::trunc); }); }},
        {"deleted", [&] { each([](const fs::path& p) { fs::remove(p); }); }},
    };
    double amount = 222;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Notes file ") + c.what;
        amount += 1;
        const std::string first = draft_entry(narration, amount, "")["draft"]["id"];
        post_unanswered([&] { return confirm_entry(first); }, narration);
        ASSERT_TRUE(fs::exists(files[0]) || fs::exists(files[1]));
        c.damage();
        Json later = draft_entry(narration, amount, "")["draft"];
        EXPECT_NE(later["warnings"].dump().find(kLookedForFirst), std::string::npos) << later;
        Json r = confirm_entry(later["id"].get<std::string>());
        EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

TEST_F(PostOrder, ARestoredOlderBackupKeepsTheOpenAttemptNotes) {
    // A post Tally answered leaves a notes file, which the backup holds.
    const std::string answered = draft_entry("Answered before the backup", 332, "")["draft"]["id"];
    ASSERT_EQ(confirm_entry(answered)["draft"]["status"], "done");
    Json saved = server.call("/api/backup/now", Json::object(), 120000);
    ASSERT_EQ(saved["ok"], true) << saved;
    const std::string archive = saved["saved_to"][0];

    const std::string narration = "Restored over an open attempt";
    const std::string first = draft_entry(narration, 333, "")["draft"]["id"];
    post_unanswered([&] { return confirm_entry(first); }, narration);
    Json restored = server.call("/api/backup/restore", Json{{"path", archive}}, 120000);
    ASSERT_EQ(restored["ok"], true) << restored;
    EXPECT_NE(restored["message"].get<std::string>().find("Receipt"), std::string::npos) << restored;

    server.kill();
    server.start();
    const std::string again = draft_entry(narration, 333, "")["draft"]["id"];
    Json r = confirm_entry(again);
    EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
    EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
}

// A reference sent by a program that ended, its row changed since (another
// voucher to the notes), is looked for by its mark before it is sent again;
// a look that cannot be made counts as nothing found.
TEST_F(PostOrder, AReferenceOfAnEndedProgramIsLookedForByItsMarkBeforeItIsSentAgain) {
    struct Case {
        const char* what;
        bool reads_stall;  // Tally takes imports but answers no look in time
        const char* expect;
    };
    const Case cases[] = {{"row changed since", false, "Already in Tally"},
                          {"Tally cannot be asked", true, "not known yet"}};
    double amount = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Reference: ") + c.what, ref = std::string("REF-") + c.what;
        amount += 10;
        const std::string first = check_sale(narration, amount, "", ref)["draft_id"];
        post_unanswered([&] { return commit(first); }, narration);
        server.kill();
        server.start();

        const std::string changed = check_sale(narration, amount + 1, "", ref)["draft_id"];
        const size_t imports = sim.imports().size();
        stalled_reads_ms = c.reads_stall ? 4500 : 0;
        Json r = commit(changed);
        stalled_reads_ms = 0;
        EXPECT_NE(r.value("message", "").find(c.expect), std::string::npos) << r;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.reads_stall ? 2000 : 0));
        EXPECT_EQ(sim.imports().size(), imports);
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

}  // namespace
