// "Back up now" over a real server and App: the archive the user asked for
// stays beside the day's automatic one, and the list shows both.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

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
        start();
        dir.write("data/saved_reports.json", "[\"first\"]");
        Json by_hand = testing::json_call(server->port(), "POST", "/api/backup/now", Json::object());
        EXPECT_EQ(by_hand["ok"], true) << by_hand.dump();
        if (by_hand["ok"] != true) return "";
        return by_hand["saved_to"][0].get<std::string>();
    }

    // The app started with a backup folder of its own and a fresh backup state.
    void start() {
        testing::AppStart s;
        s.config_ini = "[sync]\ninterval_minutes = 0\n";
        s.before_app = [this](config::Config& c) { c.backup_folder = (dir / "bk").string(); };
        start_app(std::move(s));
        backup::forget_folder_choice();
        backup::reset_state();
    }

    // The restore of `archive` asked for by a page, `at_step` (a restore
    // step, detail::set_step_hook) run when the restore reaches `step`; the
    // answer.
    Json restore_with(const std::string& archive, const std::string& step, const std::function<void()>& at_step) {
        backup::detail::set_step_hook([&](const std::string& reached) {
            if (reached == step) at_step();
        });
        testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
        return testing::json_call(server->port(), "POST", "/api/backup/restore", Json{{"path", archive}}, 200, 60000);
    }
};

