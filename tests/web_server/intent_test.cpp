// The Tally add-on bridge: the envelope built from answers and failures, the
// question file, the add-on's request body and Tally's date text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "support/tempdir.hpp"
#include "util/errors.hpp"
#include "web/intent.hpp"

namespace zandrel::web {
namespace {

// Checks the text exchanged with the Tally add-on in both directions. Stub askers passed to
// intent_xml return a fixed Json answer or throw, and the envelope that comes back is compared
// with one built by the envelope helper or with literal XML. Further tests cover the two ways a
// question arrives, as an aged file on disk or as a request body, and the small date, address and
// diagnostic helpers. Most checks are tables whose rows carry a name that is printed on failure,
// so a new rule is usually one more row.
const std::string kBase = "http://localhost:8765";

// Builds an expected envelope through envelope_xml itself, so a comparison against it checks which
// mode, fields and URL were chosen, not how the XML is laid out or escaped. The report vector is
// read by position from 0 to 8 without a size check, so a caller that passes one must give all
// nine entries, with empty strings for unused ones.
std::string envelope(const std::string& mode, const std::string& message, const std::string& url,
                     const std::vector<std::string>& report = std::vector<std::string>(9)) {
    IntentFields f;
    f.mode = mode;
    f.message = message;
    f.url = url;
    f.report = report[0];
    f.tally_report = report[1];
    f.ledger = report[2];
    f.group = report[3];
    f.item = report[4];
    f.stock_group = report[5];
    f.voucher_type = report[6];
    f.from_date = report[7];
    f.to_date = report[8];
    return envelope_xml(f);
}

// Each row gives one answer and the envelope it must produce. The explicit action yields TALLY
// even with a draft present, while the same action as a mere suggestion yields BROWSER with the
// Tally fields left blank.
TEST(IntentEnvelope, ModeRulesTable) {
    Json action = {{"explicit", true},
                   {"report", "ledger"},
                   {"tally_report", "Ledger Vouchers"},
                   {"ledger", "Cash"},
                   {"from_date", "2024-04-01"},
                   {"to_date", "2025-03-31"}};
    Json suggestion = action;
    suggestion["explicit"] = false;
    struct C {
        const char* name;
        Json answer;
        std::string expected;
    };
    // The first row spells out the whole XML because the other rows build their expectation with
    // envelope_xml and would follow a change of element order or names unnoticed. In the two-draft
    // row the later id wins, so the URL ends in /entry?id=bbb.
    const std::vector<C> cases = {
        {"plain text answer", {{"answer", "Cash is 5"}, {"rid", "ab12"}},
         "<ENVELOPE><INTENT><MODE>MESSAGE</MODE><REPORT></REPORT><TALLYREPORT></TALLYREPORT><LEDGERNAME></LEDGERNAME>"
         "<GROUPNAME></GROUPNAME><STOCKITEMNAME></STOCKITEMNAME><STOCKGROUPNAME></STOCKGROUPNAME>"
         "<VOUCHERTYPENAME></VOUCHERTYPENAME><FROMDATE></FROMDATE><TODATE></TODATE><MESSAGE>Cash is 5</MESSAGE>"
         "<URL>http://localhost:8765/?rid=ab12</URL></INTENT></ENVELOPE>"},
        {"explicit action beats drafts",
         {{"answer", "Opening"}, {"rid", "r1"}, {"tally_action", action}, {"drafts", Json::array({{{"id", "d1"}}})}},
         envelope("TALLY", "Opening", kBase + "/?rid=r1",
                  {"ledger", "Ledger Vouchers", "Cash", "", "", "", "", "1-Apr-2024", "31-Mar-2025"})},
        {"suggestion with tables opens the answer page",
         {{"answer", "A"}, {"rid", "r2"}, {"tally_action", suggestion}, {"datasets", Json::array({{{"id", "d1"}}})}},
         envelope("BROWSER", "A", kBase + "/?rid=r2")},
        {"last of two drafts",
         {{"answer", "A"}, {"rid", "r3"}, {"drafts", Json::array({{{"id", "aaa"}}, {{"id", "bbb"}}})}},
         envelope("BROWSER", "A", kBase + "/entry?id=bbb")},
        {"last link", {{"answer", "A"}, {"rid", "r4"}, {"links", Json::array({{{"url", "/daily?company=X"}}})}},
         envelope("BROWSER", "A", kBase + "/daily?company=X")},
        {"escaping", {{"answer", "a<b>c & \"d\""}, {"rid", "r5"}},
         envelope("MESSAGE", "a<b>c & \"d\"", kBase + "/?rid=r5")},
    };
    for (const auto& c : cases) {
        std::string got = intent_xml([&](const std::string&, const std::optional<std::string>&) { return c.answer; },
                                     kBase, "q", std::nullopt);
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Escaped in the text itself, ampersand first, quotes kept.
    std::string esc = intent_xml([](auto&, auto&) { return Json{{"answer", "a<b>c & \"d\""}, {"rid", "x"}}; }, kBase,
                                 "q", std::nullopt);
    // The "escaping" row above passes through the same escaping on both sides, so only this
    // literal would catch a wrong or doubled escape.
    EXPECT_NE(esc.find("<MESSAGE>a&lt;b&gt;c &amp; \"d\"</MESSAGE>"), std::string::npos);
}

// The answer is 1000 letters of 3 bytes, 3000 bytes in all. A cut at 900 characters leaves 2700
// bytes, whereas a cut at 900 bytes would leave only 300 letters. The closing tag in the searched
// text proves that nothing follows the cut.
TEST(IntentEnvelope, MessageIsCutTo900CharactersNotBytes) {
    std::string answer;
    for (int i = 0; i < 1000; ++i) answer += "\xE0\xA4\x95";  // a Devanagari letter, 3 bytes
    std::string got = intent_xml([&](auto&, auto&) { return Json{{"answer", answer}, {"rid", "x"}}; }, kBase, "q",
                                 std::nullopt);
    EXPECT_NE(got.find("<MESSAGE>" + answer.substr(0, 2700) + "</MESSAGE>"), std::string::npos);
}

TEST(IntentEnvelope, FailuresBecomeErrorMode) {
    // The throw comes before there is an answer or a rid, so the expected URL is empty. Once an
    // answer exists, as in the case below, the URL is kept.
    auto agent_fail = [](auto&, auto&) -> Json {
        throw AgentError("No data has been synced yet. Please run Sync first (Tally must be open).");
    };
    EXPECT_EQ(intent_xml(agent_fail, kBase, "q", std::nullopt),
              envelope("ERROR", "No data has been synced yet. Please run Sync first (Tally must be open).", ""));

    // A bad date after the answer: the answer page stays, the message names
    // the kind, and the failure is printed.
    Json bad = {{"answer", "x"},
                {"rid", "r9"},
                {"tally_action", {{"explicit", true}, {"report", "r"}, {"tally_report", "T"}, {"from_date", "01-04-2024"}}}};
    ::testing::internal::CaptureStderr();
    std::string got = intent_xml([&](auto&, auto&) { return bad; }, kBase, "q", std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(got.find("<MODE>ERROR</MODE>"), std::string::npos);
    // Only the kind and the colon are matched, which leaves the rest of the wording free to
    // change.
    EXPECT_NE(got.find("<MESSAGE>ValidationError: "), std::string::npos) << got;
    EXPECT_NE(got.find("<URL>http://localhost:8765/?rid=r9</URL>"), std::string::npos);
    EXPECT_NE(err.find("ValidationError"), std::string::npos);

    // The question and company reach the asker unchanged.
    std::string seen_q;
    std::optional<std::string> seen_c;
    intent_xml(
        [&](const std::string& q, const std::optional<std::string>& c) {
            seen_q = q;
            seen_c = c;
            return Json{{"answer", ""}, {"rid", "z"}};
        },
        kBase, "  cash ", std::string("Acme"));
    EXPECT_EQ(seen_q, "  cash ");
    EXPECT_EQ(seen_c, "Acme");
}

// The day loses its leading zero, an empty date stays empty, and a day-first date is refused
// rather than read the wrong way round. The wildcard and loopback hosts both become localhost,
// while a network address is kept as given.
TEST(IntentEnvelope, DatesAndBaseAddress) {
    EXPECT_EQ(tally_date("2024-04-01"), "1-Apr-2024");
    EXPECT_EQ(tally_date("2025-12-31"), "31-Dec-2025");
    EXPECT_EQ(tally_date(""), "");
    EXPECT_THROW(tally_date("01-04-2024"), ValidationError);
    EXPECT_EQ(base_address("0.0.0.0", 8765), "http://localhost:8765");
    EXPECT_EQ(base_address("127.0.0.1", 9000), "http://localhost:9000");
    EXPECT_EQ(base_address("192.168.1.5", 8765), "http://192.168.1.5:8765");
}

// Moves the file's times back by the given seconds. It must run after the file is written, since
// writing sets the modification time to now again.
void set_age(const fs::path& p, int seconds) {
    struct utimbuf t;
    t.actime = t.modtime = std::time(nullptr) - seconds;
    ::utime(p.c_str(), &t);
}

TEST(QuestionFile, ReadRulesTable) {
    testing::TempDir dir;
    struct C {
        const char* name;
        std::string bytes;
        int age;
        std::string question;
        std::optional<std::string> company;
        bool emptied;
        std::string log;
    };
    // The limit passed below is 120 seconds, so an age of 121 is just too old and the file keeps
    // its text. Rows with zero bytes inside give their length, because a plain literal would end
    // at the first one. The last row has a mark and half a UTF-16 unit: it is logged as an error,
    // returns no question and leaves the file alone.
    const std::vector<C> cases = {
        {"blank line, question, company", "\r\n  cash balance \r\nAcme Ltd\r\nextra\r\n", 30, "cash balance",
         "Acme Ltd", true, "[tdl] question read from file: ['cash balance']"},
        {"question only", "sales today", 0, "sales today", std::nullopt, true, ""},
        {"too old", "sales today", 121, "", std::nullopt, false, ""},
        {"utf-16 with mark", std::string("\xFF\xFEh\0i\0", 6), 0, "hi", std::nullopt, true, ""},
        {"utf-8 with mark", "\xEF\xBB\xBFq1\nCo", 0, "q1", "Co", true, ""},
        {"cp1252 byte", "caf\xE9", 0, "caf\xC3\xA9", std::nullopt, true, ""},
        {"empty file", "", 0, "", std::nullopt, true, "[tdl] question read from file: []"},
        {"odd utf-16", std::string("\xFF\xFEh", 3), 0, "", std::nullopt, false, "[tdl] query file error: "},
    };
    for (const auto& c : cases) {
        fs::path p = dir.write("tally_query.txt", c.bytes);
        set_age(p, c.age);
        std::vector<std::string> lines;
        auto [q, co] = read_tdl_query_file(p, 120, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(q, c.question) << c.name;
        EXPECT_EQ(co, c.company) << c.name;
        // A question that was taken leaves a file of size zero, so the next read finds nothing to
        // ask again. A stale or undecodable file must keep its bytes.
        EXPECT_EQ(fs::file_size(p) == 0, c.emptied || c.bytes.empty()) << c.name;
        // An empty log column means the log is not checked for that row, not that nothing was
        // logged.
        if (!c.log.empty()) {
            // ASSERT stops the test here, since the next line reads lines[0] and would be out of
            // range on an empty list.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].substr(0, c.log.size()), c.log) << c.name;
        }
    }
    // A missing file counts as no question rather than an error, and the empty logger shows that
    // this path works without one.
    auto [q, co] = read_tdl_query_file(dir / "missing.txt", 120, {});
    EXPECT_EQ(q, "");
    EXPECT_FALSE(co);
}

TEST(IntentRequestBody, QueryAndCompanyElements) {
    struct C {
        const char* name;
        std::string text;
        std::string question;
        std::optional<std::string> company;
    };
    // Entities are decoded in a single pass, so &amp;amp; becomes &amp; and not a bare ampersand.
    // An empty COMPANY element gives an empty string, but an absent one gives nullopt, and the
    // comparison below keeps the two apart.
    const std::vector<C> cases = {
        {"plain", "<ENVELOPE><QUERY>sales today</QUERY><COMPANY>Acme</COMPANY></ENVELOPE>", "sales today", "Acme"},
        {"lower case, attribute, own line", "<x><query type=\"s\">\n   cash balance  \n</query></x>", "cash balance",
         std::nullopt},
        {"entities once only", "<QUERY>a &amp;amp; b &lt;c&gt;</QUERY><COMPANY></COMPANY>", "a &amp; b <c>", ""},
        {"first element wins", "<QUERY>one</QUERY><QUERY>two</QUERY>", "one", std::nullopt},
        {"none", "<ENVELOPE/>", "", std::nullopt},
    };
    for (const auto& c : cases) {
        IntentQuestion q = parse_intent_request(c.text);
        EXPECT_EQ(q.question, c.question) << c.name;
        EXPECT_EQ(q.company, c.company) << c.name;
    }
}

TEST(IntentRequestBody, DiagnosticCopy) {
    // The length of 6 keeps the zero byte and what follows it. Bytes that can't be printed must
    // appear as escapes, and the backslash is doubled, so the copy shows exactly what arrived.
    std::string d = intent_diagnostic("Host: x\r\n\r\n", std::string("a\0'\\\n\xff", 6), "decoded");
    EXPECT_EQ(d, "HEADERS:\nHost: x\r\n\r\n\nRAW BYTES (first 600): b\"a\\x00'\\\\\\n\\xff\"\n\nDECODED:\ndecoded");
    // With 700 bytes sent and the decoded text empty, a run of 601 could only come from a raw copy
    // longer than 600.
    EXPECT_EQ(intent_diagnostic("", std::string(700, 'z'), "").find(std::string(601, 'z')), std::string::npos);
}

}  // namespace
}  // namespace zandrel::web
