/*
 * Runs the sync engine against a scripted Tally and checks which requests it sends, what it stores
 * and what status, log lines and errors come out. A test builds an Env, fills the fake's book,
 * lists and hooks, calls one engine step, then looks at the recorded reads, the company's stored
 * values and the log. Hooks, settings and stored verdicts last until they are changed, so later
 * steps of a test start from what earlier ones left. The stored fast-read verdict links many of
 * the tests: it decides whether index and voucher reads use the fast request, and reading,
 * verifying and speed testing can rewrite it.
 */
#include "sync/syncer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sync_env.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"

using namespace zandrel;
using namespace zandrel::testing;
using sync::Syncer;


// The percentage is the finished parts plus the fraction of the current one, divided by the number
// of parts: part index 1 of 3 at 0.5 gives (1 + 0.5) / 3 = 50. A count of 0 works like a single
// part, and a fraction above 1 stops at 100.
TEST(SyncStatusTest, ProgressAndTimeLeft) {
    Env e;
    // Env must exist before the clock is set: it saves the clock it finds when built and puts that
    // one back at its end, so the fixed time does not leak into other tests.
    set_clock(1000);
    auto& s = *e.syncer;
    struct Case {
        int i, n;
        double frac;
        int pct;
    } cases[] = {{1, 3, 0.5, 50}, {2, 3, 1, 100}, {0, 0, 0.4, 40}, {0, 1, 1.7, 100}};
    for (const auto& c : cases) {
        s.set_part(c.i, c.n);
        s.progress(c.frac);
        EXPECT_EQ(s.status().pct, c.pct) << c.i << "/" << c.n << " " << c.frac;
    }
    // started is 0 here: 1000 s have passed.
    s.set_part(0, 1);
    s.progress(0.25);
    // A quarter done in 1000 s means 4000 s in all, so 3000 s are left.
    EXPECT_EQ(s.status().eta, 3000);
    s.progress(0.04);
    // At 4 percent no time left is given, although the elapsed time would allow a sum.
    EXPECT_EQ(s.status().eta, std::nullopt);
    // No span set: the voucher phase runs from 0.1 over 0.87.
    s.vouchers_done(0, 0);
    // A total of 0 counts as a finished phase, without a division by zero: 0.1 + 0.87 = 0.97.
    EXPECT_EQ(s.status().pct, 97);
    s.vouchers_done(50, 100);
    // Half of the phase is 0.1 + 0.435 = 0.535, which shows as 53 and not 54.
    EXPECT_EQ(s.status().pct, 53);
    EXPECT_EQ(s.status().done, 50);
    EXPECT_EQ(s.status().total, 100);
}

// The step shown in the status moves from waiting for Tally to receiving to saving. Byte counts
// change it only once a step exists and when they come from the sync's thread, which here is the
// test's own.
TEST(SyncStatusTest, ReadStepsAndBytesOfTheSyncThreadOnly) {
    Env e;
    auto& s = *e.syncer;
    s.batch_phase("saving");  // no step: nothing happens
    EXPECT_FALSE(s.status().batch);
    // There is still no step to add these bytes to, so the call must pass quietly.
    s.on_bytes(5);
    s.batch("01-30 Apr 2024", 120, 1, 3.5);
    s.on_bytes(65536);
    EXPECT_EQ(s.status().batch->phase, "receiving");
    EXPECT_EQ(s.status().batch->bytes, 65536);
    // A negative count is a signal, not a size: it puts the step back to waiting for Tally and the
    // byte count to 0.
    s.on_bytes(-1);
    EXPECT_EQ(s.status().batch->phase, "tally");
    EXPECT_EQ(s.status().batch->bytes, 0);
    // Bytes reported from another thread belong to some other request, so they must not show up in
    // the sync's step. The join makes sure the call has ended before the check.
    std::thread([&] { s.on_bytes(999); }).join();
    EXPECT_EQ(s.status().batch->bytes, 0);
    s.batch_phase("saving");
    Json j = s.status().batch->to_json();
    // The first 70 characters end right after the phase, so the fields that follow it are not
    // compared here.
    EXPECT_EQ(util::dump(j).substr(0, 70), R"({"label": "01-30 Apr 2024", "entries": 120, "no": 1, "phase": "saving")");
    s.master_step(0.5, "Demo: reading voucher types");
    EXPECT_EQ(s.status().message, "Demo: reading voucher types");
    // The message keeps the company in front, while the step's label drops the "Demo: " prefix.
    EXPECT_EQ(s.status().batch->label, "reading voucher types");
}

