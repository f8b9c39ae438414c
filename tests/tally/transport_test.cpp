// The HTTP exchange, progress, time-outs against refusals, and the diagnosis
// of answers that are no XML, against a loopback stub.
#include <gtest/gtest.h>

#include <atomic>

#include "support/loopback_http.hpp"
#include "support/tempdir.hpp"
#include "tally/tally_client.hpp"
#include "util/files.hpp"

using namespace zandrel;
using namespace zandrel::tally;
using zandrel::testing::LoopbackHttp;
using Reply = zandrel::testing::LoopbackHttp::Reply;

namespace {

// Runs f and returns the text of the std::exception it throws, so that tests can compare whole
// messages. A call that throws nothing yields a marker text, which makes such a comparison fail
// instead of passing unnoticed.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The middle of the long message: the URL comes before it and the port number after it, so each
// test adds its own server's values.
const char* kConnectAdvice =
    "). Check that Tally is open, a company is loaded, and in F1 > Settings > Connectivity port ";

}  // namespace

TEST(Transport, PostSendsUtf8XmlAndDecodesTheAnswer) {
    LoopbackHttp s([](const LoopbackHttp::Request&) {
        // UTF-16 with a byte order mark: every character is followed by a zero byte, so the 8
        // characters travel as 18 bytes and post() has to hand back the 8.
        std::string body = "\xFF\xFE";
        for (char c : std::string("<A>x</A>")) body += c, body += '\0';
        return Reply::xml(body);
    });
    TallyClient c(s.url(), 5);
    // The character between the tags takes three bytes in UTF-8, so the Content-Length checked
    // below must be 24, the count of bytes, and not 22, the count of characters.
    std::string req = "<ENVELOPE>\xE0\xA4\xB0</ENVELOPE>";
    EXPECT_EQ(c.post(req), "<A>x</A>");
    ASSERT_EQ(s.bodies().size(), 1u);
    EXPECT_EQ(s.bodies()[0], req);
    std::string head = s.requests()[0].head;
    EXPECT_NE(head.find("POST / HTTP/1.1"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/xml; charset=utf-8"), std::string::npos);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(req.size())), std::string::npos);
    EXPECT_EQ(head.find("chunked"), std::string::npos);
}

TEST(Transport, ProgressReportsEveryPiece) {
    std::string body(200000, 'a');
    // Once with a Content-Length and once with an end marked only by closing; progress must look
    // the same, as the client cannot lean on a known total.
    for (bool announced : {true, false}) {
        LoopbackHttp s([&](const LoopbackHttp::Request&) {
            Reply r = announced ? Reply::xml(body) : Reply::until_close(body, "text/xml");
            r.chunk = 30000;
            r.pause_ms = 5;
            return r;
        });
        TallyClient c(s.url(), 5);
        std::vector<long long> seen;
        c.set_on_bytes([&](long long n) { seen.push_back(n); });
        EXPECT_EQ(c.post("<X/>").size(), body.size());
        ASSERT_GE(seen.size(), 3u);
        // The first call, with -1, comes before any count of bytes; the calls after it carry
        // running totals, so the last one equals the body's size.
        EXPECT_EQ(seen.front(), -1);
        EXPECT_EQ(seen.back(), (long long)body.size());
        // Begins at 2 because seen[0] is the -1 and seen[1] the first total. From there on each
        // total must grow, by 64 KB at most.
        for (size_t i = 2; i < seen.size(); ++i) {
            EXPECT_GT(seen[i], seen[i - 1]);
            EXPECT_LE(seen[i] - seen[i - 1], 65536);
        }
    }
    // An empty answer reports -1 alone; a callback that throws stops nothing.
    LoopbackHttp empty([](const LoopbackHttp::Request&) { return Reply::xml(""); });
    TallyClient c(empty.url(), 5);
    std::vector<long long> seen;
    c.set_on_bytes([&](long long n) {
        seen.push_back(n);
        throw std::runtime_error("boom");
    });
    // The callback throws on its very first call, yet post() still returns the empty answer.
    EXPECT_EQ(c.post("<X/>"), "");
    EXPECT_EQ(seen, std::vector<long long>{-1});
}

TEST(Transport, RefusedIsTallyErrorAtOnce) {
    int port = zandrel::testing::free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    // The time-out is 30 seconds, so an error within 5 shows that the refusal itself was reported
    // and not waited out.
    TallyClient c(url, 30);
    auto t0 = std::chrono::steady_clock::now();
    std::string msg = error_of([&] { c.post("<X/>"); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::string prefix = "Could not connect to Tally (" + url + kConnectAdvice + std::to_string(port) +
                         " has 'TallyPrime acts as: Both/Server' set. [";
    // Why, in plain words: not the HTTP library's "Failed to connect to ... (Connection refused)".
    EXPECT_EQ(msg, prefix + "nothing is answering on that port]");
    EXPECT_THROW(c.post("<X/>"), TallyError);
    // For ping() a refusal is a plain "no" and not an exception.
    EXPECT_FALSE(c.ping());
    // The report read has the short message.
    std::string short_msg = error_of([&] { c.post_report("<X/>"); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The bracket right after the URL shows that the advice is left out here.
    EXPECT_EQ(short_msg.rfind("Could not connect to Tally (" + url + "). [", 0), 0u) << short_msg;
}

TEST(Transport, SilenceIsATimeOutNotATallyError) {
    LoopbackHttp s([](const LoopbackHttp::Request&) { return Reply::silent(); });
    TallyClient c(s.url(), 0.5);
    auto t0 = std::chrono::steady_clock::now();
    try {
        c.post("<X/>");
        ADD_FAILURE() << "no time-out";
    } catch (const TallyError& e) {
        // TallyError is caught first on purpose: if TallyTimeout were derived from it, the
        // time-out would land here and fail the test.
        ADD_FAILURE() << "a time-out became TallyError: " << e.what();
    } catch (const TallyTimeout& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Unlike a refusal, a time-out leaves ping() as an exception, so callers must be ready for
    // both outcomes.
    EXPECT_THROW(c.ping(), TallyTimeout);
    EXPECT_THROW(c.post_report("<X/>"), TallyTimeout);
}

TEST(Transport, SlowButSteadyAnswerIsNoTimeOut) {
    // Each wait is short, the whole answer takes longer than the time-out.
    std::string body = "<A>" + std::string(4000, 'x') + "</A>";
    LoopbackHttp s([&](const LoopbackHttp::Request&) {
        // The body has 4007 bytes, so with the head it takes at least nine pieces of 500 and eight
        // pauses of 150 ms: 1.2 seconds or more against a time-out of 1.0.
        Reply r = Reply::xml(body);
        r.chunk = 500;
        r.pause_ms = 150;
        return r;
    });
    TallyClient c(s.url(), 1.0);
    EXPECT_EQ(c.post("<X/>"), body);
}

TEST(Transport, ResetOrCloseAfterTheRequestIsNotATallyError) {
    LoopbackHttp reset([](const LoopbackHttp::Request&) { return Reply::reset_mid("<A>" + std::string(5000, 'x'), 100); });
    TallyClient c(reset.url(), 5);
    // The request had already gone out when the connection failed, which has its own type so that
    // callers can tell it from a refusal, where nothing was sent.
    EXPECT_THROW(c.post("<X/>"), TallyConnectionLost);
    // Here no byte of an answer arrives at all, and the result has to be the same as for a broken
    // one.
    LoopbackHttp closer([](const LoopbackHttp::Request&) { return Reply::close(); });
    TallyClient d(closer.url(), 5);
    EXPECT_THROW(d.post("<X/>"), TallyConnectionLost);
}

TEST(Transport, HttpErrorStatusIsTallyError) {
    LoopbackHttp s([](const LoopbackHttp::Request&) { return Reply::status(500, "oops"); });
    TallyClient c(s.url(), 5);
    std::string msg = error_of([&] { c.post("<X/>"); });
    // A bad status gets the same advice as a refusal; only the bracket at the end differs. It
    // names the standard phrase for 500, not the "oops" that the stub was given.
    EXPECT_EQ(msg.rfind("Could not connect to Tally (" + s.url() + kConnectAdvice, 0), 0u) << msg;
    EXPECT_NE(msg.find("[HTTP Error 500: Internal Server Error]"), std::string::npos) << msg;
    EXPECT_FALSE(c.ping());
}

TEST(PostParse, Diagnosis) {
    zandrel::testing::TempDir dir;
    // The data directory is a global setting and bad answers are saved in it, so it points at a
    // temporary directory here and is put back to "data" at the end.
    set_data_dir(dir.path());
    // The handler captures this by reference, so one server serves all cases: set the answer
    // first, then send the request.
    std::string answer;
    LoopbackHttp s([&](const LoopbackHttp::Request&) { return Reply::xml(answer); });
    TallyClient c(s.url(), 5);
    std::string port = std::to_string(s.port());
    std::string saved = (dir.path() / "tally_bad_response.xml").string();
    // The order of the checks matters: the third answer is HTML too, but the license server's name
    // wins over the web page. Leading blanks, a doctype and capitals do not hide a page. In the
    // last case the runs of white space shrink to one blank, and the quotes around the excerpt
    // become double because the text holds an apostrophe.
    struct Case {
        std::string answer, want;
    } cases[] = {
        {"", "Could not understand Tally's answer (XML error: no element found: line 1, column 0). It starts with: ''. "
             "Full answer saved here: " + saved},
        {"  <!DOCTYPE html><HTML><BODY>IIS<BR></BODY></HTML>",
         "Port " + port + " is answering with a WEB PAGE, not Tally - another program (web server, IIS, XAMPP, other "
         "software) is using port " + port + ". Fix: in TallyPrime F1 > Settings > Connectivity set another free port "
         "(e.g. 9100), restart Tally, and put the same port in config.ini [tally] port. (Answer saved: " + saved + ")"},
        {"<html><p>Tally LICENSE Server <b>gateway",
         "Port " + port + " is used by the TALLY LICENSE SERVER, not by TallyPrime. Do not change the license server. "
         "Instead give TallyPrime a free port: in TallyPrime F1 > Settings > Connectivity set 'TallyPrime acts as' = "
         "Both and Port = 9100, restart Tally, and put port = 9100 in config.ini [tally]. (Answer saved: " + saved + ")"},
        {"it's\n  not   xml", "Could not understand Tally's answer (XML error: not well-formed (invalid token): line 1, column 2). It "
                              "starts with: \"it's not xml\". Full answer saved here: " + saved},
    };
    for (const auto& k : cases) {
        answer = k.answer;
        EXPECT_EQ(error_of([&] { c.post_parse("<R>a--b</R>"); }), k.want);
    }
    auto dump = util::read_file(dir.path() / "tally_bad_response.xml");
    ASSERT_TRUE(dump);
    // An XML comment may not contain two hyphens in a row, so the request's are split in the saved
    // file. The file holds the last case only: each bad answer replaces the one before.
    EXPECT_EQ(*dump, "<!-- REQUEST:\n<R>a- -b</R>\n-->\nit's\n  not   xml");
    // Text after the first 3000 characters is not looked at.
    answer = std::string(3001, 'x') + "<html>";
    EXPECT_EQ(error_of([&] { c.post_parse("<R/>"); }).rfind("Could not understand", 0), 0u);
    // Well-formed answers of another program are explained too, not read as
    // an empty answer of Tally's.
    answer = "<RESPONSE><STATUS>TallyPrime License Server is running</STATUS></RESPONSE>";
    EXPECT_EQ(error_of([&] { c.post_parse("<R/>"); }).rfind("Port " + port + " is used by the TALLY LICENSE SERVER", 0), 0u);
    answer = "<!DOCTYPE html><html><body>IIS</body></html>";
    EXPECT_EQ(error_of([&] { c.export_collection("Company", {"Name"}); }).rfind("Port " + port + " is answering with a WEB PAGE", 0), 0u);
    answer = "<ENVELOPE><BODY>a license server mention inside Tally data</BODY></ENVELOPE>";
    // The words alone do not decide: inside an ENVELOPE they are Tally's own data, while the
    // RESPONSE above, with similar words, was refused.
    EXPECT_NO_THROW(c.post_parse("<R/>"));
    // A web page on the port still answers a ping.
    answer = "<html>hello</html>x";
    EXPECT_TRUE(c.ping());
    set_data_dir("data");
}

TEST(PostParse, LineError) {
    std::string answer;
    LoopbackHttp s([&](const LoopbackHttp::Request&) { return Reply::xml(answer); });
    TallyClient c(s.url(), 5);
    // The rules behind these cases: the root itself is not examined, but deeper levels are. Only
    // the first LINEERROR counts, and only its text before a child element, so the fifth case
    // finds nothing and does not go on to "later". An empty element is no error, yet one with
    // blanks is, with its text trimmed to nothing. A line break inside the text stays.
    struct Case {
        std::string answer, error;  // "" = the root comes back
    } cases[] = {
        {"<RESPONSE><LINEERROR> x </LINEERROR></RESPONSE>", "Tally error: x"},
        {"<RESPONSE><LINEERROR></LINEERROR></RESPONSE>", ""},
        {"<RESPONSE><LINEERROR>   </LINEERROR></RESPONSE>", "Tally error: "},
        {"<LINEERROR>root</LINEERROR>", ""},
        {"<R><LINEERROR><X/>t</LINEERROR><LINEERROR>later</LINEERROR></R>", ""},
        {"<R><A><LINEERROR>deep\nline</LINEERROR></A></R>", "Tally error: deep\nline"},
    };
    for (const auto& k : cases) {
        answer = k.answer;
        if (k.error.empty()) {
            EXPECT_TRUE(c.post_parse("<X/>")) << k.answer;
        } else {
            EXPECT_EQ(error_of([&] { c.post_parse("<X/>"); }), k.error);
        }
    }
    // This text cannot be parsed as XML, so post_report() must find the error in the raw answer.
    // It takes the first of the two and trims the line breaks around it.
    answer = "junk <LINEERROR>\nabc\n</LINEERROR> <LINEERROR>second</LINEERROR> <not xml";
    EXPECT_EQ(error_of([&] { c.post_report("<X/>"); }), "Tally error: abc");
}

TEST(Client, SettingsAreSharedSafely) {
    TallyClient c;
    EXPECT_EQ(c.url(), "http://localhost:9000");
    EXPECT_EQ(c.timeout(), 180);
    EXPECT_FALSE(c.on_bytes());
    std::atomic<bool> stop{false};
    // One thread keeps writing the URL while the other reads it. The values read are not compared;
    // the loop exists to make the two overlap, which a client without locking would not stand
    // under a thread checker.
    std::thread t([&] {
        while (!stop) c.set_url("http://127.0.0.1:1");
    });
    for (int i = 0; i < 1000; ++i) (void)c.url();
    stop = true;
    t.join();
    c.set_url("http://127.0.0.1:1");
    // A copy takes over the URL that is set now, not the default one.
    TallyClient d = c;
    EXPECT_EQ(d.url(), "http://127.0.0.1:1");
}

TEST(Transport, TrickleBelowTheRateIsATimeOut) {
    // A byte every 100 ms: never silent for a second, never an answer.
    LoopbackHttp s([](const LoopbackHttp::Request&) {
        // The body alone has 221 bytes, which at one byte per 100 ms would take some 22 seconds.
        // Ending within 8 shows that the rate was judged, since no single wait ever reaches the
        // time-out of one second.
        Reply r = Reply::until_close("<ENVELOPE>" + std::string(200, ' ') + "</ENVELOPE>", "text/xml");
        r.chunk = 1;
        r.pause_ms = 100;
        return r;
    });
    TallyClient c(s.url(), 1.0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(c.post("<X/>"), TallyTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST(Transport, AnswerPastTheBoundIsRefused) {
    std::string body = "<ENVELOPE>" + std::string(300000, 'x') + "</ENVELOPE>";
    // The bound has to hold both when the length is known from the head and when it shows only as
    // the bytes come in.
    for (bool announced : {true, false}) {
        LoopbackHttp s([&](const LoopbackHttp::Request&) {
            return announced ? Reply::xml(body) : Reply::until_close(body, "text/xml");
        });
        TallyClient c(s.url(), 5);
        c.set_max_answer(100000);
        std::string msg = error_of([&] { c.post("<X/>"); });
        EXPECT_EQ(msg.rfind("Tally's answer passed 100000 bytes and its reading was stopped", 0), 0u) << msg;
        // The same client then reads all 300021 bytes, so the refusal came from the bound alone
        // and left the client usable.
        c.set_max_answer(kMaxAnswerBytes);
        EXPECT_EQ(c.post("<X/>").size(), body.size());
    }
}

TEST(PostParse, CutOrDamagedTallyAnswersSaySoAndAreSavedInPart) {
    zandrel::testing::TempDir dir;
    set_data_dir(dir.path());
    std::string answer;
    LoopbackHttp s([&](const LoopbackHttp::Request&) { return Reply::xml(answer); });
    TallyClient c(s.url(), 5);
    // Both answers are Tally's own, but neither begins with the ENVELOPE: a byte order mark, a
    // declaration and a comment come first in one, a doctype in the other. None of these may lead
    // to the web page diagnosis.
    struct Case {
        std::string answer, starts;
    } cases[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- x --><ENVELOPE><BODY><A></B></BODY></ENVELOPE>",
         "Tally's answer is damaged: it is not well-formed XML (XML error: "},
        {"<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]>"
         "<ENVELOPE><BODY>&lol2;<X></BODY></ENVELOPE>",
         "Tally's answer is damaged: it is not well-formed XML (XML error: "},
    };
    for (const auto& k : cases) {
        answer = k.answer;
        std::string msg = error_of([&] { c.post_parse("<R/>"); });
        EXPECT_EQ(msg.rfind(k.starts, 0), 0u) << msg;
        EXPECT_EQ(msg.find("WEB PAGE"), std::string::npos) << msg;
    }
    // An answer cut short is no answer: the connection broke off.
    answer = "<ENVELOPE><HEADER/><BODY><DATA><COLLECTION><LEDGER NAME=\"Cash\"><PARENT>Cash-in-Ha";
    // The text so far is well-formed and merely stops, which is why it is told apart from damage
    // such as a wrong closing tag.
    EXPECT_EQ(error_of([&] { c.post_parse("<R/>"); }), kConnectionBrokeOff);
    // A huge damaged answer keeps only its first megabytes on disk.
    answer = "<ENVELOPE><BODY>" + std::string(kSavedAnswerBytes + 100000, 'z') + "<A></B></BODY></ENVELOPE>";
    // The wrong closing tag lies beyond the part that is saved, so finding it shows that the whole
    // answer was parsed and only the copy on disk was shortened.
    std::string msg = error_of([&] { c.post_parse("<R/>"); });
    EXPECT_EQ(msg.rfind("Tally's answer is damaged", 0), 0u) << msg;
    auto saved = util::read_file(dir.path() / "tally_bad_response.xml");
    ASSERT_TRUE(saved);
    // The spare 1000 bytes leave room for the request and the note about the cut, which are
    // written along with the answer.
    EXPECT_LT(saved->size(), kSavedAnswerBytes + 1000);
    EXPECT_NE(saved->find("<!-- CUT: the answer had " + std::to_string(answer.size()) + " bytes -->"), std::string::npos);
    set_data_dir("data");
}
