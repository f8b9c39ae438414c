// The backup writer: PC label, file list, folder choice and its cache,
// retention, archive names and contents, the blanked config.ini.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "maintenance/backup.hpp"
#include "maintenance/backup_env.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/sqlite.hpp"
#include "util/text.hpp"

namespace zandrel {
namespace {

namespace fs = std::filesystem;
using testing::BackupEnv;

TEST(BackupLabel, KeepsOnlyLettersDigitsUnderscoreAndDash) {
    struct Case {
        std::string name, label;
    } cases[] = {
        {"DESKTOP-7QK2L9M", "DESKTOP-7QK2L9M"},
        {"Accounts PC (2)", "AccountsPC2"},
        {"my office.pc", "myofficepc"},
        {"\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xB5\xE0\xA5\x8B", "PC"},  // Devanagari only
        {"", "PC"},
        {"!!!", "PC"},
        {std::string(40, 'a'), std::string(30, 'a')},
        {"a_b-c", "a_b-c"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::pc_label_of(c.name), c.label) << c.name;
}

TEST(BackupFiles, ListsTheUsersOwnFilesAndLeavesOutCopiesTemporariesAndSideFiles) {
    BackupEnv env;
    env.write_data("Company A.db", "x");
    env.write_data("Company A.db-wal", "x");
    env.write_data("Company A.db-shm", "x");
    env.write_data("saved_reports.json", "[]");
    env.write_data("saved_reports.json.tmp", "[");
    env.write_data("Mobile_Entries.db", "x");
    env.write_data("mobile_entries.db-journal", "x");
    env.write_data("REPORT.TMP", "x");
    env.write_data("ok.DB", "x");
    env.write_data("last_tally_request.txt", "x");
    env.write_data("json_inbox/tally_query.txt", "x");
    env.write_data("json_inbox/TALLY_QUERY.TXT", "x");
    env.write_data("json_inbox/deep/a.json", "{}");
    env.write_data("backup/old.json", "x");
    env.write_data("x/backup/older.json", "x");
    env.write_data("Backup/kept.json", "x");
    env.write_data("notes.txt-wal", "not a database's");
    env.write_data("json_inbox/a.json", "{}");
    env.write_data("big.bin", "not the program's");
    {
        util::sql::Db q(env.data() / "quotations.sqlite");  // WAL: leaves -wal and -shm beside it
        q.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);");
        util::sql::Db m(env.data() / "mobile_entries.db");
        m.exec("CREATE TABLE e(a)");
    }
    env.write_data("quotations.sqlite-journal", "stale");

    backup::FileList files = backup::list_files();
    std::set<std::string> members;
    for (const auto& f : files) members.insert(f.member);
    // Only the program's own files: nothing it does not write there itself.
    std::set<std::string> want = {"data/saved_reports.json", "data/mobile_entries.db", "data/json_inbox/a.json",
                                  "data/quotations.sqlite", "config.ini"};
    EXPECT_EQ(members, want);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back().member, "config.ini");
    EXPECT_EQ(files.back().source, env.dir / "config.ini");
    EXPECT_EQ(files.size(), want.size());
    // A folder's own files come before those of its sub-folders.
    auto at = [&](const std::string& m) {
        return std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.member == m; }) - files.begin();
    };
    EXPECT_LT(at("data/saved_reports.json"), at("data/json_inbox/a.json"));
}

TEST(BackupFiles, MissingDataFolderAndRecordFiles) {
    BackupEnv env;
    fs::remove_all(env.data());
    auto files = backup::list_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].member, "config.ini");
    EXPECT_FALSE(backup::has_records());
    EXPECT_EQ(backup::newest({}), 0.0);
    EXPECT_EQ(backup::newest({{env.dir / "gone.json", "data/gone.json"}}), 0.0);

    env.write_data("sub/entries_log.jsonl", "");
    env.write_data("cctv_settings.json", "{}");
    env.write_data("notify_state.json", "{}");
    EXPECT_FALSE(backup::has_records());  // only directly in the data folder, only record files
    env.write_data("entries_log.jsonl", "");
    EXPECT_TRUE(backup::has_records());
}

