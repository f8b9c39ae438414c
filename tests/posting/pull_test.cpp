// Pull from an outside software's export: address, key, since and the
// failure texts, against the fake outside software.
#include <gtest/gtest.h>

#include "fakes/outside_software.hpp"
#include "posting/posting.hpp"

namespace zandrel::posting {
namespace {

using testing::OutsideSoftware;

// Checks how an address and a voucher export are fetched from an outside program over HTTP, with a
// local fake server recording the targets, dates and keys it receives. Calls that should fail go
// through this helper, which turns an EntryError into its text so that the exact wording can be
// compared. Another exception type passes through and fails the test, and a call that does not
// throw gives "(accepted)", which matches none of the expected texts.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const EntryError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Pull, Address) {
    // Trailing slashes are dropped before the path is added, and an empty since counts as none, so
    // no bare "?since=" is sent.
    EXPECT_EQ(export_url("https://erp.example//", std::nullopt), "https://erp.example/kivo-ai/tally-export");
    EXPECT_EQ(export_url("https://erp.example", std::string()), "https://erp.example/kivo-ai/tally-export");
    EXPECT_EQ(export_url("https://erp.example/", std::string("2024-05-01 10:20:30")),
              "https://erp.example/kivo-ai/tally-export?since=2024-05-01+10%3A20%3A30");
    // An address that is absent, null or nothing but slashes gets the same refusal, since "///" is
    // empty once its slashes are cut.
    for (Json src : {Json{{"name", "ERP"}}, Json{{"name", "ERP"}, {"url", "///"}}, Json{{"name", "ERP"}, {"url", nullptr}}})
        EXPECT_EQ(refusal([&] { pull(src); }),
                  "Web address (URL) for this software is not entered - please enter it on the Software page");
}

TEST(Pull, KeySinceAndSource) {
    OutsideSoftware sw("k3y");
    Json src{{"name", "Fake ERP"}, {"url", sw.url() + "/"}, {"api_key", "k3y"}};
    Json v = pull(src, std::string("2024-05-01 10:20:30"));
    EXPECT_EQ(v["source"], "Fake ERP");
    EXPECT_EQ(v["vouchers"].size(), 1u);
    ASSERT_EQ(sw.since_seen().size(), 1u);
    EXPECT_EQ(*sw.since_seen()[0], "2024-05-01 10:20:30");
    EXPECT_EQ(sw.auth_seen()[0], "Bearer k3y");
    EXPECT_EQ(sw.targets()[0], "/kivo-ai/tally-export?since=2024-05-01+10%3A20%3A30");

    // Without an api_key no Authorization value arrives, and a source named in the payload is kept
    // in place of the configured name.
    OutsideSoftware open;
    open.set_payload(Json{{"source", "Own"}, {"vouchers", Json::array()}});
    EXPECT_EQ(pull(Json{{"name", "N"}, {"url", open.url()}})["source"], "Own");
    EXPECT_EQ(open.auth_seen()[0], "");
    EXPECT_FALSE(open.since_seen()[0]);
    open.set_payload(Json::array({1, 2}));
    EXPECT_EQ(pull(Json{{"name", "N"}, {"url", open.url()}}), Json::array({1, 2}));
    open.set_mode(OutsideSoftware::Mode::bom);
    EXPECT_EQ(pull(Json{{"name", "N"}, {"url", open.url()}}), Json::array({1, 2}));
}

TEST(Pull, FailureTexts) {
    OutsideSoftware sw("k3y");
    Json src{{"name", "Fake ERP"}, {"url", sw.url()}, {"api_key", "wrong"}};
    EXPECT_EQ(refusal([&] { pull(src); }), "Fake ERP returned HTTP 401 (wrong API key?)");
    // With the right key in place, the failures below come from the server's mode and not from the
    // 401 above.
    src["api_key"] = "k3y";
    const std::pair<OutsideSoftware::Mode, std::string> cases[] = {
        {OutsideSoftware::Mode::forbidden, "Fake ERP returned HTTP 403 (wrong API key?)"},
        {OutsideSoftware::Mode::not_found, "Fake ERP returned HTTP 404 - /kivo-ai/tally-export is not built yet"},
        {OutsideSoftware::Mode::server_error, "Fake ERP returned HTTP 500"},
        {OutsideSoftware::Mode::empty, "Fake ERP did not send JSON"},
    };
    for (const auto& [mode, msg] : cases) {
        sw.set_mode(mode);
        EXPECT_EQ(refusal([&] { pull(src); }), msg);
    }
    sw.set_mode(OutsideSoftware::Mode::oversized);
    // rfind with position 0 matches only at the start, so this pins the prefix and leaves the rest
    // of the text free.
    EXPECT_EQ(refusal([&] { pull(src); }).rfind("No data from Fake ERP: ", 0), 0u);
    sw.set_mode(OutsideSoftware::Mode::redirect);
    EXPECT_EQ(refusal([&] { pull(src); }).rfind("No data from Fake ERP: ", 0), 0u);
    EXPECT_EQ(refusal([&] { pull(Json{{"name", "Gone"}, {"url", "http://127.0.0.1:1"}}, std::nullopt, 3); })
                  .rfind("No data from Gone: ", 0),
              0u);
}

TEST(Pull, KeyNeverTravelsInTheClear) {
    // A public address over plain HTTP: refused before anything is sent.
    Json src{{"name", "ERP"}, {"url", "http://8.8.8.8:9"}, {"api_key", "secret"}};
    std::string m = refusal([&] { pull(src, std::nullopt, 2); });
    EXPECT_EQ(m.rfind("No data from ERP: the API key is sent only over HTTPS", 0), 0u) << m;
}

}  // namespace
}  // namespace zandrel::posting