// Follows whole runs from start to result with the per-company work scripted, so what is tested is
// the frame around it: joining the messages, turning exceptions into a failed result, the final
// status and the lock.
TEST(SyncAll, SuccessFailureTimeOutAndBusy) {
    Env e;
    e.tally->company_list = {{"Alpha", "", "2023-04-01", "", "", 0, 0}, {"Beta", "", "2023-04-01", "", "", 0, 0}};
    // Declared after the Env, so it is destroyed first and its references to the Env's settings,
    // log and fake Tally hold for its whole life.
    ScriptedSyncer s([&] { return e.cfg; }, [&](const std::string& l) { e.lines.push_back(l); }, e.tally);
    s.each = [](const tally::TallyCompanyRecord& c) { return sync::CompanySyncResult{c.name, c.name + ": 3 vouchers"}; };
    auto r = s.sync_all();
    EXPECT_TRUE(r.ok);
    // The messages of the companies are joined with "; " in the order Tally lists them.
    EXPECT_EQ(r.message, "Alpha: 3 vouchers; Beta: 3 vouchers");
    auto st = s.status();
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.pct, 100);
    EXPECT_GT(st.last_ok, 0);
    EXPECT_EQ(util::dump(r.to_json()).substr(0, 24), R"({"ok": true, "results": )");

    // A time-out answers the time-out text; the log keeps the error's own.
    s.each = [](const tally::TallyCompanyRecord&) -> sync::CompanySyncResult { throw tally::TallyTimeout(); };
    r = s.sync_all();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "Tally did not answer in 180 seconds. Check that no message or report is open on the Tally screen, then "
              "press Sync again (big data is read in smaller parts).");
    EXPECT_EQ(s.status().last_error, r.message);
    EXPECT_EQ(e.lines.back(), "[sync] ERROR: timed out");
    // A failed result carries just ok and message; the results list belongs to a successful run.
    EXPECT_EQ(util::dump(r.to_json()), R"({"ok": false, "message": ")" + r.message + "\"}");

    // No company open: the target selection's error, pct stays 0.
    e.tally->company_list.clear();
    r = s.sync_all();
    EXPECT_EQ(r.message, "No company is open in Tally. Please load a company first.");
    // The first run ended at 100, so a 0 here also shows that a new run starts its percentage
    // afresh.
    EXPECT_EQ(s.status().pct, 0);

    // A second run while one holds the lock is refused at once.
    double started = s.status().started;
    {
        std::unique_lock lk(s.lock);
        // The call comes from a second thread because this one holds the lock, and a thread trying
        // a mutex it already owns is let in or undefined, depending on the mutex type. The join
        // keeps the write to r ahead of the checks.
        std::thread([&] { r = s.sync_all(); }).join();
    }
    EXPECT_EQ(r.message, "Sync is already running");
    // The refused call leaves the start time alone; otherwise the elapsed time and time left of
    // the run in progress would be counted from the wrong moment.
    EXPECT_EQ(s.status().started, started);
}

// The choice starts from the loaded companies, takes out the removed ones, then applies the
// setting. An empty setting means all that remain in Tally's order; a filled one gives its own
// order but Tally's spelling, so "gamma", "ALPHA" becomes Gamma, Alpha.
TEST(SyncAll, TargetCompanies) {
    Env e;
    e.tally->company_list = {{"Alpha", "", "", "", "", 0, 0}, {"Beta", "", "", "", "", 0, 0}, {"Gamma", "", "", "", "", 0, 0}};
    e.syncer->removed_companies = [] { return std::vector<std::string>{"Beta"}; };
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& c : e.syncer->target_companies()) out.push_back(c.name);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Gamma"}));
    e.cfg.companies = {"gamma", "ALPHA"};
    EXPECT_EQ(names(), (std::vector<std::string>{"Gamma", "Alpha"}));
    // Naming a removed company gives the same error as naming one that is not loaded, and the list
    // of loaded companies in the text leaves it out.
    e.cfg.companies = {"Beta"};
    try {
        names();
        FAIL();
    } catch (const TallyError& err) {
        EXPECT_STREQ(err.what(), "Company 'Beta' is not loaded in Tally. Loaded: Alpha, Gamma");
    }
    e.syncer->removed_companies = [] { return std::vector<std::string>{"Alpha", "Beta", "Gamma"}; };
    EXPECT_THROW(names(), TallyError);
}