TEST(BackupFiles, EveryFileOfTheUsersRecordsCountsAndServiceStateDoesNot) {
    for (const char* name : {"cd_settled.json", "saved_reports.json", "entries_log.jsonl", "reminders_sent.json",
                             "quotations.sqlite", "compliance.json", "gp_links.json", "confirmations.sqlite",
                             "mobile_entries.db", "party_mobiles.json"}) {
        BackupEnv env;
        env.write_data(name, "");
        EXPECT_TRUE(backup::has_records()) << name;
    }
    // The change watch's store fills by itself; its review marks are the user's.
    BackupEnv env;
    {
        util::sql::Db watch(env.data() / "cctv.sqlite");
        watch.exec("CREATE TABLE events (id INTEGER PRIMARY KEY, seen INTEGER DEFAULT 0)");
        watch.exec("INSERT INTO events (seen) VALUES (0)");
    }
    EXPECT_FALSE(backup::has_records());
    {
        util::sql::Db watch(env.data() / "cctv.sqlite");
        watch.exec("UPDATE events SET seen=1");
    }
    EXPECT_TRUE(backup::has_records());

    // The phone notifier's state, rewritten every ten minutes, is no change.
    env.write_data("saved_reports.json", "[]");
    double before = backup::newest(backup::list_files());
    fs::last_write_time(env.write_data("notify_state.json", "{}"), fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_EQ(backup::newest(backup::list_files()), before);
}

TEST(BackupFiles, ADatabasesNewestCommitsInItsLogCountAsItsChange) {
    BackupEnv env;
    {
        util::sql::Db q(env.data() / "quotations.sqlite");
        q.exec("CREATE TABLE q (a)");
    }
    const double before = backup::newest(backup::list_files());
    fs::last_write_time(env.write_data("quotations.sqlite-wal", ""), fs::file_time_type::clock::now() + std::chrono::hours(1));
    const backup::FileList files = backup::list_files();
    for (const auto& f : files) EXPECT_NE(f.member, "data/quotations.sqlite-wal");  // not a member of its own
    EXPECT_GT(backup::newest(files), before + 3000);
}

TEST(BackupFiles, SnapshotOfMissingOrNonDatabaseFailsWithoutMakingAFile) {
    BackupEnv env;
    EXPECT_THROW(backup::db_snapshot(env.data() / "none.db"), util::sql::SqlError);
    EXPECT_FALSE(fs::exists(env.data() / "none.db"));
    env.write_data("plain.db", "this is not a database at all, just some text to read");
    EXPECT_THROW(backup::db_snapshot(env.data() / "plain.db"), util::sql::SqlError);
    EXPECT_FALSE(backup::is_database(env.data() / "plain.db"));
    EXPECT_FALSE(backup::is_database(env.data() / "none.db"));
}

// ---- folders ------------------------------------------------------------------------------

struct Drives {
    fs::path root;
    std::set<char> present;
    std::string program = "C:";
};

void use_drives(BackupEnv& env, const Drives& d) {
    platform::MachineOverride m = platform::current_machine_override();
    m.drive_root = [d](char letter) -> std::optional<fs::path> {
        if (!d.present.count(letter)) return std::nullopt;
        fs::path r = d.root / std::string(1, letter);
        fs::create_directories(r);
        return r;
    };
    m.drive_of = [d](const fs::path&) { return d.program; };
    platform::override_machine(m);
    backup::forget_folder_choice();
    (void)env;
}

TEST(BackupFolders, ChoosesConfiguredThenAnotherDriveThenTheProgramFolder) {
    BackupEnv env;
    fs::path drives = env.dir / "drives";
    std::string fallback = (env.dir / "backup").string();
    std::string same = backup::kSameDriveWarning;
    fs::path file_in_way = env.dir.write("a-file", "x");
    std::string bad = (file_in_way / "sub").string();
    std::string good = (env.dir / "mine").string();
    struct Case {
        const char* what;
        std::string setting;
        std::set<char> present;
        std::string program;
        std::vector<std::string> folders;
        std::string warning;
    } cases[] = {
        {"nothing set, drive D", "", {'D'}, "C:", {(drives / "D" / "Kivo_AI_Backup").string()}, ""},
        {"program on D, only C and D", "", {'C', 'D'}, "D:", {fallback}, same},
        {"one good, one bad", good + ", " + bad, {}, "C:", {good}, "Cannot write to: " + bad},
        {"all bad, drive E", bad, {'E'}, "C:", {(drives / "E" / "Kivo_AI_Backup").string()}, "Cannot write to: " + bad},
        {"all bad, no drive", bad, {}, "C:", {fallback}, "Cannot write to: " + bad + " " + same},
        {"commas and blanks", " , ,, ", {}, "C:", {fallback}, same},
        {"twice", good + "," + good, {}, "C:", {good, good}, ""},
    };
    for (const auto& c : cases) {
        use_drives(env, {drives, c.present, c.program});
        env.cfg->backup_folder = c.setting;
        backup::FolderChoice got = backup::choose_folders(*env.cfg);
        EXPECT_EQ(got.folders, c.folders) << c.what;
        EXPECT_EQ(got.warning, c.warning) << c.what;
        for (const auto& f : got.folders) EXPECT_FALSE(fs::exists(fs::path(f) / ".kivo_test")) << c.what;
    }
}

TEST(BackupFolders, ChoiceIsReusedFor120SecondsPerSetting) {
    BackupEnv env;
    fs::path drives = env.dir / "drives";
    testing::set_local_clock(2024, 3, 31, 10, 0, 0);
    use_drives(env, {drives, {}, "C:"});
    auto first = backup::folders(*env.cfg);
    std::vector<std::string> fallback{(env.dir / "backup").string()};
    ASSERT_EQ(first.folders, fallback);
    first.folders.push_back("changed by the caller");

    // A pen drive E: comes in; the stored choice does not see it for 120 s.
    platform::MachineOverride m = platform::current_machine_override();
    m.drive_root = [drives](char letter) -> std::optional<fs::path> {
        if (letter != 'E') return std::nullopt;
        fs::create_directories(drives / "E");
        return drives / "E";
    };
    platform::override_machine(m);
    util::clock() = [t = testing::local_time(2024, 3, 31, 10, 1, 59) + std::chrono::milliseconds(900)] { return t; };
    EXPECT_EQ(backup::folders(*env.cfg).folders, fallback);
    testing::set_local_clock(2024, 3, 31, 10, 2, 0);
    std::vector<std::string> on_e{(drives / "E" / "Kivo_AI_Backup").string()};
    EXPECT_EQ(backup::folders(*env.cfg).folders, on_e);
    // Another setting chooses at once.
    std::string mine = (env.dir / "mine").string();
    env.cfg->backup_folder = mine;
    EXPECT_EQ(backup::folders(*env.cfg).folders, std::vector<std::string>{mine});
}

TEST(BackupFolders, WritableAnswersWithoutThrowing) {
    BackupEnv env;
    fs::path file = env.dir.write("plain", "x");
    EXPECT_FALSE(backup::writable((file / "below").string()));
    EXPECT_TRUE(backup::writable((env.dir / "new" / "deeper").string()));
    EXPECT_TRUE(fs::is_directory(env.dir / "new" / "deeper"));
    EXPECT_TRUE(fs::is_empty(env.dir / "new" / "deeper"));
}

// ---- archives -----------------------------------------------------------------------------

TEST(BackupArchive, NamesAndRetention) {
    BackupEnv env;
    testing::set_local_clock(2024, 3, 31, 17, 45);
    EXPECT_EQ(backup::archive_name(""), "Kivo_AI_backup_OFFICE-PC_2024-03-31.zip");
    EXPECT_EQ(backup::archive_name("before_restore_2024-03-31_1745"),
              "Kivo_AI_backup_OFFICE-PC_before_restore_2024-03-31_1745.zip");

    struct Case {
        int keep;
        std::string kept, gone;
    } cases[] = {
        {30, "2024-03-01", "2024-02-29"},
        {0, "2024-03-01", "2024-02-29"},
        {1, "2024-03-28", "2024-03-27"},
        {2, "2024-03-28", "2024-03-27"},
        {7, "2024-03-24", "2024-03-23"},
    };
    for (const auto& c : cases) {
        fs::path d = env.dir / ("keep" + std::to_string(c.keep));
        fs::create_directories(d);
        auto touch = [&](const std::string& n) { std::ofstream(d / n) << "x"; };
        touch("Kivo_AI_backup_OFFICE-PC_" + c.kept + ".zip");
        touch("Kivo_AI_backup_OTHER_" + c.gone + ".zip");
        touch("Kivo_AI_backup_OFFICE-PC_" + c.gone + ".ZIP");
        touch("Kivo_AI_backup_OFFICE-PC_" + c.gone + ".zip.part");
        touch("Kivo_AI_backup_OFFICE-PC_before_restore_" + c.gone + "_0900.zip");
        touch("kivo_ai_backup_OFFICE-PC_" + c.gone + ".zip");
        backup::prune(d, c.keep);
        EXPECT_TRUE(fs::exists(d / ("Kivo_AI_backup_OFFICE-PC_" + c.kept + ".zip"))) << c.keep;
        EXPECT_FALSE(fs::exists(d / ("Kivo_AI_backup_OTHER_" + c.gone + ".zip"))) << c.keep;
        EXPECT_TRUE(fs::exists(d / ("Kivo_AI_backup_OFFICE-PC_" + c.gone + ".ZIP"))) << c.keep;
        EXPECT_TRUE(fs::exists(d / ("Kivo_AI_backup_OFFICE-PC_" + c.gone + ".zip.part"))) << c.keep;
        EXPECT_TRUE(fs::exists(d / ("Kivo_AI_backup_OFFICE-PC_before_restore_" + c.gone + "_0900.zip"))) << c.keep;
        EXPECT_TRUE(fs::exists(d / ("kivo_ai_backup_OFFICE-PC_" + c.gone + ".zip"))) << c.keep;
    }
    // The archive a restore reads is spared.
    fs::path d = env.dir / "spare";
    fs::create_directories(d);
    std::ofstream(d / "Kivo_AI_backup_X_2020-01-01.zip") << "x";
    backup::prune(d, 30, "Kivo_AI_backup_X_2020-01-01.zip");
    EXPECT_TRUE(fs::exists(d / "Kivo_AI_backup_X_2020-01-01.zip"));
}

TEST(BackupArchive, SafeConfigBlanksEveryPlainSecret) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"[daily_report]\r\nsmtp_password = hunter2\r\nsmtp_user = a\r\n", "[daily_report]\nsmtp_password =\nsmtp_user = a\n"},
        {"smtp_password=dpapi:QUJD\n", "smtp_password=dpapi:QUJD\n"},
        {"smtp_password = DPAPI:QUJD\n", "smtp_password = DPAPI:QUJD\n"},
        {"smtp_password =\n", "smtp_password =\n"},
        {"; smtp_password = old\n", "; smtp_password = old\n"},
        {"  SMTP_PASSWORD = Plain\n", "  SMTP_PASSWORD =\n"},
        {"\xEF\xBB\xBF[x]\rsmtp_password=p\r", "[x]\nsmtp_password=\n"},
        {"[ai]\napi_key = sk-ant-123\nmodel = m\n[json_post]\ntoken = abc\n[other]\ntoken = keep\n",
         "[ai]\napi_key =\nmodel = m\n[json_post]\ntoken =\n[other]\ntoken = keep\n"},
        {"[AI]\nAPI_KEY = dpapi:ZZZ\n[json_post]\ntoken=dpapi:YYY\n", "[AI]\nAPI_KEY = dpapi:ZZZ\n[json_post]\ntoken=dpapi:YYY\n"},
        // Every form of a line the reader takes as the key.
        {"[daily_report]\nsmtp_password: hunter2\n", "[daily_report]\nsmtp_password:\n"},
        {"[ai]\napi_key: sk-ant-123\n", "[ai]\napi_key:\n"},
        {"[Ai] ; mine\nApi_Key :sk-ant-123\n[ai]\napi_key = sk-ant-456\n", "[Ai] ; mine\nApi_Key :\n[ai]\napi_key =\n"},
        {"[json_post]\nTOKEN:abc\n", "[json_post]\nTOKEN:\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::safe_config_text(c.in), c.out) << c.in;
    EXPECT_THROW(backup::safe_config_text("smtp_password = \xFF\n"), ValidationError);
}

