// Commit: the result rows and their messages, the posted register, the sync
// request and the guard against posting one reference twice.
#include <gtest/gtest.h>

#include <atomic>

#include "posting/posting_fixture.hpp"
#include "support/loopback_http.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::posting {
namespace {

using testing::LoopbackHttp;

// Runs commit against a loopback HTTP server standing in for Tally, so each test scripts the
// answers and then checks the result rows, the posted register, the sync count and the number of
// imports sent. A test first gets draft ids from a preview, fills the list of replies, and only
// then commits. The server hands out the replies in the order the requests arrive, and a request
// beyond the list is answered as one created voucher with id 0. The envelope built here always has
// status 1, so success or failure rests on the counts and on what is appended after the import
// result.
std::string reply(int created, int vch, int errors = 0, const std::string& line_errors = "") {
    return "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><IMPORTRESULT><CREATED>" + std::to_string(created) +
           "</CREATED><ALTERED>0</ALTERED><ERRORS>" + std::to_string(errors) + "</ERRORS><LASTVCHID>" +
           std::to_string(vch) + "</LASTVCHID></IMPORTRESULT>" + line_errors + "</DATA></BODY></ENVELOPE>";
}

struct Commit : ::testing::Test {
    testing::PostingBooks books;
    // Counts the requests served and picks the reply for each. It is atomic because the handler
    // may run beside the test's own thread. It and the replies are declared before the server, so
    // they exist before its handler can run and outlive it on teardown.
    std::atomic<int> next{0};
    std::vector<std::string> replies;
    LoopbackHttp tally{[this](const LoopbackHttp::Request&) {
        int i = next++;
        return LoopbackHttp::Reply::xml(i < static_cast<int>(replies.size()) ? replies[i] : reply(1, 0));
    }};
    tally::TallyClient client{tally.url(), 10};