// A row expects either names or an error text. A new Env for each row keeps the loaded companies,
// the settings and the removed list from passing from one row to the next.
TEST(SyncAll, TargetCompanyCases) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        Names tally;     // loaded, in Tally's order
        Names removed;   // the list file's entries
        Names setting;   // configured companies
        Names expected;  // names of the result, or
        std::string error;
    };
    // Shared by two rows: once everything loaded is removed this text comes first, even when the
    // setting names one of those companies.
    const std::string all_removed =
        "Every company open in Tally is removed from Kivo AI (Settings > Companies > Add back).";
    const std::vector<Case> cases = {
        {"all, Tally's order", {"Alpha", "Beta"}, {}, {}, {"Alpha", "Beta"}, ""},
        {"name as Tally writes it", {"ABC Traders"}, {}, {"abc traders"}, {"ABC Traders"}, ""},
        {"setting's order", {"Alpha", "Beta", "Gamma"}, {}, {"Gamma", "Alpha"}, {"Gamma", "Alpha"}, ""},
        {"named twice, given twice", {"Alpha", "Beta"}, {}, {"beta", "Beta"}, {"Beta", "Beta"}, ""},
        {"removed by any case, padded name", {"Alpha", " beta "}, {"BETA"}, {}, {"Alpha"}, ""},
        {"Unicode lower case", {"ÉCLAIR", "Alpha"}, {"éclair"}, {}, {"Alpha"}, ""},
        {"removed and named: not loaded", {"Alpha", "Beta"}, {"Beta"}, {"Beta"}, {},
         "Company 'Beta' is not loaded in Tally. Loaded: Alpha"},
        {"first missing name stops the call", {"Alpha", "Beta"}, {}, {"Alpha", "Delta", "Zeta"}, {},
         "Company 'Delta' is not loaded in Tally. Loaded: Alpha, Beta"},
        {"only removed ones, setting empty", {"Alpha"}, {"alpha"}, {}, {}, all_removed},
        {"only removed ones, setting names one", {"Alpha"}, {"Alpha"}, {"Alpha"}, {}, all_removed},
        {"no company", {}, {"Alpha"}, {"Alpha"}, {}, "No company is open in Tally. Please load a company first."},
    };
    for (const auto& c : cases) {
        Env e;
        for (const auto& n : c.tally) e.tally->company_list.push_back({n, "", "", "", "", 0, 0});
        // Through the list file of the data folder, as the program runs.
        Json list = Json::array();
        for (const auto& n : c.removed) list.push_back(n);
        // Written before the first call and without replacing removed_companies, so the engine's
        // own way of reading the list is tested, including the comparison without regard to case.
        util::write_json_state(e.t.path() / "companies_removed.json", list);
        e.cfg.companies = c.setting;
        try {
            Names got;
            for (const auto& r : e.syncer->target_companies()) got.push_back(r.name);
            // Reached when nothing was thrown, so a row that expects an error fails here.
            EXPECT_TRUE(c.error.empty()) << c.what;
            EXPECT_EQ(got, c.expected) << c.what;
        } catch (const TallyError& err) {
            // A row that expects names has an empty error text, so an unexpected exception fails
            // here and shows its text.
            EXPECT_EQ(err.what(), c.error) << c.what;
        }
    }
}

// The removed list may change between calls, so target_companies asks for it again rather than
// keep an earlier answer. The start fields "a" and "b" merely mark which twin was chosen.
TEST(SyncAll, TargetCompaniesReadTheListOnEveryCallAndKeepTheLaterTwin) {
    Env e;
    e.tally->company_list = {{"Alpha", "a", "", "", "", 0, 0}, {"ALPHA", "b", "", "", "", 0, 0}};
    e.cfg.companies = {"alpha"};
    auto first = e.syncer->target_companies();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].starting_from, "b");  // the later of two lower-case twins

    int asked = 0;
    e.syncer->removed_companies = [&] {
        ++asked;
        return std::vector<std::string>{};
    };
    e.syncer->target_companies();
    e.syncer->target_companies();
    EXPECT_EQ(asked, 2);
    // With no company loaded the list is not consulted.
    e.tally->company_list.clear();
    EXPECT_THROW(e.syncer->target_companies(), TallyError);
    EXPECT_EQ(asked, 2);
}

// The index is asked for one April-to-March year at a time, so 2023-04-01 to 2024-06-30 becomes
// two requests. The label shows the calendar years in which a part starts and ends, hence
// "2024-2024" for April to June 2024.
TEST(VoucherIndex, OneFinancialYearAtATimeWithItsLabel) {
    Env e;
    e.tally->book = daily_book("2023-04-01", 460);  // to 2024-07-04
    store::Db con = store::connect("Demo");
    std::vector<std::string> labels;
    // The status is looked at from inside the request, which proves that the label is already set
    // while Tally is being asked.
    e.tally->before_read = [&](const FakeTally::Read& r) {
        auto b = e.syncer->status().batch;
        labels.push_back(r.kind + " " + r.a + ".." + r.b + " " + (b ? b->label : "-"));
    };
    auto rows = e.syncer->index(con, "Demo", "2023-04-01", "2024-06-30");
    EXPECT_EQ(labels, (std::vector<std::string>{"index 2023-04-01..2024-03-31 counting entries 2023-2024",
                                                "index 2024-04-01..2024-06-30 counting entries 2024-2024"}));
    // The first year has 366 days because of 29 February 2024, and April to June adds 91: 457
    // daily vouchers. Those after 30 June lie outside the period.
    ASSERT_EQ(rows.size(), 457u);
    EXPECT_EQ(rows.front().date, "2023-04-01");
    EXPECT_EQ(rows[365].date, "2024-03-31");  // the first year's rows come first
    EXPECT_EQ(rows.back().date, "2024-06-30");

    // A period that ends before it starts reads nothing and shows nothing new.
    labels.clear();
    // A copy taken before the call, so the check below compares the step with its earlier state.
    auto before = e.syncer->status().batch;
    EXPECT_TRUE(e.syncer->index(con, "Demo", "2024-05-01", "2024-04-30").empty());
    EXPECT_TRUE(labels.empty());
    EXPECT_EQ(e.syncer->status().batch->label, before->label);
}

