// Posting drafts to the Tally simulator: the outcome on the draft, one log
// line per attempt, Tally's refusals, an unreachable Tally, two confirms at
// once, and the simulator's books after an import.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "entries/attempts.hpp"
#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "platform/files.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::entries {
namespace {

namespace fk = zandrel::fakes;
namespace fs = std::filesystem;

class Confirm : public ::testing::Test {
protected:
    Confirm() : sim_(books()), client_(sim_.url(), 10) {
        set_log_dir(dir_.path());
        company_ = sim_.books().companies[0].name;
    }
    static fk::Books books() {
        fk::DemoOptions o;
        o.vouchers = 20;
        return fk::make_demo_books(o);
    }
    DraftPtr voucher(const std::string& debit, const std::string& credit, const std::string& amount = "100.00") {
        std::string body =
            "<VOUCHER VCHTYPE=\"Journal\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\"><DATE>20240601</DATE>"
            "<VOUCHERTYPENAME>Journal</VOUCHERTYPENAME><NARRATION>posted by test</NARRATION>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>" + tally::escape(debit) + "</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
            "<AMOUNT>-" + amount + "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>" + tally::escape(credit) +
            "</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>100.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
        return new_draft("voucher", company_, "Journal voucher \xe2\x82\xb9" "100.00", Json::object(),
                         envelope(company_, "Vouchers", body), Json::array(), Json::object());
    }
    // A journal that the program can find in Tally again by its narration mark.
    DraftPtr marked(const std::string& key) { return journal(key, "100.00", false); }
    // A journal as the entry page drafts it: marked by `key`, with the preview
    // lines that make every draft of the same amount the same voucher.
    DraftPtr drafted(const std::string& key, const std::string& amount = "100.00") { return journal(key, amount, true); }
    DraftPtr journal(const std::string& key, const std::string& amount, bool with_lines) {
        std::string body =
            "<VOUCHER VCHTYPE=\"Journal\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\"><DATE>20240601</DATE>"
            "<VOUCHERTYPENAME>Journal</VOUCHERTYPENAME><NARRATION>rent " + narration_mark(key) + "</NARRATION>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
            "<AMOUNT>-" + amount + "</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>HDFC Bank"
            "</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>" + amount + "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
        const double x = std::stod(amount);
        Json preview = Json::object();
        if (with_lines)
            preview = Json{{"fields", Json{{"Voucher no", "(Tally will set it)"}}},
                           {"lines", Json::array({Json{{"ledger", "Cash"}, {"debit", x}, {"credit", 0}},
                                                  Json{{"ledger", "HDFC Bank"}, {"debit", 0}, {"credit", x}}})}};
        Json data = Json{{"voucher_type", "Journal"}, {"date", "2024-06-01"}, {"party", ""},
                         {"mark", Json{{"narration", narration_mark(key)}}}};
        return new_draft("voucher", company_, "Journal voucher", preview, envelope(company_, "Vouchers", body),
                         Json::array(), data);
    }
    // The program ends: nothing kept in memory survives, only the files.
    static void restart() {
        set_posting_hook(nullptr);
        draft_store().clear();
    }
    static bool warned(const EntryDraft& d) {
        return std::find(d.warnings.begin(), d.warnings.end(), Json(kSentBeforeWithoutAnswer)) != d.warnings.end();
    }
    int in_tally(const std::string& key) {
        int n = 0;
        for (const auto& c : sim_.books().companies)
            for (const auto& v : c.vouchers) n += v.narration.find(narration_mark(key)) != std::string::npos ? 1 : 0;
        return n;
    }
    // Tally takes an import `ms` later than it arrives (its answer comes after
    // the client gave up), or hangs on it for good.
    void import_delay(int ms, fk::ImportMode mode = fk::ImportMode::Normal) {
        fk::Behaviour b = sim_.behaviour();
        b.import_mode = mode;
        b.on_request = [ms](const std::string& body) {
            if (ms > 0 && body.find("Import Data") != std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        sim_.set_behaviour(b);
    }
    void wait_imports(size_t n) {
        for (int i = 0; i < 100 && sim_.imports().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A journal Tally takes but answers only after the client (its time-out
    // now one second) gave up: its outcome is unknown and it is in Tally.
    DraftPtr taken_unanswered(const std::string& key, const std::string& amount) {
        client_.set_timeout(1);
        const size_t before = sim_.imports().size();
        auto d = drafted(key, amount);
        import_delay(2000);
        confirm(client_, d->id);
        wait_imports(before + 1);
        import_delay(0);
        return d;
    }
    std::vector<Json> log_lines() {
        std::vector<Json> out;
        auto text = dir_.read("entries_log.jsonl");
        for (const auto& l : util::split(text, "\n"))
            if (!l.empty()) out.push_back(Json::parse(l));
        return out;
    }
    std::string message_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const EntryError& e) {
            return e.what();
        }
        return "(no error)";
    }

    // Time passes until an attempt without an answer can no longer reach
    // Tally: a look that does not find it then shows it absent.
    void let_settle() {
        ahead_ += std::chrono::seconds(10 * kMinSettleSeconds);
        util::clock() = [ahead = ahead_] { return std::chrono::system_clock::now() + ahead; };
    }

    testing::ClockRestore clock_;
    std::chrono::seconds ahead_{0};
    testing::TempDir dir_;
    fk::TallySimulator sim_;
    tally::TallyClient client_;
    std::string company_;
};

TEST_F(Confirm, AcceptedImportIsDoneLoggedAndInTheBooks) {
    auto d = voucher("Cash", "HDFC Bank");
    size_t before = sim_.books().companies[0].vouchers.size();
    auto r = confirm(client_, d->id);
    EXPECT_EQ(r, d);
    EXPECT_EQ(d->status(), "done");
    Json res = d->result();
    EXPECT_EQ(res["ok"], true);
    EXPECT_EQ(res["created"], 1);
    EXPECT_GT(res["last_vch_id"].get<long>(), 0);
    auto after = sim_.books().companies[0];
    ASSERT_EQ(after.vouchers.size(), before + 1);
    EXPECT_EQ(after.vouchers.back().narration, "posted by test");
    EXPECT_EQ(after.vouchers.back().master_id, res["last_vch_id"].get<long>());

    EXPECT_EQ(message_of([&] { confirm(client_, d->id); }), "This entry is already posted to Tally");
    EXPECT_EQ(sim_.imports().size(), 1u);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [k, _] : lines[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "company", "draft", "title", "ok", "result", "xml", "tally_reply"}));
    EXPECT_EQ(lines[0]["draft"], d->id);
    EXPECT_EQ(lines[0]["xml"], d->xml);
    EXPECT_NE(lines[0]["tally_reply"].get<std::string>().find("<CREATED>1</CREATED>"), std::string::npos);
    EXPECT_NE(dir_.read("entries_log.jsonl").find("\xe2\x82\xb9"), std::string::npos);  // kept as UTF-8

    Json log = entry_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].contains("xml"));
    EXPECT_FALSE(log[0].contains("tally_reply"));
}

