// A voucher that Tally took is known as posted before anyone is told, so a
// kill at any step of its post, a draft refused while it was being posted, a
// reference sent again with a corrected date and a restore of an older backup
// never put it into Tally twice, nor does the same voucher sent through two
// doors. A second voucher made on purpose, once the user was told of the
// first, is sent, and is never taken for the first. Each case runs `runner
// serve` against a Tally stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "entries/post_once.hpp"
#include "sync_e2e/serve_child.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace zandrel;

namespace fs = std::filesystem;

namespace {

class PostOnce : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::runner_binary().empty()) {
            if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
            GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
        }
        fakes::Behaviour b;
        b.on_request = [this](const std::string& body) {
            if (body.find("<TYPE>Voucher</TYPE>") != std::string::npos) {
                ++looks_arrived;
                if (int ms = late_look_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
            if (body.find("Import Data") == std::string::npos) return;
            ++imports_arrived;
            if (pid_t p = kill_on_import.exchange(0); p > 0) ::kill(p, SIGKILL);
            if (int ms = late_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        sim.set_behaviour(b);
        server.start();
        server.sync();
        debtor = server.get("/api/masters")["debtors"][0];
    }
    void TearDown() override {
        late_ms = 0;
        if (server.pid() > 0) server.kill();
    }

    int in_tally(const std::string& narration) { return e2e::vouchers_holding(sim, narration); }
    void wait_imports(size_t count) {
        for (int i = 0; i < 300 && sim.imports().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string draft_entry(const std::string& narration, double amount, const std::string& reference = "",
                            const std::string& date = "2024-06-10") {
        return server.draft_receipt(debtor, narration, amount, "", reference, date)["draft"].value("id", std::string());
    }
    Json confirm_entry(const std::string& id) { return server.call("/api/entry/confirm", Json{{"id", id}}); }
    Json entry(const std::string& id) { return server.get("/api/entry?id=" + id)["draft"]; }
    // A sale checked by the posting pipeline on `date`: its row.
    Json check_sale(const std::string& narration, double amount, const std::string& ref, const std::string& date = "2024-06-10") {
        Json v = Json{{"voucher_type", "Sales"}, {"date", date}, {"party", debtor}, {"narration", narration},
                      {"lines", Json::array({Json{{"ledger", "Sales - GST 18%"}, {"amount", amount}},
                                             Json{{"ledger", "Output CGST"}, {"amount", 90}},
                                             Json{{"ledger", "Output SGST"}, {"amount", 90}}})}};
        if (!ref.empty()) v["ref_id"] = ref;
        Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
        EXPECT_EQ(r.value("rows", Json::array()).size(), 1u) << r;
        return r.value("rows", Json::array({Json::object()}))[0];
    }
    Json commit(const std::string& draft_id) {
        Json r = server.call("/api/post/commit", Json{{"draft_ids", Json::array({draft_id})}});
        return r.value("results", Json::array({Json::object()}))[0];
    }
    // Every request gets `canned` (or the status) as its answer from now on,
    // while an import still reaches the books: Tally took it.
    void answer_oddly(const fakes::Behaviour& normal, fakes::Mode mode, int status, const std::string& canned) {
        fakes::Behaviour b = normal;
        b.mode = mode;
        b.http_status = status;
        b.canned = canned;
        b.declare_length = false;
        b.on_request = [this](const std::string& body) {
            if (body.find("Import Data") == std::string::npos) return;
            sim.with_books([&](fakes::Books& books) {
                fakes::ImportRecord rec;
                fakes::apply_import(books, body, rec);
            });
        };
        sim.set_behaviour(b);
    }
    std::string file_text(const std::string& name) { return util::read_file(server.data_dir() / name).value_or(""); }
    // The line of the attempt notes' changes that keeps draft `id` as shown posted.
    static std::string answered_note(const std::string& id) { return "{\"answered\": \"" + id + "\"}"; }
    // The attempt notes as the previous version wrote them: without the bill
    // no. each attempt was sent for.
    void drop_noted_bills() {
        const fs::path notes = server.data_dir() / "entries_attempts.json",
                       changes = server.data_dir() / "entries_attempts.changes.jsonl";
        if (auto whole = util::read_file(notes)) {
            Json all = Json::parse(*whole);
            for (Json& n : all) n["find"].erase("bill_no");
            util::write_atomic(notes, all.dump(1));
        }
        std::string lines;
        std::istringstream in(util::read_file(changes).value_or(""));
        for (std::string line; std::getline(in, line);) {
            Json change = Json::parse(line);
            if (change.contains("note")) change["note"]["find"].erase("bill_no");
            lines += change.dump() + "\n";
        }
        util::write_atomic(changes, lines);
    }
    // Kills the program as soon as `seen` holds; true when it did.
    bool kill_when(const std::function<bool()>& seen) {
        for (int i = 0; i < 20000; ++i) {
            if (seen()) {
                ::kill(server.pid(), SIGKILL);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }

    zandrel::testing::TempDir t;
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 3, .vouchers = 80, .companies = 1, .first_year = 2024, .years = 1})};
    e2e::ServeChild server{t.path() / "run", sim.port(), 3};
    std::atomic<int> late_ms{0};
    std::atomic<pid_t> kill_on_import{0};
    std::atomic<int> imports_arrived{0};
    std::atomic<int> late_look_ms{0};  // how long Tally holds a read of vouchers
    std::atomic<int> looks_arrived{0};
    std::string debtor;
};

// The program is killed at one step of a post; after a restart the same
// payment drafted again is looked for in Tally first and shows as posted.
// Once told (by that look, or by the answer "Created in Tally" that went out
// before the kill), the user can still post it a second time on purpose.
TEST_F(PostOnce, AKillAtAnyStepOfAPostLeavesTheVoucherInTallyOnce) {
    struct Step {
        const char* what;
        // Arms the kill for draft `id`; returns what waits for it (run
        // beside the confirm).
        std::function<std::function<void()>(const std::string& id)> arm;
    };
    const Step steps[] = {
        {"note written",
         [&](const std::string& id) {
             return [this, id] {
                 kill_when([&] { return file_text("entries_attempts.changes.jsonl").find("\"draft\": \"" + id + "\"") != std::string::npos; });
             };
         }},
        {"request sent",
         [&](const std::string&) {
             kill_on_import = server.pid();
             return std::function<void()>([] {});
         }},
        {"answer read, note settled",
         [&](const std::string& id) {
             return [this, id] {
                 kill_when([&] { return file_text("entries_attempts.changes.jsonl").find("\"posted\": \"" + id + "\"") != std::string::npos; });
             };
         }},
        {"logged",
         [&](const std::string& id) {
             return [this, id] {
                 kill_when([&] { return file_text("entries_log.jsonl").find("\"draft\": \"" + id + "\"") != std::string::npos; });
             };
         }},
        {"reply written, and kept as told",
         [&](const std::string& id) {
             return [this, id] {
                 kill_when([&] { return file_text("entries_attempts.changes.jsonl").find(answered_note(id)) != std::string::npos; });
             };
         }},
    };
    double amount = 500;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::string narration = std::string("Killed at: ") + step.what;
        amount += 7;
        const size_t imports = sim.imports().size();
        const std::string first = draft_entry(narration, amount);
        std::thread killer(step.arm(first));
        confirm_entry(first);
        killer.join();
        kill_on_import = 0;
        server.kill();
        wait_imports(imports + 1);
        const bool took_first = sim.imports().size() == imports + 1;
        // Whether the answer went out before the kill, and was kept as told.
        const bool told = file_text("entries_attempts.changes.jsonl").find(answered_note(first)) != std::string::npos;
        server.start();

        Json again = server.draft_receipt(debtor, narration, amount, "")["draft"];
        if (told) {
            // The user read "Created in Tally": the same entry drafted again
            // says so, and posting it makes a second voucher on purpose.
            EXPECT_NE(again["warnings"].dump().find("posting this draft makes a second voucher"), std::string::npos) << again;
            EXPECT_EQ(confirm_entry(again.value("id", std::string()))["draft"]["result"]["created"], 1);
            EXPECT_EQ(in_tally(narration), 2);
            continue;
        }
        Json r = confirm_entry(again.value("id", std::string()));
        if (!took_first && r.value("error", "").find("Tally has not answered") != std::string::npos) {
            // A request the killed program sent may still reach Tally: not
            // found there, it is sent once it can no longer arrive.
            std::this_thread::sleep_for(std::chrono::seconds(entries::kMinSettleSeconds + 1));
            r = confirm_entry(again.value("id", std::string()));
        }
        EXPECT_EQ(r["draft"]["status"], "done") << r;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
        if (took_first) {
            // Tally took the first attempt: the new draft found it, and says
            // when and under which id it went.
            EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
            EXPECT_NE(r["draft"]["result"].value("posted", "").find("id "), std::string::npos) << r;
        }
    }

    // Told by the look that it is in Tally, the user posts a second one on
    // purpose.
    const std::string narration = "Killed at: answer read, note settled";
    const int before = in_tally(narration);
    Json third = server.draft_receipt(debtor, narration, 521, "")["draft"];  // its amount above
    EXPECT_NE(third["warnings"].dump().find("posting this draft makes a second voucher"), std::string::npos) << third;
    Json r = confirm_entry(third.value("id", std::string()));
    EXPECT_EQ(r["draft"]["result"]["created"], 1) << r;
    EXPECT_EQ(in_tally(narration), before + 1);
}

// The same through the posting pipeline without a ref_id.
TEST_F(PostOnce, APipelineVoucherWithoutReferenceKilledAfterTallyTookItIsSentOnce) {
    const std::string narration = "Pipeline killed after the answer";
    const std::string first = check_sale(narration, 3100, "")["draft_id"];
    std::thread killer([&] {
        kill_when([&] { return file_text("entries_attempts.changes.jsonl").find("\"posted\": \"" + first + "\"") != std::string::npos; });
    });
    commit(first);
    killer.join();
    server.kill();
    server.start();
    Json row = check_sale(narration, 3100, "");
    EXPECT_NE(row["warnings"].dump().find("Posted to Tally before"), std::string::npos) << row;
    Json r = commit(row["draft_id"]);
    EXPECT_EQ(r.value("message", "").rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again) - posted ", 0), 0u) << r;
    EXPECT_EQ(in_tally(narration), 1);
}

// Tally takes the import but what comes back is no import answer: through
// the entry page and the posting pipeline alike the outcome is not known
// yet, and the next confirm finds the voucher instead of sending it again.
TEST_F(PostOnce, AVoucherTallyTookWithAnOddAnswerIsNotSentAgain) {
    struct Case {
        const char* what;
        fakes::Mode mode;
        int status;
        const char* canned;
    };
    const Case cases[] = {
        {"empty 200 without a length", fakes::Mode::Canned, 200, ""},
        {"500", fakes::Mode::HttpError, 500, ""},
        {"502 with a page", fakes::Mode::HttpError, 502, ""},
        {"garbage text", fakes::Mode::Canned, 200, "Tally is busy, please try later"},
    };
    const fakes::Behaviour normal = sim.behaviour();
    auto odd = [&](const Case& c) { answer_oddly(normal, c.mode, c.status, c.canned); };
    double amount = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Odd answer ") + c.what;
        amount += 11;
        const std::string id = draft_entry(narration, amount);
        odd(c);
        Json r = confirm_entry(id);
        sim.set_behaviour(normal);
        EXPECT_EQ(r["draft"]["status"], "unknown") << r;
        ASSERT_EQ(in_tally(narration), 1);
        const size_t imports = sim.imports().size();
        r = confirm_entry(id);
        EXPECT_EQ(r["draft"]["status"], "done") << r;
        EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
        EXPECT_EQ(sim.imports().size(), imports) << "not sent again";
        EXPECT_EQ(in_tally(narration), 1);

        const std::string sale = std::string("Odd pipeline answer ") + c.what;
        const std::string draft = check_sale(sale, amount, "")["draft_id"];
        odd(c);
        r = commit(draft);
        sim.set_behaviour(normal);
        EXPECT_NE(r.dump().find("not known yet"), std::string::npos) << r;
        ASSERT_EQ(in_tally(sale), 1);
        r = commit(draft);
        EXPECT_EQ(r.value("message", "").rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again)", 0), 0u) << r;
        EXPECT_EQ(sim.imports().size(), imports) << "not sent again";
        EXPECT_EQ(in_tally(sale), 1);
    }
}

// Tally took the voucher and said so beside an exception or a line error:
// the voucher is posted, what Tally said is shown, and it is never sent
// again, from the entry page or the pipeline.
TEST_F(PostOnce, AVoucherTallyCreatedBesideAWarningIsPostedOnce) {
    struct Case {
        const char* what;
        const char* answer;
        const char* said;
    };
    const Case cases[] = {
        {"exception",
         "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED>"
         "<ALTERED>0</ALTERED><LASTVCHID>366</LASTVCHID><ERRORS>0</ERRORS><EXCEPTIONS>1</EXCEPTIONS></IMPORTRESULT></DATA>"
         "</BODY></ENVELOPE>",
         "Tally also reported: exceptions 1"},
        {"line error",
         "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA><LINEERROR>Voucher Number '24' "
         "already exists!</LINEERROR><IMPORTRESULT><CREATED>1</CREATED><ALTERED>0</ALTERED><LASTVCHID>366</LASTVCHID>"
         "<ERRORS>0</ERRORS><EXCEPTIONS>0</EXCEPTIONS></IMPORTRESULT></DATA></BODY></ENVELOPE>",
         "Tally also reported: Voucher Number '24' already exists!"},
    };
    const fakes::Behaviour normal = sim.behaviour();
    double amount = 1700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        amount += 3;
        const std::string narration = std::string("Created beside ") + c.what;
        const std::string id = draft_entry(narration, amount);
        answer_oddly(normal, fakes::Mode::Canned, 200, c.answer);
        Json r = confirm_entry(id);
        sim.set_behaviour(normal);
        EXPECT_EQ(r["draft"]["status"], "done") << r;
        EXPECT_EQ(r["draft"]["result"].value("warning", ""), c.said) << r;
        EXPECT_EQ(confirm_entry(id).value("error", ""), "This entry is already posted to Tally");
        // Drafted again, it says it is in Tally: posting it would be a second
        // voucher on purpose.
        Json again = server.draft_receipt(debtor, narration, amount, "")["draft"];
        EXPECT_NE(again["warnings"].dump().find("Already in Tally (posted "), std::string::npos) << again;
        EXPECT_NE(again["warnings"].dump().find("id 366) - posting this draft makes a second voucher"), std::string::npos) << again;
        EXPECT_EQ(in_tally(narration), 1) << "in Tally once";

        const std::string sale = std::string("Pipeline created beside ") + c.what;
        const std::string draft = check_sale(sale, amount, std::string("MIX-") + c.what)["draft_id"];
        answer_oddly(normal, fakes::Mode::Canned, 200, c.answer);
        r = commit(draft);
        sim.set_behaviour(normal);
        EXPECT_EQ(r.value("message", ""), std::string("\xe2\x9c\x93 Created in Tally (id 366) - \xe2\x9a\xa0 ") + c.said) << r;
        EXPECT_EQ(commit(draft).value("message", ""), "This ref_id is already posted");
        EXPECT_EQ(in_tally(sale), 1) << "in Tally once";
    }
}