// Each line the reader takes a secret from, however it reaches it, is
// blanked in the archive's copy unless it holds the protected form.
TEST(BackupArchive, SafeConfigBlanksASecretWhereverTheReaderTakesItFrom) {
    struct Case {
        std::string in, out;  // SECTION and KEY stand for each secret's
    } cases[] = {
        {"[DEFAULT]\nKEY = sk-1\n[SECTION]\nx = 1\n", "[DEFAULT]\nKEY =\n[SECTION]\nx = 1\n"},
        {"[DEFAULT]\nKEY = sk-1\n", "[DEFAULT]\nKEY =\n"},
        {"[SECTION]\nKEY = dpapi:QUJD\n[DEFAULT]\nKEY: sk-1\n", "[SECTION]\nKEY = dpapi:QUJD\n[DEFAULT]\nKEY:\n"},
        {"[DEFAULT]\nKEY = dpapi:QUJD\n[SECTION]\n", "[DEFAULT]\nKEY = dpapi:QUJD\n[SECTION]\n"},
        {"[SECTION]\nk = sk-1\nKEY = %(k)s\n", "[SECTION]\nk =\nKEY =\n"},
        {"[DEFAULT]\nk = sk-1\n  sk-2\n[SECTION]\nKEY = x%(k)s\n", "[DEFAULT]\nk =\n[SECTION]\nKEY =\n"},
        {"[SECTION]\nj = sk-1\nk = %(j)s\nKEY = %(k)s\nm = m\n", "[SECTION]\nj =\nk =\nKEY =\nm = m\n"},
        {"[SECTION]\nx = 1\n  [other]\nKEY = sk-1\n", "[SECTION]\nx = 1\n  [other]\nKEY =\n"},
        {"[SECTION]\nKEY = sk-1\n  sk-2\n", "[SECTION]\nKEY =\n"},
    };
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{
             {"daily_report", "smtp_password"}, {"ai", "api_key"}, {"json_post", "token"}}) {
        for (const auto& c : cases) {
            auto form = [&](std::string t) { return util::replace_all(util::replace_all(t, "SECTION", section), "KEY", key); };
            EXPECT_EQ(backup::safe_config_text(form(c.in)), form(c.out)) << form(c.in);
        }
    }
}