// Answers are read while the next year is being asked, so a failed year is noticed only after a
// later request has gone out. Its second reading must still land in its own place in the result.
TEST(VoucherIndex, YearsReadWhileTheNextIsAskedKeepTheirOrderAndAnUnreadableFastYearIsAskedAgain) {
    Env e;
    // 1460 daily vouchers run from 1 April 2021 to 30 March 2025, so the whole book lies within
    // the period asked for and the row count must equal the book's size.
    e.tally->book = daily_book("2021-04-01", 4 * 365);  // four financial years
    store::Db con = store::connect("Demo");
    // Without a stored "ok" the years would be read with the normal index and the unreadable
    // answer would never be met.
    Syncer::set_fast(con, "ok", "note");
    e.tally->unreadable_fast = [](const std::string& a) { return a == "2022-04-01"; };
    auto rows = e.syncer->index(con, "Demo", "2021-04-01", "2025-03-31");
    ASSERT_EQ(rows.size(), e.tally->book.size());
    // Compared voucher by voucher: the right count alone would not show that the second year,
    // answered after the third was asked, went back between the first and the third.
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].guid, e.tally->book[i].guid) << i;
    // One request at a time, at most two answers waiting to be read: the
    // second year is asked again the normal way once the third was asked.
    std::vector<std::string> kinds;
    for (const auto& r : e.tally->reads) kinds.push_back(r.kind + " " + r.a.substr(0, 4));
    EXPECT_EQ(kinds, (std::vector<std::string>{"index_fast 2021", "index_fast 2022", "index_fast 2023", "index 2022",
                                               "index_fast 2024"}));
}

// The fast index needs both the setting "auto" and a stored "ok". A missing verdict means the
// normal index, not an attempt to verify, and the rows are the same either way.
TEST(VoucherIndex, FastIndexOnlyWhenAllowedAndVerified) {
    struct Case {
        const char* setting;
        const char* stored;  // "" = no verdict
        const char* kind;
    } cases[] = {{"auto", "ok", "index_fast"}, {"off", "ok", "index"}, {"auto", "off", "index"}, {"auto", "", "index"}};
    for (const auto& c : cases) {
        Env e;
        e.tally->book = daily_book("2024-04-01", 3);
        store::Db con = store::connect("Demo");
        if (*c.stored) Syncer::set_fast(con, c.stored, "note");
        e.cfg.fast_sync = c.setting;
        auto rows = e.syncer->index(con, "Demo", "2024-04-01", "2024-04-03");
        EXPECT_EQ(rows.size(), 3u);
        // Stops the test before front() is called on an empty list.
        ASSERT_FALSE(e.tally->reads.empty());
        EXPECT_EQ(e.tally->reads.front().kind, c.kind) << c.setting << " " << c.stored;
    }
}

// A period that times out is cut in two and the parts are read in date order, cut again where
// needed. The first part takes the odd day: 10 days become 5 and 5, and 5 days become 3 and 2. The
// parts run with 1800 seconds, which a further cut does not raise.
TEST(SplitReads, LongPeriodsAreHalvedWithALongerTimeOut) {
    Env e;
    e.tally->book = daily_book("2024-04-01", 10);
    // Tally answers only periods of at most three days in time.
    e.tally->before_read = [](const FakeTally::Read& r) {
        // The count includes both ends, so 01 to 03 is three days and is still answered.
        if (days(r.a, r.b) > 3) throw tally::TallyTimeout();
    };
    e.tally->timeout_s = 1000;
    auto vs = e.syncer->get("Demo", "2024-04-01", "2024-04-10");
    ASSERT_EQ(vs.size(), 10u);
    // Joining the parts in order keeps the vouchers in date order, with none lost or doubled at
    // the cuts.
    for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(vs[i].guid, "g" + std::to_string(i));
    EXPECT_EQ(e.tally->timeout_s, 1000);  // restored
    // The halves: 01..05 (timed out at 1800), then 01..03, 04..05, 06..10 and so on.
    std::vector<std::string> got;
    for (const auto& r : e.tally->reads) got.push_back(r.a.substr(8) + "-" + r.b.substr(8) + "@" + std::to_string(int(r.timeout)));
    EXPECT_EQ(got, (std::vector<std::string>{"01-10@1000", "01-05@1800", "01-03@1800", "04-05@1800", "06-10@1800",
                                             "06-08@1800", "09-10@1800"}));
    EXPECT_TRUE(e.logged("[sync] Demo: Tally took too long for 2024-04-01 .. 2024-04-10 - reading it in two parts"));
    EXPECT_TRUE(e.logged("[sync] Demo: Tally took too long for 2024-04-01 .. 2024-04-05 - reading it in two parts"));
}

