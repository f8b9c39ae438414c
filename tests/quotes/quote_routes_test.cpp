// The quotation routes over a real server and App on synced demo books, with
// the relay server fake for the share link; and the phone's quotation
// requests through the same App's phone companion.
#include <gtest/gtest.h>

#include <string>

#include "fakes/relay_fake.hpp"
#include "mobile/mobile.hpp"
#include "platform/data_protection.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "quotes/quotation.hpp"
#include "receivables/business.hpp"
#include "store/db.hpp"
#include "support/raw_client.hpp"
#include "sync/syncer.hpp"
#include "util/text.hpp"
#include "web_server/app_server_fixture.hpp"

namespace zandrel::testing {
namespace {

using Reply = RawReply;

// The longest wait for the server's next bytes: a quotation's PDF takes a while.
constexpr int kAnswerWaitMs = 60000;

// The messages are spelled out here and compared in full, so a change of wording in the program
// has to be made here as well.
const char* const kNoData = "No data has been synced yet. Please run Sync first (Tally must be open).";
const char* const kUploadFailed = "Could not upload the PDF to the Kivo AI server";

// Starts the app with a file-based key protection and points its relay address at the fake, so
// uploads stay on this machine. The protection is set for the whole process, which is why TearDown
// has to take it away again.
class QuoteRoutes : public AppServer {
protected:
    QuoteRoutes() : AppServer(5, 400) {}
    void SetUp() override {
        // This comes before the server starts, so the app finds the protection in place from its
        // first use.
        platform::set_data_protection(platform::make_file_key_protection(dir / "keys"));
        start_server("quote.html", "<!doctype html><title>Quotations</title>", "");
        cfg->ai_proxy_url = relay.url() + "/v1/messages";
    }
    void TearDown() override {
        // The base class is taken down first, so whatever it still does there runs with the
        // protection present. Only then is the process-wide setting cleared for the next test.
        AppServer::TearDown();
        platform::set_data_protection(nullptr);
    }
    // Gives the whole reply, for tests that need the status, headers or raw bytes. A POST without
    // a body sends an empty object, while a GET passes its null body on unchanged.
    Reply raw(const std::string& method, const std::string& target, const Json& body = Json()) {
        return json_request(server->port(), method, target, method == "POST" && body.is_null() ? Json::object() : body,
                            kAnswerWaitMs);
    }
    // Here 200 is passed along for refusals too: these routes report them as ok false with an
    // error text, not by the HTTP status.
    Json get(const std::string& target) { return json_call(server->port(), "GET", target, Json(), 200, kAnswerWaitMs); }
    Json post(const std::string& target, const Json& body) {
        return json_call(server->port(), "POST", target, body.is_null() ? Json::object() : body, 200, kAnswerWaitMs);
    }
    // A quotation of the first debtor for two of the company's items.
    Json sample_quote(const Json& m) {
        // The lines differ so that a mixed-up field shows: 2 at 150.5 without discount is 301, and
        // 3 at 150.5 less 5 percent is 428.925, both before 18 percent tax. The masters must hold
        // at least one party and two items.
        Json items = Json::array();
        for (int i = 0; i < 2; ++i)
            items.push_back(Json{{"item", m["items"][i]["n"]}, {"qty", 2 + i}, {"rate", 150.5}, {"disc", i * 5}, {"gst", 18}});
        return Json{{"party", m["parties"][0]["n"]}, {"mobile", "98765 43210"}, {"items", items}};
    }

