// An import that Tally takes only after the program gave up on it (a proxy
// or a busy Tally held it): a look that does not find it at once proves
// nothing, so the voucher is not sent again until the earlier request can no
// longer arrive. Each case runs `runner serve` (Tally time-out 2 seconds)
// against the Tally stand-in, which holds the first import and delivers it
// after the program's second try, and ends with one voucher in Tally.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "entries/post_once.hpp"
#include "support/restore.hpp"
#include "sync_e2e/serve_child.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

using namespace zandrel;

namespace {

constexpr const char* kNotAnswered = "Tally has not answered for the earlier attempt of this entry";
constexpr const char* kCheck = "\xe2\x9c\x93 ";  // "✓ "

class PostLate : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::runner_binary().empty()) {
            if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
            GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
        }
        server.start();
        server.sync();
        debtor = server.get("/api/masters")["debtors"][0];
    }
    void TearDown() override {
        sim.release_imports();
        if (server.pid() > 0) server.kill();
    }

    int in_tally(const std::string& narration) { return e2e::vouchers_holding(sim, narration); }
    void wait_in_tally(const std::string& narration, int count) {
        for (int i = 0; i < 300 && in_tally(narration) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A sale checked by the posting pipeline (dated `date`, or given no date
    // when it is ""; numbered `number` when one is given): its row.
    Json check_sale(const std::string& narration, const std::string& ref, const std::string& date,
                    const std::string& number = "") {
        Json v = Json{{"voucher_type", "Sales"}, {"party", debtor}, {"narration", narration},
                      {"lines", Json::array({Json{{"ledger", "Sales - GST 18%"}, {"amount", 1000}},
                                             Json{{"ledger", "Output CGST"}, {"amount", 90}},
                                             Json{{"ledger", "Output SGST"}, {"amount", 90}}})}};
        if (!date.empty()) v["date"] = date;
        if (!ref.empty()) v["ref_id"] = ref;
        if (!number.empty()) v["number"] = number;
        Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
        EXPECT_EQ(r.value("rows", Json::array()).size(), 1u) << r;
        return r.value("rows", Json::array({Json::object()}))[0];
    }
    struct Door {
        const char* what;
        // Posts the voucher once; returns its outcome's words.
        std::function<std::string(const std::string& narration)> post;
    };
    // The entry page (a receipt of `amount`) and the pipeline with the
    // reference `ref` and without one (sales dated `ref_date` and
    // `plain_date`): each posts the voucher once and says its outcome.
    std::vector<Door> three_doors(double amount, const std::string& ref, const std::string& ref_date,
                                  const std::string& plain_date) {
        return {
            {"entry page",
             [this, amount](const std::string& narration) {
                 Json r = server.draft_receipt(debtor, narration, amount, "");
                 Json done = confirm_entry(r.value("draft", Json::object()).value("id", std::string()));
                 if (done.contains("error")) return done.value("error", std::string());
                 const Json result = done.value("draft", Json::object()).value("result", Json::object());
                 return result.value("found", false) ? std::string("Already in Tally") : done.dump();
             }},
            {"pipeline with a ref_id",
             [this, ref, ref_date](const std::string& narration) {
                 return commit(check_sale(narration, ref, ref_date)["draft_id"]).value("message", std::string());
             }},
            {"pipeline without a ref_id",
             [this, plain_date](const std::string& narration) {
                 return commit(check_sale(narration, "", plain_date)["draft_id"]).value("message", std::string());
             }},
        };
    }
    // A sheet (comma-separated) of one sale numbered `number` on `date`,
    // checked: its row.
    Json check_sheet(const std::string& narration, const std::string& number, const std::string& date) {
        const std::string sheet =
            "Voucher Type,Date,Voucher No,Party,Narration,Amount,Sales Ledger,CGST Ledger,CGST,SGST Ledger,SGST\n"
            "Sales," + date + "," + number + ",\"" + debtor + "\",\"" + narration +
            "\",1000,Sales - GST 18%,Output CGST,90,Output SGST,90\n";
        Json body{{"data", util::base64_encode(sheet)}, {"filename", "june.csv"}};
        Json r = server.call("/api/post/excel", body);
        EXPECT_EQ(r.value("rows", Json::array()).size(), 1u) << r;
        return r.value("rows", Json::array({Json::object()}))[0];
    }
    Json commit(const std::string& draft_id) {
        Json r = server.call("/api/post/commit", Json{{"draft_ids", Json::array({draft_id})}});
        return r.value("results", Json::array({Json::object()}))[0];
    }
    Json confirm_entry(const std::string& id) { return server.call("/api/entry/confirm", Json{{"id", id}}); }

    zandrel::testing::TempDir t;
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 5, .vouchers = 60, .companies = 1, .first_year = 2024, .years = 1})};
    e2e::ServeChild server{t.path() / "run", sim.port(), 2};
    std::string debtor;
};