// Tally took the voucher and its answer was lost; the look before sending
// again is answered with no collection. That says nothing of what Tally
// holds: the outcome stays not known, and nothing is sent.
TEST_F(PostOnce, ALookAnsweredWithoutACollectionLeavesTheOutcomeNotKnown) {
    struct Case {
        const char* what;
        const char* look_answer;
    };
    const Case cases[] = {
        {"unknown request", "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>"},
        {"status 0 and empty data",
         "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA></DATA></BODY></ENVELOPE>"},
    };
    const fakes::Behaviour normal = sim.behaviour();
    double amount = 1300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Look without a collection ") + c.what;
        amount += 7;
        const std::string id = draft_entry(narration, amount);
        answer_oddly(normal, fakes::Mode::Canned, 200, "");
        EXPECT_EQ(confirm_entry(id)["draft"]["status"], "unknown");
        answer_oddly(normal, fakes::Mode::Canned, 200, c.look_answer);
        Json r = confirm_entry(id);
        EXPECT_EQ(r["draft"]["status"], "unknown") << r;
        EXPECT_EQ(in_tally(narration), 1) << "not sent again";

        const std::string sale = std::string("Pipeline look without a collection ") + c.what;
        sim.set_behaviour(normal);
        const std::string draft = check_sale(sale, amount, std::string("LOOK-") + c.what)["draft_id"];
        answer_oddly(normal, fakes::Mode::Canned, 200, "");
        commit(draft);
        answer_oddly(normal, fakes::Mode::Canned, 200, c.look_answer);
        r = commit(draft);
        EXPECT_NE(r.dump().find("not known yet"), std::string::npos) << r;
        EXPECT_EQ(in_tally(sale), 1) << "not sent again";
        sim.set_behaviour(normal);
        r = commit(draft);
        EXPECT_EQ(r.value("message", "").rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again)", 0), 0u) << r;
        EXPECT_EQ(in_tally(sale), 1);
    }
}

