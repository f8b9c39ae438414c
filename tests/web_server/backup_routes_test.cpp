// "Back up now" over a real server and App: the archive the user asked for
// stays beside the day's automatic one, and the list shows both.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "maintenance/backup.hpp"
#include "maintenance/backup_detail.hpp"
#include "support/restore.hpp"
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

class BackupRoutes : public testing::AppRoutesTest {
protected:
    // The app started with a backup folder of its own and a fresh backup
    // state, one saved report written and backed up by hand through the
    // route; the archive's path, empty when the backup failed.
    std::string start_with_a_backup() {
        testing::AppStart s;
        s.config_ini = "[sync]\ninterval_minutes = 0\n";
        s.before_app = [this](config::Config& c) { c.backup_folder = (dir / "bk").string(); };
        start_app(std::move(s));
        backup::forget_folder_choice();
        backup::reset_state();
        dir.write("data/saved_reports.json", "[\"first\"]");
        Json by_hand = testing::json_call(server->port(), "POST", "/api/backup/now", Json::object());
        EXPECT_EQ(by_hand["ok"], true) << by_hand.dump();
        if (by_hand["ok"] != true) return "";
        return by_hand["saved_to"][0].get<std::string>();
    }
};

TEST_F(BackupRoutes, ABackupByHandIsNotReplacedByTheAutomaticOne) {
    std::string kept = start_with_a_backup();
    ASSERT_FALSE(kept.empty());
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


// The user hears that the restore is done once every file is in, not after
// the old content of thousands of replaced files has been removed: that
// removal waits here until the answer has come (or, when the answer waits
// for the removal, for a while, and then says so). It is still finished
// before the restore lets the folder go.
TEST_F(BackupRoutes, ARestoreAnswersBeforeItRemovesWhatTheReplacedFilesHeld) {
    const std::string saved = start_with_a_backup();
    ASSERT_FALSE(saved.empty());
    dir.write("data/saved_reports.json", "[\"first\", \"second\"]");

    std::mutex m;
    std::condition_variable changed;
    bool answered = false, removed_unanswered = false;
    backup::detail::set_step_hook([&](const std::string& step) {
        if (step != "tidy data/saved_reports.json") return;
        std::unique_lock lk(m);
        removed_unanswered = !changed.wait_for(lk, std::chrono::seconds(5), [&] { return answered; });
    });
    testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
    Json restored = testing::json_call(server->port(), "POST", "/api/backup/restore", Json{{"path", saved}},
                                          200, 60000);
    {
        std::lock_guard lk(m);
        answered = true;
    }
    changed.notify_all();
    EXPECT_EQ(restored["ok"], true) << restored.dump();
    // The next start would say the restore finished until the page says it showed the answer.
    EXPECT_TRUE(fs::exists(dir / "data/restore_recovery.txt"));
    Json shown = testing::json_call(server->port(), "POST", "/api/backup/restore_shown", Json::object());
    EXPECT_EQ(shown["ok"], true);
    EXPECT_FALSE(fs::exists(dir / "data/restore_recovery.txt"));
    stop_app();  // the restore's own end too

    std::lock_guard lk(m);
    EXPECT_FALSE(removed_unanswered) << "the old content was removed before the user heard the outcome";
    EXPECT_EQ(util::read_file(dir / "data/saved_reports.json"), std::optional<std::string>("[\"first\"]"));
    EXPECT_FALSE(fs::exists(dir / "data/saved_reports.json.before-restore.tmp"));
    EXPECT_FALSE(fs::exists(dir / "data/.restoring"));
}

}  // namespace
}  // namespace zandrel::web