TEST_F(Confirm, RefusedImportLeavesTheDraftPostable) {
    auto d = voucher("Cash", "Nobody & Co");
    confirm(client_, d->id);
    EXPECT_EQ(d->status(), "draft");
    Json res = d->result();
    EXPECT_EQ(res["ok"], false);
    EXPECT_EQ(res["line_errors"], Json::array({"Ledger 'Nobody & Co' does not exist!"}));  // decoded for people
    confirm(client_, d->id);
    EXPECT_EQ(log_lines().size(), 2u);

    auto unequal = voucher("Cash", "HDFC Bank", "90.00");
    confirm(client_, unequal->id);
    EXPECT_NE(unequal->result()["line_errors"][0].get<std::string>().find("Voucher totals do not match!"), std::string::npos);

    // An answer without any counter is no refusal: what became of the
    // voucher is not known until Tally is asked (it took nothing here).
    fk::Behaviour b;
    b.import_mode = fk::ImportMode::Useless;
    sim_.set_behaviour(b);
    auto u = marked("K-useless");
    confirm(client_, u->id);
    EXPECT_EQ(u->status(), "unknown");
    EXPECT_EQ(u->result()["created"], 0);
    b.import_mode = fk::ImportMode::Normal;
    sim_.set_behaviour(b);
    let_settle();
    confirm(client_, u->id);
    EXPECT_EQ(u->status(), "done");
    EXPECT_EQ(u->result()["created"], 1) << "looked for, not there, then sent";
    EXPECT_EQ(in_tally("K-useless"), 1);

    // A long refusal: the log keeps exactly 4,000 characters of Tally's reply,
    // counted as characters, not bytes, so a rupee sign is never cut in half.
    fk::Behaviour wordy;
    wordy.mode = fk::Mode::LineError;
    std::string why;
    for (int i = 0; i < 2500; ++i) why += "\xe2\x82\xb9x";
    wordy.line_error = why;
    sim_.set_behaviour(wordy);
    auto w = voucher("Cash", "HDFC Bank");
    confirm(client_, w->id);
    EXPECT_EQ(w->status(), "draft");
    std::string kept = log_lines().back()["tally_reply"].get<std::string>();
    EXPECT_EQ(util::to_u32(kept).size(), 4000u);
    EXPECT_EQ(kept.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_NE(kept.find("<LINEERROR>\xe2\x82\xb9x\xe2\x82\xb9x"), std::string::npos);
}

// Tally took the import, but what came back is not its import answer: only
// Tally's counters or its refusal settle an attempt, so the outcome is not
// known and the next confirm finds the voucher instead of sending it again.
TEST_F(Confirm, AnAnswerThatIsNoImportAnswerLeavesTheOutcomeNotKnownYet) {
    struct Case {
        const char* name;
        fk::Mode mode;
        int status;
        const char* canned;
    };
    const std::vector<Case> cases{
        {"empty 200 without a length", fk::Mode::Canned, 200, ""},
        {"500", fk::Mode::HttpError, 500, ""},
        {"502 with a page", fk::Mode::HttpError, 502, ""},
        {"a web page", fk::Mode::WebPage, 200, ""},
        {"garbage text", fk::Mode::Canned, 200, "Tally is busy, please try later"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = "K-odd-" + std::to_string(++n);
        auto d = drafted(key, std::to_string(300 + n) + ".00");
        fk::Behaviour b;
        b.mode = c.mode;
        b.http_status = c.status;
        b.canned = c.canned;
        b.declare_length = false;
        // Tally takes the import whatever it answers.
        b.on_request = [this](const std::string& body) {
            if (body.find("Import Data") == std::string::npos) return;
            sim_.with_books([&](fk::Books& books) {
                fk::ImportRecord rec;
                fk::apply_import(books, body, rec);
            });
        };
        sim_.set_behaviour(b);
        confirm(client_, d->id);
        EXPECT_EQ(d->status(), "unknown") << d->result();
        EXPECT_EQ(d->result().value("unknown", false), true) << d->result();
        EXPECT_EQ(open_attempts(company_, voucher_identity(*d)).size(), 1u) << "its note stays open";
        ASSERT_EQ(in_tally(key), 1);

        sim_.set_behaviour(fk::Behaviour{});
        const size_t imports = sim_.imports().size();
        confirm(client_, d->id);
        EXPECT_EQ(d->status(), "done") << d->result();
        EXPECT_EQ(d->result().value("found", false), true) << d->result();
        EXPECT_EQ(sim_.imports().size(), imports) << "not sent again";
        EXPECT_EQ(in_tally(key), 1);
    }
}

// An attempt whose answer never came may still reach Tally (a proxy or a
// busy Tally holds it): a look that does not find it proves it absent only
// once three Tally time-outs, and at least a minute, have passed since it
// went out. Until then nothing is sent and the user reads when to try again.
TEST_F(Confirm, AnAttemptWithoutAnAnswerIsSentAgainOnlyOnceItCanNoLongerArrive) {
    struct Case {
        const char* key;
        double timeout;
        int settle_seconds;
        const char* sent;              // the time the attempt went out
        const char* sent_words, *again;  // as the user reads them a second before it settles
    };
    const Case cases[] = {{"K-settle-60", 10, 60, "12:00:00", "12:00:00", "12:01:00"},
                          {"K-settle-90", 30, 90, "12:00:00", "12:00:00", "12:01:30"},
                          {"K-settle-late", 10, 60, "23:59:30", "31-12-2026 23:59:30", "00:00:30"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const int hour = std::stoi(std::string(c.sent).substr(0, 2)), minute = std::stoi(std::string(c.sent).substr(3, 2)),
                  second = std::stoi(std::string(c.sent).substr(6, 2));
        const auto sent = testing::local_time(2026, 12, 31, hour, minute, second);
        util::clock() = [sent] { return sent; };
        client_.set_timeout(c.timeout);
        auto d = drafted(c.key, std::to_string(700 + ++n) + ".00");
        fk::Behaviour useless;
        useless.import_mode = fk::ImportMode::Useless;  // no answer to go by; nothing taken
        sim_.set_behaviour(useless);
        confirm(client_, d->id);
        ASSERT_EQ(d->status(), "unknown") << d->result();
        sim_.set_behaviour(fk::Behaviour{});

        const size_t imports = sim_.imports().size();
        util::clock() = [at = sent + std::chrono::seconds(c.settle_seconds - 1)] { return at; };
        EXPECT_EQ(message_of([&] { confirm(client_, d->id); }),
                  std::string("Tally has not answered for the earlier attempt of this entry (sent at ") + c.sent_words +
                      ") and may still take it, so nothing was sent now. Try again after " + c.again +
                      ": it is looked for in Tally then and sent only if it is not there.");
        EXPECT_EQ(d->status(), "unknown");
        // A draft of the same voucher made meanwhile waits as well.
        auto twin = drafted(c.key, std::to_string(700 + n) + ".00");
        EXPECT_NE(message_of([&] { confirm(client_, twin->id); }).find("Tally has not answered"), std::string::npos);
        EXPECT_EQ(sim_.imports().size(), imports) << "nothing sent while it may still arrive";

        util::clock() = [at = sent + std::chrono::seconds(c.settle_seconds)] { return at; };
        confirm(client_, d->id);
        EXPECT_EQ(d->status(), "done") << d->result();
        EXPECT_EQ(d->result().value("created", 0), 1) << "looked for, not there, then sent";
        EXPECT_EQ(in_tally(c.key), 1);
    }
}

// The wait after an unknown outcome belongs to the attempt: it runs from
// when its request ended, with the Tally time-out it went out with, on a
// clock that a change of the PC's time zone does not move. Each case sends
// with no answer to go by, then confirms again a second before the wait
// ends (refused, nothing sent) and as it ends (looked for, then sent).
TEST_F(Confirm, TheWaitAfterAnUnknownOutcomeIsTheAttemptsOwn) {
    struct Case {
        const char* key;
        double timeout;        // the Tally time-out the attempt went out with
        int request_seconds;   // how long Tally kept the request open
        double timeout_after;  // the time-out in force at the second confirm
        const char* zone_after;
        int wait_seconds;      // from when the attempt went out
    };
    const Case cases[] = {{"K-wait-zone", 2, 0, 2, "IST-5:30", 60},
                          {"K-wait-timeout", 30, 0, 2, "UTC0", 90},
                          {"K-wait-long", 2, 70, 2, "UTC0", 130}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        testing::ZoneFor zone("UTC0");
        const auto sent = std::chrono::system_clock::from_time_t(1798718400);  // 31-12-2026 12:00:00 UTC
        util::clock() = [sent] { return sent; };
        client_.set_timeout(c.timeout);
        auto d = drafted(c.key, std::to_string(720 + ++n) + ".00");
        fk::Behaviour useless;
        useless.import_mode = fk::ImportMode::Useless;  // no answer to go by; nothing taken
        sim_.set_behaviour(useless);
        set_posting_hook([end = sent + std::chrono::seconds(c.request_seconds)](std::string_view step, const std::string&) {
            if (step == "answered") util::clock() = [end] { return end; };
        });
        confirm(client_, d->id);
        set_posting_hook(nullptr);
        ASSERT_EQ(d->status(), "unknown") << d->result();
        sim_.set_behaviour(fk::Behaviour{});

        testing::ZoneFor moved(c.zone_after);
        client_.set_timeout(c.timeout_after);
        const size_t imports = sim_.imports().size();
        util::clock() = [at = sent + std::chrono::seconds(c.wait_seconds - 1)] { return at; };
        EXPECT_NE(message_of([&] { confirm(client_, d->id); }).find("Tally has not answered"), std::string::npos);
        auto twin = drafted(c.key, std::to_string(720 + n) + ".00");
        EXPECT_NE(message_of([&] { confirm(client_, twin->id); }).find("Tally has not answered"), std::string::npos);
        EXPECT_EQ(sim_.imports().size(), imports) << "nothing sent while it may still arrive";

        util::clock() = [at = sent + std::chrono::seconds(c.wait_seconds)] { return at; };
        confirm(client_, d->id);
        EXPECT_EQ(d->status(), "done") << d->result();
        EXPECT_EQ(in_tally(c.key), 1);
    }
}

TEST_F(Confirm, UnreachableTallyIsRecordedNotRaised) {
    auto d = voucher("Cash", "HDFC Bank");
    sim_.set_mode(fk::Mode::Refuse);
    confirm(client_, d->id);
    EXPECT_EQ(d->status(), "draft");
    Json res = d->result();
    std::vector<std::string> keys;
    for (auto& [k, _] : res.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "line_errors", "created", "errors"}));
    EXPECT_EQ(res["errors"], 1);
    EXPECT_NE(res["line_errors"][0].get<std::string>().find("Could not connect to Tally"), std::string::npos);
    EXPECT_EQ(log_lines().at(0)["tally_reply"], "");

    EXPECT_EQ(message_of([&] { confirm(client_, ""); }), "Draft not found (if the server restarted, please create it again)");
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(Confirm, AnAnswerThatNeverCameIsNotKnownYetAndTallyIsAskedBeforeSendingAgain) {
    client_.set_timeout(1);
    struct Case {
        const char* key;
        fk::ImportMode mode;  // Normal: Tally took it but answered late; Hang: it took nothing
        int sent_in_all;      // imports Tally saw after the second confirm
    };
    for (const Case& c : {Case{"K-late", fk::ImportMode::Normal, 1}, Case{"K-hang", fk::ImportMode::Hang, 2}}) {
        size_t before = sim_.imports().size();
        auto d = marked(c.key);
        import_delay(2000, c.mode);
        confirm(client_, d->id);
        wait_imports(before + 1);
        EXPECT_EQ(d->status(), "unknown") << c.key;
        Json res = d->result();
        EXPECT_EQ(res["unknown"], true);
        EXPECT_EQ(res["line_errors"][0].get<std::string>().rfind("not known yet - checking Tally before sending again (", 0), 0u)
            << res;
        EXPECT_EQ(res["errors"], 0);  // no refusal

        import_delay(0);
        let_settle();
        confirm(client_, d->id);
        EXPECT_EQ(d->status(), "done") << c.key << d->result();
        EXPECT_EQ(d->result().value("found", false), c.mode == fk::ImportMode::Normal) << c.key;
        EXPECT_EQ(sim_.imports().size() - before, static_cast<size_t>(c.sent_in_all)) << c.key;
        EXPECT_EQ(in_tally(c.key), 1) << c.key;
    }
    // Nothing marks it in Tally: after an unknown outcome it is never sent blind.
    auto plain = voucher("Cash", "HDFC Bank");
    size_t earlier = sim_.imports().size();
    import_delay(2000);
    confirm(client_, plain->id);
    wait_imports(earlier + 1);
    EXPECT_EQ(plain->status(), "unknown");
    import_delay(0);
    size_t before = sim_.imports().size();
    EXPECT_EQ(message_of([&] { confirm(client_, plain->id); }).rfind("Not known yet whether Tally took this entry", 0), 0u);
    EXPECT_EQ(sim_.imports().size(), before);
    EXPECT_EQ(plain->status(), "unknown");
}

// Drafts live in memory: the same voucher drafted again after a restart is a
// new draft, and the earlier attempt is known only from its note on disk.
TEST_F(Confirm, TheSameVoucherDraftedAgainAfterARestartIsLookedForBeforeItIsSent) {
    client_.set_timeout(1);
    struct Case {
        const char* what;
        fk::ImportMode mode;  // Normal: Tally took it but answered late; Hang: it took nothing
        bool found;
    };
    for (const Case& c : {Case{"late", fk::ImportMode::Normal, true}, Case{"hung", fk::ImportMode::Hang, false}}) {
        const std::string first = std::string("K-1") + c.what, again = std::string("K-2") + c.what;
        const std::string amount = c.found ? "120.00" : "130.00";
        size_t before = sim_.imports().size();
        auto d = drafted(first, amount);
        EXPECT_FALSE(warned(*d));
        import_delay(2000, c.mode);
        confirm(client_, d->id);
        EXPECT_EQ(d->status(), "unknown") << c.what;
        if (c.found) wait_imports(before + 1);
        import_delay(0);

        restart();
        let_settle();
        auto d2 = drafted(again, amount);
        EXPECT_TRUE(warned(*d2)) << c.what << d2->warnings;
        confirm(client_, d2->id);
        EXPECT_EQ(d2->status(), "done") << c.what << d2->result();
        EXPECT_EQ(d2->result().value("found", false), c.found) << c.what;
        EXPECT_EQ(in_tally(first) + in_tally(again), 1) << c.what;
        EXPECT_EQ(in_tally(c.found ? first : again), 1) << c.what;
        for (const Json& n : open_attempts(company_, voucher_identity(*d2))) EXPECT_EQ(n["state"], "posted") << c.what;

        // Once a look has told the user it is in Tally, one more voucher of
        // the same content is the user's to post; until then it is looked for.
        auto d3 = drafted(std::string("K-3") + c.what, amount);
        EXPECT_FALSE(warned(*d3));
        confirm(client_, d3->id);
        if (!c.found) {
            EXPECT_EQ(d3->result().value("found", false), true) << c.what << d3->result();
            d3 = drafted(std::string("K-4") + c.what, amount);
            confirm(client_, d3->id);
        }
        EXPECT_EQ(d3->result().value("created", 0), 1) << c.what;
    }
}

TEST_F(Confirm, AProgramThatEndedMidwayLeavesANoteTheNextRunSettles) {
    // "sending": it ended before the request went out; "answered": Tally took
    // the voucher and the program ended before it recorded the answer.
    for (const std::string step : {"sending", "answered"}) {
        const std::string amount = step == "sending" ? "140.00" : "150.00";
        auto armed = std::make_shared<std::atomic<bool>>(true);
        set_posting_hook([step, armed](std::string_view at, const std::string&) {
            if (at == step && armed->exchange(false)) throw std::runtime_error("the program ended at " + step);
        });
        auto d = drafted("K-end-" + step, amount);
        EXPECT_THROW(confirm(client_, d->id), std::runtime_error);
        restart();
        let_settle();
        size_t before = sim_.imports().size();
        auto d2 = drafted("K-again-" + step, amount);
        confirm(client_, d2->id);
        EXPECT_EQ(d2->status(), "done") << step;
        EXPECT_EQ(sim_.imports().size() - before, step == "sending" ? 1u : 0u) << step;
        EXPECT_EQ(in_tally("K-end-" + step) + in_tally("K-again-" + step), 1) << step;
    }
}

TEST_F(Confirm, WhileTallyCannotBeAskedTheNewDraftIsNotSentAndAnotherVoucherIsNotHeldUp) {
    taken_unanswered("K-ask-1", "160.00");
    restart();

    // Another voucher goes straight in: one request, no look-up.
    auto other = drafted("K-other", "170.00");
    EXPECT_FALSE(warned(*other));
    size_t asked = sim_.request_count();
    confirm(client_, other->id);
    EXPECT_EQ(other->status(), "done");
    EXPECT_EQ(sim_.request_count() - asked, 1u);

    auto d2 = drafted("K-ask-2", "160.00");
    sim_.set_mode(fk::Mode::Refuse);
    confirm(client_, d2->id);
    EXPECT_EQ(d2->status(), "unknown") << d2->result();
    EXPECT_NE(d2->result()["line_errors"][0].get<std::string>().find("Tally could not be asked"), std::string::npos);
    EXPECT_EQ(open_attempts(company_, voucher_identity(*d2)).size(), 1u);
    sim_.set_mode(fk::Mode::Normal);
    size_t imports = sim_.imports().size();
    confirm(client_, d2->id);
    EXPECT_EQ(d2->status(), "done");
    EXPECT_EQ(d2->result().value("found", false), true);
    EXPECT_EQ(sim_.imports().size(), imports);
    EXPECT_EQ(in_tally("K-ask-1") + in_tally("K-ask-2"), 1);
}

TEST_F(Confirm, TwoDraftsOfOneVoucherAtOnceOnePosts) {
    auto a = drafted("K-twin-a", "180.00"), b = drafted("K-twin-b", "180.00");
    fk::Behaviour slow;
    slow.delay_ms = 300;
    sim_.set_behaviour(slow);
    size_t asked = sim_.request_count();
    std::thread t([&] { confirm(client_, a->id); });
    // The first is under way once its request has reached Tally.
    while (sim_.request_count() == asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(message_of([&] { confirm(client_, b->id); }), kBeingPostedNow);
    t.join();
    EXPECT_EQ(a->status(), "done");
    // The refused draft shows the outcome, and confirmed again sends nothing.
    EXPECT_EQ(b->status(), "done") << b->result();
    EXPECT_EQ(b->result().value("found", false), true);
    EXPECT_EQ(message_of([&] { confirm(client_, b->id); }), "This entry is already posted to Tally");
    EXPECT_EQ(sim_.imports().size(), 1u);
}

TEST_F(Confirm, TwoConfirmsAtOnceOnePosts) {
    auto d = voucher("Cash", "HDFC Bank");
    fk::Behaviour b;
    b.delay_ms = 300;
    sim_.set_behaviour(b);
    std::string second;
    std::thread t([&] { confirm(client_, d->id); });
    while (d->status() == "draft") std::this_thread::yield();
    second = message_of([&] { confirm(client_, d->id); });
    t.join();
    EXPECT_EQ(second, "Entry is being posted to Tally\xe2\x80\xa6");
    EXPECT_EQ(d->status(), "done");
    EXPECT_EQ(sim_.imports().size(), 1u);
}

TEST_F(Confirm, ALogThatCannotBeWrittenDoesNotUndoThePosting) {
    auto d = voucher("Cash", "HDFC Bank");
    set_log_dir(dir_ / "no" / "such" / "folder");
    confirm(client_, d->id);
    EXPECT_EQ(d->status(), "done");
    set_log_dir(dir_.path());
    EXPECT_TRUE(entry_log().empty());
}

// Notes left open by ended runs are looked for in Tally at each answered post,
// two dates at a time, once a day old; younger ones wait for their voucher.
TEST_F(Confirm, OldOpenNotesAreSettledTwoDatesAtATimeOnceADayOld) {
    using std::chrono::system_clock;
    auto at = [](system_clock::duration ago) { return util::local_time_text("%Y-%m-%dT%H:%M:%S", system_clock::now() - ago); };
    const std::string old = at(std::chrono::hours(24) + std::chrono::seconds(5)),
                      young = at(std::chrono::hours(24) - std::chrono::minutes(2));
    auto note = [&](const std::string& draft, const std::string& date, const std::string& when) {
        return Json{{"company", company_}, {"identity", "id-" + draft}, {"draft", draft}, {"title", "Journal voucher"},
                    {"at", when}, {"state", "unknown"},
                    {"find", Json{{"date", date}, {"voucher_type", "Journal"}, {"party", ""},
                                  {"mark", Json{{"narration", narration_mark("OLD-" + draft)}}}}}};
    };
    // A draft of this run whose answer never came, though Tally took it; its
    // note is made a day old, of the fourth date.
    auto taken = taken_unanswered("K-old-taken", "190.00");
    client_.set_timeout(10);
    attempts::fold();
    Json taken_note = Json::parse(dir_.read("entries_attempts.json")).at(0);
    taken_note["at"] = old;
    util::write_json_state(dir_ / "entries_attempts.json",
                           Json::array({note("a", "2024-05-01", old), note("b", "2024-05-02", old), note("c", "2024-05-02", old),
                                        note("d", "2024-05-03", old), note("e", "2024-05-01", young), taken_note}));
    auto open_drafts = [&] {
        attempts::fold();
        std::vector<std::string> out;
        for (const auto& n : Json::parse(dir_.read("entries_attempts.json"))) out.push_back(n["draft"]);
        return out;
    };
    confirm(client_, voucher("Cash", "HDFC Bank")->id);
    EXPECT_EQ(open_drafts(), (std::vector<std::string>{"d", "e", taken->id}));
    EXPECT_EQ(taken->status(), "unknown");
    confirm(client_, voucher("Cash", "HDFC Bank")->id);
    EXPECT_EQ(open_drafts(), (std::vector<std::string>{"e", taken->id})) << "the one found in Tally stays noted";
    EXPECT_EQ(taken->status(), "done") << "found among the old notes, it shows as posted";
    EXPECT_EQ(in_tally("K-old-taken"), 1);

    // Found by the sweep, it is noted as posted: the same voucher drafted
    // again after a restart says so and is not sent a second time.
    restart();
    auto notes = open_attempts(company_, voucher_identity(*taken));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["state"], "posted");
    EXPECT_NE(notes[0].value("tally_id", Json(0)), Json(0));
    const size_t imports = sim_.imports().size();
    auto again = drafted("K-old-again", "190.00");
    EXPECT_NE(std::find(again->warnings.begin(), again->warnings.end(), Json(kPostedBefore)), again->warnings.end())
        << again->warnings;
    confirm(client_, again->id);
    EXPECT_EQ(again->status(), "done") << again->result();
    EXPECT_EQ(again->result().value("found", false), true) << again->result();
    EXPECT_EQ(sim_.imports().size(), imports);
    EXPECT_EQ(in_tally("K-old-taken") + in_tally("K-old-again"), 1);
}

// Each change of a note is appended: a post leaves the notes file as it was
// however many old notes it holds, and the next run reads the same open notes
// from both files, a line cut short by a kill aside.
TEST_F(Confirm, APostAppendsItsNoteAndTheNextRunReadsTheSameNotes) {
    Json many = Json::array();
    const std::string now = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    for (int i = 0; i < 300; ++i)
        many.push_back(Json{{"company", company_}, {"identity", "id-" + std::to_string(i)}, {"draft", "old" + std::to_string(i)},
                            {"title", "Journal voucher"}, {"at", now}, {"state", "unknown"},
                            {"find", Json{{"date", "2024-05-01"}, {"voucher_type", "Journal"}, {"party", ""},
                                          {"mark", Json{{"narration", narration_mark("OLD-" + std::to_string(i))}}}}}});
    util::write_json_state(dir_ / "entries_attempts.json", many);
    const util::FileStamp written = util::file_stamp(dir_ / "entries_attempts.json");

    client_.set_timeout(1);
    auto answered = drafted("K-append-ok", "210.00"), lost = drafted("K-append-lost", "220.00");
    confirm(client_, answered->id);
    import_delay(2000, fk::ImportMode::Hang);
    confirm(client_, lost->id);
    import_delay(0);
    ASSERT_EQ(lost->status(), "unknown");
    EXPECT_EQ(util::file_stamp(dir_ / "entries_attempts.json"), written) << "the notes file is not written again";

    std::ofstream(dir_ / "entries_attempts.changes.jsonl", std::ios::app) << "{\"settled\": [\"old1";  // cut by a kill
    restart();
    set_log_dir(dir_ / "elsewhere");
    EXPECT_TRUE(open_attempts(company_, voucher_identity(*lost)).empty());
    set_log_dir(dir_.path());
    auto again = open_attempts(company_, voucher_identity(*lost));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["draft"], lost->id);
    EXPECT_EQ(again[0]["state"], "unknown");
    auto posted = open_attempts(company_, voucher_identity(*answered));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["state"], "posted");
    EXPECT_EQ(open_attempts(company_, "id-1").size(), 1u);

    // Written whole, the notes file alone holds them all.
    attempts::fold();
    EXPECT_FALSE(fs::exists(dir_ / "entries_attempts.changes.jsonl"));
    EXPECT_EQ(Json::parse(dir_.read("entries_attempts.json")).size(), 302u);
}