// A voucher number or reference with blanks around it is kept trimmed by
// Tally; after a lost answer the same voucher drafted again is found there
// and not sent a second time, from the entry page and from the pipeline.
TEST_F(PostOnce, ANumberOrReferenceWithBlanksAroundIsFoundAgain) {
    struct Case {
        const char* what;
        const char* field;  // of the entry, or of the pipeline's voucher
        bool pipeline;
        const char* first;  // the value as typed each time: "#" stands for the number
        const char* again;
    };
    const Case cases[] = {
        {"entry number", "voucher_number", false, " BL # ", " BL # "},
        {"entry reference", "reference", false, " BL # ", " BL # "},
        {"pipeline reference", "reference", true, " BL # ", " BL # "},
        // The pipeline's own number is its key in the register: one key.
        {"pipeline number, a blank after it first", "number", true, "BL # ", "BL #"},
        {"pipeline number, a blank before it again", "number", true, "BL #", " BL #"},
    };
    const fakes::Behaviour normal = sim.behaviour();
    double amount = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Blanks around ") + c.what;
        const std::string number = std::to_string(int(amount));
        std::string value;
        amount += 5;
        auto draft = [&]() -> std::string {
            if (!c.pipeline) {
                Json body = Json{{"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", narration}, {c.field, value},
                                 {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                        Json{{"ledger", debtor}, {"side", "cr"}, {"amount", amount}}})}};
                return server.call("/api/entry/draft_voucher", body)["draft"].value("id", std::string());
            }
            Json v = Json{{"voucher_type", "Sales"}, {"date", "2024-06-10"}, {"party", debtor}, {"narration", narration},
                          {c.field, value},
                          {"lines", Json::array({Json{{"ledger", "Sales - GST 18%"}, {"amount", amount}},
                                                 Json{{"ledger", "Output CGST"}, {"amount", 90}},
                                                 Json{{"ledger", "Output SGST"}, {"amount", 90}}})}};
            Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
            return r.value("rows", Json::array({Json::object()}))[0].value("draft_id", std::string());
        };
        auto post = [&](const std::string& id) {
            return c.pipeline ? commit(id) : confirm_entry(id);
        };
        value = util::replace_all(c.first, "#", number);
        const std::string first = draft();
        answer_oddly(normal, fakes::Mode::Canned, 200, "");
        post(first);
        sim.set_behaviour(normal);
        ASSERT_EQ(in_tally(narration), 1);
        const size_t imports = sim.imports().size();
        value = util::replace_all(c.again, "#", number);
        Json r = post(draft());
        EXPECT_NE(r.dump().find("found"), std::string::npos) << r;
        EXPECT_EQ(sim.imports().size(), imports) << "not sent again";
        EXPECT_EQ(in_tally(narration), 1);
    }
}