// Splitting is the cure for a period too big to answer in time. It does not help with one day,
// which cannot be cut, or with a Tally that cannot be reached, where more requests would only
// repeat the failure.
TEST(SplitReads, OnlyALateAnswerSplits) {
    Env e;
    e.tally->book = daily_book("2024-04-01", 4);
    // A single day that times out fails with the time-out, no log, time-out unchanged.
    e.tally->before_read = [](const FakeTally::Read&) { throw tally::TallyTimeout(); };
    EXPECT_THROW(e.syncer->get("Demo", "2024-04-02", "2024-04-02"), tally::TallyTimeout);
    EXPECT_TRUE(e.lines.empty());
    // A refused connection (even one that timed out while connecting) fails at once.
    for (const char* text : {"Could not connect to Tally (http://localhost:9000). [Connection refused]",
                             "Could not connect to Tally (http://localhost:9000). [timed out]"}) {
        e.tally->reads.clear();
        e.tally->before_read = [text](const FakeTally::Read&) { throw TallyError(text); };
        EXPECT_THROW(e.syncer->get("Demo", "2024-04-01", "2024-04-04"), TallyError);
        EXPECT_EQ(e.tally->reads.size(), 1u);
        e.tally->reads.clear();
        EXPECT_THROW(e.syncer->get_index("Demo", "2024-04-01", "2024-04-04", true), TallyError);
        // One read, so an unreachable Tally does not make the fast index fall back to the normal
        // one either.
        EXPECT_EQ(e.tally->reads.size(), 1u);
    }
    // A failure in the second half fails the whole read and restores the time-out.
    e.tally->timeout_s = 180;
    // The four days time out, 01 to 02 is answered, and 03 to 04 fails with an error that is no
    // time-out. The half already read is not returned as if it were the whole.
    e.tally->before_read = [](const FakeTally::Read& r) {
        if (days(r.a, r.b) > 2) throw tally::TallyTimeout();
        if (r.a == "2024-04-03") throw TallyError("Tally error: bad");
    };
    EXPECT_THROW(e.syncer->get("Demo", "2024-04-01", "2024-04-04", std::nullopt, true), TallyError);
    EXPECT_EQ(e.tally->timeout_s, 180);
    // The parts keep the kind of the request that was split: a fast read is continued with fast
    // reads.
    EXPECT_EQ(e.tally->reads[1].kind, "fast");
    EXPECT_EQ(e.syncer->status().message, "Demo: vouchers 2024-04-01 .. 2024-04-04 (big period - in parts)");
}

// A refused fast index is replaced by one normal request for the same period. That replacement
// passes its own time-out on, while an index asked for the normal way is cut in two.
TEST(SplitReads, IndexFallsBackFromTheFastReportAndSplitsQuietly) {
    Env e;
    e.tally->book = daily_book("2024-04-01", 6);
    e.tally->before_read = [](const FakeTally::Read& r) {
        if (r.kind == "index_fast") throw TallyError("Tally error: Could not find Report 'KivoIdx'");
        if (days(r.a, r.b) > 3) throw tally::TallyTimeout();
    };
    auto idx = e.syncer->get_index("Demo", "2024-04-01", "2024-04-03", true);
    EXPECT_EQ(idx.size(), 3u);
    EXPECT_EQ(e.tally->reads.back().kind, "index");
    // The fallback's own time-out passes without a split.
    EXPECT_THROW(e.syncer->get_index("Demo", "2024-04-01", "2024-04-06", true), tally::TallyTimeout);
    // The normal index splits, without a log line or a time-out change.
    idx = e.syncer->get_index("Demo", "2024-04-01", "2024-04-06", false);
    // Six days time out, the two parts of three days are answered, and their rows are joined.
    EXPECT_EQ(idx.size(), 6u);
    // Covers the whole test: neither the replaced fast index nor the split has written a log line.
    EXPECT_TRUE(e.lines.empty());
    EXPECT_EQ(e.tally->timeout_s, 180);
}

// A verdict is stored as state, number and note with colons between. The note begins after the
// second colon and may hold colons itself, as in "voucher 7: differs: here". An unknown state, a
// missing note or a number of 0 reads as no verdict, so the fast read has to be verified again.
TEST(FastRead, StoredVerdicts) {
    Env e;
    store::Db con = store::connect("Demo");
    struct Case {
        const char* stored;
        const char* state;
        const char* note;
    } cases[] = {{"ok:1:same data as the normal read (5 vouchers)", "ok", "same data as the normal read (5 vouchers)"},
                 {"off:1:voucher 7: differs: here", "off", "voucher 7: differs: here"},
                 {"ok:0:old version", "", ""},
                 {"ok:1", "", ""},
                 {"maybe:1:x", "", ""},
                 {"", "", ""}};
    for (const auto& c : cases) {
        store::set_meta(con, "fast_sync", c.stored);
        auto [state, note] = Syncer::fast_state(con);
        EXPECT_EQ(state, c.state) << c.stored;
        EXPECT_EQ(note, c.note) << c.stored;
    }
    Syncer::set_fast(con, "off", std::string(500, 'n'));
    // The note is cut to 300 characters when stored.
    EXPECT_EQ(Syncer::fast_state(con).second.size(), 300u);
    EXPECT_EQ(store::get_meta(con, "fast_sync_on")->size(), 16u);
}