TEST(BackupArchive, WritesEveryFileAndTheInfoIntoEachFolderOncePerDay) {
    BackupEnv env("[daily_report]\nsmtp_password = secret\n[backup]\nkeep_days = 30\n");
    testing::set_local_clock(2024, 3, 31, 9, 15);
    env.write_data("saved_reports.json", "[1]");
    env.write_data("json_inbox/a.json", "{}");
    std::string one = env.use_folder("one");
    std::string two = (env.dir / "two").string();
    env.cfg->backup_folder = one + "," + two;
    backup::forget_folder_choice();

    backup::BackupResult r = backup::backup_now(*env.cfg);
    ASSERT_TRUE(r.ok) << r.to_json().dump();
    EXPECT_EQ(r.files, 3u);
    EXPECT_FALSE(r.error.has_value());
    std::string name = "Kivo_AI_backup_OFFICE-PC_2024-03-31.zip";
    EXPECT_EQ(r.saved_to, (std::vector<std::string>{(fs::path(one) / name).string(), (fs::path(two) / name).string()}));
    fs::path zip = r.saved_to[0];
    auto members = testing::members_of(zip);
    EXPECT_EQ(members, (std::vector<std::string>{"data/saved_reports.json", "data/json_inbox/a.json", "config.ini",
                                                 "BACKUP_INFO.txt"}));
    EXPECT_EQ(testing::member_bytes(zip, "config.ini"), "[daily_report]\nsmtp_password =\n[backup]\nkeep_days = 30\n");
    std::string info = testing::member_bytes(zip, "BACKUP_INFO.txt");
    EXPECT_EQ(info.substr(0, info.find("Made: ")), "Kivo AI backup\nPC: OFFICE-PC\n");
    EXPECT_NE(info.find("Made: 2024-03-31 09:15:00\nProgram folder: " + env.dir.path().string() + "\nRestore: "), std::string::npos);
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 5);
    EXPECT_FALSE(fs::exists(fs::path(zip).string() + ".part"));
    backup::BackupState s = backup::state();
    EXPECT_EQ(s.last, "2024-03-31 09:15");
    EXPECT_GT(s.last_mtime, 0.0);

    // The same day again: one archive per folder, holding the later content.
    env.write_data("saved_reports.json", "[2]");
    ASSERT_TRUE(backup::backup_now(*env.cfg).ok);
    EXPECT_EQ(testing::member_bytes(zip, "data/saved_reports.json"), "[2]");
    size_t archives = 0;
    for (const auto& e : fs::directory_iterator(one)) archives += e.path().extension() == ".zip";
    EXPECT_EQ(archives, 1u);
}