// An item invoice with a line on the party's side besides the party (a
// purchase whose round-off goes down, as quick entry adds it; a sale with a
// discount) has debits above the party's amount. After a lost answer the
// same invoice entered again is found in Tally as it was sent, not named as
// one of another amount, and is not sent again.
TEST_F(PostOnce, AnItemInvoiceWithALineOnThePartysSideIsFoundAgain) {
    const std::string supplier = "Havells India Ltd", day = "2024-06-16";
    auto item = [](double rate) { return Json{{"item", "MCB 32A"}, {"qty", 3}, {"rate", rate}}; };
    auto line = [](const char* ledger, double amount) { return Json{{"ledger", ledger}, {"amount", amount}}; };
    struct Case {
        const char* what;
        const char* door;  // "pipeline" or "quick"
        bool sale;
    };
    const Case cases[] = {
        {"purchase rounded down", "pipeline", false},
        {"sale with a discount", "pipeline", true},
        {"quick entry purchase rounded down", "quick", false},
    };
    const fakes::Behaviour normal = sim.behaviour();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Item invoice, ") + c.what;
        const std::string reference = "HV-" + std::to_string(++n);
        const std::string party = c.sale ? debtor : supplier;
        const bool quick = std::string(c.door) == "quick";
        auto draft = [&]() -> std::string {
            if (quick) {
                // 3 x 100.10 with 9% + 9% comes to 354.36: the entry rounds it to 354.00.
                Json e = Json{{"type", "purchase"}, {"date", day}, {"narration", narration}, {"party", party},
                              {"ref_no", reference}, {"tax_mode", "local"},
                              {"items", Json::array({Json{{"item", "MCB 32A"}, {"qty", 3}, {"rate", 100.1}, {"gst", 18}}})}};
                Json r = server.call("/api/entry/quick", Json{{"entry", e}});
                EXPECT_EQ(r["ok"], true) << r;
                return r["draft"].value("id", std::string());
            }
            Json v = c.sale ? Json{{"voucher_type", "Sales"}, {"item_ledger", "Sales - GST 18%"},
                                   {"items", Json::array({item(200)})},
                                   {"others", Json::array({line("Output IGST", 108), line("Discount Allowed", -50)})}}
                            : Json{{"voucher_type", "Purchase"}, {"item_ledger", "Purchase - GST 18%"},
                                   {"items", Json::array({item(100.2)})},
                                   {"others", Json::array({line("Input IGST", 54.11), line("Round Off", -0.71)})}};
            v.update(Json{{"date", day}, {"party", party}, {"reference", reference}, {"narration", narration}});
            Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
            const Json row = r.value("rows", Json::array({Json::object()}))[0];
            EXPECT_EQ(row.value("status", ""), "ok") << r;
            return row.value("draft_id", std::string());
        };
        auto post = [&](const std::string& id) { return quick ? confirm_entry(id) : commit(id); };

        const std::string first = draft();
        answer_oddly(normal, fakes::Mode::Canned, 200, "");
        post(first);
        sim.set_behaviour(normal);
        ASSERT_EQ(in_tally(narration), 1);
        const size_t imports = sim.imports().size();
        Json r = post(draft());
        const std::string said = quick ? r["draft"]["result"].dump() : r.value("message", std::string());
        if (quick) {
            EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
        } else {
            EXPECT_EQ(said.rfind("\xe2\x9c\x93 Already in Tally", 0), 0u) << r;
        }
        EXPECT_EQ(said.find("amount"), std::string::npos) << "the voucher is as it was sent: " << r;
        EXPECT_EQ(sim.imports().size(), imports) << "not sent again";
        EXPECT_EQ(in_tally(narration), 1);
    }
}

// Two alike sales without a reference in one payload are two vouchers on
// purpose: the check says so, and both are sent and reported as created.
// The same payload checked again finds each in Tally, once each.
TEST_F(PostOnce, TwoAlikeVouchersOfOnePayloadAreTwoVouchers) {
    const std::string narration = "Twin cash sales";
    Json v = Json{{"voucher_type", "Sales"}, {"date", "2024-06-12"}, {"party", debtor}, {"narration", narration},
                  {"lines", Json::array({Json{{"ledger", "Sales - GST 18%"}, {"amount", 100}},
                                         Json{{"ledger", "Output CGST"}, {"amount", 9}},
                                         Json{{"ledger", "Output SGST"}, {"amount", 9}}})}};
    auto check_both = [&] {
        Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v, v})}}}});
        std::vector<std::string> ids;
        for (const Json& row : r.value("rows", Json::array())) ids.push_back(row.value("draft_id", std::string()));
        EXPECT_EQ(ids.size(), 2u) << r;
        return std::make_pair(ids, r);
    };
    auto [ids, checked] = check_both();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(checked["rows"][1]["warnings"].dump().find("Same as row 1 of this check: posting both makes two vouchers"),
              std::string::npos)
        << checked;
    Json r = server.call("/api/post/commit", Json{{"draft_ids", ids}});
    EXPECT_EQ(r["posted"], 2) << r;
    for (const Json& row : r["results"])
        EXPECT_EQ(row.value("message", "").rfind("\xe2\x9c\x93 Created in Tally", 0), 0u) << r;
    EXPECT_EQ(in_tally(narration), 2) << "each reported as created is in Tally";

    auto [again, _] = check_both();
    ASSERT_EQ(again.size(), 2u);
    r = server.call("/api/post/commit", Json{{"draft_ids", again}});
    std::set<std::string> found;  // each names the voucher's id in Tally
    for (const Json& row : r["results"]) {
        EXPECT_EQ(row.value("message", "").rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again)", 0), 0u) << r;
        found.insert(row.value("message", ""));
    }
    EXPECT_EQ(found.size(), 2u) << "each found once: " << r;
    EXPECT_EQ(in_tally(narration), 2) << "not sent again";
}