// A draft whose attempt Tally never took, found absent by a later draft's
// look, is taken over by the later one: posted, refused or not known.
TEST_F(Confirm, AnAttemptFoundAbsentIsTakenOverByTheDraftSentInItsPlace) {
    client_.set_timeout(1);
    struct Case {
        const char* key;
        fk::ImportMode later;  // how Tally takes the draft sent in the first one's place
        const char* first_then;  // the first draft's status right after
        int first_sends;       // imports when the first is confirmed again
    };
    const Case cases[] = {{"K-over-ok", fk::ImportMode::Normal, "done", 0},
                          {"K-over-refused", fk::ImportMode::Refuse, "unknown", 1},
                          {"K-over-lost", fk::ImportMode::Hang, "unknown", 1}};
    int amount = 230;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string a = std::to_string(amount += 10) + ".00";
        auto first = drafted(std::string(c.key) + "-1", a);
        import_delay(0, fk::ImportMode::Hang);
        confirm(client_, first->id);
        ASSERT_EQ(first->status(), "unknown");
        auto second = drafted(std::string(c.key) + "-2", a), third = drafted(std::string(c.key) + "-3", a);
        import_delay(0, c.later);
        let_settle();
        confirm(client_, second->id);
        EXPECT_EQ(first->status(), c.first_then);

        import_delay(0);
        let_settle();
        const size_t before = sim_.imports().size();
        if (first->status() != "done") confirm(client_, first->id);
        EXPECT_EQ(first->status(), "done") << first->result();
        EXPECT_EQ(sim_.imports().size() - before, static_cast<size_t>(c.first_sends));
        confirm(client_, third->id);
        EXPECT_EQ(third->result().value("found", false), true) << third->result();
        EXPECT_EQ(sim_.imports().size() - before, static_cast<size_t>(c.first_sends));
    }
}