// A restore stopped by a failure before it has replaced a file says so
// first, whatever failed: the mark a save is checked against, its journal,
// or anything else on the way. Every file stays as it was, and neither its
// staging folder nor a record of being done is left.
TEST_F(BackupRoutes, ARestoreStoppedBeforeItReplacesAFileSaysNothingWasRestored) {
    const std::string saved = start_with_a_backup();
    ASSERT_FALSE(saved.empty());
    const fs::path data = dir / "data";
    // A folder with a file in it where a file is to be written: neither a
    // write into it nor a rename over it goes.
    auto in_the_way = [](const fs::path& at) {
        std::error_code ec;
        fs::remove(at, ec);
        fs::create_directories(at / "in the way");
    };
    struct Case {
        std::string name;
        std::function<void()> fail;
        std::string said;  // in the answer after the words that nothing was restored
    } cases[] = {
        {"the mark cannot be written", [&] { in_the_way(data / ".restore.count"); },
         "its mark in the data folder could not be written"},
        {"the journal cannot be written", [&] { in_the_way(data / ".restoring" / "journal.json.tmp"); },
         "journal.json.tmp"},
        {"another failure", [] { throw std::runtime_error("the drive went away"); }, "the drive went away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("data/saved_reports.json", "[\"first\", \"second\"]");
        Json answer = restore_with(saved, "checked", c.fail);
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        const std::string said = answer.value("error", "");
        EXPECT_TRUE(said.starts_with("Nothing was restored - the restore changed nothing: ")) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(util::read_file(data / "saved_reports.json"), std::optional<std::string>("[\"first\", \"second\"]"));
        EXPECT_FALSE(fs::exists(data / ".restoring"));
        EXPECT_FALSE(fs::exists(data / "restore_recovery.txt"));
        fs::remove_all(data / ".restore.count");
    }
}

// A journal that reached the disk and will not go is followed by the next
// start: the answer must not say that the restore changed nothing.
TEST_F(BackupRoutes, ARestoreWhoseJournalWillNotGoDoesNotSayItChangedNothing) {
    const std::string saved = start_with_a_backup();
    ASSERT_FALSE(saved.empty());
    dir.write("data/saved_reports.json", "[\"first\", \"second\"]");
    // A folder with a file in it where the journal goes: neither its write
    // nor its removal goes.
    Json answer = restore_with(saved, "checked", [&] { fs::create_directories(dir / "data/.restoring/journal.json/in the way"); });
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    const std::string said = answer.value("error", "");
    EXPECT_FALSE(said.starts_with("Nothing was restored")) << said;
    EXPECT_NE(said.find("could not be removed, so the next start of Kivo AI finishes this restore"), std::string::npos) << said;
    EXPECT_EQ(util::read_file(dir / "data/saved_reports.json"), std::optional<std::string>("[\"first\", \"second\"]"));
    std::error_code ec;
    fs::remove_all(dir / "data/.restoring", ec);
}

// A restore whose record of being done cannot be written is done all the
// same, and its answer says that the record is missing: a page closed
// before the answer is seen would leave the next start nothing to say.
TEST_F(BackupRoutes, ARestoreWhoseRecordOfBeingDoneCannotBeWrittenSaysSo) {
    const std::string saved = start_with_a_backup();
    ASSERT_FALSE(saved.empty());
    dir.write("data/saved_reports.json", "[\"first\", \"second\"]");
    Json answer = restore_with(saved, "notes", [&] { fs::create_directories(dir / "data/restore_recovery.txt/in the way"); });
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    const std::string unkept = "The restore's own record that it had finished could not be written (";
    const std::string message = answer.value("message", "");
    EXPECT_NE(message.find(unkept), std::string::npos) << message;
    EXPECT_NE(message.find("the next start will not say that the restore was done."), std::string::npos) << message;
    stop_app();  // the restore's own end too
    EXPECT_EQ(util::read_file(dir / "data/saved_reports.json"), std::optional<std::string>("[\"first\"]"));
    EXPECT_FALSE(fs::exists(dir / "data/.restoring"));
    EXPECT_FALSE(fs::exists(dir / "data/saved_reports.json.before-restore.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "data/restore_recovery.txt"));
}

// Another page's word that it showed an answer leaves a running restore's
// record of being done, whether it names another answer or, as a page
// from before the answers were named does, none: only the restore's own
// page, naming its answer, takes the record away.
TEST_F(BackupRoutes, AnotherPagesWordThatItShowedAnAnswerLeavesARunningRestoresRecord) {
    const std::string saved = start_with_a_backup();
    ASSERT_FALSE(saved.empty());
    const fs::path record = dir / "data/restore_recovery.txt";
    struct Case {
        std::string name;
        Json body;
    } cases[] = {
        {"a page naming no answer", Json::object()},
        {"a page naming another answer", Json{{"shown_id", "an answer of another restore"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("data/saved_reports.json", "[\"first\", \"second\"]");
        std::mutex m;
        std::condition_variable changed;
        bool paused = false, go_on = false;
        // The restore is held once it has answered, as it removes what the replaced files held.
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step != "tidy data/saved_reports.json") return;
            std::unique_lock lk(m);
            paused = true;
            changed.notify_all();
            changed.wait(lk, [&] { return go_on; });
        });
        testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
        Json answer;
        std::thread page([&] {
            answer = testing::json_call(server->port(), "POST", "/api/backup/restore", Json{{"path", saved}}, 200, 60000);
        });
        bool held = false;
        {
            std::unique_lock lk(m);
            held = changed.wait_for(lk, std::chrono::seconds(60), [&] { return paused; });
        }
        // Another page says it showed an answer while the restore runs.
        Json other;
        std::optional<std::string> kept;
        if (held) {
            other = testing::json_call(server->port(), "POST", "/api/backup/restore_shown", c.body);
            kept = util::read_file(record);
        }
        {
            std::lock_guard lk(m);
            go_on = true;
        }
        changed.notify_all();
        page.join();
        ASSERT_TRUE(held) << "the restore never reached the removal of the old content";
        EXPECT_EQ(other["ok"], true) << other.dump();
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_TRUE(kept.value_or("").starts_with("A restore had finished, but Kivo AI or its page was closed before the "
                                                   "answer was shown (")) << kept.value_or("(no record)");
        // The same word once the restore has ended (its lock is free), before
        // its own page has shown the answer.
        for (int i = 0; i < 600 && !backup::detail::try_folder_lock(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        testing::json_call(server->port(), "POST", "/api/backup/restore_shown", c.body);
        EXPECT_TRUE(fs::exists(record));
        // Its own page, once it has shown the answer.
        Json own = testing::json_call(server->port(), "POST", "/api/backup/restore_shown",
                                      Json{{"shown_id", answer.value("shown_id", "")}});
        EXPECT_EQ(own["ok"], true) << own.dump();
        EXPECT_FALSE(fs::exists(record));
        // The restore's own end too, before the next one.
        stop_app();
        start();
    }
}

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
    Json shown = testing::json_call(server->port(), "POST", "/api/backup/restore_shown",
                                    Json{{"shown_id", restored.value("shown_id", "")}});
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