// Two drafts of one payment: the second is refused while the first is
// posted, shows the first one's outcome, and confirmed again is not sent.
// One with its date corrected shows it too, with the date Tally keeps, and
// so does one without the ref_id the pipeline's post carried, and one with a
// bill no. only one of the two has, which is named. One of another bill no.
// is shown the bill Tally holds instead, and is sent when confirmed again;
// so is one waiting on a post left to the user.
TEST_F(PostOnce, ADraftRefusedWhileItsTwinWasPostedShowsTheOutcomeAndIsNotSent) {
    struct Case {
        const char* what;
        int late_ms;  // Tally's answer: within the time-out, or after it
        const char* a_bill;  // the references of the two drafts
        const char* b_bill;
        const char* b_day;  // the second draft's date (the first's is 2024-06-10)
        bool a_by_pipeline;  // the first sent by the pipeline with a ref_id, else from the entry page
        const char* earlier_bill = "";  // a voucher of this bill no. sent before, its answer lost: the first is left to the user
    };
    double amount = 700;
    for (const Case& c : {Case{"answered in time", 1500, "", "", "2024-06-10", false},
                          Case{"answered late", 4500, "", "", "2024-06-10", false},
                          Case{"date corrected, answered in time", 1500, "", "", "2024-06-11", false},
                          Case{"date corrected with a bill no., answered in time", 1500, "TW/9", "TW/9", "2024-06-11", false},
                          Case{"date corrected, answered late", 4500, "", "", "2024-06-11", false},
                          Case{"the first by the pipeline with a ref_id, answered in time", 1500, "", "", "2024-06-10", true},
                          Case{"another bill no., answered in time", 1500, "TW/7", "TW/71", "2024-06-10", false},
                          Case{"another bill no. and date, answered in time", 1500, "TW/8", "TW/81", "2024-06-11", false},
                          Case{"a bill no. added, answered in time", 1500, "", "TW/5", "2024-06-10", false},
                          Case{"a bill no. removed, answered in time", 1500, "TW/4", "", "2024-06-10", false},
                          Case{"the first left to the user", 1500, "TW/31", "TW/31", "2024-06-10", false, "TW/3"}}) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Twins ") + c.what;
        amount += 3;
        std::string a;
        if (c.a_by_pipeline) {
            // The receipt the entry page drafts, as the pipeline takes it.
            Json v = Json{{"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", narration},
                          {"ref_id", "TW-" + std::to_string(amount)},
                          {"lines", Json::array({Json{{"ledger", "Cash"}, {"dr", amount}}, Json{{"ledger", debtor}, {"cr", amount}}})}};
            Json checked = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
            a = checked.value("rows", Json::array({Json::object()}))[0].value("draft_id", std::string());
            ASSERT_FALSE(a.empty()) << checked;
        } else {
            a = draft_entry(narration, amount, c.a_bill);
        }
        const std::string b = draft_entry(narration, amount, c.b_bill, c.b_day);
        const bool other_day = std::string(c.b_day) != "2024-06-10";
        if (*c.earlier_bill) {
            const fakes::Behaviour normal = sim.behaviour();
            answer_oddly(normal, fakes::Mode::Canned, 200, "");
            confirm_entry(draft_entry(narration, amount, c.earlier_bill));
            sim.set_behaviour(normal);
            ASSERT_EQ(in_tally(narration), 1);
            // The first is under way once it reads Tally's vouchers to look for that one.
            const int looked = looks_arrived.load();
            late_look_ms = 1500;
            std::thread poster([&] { confirm_entry(a); });
            for (int i = 0; i < 300 && looks_arrived.load() == looked; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Json refused = confirm_entry(b);
            poster.join();
            late_look_ms = 0;
            EXPECT_EQ(refused.value("error", ""),
                      "This same entry is being posted to Tally right now - this draft will show its outcome; do not press "
                      "Post again")
                << refused;
            for (const std::string& id : {a, b}) {
                const Json shown = entry(id), result = shown["result"].is_object() ? shown["result"] : Json::object();
                EXPECT_EQ(result.value("undecided", false), true) << "the refused draft shows the same outcome: " << shown;
                EXPECT_NE(result.value("line_errors", Json::array()).dump().find(std::string("with bill no. ") + c.earlier_bill +
                                                                      "; this entry's is " + c.b_bill),
                          std::string::npos)
                    << shown;
            }
            EXPECT_EQ(in_tally(narration), 1) << "nothing sent";
            Json again = confirm_entry(b);
            EXPECT_EQ(again["draft"]["result"]["created"], 1) << again;
            EXPECT_EQ(in_tally(narration), 2) << "two bills, two vouchers";
            continue;
        }
        const std::string a_bill = c.a_bill, b_bill = c.b_bill;
        const bool other_bill = !a_bill.empty() && !b_bill.empty() && a_bill != b_bill;
        const int arrived = imports_arrived.load();
        late_ms = c.late_ms;
        bool first_done = false;  // known to be in Tally
        std::thread poster([&] {
            if (c.a_by_pipeline) {
                first_done = commit(a).value("message", "").rfind("\xe2\x9c\x93 Created in Tally", 0) == 0;
            } else {
                first_done = confirm_entry(a)["draft"]["status"] == "done";
            }
        });
        // The first is under way once its import has reached Tally.
        for (int i = 0; i < 300 && imports_arrived.load() == arrived; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Json refused = confirm_entry(b);
        EXPECT_EQ(refused.value("error", ""),
                  "This same entry is being posted to Tally right now - this draft will show its outcome; do not press Post again")
            << refused;
        poster.join();
        late_ms = 0;
        // A late answer's import is taken only once Tally answers it.
        for (int i = 0; i < 600 && in_tally(narration) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (other_bill) {
            // Told what Tally holds, it is sent when posted again.
            ASSERT_TRUE(first_done);
            Json shown = entry(b);
            EXPECT_EQ(shown["status"], "draft") << shown;
            EXPECT_EQ(shown["result"]["undecided"], true) << shown;
            EXPECT_NE(shown["result"]["line_errors"].dump().find(std::string("with bill no. ") + c.a_bill +
                                                                  "; this entry's is " + c.b_bill),
                      std::string::npos)
                << shown;
            if (other_day) {
                EXPECT_NE(shown["result"]["line_errors"].dump().find("dated 10-06-2024"), std::string::npos) << shown;
            }
            EXPECT_EQ(in_tally(narration), 1);
            Json again = confirm_entry(b);
            EXPECT_EQ(again["draft"]["result"]["created"], 1) << again;
            EXPECT_EQ(in_tally(narration), 2) << "two bills, two vouchers";
            continue;
        }
        if (first_done) {
            const Json shown = entry(b);
            EXPECT_EQ(shown["status"], "done") << "the refused draft shows the outcome";
            const Json result = shown["result"].is_object() ? shown["result"] : Json::object();
            const std::string lone = a_bill.empty() == b_bill.empty() ? ""
                                     : a_bill.empty() ? "it has no bill no. there (this entry's is " + b_bill + ")"
                                                      : "its bill no. there is " + a_bill;
            EXPECT_EQ(result.value("differs", ""), other_day ? "it is dated 10-06-2024 there" : lone) << shown;
        }
        Json r = confirm_entry(b);
        EXPECT_TRUE(r.value("ok", false) ? r["draft"]["result"]["found"] == true
                                         : r.value("error", "") == "This entry is already posted to Tally")
            << r;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// A reference whose first attempt had no answer, sent again with its date
// corrected, is looked for on the first date and not sent.
TEST_F(PostOnce, AReferenceSentAgainWithACorrectedDateIsLookedForOnTheEarlierDate) {
    for (const std::string ref : {"H1-P5", "BILL-SUPPLIERSUP77"}) {
        SCOPED_TRACE(ref);
        const std::string narration = "Date corrected " + ref;
        const size_t imports = sim.imports().size();
        const std::string first = check_sale(narration, 4100, ref, "2024-06-05")["draft_id"];
        late_ms = 4500;
        Json r = commit(first);
        EXPECT_NE(r.dump().find("not known yet"), std::string::npos) << r;
        wait_imports(imports + 1);
        late_ms = 0;
        ASSERT_EQ(in_tally(narration), 1);

        Json row = check_sale(narration, 4100, ref, "2024-06-06");
        r = commit(row["draft_id"]);
        EXPECT_EQ(r["ok"], false) << r;
        EXPECT_EQ(r.value("message", "").rfind("Already in Tally dated 05-06-2024", 0), 0u) << r;
        EXPECT_NE(r.value("message", "").find("correct it in Tally"), std::string::npos) << r;
        EXPECT_EQ(sim.imports().size(), imports + 1);
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
        EXPECT_EQ(check_sale(narration, 4100, ref, "2024-06-06")["status"], "duplicate");
    }
}

// A restore of a backup taken before a reference was posted keeps it
// posted: the reference is not sent again after a restart.
TEST_F(PostOnce, ARestoreKeepsTheRegisterOfPostedReferences) {
    ASSERT_TRUE(commit(check_sale("Before the backup", 5100, "X1")["draft_id"]).value("ok", false));
    Json saved = server.call("/api/backup/now", Json::object(), 120000);
    ASSERT_EQ(saved["ok"], true) << saved;
    const std::string archive = saved["saved_to"][0];
    ASSERT_TRUE(commit(check_sale("After the backup", 5200, "X2")["draft_id"]).value("ok", false));
    ASSERT_EQ(in_tally("After the backup"), 1);

    Json restored = server.call("/api/backup/restore", Json{{"path", archive}}, 120000);
    ASSERT_EQ(restored["ok"], true) << restored;
    EXPECT_NE(restored["message"].get<std::string>().find("known to be in Tally"), std::string::npos) << restored;
    server.kill();
    server.start();

    Json row = check_sale("After the backup", 5200, "X2");
    EXPECT_EQ(row["status"], "duplicate") << row;
    if (row.contains("draft_id")) commit(row["draft_id"]);
    EXPECT_EQ(in_tally("After the backup"), 1) << "the voucher is in Tally once";
}

// One payment of rent sent twice, each time by one of the three doors: the
// pipeline with a reference of its own, the entry page, the pipeline without
// a reference (or known by its number alone). The first attempt's answer comes after the time-out (Tally
// took it); the second is found in Tally and not sent, whichever door came
// first.
TEST_F(PostOnce, TheSameVoucherWithAndWithoutItsOwnReferenceIsOneVoucher) {
    // A payment of rent: each case pays its own amount, so each is its own voucher.
    auto payment = [](const std::string& narration, int amount, const char* amount_key, const char* dr, const char* cr) {
        Json lines = Json::array();
        for (const auto& [ledger, side] : {std::pair{"Rent", dr}, std::pair{"Cash", cr}}) {
            Json l = Json{{"ledger", ledger}};
            if (amount_key[0] == '\0') {
                l[side] = amount;
            } else {
                l["side"] = side;
                l[amount_key] = amount;
            }
            lines.push_back(l);
        }
        return Json{{"voucher_type", "Payment"}, {"date", "2024-06-14"}, {"narration", narration}, {"lines", lines}};
    };
    // Each door sends the payment; true when it shows as found in Tally.
    using Door = std::function<bool(const std::string& narration, int amount)>;
    // `numbered`: sent with a voucher number of its own, which the pipeline
    // keys the voucher by when no ref_id comes with it.
    auto pipeline = [&](const std::string& ref, bool numbered = false) -> Door {
        return [&, ref, numbered](const std::string& narration, int amount) {
            Json v = payment(narration, amount, "", "dr", "cr");
            if (!ref.empty()) v["ref_id"] = ref + std::to_string(amount);
            if (numbered) v["number"] = "PG-" + std::to_string(amount);
            Json checked = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
            Json row = checked.value("rows", Json::array({Json::object()}))[0];
            EXPECT_EQ(row["status"], "ok") << checked;
            Json r = commit(row.value("draft_id", std::string()));
            return r.value("message", "").rfind("\xe2\x9c\x93 Already in Tally (found there; not sent again)", 0) == 0;
        };
    };
    const Door entry_page = [&](const std::string& narration, int amount) {
        Json drafted = server.call("/api/entry/draft_voucher", payment(narration, amount, "amount", "dr", "cr"));
        Json r = confirm_entry(drafted["draft"].value("id", std::string()));
        return r["draft"]["result"].value("found", false) == true;
    };
    const Door with_reference = pipeline("XR-"), without_reference = pipeline("");
    const Door by_number = pipeline("", true), by_number_with_reference = pipeline("XR-", true);
    struct Case {
        const char* what;
        const Door& first;
        const Door& second;
    };
    const Case cases[] = {{"pipeline with a reference, then the entry page", with_reference, entry_page},
                          {"entry page, then the pipeline with a reference", entry_page, with_reference},
                          {"pipeline with a reference, then without", with_reference, without_reference},
                          {"pipeline without a reference, then with", without_reference, with_reference},
                          {"pipeline by its number alone, then with a reference", by_number, by_number_with_reference},
                          {"pipeline with a reference and its number, then by the number alone", by_number_with_reference,
                           by_number}};
    int amount = 7100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Rent paid: ") + c.what;
        ++amount;
        const size_t imports = sim.imports().size();
        late_ms = 4500;
        EXPECT_FALSE(c.first(narration, amount));
        wait_imports(imports + 1);
        late_ms = 0;
        ASSERT_EQ(in_tally(narration), 1);

        EXPECT_TRUE(c.second(narration, amount)) << "found in Tally";
        EXPECT_EQ(sim.imports().size(), imports + 1) << "not sent again";
        EXPECT_EQ(in_tally(narration), 1);
    }
}

// A receipt answered "Created in Tally", then entered again on the entry
// page: the new draft tells the user the first is in Tally, and posting it
// makes the second voucher at once.
TEST_F(PostOnce, AVoucherAnsweredCreatedThenEnteredAgainIsASecondVoucherOnPurpose) {
    const std::string narration = "Entered twice on purpose";
    const std::string first = draft_entry(narration, 820);
    ASSERT_EQ(confirm_entry(first)["draft"]["result"]["created"], 1);

    Json again = server.draft_receipt(debtor, narration, 820, "")["draft"];
    EXPECT_NE(again["warnings"].dump().find("posting this draft makes a second voucher"), std::string::npos) << again;
    Json r = confirm_entry(again.value("id", std::string()));
    EXPECT_EQ(r["draft"]["result"]["created"], 1) << r;
    EXPECT_EQ(in_tally(narration), 2);
}

// The user read "Created in Tally" for a receipt, then the program was
// restarted (after a restore of a backup taken before that post, too): the
// receipt entered again on the entry page still tells the user the first is
// in Tally, and posting it makes the second voucher.
TEST_F(PostOnce, AVoucherAnsweredCreatedIsStillToldAfterARestartOrARestore) {
    struct Case {
        const char* what;
        bool restore;
        double amount;
    };
    const Case cases[] = {{"a restart", false, 831}, {"a restore of an older backup and a restart", true, 832}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Entered again after ") + c.what;
        std::string archive;
        if (c.restore) {
            Json saved = server.call("/api/backup/now", Json::object(), 120000);
            ASSERT_EQ(saved["ok"], true) << saved;
            archive = saved["saved_to"][0];
        }
        const std::string first = draft_entry(narration, c.amount);
        ASSERT_EQ(confirm_entry(first)["draft"]["result"]["created"], 1);
        // Kept as told once the answer went out, a moment after the user has it.
        for (int i = 0; i < 200 && file_text("entries_attempts.changes.jsonl").find(answered_note(first)) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.restore) {
            Json restored = server.call("/api/backup/restore", Json{{"path", archive}}, 120000);
            ASSERT_EQ(restored["ok"], true) << restored;
        }
        server.kill();
        server.start();

        Json again = server.draft_receipt(debtor, narration, c.amount, "")["draft"];
        EXPECT_NE(again["warnings"].dump().find("posting this draft makes a second voucher"), std::string::npos) << again;
        Json r = confirm_entry(again.value("id", std::string()));
        EXPECT_EQ(r["draft"]["result"]["created"], 1) << r;
        EXPECT_EQ(in_tally(narration), 2);
    }
}

// A second receipt of the same number (or reference) made on purpose, whose
// own import never reached Tally, is not taken for the first one when it is
// confirmed again: nothing is reported posted and nothing is sent while its
// import may still arrive.
TEST_F(PostOnce, ASecondVoucherOnPurposeIsNotTakenForTheFirstOfItsNumber) {
    for (const char* field : {"voucher_number", "reference"}) {
        SCOPED_TRACE(field);
        const std::string narration = std::string("Second on purpose by ") + field;
        const bool by_reference = std::string(field) == "reference";
        const std::string mark = by_reference ? "CHQ-650" : "RC-650";
        const int amount = by_reference ? 651 : 650;
        auto draft = [&] {
            Json body = Json{{"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", narration}, {field, mark},
                             {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                    Json{{"ledger", debtor}, {"side", "cr"}, {"amount", amount}}})}};
            Json r = server.call("/api/entry/draft_voucher", body);
            EXPECT_TRUE(r.value("ok", false)) << r;
            return r["draft"];
        };
        ASSERT_EQ(confirm_entry(draft().value("id", std::string()))["draft"]["result"]["created"], 1);
        Json second = draft();
        EXPECT_NE(second["warnings"].dump().find("posting this draft makes a second voucher"), std::string::npos) << second;
        fakes::Behaviour normal = sim.behaviour(), lost = normal;
        lost.import_mode = fakes::ImportMode::Hang;
        sim.set_behaviour(lost);
        Json r = confirm_entry(second.value("id", std::string()));
        sim.set_behaviour(normal);
        EXPECT_EQ(r["draft"]["result"]["unknown"], true) << r;

        const size_t imports = sim.imports().size();
        r = confirm_entry(draft().value("id", std::string()));
        EXPECT_NE(r.value("error", "").find("Tally has not answered for the earlier attempt"), std::string::npos) << r;
        EXPECT_EQ(sim.imports().size(), imports) << "nothing sent";
        EXPECT_EQ(in_tally(narration), 1);
    }
}

// A pipeline voucher known by its own number alone: numbers restart for
// each voucher type and financial year, so Receipt no. 1 after Payment
// no. 1, and Payment no. 1 of the next year, are vouchers of their own,
// while Payment no. 1 of the same year is the one posted. Checked with
// force, a posted number still shows what commit does with it.
TEST_F(PostOnce, AVoucherNumberIsItsReferenceWithinItsTypeAndYear) {
    auto check = [&](const char* type, const std::string& date, int amount, bool force) {
        const bool payment = std::string(type) == "Payment";
        Json v = Json{{"voucher_type", type}, {"date", date}, {"number", "1"}, {"narration", std::string("Number one ") + type + " " + date},
                      {"lines", Json::array({Json{{"ledger", payment ? "Rent" : "Cash"}, {"dr", amount}},
                                             Json{{"ledger", payment ? "Cash" : debtor}, {"cr", amount}}})}};
        Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}},
                                                     {"force", force}});
        return r.value("rows", Json::array({Json::object()}))[0];
    };
    Json first = check("Payment", "2024-06-15", 300, false);
    ASSERT_EQ(first["status"], "ok") << first;
    ASSERT_EQ(commit(first["draft_id"])["ok"], true);

    struct Case {
        const char* type;
        const char* date;
        const char* status;  // of the check; "ok" ones are posted
    };
    const Case cases[] = {{"Receipt", "2024-06-16", "ok"},
                          {"Payment", "2025-03-31", "duplicate"},  // the last day of the same year
                          {"Payment", "2025-04-01", "ok"},         // the first day of the next
                          {"Payment", "2024-06-20", "duplicate"}};
    int amount = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " no. 1 of " + c.date);
        Json row = check(c.type, c.date, ++amount, false);
        EXPECT_EQ(row["status"], c.status) << row;
        if (row["status"] == "ok") {
            Json r = commit(row["draft_id"]);
            EXPECT_EQ(r.value("message", "").rfind("\xe2\x9c\x93 Created in Tally", 0), 0u) << r;
        }
    }
    Json forced = check("Payment", "2024-06-21", 390, true);
    EXPECT_EQ(forced["status"], "duplicate") << "commit would refuse it: " << forced;
    EXPECT_EQ(in_tally("Number one Payment 2024-06-15"), 1);
    EXPECT_EQ(in_tally("Number one Receipt 2024-06-16"), 1);
    EXPECT_EQ(in_tally("Number one Payment 2025-04-01"), 1);
}