    // Each test has its own fake, so the upload counts below begin at zero.
    RelayFake relay;
};

TEST_F(QuoteRoutes, PageMastersSaveListGetAndPdf) {
    EXPECT_EQ(raw("GET", "/quote").status, 200);
    // This must stay ahead of the sync, as it checks the answer given while there are no books
    // yet.
    EXPECT_EQ(get("/api/quote/list"), (Json{{"ok", false}, {"error", kNoData}}));
    app->syncer->sync_all();

    const Json m = get("/api/quote/masters?company=" + business::url_quote(company));
    ASSERT_TRUE(m["ok"].get<bool>()) << m;
    EXPECT_EQ(m["company"], company);
    // These two are assertions that stop the test, because sample_quote reads the first party and
    // the first two items without checking.
    ASSERT_GE(m["parties"].size(), 1u);
    ASSERT_GE(m["items"].size(), 2u);

    EXPECT_EQ(post("/api/quote/save", Json{{"quote", {{"party", ""}}}}),
              (Json{{"ok", false}, {"error", "Please choose or type the party name"}}));
    const Json saved = post("/api/quote/save", Json{{"company", company}, {"quote", sample_quote(m)}});
    ASSERT_TRUE(saved["ok"].get<bool>()) << saved;
    const std::string number = saved["number"];
    EXPECT_EQ(number.substr(0, 3), "QT/");
    // The expected total comes from the same calculation the program uses, given the company's
    // state. This checks that the route passes the quotation through unharmed; the arithmetic
    // itself is checked with fixed figures in the PDF tests.
    const auto expected = quotes::compute(sample_quote(m), quotes::settings(company)["state"].get<std::string>());
    EXPECT_DOUBLE_EQ(saved["total"].get<double>(), expected.total);

    // No company is named in this request, and the list must still be that of the synced company.
    const Json list = get("/api/quote/list");
    EXPECT_EQ(list["company"], company);
    ASSERT_EQ(list["quotes"].size(), 1u);
    EXPECT_EQ(list["quotes"][0]["by"], "PC");
    const std::string id = std::to_string(saved["id"].get<long long>());
    EXPECT_EQ(get("/api/quote/get?id=" + id)["quote"]["number"], number);
    EXPECT_EQ(get("/api/quote/get?id=99"), (Json{{"ok", false}, {"error", "Quotation not found"}}));
    // A request without an id gets the same answer as one with an unknown id.
    EXPECT_EQ(get("/api/quote/get"), (Json{{"ok", false}, {"error", "Quotation not found"}}));

    // The number contains slashes, which cannot stand in a file name: QT/2024-25/0001 would give
    // Quotation_QT-2024-25-0001.pdf.
    const std::string file = "Quotation_" + util::replace_all(number, "/", "-") + ".pdf";
    // The presence of dl decides, not its value: even dl=0 asks for a download, and only its
    // absence shows the PDF in the browser.
    for (const auto& [query, disposition] : {std::pair{std::string(""), "inline"}, {"&dl=1", "attachment"}, {"&dl=0", "attachment"}}) {
        Reply pdf = raw("GET", "/api/quote/pdf?id=" + id + query);
        EXPECT_EQ(pdf.status, 200);
        EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
        EXPECT_EQ(pdf.header("Content-Disposition"),
                  std::string(disposition) + "; filename=\"" + file + "\"; filename*=UTF-8''" + file);
        EXPECT_EQ(pdf.body.substr(0, 9), "%PDF-1.4\n");
    }
    EXPECT_EQ(get("/api/quote/pdf?id=99"), (Json{{"ok", false}, {"error", "Quotation not found"}}));

    // The number of days is sent as text, as a form field would be, and must come back as the
    // number 30.
    Json s = post("/api/quote/settings", Json{{"settings", {{"prefix", "QUO"}, {"valid_days", "30"}}}});
    EXPECT_EQ(s["settings"]["prefix"], "QUO");
    EXPECT_EQ(s["settings"]["valid_days"], 30);
    // The request names a party but no items; the rates must then be an empty object, not null or
    // a missing key.
    EXPECT_EQ(post("/api/quote/rates", Json{{"party", m["parties"][0]["n"]}}), (Json{{"ok", true}, {"rates", Json::object()}}));
}

TEST_F(QuoteRoutes, ShareUploadsThePdfAndSaysWhatTheRelayAnswered) {
    app->syncer->sync_all();
    const Json m = get("/api/quote/masters");
    const Json saved = post("/api/quote/save", Json{{"quote", sample_quote(m)}});
    const Json id = saved["id"];

    const Json share = post("/api/quote/share", Json{{"id", id}});
    ASSERT_TRUE(share["ok"].get<bool>()) << share;
    const Json files = relay.files();
    ASSERT_EQ(files.size(), 1u);
    const std::string file = "Quotation_" + util::replace_all(saved["number"].get<std::string>(), "/", "-") + ".pdf";
    EXPECT_EQ(files[0]["name"], file);
    EXPECT_EQ(files[0]["type"], "application/pdf");
    EXPECT_EQ(relay.file_bytes(0).substr(0, 8), "%PDF-1.4");
    EXPECT_EQ(share["url"], files[0]["url"]);
    const std::string text = share["text"];
    EXPECT_EQ(text.substr(0, 5), "Dear ");
    // 17 is the length of the fixed text with its two line ends, so this compares the whole tail
    // of the message, link included.
    EXPECT_EQ(text.substr(text.size() - share["url"].get<std::string>().size() - 17),
              "\n\nQuotation PDF: " + share["url"].get<std::string>());
    // The quotation holds "98765 43210"; the link needs digits only with the country code in
    // front, hence 919876543210.
    EXPECT_EQ(share["whatsapp"], business::wa_link("919876543210", text));
    // The keys are compared in the order they arrive, so both an extra field and a changed order
    // fail.
    std::vector<std::string> keys;
    for (auto& [k, v] : share.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "url", "text", "whatsapp"}));