TEST(BackupArchive, AFolderThatFailsIsNamedAndTheOthersStillGetTheirArchive) {
    BackupEnv env;
    env.write_data("saved_reports.json", "[]");
    std::string one = env.use_folder("one");
    std::string two = (env.dir / "two").string();
    env.cfg->backup_folder = one + "," + two;
    backup::forget_folder_choice();
    ASSERT_EQ(backup::folders(*env.cfg).folders.size(), 2u);
    // The second folder turns into a file after it was chosen.
    fs::remove_all(two);
    env.dir.write("two", "in the way");

    backup::BackupResult r = backup::backup_now(*env.cfg);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.saved_to.size(), 1u);
    EXPECT_EQ(fs::path(r.saved_to[0]).parent_path(), fs::path(one));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->rfind(two + ": ", 0), 0u) << *r.error;
    EXPECT_EQ(backup::state().last_error, r.error);
}

TEST(BackupArchive, EmptyListAndUnreadableMembers) {
    BackupEnv env;
    fs::remove(env.dir / "config.ini");
    env.use_folder("out");
    backup::BackupResult r = backup::backup_now(*env.cfg);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.files, 0u);
    EXPECT_EQ(testing::members_of(r.saved_to[0]), std::vector<std::string>{"BACKUP_INFO.txt"});
    EXPECT_EQ(backup::state().last_mtime, 0.0);

    // A mobile_entries.db that is no database is left out; the count holds it.
    env.write_data("mobile_entries.db", "garbage that is not a database file at all");
    r = backup::backup_now(*env.cfg);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(testing::members_of(r.saved_to[0]), std::vector<std::string>{"BACKUP_INFO.txt"});

    // A config.ini that is not UTF-8 ends the run.
    env.dir.write("config.ini", "smtp_password = \xFF\n");
    EXPECT_THROW(backup::backup_now(*env.cfg), ValidationError);
}

