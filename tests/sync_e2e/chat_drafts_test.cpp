// A voucher the user saw answered "Created in Tally" and then asks for again,
// in the chat or on the entry page: the new draft says the first is in Tally
// and that posting it makes a second voucher, and confirmed it is sent at
// once, whichever door drafted either of them. Runs `runner serve` against a
// Tally stand-in, with a stand-in for the AI that drafts the voucher the
// question carries.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/messages_fake.hpp"
#include "sync_e2e/serve_child.hpp"

using namespace zandrel;

namespace {

constexpr const char* kOpen = "<<";
constexpr const char* kClose = ">>";

// The AI: a question holding <<voucher>> is answered by drafting that voucher
// through the assistant's tool; the tool's result, and anything else, by a
// text that ends the turn.
zandrel::testing::MessagesFake::Reply answer(const zandrel::testing::MessagesFake::Request& req) {
    const Json body = req.json();
    if (!body.is_object()) return zandrel::testing::MessagesFake::text("OK.");
    const Json messages = body.value("messages", Json::array());
    const Json last = messages.empty() ? Json::object() : messages.back();
    const Json content = last.value("content", Json());
    std::string question;
    if (content.is_string()) question = content.get<std::string>();
    for (const Json& block : content.is_array() ? content : Json::array()) {
        if (block.value("type", "") == "tool_result") return zandrel::testing::MessagesFake::text("Drafted; open it to post it.");
        if (block.value("type", "") == "text") question += block.value("text", "");
    }
    const size_t from = question.find(kOpen), to = question.rfind(kClose);
    if (!body.contains("tools") || from == std::string::npos || to == std::string::npos || to < from)
        return zandrel::testing::MessagesFake::text("OK.");
    const Json voucher = Json::parse(question.substr(from + 2, to - from - 2));
    return zandrel::testing::MessagesFake::tool_use({{"d1", "draft_voucher", voucher}});
}

enum class Door { entry_page, chat };

class DraftedAgain : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::runner_binary().empty()) {
            if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
            GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
        }
        ai.set_responder(answer);
        server = std::make_unique<e2e::ServeChild>(t.path() / "run", sim.port(), 5);
        std::ofstream(t.path() / "run" / "config.ini", std::ios::app) << "\n[ai]\nproxy_url = " << ai.url() << "\n";
        server->start();
        ASSERT_FALSE(HasFatalFailure());
        server->sync();
        debtor = server->get("/api/masters")["debtors"][0];
    }

    // A receipt in cash from the debtor drafted through `door`: the draft.
    Json draft(Door door, const std::string& narration, double amount) {
        const Json voucher = Json{{"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", narration},
                                  {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", amount}},
                                                         Json{{"ledger", debtor}, {"side", "cr"}, {"amount", amount}}})}};
        if (door == Door::entry_page) return server->call("/api/entry/draft_voucher", voucher).value("draft", Json::object());
        const Json r = server->call("/api/ask", Json{{"question", std::string("Please draft this ") + kOpen + voucher.dump() + kClose},
                                                     {"session_id", "s1"}}, 120000);
        const Json drafts = r.value("drafts", Json::array());
        EXPECT_EQ(drafts.size(), 1u) << r;
        return drafts.empty() ? Json::object() : drafts[0];
    }
    Json confirm(const Json& d) { return server->call("/api/entry/confirm", Json{{"id", d.value("id", std::string())}}); }

    zandrel::testing::TempDir t;
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 6, .vouchers = 40, .companies = 1, .first_year = 2024, .years = 1})};
    zandrel::testing::MessagesFake ai;
    std::unique_ptr<e2e::ServeChild> server;
    std::string debtor;
};

}  // namespace

TEST_F(DraftedAgain, AVoucherShownCreatedAndAskedForAgainIsASecondVoucherOnPurposeThroughEitherDoor) {
    struct Case {
        const char* what;
        Door first;
        Door again;
    };
    const Case cases[] = {{"the entry page, then the chat", Door::entry_page, Door::chat},
                          {"the chat twice", Door::chat, Door::chat},
                          {"the chat, then the entry page", Door::chat, Door::entry_page}};
    double amount = 910;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string narration = std::string("Asked for again through ") + c.what;
        ++amount;
        ASSERT_EQ(confirm(draft(c.first, narration, amount))["draft"]["result"]["created"], 1);

        const Json again = draft(c.again, narration, amount);
        EXPECT_NE(again["warnings"].dump().find("posting this draft makes a second voucher"), std::string::npos) << again;
        const Json r = confirm(again);
        EXPECT_EQ(r["draft"]["result"]["created"], 1) << r;
        EXPECT_EQ(e2e::vouchers_holding(sim, narration), 2);
    }
}