// Tally's answer is noted on the disk as posted before confirm returns: a
// draft of the same voucher made after the program ended is looked for in
// Tally and shows when and under which id it went; a draft made once the user
// was told that is a second voucher on purpose.
TEST_F(Confirm, AVoucherTallyTookIsNotedAsPostedAndADraftAfterARestartFindsIt) {
    auto d = drafted("K-took-1", "260.00");
    const auto synced = platform::durable_appends();
    confirm(client_, d->id);
    ASSERT_EQ(d->status(), "done");
    EXPECT_EQ(platform::durable_appends() - synced, 2u) << "the note and its outcome reached the disk";
    restart();
    auto notes = open_attempts(company_, voucher_identity(*d));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]["state"], "posted");

    const size_t imports = sim_.imports().size();
    auto again = drafted("K-took-2", "260.00");
    EXPECT_NE(std::find(again->warnings.begin(), again->warnings.end(), Json(kPostedBefore)), again->warnings.end())
        << again->warnings;
    confirm(client_, again->id);
    EXPECT_EQ(again->status(), "done");
    EXPECT_EQ(again->result().value("found", false), true);
    EXPECT_EQ(again->result().value("posted", "").rfind("posted ", 0), 0u) << again->result();
    EXPECT_NE(again->result().value("posted", "").find(", id "), std::string::npos) << again->result();
    EXPECT_FALSE(again->result().contains("differs")) << again->result();
    EXPECT_EQ(sim_.imports().size(), imports);

    restart();
    auto second = drafted("K-took-3", "260.00");
    ASSERT_FALSE(second->warnings.empty());
    EXPECT_NE(second->warnings.back().get<std::string>().find("posting this draft makes a second voucher"), std::string::npos);
    confirm(client_, second->id);
    EXPECT_EQ(second->result().value("created", 0), 1) << second->result();
    EXPECT_EQ(in_tally("K-took-1") + in_tally("K-took-3"), 2);
}