    // Previews n one-line Sales vouchers and returns their draft ids in row order. References are
    // the prefix plus an index, so drafts(4) gives R0 to R3; an empty prefix leaves every
    // reference empty.
    std::vector<std::string> drafts(int n, const std::string& ref_prefix = "R") {
        Json vs = Json::array();
        for (int i = 0; i < n; ++i)
            vs.push_back(Json{{"ref_id", ref_prefix.empty() ? "" : ref_prefix + std::to_string(i)},
                              {"voucher_type", "Sales"}, {"party", "ABC Traders"}, {"date", "2024-04-05"},
                              {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", 100}}})}});
        Json r = preview(books.host(), Json{{"vouchers", vs}});
        std::vector<std::string> ids;
        for (const auto& row : r["rows"]) ids.push_back(row["draft_id"]);
        return ids;
    }
};

TEST_F(Commit, EmptyListDoesNothing) {
    Json r = commit(books.host(&client), {});
    EXPECT_EQ(r, (Json{{"ok", true}, {"results", Json::array()}, {"posted", 0}, {"failed", 0}}));
    EXPECT_EQ(books.syncs, 0);
}

TEST_F(Commit, MessagesRegisterAndSync) {
    auto ids = drafts(4);
    // Four replies serve five ids: "gone" is refused before anything is sent, so the second reply
    // goes to ids[1], not to it. The last reply has no error at all, yet nothing created still
    // counts as a rejection.
    replies = {reply(1, 57), reply(0, 0, 0, "<LINEERROR>A</LINEERROR><LINEERROR>B</LINEERROR>"), reply(0, 0, 2), reply(0, 0)};
    Json r = commit(books.host(&client), {ids[0], "gone", ids[1], ids[2], ids[3]});
    std::vector<std::string> msgs;
    for (const auto& x : r["results"]) msgs.push_back(x["message"]);
    EXPECT_EQ(msgs, (std::vector<std::string>{"✓ Created in Tally (id 57)", "Draft has expired - please Check again",
                                              "Tally rejected it: A; B", "Tally rejected it: errors 2",
                                              "Tally rejected it: errors 0"}));
    EXPECT_EQ(r["results"][1]["draft_id"], "gone");
    EXPECT_EQ(r["posted"], 1);
    EXPECT_EQ(r["failed"], 4);
    EXPECT_EQ(books.syncs, 1);
    Json reg = posted("Demo");
    ASSERT_TRUE(reg.contains("R0"));
    EXPECT_EQ(reg["R0"]["tally_id"], 57);
    EXPECT_EQ(reg["R0"]["kind"], "voucher");
    // The order of the keys is checked too, not just which ones are there.
    std::vector<std::string> keys;
    for (auto& [k, v] : reg["R0"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "title", "kind", "source", "tally_id"}));

    // The same id again: the reference is recorded now.
    Json again = commit(books.host(&client), {ids[0]});
    EXPECT_EQ(again["results"][0]["message"], "This ref_id is already posted");
    EXPECT_EQ(books.syncs, 1);
    EXPECT_EQ(recent_posted("Demo")[0]["ref_id"], "R0");
}

// An answer that says Tally created the voucher is a success even when it
// also reports an exception or a line error: the reference stays posted.
TEST_F(Commit, ACreatedVoucherBesideAWarningIsPostedAndItsReferenceKept) {
    struct Case {
        const char* extra;
        const char* message;
    };
    const Case cases[] = {
        {"<EXCEPTIONS>1</EXCEPTIONS>", "✓ Created in Tally (id 366) - ⚠ Tally also reported: exceptions 1"},
        {"<LINEERROR>Voucher Number '24' already exists!</LINEERROR>",
         "✓ Created in Tally (id 366) - ⚠ Tally also reported: Voucher Number '24' already exists!"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        auto ids = drafts(1, "M" + std::to_string(n++) + "-");
        // One reply is added per round, and the repeated commit must send nothing; if it did, it
        // would use up an index and the next round would get the wrong answer.
        replies.push_back(reply(1, 366, 0, c.extra));
        Json r = commit(books.host(&client), ids);
        EXPECT_EQ(r["results"][0]["message"], c.message);
        EXPECT_EQ(r["posted"], 1);
        Json again = commit(books.host(&client), ids);
        EXPECT_EQ(again["results"][0]["message"], "This ref_id is already posted");
    }
    EXPECT_EQ(next.load(), 2);  // each sent once
}

TEST_F(Commit, WithoutReferenceNothingIsRecorded) {
    auto ids = drafts(1, "");
    // With no reference to look up, the repeat must be caught by the draft itself. The first row
    // falls to the default reply, whose id 0 is left out of the message.
    Json r = commit(books.host(&client), {ids[0], ids[0]});
    EXPECT_EQ(r["results"][0]["message"], "✓ Created in Tally");
    EXPECT_EQ(r["results"][1]["message"], "This entry is already posted to Tally");
    EXPECT_TRUE(posted("Demo").empty());
    EXPECT_EQ(books.syncs, 1);
}

TEST_F(Commit, OneReferenceIsPostedOnceAcrossTwoPreviews) {
    // Two previews of the same payload give two drafts of one reference.
    auto a = drafts(1);
    auto b = drafts(1);
    std::vector<std::thread> ts;
    std::vector<Json> out(2);
    // Both drafts carry R0. Either thread may win, so only the sum of the posted counts is
    // checked. Each thread writes its own element of a vector sized beforehand, so the results
    // need no lock.
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&, i] { out[i] = commit(books.host(&client), {i == 0 ? a[0] : b[0]}); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(out[0]["posted"].get<int>() + out[1]["posted"].get<int>(), 1);
    EXPECT_EQ(next.load(), 1);  // Tally saw one import
}

TEST_F(Commit, UnreachableTallyIsAFailedRow) {
    tally::TallyClient dead{"http://127.0.0.1:1", 2};
    auto ids = drafts(1);
    Json r = commit(books.host(&dead), ids);
    EXPECT_FALSE(r["results"][0]["ok"]);
    // Only the start of the message is compared, as the rest may depend on the system. The
    // register must stay empty, so a failed send does not use up the reference.
    EXPECT_EQ(r["results"][0]["message"].get<std::string>().rfind("Tally rejected it: Could not connect to Tally", 0), 0u);
    EXPECT_TRUE(posted("Demo").empty());
}

}  // namespace
}  // namespace zandrel::posting