// try_fast reads the period the fast way, compares it with the normal rows it is given and stores
// the verdict. It returns an empty text when they agree and otherwise the difference, which also
// becomes the stored note.
TEST(FastRead, VerificationVerdicts) {
    Env e;
    e.tally->book = daily_book("2024-04-01", 3);
    store::Db con = store::connect("Demo");
    auto normal = e.tally->period("2024-04-01", "2024-04-03", std::nullopt);
    EXPECT_EQ(e.syncer->try_fast(con, "Demo", "2024-04-01", "2024-04-03", std::nullopt, normal), "");
    EXPECT_EQ(store::get_meta(con, "fast_sync"), "ok:1:same data as the normal read (3 vouchers)");

    // The fast answer loses its last voucher while the normal rows keep three, so the comparison
    // has to find a difference.
    e.tally->fast_edit = [](std::vector<tally::VoucherRecord>& v) { v.pop_back(); };
    std::string diff = e.syncer->try_fast(con, "Demo", "2024-04-01", "2024-04-03", std::nullopt, normal);
    EXPECT_FALSE(diff.empty());
    EXPECT_EQ(Syncer::fast_state(con), std::make_pair(std::string("off"), diff));

    e.tally->fast_edit = nullptr;
    std::string long_text = "Tally error: " + std::string(400, 'x');
    e.tally->before_read = [&](const FakeTally::Read&) { throw TallyError(long_text); };
    diff = e.syncer->try_fast(con, "Demo", "2024-04-01", "2024-04-03", std::nullopt, normal);
    // The caller gets the full text of 420 characters, while the stored note is cut to 300.
    EXPECT_EQ(diff, "error: " + long_text);
    EXPECT_EQ(Syncer::fast_state(con).second.size(), 300u);

    // Tally gone: the error passes and the verdict stays.
    store::set_meta(con, "fast_sync", "ok:1:kept");
    // An unreachable Tally says nothing about whether the fast read gives the right data, so the
    // earlier verdict must survive.
    e.tally->before_read = [](const FakeTally::Read&) { throw TallyError("Could not connect to Tally (x). [refused]"); };
    EXPECT_THROW(e.syncer->try_fast(con, "Demo", "2024-04-01", "2024-04-03", std::nullopt, normal), TallyError);
    EXPECT_EQ(store::get_meta(con, "fast_sync"), "ok:1:kept");
}

// Without a verdict the period is read week by week the normal way until a week has vouchers,
// since two empty answers would agree and prove nothing. That week is read again fast for the
// comparison, and the rest of the period then goes fast.
TEST(FastRead, ReadWithoutAVerdictVerifiesOnTheFirstWeekWithVouchers) {
    Env e;
    e.tally->book = daily_book("2024-04-10", 5);  // nothing in the first week
    store::Db con = store::connect("Demo");
    auto vs = e.syncer->read_vouchers(con, "Demo", "2024-04-01", "2024-04-30");
    // The five vouchers lie in the week that was read both ways, so a count of 5 shows that its
    // rows are taken once.
    EXPECT_EQ(vs.size(), 5u);
    EXPECT_EQ(Syncer::fast_state(con).first, "ok");
    EXPECT_TRUE(e.logged("[sync] Demo: fast read ON - same data"));
    std::vector<std::string> kinds;
    for (const auto& r : e.tally->reads) kinds.push_back(r.kind + " " + r.a.substr(8) + "-" + r.b.substr(8));
    EXPECT_EQ(kinds, (std::vector<std::string>{"normal 01-07", "normal 08-14", "fast 08-14", "fast 15-30"}));

    // A failing fast read turns the verdict off and reads normally.
    e.tally->reads.clear();
    // The verdict is "ok" from the step before, so this read starts fast at once and meets the
    // error.
    e.tally->before_read = [](const FakeTally::Read& r) {
        if (r.kind == "fast") throw TallyError("fast read: bad row");
    };
    vs = e.syncer->read_vouchers(con, "Demo", "2024-04-01", "2024-04-30");
    EXPECT_EQ(vs.size(), 5u);
    EXPECT_EQ(Syncer::fast_state(con), std::make_pair(std::string("off"), std::string("error: fast read: bad row")));
    EXPECT_TRUE(e.logged("[sync] Demo: fast read failed - normal read from now on (fast read: bad row)"));

    // "off" in the settings: never fast, never verified.
    e.cfg.fast_sync = "off";
    // Clears the "off" left by the failure above; otherwise that verdict, and not the setting,
    // could be the reason for the normal read.
    store::set_meta(con, "fast_sync", "");
    e.tally->reads.clear();
    e.syncer->read_vouchers(con, "Demo", "2024-04-01", "2024-04-30");
    // One request for the whole period: the weekly steps belong to verifying and are not used
    // here.
    ASSERT_EQ(e.tally->reads.size(), 1u);
    EXPECT_EQ(e.tally->reads[0].kind, "normal");
}

// The settings view is built from the data folder. A file counts as a company's copy when it is a
// database with a stored company name, so a foreign database and a file with another ending are
// passed over without an error.
TEST(FastRead, SettingsViewListsCompanyCopiesOnly) {
    Env e;
    {
        store::Db a = store::connect("Alpha");
        store::set_meta(a, "company", "Alpha");
        Syncer::set_fast(a, "ok", "same data as the normal read (5 vouchers)");
        store::commit(a);
        store::Db b = store::connect("beta");
        store::set_meta(b, "company", "beta");
        store::set_meta(b, "fast_sync", "ok:0:old");
        // Committed, and closed at the end of the block, so the view finds finished files when it
        // opens them itself.
        store::commit(b);
        store::Db other(e.t / "other.db");
        other.exec("CREATE TABLE x (y)");
        util::write_atomic(e.t / "Alpha.db.full", "x");
    }
    auto info = e.syncer->fast_info();
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].company, "Alpha");
    EXPECT_EQ(info[0].state, "ok");
    EXPECT_EQ(info[1].company, "beta");
    // The stored "ok:0" counts as no verdict, so the company is listed but with an empty state.
    EXPECT_EQ(info[1].state, "");
    EXPECT_EQ(info[1].on, "");
    EXPECT_EQ(e.syncer->synced_companies(), (std::vector<std::string>{"Alpha", "beta"}));
}