// A receipt whose number, date and party match a voucher of the books with
// another amount, and whose own import never reached Tally: confirmed again,
// the voucher found may be this one edited in Tally or another one, so it is
// neither shown as posted nor sent; confirmed once more, it is sent.
TEST_F(PostOnce, AVoucherOfTheSameNumberWithAnotherAmountIsLeftToTheUser) {
    const fakes::Voucher known = e2e::numbered_receipt(sim);
    ASSERT_FALSE(known.vno.empty()) << "the books hold a numbered receipt";
    const std::string narration = "Numbered like one in the books";
    const std::string id = server.draft_numbered_like(known, narration);
    ASSERT_FALSE(id.empty());
    fakes::Behaviour normal = sim.behaviour(), lost = normal;
    lost.import_mode = fakes::ImportMode::Hang;
    sim.set_behaviour(lost);
    ASSERT_EQ(confirm_entry(id)["draft"]["result"]["unknown"], true);
    sim.set_behaviour(normal);

    const size_t imports = sim.imports().size();
    // While the first attempt may still reach Tally, nothing is decided on
    // another voucher of its number.
    Json r = confirm_entry(id);
    EXPECT_NE(r.value("error", std::string()).find("Tally has not answered"), std::string::npos) << r;
    EXPECT_EQ(sim.imports().size(), imports);
    std::this_thread::sleep_for(std::chrono::seconds(entries::kMinSettleSeconds + 1));
    r = confirm_entry(id);
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["draft"]["status"], "draft") << r;
    EXPECT_EQ(r["draft"]["result"]["undecided"], true) << r;
    EXPECT_EQ(r["draft"]["result"]["tally_id"], known.master_id) << r;
    EXPECT_NE(r["draft"]["result"]["line_errors"].dump().find("nothing was sent"), std::string::npos) << r;
    EXPECT_EQ(sim.imports().size(), imports);

    r = confirm_entry(id);
    EXPECT_EQ(r["draft"]["result"]["created"], 1) << "told, the user posts it on purpose: " << r;
    EXPECT_EQ(in_tally(narration), 1);
}