// What a look in Tally counts as the attempt found: never a cancelled
// voucher, nor another party's voucher of the same number; a voucher found
// with another amount or date is named as such.
TEST_F(Confirm, ALookSkipsCancelledVouchersAndOtherPartiesAndNamesWhatDiffers) {
    const fk::Books books = sim_.books();
    std::vector<std::string> debtors;
    for (const auto& l : books.companies[0].ledgers)
        if (l.parent == "Sundry Debtors") debtors.push_back(l.name);
    ASSERT_GE(debtors.size(), 2u);
    const std::string party = debtors[0], other = debtors[1];
    fk::Voucher v;
    v.date = "2024-06-01";
    v.vtype = "Sales";
    v.vno = "LK-1";
    v.party = party;
    v.narration = "sold " + narration_mark("K-look");
    v.ledger_entries = {fk::LedgerEntry{party, 50000, {}, {}}, fk::LedgerEntry{"Sales", -50000, {}, {}}};
    const std::string guid = sim_.add_voucher(company_, v);
    auto send = [&](const std::string& who, Json mark, double amount, const std::string& date = "2024-06-01") {
        return Json::array({Json{{"at", "2024-06-01T10:00:00"},
                                 {"find", Json{{"date", date}, {"voucher_type", "Sales"}, {"party", who}, {"mark", mark}, {"amount", amount}}}}});
    };
    const Json by_number{{"number", "LK-1"}}, by_mark{{"narration", narration_mark("K-look")}};
    struct Case {
        const char* what;
        Json sends;
        bool found;
        const char* differs;
    };
    const Case cases[] = {
        {"its number and party", send(party, by_number, 500), true, ""},
        {"its number, another party", send(other, by_number, 500), false, ""},
        {"its mark, another amount", send(party, by_mark, 550), true, "its amount there is \xe2\x82\xb9" "500.00, \xe2\x82\xb9" "550.00 was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json r = look_for_sends(client_, company_, c.sends);
        EXPECT_EQ(r.is_object(), c.found) << r;
        if (c.found) {
            EXPECT_EQ(r.value("differs", ""), c.differs) << r;
        }
    }
    sim_.cancel_voucher(company_, guid);
    EXPECT_TRUE(look_for_sends(client_, company_, send(party, by_number, 500)).is_null()) << "cancelled: not there";
    EXPECT_TRUE(look_for_sends(client_, company_, send(party, by_mark, 500)).is_null()) << "cancelled: not there";
}

// A ledger whose creation had no answer is looked for in Tally before it is
// sent again: Tally took it, so it shows as made.
TEST_F(Confirm, ALedgerWithoutAnAnswerIsLookedForBeforeItIsSentAgain) {
    client_.set_timeout(1);
    std::string body =
        "<LEDGER NAME=\"Slow Traders\" ACTION=\"Create\"><NAME.LIST><NAME>Slow Traders</NAME></NAME.LIST>"
        "<PARENT>Sundry Debtors</PARENT><OPENINGBALANCE>0.00</OPENINGBALANCE></LEDGER>";
    auto d = new_draft("ledger", company_, "New ledger: Slow Traders", Json::object(), envelope(company_, "All Masters", body),
                       Json::array(), Json{{"name", "Slow Traders"}, {"group", "Sundry Debtors"}});
    const size_t before = sim_.imports().size();
    import_delay(2000);
    confirm(client_, d->id);
    ASSERT_EQ(d->status(), "unknown");
    wait_imports(before + 1);
    import_delay(0);
    confirm(client_, d->id);
    EXPECT_EQ(d->status(), "done") << d->result();
    EXPECT_EQ(d->result().value("found", false), true);
    EXPECT_EQ(sim_.imports().size(), before + 1);
}

TEST_F(Confirm, LedgerImportGoesIntoTheBooks) {
    std::string body =
        "<LEDGER NAME=\"Shah &quot;New&quot; &amp; Co\" ACTION=\"Create\"><NAME.LIST><NAME>Shah \"New\" &amp; Co</NAME>"
        "</NAME.LIST><PARENT>Sundry Debtors</PARENT><ISBILLWISEON>Yes</ISBILLWISEON><OPENINGBALANCE>-250.00</OPENINGBALANCE>"
        "<LEDGERMOBILE>9876543210</LEDGERMOBILE></LEDGER>";
    auto d = new_draft("ledger", company_, "New ledger", Json::object(), envelope(company_, "All Masters", body),
                       Json::array(), Json::object());
    confirm(client_, d->id);
    EXPECT_EQ(d->status(), "done");
    auto c = sim_.books().companies[0];
    const fk::Ledger* l = c.find_ledger("Shah \"New\" & Co");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->opening, 25000);
    EXPECT_TRUE(l->is_billwise);
    EXPECT_EQ(l->mobile, "9876543210");

    auto again = new_draft("ledger", company_, "New ledger", Json::object(), envelope(company_, "All Masters", body),
                           Json::array(), Json::object());
    confirm(client_, again->id);
    EXPECT_EQ(again->result()["line_errors"], Json::array({"Ledger 'Shah \"New\" & Co' already exists"}));
}

TEST(EntryLog, NewestFirstSkippingBadLines) {
    testing::TempDir dir;
    set_log_dir(dir.path());
    dir.write("entries_log.jsonl", "{\"draft\": \"a\", \"xml\": \"x\"}\nnot json\n\n{\"draft\": \"b\", \"tally_reply\": \"r\"}\n");
    Json log = entry_log();
    EXPECT_EQ(log, Json::parse(R"([{"draft": "b"}, {"draft": "a"}])"));
    EXPECT_EQ(entry_log(1), Json::parse(R"([{"draft": "b"}])"));
}

}  // namespace
}  // namespace zandrel::entries