// The speed test reads the last seven days up to the newest voucher both ways, 04 to 10 June here,
// which makes 7 daily vouchers. It compares the answers and stores the verdict for later syncs.
TEST(SpeedTest, TimesBothReadsAndStoresTheVerdict) {
    Env e;
    e.tally->company_list = {{"Demo", "", "", "", "", 0, 0}};
    e.tally->book = daily_book("2025-06-01", 10);
    {
        store::Db con = store::connect("Demo");
        store::store_vouchers(con, e.tally->period("2025-06-01", "2025-06-10", std::nullopt));
        store::commit(con);
    }
    auto r = e.syncer->speed_test();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.month, "04-06 to 10-06-2025");
    EXPECT_EQ(r.vouchers, 7);
    EXPECT_TRUE(r.same);
    EXPECT_TRUE(r.used);
    EXPECT_TRUE(r.normal_lakh_min.has_value());
    {
        store::Db con = store::connect("Demo", true);
        // Read through a new connection, which shows that the verdict was committed and not just
        // set.
        EXPECT_EQ(Syncer::fast_state(con).first, "ok");
    }
    // With the setting off the test still measures and compares, but reports the fast read as not
    // used.
    e.cfg.fast_sync = "off";
    e.tally->before_read = [](const FakeTally::Read& r) {
        if (r.kind == "fast") throw TallyError("Tally error: no report");
    };
    r = e.syncer->speed_test();
    // A failing fast read is a finding and not a failed test: ok stays true, the error goes into
    // diff and there is no fast time.
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.same);
    EXPECT_EQ(r.diff, "error: Tally error: no report");
    EXPECT_FALSE(r.fast_s);
    EXPECT_FALSE(r.used);
    EXPECT_EQ(r.mode, "off");
    e.tally->before_read = [](const FakeTally::Read&) { throw tally::TallyTimeout(); };
    r = e.syncer->speed_test();
    // When the normal read gets no answer either, there is nothing to compare with and the test
    // itself fails.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Tally did not answer in 180 seconds - check that nothing is open on the Tally screen and try again.");
    std::unique_lock lk(e.syncer->lock);
    // The speed test takes the same lock as a sync, so the two do not use Tally at the same time.
    // A second thread makes the call because this one holds the lock.
    std::thread([&] { r = e.syncer->speed_test(); }).join();
    EXPECT_EQ(r.message, "A sync is running - try again when it ends.");
}