// A supplier's second bill of the same day, items and amount, or a bill no.
// corrected after the first answer was lost, through each door that carries
// a bill no. (a reference, or the bill-wise name): the voucher Tally holds
// under the other bill no. is not taken for it. Nothing is sent and both
// bills are named; posted again on purpose, it is sent. Drafted again once
// it is in Tally, it is found there and not sent a third time. A bill no.
// added or removed after a lost answer is the voucher found, with the bill
// no. of the side that has one named. One whose date was corrected with its
// bill no. is told the date Tally keeps as well.
TEST_F(PostOnce, AnotherBillOfTheSameDetailsIsNotTakenForTheOneInTally) {
    const std::string supplier = "Havells India Ltd", day = "2024-06-17";
    struct Case {
        const char* what;
        const char* door;  // "entry", "pipeline" or "quick"
        const char* field;  // what carries the bill no.
        bool answered;      // the first bill's answer came, else it was lost
        const char* first;  // the bill no. of each draft, "#" standing for the case's number
        const char* second;
        const char* second_day;  // the second draft's date, "" for the first's
        bool old_note = false;   // the first bill's attempt noted as the previous version notes it
    };
    const Case cases[] = {
        {"entry reference, answer lost", "entry", "reference", false, "SB/#", "SB/#1", ""},
        {"entry receipt against a bill, answer lost", "entry", "bill_name", false, "SB/#", "SB/#1", ""},
        {"pipeline reference, answer lost", "pipeline", "reference", false, "SB/#", "SB/#1", ""},
        {"pipeline reference, created", "pipeline", "reference", true, "SB/#", "SB/#1", ""},
        {"pipeline bill name, answer lost", "pipeline", "bill.name", false, "SB/#", "SB/#1", ""},
        {"pipeline bill name, created", "pipeline", "bill.name", true, "SB/#", "SB/#1", ""},
        {"pipeline item purchase bill name, created", "pipeline", "items bill.name", true, "SB/#", "SB/#1", ""},
        {"quick entry purchase ref_no, answer lost", "quick", "ref_no", false, "SB/#", "SB/#1", ""},
        {"quick entry payment against a bill, answer lost", "quick", "bill_name", false, "SB/#", "SB/#1", ""},
        {"pipeline reference added, answer lost", "pipeline", "reference", false, "", "SB/#", ""},
        {"pipeline bill name removed, answer lost", "pipeline", "bill.name", false, "SB/#", "", ""},
        {"entry reference removed, answer lost", "entry", "reference", false, "SB/#", "", ""},
        {"pipeline reference and date corrected, answer lost", "pipeline", "reference", false, "SB/#", "SB/#1", "2024-06-18"},
        {"quick entry ref_no and date corrected, answer lost", "quick", "ref_no", false, "SB/#", "SB/#1", "2024-06-18"},
        {"quick entry payment against a bill, answer lost, noted by the previous version", "quick", "bill_name", false,
         "SB/#", "SB/#1", "", true},
        {"pipeline bill name, answer lost, noted by the previous version", "pipeline", "bill.name", false, "SB/#", "SB/#1", "",
         true},
    };
    const fakes::Behaviour normal = sim.behaviour();
    double amount = 2300;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Second bill, ") + c.what, door = c.door, field = c.field;
        ++n;
        const std::string bill = util::replace_all(c.first, "#", std::to_string(n)),
                          other = util::replace_all(c.second, "#", std::to_string(n));
        amount += 10;
        auto draft = [&](const std::string& bill_no, const std::string& day = "2024-06-17") -> std::string {
            if (door == "entry") {
                Json body = Json{{"voucher_type", "Receipt"}, {"date", day}, {"narration", narration},
                                 {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                        Json{{"ledger", debtor}, {"side", "cr"}, {"amount", amount}}})}};
                if (!bill_no.empty() && field == "reference") {
                    body["reference"] = bill_no;
                } else if (!bill_no.empty()) {
                    body.update(Json{{"bill_mode", "agst_ref"}, {"bill_name", bill_no}});
                }
                return server.call("/api/entry/draft_voucher", body)["draft"].value("id", std::string());
            }
            if (door == "quick") {
                Json e = field == "ref_no"
                             ? Json{{"type", "purchase"}, {"ref_no", bill_no}, {"tax_mode", "local"},
                                    {"items", Json::array({Json{{"item", "MCB 32A"}, {"qty", 3}, {"rate", amount / 100}, {"gst", 18}}})}}
                             : Json{{"type", "payment"}, {"amount", amount}, {"cash_bank", "Cash"}, {"bill_mode", "agst_ref"},
                                    {"bill_name", bill_no}};
                e.update(Json{{"date", day}, {"narration", narration}, {"party", supplier}});
                Json r = server.call("/api/entry/quick", Json{{"entry", e}});
                EXPECT_EQ(r["ok"], true) << r;
                return r["draft"].value("id", std::string());
            }
            Json v = field == "items bill.name"
                         ? Json{{"voucher_type", "Purchase"}, {"party", supplier}, {"item_ledger", "Purchase - GST 18%"},
                                {"items", Json::array({Json{{"item", "MCB 32A"}, {"qty", 3}, {"rate", amount / 100}}})},
                                {"others", Json::array({Json{{"ledger", "Input IGST"}, {"amount", 54}}})}}
                         : Json{{"voucher_type", "Sales"}, {"party", debtor},
                                {"lines", Json::array({Json{{"ledger", "Sales - GST 18%"}, {"amount", amount}},
                                                       Json{{"ledger", "Output CGST"}, {"amount", 90}},
                                                       Json{{"ledger", "Output SGST"}, {"amount", 90}}})}};
            v.update(Json{{"date", day}, {"narration", narration}});
            if (!bill_no.empty() && field == "reference") {
                v["reference"] = bill_no;
            } else if (!bill_no.empty()) {
                v["bill"] = Json{{"name", bill_no}};
            }
            Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
            return r.value("rows", Json::array({Json::object()}))[0].value("draft_id", std::string());
        };
        // What a post said: "created", "found" (with what differs) or the
        // words of anything else.
        auto post = [&](const std::string& id) -> std::string {
            if (door == "pipeline") {
                const Json r = commit(id);
                const std::string said = r.value("message", std::string());
                if (said.rfind("\xe2\x9c\x93 Created in Tally", 0) == 0) return "created";
                if (said.rfind("\xe2\x9c\x93 Already in Tally", 0) == 0) {
                    const auto but = said.find("\xe2\x9a\xa0 but ");
                    return but == std::string::npos ? "found" : "found: " + said.substr(but + 8);
                }
                return said.empty() ? r.dump() : said;
            }
            const Json r = confirm_entry(id), result = r.value("draft", Json::object()).value("result", Json::object());
            if (result.value("created", 0) == 1) return "created";
            if (result.value("found", false) == true)
                return result.contains("differs") ? "found: " + result.value("differs", std::string()) : "found";
            return r.dump();
        };

        const std::string first = draft(bill);
        ASSERT_FALSE(first.empty());
        if (!c.answered) answer_oddly(normal, fakes::Mode::Canned, 200, "");
        const std::string said_first = post(first);
        sim.set_behaviour(normal);
        ASSERT_EQ(in_tally(narration), 1) << said_first;
        if (c.old_note) {
            // Upgraded: the notes the previous version left do not say which
            // bill each attempt was sent for.
            server.kill();
            drop_noted_bills();
            server.start();
        }
        const size_t imports = sim.imports().size();

        const std::string second = *c.second_day ? draft(other, c.second_day) : draft(other);
        const std::string said = post(second);
        if (bill.empty() || other.empty()) {
            EXPECT_EQ(said, bill.empty() ? "found: it has no bill no. there (this entry's is " + other + ")"
                                         : "found: its bill no. there is " + bill);
            EXPECT_EQ(sim.imports().size(), imports) << "not sent again";
            EXPECT_EQ(in_tally(narration), 1);
            continue;
        }
        EXPECT_NE(said.find("Not posted, and nothing was sent"), std::string::npos) << said;
        EXPECT_NE(said.find("with bill no. " + bill + "; this entry's is " + other), std::string::npos) << said;
        if (*c.second_day) {
            EXPECT_NE(said.find("dated 17-06-2024"), std::string::npos) << "the date Tally keeps is named: " << said;
        }
        EXPECT_EQ(sim.imports().size(), imports) << "nothing sent";
        EXPECT_EQ(in_tally(narration), 1) << "a bill no. corrected after a lost answer stays one voucher until told";

        EXPECT_EQ(post(second), "created") << "told, the user posts it on purpose";
        EXPECT_EQ(in_tally(narration), 2);
        if (door == "pipeline") {
            // The same bill checked again is the one Tally now holds.
            EXPECT_EQ(post(*c.second_day ? draft(other, c.second_day) : draft(other)), "found");
            EXPECT_EQ(in_tally(narration), 2);
        }
    }
}

}  // namespace
