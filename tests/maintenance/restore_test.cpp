// The listing and the restore: which member names may come back, the safety
// backup, secrets kept, databases restored through SQLite while they are in
// use, and archives taken while threads write passing unzip -t.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "maintenance/backup.hpp"
#include "maintenance/backup_env.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/sqlite.hpp"

namespace zandrel {
namespace {

namespace fs = std::filesystem;
using testing::BackupEnv;

// Writes an archive with the given members (name, bytes) into `folder`.
fs::path make_archive(const fs::path& folder, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& members) {
    fs::create_directories(folder);
    util::zip::ZipWriter w(folder / name);
    for (const auto& [n, b] : members) w.add(n, b);
    w.finish();
    return folder / name;
}

TEST(BackupRestore, MemberNamesThatCouldLeaveTheDataFolderAreSkipped) {
    BackupEnv env;
    fs::path data = config::data_dir();
    struct Case {
        std::string name;
        fs::path target;
    } cases[] = {
        {"config.ini", env.dir / "config.ini"},
        {"data/a.json", data / "a.json"},
        {"data/sub/new.json", data / "sub" / "new.json"},
        {"data/.../x", data / "..." / "x"},
        {"data/..a/x", data / "..a" / "x"},
        {"data/../x", {}},
        {"data/a/../../x", {}},
        {"../config.ini", {}},
        {"data/a\\..\\..\\x", {}},
        {"data/C:/Windows/x", {}},
        {"data/c:x", {}},
        {"data//x", {}},
        {"data/./x", {}},
        {"/etc/passwd", {}},
        {"data//etc/passwd", {}},
        {"CONFIG.INI", {}},
        {"BACKUP_INFO.txt", {}},
        {"data/sub/", {}},
        {"data/", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::restore_target(c.name), c.target) << c.name;
    EXPECT_EQ(backup::restore_target("data/a.json", true), fs::path());
    // A link inside the data folder that points out of it is not followed.
    fs::create_directories(env.dir / "outside");
    fs::create_directory_symlink(env.dir / "outside", data / "link");
    EXPECT_EQ(backup::restore_target("data/link/x.json"), fs::path());
}

TEST(BackupRestore, ListsArchivesNewestFirstAndRefusesWhatItDoesNotList) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    fs::path a = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", {});
    fs::path b = make_archive(folder, "Kivo_AI_backup_OTHER_2024-03-02.zip", {});
    make_archive(folder, "Kivo_AI_backup_PC_2024-03-03.ZIP", {});
    make_archive(folder, "kivo_ai_backup_PC_2024-03-03.zip", {});
    make_archive(folder, "Kivo_AI_backup_PC_2024-03-03.zip.part", {});
    auto t0 = fs::file_time_type::clock::now();
    fs::last_write_time(a, t0 - std::chrono::hours(2));
    fs::last_write_time(b, t0 - std::chrono::hours(1));

    backup::BackupListing l = backup::listing(*env.cfg);
    ASSERT_EQ(l.items.size(), 2u);
    EXPECT_EQ(l.items[0].name, "Kivo_AI_backup_OTHER_2024-03-02.zip");
    EXPECT_EQ(l.items[0].path, b.string());
    EXPECT_EQ(l.items[0].folder, folder);
    EXPECT_EQ(l.items[0].size, fs::file_size(b));
    EXPECT_EQ(l.items[0].time.size(), 16u);
    EXPECT_EQ(l.items[1].name, "Kivo_AI_backup_PC_2024-03-01.zip");
    Json j = l.to_json();
    EXPECT_EQ(j.dump(), Json(j).dump());
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"folders", "warning", "last", "last_error", "items", "has_records"}));

    for (std::string bad : {std::string(), (fs::path(folder) / "KIVO_AI_backup_PC_2024-03-01.zip").string(),
                            folder + "//Kivo_AI_backup_PC_2024-03-01.zip", (env.dir / "elsewhere.zip").string()}) {
        try {
            backup::restore(*env.cfg, bad);
            ADD_FAILURE() << bad;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Backup file not found");
        }
    }
    EXPECT_EQ(backup::listing(*env.cfg).items.size(), 2u);  // no safety backup was made
}