// First the master data, where a refusal by Tally is tolerated but a lost answer is not; then the
// check that decides whether closing balances may be computed here or must come from Tally. The
// steps build on one another through the same store.
TEST(MastersAndClosings, PartyAndCostCentreFailuresAndTheClosingsCheck) {
    Env e;
    auto& t = *e.tally;
    t.group_list = {{"Sundry Debtors", "", false, false, true}, {"Sales Accounts", "", true, true, false}};
    // Opening and closing are both 100 and there are no vouchers, so the engine's own sum for a
    // ledger is 100 as well. The closings check below relies on this.
    for (int i = 0; i < 10; ++i) {
        tally::LedgerRecord l;
        l.name = "L" + std::to_string(i);
        l.parent = i ? "Sundry Debtors" : "Sales Accounts";
        l.opening = 100;
        l.closing = 100;
        t.ledger_list.push_back(l);
    }
    t.parties = {{"L1", {"Mail", {"a", "b"}, "MH", "India", "400001", "27AAA", "Regular"}}};
    t.info = tally::CompanyInfoRecord{"Maharashtra", "India", ""};
    t.categories = {{"Dept"}};
    t.centres = {{"North", "", "Dept"}};
    store::Db con = store::connect("Demo");
    store::set_meta(con, "company_gstin", "KEEP");
    e.syncer->sync_masters(con, "Demo", "2025-03-31");
    EXPECT_EQ(store::get_meta(con, "company_state"), "Maharashtra");
    // Tally's company record has an empty last field, and an empty answer must not overwrite the
    // stored number.
    EXPECT_EQ(store::get_meta(con, "company_gstin"), "KEEP");
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT address FROM party_details")), "a\nb");

    // Party details and cost centres refused by Tally (a release without
    // them): logged, old rows kept, the rest written.
    t.before_party_details = [] { throw TallyError("Tally error: no parties"); };
    t.before_cost_centres = [] { throw TallyError("Tally error: no cost centres"); };
    // Emptied so that a refusal taken for an empty answer would show up as 0 stored cost centres
    // instead of 1.
    t.centres.clear();
    t.ledger_list.pop_back();
    e.syncer->sync_masters(con, "Demo", "2025-03-31");
    EXPECT_TRUE(e.logged("[sync] Demo: party details not read (Tally error: no parties)"));
    EXPECT_TRUE(e.logged("[sync] cost centres skipped: Tally error: no cost centres"));
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM party_details")), "1");
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM cost_centres")), "1");
    // Ledgers were read without trouble, so the table follows Tally and L9 is gone, while the
    // refused parts keep their old rows.
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT COUNT(*) FROM ledgers")), "9");
    // An answer that never came or broke off is no refusal: the read fails.
    for (bool parties : {true, false}) {
        for (bool lost : {false, true}) {
            SCOPED_TRACE(std::string(parties ? "party details" : "cost centres") + (lost ? " broke off" : " timed out"));
            std::function<void()> fail = [lost] {
                if (lost) throw tally::TallyConnectionLost();
                throw tally::TallyTimeout();
            };
            // One hook is set and the other cleared, so the exception can come only from the part
            // named in the trace.
            t.before_party_details = parties ? fail : nullptr;
            t.before_cost_centres = parties ? nullptr : fail;
            // Time-out and broken connection share this base type. Tolerating them would pass off
            // an incomplete read as a complete one.
            EXPECT_THROW(e.syncer->read_masters("Demo", "2025-03-31"), tally::TallyTransportError);
        }
    }
    t.before_party_details = nullptr;
    t.before_cost_centres = nullptr;

    // Closings: Tally's agree -> "ok"; later syncs compute them and re-read only the ones that differed.
    std::vector<std::pair<std::string, std::optional<double>>> tc;
    for (int i = 0; i < 9; ++i) tc.emplace_back("L" + std::to_string(i), 100.0);
    tc[3].second = 250.0;  // one differs: still within the allowance of 5
    e.syncer->closings(con, "Demo", "2025-03-31", tc);
    EXPECT_EQ(store::get_meta(con, "closing_calc"), "ok");
    // The ledger that differed is remembered by name, so later syncs know which balance to take
    // from Tally.
    EXPECT_EQ(store::get_meta(con, "closing_from_tally"), R"(["L3"])");
    t.closings_of = {{"L3", 250.0}};
    // No closings are handed in, so the engine computes them from its own data and asks Tally for
    // L3 alone.
    e.syncer->closings(con, "Demo", "2025-03-31", std::nullopt);
    ASSERT_EQ(t.closing_requests.size(), 1u);
    EXPECT_EQ(t.closing_requests[0], std::vector<std::string>{"L3"});
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT closing FROM ledgers WHERE name='L3'")), "250.0");
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT closing FROM ledgers WHERE name='L4'")), "100.0");
    // Six differ out of nine: "off", and a sync without Tally's closings then changes nothing.
    for (int i = 1; i < 7; ++i) tc[i].second = 1.0;
    e.syncer->closings(con, "Demo", "2025-03-31", tc);
    EXPECT_EQ(store::get_meta(con, "closing_calc"), "off");
    EXPECT_TRUE(e.logged("[sync] Demo: 6 ledger balances differ from Kivo AI's sums - balances are read from Tally"));
    // 7 is a marker value that neither the sums nor Tally would give, so any rewriting of the
    // balances would show.
    con.exec("UPDATE ledgers SET closing = 7");
    store::commit(con);
    e.syncer->closings(con, "Demo", "2025-03-31", std::nullopt);
    // Smallest and largest joined as text: "7.0" twice means that no ledger was changed.
    EXPECT_EQ(util::sql::to_text(*con.scalar("SELECT MIN(closing) || MAX(closing) FROM ledgers")), "7.07.0");
}

// The opening is taken as on the day before the first day kept, so 2023-04-01 gives 2023-03-31.
// Refused bills are logged and the ledger balances are still stored.
TEST(MastersAndClosings, OpeningDataLogLine) {
    Env e;
    e.tally->balances.ledgers = {{"Ravi", 10}};
    e.tally->before_bills = [] { throw TallyError("Tally error: Bills"); };
    store::Db con = store::connect("Demo");
    // The ledger must be marked as billwise beforehand: Ravi has a balance of 10 but no bills, and
    // the difference becomes the one opening line counted in the log.
    con.exec("INSERT INTO ledgers (name, is_billwise) VALUES ('Ravi', 1)");
    store::commit(con);
    e.syncer->read_opening(con, "Demo", "2019-04-01", "2023-04-01");
    // Committed before the second connection below looks for the stored date.
    store::commit(con);
    EXPECT_TRUE(e.logged("[sync] Demo: pending bills as on 2023-03-31 not read (Tally error: Bills)"));
    EXPECT_TRUE(e.logged("[sync] Demo: opening as on 2023-03-31 - 1 ledgers, 0 pending bills (+1 opening lines), 0 items ("));
    store::Db r = store::connect("Demo", true);
    EXPECT_EQ(store::get_meta(r, "open_on"), "2023-03-31");
    // An answer that broke off is no refusal: the opening read fails.
    e.tally->before_bills = [] { throw tally::TallyConnectionLost(); };
    EXPECT_THROW(e.syncer->fetch_opening("Demo", "2019-04-01", "2023-04-01"), tally::TallyConnectionLost);
}
