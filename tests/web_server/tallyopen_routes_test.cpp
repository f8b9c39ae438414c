// "Test now" over a real server and App: the pass runs on a thread of its
// own, which the App waits for before it goes.
#include <gtest/gtest.h>

#include <memory>

#include "setup/tallyopen.hpp"
#include "support/app_server.hpp"
#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "web/app.hpp"

namespace zandrel::web {
namespace {

class TallyOpenRoutes : public testing::AppRoutesTest {
protected:
    void SetUp() override {
        testing::AppStart s;
        // Nothing listens on Tally's port: the pass ends soon after it starts.
        s.config_ini = "[tally]\nport = " + std::to_string(testing::free_port()) + "\n[sync]\ninterval_minutes = 0\n";
        start_app(std::move(s));
    }
};

TEST_F(TallyOpenRoutes, TheTestPassEndsBeforeTheAppIsGone) {
    for (int round = 0; round < 3; ++round) {
        if (round > 0) SetUp();
        Json started = testing::json_call(server->port(), "POST", "/api/tallyopen/test", Json::object());
        EXPECT_EQ(started["message"], "Started");
        // The pass holds the opener, and the opener the App: once the App is
        // gone, so must the pass be.
        std::weak_ptr<tallyopen::TallyOpener> opener = app->tallyopen;
        stop_app();
        EXPECT_TRUE(opener.expired()) << "round " << round;
    }
}

}  // namespace
}  // namespace zandrel::web
