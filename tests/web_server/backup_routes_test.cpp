// "Back up now" over a real server and App: the archive the user asked for
// stays beside the day's automatic one, and the list shows both.
#include <gtest/gtest.h>

#include <set>

#include "maintenance/backup.hpp"
#include "support/app_server.hpp"
#include "support/raw_client.hpp"
#include "util/files.hpp"
#include "util/zip.hpp"

namespace zandrel::web {
namespace {

namespace fs = std::filesystem;

std::string member_text(const std::string& archive, const std::string& name) {
    util::zip::ZipReader z{fs::path(archive)};
    std::string out;
    while (z.next())
        if (z.name() == name) z.read([&](std::string_view piece) { out.append(piece); });
    return out;
}

class BackupRoutes : public testing::AppRoutesTest {};

TEST_F(BackupRoutes, ABackupByHandIsNotReplacedByTheAutomaticOne) {
    testing::AppStart s;
    s.config_ini = "[sync]\ninterval_minutes = 0\n";
    s.before_app = [this](config::Config& c) { c.backup_folder = (dir / "bk").string(); };
    start_app(std::move(s));
    backup::forget_folder_choice();
    backup::reset_state();
    dir.write("data/saved_reports.json", "[\"first\"]");

    Json by_hand = testing::json_call(server->port(), "POST", "/api/backup/now", Json::object());
    ASSERT_EQ(by_hand["ok"], true) << by_hand.dump();
    std::string kept = by_hand["saved_to"][0].get<std::string>();
    dir.write("data/saved_reports.json", "[\"first\", \"second\"]");
    backup::BackupResult automatic = backup::backup_now(*cfg);
    ASSERT_TRUE(automatic.ok);

    EXPECT_NE(automatic.saved_to[0], kept);
    EXPECT_EQ(member_text(kept, "data/saved_reports.json"), "[\"first\"]");
    Json list = testing::json_call(server->port(), "GET", "/api/backup");
    std::set<std::string> listed;
    for (const auto& item : list["items"]) listed.insert(item["path"].get<std::string>());
    EXPECT_EQ(listed, (std::set<std::string>{kept, automatic.saved_to[0]}));
}

}  // namespace
}  // namespace zandrel::web