TEST(BackupRestore, RestoresFilesAfterASafetyBackupAndKeepsThePresentSecrets) {
    BackupEnv env("[daily_report]\nsmtp_password = dpapi:UFJFU0VOVA==\n[ai]\napi_key = dpapi:S0VZ\n");
    testing::set_local_clock(2024, 3, 31, 17, 45);
    std::string folder = env.use_folder("bk");
    env.write_data("saved_reports.json", "[\"now\"]");
    env.write_data("only_now.json", "kept");
    fs::path old = make_archive(folder, "Kivo_AI_backup_PC_2020-01-01.zip",
                                {{"data/saved_reports.json", "[\"then\"]"},
                                 {"data/sub/new.json", "{}"},
                                 {"data/../escape.json", "no"},
                                 {"BACKUP_INFO.txt", "info"},
                                 {"config.ini", "[daily_report]\nsmtp_password =  \nsmtp_user = me\n[ai]\nmodel = m\n"}});

    int n = backup::restore(*env.cfg, old.string());
    EXPECT_EQ(n, 3);
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"then\"]");
    EXPECT_EQ(*util::read_file(env.data() / "sub" / "new.json"), "{}");
    EXPECT_EQ(*util::read_file(env.data() / "only_now.json"), "kept");
    EXPECT_FALSE(fs::exists(env.dir / "escape.json"));
    EXPECT_FALSE(fs::exists(env.data() / "saved_reports.json.tmp"));
    config::Config back(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(back.smtp_password_raw.get(), "dpapi:UFJFU0VOVA==");
    EXPECT_EQ(back.api_key_raw.get(), "dpapi:S0VZ");
    EXPECT_EQ(back.smtp_user.get(), "me");
    // The chosen archive, though older than the kept days, was not pruned,
    // and the safety backup holds the state before.
    EXPECT_TRUE(fs::exists(old));
    fs::path safety = fs::path(folder) / "Kivo_AI_backup_OFFICE-PC_before_restore_2024-03-31_1745.zip";
    ASSERT_TRUE(fs::exists(safety));
    EXPECT_EQ(testing::member_bytes(safety, "data/saved_reports.json"), "[\"now\"]");

    // A restored config.ini with its own password keeps it; the key it lacks
    // comes back in its stored form.
    fs::path own = make_archive(folder, "Kivo_AI_backup_PC_2024-03-30.zip",
                                {{"config.ini", "[daily_report]\nsmtp_password = dpapi:T1dO\n"}});
    EXPECT_EQ(backup::restore(*env.cfg, own.string()), 1);
    config::Config again(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(again.smtp_password_raw.get(), "dpapi:T1dO");
    EXPECT_EQ(again.api_key_raw.get(), "dpapi:S0VZ");
}

TEST(BackupRestore, DamagedArchivesAndAFailingMemberStopTheRestore) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    fs::path junk = env.dir.write("bk/Kivo_AI_backup_PC_2024-03-01.zip", "not a zip");
    EXPECT_THROW(backup::restore(*env.cfg, junk.string()), util::zip::ZipError);

    env.write_data("c.json", "old c");
    env.dir.write("data/b", "a file where a folder must go");
    fs::path three = make_archive(folder, "Kivo_AI_backup_PC_2024-03-02.zip",
                                  {{"data/a.json", "new a"}, {"data/b.json", "new b"}, {"data/b/c.json", "x"},
                                   {"data/c.json", "new c"}});
    EXPECT_THROW(backup::restore(*env.cfg, three.string()), std::system_error);
    EXPECT_EQ(*util::read_file(env.data() / "a.json"), "new a");
    EXPECT_EQ(*util::read_file(env.data() / "b.json"), "new b");
    EXPECT_EQ(*util::read_file(env.data() / "c.json"), "old c");
}

// Writes rows into a WAL database until told to stop; each row one commit.
void keep_writing(const fs::path& db, std::atomic<bool>& stop, std::atomic<int>& rows) {
    util::sql::Db con(db);
    con.exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)");
    while (!stop) {
        util::sql::Transaction tx(con);
        con.prepare("INSERT INTO t(v) VALUES (?)").args(std::string(200, 'x')).run();
        tx.commit();
        ++rows;
    }
}

TEST(BackupRestore, ArchivesTakenWhileDatabasesAreWrittenAreWholeAndComeBackWhole) {
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip is not installed";
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("saved_reports.json", "[]");
    fs::path cctv = env.data() / "cctv.sqlite";
    fs::path mobile = env.data() / "mobile_entries.db";
    std::atomic<bool> stop{false};
    std::atomic<int> rows_a{0}, rows_b{0};
    std::thread wa([&] { keep_writing(cctv, stop, rows_a); });
    std::thread wb([&] { keep_writing(mobile, stop, rows_b); });
    while (rows_a < 50 || rows_b < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    backup::BackupResult r = backup::backup_now(*env.cfg);
    stop = true;
    wa.join();
    wb.join();
    ASSERT_TRUE(r.ok) << r.to_json().dump();
    std::string cmd = "unzip -tqq '" + r.saved_to[0] + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto members = testing::members_of(r.saved_to[0]);
    for (const auto& m : members) {
        EXPECT_FALSE(m.ends_with("-wal") || m.ends_with("-shm") || m.ends_with("-journal")) << m;
    }
    ASSERT_NE(std::find(members.begin(), members.end(), "data/cctv.sqlite"), members.end());
    ASSERT_NE(std::find(members.begin(), members.end(), "data/mobile_entries.db"), members.end());

    // While a reader holds the live databases open, the restore puts the
    // archived rows back; the reader's next query sees them, whole.
    util::sql::Db reader(cctv, util::sql::OpenOptions{.read_only = true});
    auto count = [](util::sql::Db& d) { return std::get<std::int64_t>(*d.scalar("SELECT count(*) FROM t")); };
    std::int64_t now_rows = count(reader);
    std::string snapshot = testing::member_bytes(r.saved_to[0], "data/cctv.sqlite");
    int n = backup::restore(*env.cfg, r.saved_to[0]);
    EXPECT_EQ(n, static_cast<int>(members.size()) - 1);
    for (const fs::path& db : {cctv, mobile}) {
        util::sql::Db check(db, util::sql::OpenOptions{.read_only = true});
        EXPECT_EQ(std::get<std::string>(*check.scalar("PRAGMA integrity_check")), "ok") << db;
    }
    std::int64_t after = count(reader);
    EXPECT_LE(after, now_rows);
    EXPECT_GE(after, 50);
    EXPECT_FALSE(fs::exists(env.data() / "cctv.sqlite.tmp"));
}

}  // namespace
}  // namespace zandrel