    // From here on the fake answers badly. A short reply leads to the program's own message, while
    // a refusal by the relay is shown to the user in the relay's words.
    relay.file_replies(RelayFake::FileReply::short_reply);
    EXPECT_EQ(post("/api/quote/share", Json{{"id", id}}), (Json{{"ok", false}, {"error", kUploadFailed}}));
    relay.file_replies(RelayFake::FileReply::failed);
    EXPECT_EQ(post("/api/quote/share", Json{{"id", id}}), (Json{{"ok", false}, {"error", RelayFake::kFileRefusal}}));
    EXPECT_EQ(post("/api/quote/share", Json{{"id", 99}}), (Json{{"ok", false}, {"error", "Quotation not found"}}));
    // The three uploads are the good one, the one with the short reply and the refused one: the
    // fake records a file even when it answers badly. The unknown id adds none.
    EXPECT_EQ(relay.files().size(), 3u) << "nothing is uploaded for a quotation that is not stored";
    // Without a relay address the user reads the sharing error, not a fault.
    cfg->ai_proxy_url = "";
    EXPECT_EQ(post("/api/quote/share", Json{{"id", id}}), (Json{{"ok", false}, {"error", kUploadFailed}}));
}

// Calls the phone's request handler directly with a paired device. It returns a status code
// together with the reply, and refusals carry a real error status here, unlike the browser routes.
TEST_F(QuoteRoutes, PhoneQuotationRequests) {
    app->syncer->sync_all();
    const Json salesman = relay.pair_device("Ravi", "salesman");
    auto [code, m] = mobile::handle(*app->mobile, "/quote/masters", Json::object(), salesman);
    ASSERT_EQ(code, 200) << m;
    Json quote = sample_quote(m);
    // Without a mobile number the reply must hold an empty one, and the share link must leave the
    // choice of chat to the user.
    quote.erase("mobile");
    auto [saved_code, saved] = mobile::handle(*app->mobile, "/quote/save", Json{{"quote", quote}}, salesman);
    ASSERT_EQ(saved_code, 200) << saved;
    std::vector<std::string> keys;
    for (auto& [k, v] : saved.items()) keys.push_back(k);
    // The phone receives the PDF itself with the save reply, as base64 text, so it needs no second
    // request to show it.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "id", "number", "total", "pdf", "file", "text", "mobile"}));
    std::string pdf;
    ASSERT_TRUE(util::base64_decode(saved["pdf"].get<std::string>(), pdf));
    EXPECT_EQ(pdf.substr(0, 8), "%PDF-1.4");
    EXPECT_EQ(saved["file"].get<std::string>().find('/'), std::string::npos);
    EXPECT_EQ(saved["mobile"], "");
    // The author is the name of the paired device with the app's label; a quotation saved through
    // the browser says "PC" instead.
    EXPECT_EQ(quotes::get(saved["id"])["by"], "Ravi (Kivo Z)");

    auto [share_code, share] = mobile::handle(*app->mobile, "/quote/share", Json{{"id", saved["id"]}}, salesman);
    ASSERT_EQ(share_code, 200) << share;
    EXPECT_EQ(share["url"], relay.files()[0]["url"]);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // a prefix. The query follows the base address directly, with no number between them.
    EXPECT_EQ(share["whatsapp"].get<std::string>().rfind(std::string(business::kWaBase) + "?text=", 0), 0u)
        << "no number: the user picks the chat";

    auto [list_code, list] = mobile::handle(*app->mobile, "/quote/list", Json::object(), salesman);
    EXPECT_EQ(list_code, 200);
    EXPECT_EQ(list["quotes"].size(), 1u);
    // The empty save is refused for its party and the one with party X for its items, so the party
    // is checked first. The last row shows that a path known to the browser, fetching one
    // quotation, is not offered to the phone and gives 404.
    const std::vector<std::tuple<std::string, Json, int, std::string>> refusals = {
        {"/quote/save", Json{{"quote", {{"party", "X"}}}}, 400, "Please add at least one item with quantity"},
        {"/quote/save", Json::object(), 400, "Please choose or type the party name"},
        {"/quote/share", Json{{"id", 99}}, 400, "Quotation not found"},
        {"/quote/get", Json::object(), 404, "unknown request /quote/get"},
    };
    for (const auto& [path, body, status, error] : refusals) {
        auto [c, a] = mobile::handle(*app->mobile, path, body, salesman);
        EXPECT_EQ(c, status) << path;
        EXPECT_EQ(a, (Json{{"ok", false}, {"error", error}})) << path;
    }
    // The same short reply as in the browser test, now seen from the phone: the text is equal, but
    // the status is 400.
    relay.file_replies(RelayFake::FileReply::short_reply);
    auto [refused_code, refused] = mobile::handle(*app->mobile, "/quote/share", Json{{"id", saved["id"]}}, salesman);
    EXPECT_EQ(refused_code, 400);
    EXPECT_EQ(refused["error"], kUploadFailed);
}

}  // namespace
}  // namespace zandrel::testing