TEST(BackupAuto, BacksUpOnlyWhenTheUserHasRecordsAndAFileChanged) {
    BackupEnv env;
    env.use_folder("auto");
    std::vector<std::string> lines;
    auto log = [&](const std::string& l) { lines.push_back(l); };
    env.write_data("notes.json", "{}");
    backup::auto_check(*env.cfg, log);
    EXPECT_TRUE(lines.empty());  // no record files yet

    env.write_data("saved_reports.json", "[]");
    backup::auto_check(*env.cfg, log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[backup] saved: ", 0), 0u) << lines[0];
    backup::auto_check(*env.cfg, log);
    EXPECT_EQ(lines.size(), 1u);  // nothing newer

    // A written file is newer; a file only deleted is not.
    fs::remove(env.data() / "notes.json");
    backup::auto_check(*env.cfg, log);
    EXPECT_EQ(lines.size(), 1u);
    fs::last_write_time(env.write_data("saved_reports.json", "[1]"), fs::file_time_type::clock::now() + std::chrono::seconds(5));
    backup::auto_check(*env.cfg, log);
    EXPECT_EQ(lines.size(), 2u);

    // An error that ends the run is logged with the tag and the loop goes on.
    fs::last_write_time(env.dir.write("config.ini", "x = \xFF\n"), fs::file_time_type::clock::now() + std::chrono::seconds(10));
    backup::auto_check(*env.cfg, log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[backup] config.ini is not valid UTF-8 text");
}

TEST(BackupAuto, AChangeWhileTheArchiveIsWrittenIsBackedUpByTheNextCheck) {
    BackupEnv env;
    env.use_folder("auto");
    env.write_data("saved_reports.json", "[]");
    // The archive asks for the PC's name while it is written: the user saves
    // a report just then.
    bool change = true;
    platform::MachineOverride m = platform::current_machine_override();
    m.network_name = [&] {
        if (change) {
            change = false;
            fs::last_write_time(env.write_data("saved_reports.json", "[1]"),
                                fs::file_time_type::clock::now() + std::chrono::seconds(5));
        }
        return std::string("OFFICE-PC");
    };
    platform::override_machine(m);
    std::vector<std::string> lines;
    auto log = [&](const std::string& l) { lines.push_back(l); };
    backup::auto_check(*env.cfg, log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(change) << "the change was made while the archive was written";
    backup::auto_check(*env.cfg, log);
    ASSERT_EQ(lines.size(), 2u) << "the change is newer than what the first run read";
    EXPECT_EQ(lines[1].rfind("[backup] saved: ", 0), 0u) << lines[1];
    backup::auto_check(*env.cfg, log);
    EXPECT_EQ(lines.size(), 2u);
}

TEST(BackupAuto, SoonBacksUpOnAThreadOfItsOwnAndKeepsItsError) {
    BackupEnv env;
    env.use_folder("soon");
    env.write_data("saved_reports.json", "[]");
    auto wait_for = [](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    backup::soon(*env.cfg, 0.05);
    EXPECT_FALSE(backup::state().last.has_value());  // returned at once
    ASSERT_TRUE(wait_for([] { return backup::state().last.has_value(); }));

    env.dir.write("config.ini", "x = \xFF\n");
    backup::soon(*env.cfg, 0);
    ASSERT_TRUE(wait_for([] { return backup::state().last_error.has_value(); }));
    EXPECT_EQ(backup::state().last_error, "config.ini is not valid UTF-8 text");
}

}  // namespace
}  // namespace zandrel