// The first attempt is held past the time-out; the same voucher confirmed
// again at once is not sent, and once Tally has taken the first it is found
// there. Through the entry page, and through the pipeline with a ref_id, with
// that ref_id and its date corrected, and without a ref_id.
TEST_F(PostLate, AVoucherHeldPastTheTimeOutIsNotSentAgainAtOnce) {
    struct Case {
        const char* what;
        // Posts the first attempt; returns what posts the voucher again and
        // tells whether that one ended as the voucher found in Tally.
        std::function<std::function<bool()>(const std::string& narration)> first;
    };
    const Case cases[] = {
        {"entry page",
         [&](const std::string& narration) -> std::function<bool()> {
             Json r = server.draft_receipt(debtor, narration, 612, "");
             const std::string id = r["draft"].value("id", std::string());
             EXPECT_EQ(confirm_entry(id)["draft"]["status"], "unknown");
             return [this, id] {
                 Json again = confirm_entry(id);
                 if (again.contains("error")) {
                     EXPECT_NE(again.value("error", "").find(kNotAnswered), std::string::npos) << again;
                     EXPECT_NE(again.value("error", "").find("Try again after"), std::string::npos) << again;
                 }
                 return again.value("draft", Json::object()).value("result", Json::object()).value("found", false);
             };
         }},
        {"pipeline with a ref_id",
         [&](const std::string& narration) -> std::function<bool()> {
             const std::string id = check_sale(narration, "LATE-1", "2024-06-05")["draft_id"];
             EXPECT_EQ(commit(id).value("unknown", false), true);
             return [this, id] {
                 Json again = commit(id);
                 return again.value("message", "").rfind(std::string(kCheck) + "Already in Tally (found there", 0) == 0;
             };
         }},
        {"pipeline with a ref_id and its date corrected",
         [&](const std::string& narration) -> std::function<bool()> {
             EXPECT_EQ(commit(check_sale(narration, "LATE-2", "2024-06-05")["draft_id"]).value("unknown", false), true);
             return [this, narration] {
                 Json again = commit(check_sale(narration, "LATE-2", "2024-06-06")["draft_id"]);
                 return again.value("message", "").rfind("Already in Tally dated 05-06-2024", 0) == 0;
             };
         }},
        {"pipeline without a ref_id",
         [&](const std::string& narration) -> std::function<bool()> {
             // Another day's sale: the same sale as one sent with a ref_id
             // above would be that voucher, found in Tally.
             const std::string id = check_sale(narration, "", "2024-06-07")["draft_id"];
             EXPECT_EQ(commit(id).value("unknown", false), true);
             return [this, id] {
                 Json again = commit(id);
                 return again.value("message", "").rfind(std::string(kCheck) + "Already in Tally (found there", 0) == 0;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Held import, ") + c.what;
        sim.hold_imports(1);
        auto again = c.first(narration);
        ASSERT_TRUE(sim.wait_held(1, 30));
        const size_t imports = sim.imports().size();

        EXPECT_FALSE(again()) << "Tally does not hold it yet";
        EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";
        sim.release_imports();
        wait_in_tally(narration, 1);
        ASSERT_EQ(in_tally(narration), 1);

        EXPECT_TRUE(again()) << "found in Tally once it took the first";
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// A spreadsheet row with a voucher number and no ref_id whose first attempt
// had no answer, imported again with its date corrected (inside one
// financial year, and across 31 March): not sent while the first may still
// arrive, then found on the first date and not sent.
TEST_F(PostLate, ASheetRowWithItsDateCorrectedIsLookedForOnTheEarlierDate) {
    struct Case {
        const char* what, *number, *first, *corrected, *found_words;
    };
    const Case cases[] = {{"inside one year", "SH-77", "2024-06-05", "2024-06-06", "Already in Tally dated 05-06-2024"},
                          {"across the year end", "SH-78", "2025-03-31", "2025-04-01", "Already in Tally dated 31-03-2025"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Sheet row, date corrected ") + c.what;
        sim.hold_imports(1);
        Json first = commit(check_sheet(narration, c.number, c.first)["draft_id"]);
        EXPECT_EQ(first.value("unknown", false), true) << first;
        ASSERT_TRUE(sim.wait_held(1, 30));
        const size_t imports = sim.imports().size();

        Json corrected = check_sheet(narration, c.number, c.corrected);
        ASSERT_EQ(corrected["status"], "ok") << corrected;
        Json r = commit(corrected["draft_id"]);
        EXPECT_NE(r.value("message", "").find(kNotAnswered), std::string::npos) << r;
        EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";

        sim.release_imports();
        wait_in_tally(narration, 1);
        ASSERT_EQ(in_tally(narration), 1);
        r = commit(check_sheet(narration, c.number, c.corrected)["draft_id"]);
        EXPECT_EQ(r.value("message", "").rfind(c.found_words, 0), 0u) << r;
        EXPECT_NE(r.value("message", "").find("correct it in Tally"), std::string::npos) << r;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";

        // Once told, both rows read as posted.
        EXPECT_EQ(check_sheet(narration, c.number, c.corrected)["status"], "duplicate");
        EXPECT_EQ(check_sheet(narration, c.number, c.first)["status"], "duplicate");
    }
}

// A voucher known by its number, whose first attempt had no answer, sent
// again with its date corrected: through the pipeline without a ref_id
// (across 31 March: its number's reference names another financial year),
// and through the entry page (inside one year, and across 31 March). Not
// sent while the first may still arrive, then found on the first date and
// not sent.
TEST_F(PostLate, ANumberedVoucherWithItsDateCorrectedIsLookedForOnTheEarlierDate) {
    struct Case {
        const char* what;
        bool entry_page;
        const char *number, *first, *corrected, *first_dmy;
    };
    const Case cases[] = {
        {"pipeline, across the year end", false, "PN-31", "2025-03-31", "2025-04-01", "31-03-2025"},
        {"entry page, inside one year", true, "EP-30", "2025-03-30", "2025-03-31", "30-03-2025"},
        {"entry page, across the year end", true, "EP-31", "2025-03-31", "2025-04-01", "31-03-2025"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Numbered, date corrected, ") + c.what;
        // Posts the voucher dated `date`; returns its outcome's words.
        const auto post = [&](const std::string& date) -> std::string {
            if (!c.entry_page)
                return commit(check_sale(narration, "", date, c.number)["draft_id"]).value("message", std::string());
            Json body{{"voucher_type", "Receipt"}, {"date", date}, {"narration", narration}, {"voucher_number", c.number},
                      {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", 731}},
                                             Json{{"ledger", debtor}, {"side", "cr"}, {"amount", 731}}})}};
            Json drafted = server.call("/api/entry/draft_voucher", body);
            EXPECT_TRUE(drafted.value("ok", false)) << drafted;
            Json done = confirm_entry(drafted["draft"].value("id", std::string()));
            if (done.contains("error")) return done.value("error", std::string());
            const Json result = done["draft"]["result"];
            return result.value("found", false) ? "Already in Tally - " + result.value("differs", std::string()) : result.dump();
        };
        sim.hold_imports(1);
        const std::string first = post(c.first);
        EXPECT_NE(first.find("not known yet"), std::string::npos) << first;
        ASSERT_TRUE(sim.wait_held(1, 30));
        const size_t imports = sim.imports().size();

        const std::string again = post(c.corrected);
        EXPECT_NE(again.find(kNotAnswered), std::string::npos) << again;
        EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";

        sim.release_imports();
        wait_in_tally(narration, 1);
        ASSERT_EQ(in_tally(narration), 1);
        const std::string found = post(c.corrected);
        EXPECT_NE(found.find("Already in Tally"), std::string::npos) << found;
        EXPECT_NE(found.find(std::string("dated ") + c.first_dmy), std::string::npos) << found;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// A voucher given no date, whose attempt just before midnight had no answer,
// delivered again just after it: it takes the new day's date, yet is not sent
// while the first may still arrive, and is then found on the day before. The
// program's clock is put near midnight with its time zone.
TEST_F(PostLate, AVoucherWithNoDateSentAgainAfterMidnightIsLookedForOnTheDayBefore) {
    constexpr std::int64_t kToMidnight = 30;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t ahead = (86400 - (now % 86400 + kToMidnight) % 86400) % 86400;
    char zone[40];
    std::snprintf(zone, sizeof zone, "XXX-%02d:%02d:%02d", static_cast<int>(ahead / 3600), static_cast<int>(ahead % 3600 / 60),
                  static_cast<int>(ahead % 60));
    zandrel::testing::ZoneFor near_midnight(zone);
    server.kill();
    server.start();
    const std::string narration = "No date, sent again after midnight";
    // The day the program gives a voucher sent now: "DD-MM-YYYY · ...".
    const auto day_of = [](const Json& row) { return row.value("message", std::string()).substr(0, 10); };

    sim.hold_imports(1);
    const Json first_row = check_sale(narration, "", "");
    const Json first = commit(first_row["draft_id"]);
    EXPECT_EQ(first.value("unknown", false), true) << first;
    ASSERT_TRUE(sim.wait_held(1, 30));
    const size_t imports = sim.imports().size();

    while (std::time(nullptr) <= now + kToMidnight + 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Json again_row = check_sale(narration, "", "");
    ASSERT_NE(day_of(again_row), day_of(first_row)) << "the first went out before midnight: " << first_row;
    const Json again = commit(again_row["draft_id"]);
    EXPECT_NE(again.value("message", "").find(kNotAnswered), std::string::npos) << again;
    EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";

    sim.release_imports();
    wait_in_tally(narration, 1);
    ASSERT_EQ(in_tally(narration), 1);
    const Json found = commit(check_sale(narration, "", "")["draft_id"]);
    EXPECT_NE(found.value("message", "").find("Already in Tally"), std::string::npos) << found;
    EXPECT_NE(found.value("message", "").find("dated " + day_of(first_row)), std::string::npos) << found;
    EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
}

// The PC's time zone corrected (UTC to India) and the program restarted while
// an attempt without an answer may still reach Tally: the same voucher sent
// again from each door is still not sent until the first can no longer
// arrive, and is found once Tally took it.
TEST_F(PostLate, AZoneChangedWithARestartDoesNotEndTheWait) {
    for (const Door& c : three_doors(613, "ZONE-1", "2024-06-08", "2024-06-09")) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Zone changed, ") + c.what;
        zandrel::testing::ZoneFor utc("UTC0");
        server.kill();
        server.start();
        sim.hold_imports(1);
        const std::string first = c.post(narration);
        EXPECT_NE(first.find("not known yet"), std::string::npos) << first;
        ASSERT_TRUE(sim.wait_held(1, 30));
        const size_t imports = sim.imports().size();

        zandrel::testing::ZoneFor india("IST-5:30");
        server.kill();
        server.start();
        const std::string again = c.post(narration);
        EXPECT_NE(again.find(kNotAnswered), std::string::npos) << again;
        EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";

        sim.release_imports();
        wait_in_tally(narration, 1);
        const std::string found = c.post(narration);
        EXPECT_NE(found.find("Already in Tally"), std::string::npos) << found;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// When the refusal of a post says it may be tried again ("Try again after
// 14:05:10" today, or with its date), on the local clock; none when it says
// no such time.
std::optional<std::chrono::system_clock::time_point> try_again_after(const std::string& words) {
    const std::string lead = "Try again after ";
    const auto at = words.find(lead);
    if (at == std::string::npos) return std::nullopt;
    std::tm tm = util::local_tm(std::chrono::system_clock::now());
    const char* text = words.c_str() + at + lead.size();
    int day = 0, month = 0, year = 0;
    if (std::sscanf(text, "%2d-%2d-%4d %2d:%2d:%2d", &day, &month, &year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) == 6) {
        tm.tm_mday = day;
        tm.tm_mon = month - 1;
        tm.tm_year = year - 1900;
    } else if (std::sscanf(text, "%2d:%2d:%2d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 3) {
        return std::nullopt;
    }
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Tally keeps the answer to the first attempt coming, a few blanks at a
// time, and the program is killed and started again while Tally holds the
// import: the same voucher sent again is not sent, and the time it names to
// try again is no earlier than the settling time after the first request
// was really closed, for a Tally can still take the import until then.
// Through the entry page and the pipeline, with and without a ref_id.
TEST_F(PostLate, AnAnswerThatKeepsTricklingDoesNotShortenTheWaitAcrossAKill) {
    for (const Door& c : three_doors(614, "TRICKLE-1", "2024-06-11", "2024-06-12")) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Answer trickling, ") + c.what;
        const size_t hung_up = sim.hang_ups().size();
        sim.hold_imports(1, true);
        std::thread first([&] { c.post(narration); });
        ASSERT_TRUE(sim.wait_held(1, 30));
        // Long past the time-out, the program is killed unless it hung up.
        sim.wait_hang_ups(hung_up + 1, 8);
        server.kill();
        first.join();
        server.start();
        ASSERT_TRUE(sim.wait_hang_ups(hung_up + 1, 30));
        const auto closed = sim.hang_ups()[hung_up];
        const size_t imports = sim.imports().size();

        const std::string again = c.post(narration);
        EXPECT_NE(again.find(kNotAnswered), std::string::npos) << again;
        EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";
        const auto after = try_again_after(again);
        ASSERT_TRUE(after.has_value()) << again;
        // The cut and its sight at Tally's end take a moment, and the
        // message gives the time in whole seconds: a second is allowed for
        // each.
        const double open_until = std::chrono::duration<double>(closed.time_since_epoch()).count();
        const double waits_until = std::chrono::duration<double>(after->time_since_epoch()).count();
        EXPECT_GE(waits_until + 2, open_until + entries::kMinSettleSeconds)
            << again << "\nbut the request was open until " << util::local_time_text("%H:%M:%S", closed);

        sim.release_imports();
        wait_in_tally(narration, 1);
        const std::string found = c.post(narration);
        EXPECT_NE(found.find("Already in Tally"), std::string::npos) << found;
        EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
    }
}

// A voucher numbered like one the books already hold, whose first attempt is
// held past the time-out: nothing is decided on the other voucher while the
// first may still arrive, and once Tally has taken it, the voucher of its own
// amount is found, not the other one of that number, and nothing is sent
// again.
TEST_F(PostLate, AHeldVoucherNumberedLikeOneInTheBooksIsFoundByItsOwnAmount) {
    const fakes::Voucher known = e2e::numbered_receipt(sim);
    ASSERT_FALSE(known.vno.empty()) << "the books hold a numbered receipt";
    const std::string narration = "Held, numbered like one in the books";
    const std::string id = server.draft_numbered_like(known, narration);
    ASSERT_FALSE(id.empty());

    sim.hold_imports(1);
    EXPECT_EQ(confirm_entry(id)["draft"]["result"]["unknown"], true);
    ASSERT_TRUE(sim.wait_held(1, 30));
    const size_t imports = sim.imports().size();
    Json r = confirm_entry(id);
    EXPECT_NE(r.value("error", std::string()).find(kNotAnswered), std::string::npos) << r;
    EXPECT_EQ(sim.imports().size(), imports) << "nothing was sent while the first may still arrive";

    sim.release_imports();
    wait_in_tally(narration, 1);
    ASSERT_EQ(in_tally(narration), 1);
    r = confirm_entry(id);
    EXPECT_EQ(r["draft"]["status"], "done") << r;
    EXPECT_EQ(r["draft"]["result"]["found"], true) << r;
    EXPECT_NE(r["draft"]["result"]["tally_id"], known.master_id) << r;
    EXPECT_EQ(in_tally(narration), 1) << "the voucher is in Tally once";
}


// The vouchers of the simulator's first company that numbered_receipt would
// pick, each of another number.
std::vector<fakes::Voucher> numbered_receipts(fakes::TallySimulator& sim) {
    std::vector<fakes::Voucher> out;
    sim.with_books([&](fakes::Books& books) {
        for (const auto& v : books.companies[0].vouchers)
            if (v.vtype == "Receipt" && v.posted() && !v.party.empty() && !v.vno.empty() &&
                std::none_of(out.begin(), out.end(), [&](const fakes::Voucher& o) { return o.vno == v.vno; }))
                out.push_back(v);
    });
    return out;
}

// A voucher numbered like another one in the books, left to the user, then
// posted by the user on purpose with Tally's answer lost: confirmed again,
// that deliberate attempt is looked for like any other. Found once Tally
// took it, waited for while it may still arrive, and never sent twice.
// Through the entry page and the pipeline, with Tally taking the deliberate
// attempt at once or only after it was confirmed again.
TEST_F(PostLate, AnAttemptMadeAfterTheUserWasToldOfAnotherVoucherIsLookedForLikeAnyOther) {
    struct Case {
        const char* what;
        bool entry_page;  // else the pipeline, with the number and no ref_id
        bool held;        // the deliberate attempt reaches Tally only later
    };
    const Case cases[] = {{"entry page, answer lost", true, false},
                          {"entry page, import held", true, true},
                          {"pipeline, answer lost", false, false},
                          {"pipeline, import held", false, true}};
    const std::vector<fakes::Voucher> known = numbered_receipts(sim);
    ASSERT_GE(known.size(), std::size(cases)) << "the books hold a numbered receipt for each case";
    struct Post {
        std::string narration, id;
        fakes::Voucher known;
    };
    std::vector<Post> posts;
    // Each case's result: {"unknown", "refused" (not answered yet),
    // "undecided", "found", "created"} and the whole answer.
    auto post = [&](const Case& c, const Post& p) -> std::pair<std::string, Json> {
        if (c.entry_page) {
            Json r = confirm_entry(p.id);
            const Json res = r.value("draft", Json::object()).value("result", Json::object());
            if (r.value("error", std::string()).find(kNotAnswered) != std::string::npos) return {"refused", r};
            if (res.value("undecided", false)) return {"undecided", r};
            if (res.value("unknown", false)) return {"unknown", r};
            if (res.value("found", false)) return {"found", r};
            return {res.value("created", 0) == 1 ? "created" : "other", r};
        }
        Json r = commit(p.id);
        const std::string m = r.value("message", std::string());
        if (m.find(kNotAnswered) != std::string::npos) return {"refused", r};
        if (r.value("unknown", false)) return {"unknown", r};
        if (m.find("Not posted, and nothing was sent") != std::string::npos) return {"undecided", r};
        if (m.rfind(std::string(kCheck) + "Already in Tally (found there", 0) == 0) return {"found", r};
        return {m.rfind(std::string(kCheck) + "Created in Tally", 0) == 0 ? "created" : "other", r};
    };
    fakes::Behaviour normal = sim.behaviour(), lost = normal;
    lost.import_mode = fakes::ImportMode::Hang;
    sim.set_behaviour(lost);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Post p{std::string("Told of another voucher, ") + c.what, "", known[i]};
        if (c.entry_page) {
            p.id = server.draft_numbered_like(p.known, p.narration);
        } else {
            Json v{{"voucher_type", "Receipt"}, {"date", p.known.date}, {"party", p.known.party}, {"narration", p.narration},
                   {"voucher_number", p.known.vno},
                   {"lines", Json::array({Json{{"ledger", "Cash"}, {"dr", 1.5}}, Json{{"ledger", p.known.party}, {"cr", 1.5}}})}};
            Json r = server.call("/api/post/check", Json{{"payload", Json{{"source", "Shop ERP"}, {"vouchers", Json::array({v})}}}});
            const Json row = r.value("rows", Json::array({Json::object()}))[0];
            EXPECT_EQ(row.value("status", std::string()), "ok") << r;
            p.id = row.value("draft_id", std::string());
        }
        ASSERT_FALSE(p.id.empty()) << c.what;
        // The first attempt never reaches Tally and has no answer.
        EXPECT_EQ(post(c, p).first, "unknown") << c.what;
        posts.push_back(p);
    }
    sim.set_behaviour(normal);
    std::this_thread::sleep_for(std::chrono::seconds(entries::kMinSettleSeconds + 1));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Post& p = posts[i];
        SCOPED_TRACE(c.what);
        // The user is told of the other voucher of that number.
        const size_t imports = sim.imports().size();
        auto [told, r] = post(c, p);
        EXPECT_EQ(told, "undecided") << r;
        EXPECT_EQ(sim.imports().size(), imports);

        // The user posts it on purpose; Tally takes it, the answer is lost.
        sim.hold_imports(1);
        auto [deliberate, d] = post(c, p);
        EXPECT_EQ(deliberate, "unknown") << d;
        ASSERT_TRUE(sim.wait_held(1, 30));
        if (!c.held) {
            sim.release_imports();
            wait_in_tally(p.narration, 1);
            ASSERT_EQ(in_tally(p.narration), 1);
        } else {
            const size_t sent = sim.imports().size();
            auto [again, a] = post(c, p);
            EXPECT_EQ(again, "refused") << "the deliberate attempt may still arrive: " << a;
            EXPECT_EQ(sim.imports().size(), sent) << "nothing was sent while it may still arrive";
            sim.release_imports();
            wait_in_tally(p.narration, 1);
        }
        auto [last, l] = post(c, p);
        EXPECT_EQ(last, "found") << l;
        EXPECT_EQ(in_tally(p.narration), 1) << "the voucher is in Tally once";
    }
}

}  // namespace
