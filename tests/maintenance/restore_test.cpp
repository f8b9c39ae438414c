// The listing and the restore: which member names may come back, the safety
// backup, secrets kept, databases restored through SQLite while they are in
// use, and archives taken while threads write passing unzip -t.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <zlib.h>

#include "maintenance/backup.hpp"
#include "maintenance/backup_detail.hpp"
#include "maintenance/backup_env.hpp"
#include "cctv/cctv.hpp"
#include "compliance/compliance.hpp"
#include "mobile/phone_entries.hpp"
#include "confirm/confirmation.hpp"
#include "core/appsettings.hpp"
#include "core/companies.hpp"
#include "assistant/agent/usage.hpp"
#include "assistant/saved_reports/saved_reports.hpp"
#include "entries/attempts.hpp"
#include "mobile/notify.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "receivables/business.hpp"
#include "receivables/state_file.hpp"
#include "core/secret.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/free_port.hpp"
#include "support/raw_client.hpp"
#include "entries/phone_voucher.hpp"
#include "entries/entries.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "tally/tally_client.hpp"
#include "quotes/quotation.hpp"
#include "reminders/autoremind.hpp"
#include "setup/installer.hpp"
#include "store/sources.hpp"
#include "util/text_bounds.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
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
    BackupEnv env("[daily_report]\nsmtp_user = me@example.com\nsmtp_password = dpapi:UFJFU0VOVA==\n[ai]\napi_key = dpapi:S0VZ\n");
    testing::set_local_clock(2024, 3, 31, 17, 45);
    std::string folder = env.use_folder("bk");
    env.write_data("saved_reports.json", "[\"now\"]");
    env.write_data("only_now.json", "kept");
    fs::path old = make_archive(folder, "Kivo_AI_backup_PC_2020-01-01.zip",
                                {{"data/saved_reports.json", "[\"then\"]"},
                                 {"data/json_inbox/new.json", testing::inbox_item("new")},
                                 {"data/../escape.json", "no"},
                                 {"BACKUP_INFO.txt", "info"},
                                 {"config.ini", "[daily_report]\nsmtp_password =  \nsmtp_user = me@example.com\n[ai]\nmodel = m\n"}});

    backup::RestoreResult n = backup::restore(*env.cfg, old.string());
    EXPECT_EQ(n.files, 3);
    EXPECT_EQ(n.notes, std::vector<std::string>{"Left out as names that would lead outside the data folder: data/../escape.json"});
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"then\"]");
    EXPECT_EQ(*util::read_file(env.data() / "json_inbox" / "new.json"), testing::inbox_item("new"));
    EXPECT_EQ(*util::read_file(env.data() / "only_now.json"), "kept");
    EXPECT_FALSE(fs::exists(env.dir / "escape.json"));
    EXPECT_FALSE(fs::exists(env.data() / "saved_reports.json.tmp"));
    config::Config back(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(back.smtp_password_raw.get(), "dpapi:UFJFU0VOVA==");
    EXPECT_EQ(back.api_key_raw.get(), "dpapi:S0VZ");
    EXPECT_EQ(back.smtp_user.get(), "me@example.com");
    // The chosen archive, though older than the kept days, was not pruned,
    // and the safety backup holds the state before.
    EXPECT_TRUE(fs::exists(old));
    fs::path safety = fs::path(folder) / "Kivo_AI_backup_OFFICE-PC_before_restore_2024-03-31_174500.zip";
    ASSERT_EQ(n.safety, std::vector<std::string>{safety.string()});
    ASSERT_TRUE(fs::exists(safety));
    EXPECT_EQ(testing::member_bytes(safety, "data/saved_reports.json"), "[\"now\"]");

    // A restored config.ini with its own password keeps it; the key it lacks
    // comes back in its stored form.
    fs::path own = make_archive(folder, "Kivo_AI_backup_PC_2024-03-30.zip",
                                {{"config.ini", "[daily_report]\nsmtp_user = me@example.com\nsmtp_password = dpapi:T1dO\n"}});
    EXPECT_EQ(backup::restore(*env.cfg, own.string()).files, 1);
    config::Config again(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(again.smtp_password_raw.get(), "dpapi:T1dO");
    EXPECT_EQ(again.api_key_raw.get(), "dpapi:S0VZ");
}

TEST(BackupRestore, OnlyTheProgramsOwnFilesComeBackAndTheOthersAreNamed) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                    {{"data/big.bin", std::string(100000, 'b')},
                                     {"data/saved_reports.json", "[\"then\"]"},
                                     {"data/sub/saved_reports.json", "[]"},
                                     {"data/json_inbox/item1.json", testing::inbox_item("item1")},
                                     {"data/json_inbox/deep/item2.json", "{}"},
                                     {"data/json_inbox/notes.txt", "x"},
                                     {"data/Company A.db", "x"},
                                     {"BACKUP_INFO.txt", "info"}});
    backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"then\"]");
    EXPECT_EQ(*util::read_file(env.data() / "json_inbox" / "item1.json"), testing::inbox_item("item1"));
    for (const char* gone : {"big.bin", "sub", "json_inbox/deep", "json_inbox/notes.txt", "Company A.db"})
        EXPECT_FALSE(fs::exists(env.data() / gone)) << gone;
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0],
              "Left out as no file of Kivo AI's: data/big.bin, data/sub/saved_reports.json, "
              "data/json_inbox/deep/item2.json, data/json_inbox/notes.txt, data/Company A.db");
}

// Flips bytes in the packed data of `member` (found by its local header).
void damage_member(const fs::path& archive, const std::string& member) {
    std::string bytes = *util::read_file(archive);
    size_t at = bytes.find(std::string("PK\x03\x04", 4));
    while (at != std::string::npos) {
        auto u16 = [&](size_t o) { return static_cast<unsigned char>(bytes[o]) | static_cast<unsigned char>(bytes[o + 1]) << 8; };
        size_t name_len = u16(at + 26), extra_len = u16(at + 28);
        if (bytes.compare(at + 30, name_len, member) == 0) {
            size_t data = at + 30 + name_len + extra_len;
            for (size_t i = data + 2; i < data + 12 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
            break;
        }
        at = bytes.find(std::string("PK\x03\x04", 4), at + 4);
    }
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// What every file of the program and data folders holds, by relative path.
std::map<std::string, std::string> folder_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        // The lock files that keep restores apart are made once and stay.
        if (rel.starts_with("bk") || !e.is_regular_file() || rel == "data/.backup.lock" || rel == "data/.restore.lock") continue;
        out[rel] = *util::read_file(e.path());
    }
    return out;
}

// The bytes of a database made by `sql`.
std::string database_from(const fs::path& scratch, const std::string& sql) {
    {
        util::sql::Db db(scratch, util::sql::OpenOptions{.wal = false});
        db.exec(sql);
    }
    std::string bytes = *util::read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

TEST(BackupRestore, CraftedArchivesChangeNothingAndSayWhy) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("entries_log.jsonl", "old first");
    env.write_data("reminder_template.txt", "old second");
    std::string some(300000, '\0');
    for (size_t i = 0; i < some.size(); ++i) some[i] = static_cast<char>((i * 7919 + i / 13) % 251);
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path&)> make;
        std::string error;  // a piece of the message
    };
    std::vector<Case> cases = {
        {"a damaged member",
         [&](const fs::path& f) {
             fs::path a = make_archive(f, "Kivo_AI_backup_PC_2024-03-01.zip",
                                       {{"data/entries_log.jsonl", "new first"},
                                        {"data/reminder_template.txt", std::string(5000, 'x') + some.substr(0, 5000)},
                                        {"config.ini", "[sync]\ninterval_minutes = 5\n"}});
             damage_member(a, "data/reminder_template.txt");
             return a;
         },
         "data/reminder_template.txt"},
        {"a cut archive",
         [&](const fs::path& f) {
             fs::path a = make_archive(f, "Kivo_AI_backup_PC_2024-03-02.zip",
                                       {{"data/entries_log.jsonl", "new first"}, {"data/reminder_template.txt", some}});
             fs::resize_file(a, fs::file_size(a) - 40);
             return a;
         },
         "not a zip file"},
        {"64 MB of zeros packed into a few kilobytes",
         [&](const fs::path& f) {
             fs::create_directories(f);
             util::zip::ZipWriter w(f / "Kivo_AI_backup_PC_2024-03-03.zip");
             w.add("data/entries_log.jsonl", "new first");
             w.add_repeated("data/usage_log.jsonl", "", std::string(1 << 20, '\0'), 64, "");
             w.finish();
             return f / "Kivo_AI_backup_PC_2024-03-03.zip";
         },
         "data/usage_log.jsonl unpacks to 64 MB"},
        {"more than the drive can take",
         [&](const fs::path& f) {
             backup::set_restore_bound(200000);
             return make_archive(f, "Kivo_AI_backup_PC_2024-03-04.zip",
                                 {{"data/entries_log.jsonl", "new first"}, {"data/reminder_template.txt", some}});
         },
         "and the drive has 195 KB free; nothing was changed"},
        {"the phone entries as a view over a table that has their columns",
         [&](const fs::path& f) {
             return make_archive(
                 f, "Kivo_AI_backup_PC_2024-03-05.zip",
                 {{"data/entries_log.jsonl", "new first"},
                  {"data/mobile_entries.db",
                   database_from(env.dir / "img", "CREATE TABLE raw(id, device_id, by_name, role, created, company, entry, "
                                                  "status, message, vno, updated, approved_by, pushed);"
                                                  "CREATE VIEW entries AS SELECT * FROM raw")}});
         },
         "data/mobile_entries.db in this backup cannot be used: it holds the view entries"},
        {"the phone entries with a trigger that refuses every new one",
         [&](const fs::path& f) {
             return make_archive(
                 f, "Kivo_AI_backup_PC_2024-03-06.zip",
                 {{"data/entries_log.jsonl", "new first"},
                  {"data/mobile_entries.db",
                   database_from(env.dir / "img", testing::unit_tables("mobile_entries.db") +
                                                      ";CREATE TRIGGER no_add BEFORE INSERT ON entries "
                                                      "BEGIN SELECT RAISE(ABORT, 'no'); END")}});
         },
         "data/mobile_entries.db in this backup cannot be used: it holds the trigger no_add"},
        {"an archive of no members",
         [&](const fs::path& f) { return make_archive(f, "Kivo_AI_backup_PC_2024-03-07.zip", {}); },
         "Not restored: this backup holds nothing to restore (no file of Kivo AI's); nothing was changed"},
        {"an archive of its note alone",
         [&](const fs::path& f) { return make_archive(f, "Kivo_AI_backup_PC_2024-03-08.zip", {{"BACKUP_INFO.txt", "info"}}); },
         "Not restored: this backup holds nothing to restore"},
    };
    // The quotations table with every column of the unit's and one rule more,
    // each of which refuses a quotation the unit saves.
    const std::string quotes_columns =
        "company TEXT, number TEXT, date TEXT, valid_till TEXT, party TEXT, mobile TEXT, total REAL, data TEXT, "
        "created TEXT, by TEXT";
    struct Stricter {
        std::string table;
        std::string said;
        std::string options = "";
    } stricter[] = {
        {"id INTEGER PRIMARY KEY AUTOINCREMENT, " + quotes_columns + ", CHECK(company IS NULL)", "its table quotes holds a CHECK rule"},
        {"id INTEGER PRIMARY KEY AUTOINCREMENT, " + quotes_columns + ", note TEXT NOT NULL",
         "its table quotes requires a value in note"},
        {"id INTEGER PRIMARY KEY AUTOINCREMENT, " + quotes_columns + ", UNIQUE(party)",
         "its table quotes allows no two rows alike in party"},
        {"id INTEGER PRIMARY KEY AUTOINCREMENT, " + quotes_columns + ", twice REAL AS (total * 2)",
         "its table quotes computes its column twice"},
        {"id INTEGER, " + quotes_columns + ", PRIMARY KEY(company, number)", "its table quotes is keyed on other columns"},
        {"id INTEGER PRIMARY KEY, " + quotes_columns + ", other INTEGER REFERENCES quotes(id)",
         "its table quotes refers to other tables"},
        {"id INTEGER PRIMARY KEY, " + quotes_columns, "its table quotes is made with other table options", " STRICT"},
        // Keys of other words than the unit's: a new quote's id would stay empty.
        {"id INT PRIMARY KEY, " + quotes_columns, "its table quotes keeps its key id apart from the row's number"},
        {"id INTEGER PRIMARY KEY DESC, " + quotes_columns, "its table quotes keeps its key id apart from the row's number"},
    };
    int day = 10;
    for (const auto& s : stricter) {
        const std::string name = "Kivo_AI_backup_PC_2024-03-" + std::to_string(day++) + ".zip";
        cases.push_back({s.said,
                         [&, s, name](const fs::path& f) {
                             return make_archive(f, name,
                                                 {{"data/entries_log.jsonl", "new first"},
                                                  {"data/quotations.sqlite",
                                                   database_from(env.dir / ("img-" + name), "CREATE TABLE quotes(" + s.table + ")" + s.options)}});
                         },
                         "data/quotations.sqlite in this backup cannot be used: " + s.said});
    }
    for (const auto& c : cases) {
        auto before = folder_state(env.dir.path());
        fs::path archive = c.make(folder);
        try {
            backup::restore(*env.cfg, archive.string());
            ADD_FAILURE() << c.name << ": restored";
        } catch (const std::exception& e) {
            EXPECT_NE(util::lower(e.what()).find(util::lower(c.error)), std::string::npos) << c.name << ": " << e.what();
        }
        backup::set_restore_bound(std::nullopt);
        EXPECT_EQ(folder_state(env.dir.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(env.data() / ".restoring")) << c.name;
        // Nor is a safety backup left of a restore that was refused.
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find("before_restore"), std::string::npos) << c.name << ": " << e.path();
    }
}

// A store whose tables have other columns than its unit's, or in another
// order, or another default where the unit leaves a column to its default,
// is refused by name: the unit writes some tables by position and takes new
// rows' state from the defaults, so such a store would pass and then record
// nothing, put values in the wrong columns or be born with alerts reviewed,
// entries sent or parties paused. A store made before the unit added its last
// columns still comes back.
TEST(BackupRestore, AStoreWhoseColumnsAreNotItsUnitsOwnIsRefused) {
    struct Case {
        std::string member;
        std::string schema;
        std::string from, to;  // a piece of the unit's schema, and what the backup has there
        std::string refusal;   // "" when restored
    } cases[] = {
        {"data/cctv.sqlite", cctv::schema(), "first_seen TEXT,", "first_seen TEXT, note TEXT,",
         "its table snap has the column note, which Kivo AI's own does not"},
        {"data/cctv.sqlite", cctv::schema(), "value TEXT,", "value TEXT, note TEXT,",
         "its table meta has the column note, which Kivo AI's own does not"},
        {"data/cctv.sqlite", cctv::schema(), "snap (company TEXT, guid TEXT,", "snap (guid TEXT, company TEXT,",
         "its table snap has its columns in another order than Kivo AI's own"},
        {"data/cctv.sqlite", cctv::schema(), "seen INTEGER DEFAULT 0", "seen INTEGER DEFAULT 1",
         "its table events gives its column seen the default 1, unlike Kivo AI's own (0)"},
        {"data/cctv.sqlite", cctv::schema(), "seen INTEGER DEFAULT 0", "seen INTEGER",
         "its table events gives its column seen the default none, unlike Kivo AI's own (0)"},
        {"data/confirmations.sqlite", confirmation::schema(), "cancelled INTEGER DEFAULT 0", "cancelled INTEGER DEFAULT 1",
         "its table conf gives its column cancelled the default 1"},
        {"data/auto_reminders.sqlite", autoremind::schema(), "paused INTEGER DEFAULT 0", "paused INTEGER DEFAULT 1",
         "its table party_state gives its column paused the default 1"},
        {"data/mobile_entries.db", mobile::schema(), "pushed INTEGER DEFAULT 0", "pushed INTEGER DEFAULT 1",
         "its table entries gives its column pushed the default 1"},
        {"data/mobile_entries.db", mobile::schema(), "rev INTEGER DEFAULT 0", "rev INTEGER DEFAULT 5",
         "its table entries gives its column rev the default 5"},
        // Stores of an older program, which the unit brings up to date.
        {"data/cctv.sqlite", cctv::schema(), ", by_user TEXT", "", ""},
        {"data/mobile_entries.db", mobile::schema(), ", rev INTEGER DEFAULT 0", "", ""},
        {"data/cctv.sqlite", cctv::schema(), "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member + ": " + c.to);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        env.write_data("reminder_template.txt", "old");
        ASSERT_NE(std::string(c.schema).find(c.from), std::string::npos);
        const std::string schema = c.from.empty() ? c.schema : util::replace_all(c.schema, c.from, c.to);
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                        {{"data/reminder_template.txt", "new"}, {c.member, database_from(env.dir / "img", schema)}});
        auto before = folder_state(env.dir.path());
        try {
            backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
            EXPECT_EQ(c.refusal, "") << "restored";
            EXPECT_EQ(r.files, 2);
        } catch (const ValidationError& e) {
            EXPECT_NE(c.refusal, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.member + " in this backup cannot be used: " + c.refusal), std::string::npos)
                << e.what();
            EXPECT_EQ(folder_state(env.dir.path()), before);
        }
    }
}

// A settings save while a restore runs is refused in words, so the restored
// config.ini is not overwritten behind the user's back; after it, saves go.
TEST(BackupRestore, ASettingsSaveWhileARestoreRunsIsRefusedAndTheRestoredSettingsStay) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("party_mobiles.json", "{}");
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                    {{"data/party_mobiles.json", "{\"B\": {}}"}, {"config.ini", "[sync]\ninterval_minutes = 7\n"}});
    std::string refused = "(saved)";
    backup::detail::set_step_hook([&](const std::string& step) {
        if (step != "in config.ini") return;
        try {
            config::update_ini(env.dir / "config.ini", "sync", {{"interval_minutes", "30"}});
        } catch (const ValidationError& e) {
            refused = e.what();
        }
    });
    testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
    backup::restore(*env.cfg, archive.string());
    EXPECT_EQ(refused, "A restore is running - save again when it has finished");
    EXPECT_NE(util::read_file(env.dir / "config.ini")->find("interval_minutes = 7"), std::string::npos);
    config::update_ini(env.dir / "config.ini", "sync", {{"interval_minutes", "30"}});
    EXPECT_NE(util::read_file(env.dir / "config.ini")->find("interval_minutes = 30"), std::string::npos);
}

// Every writer of the live config.ini, not only the Settings save, is held
// off while a restore runs: a write read from the old file would otherwise
// land over the restored one or be lost under it while it answered saved.
TEST(BackupRestore, EveryWriterOfConfigIniIsRefusedWhileARestoreRuns) {
    const std::string restored = "[sync]\ninterval_minutes = 7\n";
    struct Case {
        std::string writer;
        // Writes config.ini; what it says when it does not.
        std::function<std::string(const fs::path& ini)> write;
    } cases[] = {
        {"the Settings save",
         [](const fs::path& ini) {
             config::update_ini(ini, "sync", {{"interval_minutes", "30"}});
             return std::string();
         }},
        {"the Tally address save",
         [](const fs::path& ini) {
             config::set_cfg(ini, "tally", {{"host", "10.0.0.9"}, {"port", "9555"}});
             return std::string();
         }},
        {"the set-up's save",
         [](const fs::path& ini) {
             setup::set_cfg_creating(ini, "tally", "port", "9555");
             return std::string();
         }},
        {"a start that protects a clear key",
         [](const fs::path& ini) {
             config::Config cfg(ini, [](const std::string&) {});
             std::string said;
             appsettings::migrate_secrets(cfg, [&](const std::string& line) { said += line; });
             return said;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer);
        BackupEnv env("[ai]\napi_key = sk-typed-in-clear\n");
        std::string folder = env.use_folder("bk");
        env.write_data("party_mobiles.json", "{}");
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                        {{"data/party_mobiles.json", "{\"B\": {}}"}, {"config.ini", restored}});
        const fs::path ini = env.dir / "config.ini";
        const std::string before = *util::read_file(ini);
        std::string said = "(not run)";
        std::string while_running;
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step != "journal") return;
            try {
                said = c.write(ini);
            } catch (const ValidationError& e) {
                said = e.what();
            }
            while_running = *util::read_file(ini);
        });
        testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
        backup::restore(*env.cfg, archive.string());
        EXPECT_EQ(while_running, before);
        EXPECT_NE(util::lower(said).find("a restore is running"), std::string::npos) << said;
        // The restored file, with the key this PC had (as a restore keeps it).
        EXPECT_EQ(*util::read_file(ini), restored + "\n[ai]\napi_key = sk-typed-in-clear\n");
    }
}

// A safety backup that cannot be written (its drive full) leaves no cut
// archive behind, and the restore's answer says that the data as it was is
// then kept nowhere.
TEST(BackupRestore, ASafetyBackupThatCannotBeWrittenIsSaidAndLeavesNoPart) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    // Bytes no deflate packs: the safety archive of this file cannot be
    // smaller than the file.
    std::string noise(400 << 10, '\0');
    std::uint32_t x = 2463534242u;
    for (char& ch : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x & 0xff);
    }
    env.write_data("reminder_template.txt", noise);
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                    {{"data/reminder_template.txt", "short"}, {"data/party_mobiles.json", "{}"}});
    // While the restore runs no file may grow past 64 KB, as on a drive that
    // is nearly full: every file the restore writes fits, the safety archive
    // of the live file does not.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 64 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    backup::RestoreResult r;
    try {
        r = backup::restore(*env.cfg, archive.string());
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_signal);
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(*util::read_file(env.data() / "reminder_template.txt"), "short");
    EXPECT_TRUE(r.safety.empty());
    const std::string notes = util::join(r.notes, "\n");
    EXPECT_NE(notes.find("No safety backup could be written before the restore ("), std::string::npos) << notes;
    EXPECT_NE(notes.find("so the data as it was before is not kept anywhere"), std::string::npos) << notes;
    for (const auto& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// What a restore puts in place reaches the disk before its name does: the
// safety archive before the journal names it, and config.ini copied across
// drives (a data folder kept on another drive) before it is renamed in.
TEST(BackupRestore, WhatARestorePutsInPlaceReachesTheDiskBeforeItsName) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system (/dev/shm) to keep the data folder on";
    struct Case {
        std::string name;
        bool data_elsewhere;
        std::uint64_t flushes;  // the safety archive, and the copy of config.ini
    } cases[] = {
        {"one drive", false, 1},
        {"the data folder on another drive", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        const fs::path other = fs::path("/dev/shm") / ("kivo-restore-test-" + env.dir.path().filename().string());
        testing::AtExit gone([other] {
            std::error_code ec;
            fs::remove_all(other, ec);
        });
        if (c.data_elsewhere) {
            fs::create_directories(other);
            fs::remove_all(env.data());
            fs::create_symlink(other, env.data());
        }
        env.write_data("party_mobiles.json", "{}");
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                        {{"data/party_mobiles.json", "{\"B\": {}}"}, {"config.ini", "[sync]\ninterval_minutes = 7\n"}});
        const std::uint64_t before = platform::disk_flushes();
        backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
        EXPECT_EQ(r.files, 2);
        EXPECT_EQ(platform::disk_flushes() - before, c.flushes);
        EXPECT_TRUE(util::read_file(env.dir / "config.ini")->starts_with("[sync]\ninterval_minutes = 7\n"));
        EXPECT_FALSE(fs::exists(env.dir / "config.ini.tmp"));
    }
}

// A restored inbox item is held to the check the inbox makes of a delivery:
// one it could not have kept is left out and named, the rest come back.
TEST(BackupRestore, InboxItemsComeBackOnlyAsTheInboxWouldKeepThem) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    auto item = [](const std::string& id) { return Json::parse(testing::inbox_item(id)); };
    auto with = [&](const std::string& id, const std::function<void(Json&)>& change) {
        Json j = item(id);
        change(j);
        return j.dump();
    };
    struct Case {
        std::string id;
        std::string bytes;
        std::string why;  // "" when it comes back
    } cases[] = {
        {"good", testing::inbox_item("good"), ""},
        {"posted", testing::inbox_item("posted", "posted"), ""},
        {"text", "not json", "it is not JSON"},
        {"list", "[1, 2]", "it is not a record"},
        {"other", testing::inbox_item("another"), "its id does not match its file name"},
        {"status", testing::inbox_item("status", "sent"), "its status is not one the Inbox gives"},
        {"empty", with("empty", [](Json& j) { j["payload"] = Json::object(); }), "JSON has no 'ledgers' and no 'vouchers'"},
        {"numbers", with("numbers", [](Json& j) { j["payload"]["vouchers"] = Json::array({1, 2}); }),
         "Record 1 of 'vouchers' is not a record of fields"},
        {"nopayload", with("nopayload", [](Json& j) { j.erase("payload"); }), "it holds no data"},
        {"company", with("company", [](Json& j) { j["company"] = "Other"; }), "its company is not the one its data names"},
        {"counts", with("counts", [](Json& j) { j["counts"]["vouchers"] = 2; }), "its counts are not those of its data"},
        {"nosource", with("nosource", [](Json& j) { j.erase("source"); }), "it has no 'source' text"},
    };
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& c : cases) members.push_back({"data/json_inbox/" + c.id + ".json", c.bytes});
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", members);
    backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
    const std::string notes = util::join(r.notes, "\n");
    int back = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path file = env.data() / "json_inbox" / (c.id + ".json");
        if (c.why.empty()) {
            ++back;
            EXPECT_EQ(util::read_file(file).value_or("(missing)"), c.bytes);
            EXPECT_EQ(notes.find(c.id + ".json"), std::string::npos) << notes;
        } else {
            EXPECT_FALSE(fs::exists(file));
            EXPECT_NE(notes.find("The Inbox item " + c.id + ".json was left out: " + c.why), std::string::npos) << notes;
        }
    }
    EXPECT_EQ(r.files, back);
    EXPECT_EQ(posting::inbox_list().size(), 2u);

    // The first ten left out are named each; past them, how many more.
    for (int bad : {10, 11, 12}) {
        SCOPED_TRACE(bad);
        std::vector<std::pair<std::string, std::string>> many;
        for (int i = 0; i < bad; ++i) many.push_back({"data/json_inbox/bad" + std::to_string(i) + ".json", "[]"});
        fs::path more = make_archive(folder, "Kivo_AI_backup_PC_2024-04-" + std::to_string(bad) + ".zip", many);
        std::vector<std::string> said = backup::restore(*env.cfg, more.string()).notes;
        ASSERT_EQ(said.size(), bad == 10 ? 10u : 11u) << util::join(said, "\n");
        EXPECT_EQ(said[9], "The Inbox item bad9.json was left out: it is not a record");
        const std::string past = bad == 10 ? "" : said[10];
        EXPECT_EQ(past, bad == 10   ? ""
                        : bad == 11 ? "1 more Inbox item was left out, not one the Inbox could have kept"
                                    : "2 more Inbox items were left out, each not one the Inbox could have kept");
    }
}

TEST(BackupRestore, AFileThatCannotBeReplacedPutsTheOthersBack) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("bill_item_map.json", "\"old c\"");
    env.dir.write("data/json_inbox", "a file where a folder must go");
    fs::path three = make_archive(folder, "Kivo_AI_backup_PC_2024-03-02.zip",
                                  {{"data/json_map.json", "\"new a\""}, {"data/json_posted.json", "\"new b\""},
                                   {"data/json_inbox/c.json", testing::inbox_item("c")}, {"data/bill_item_map.json", "\"new c\""}});
    EXPECT_THROW(backup::restore(*env.cfg, three.string()), std::system_error);
    EXPECT_FALSE(fs::exists(env.data() / "json_map.json"));
    EXPECT_FALSE(fs::exists(env.data() / "json_posted.json"));
    EXPECT_EQ(*util::read_file(env.data() / "bill_item_map.json"), "\"old c\"");
    EXPECT_EQ(*util::read_file(env.data() / "json_inbox"), "a file where a folder must go");
}

// A database image of the unit whose file is `name` (its own tables) with
// one more table `t` holding `value`, as an archive holds it.
std::string database_image(const fs::path& scratch, const std::string& value, const std::string& name) {
    {
        util::sql::Db db(scratch, util::sql::OpenOptions{.wal = false});
        db.exec(testing::unit_tables(name));
        db.exec("CREATE TABLE t(v TEXT)");
        db.prepare("INSERT INTO t(v) VALUES (?)").args(value).run();
    }
    std::string bytes = *util::read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

std::string value_in(const fs::path& db) {
    util::sql::Db con(db, util::sql::OpenOptions{.read_only = true});
    return std::get<std::string>(*con.scalar("SELECT v FROM t"));
}

std::string quotation_store(const fs::path& scratch, int rows);

// A restore asks of the data folder's drive only the room it writes there:
// its members unpacked, in whole blocks of 4 KB, a copy of each live
// database it replaces, SQLite's journal of the largest as it goes in, what
// the live files grow by, a sixteenth more and 1 MB to spare. A small backup
// goes ahead on a nearly full drive, and a refusal names both figures.
TEST(BackupRestore, ARestoreNeedsOnlyTheRoomItWritesOnTheDrive) {
    constexpr std::uint64_t kSpare = 1 << 20;
    const std::string template_text(5000, 'r');  // 8 KB in blocks
    struct Case {
        std::string name;
        int live_quotes;      // quotes in a live quotations.sqlite (0: none there)
        int backup_quotes;    // quotes in the backup's (0: the backup has none)
        std::int64_t off_by;  // the drive's room against what is needed
        std::string refusal;  // "" when restored
    } cases[] = {
        {"exactly the room needed", 0, 0, 0, ""},
        {"a byte short", 0, 0, -1, "the restore needs 1033 KB free on the data folder's drive"},
        {"a byte short, with the drive's figure", 0, 0, -1, "and the drive has 1032 KB free; nothing was changed"},
        {"a live database set aside, exactly", 40, 3, 0, ""},
        {"a live database set aside, a byte short", 40, 3, -1, "the restore needs"},
        {"a live database that grows, exactly", 3, 400, 0, ""},
        {"a live database that grows, a byte short", 3, 400, -1, "the restore needs"},
        {"a new database, exactly", 0, 400, 0, ""},
        {"a new database, a byte short", 0, 400, -1, "the restore needs"},
    };
    auto blocks = [](std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        std::vector<std::pair<std::string, std::string>> members = {{"data/reminder_template.txt", template_text}};
        std::uint64_t written = 8192, live = 0;
        if (c.live_quotes) {
            env.write_data("quotations.sqlite", quotation_store(env.dir / "img", c.live_quotes));
            live = blocks(fs::file_size(env.data() / "quotations.sqlite"));
        } else {
            fs::remove(env.data() / "quotations.sqlite");
        }
        if (c.backup_quotes) {
            const std::string store = quotation_store(env.dir / "img", c.backup_quotes);
            members.push_back({"data/quotations.sqlite", store});
            const std::uint64_t incoming = blocks(store.size());
            // Unpacked, the live one copied aside, SQLite's journal of the
            // live file as it goes in, and what the live file grows by.
            written += incoming + live + (live ? std::max(live, incoming) : 0) + (incoming > live ? incoming - live : 0);
        }
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", members);
        backup::set_restore_bound(written + written / 16 + kSpare + c.off_by);
        testing::AtExit unbound([] { backup::set_restore_bound(std::nullopt); });
        try {
            backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
            EXPECT_EQ(c.refusal, "") << "restored";
            EXPECT_EQ(r.files, static_cast<int>(members.size()));
            EXPECT_EQ(*util::read_file(env.data() / "reminder_template.txt"), template_text);
        } catch (const ValidationError& e) {
            EXPECT_NE(c.refusal, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_FALSE(fs::exists(env.data() / "reminder_template.txt"));
        }
    }
}

// A database whose copy into its live file fails as the drive fills is
// rolled back by SQLite: the answer says the restore changed nothing, the
// staging goes, and the old content is never copied in again (which would
// need the very room the copy lacked and be said as "could not be put back").
TEST(BackupRestore, ADatabaseSQLiteRolledBackIsSaidToHoldItsOldContent) {
    struct Case {
        std::string name;
        bool another_database;  // a small one of the backup's goes in too
    } cases[] = {
        {"the only database", false},
        {"beside another database", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        const std::string old_text(300000, 'o'), new_text(300000, 'n');
        env.write_data("quotations.sqlite", database_image(env.dir / "img", old_text, "quotations.sqlite"));
        env.write_data("confirmations.sqlite", database_image(env.dir / "img", "old first", "confirmations.sqlite"));
        env.write_data("reminder_template.txt", "old");
        // The databases go in in the backup's order: the small one first.
        std::vector<std::pair<std::string, std::string>> members = {{"data/reminder_template.txt", "new"}};
        if (c.another_database)
            members.push_back({"data/confirmations.sqlite", database_image(env.dir / "img", "new first", "confirmations.sqlite")});
        members.push_back({"data/quotations.sqlite", database_image(env.dir / "img", new_text, "quotations.sqlite")});
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", members);
        // Once everything is staged and the safety backup written, no file
        // may grow past 64 KB, as on a drive that has just filled up.
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step != "journal") return;
            struct rlimit small = before;
            small.rlim_cur = 64 << 10;
            ::setrlimit(RLIMIT_FSIZE, &small);
        });
        std::string said = "(restored)";
        try {
            backup::restore(*env.cfg, archive.string());
        } catch (const std::exception& e) {
            said = e.what();
        }
        backup::detail::set_step_hook({});
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_signal);
        EXPECT_TRUE(said.starts_with("Nothing was restored - the restore changed nothing: data/quotations.sqlite")) << said;
        EXPECT_EQ(said.find("put back"), std::string::npos) << said;
        EXPECT_EQ(value_in(env.data() / "quotations.sqlite"), old_text);
        EXPECT_EQ(value_in(env.data() / "confirmations.sqlite"), "old first");
        EXPECT_EQ(*util::read_file(env.data() / "reminder_template.txt"), "old");
        EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
    }
}

TEST(BackupRestore, ADatabaseThatCannotGoInPutsBackTheDatabasesAndFilesAlreadyIn) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    fs::path first = env.data() / "confirmations.sqlite";
    {
        util::sql::Db live(first);
        live.exec(testing::unit_tables("confirmations.sqlite"));
        live.exec("CREATE TABLE t(v TEXT)");
        live.prepare("INSERT INTO t(v) VALUES (?)").args(std::string("old first")).run();
    }
    env.write_data("bill_item_map.json", "\"old c\"");
    std::string new_first = database_image(env.dir / "img1", "new first", "confirmations.sqlite");
    fs::path second = env.data() / "quotations.sqlite";
    struct Case {
        std::string name;
        bool blocked;  // a folder stands where the second database goes
        std::string second_bytes;
    } cases[] = {
        {"the second database cannot be opened", true, database_image(env.dir / "img2", "x", "quotations.sqlite")},
        {"the second database's image is damaged", false,
         std::string("SQLite format 3\0", 16) + std::string(5000, '\x7f')},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (c.blocked) fs::create_directories(second / "in the way");
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-0" + std::to_string(++n) + ".zip",
                                        {{"data/bill_item_map.json", "\"new c\""},
                                         {"data/confirmations.sqlite", new_first},
                                         {"data/quotations.sqlite", c.second_bytes}});
        try {
            backup::restore(*env.cfg, archive.string());
            ADD_FAILURE() << c.name << ": restored";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("changed nothing"), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(value_in(first), "old first") << c.name;
        EXPECT_EQ(*util::read_file(env.data() / "bill_item_map.json"), "\"old c\"") << c.name;
        EXPECT_FALSE(fs::is_regular_file(second)) << c.name;
        EXPECT_EQ(fs::is_directory(second / "in the way"), c.blocked) << c.name;
        EXPECT_FALSE(fs::exists(env.data() / ".restoring")) << c.name;
        fs::remove_all(second);
    }
    // Each safety backup holds the first database as it was.
    for (const auto& item : backup::listing(*env.cfg).items) {
        if (item.name.find("before_restore") == std::string::npos) continue;
        env.dir.write("safety.sqlite", testing::member_bytes(item.path, "data/confirmations.sqlite"));
        EXPECT_EQ(value_in(env.dir / "safety.sqlite"), "old first") << item.name;
    }
}

// A restore that fails part-way and then cannot put a file back keeps its
// journal and staging folder, says truly what holds the old content and what
// the new, and the next start puts the rest back from them.
TEST(BackupRestore, AFileThatCannotBePutBackKeepsTheJournalForTheNextStart) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    fs::path books = env.data() / "quotations.sqlite";
    {
        util::sql::Db live(books);
        live.exec(testing::unit_tables("quotations.sqlite"));
        live.exec("CREATE TABLE t(v TEXT)");
        live.prepare("INSERT INTO t(v) VALUES (?)").args(std::string("old books")).run();
    }
    env.write_data("bill_item_map.json", "\"old c\"");
    env.dir.write("data/json_inbox", "a file where a folder must go");
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-02.zip",
                                    {{"data/quotations.sqlite", database_image(env.dir / "img", "new books", "quotations.sqlite")},
                                     {"data/json_map.json", "\"new a\""},
                                     {"data/bill_item_map.json", "\"new c\""},
                                     {"data/json_inbox/c.json", testing::inbox_item("c")}});
    struct Case {
        std::string stuck;  // the member whose putting back fails
        std::string said;   // where its content stands, as the answer says
        std::function<void()> expect_stuck;
    } cases[] = {
        {"data/bill_item_map.json",
         "data/bill_item_map.json is missing for now: what it held before waits beside it as "
         "bill_item_map.json.before-restore.tmp and the backup's content in data/.restoring",
         [&] {
             EXPECT_FALSE(fs::exists(env.data() / "bill_item_map.json"));
             EXPECT_EQ(*util::read_file(env.data() / "bill_item_map.json.before-restore.tmp"), "\"old c\"");
             EXPECT_EQ(value_in(books), "old books");
         }},
        {"data/quotations.sqlite",
         "data/quotations.sqlite may hold the backup's content; what it held before is kept in data/.restoring",
         [&] {
             EXPECT_EQ(*util::read_file(env.data() / "bill_item_map.json"), "\"old c\"");
             EXPECT_EQ(value_in(books), "new books");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stuck);
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step == "return " + c.stuck) throw std::system_error(EROFS, std::generic_category(), "read-only file system");
        });
        testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
        try {
            backup::restore(*env.cfg, archive.string());
            ADD_FAILURE() << "restored";
        } catch (const std::system_error& e) {
            const std::string said = e.what();
            EXPECT_EQ(said.find("changed nothing"), std::string::npos) << said;
            EXPECT_NE(said.find(c.stuck + " could not be put back (read-only file system"), std::string::npos) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(said.find("every other file and database is as it was"), std::string::npos) << said;
            EXPECT_NE(said.find("start Kivo AI again and it puts these back"), std::string::npos) << said;
        }
        // json_map.json, new to the data folder, went again.
        EXPECT_FALSE(fs::exists(env.data() / "json_map.json"));
        EXPECT_TRUE(fs::exists(env.data() / ".restoring" / "journal.json"));
        c.expect_stuck();

        // The next start, with the cause gone, puts the rest back.
        backup::detail::set_step_hook({});
        EXPECT_EQ(backup::finish_cut_restore({}),
                  "A restore was stopped half-way; everything it had changed has been put back");
        EXPECT_EQ(*util::read_file(env.data() / "bill_item_map.json"), "\"old c\"");
        EXPECT_EQ(value_in(books), "old books");
        EXPECT_FALSE(fs::exists(env.data() / "bill_item_map.json.before-restore.tmp"));
        EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
        EXPECT_FALSE(fs::exists(env.data() / "json_map.json"));
    }
}

// A live database SQLite cannot read is what a restore is for: it is set
// aside as plain bytes, named, kept in the safety backup, and put back as it
// was when another member will not go in.
TEST(BackupRestore, ADamagedLiveDatabaseIsReplacedAsAPlainFile) {
    struct Case {
        std::string name;
        bool blocked;  // a file stands where a later member's folder goes
    };
    for (const auto& c : {Case{"garbage", false}, Case{"cut to a third", false}, Case{"garbage", true}}) {
        SCOPED_TRACE(c.name + (c.blocked ? ", put back" : ""));
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        fs::path live = env.data() / "quotations.sqlite";
        std::string damaged;
        if (c.name == "garbage") {
            for (int i = 0; i < 8192; ++i) damaged += static_cast<char>((i * 7919 + 13) % 251);
        } else {
            std::string whole = database_image(env.dir / "img0", std::string(20000, 'o'), "quotations.sqlite");
            damaged = whole.substr(0, whole.size() / 3);
        }
        env.dir.write("data/quotations.sqlite", damaged);
        if (c.blocked) env.dir.write("data/json_inbox", "a file where a folder must go");
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                        {{"data/quotations.sqlite", database_image(env.dir / "img", "new", "quotations.sqlite")},
                                         {"data/json_inbox/c.json", testing::inbox_item("c")}});
        try {
            backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
            EXPECT_FALSE(c.blocked);
            EXPECT_EQ(value_in(live), "new");
            EXPECT_NE(util::join(r.notes, "\n").find("data/quotations.sqlite could not be read as a database"), std::string::npos)
                << util::join(r.notes, "\n");
            ASSERT_EQ(r.safety.size(), 1u);
            EXPECT_EQ(testing::member_bytes(r.safety[0], "data/quotations.sqlite"), damaged);
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.blocked) << e.what();
            EXPECT_NE(std::string(e.what()).find("changed nothing"), std::string::npos) << e.what();
            EXPECT_EQ(*util::read_file(live), damaged);
        }
        EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
    }
}

// A backup database of another page size goes over a live database in WAL
// mode, whichever of the two has the larger pages.
TEST(BackupRestore, ADatabaseOfAnotherPageSizeGoesOverALiveWalDatabase) {
    for (int page : {16384, 1024}) {
        SCOPED_TRACE(page);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        fs::path live = env.data() / "quotations.sqlite";
        {
            util::sql::Db db(live);
            db.exec(testing::unit_tables("quotations.sqlite"));
            db.exec("CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('old')");
            ASSERT_EQ(std::get<std::string>(*db.scalar("PRAGMA journal_mode")), "wal");
        }
        fs::path img = env.dir / "img";
        {
            util::sql::Db db(img, util::sql::OpenOptions{.wal = false});
            db.exec("PRAGMA page_size=" + std::to_string(page));
            db.exec(testing::unit_tables("quotations.sqlite"));
            db.exec("CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('new')");
        }
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", {{"data/quotations.sqlite", *util::read_file(img)}});
        EXPECT_NO_THROW(backup::restore(*env.cfg, archive.string()));
        EXPECT_EQ(value_in(live), "new");
    }
}

TEST(BackupRestore, UndoingARestoreWithinTheSameMinuteBringsBackWhatItSaved) {
    BackupEnv env;
    testing::set_local_clock(2024, 3, 31, 17, 45, 10);
    std::string folder = env.use_folder("bk");
    env.write_data("saved_reports.json", "[\"mine\"]");
    fs::path other = make_archive(folder, "Kivo_AI_backup_PC_2024-03-30.zip", {{"data/saved_reports.json", "[\"other\"]"}});

    backup::RestoreResult first = backup::restore(*env.cfg, other.string());
    ASSERT_EQ(first.safety.size(), 1u);
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"other\"]");
    // Undo at once, in the same second: the archive restored is the one
    // asked for, and its own safety backup goes under another name.
    backup::RestoreResult undo = backup::restore(*env.cfg, first.safety[0]);
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"mine\"]");
    ASSERT_EQ(undo.safety.size(), 1u);
    EXPECT_NE(undo.safety[0], first.safety[0]);
    EXPECT_EQ(testing::member_bytes(first.safety[0], "data/saved_reports.json"), "[\"mine\"]");
    EXPECT_EQ(testing::member_bytes(undo.safety[0], "data/saved_reports.json"), "[\"other\"]");
    EXPECT_EQ(fs::path(undo.safety[0]).filename(), "Kivo_AI_backup_OFFICE-PC_before_restore_2024-03-31_174510_2.zip");
}

TEST(BackupRestore, SettingsNoSaveWouldAcceptAreResetOrLeftOutAndNamed) {
    BackupEnv env("[daily_report]\nsmtp_user = me@example.com\nsmtp_password = dpapi:QUJD\n[sync]\ninterval_minutes = 15\n");
    std::string folder = env.use_folder("bk");
    env.write_data("tally_autoopen.json", "{\"enabled\": false}");
    fs::path bad = make_archive(
        folder, "Kivo_AI_backup_PC_2024-03-01.zip",
        {{"data/tally_autoopen.json",
          R"({"enabled": true, "exe": "\\\\203.0.113.5\\share\\x.exe", "times": ["09:45"], "numbers": {"Shop": "1 & calc"}})"},
         {"data/sources.json", "{not json"},
         {"data/saved_reports.json", "[1]"},
         {"config.ini",
          "[server]\nhost = 0.0.0.0\nport = 8765\n[tdl]\nquery_file = /etc/shadow\n[sync]\ninterval_minutes = 1\n"
          "full_sync_hours = 12\n[daily_report]\nsmtp_user = me@example.com\ntime = 25:00\n"}});
    backup::RestoreResult r = backup::restore(*env.cfg, bad.string());
    EXPECT_EQ(r.files, 2);  // config.ini and saved_reports.json
    EXPECT_EQ(*util::read_file(env.data() / "tally_autoopen.json"), "{\"enabled\": false}");
    EXPECT_FALSE(fs::exists(env.data() / "sources.json"));
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[1]");
    config::Config back(env.dir / "config.ini", [](const std::string&) {});
    EXPECT_EQ(back.server_host.get(), "127.0.0.1");
    EXPECT_EQ(back.tdl_query_file.get(), (env.data() / "tally_query.txt").string());
    EXPECT_EQ(back.sync_interval.get(), 15);
    EXPECT_EQ(back.full_sync_hours.get(), 12);
    EXPECT_EQ(back.daily_time.get(), "09:00");
    EXPECT_EQ(back.smtp_user.get(), "me@example.com");
    EXPECT_EQ(back.smtp_password_raw.get(), "dpapi:QUJD");
    std::string said = util::join(r.notes, "\n");
    for (const char* piece : {"[server] host = 0.0.0.0", "[tdl] query_file = /etc/shadow", "[sync] interval_minutes = 1",
                              "[daily_report] time = 25:00", "Tally auto-open settings were left out",
                              "left out (sources.json)"})
        EXPECT_NE(said.find(piece), std::string::npos) << piece << " in\n" << said;
    EXPECT_EQ(r.notes.size(), 6u) << said;
}

// The value a key of a restored config.ini ends up with, and the notes, when
// config.ini held `before` (as the running settings were read from).
std::pair<std::optional<std::string>, std::vector<std::string>> restored_value(BackupEnv& env, const std::string& folder,
                                                                            const std::string& before, const std::string& ini,
                                                                            const char* section, const char* key) {
    static int n = 0;
    env.dir.write("config.ini", before);
    fs::path zip = make_archive(folder, "Kivo_AI_backup_PC_2020-01-" + std::to_string(10 + n++) + ".zip", {{"config.ini", ini}});
    backup::RestoreResult r = backup::restore(*env.cfg, zip.string());
    return {config::IniFile::read(env.dir / "config.ini").raw(section, key), r.notes};
}

TEST(BackupRestore, EveryKeyASaveChecksIsCheckedTheSameWay) {
    const std::string before =
        "[tally]\nhost = tally.local\nport = 9000\n[backup]\nkeep_days = 30\n[ai]\nproxy_url = https://relay.example/kivo\n";
    BackupEnv env(before);
    std::string folder = env.use_folder("bk");
    env.dir.write("a-file", "not a folder");
    const std::string unwritable = (env.dir / "a-file" / "bk").string();
    const std::string other = (env.dir / "bk2").string();
    struct Case {
        const char* section;
        const char* key;
        std::string value;
        std::string after;  // what config.ini holds after the restore
    } cases[] = {
        {"tally", "host", "192.168.1.5", "192.168.1.5"},
        {"tally", "host", "tally host!", "tally.local"},
        {"tally", "host", "http://x/", "tally.local"},
        {"tally", "port", "65535", "65535"},
        {"tally", "port", "65536", "9000"},
        {"tally", "port", "0", "9000"},
        {"tally", "port", "90a", "9000"},
        {"backup", "folder", other, other},
        {"backup", "folder", unwritable, ""},
        {"backup", "folder", unwritable + ", " + other, unwritable + ", " + other},
        {"backup", "folder", (env.data() / ".restoring").string(), ""},
        {"backup", "folder", (env.data() / ".restoring" / "deeper").string(), ""},
        {"backup", "folder", other + ", " + env.data().string(), ""},
        {"backup", "folder", other + std::string("\0x", 2), ""},
        {"backup", "keep_days", "3", "3"},
        {"backup", "keep_days", "2", "30"},
        {"backup", "keep_days", "366", "30"},
        {"server", "port", "65535", "65535"},
        {"server", "port", "0", ""},
        {"sync", "full_sync_hours", "168", "168"},
        {"sync", "full_sync_hours", "169", ""},
        {"sync", "fast_sync", "fast", ""},
        {"daily_report", "owner_whatsapp", "98765 43210", "98765 43210"},
        {"daily_report", "owner_whatsapp", "12345", ""},
        {"daily_report", "smtp_host", "smtp.example.com", "smtp.example.com"},
        {"daily_report", "smtp_host", "localhost", ""},
        {"daily_report", "smtp_port", "465", "465"},
        {"daily_report", "smtp_port", "abc", ""},
        {"daily_report", "smtp_user", "shop", ""},
        {"daily_report", "email_to", "x@y.in, z@w.in", "x@y.in, z@w.in"},
        {"daily_report", "email_to", "x@y.in; z@w", ""},
        // The AI requests, with the books' data, go only where this PC sends them.
        {"ai", "proxy_url", "https://relay.example/kivo", "https://relay.example/kivo"},
        {"ai", "proxy_url", "https://other.example/kivo", "https://relay.example/kivo"},
        // An empty value reads as the default, as it does when a save leaves it so.
        {"tally", "port", "", ""},
        {"backup", "keep_days", "", ""},
        {"daily_report", "time", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.key + " = " + c.value);
        auto [after, notes] = restored_value(env, folder, before,
                                             "[" + std::string(c.section) + "]\n" + c.key + " = " + c.value + "\n", c.section, c.key);
        EXPECT_EQ(after.value_or(""), c.after);
        bool reset = c.after != c.value;
        ASSERT_EQ(notes.size(), reset ? 1u : 0u) << util::join(notes, "\n");
        if (reset) {
            EXPECT_NE(notes[0].find("[" + std::string(c.section) + "] " + c.key + " = " + c.value), std::string::npos) << notes[0];
        }
    }
}

TEST(BackupRestore, ASecretStaysOnlyForTheAccountServerAndPortItWasSavedFor) {
    const std::string account = "[daily_report]\nsmtp_user = me@example.com\nsmtp_host = mail.example.com\nsmtp_port = 587\n";
    const std::string before = account + "smtp_password = dpapi:QUJD\n[ai]\napi_key = dpapi:S0VZ\n";
    BackupEnv env(before);
    std::string folder = env.use_folder("bk");
    struct Case {
        std::string ini;
        std::string password;  // as stored after the restore
    } cases[] = {
        {account, "dpapi:QUJD"},
        {account + "smtp_password = dpapi:T1dO\n", "dpapi:T1dO"},
        {account + "smtp_password: dpapi:T1dO\n", "dpapi:T1dO"},
        {"[daily_report]\nsmtp_user = me@example.com\nsmtp_host = mail.other.com\n", ""},
        {"[daily_report]\nsmtp_user = me@example.com\nsmtp_host = MAIL.example.com\n", ""},
        {"[daily_report]\nsmtp_user = me@example.com\nsmtp_host = mail.example.com\nsmtp_port = 465\n", ""},
        {"[daily_report]\nsmtp_user = you@example.com\nsmtp_host = mail.example.com\n", ""},
        {"[daily_report]\nsmtp_user = me@example.com\nsmtp_host = mail.other.com\nsmtp_password = dpapi:T1dO\n", ""},
        {"[Daily_Report]\nsmtp_user = me@example.com\nsmtp_host = mail.other.com\nSMTP_PASSWORD: dpapi:T1dO\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        auto [after, notes] = restored_value(env, folder, before, c.ini, "daily_report", "smtp_password");
        EXPECT_EQ(after.value_or(""), c.password);
        std::string said = util::join(notes, "\n");
        if (c.password.empty()) {
            ASSERT_EQ(notes.size(), 1u) << said;
            EXPECT_NE(said.find("email password"), std::string::npos) << said;
        } else {
            EXPECT_TRUE(notes.empty()) << said;
        }
        // The AI key goes where no setting of config.ini can move it.
        EXPECT_EQ(config::IniFile::read(env.dir / "config.ini").raw("ai", "api_key"), "dpapi:S0VZ");
    }
}

TEST(BackupRestore, EveryStateFileComesBackOnlyAsItsSaveWouldKeepIt) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    const std::string too_long(util::kMaxSettingChars + 1, 'x');
    struct Case {
        std::string file;
        std::function<void()> save;  // writes a good file through the program's own save
        std::string bad;             // a value that save refuses
        std::string said;            // a piece of the answer's reason
    } cases[] = {
        {"cctv_settings.json", [] { cctv::save_settings(Json{{"lock_date", "2024-03-31"}}); },
         R"({"enabled": true, "user_fields": {"entered": "Entered By; x", "altered": ""}})", "not a Tally field name"},
        {"mobile_settings.json", [] { mobile::save_settings(Json{{"company", "Shop"}}); },
         R"({"company": ")" + too_long + R"("})", "'company' is too long"},
        {"quote_settings.json", [] { quotes::save_settings("Shop", Json{{"firm_name", "Shop & Co"}, {"valid_days", 15}}); },
         R"({"Shop": {"firm_name": "Shop", "valid_days": "two weeks"}})", "invalid literal"},
        {"compliance.json", [] { compliance::save_settings("Shop", Json{{"gst", "qrmp"}}); },
         R"({"companies": {"Shop": {"gst": "weekly"}}})", "GST filing must be"},
        {"auto_reminders.json", [] { autoremind::save_settings(Json{{"time", "10:30"}}); },
         R"({"time": "25:00"})", "Time must be like 10:30"},
        {"sources.json", [] { sources::save(Json{{"name", "Mandi"}, {"url", "mandi.example/"}}); },
         R"({"active": "tally", "sources": [{"id": "tally", "type": "tally", "name": "TallyPrime", "builtin": true},
             {"id": "x", "type": "shell", "name": "x", "url": "https://x.example"}]})",
         "This software type cannot be added"},
        {"sources.json", [] {}, R"({"active": "tally", "sources": [{"id": "tally", "type": "tally", "name": "TallyPrime",
             "builtin": true, "url": "http://203.0.113.5:9000"}]})", "Tally cannot be edited"},
        {"saved_reports.json", [&] { env.write_data("saved_reports.json", "[]"); }, R"({"r1": {}})", "not a list"},
        {"party_mobiles.json", [&] { env.write_data("party_mobiles.json", "{}"); },
         R"({"Shop": {"A": ")" + too_long + R"("}})", "is too long"},
    };
    int day = 0;
    for (auto& c : cases) {
        fs::path live = env.data() / c.file;
        c.save();
        std::string good = *util::read_file(live);
        char date[32];
        std::snprintf(date, sizeof date, "2024-01-%02d", ++day);
        fs::path bad = make_archive(folder, std::string("Kivo_AI_backup_PC_") + date + ".zip", {{"data/" + c.file, c.bad}});
        backup::RestoreResult r = backup::restore(*env.cfg, bad.string());
        EXPECT_EQ(r.files, 0) << c.file;
        EXPECT_EQ(*util::read_file(live), good) << c.file;
        ASSERT_EQ(r.notes.size(), 1u) << c.file;
        EXPECT_NE(r.notes[0].find("left out (" + c.file + ")"), std::string::npos) << r.notes[0];
        EXPECT_NE(r.notes[0].find(c.said), std::string::npos) << r.notes[0];

        // What the save wrote comes back as it was.
        std::snprintf(date, sizeof date, "2024-02-%02d", day);
        fs::path fine = make_archive(folder, std::string("Kivo_AI_backup_PC_") + date + ".zip", {{"data/" + c.file, good}});
        fs::remove(live);
        r = backup::restore(*env.cfg, fine.string());
        EXPECT_EQ(r.files, 1) << c.file;
        EXPECT_TRUE(r.notes.empty()) << c.file << ": " << util::join(r.notes, "\n");
        EXPECT_EQ(util::read_file(live).value_or("(missing)"), good) << c.file;
    }
}

// The files whose saves keep what they are sent still bound every text: one
// character past the bound is left out and named, the bound itself comes back.
TEST(BackupRestore, KeptAsSentStateFilesComeBackOnlyWithinTheTextBound) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    struct Case {
        std::string file;
        std::function<std::string(const std::string&)> record;  // the record holding one text
    } cases[] = {
        {"gp_links.json", [](const std::string& t) { return R"({"Shop": {"k1": {"alloc": [], "by": ")" + t + R"("}}})"; }},
        {"ca_link.json", [](const std::string& t) { return R"({"ca_name": ")" + t + R"("})"; }},
        {"cd_settled.json", [](const std::string& t) {
             return R"({"Shop": {"A Traders": {"upto": "2024-03-01", "marked_on": ")" + t + R"("}}})";
         }},
    };
    int day = 0;
    for (const auto& c : cases) {
        fs::path live = env.data() / c.file;
        for (std::size_t chars : {util::kMaxSettingChars, util::kMaxSettingChars + 1}) {
            bool within = chars == util::kMaxSettingChars;
            env.write_data(c.file, "{}");
            char date[32];
            std::snprintf(date, sizeof date, "2024-05-%02d", ++day);
            std::string record = c.record(std::string(chars, 'x'));
            fs::path archive = make_archive(folder, std::string("Kivo_AI_backup_PC_") + date + ".zip",
                                            {{"data/" + c.file, record}});
            backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
            EXPECT_EQ(r.files, within ? 1 : 0) << c.file << " " << chars;
            EXPECT_EQ(*util::read_file(live), within ? record : "{}") << c.file << " " << chars;
            ASSERT_EQ(r.notes.size(), within ? 0u : 1u) << c.file << " " << chars;
            if (!within) {
                EXPECT_NE(r.notes[0].find("left out (" + c.file + ")"), std::string::npos) << r.notes[0];
            }
        }
    }
}

// Every JSON state file of the program's own either passes the check its
// save makes (a bad variant is left out and named, the live file stays) or
// is read by its module's loader, which takes a bad variant for none; a new
// state file without a line here fails the test.
TEST(BackupRestore, EveryJsonStateFileIsHeldToItsSaveOrItsLoaderTakesABadOneForNone) {
    BackupEnv env;
    testing::set_local_clock(2024, 3, 31);
    std::string folder = env.use_folder("bk");
    const std::string too_long(util::kMaxSettingChars + 1, 'x');
    struct Case {
        std::string file;
        std::string bad;
        std::string said;                 // refused: a piece of the reason
        std::function<void()> tolerated;  // else: the loader reads the bad variant as none
    };
    const std::vector<Case> cases = {
        {"tally_autoopen.json", R"({"numbers": {"Shop": "ten"}})", "company number must be digits", {}},
        {"cctv_settings.json", R"({"user_fields": {"entered": "Entered By; x", "altered": ""}})",
         "not a Tally field name", {}},
        {"mobile_settings.json", R"({"snap_minutes": 1})", "from 5 to 240", {}},
        {"quote_settings.json", R"({"Shop": {"valid_days": "two weeks"}})", "", {}},
        {"compliance.json", R"({"companies": {"Shop": {"gst": "weekly"}}})", "GST filing must be", {}},
        {"auto_reminders.json", R"({"time": "25:00"})", "Time must be like 10:30", {}},
        {"sources.json", R"({"active": "tally", "sources": "all"})", "", {}},
        {"sync_start.json", R"({"Shop": "2024-02-30"})", "Please give the date as YYYY-MM-DD", {}},
        {"sync_start.json", R"({"Shop": "2024-04-01"})", "The date cannot be after today", {}},
        {"sync_start.json", R"({"Shop": 20240301})", "not a date text", {}},
        {"cd_settled.json", R"({"Shop": {"A Traders": {"upto": "31-03-2024", "marked_on": "2024-03-31 10:00"}}})",
         "Invalid isoformat string", {}},
        {"cd_settled.json", R"({"Shop": {"A Traders": "2024-03-01"}})", "is not a record", {}},
        {"gp_links.json", R"({"Shop": {"k1": {"alloc": [{"lot": "RATE", "qty": 2, "rate": -5}]}}})",
         "The cost rate does not look right", {}},
        {"gp_links.json", R"({"Shop": {"k1": {"alloc": [{"lot": "RATE", "qty": 2, "rate": 1000000000.01}]}}})",
         "The cost rate does not look right", {}},
        {"gp_links.json", R"({"Shop": {"k1": {"alloc": [{"lot": "L1", "qty": "many"}]}}})",
         "Type the quantity as a number", {}},
        {"saved_reports.json", R"({"r1": {}})", "not a list", {}},
        {"party_mobiles.json", R"({"Shop": {"A": ")" + too_long + R"("}})", "is too long", {}},
        {"ca_link.json", R"({"ca_name": ")" + too_long + R"("})", "is too long", {}},
        {"bill_item_map.json", R"([1, 2])", "", [] { EXPECT_EQ(billphoto::load_map(), Json::object()); }},
        {"companies_removed.json", R"({"Shop": true})", "", [] { EXPECT_TRUE(companies::removed().empty()); }},
        {"daily_report_done.json", R"(["2024-03-31"])", "",
         [&] { EXPECT_EQ(business::read_state_for_update(env.data() / "daily_report_done.json"), Json::object()); }},
        {"entries_attempts.json", R"({"state": "unknown"})", "",
         [] { EXPECT_TRUE(entries::attempts::due_for_look("Shop", 7, "9999").empty()); }},
        {"json_map.json", R"(["ledger"])", "",
         [] { EXPECT_EQ(posting::get_map(), Json({{"ledger", Json::object()}, {"item", Json::object()},
                                                  {"voucher_type", Json::object()}, {"group", Json::object()}})); }},
        {"json_posted.json", R"(["ref1"])", "", [] { EXPECT_EQ(posting::posted("Shop"), Json::object()); }},
        {"notify_state.json", R"([1])", "", [] { EXPECT_FALSE(notify::load_state().is_object()); }},
        {"reminders_sent.json", R"(["Shop"])", "", [] { EXPECT_EQ(business::load_sent_log(), Json::object()); }},
        {"usage.json", R"({"2024-03": {"questions": "many"}})", "",
         [] { EXPECT_EQ(usage::usage("2024-03")["questions"], 0); }},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) covered.insert(c.file);
    for (const auto& name : backup::own_files())
        if (name.ends_with(".json") && name != "relay_identity.json") {
            EXPECT_TRUE(covered.count(name)) << name << " has no case";
        }
    int day = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.bad.substr(0, 80));
        const std::string before = "\"as it was\"";
        env.write_data(c.file, before);
        char name[64];
        std::snprintf(name, sizeof name, "Kivo_AI_backup_PC_2023-%02d-%02d.zip", 1 + day / 28, 1 + day % 28);
        ++day;
        fs::path archive = make_archive(folder, name, {{"data/" + c.file, c.bad}});
        backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
        if (c.tolerated) {
            EXPECT_EQ(r.files, 1);
            EXPECT_TRUE(r.notes.empty()) << util::join(r.notes, "\n");
            c.tolerated();
            continue;
        }
        EXPECT_EQ(r.files, 0);
        EXPECT_EQ(*util::read_file(env.data() / c.file), before);
        ASSERT_EQ(r.notes.size(), 1u) << util::join(r.notes, "\n");
        EXPECT_NE(r.notes[0].find("left out (" + c.file + ")"), std::string::npos) << r.notes[0];
        EXPECT_NE(r.notes[0].find(c.said), std::string::npos) << r.notes[0];
    }
}

// What those saves keep comes back, up to each check's edge.
TEST(BackupRestore, StateFilesAtTheEdgeOfTheirSavesChecksComeBack) {
    BackupEnv env;
    testing::set_local_clock(2024, 3, 31);
    std::string folder = env.use_folder("bk");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sync_start.json", R"({"Shop": "2024-03-31", "Other": "2019-04-01"})"},
        {"cd_settled.json", R"({"Shop": {"A Traders": {"upto": "2024-03-31", "marked_on": "2024-03-31 10:00"}}})"},
        {"gp_links.json", R"({"Shop": {"k1": {"alloc": [{"lot": "RATE", "qty": 2, "rate": 1000000000},)"
                          R"( {"lot": "RATE", "qty": "1.5", "rate": 0}, {"lot": "L1", "qty": 1}], "qty": 4.5}}})"},
    };
    int day = 0;
    for (const auto& [file, good] : cases) {
        env.write_data(file, "{}");
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2023-05-0" + std::to_string(++day) + ".zip",
                                        {{"data/" + file, good}});
        backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
        EXPECT_EQ(r.files, 1) << file;
        EXPECT_TRUE(r.notes.empty()) << file << ": " << util::join(r.notes, "\n");
        EXPECT_EQ(*util::read_file(env.data() / file), good) << file;
    }
}

TEST(BackupRestore, TheRelayCredentialIsNeverInPlainTextAndAForeignOneAsksToPairAgain) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("relay_identity.json", R"({"machine": "m1", "license": "plain-credential"})");
    backup::BackupResult r = backup::backup_now(*env.cfg);
    ASSERT_TRUE(r.ok);
    std::string stored = testing::member_bytes(r.saved_to[0], "data/relay_identity.json");
    EXPECT_EQ(stored.find("plain-credential"), std::string::npos) << stored;
    EXPECT_NE(stored.find("m1"), std::string::npos);

    std::string mine = secret::protect("my-credential");
    ASSERT_TRUE(secret::is_protected(mine));
    std::string kept = R"({"machine": "m1", "license": ")" + mine + "\"}";
    env.write_data("relay_identity.json", kept);
    r = backup::backup_now(*env.cfg);
    EXPECT_EQ(util::parse_or_discarded(testing::member_bytes(r.saved_to[0], "data/relay_identity.json"))["license"], mine);

    // From another PC: this PC keeps its own link and the user is told.
    fs::path foreign = make_archive(folder, "Kivo_AI_backup_OTHER_2024-03-01.zip",
                                    {{"data/relay_identity.json", R"({"machine": "m2", "license": "dpapi:Zm9yZWlnbg=="})"}});
    backup::RestoreResult back = backup::restore(*env.cfg, foreign.string());
    EXPECT_EQ(back.files, 0);
    EXPECT_EQ(*util::read_file(env.data() / "relay_identity.json"), kept);
    ASSERT_EQ(back.notes.size(), 1u);
    EXPECT_NE(back.notes[0].find("pair the phone again"), std::string::npos);
}

// ---- archives no backup writes --------------------------------------------------------------

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// One member of a hand-made archive: stored as it is, its directory entry
// made by `made_by` with `external` attributes, and, when `claimed` is set,
// sizes given only in a zip64 extra field (unpacked `claimed`, packed
// `claimed_packed`) whatever the bytes are.
struct RawMember {
    std::string name, bytes;
    unsigned made_by = 20;
    std::uint32_t external = 0;
    std::uint64_t claimed = 0, claimed_packed = 0;
};

fs::path raw_archive(const fs::path& folder, const std::string& file, const std::vector<RawMember>& members) {
    std::string out, central;
    for (const auto& m : members) {
        const std::uint64_t offset = out.size();
        const std::uint32_t crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(m.bytes.data()), static_cast<uInt>(m.bytes.size())));
        const bool wide = m.claimed != 0;
        std::string extra;
        if (wide) {
            put_le(extra, 1, 2);
            put_le(extra, 16, 2);
            put_le(extra, m.claimed, 8);
            put_le(extra, m.claimed_packed, 8);
        }
        auto common = [&](std::string& h) {
            put_le(h, wide ? 45 : 20, 2);  // version needed
            put_le(h, 0, 2);               // flags
            put_le(h, 0, 2);               // stored
            put_le(h, 0, 2);               // time
            put_le(h, 0x21, 2);            // 1 Jan 1980
            put_le(h, crc, 4);
            put_le(h, wide ? 0xffffffffu : m.bytes.size(), 4);
            put_le(h, wide ? 0xffffffffu : m.bytes.size(), 4);
            put_le(h, m.name.size(), 2);
            put_le(h, extra.size(), 2);
        };
        out += std::string("PK\3\4", 4);
        common(out);
        out += m.name + extra + m.bytes;
        central += std::string("PK\1\2", 4);
        put_le(central, m.made_by, 2);
        common(central);
        put_le(central, 0, 2);  // comment
        put_le(central, 0, 2);  // disk
        put_le(central, 0, 2);  // internal attributes
        put_le(central, m.external, 4);
        put_le(central, offset, 4);
        central += m.name + extra;
    }
    const std::uint64_t at = out.size();
    out += central;
    out += std::string("PK\5\6", 4);
    put_le(out, 0, 4);
    put_le(out, members.size(), 2);
    put_le(out, members.size(), 2);
    put_le(out, central.size(), 4);
    put_le(out, at, 4);
    put_le(out, 0, 2);
    fs::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary | std::ios::trunc) << out;
    return folder / file;
}

// A quotation store as the unit makes it, with `rows` quotations.
std::string quotation_store(const fs::path& scratch, int rows) {
    {
        util::sql::Db db(scratch, util::sql::OpenOptions{.wal = false});
        db.exec(testing::unit_tables("quotations.sqlite"));
        for (int i = 0; i < rows; ++i)
            db.prepare("INSERT INTO quotes(company, number, data) VALUES ('Shop', ?, ?)")
                .args("Q/" + std::to_string(i), std::string(400, static_cast<char>('a' + i % 26)))
                .run();
    }
    std::string bytes = *util::read_file(scratch);
    fs::remove(scratch);
    return bytes;
}

// Archives that no backup of the program writes are refused whole, before a
// byte of them is written, and say why: sizes past the bounds given in the
// zip64 form, a name twice, a link, and databases the program cannot use,
// whatever is on disk.
TEST(BackupRestore, ArchivesNoBackupWritesAreRefusedBeforeAByteIsWritten) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("party_mobiles.json", "{}");
    env.write_data("reminder_template.txt", "Dear {party}");
    env.write_data("quotations.sqlite", quotation_store(env.dir / "live", 2));
    constexpr std::uint64_t MiB = 1ull << 20;
    const std::string store = quotation_store(env.dir / "img", 300);
    std::string damaged = store;
    for (std::size_t i = 2 * 4096; i < 3 * 4096; ++i) damaged[i] = '\xff';
    std::string other_schema;
    {
        util::sql::Db db(env.dir / "other", util::sql::OpenOptions{.wal = false});
        db.exec("CREATE TABLE quotes(id INTEGER PRIMARY KEY, company TEXT)");
    }
    other_schema = *util::read_file(env.dir / "other");
    fs::remove(env.dir / "other");
    const std::string mobiles = R"({"Shop": {}})";
    struct Case {
        std::string name;
        std::vector<RawMember> members;
        std::optional<std::uint64_t> bound;
        std::string error;
    } cases[] = {
        {"a zip64 member of 2 GiB", {{"data/party_mobiles.json", mobiles}, {"data/usage_log.jsonl", "x", 20, 0, 2048 * MiB, 1}},
         {}, "data/usage_log.jsonl unpacks to 2048 MB"},
        {"a zip64 member of 4,200 MiB", {{"data/usage_log.jsonl", "x", 20, 0, 4200 * MiB, 4 * MiB}},
         {}, "data/usage_log.jsonl unpacks to 4200 MB"},
        {"zip64 sizes past the bound", {{"data/usage_log.jsonl", "x", 20, 0, 6144 * MiB, 3072 * MiB}},
         5120 * MiB, "the restore needs 6529 MB free on the data folder's drive"},
        // The bound on what an archive unpacks to, 16 GiB in all, to the byte.
        {"zip64 claims of 16 GiB in all", {{"data/party_mobiles.json", mobiles}, {"data/usage_log.jsonl", "x", 20, 0, 16384 * MiB - mobiles.size(), 64 * MiB}},
         5120 * MiB, "the restore needs 17410 MB free"},
        {"zip64 claims of 16 GiB and a byte in all", {{"data/party_mobiles.json", mobiles}, {"data/usage_log.jsonl", "x", 20, 0, 16384 * MiB - mobiles.size() + 1, 64 * MiB}},
         5120 * MiB, "the backup unpacks to more than 16384 MB"},
        // Added to what came before, a claim near 2^64 would wrap round to a few bytes.
        {"a zip64 claim that wraps the sum", {{"data/party_mobiles.json", mobiles}, {"data/usage_log.jsonl", "x", 20, 0, ~0ull - 4, ~0ull - 4}},
         {}, "the backup unpacks to more than 16384 MB"},
        {"a name twice", {{"data/party_mobiles.json", mobiles}, {"data/party_mobiles.json", "{}"}},
         {}, "holds data/party_mobiles.json twice"},
        {"a link", {{"data/party_mobiles.json", mobiles}, {"data/reminder_template.txt", "/etc/passwd", (3 << 8) | 30, 0120777u << 16}},
         {}, "data/reminder_template.txt in the backup is a link"},
        {"a damaged database", {{"data/party_mobiles.json", mobiles}, {"data/quotations.sqlite", damaged}},
         {}, "data/quotations.sqlite in this backup cannot be used: it is damaged"},
        {"a database of another schema", {{"data/quotations.sqlite", other_schema}},
         {}, "data/quotations.sqlite in this backup cannot be used: its table quotes has no column number"},
        {"no database where none is live", {{"data/party_mobiles.json", mobiles}, {"data/mobile_entries.db", "not a database"}},
         {}, "data/mobile_entries.db in this backup cannot be used"},
        {"no database, its header only", {{"data/confirmations.sqlite", std::string("SQLite format 3\0", 16) + "rest"}},
         {}, "data/confirmations.sqlite in this backup cannot be used"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto before = folder_state(env.dir.path());
        char file[64];
        std::snprintf(file, sizeof file, "Kivo_AI_backup_PC_2024-04-%02d.zip", ++n);
        fs::path archive = raw_archive(folder, file, c.members);
        backup::set_restore_bound(c.bound);
        try {
            backup::restore(*env.cfg, archive.string());
            ADD_FAILURE() << c.name << ": restored";
        } catch (const ValidationError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        backup::set_restore_bound(std::nullopt);
        EXPECT_EQ(folder_state(env.dir.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(env.data() / ".restoring")) << c.name;
    }
    // The same store whole is restored.
    fs::path good = make_archive(folder, "Kivo_AI_backup_PC_2024-05-01.zip", {{"data/quotations.sqlite", store}});
    EXPECT_EQ(backup::restore(*env.cfg, good.string()).files, 1);
    // So is a store with no table yet, as a backup taken while its unit
    // first opened it holds it; its unit makes its tables in it.
    {
        util::sql::Db db(env.dir / "new", util::sql::OpenOptions{.wal = false});
        db.exec("PRAGMA user_version = 1");
    }
    fs::path fresh = make_archive(folder, "Kivo_AI_backup_PC_2024-05-02.zip",
                                  {{"data/mobile_entries.db", *util::read_file(env.dir / "new")}});
    EXPECT_EQ(backup::restore(*env.cfg, fresh.string()).files, 1);
}

// The archive writer keeps the short count of an archive's members at
// 65,535 past that many, with no zip64 end record; each archive around
// that count is read back whole, every member once and in order.
TEST(BackupRestore, ArchivesAroundTheShortMemberCountAreReadWhole) {
    for (std::size_t count : {65534u, 65535u, 65536u, 65600u}) {
        SCOPED_TRACE(count);
        util::zip::ZipWriter w;
        for (std::size_t i = 0; i < count; ++i) w.add("n" + std::to_string(i), "");
        const std::string bytes = w.finish();
        util::zip::ZipReader r = util::zip::ZipReader::in_memory(bytes);
        std::size_t read = 0;
        bool in_order = true;
        while (r.next()) in_order = in_order && r.name() == "n" + std::to_string(read++);
        EXPECT_EQ(read, count);
        EXPECT_TRUE(in_order);
    }
}

// An archive of more members than the directory's short count holds
// (65,535, past which it is given in the zip64 form) is read whole: its
// inbox items, checked side by side, all come back, and the members that
// are no file of the program's are named, the first few, and counted.
TEST(BackupRestore, AnArchiveOfMoreMembersThanTheShortCountHoldsIsRestoredWhole) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    constexpr int kItems = 2000, kOthers = 64000;
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < kItems; ++i) {
        const std::string id = "item" + std::to_string(i);
        members.emplace_back("data/json_inbox/" + id + ".json", testing::inbox_item(id));
    }
    for (int i = 0; i < kOthers; ++i) members.emplace_back("notes/n" + std::to_string(i) + ".txt", "");
    members.emplace_back("data/party_mobiles.json", R"({"Shop": {}})");
    ASSERT_GT(members.size(), 65535u);
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", members);
    backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
    EXPECT_EQ(r.files, kItems + 1);
    std::size_t items = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(env.data() / "json_inbox")) ++items;
    EXPECT_EQ(items, static_cast<std::size_t>(kItems));
    EXPECT_EQ(*util::read_file(env.data() / "json_inbox" / "item1999.json"), testing::inbox_item("item1999"));
    ASSERT_EQ(r.notes.size(), 1u) << util::join(r.notes, " | ");
    EXPECT_TRUE(r.notes[0].starts_with("Left out as no file of Kivo AI's: notes/n0.txt, ")) << r.notes[0];
    EXPECT_TRUE(r.notes[0].ends_with(" and " + std::to_string(kOthers - 10) + " more")) << r.notes[0];
    EXPECT_FALSE(fs::exists(env.data() / "notes"));
}

// A store that holds some of its unit's tables and no row in them (caught
// while an older program made them one by one) is restored as a new store,
// and its unit makes the rest; with a row in them the missing table refuses
// the backup.
TEST(BackupRestore, AStoreWithSomeOfItsTablesAndNoRowsIsRestoredAsANewStore) {
    struct Case {
        std::string name;
        std::string statements;  // the store in the backup
        std::string refusal;     // "" when it comes back
    } cases[] = {
        {"one of three tables, empty",
         "CREATE TABLE snap (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
         "PRIMARY KEY (company, guid))",
         ""},
        {"one of three tables with a row",
         "CREATE TABLE snap (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
         "PRIMARY KEY (company, guid)); INSERT INTO snap VALUES ('Shop', 'g', 1, '{}', '2024-03-01')",
         "data/cctv.sqlite in this backup cannot be used: it has no table events"},
        {"one of three tables, empty, beside a table no unit makes",
         "CREATE TABLE snap (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
         "PRIMARY KEY (company, guid)); CREATE TABLE t(v TEXT)",
         "data/cctv.sqlite in this backup cannot be used: it has no table events"},
        {"one of three tables, empty, but not the unit's own",
         "CREATE TABLE snap (company TEXT NOT NULL, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
         "PRIMARY KEY (company, guid))",
         "its table snap requires a value in company"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        {
            util::sql::Db db(env.dir / "img", util::sql::OpenOptions{.wal = false});
            db.exec(c.statements);
        }
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                        {{"data/cctv.sqlite", *util::read_file(env.dir / "img")}});
        try {
            EXPECT_EQ(backup::restore(*env.cfg, archive.string()).files, 1);
            EXPECT_EQ(c.refusal, "") << "restored";
            // The unit opens it as a new store and makes the rest.
            util::sql::Db con = cctv::detail::db();
            EXPECT_EQ(std::get<std::int64_t>(*con.scalar("SELECT count(*) FROM events")), 0);
        } catch (const ValidationError& e) {
            EXPECT_NE(c.refusal, "") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_FALSE(fs::exists(env.data() / "cctv.sqlite"));
        }
    }
}

// Two restores at once (a double click, two tabs): the second, and a backup,
// are refused at once while the first stages or puts in, nothing of the
// first is taken for a restore cut short, and the first ends whole.
TEST(BackupRestore, ASecondRestoreOrBackupIsRefusedAtOnceWhileOneRuns) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("party_mobiles.json", "{}");
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                    {{"data/party_mobiles.json", "{\"Shop\": {}}"}, {"data/json_inbox/a.json", testing::inbox_item("a")},
                                     {"data/cd_settled.json", "{}"}});
    std::atomic<bool> paused{false}, go{false};
    backup::detail::set_step_hook([&](const std::string& step) {
        if (step != "journal" || paused.exchange(true)) return;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    testing::AtExit no_hook([] { backup::detail::set_step_hook({}); });
    backup::RestoreResult first;
    std::thread running([&] { first = backup::restore(*env.cfg, archive.string()); });
    for (int i = 0; i < 6000 && !paused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(paused);
    try {
        backup::restore(*env.cfg, archive.string());
        ADD_FAILURE() << "a second restore ran";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), backup::detail::kBusy);
    }
    backup::BackupResult now = backup::backup_by_hand(*env.cfg);
    EXPECT_FALSE(now.ok);
    EXPECT_EQ(now.error.value_or(""), backup::detail::kBusy);
    EXPECT_EQ(backup::finish_cut_restore({}), std::nullopt);
    EXPECT_TRUE(fs::exists(env.data() / ".restoring" / "journal.json"));
    go = true;
    running.join();
    EXPECT_EQ(first.files, 3);
    EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json"), "{\"Shop\": {}}");
    EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
    EXPECT_EQ(backup::restore(*env.cfg, archive.string()).files, 3);
}

// The next start reads a journal left in the staging folder; one that names
// any place but the staging folder's own files, or is damaged, is not
// followed, and the start says truly what stands where and leaves nothing
// that blocks the next restore without a word.
TEST(BackupRestore, AJournalIsFollowedOnlyToItsOwnFilesAndItsOutcomeIsSaidTruly) {
    struct Setup {
        fs::path staging, outside_file, outside_db;
    };
    struct Case {
        std::string name;
        std::function<void(BackupEnv&, const Setup&)> make;
        std::string said;         // a piece of what the start says
        std::string mobiles;      // what party_mobiles.json holds afterwards
        bool next_restore_runs;   // a restore of another archive then goes ahead
    };
    auto journal = [](const Setup& s, const Json& j) {
        std::ofstream(s.staging / "journal.json") << j.dump();
    };
    auto entry = [](const std::string& member, const std::string& staged, const std::string& aside, bool database) {
        return Json{{"member", member}, {"staged", staged}, {"aside", aside}, {"database", database}, {"existed", true}};
    };
    const std::string unfollowed = "so it was neither finished nor put back and nothing it names was touched";
    Case cases[] = {
        {"new content named outside, by a relative path",
         [&](BackupEnv&, const Setup& s) {
             journal(s, {{"direction", "forward"},
                         {"members", Json::array({entry("data/party_mobiles.json",
                                                        fs::relative(s.outside_file, s.staging).string(), "", false)})}});
         },
         unfollowed, "{}", true},
        {"new content named outside, by an absolute path",
         [&](BackupEnv&, const Setup& s) {
             journal(s, {{"direction", "forward"},
                         {"members", Json::array({entry("data/party_mobiles.json", s.outside_file.string(), "", false)})}});
         },
         unfollowed, "{}", true},
        {"a database's old content named outside",
         [&](BackupEnv&, const Setup& s) {
             std::ofstream(s.staging / "m0") << database_image(s.staging / "img", "new", "quotations.sqlite");
             journal(s, {{"direction", "back"},
                         {"members", Json::array({entry("data/quotations.sqlite", "m0", s.outside_db.string(), true)})}});
         },
         unfollowed, "{}", true},
        {"a member that is no file of the program's",
         [&](BackupEnv&, const Setup& s) {
             std::ofstream(s.staging / "m0") << "x";
             journal(s, {{"direction", "forward"}, {"members", Json::array({entry("data/secret.txt", "m0", "", false)})}});
         },
         unfollowed, "{}", true},
        {"a journal of the wrong shape",
         [&](BackupEnv&, const Setup& s) {
             journal(s, {{"direction", "forward"}, {"members", Json::array({Json{{"member", 5}}})}});
         },
         unfollowed, "{}", true},
        {"a cut journal after a file was replaced",
         [&](BackupEnv& env, const Setup& s) {
             fs::rename(env.data() / "party_mobiles.json", env.data() / "party_mobiles.json.before-restore.tmp");
             env.write_data("party_mobiles.json", "NEW");
             std::ofstream(s.staging / "journal.json") << R"({"direction": "forward", "members": [{"member": "data/par)";
         },
         "These files hold the backup's content and what they held before waits beside each as "
         "<name>.before-restore.tmp: data/party_mobiles.json",
         "NEW", false},
        {"putting back a file whose old content is missing",
         [&](BackupEnv& env, const Setup& s) {
             env.write_data("party_mobiles.json", "NEW");
             journal(s, {{"direction", "back"}, {"members", Json::array({entry("data/party_mobiles.json", "m0", "", false)})}});
         },
         "could not be put back whole: data/party_mobiles.json holds the backup's content", "NEW", true},
        {"a staging folder that is a link to another place",
         [&](BackupEnv&, const Setup& s) {
             fs::path there = s.outside_file.parent_path() / "stage";
             fs::create_directories(there);
             std::ofstream(there / "m0") << R"({"Shop": {"X": "9876543210"}})";
             std::ofstream(there / "journal.json")
                 << Json{{"direction", "forward"},
                         {"members", Json::array({entry("data/party_mobiles.json", "m0", "", false)})}}.dump();
             fs::remove_all(s.staging);
             fs::create_directory_symlink(there, s.staging);
         },
         "data/.restoring led to another place, so nothing there was read or changed; the link was removed", "{}", true},
        {"a settings file no restore would bring in",
         [&](BackupEnv&, const Setup& s) {
             std::ofstream(s.staging / "m0") << "\xff\xfe[sync]\ninterval_minutes = 5\n";
             journal(s, {{"direction", "forward"}, {"members", Json::array({entry("config.ini", "m0", "", false)})}});
         },
         "config.ini was left out: it is not UTF-8 text), so it was not finished: what it had changed was put back", "{}",
         true},
        {"a database no restore would bring in",
         [&](BackupEnv&, const Setup& s) {
             std::ofstream(s.staging / "m0") << database_from(s.staging / "img", "CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('new')");
             std::ofstream(s.staging / "aside0") << database_image(s.staging / "img", "old", "quotations.sqlite");
             journal(s, {{"direction", "forward"},
                         {"members", Json::array({entry("data/quotations.sqlite", "m0", "aside0", true),
                                                  entry("data/party_mobiles.json", "m1", "", false)})}});
             std::ofstream(s.staging / "m1") << R"({"Shop": {"X": "9876543210"}})";
         },
         "data/quotations.sqlite: it has no table quotes), so it was not finished: what it had changed was put back",
         "{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        testing::TempDir elsewhere;
        Setup s{env.data() / ".restoring", elsewhere.write("victim.txt", "victim"), elsewhere / "outside.sqlite"};
        {
            util::sql::Db db(s.outside_db);
            db.exec(testing::unit_tables("quotations.sqlite"));
            db.exec("CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('outside')");
        }
        {
            util::sql::Db live(env.data() / "quotations.sqlite");
            live.exec(testing::unit_tables("quotations.sqlite"));
            live.exec("CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('old')");
        }
        env.write_data("party_mobiles.json", "{}");
        fs::create_directories(s.staging);
        const std::string settings_before = *util::read_file(env.dir / "config.ini");
        c.make(env, s);

        std::string said = backup::finish_cut_restore({}).value_or("(nothing said)");
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("json.exception"), std::string::npos) << said;
        EXPECT_EQ(said.find("everything it had changed has been put back"), std::string::npos) << said;
        EXPECT_EQ(*util::read_file(s.outside_file), "victim");
        EXPECT_EQ(*util::read_file(env.dir / "config.ini"), settings_before);
        EXPECT_TRUE(c.name.find("link") == std::string::npos ||
                    fs::exists(s.outside_file.parent_path() / "stage" / "m0"));
        EXPECT_EQ(value_in(s.outside_db), "outside");
        EXPECT_EQ(value_in(env.data() / "quotations.sqlite"), "old");
        EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json"), c.mobiles);
        EXPECT_FALSE(fs::exists(s.staging));
        EXPECT_EQ(backup::state().recovery.value_or(""), said);

        fs::path next = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip", {{"data/party_mobiles.json", "{\"B\": {}}"}});
        try {
            backup::restore(*env.cfg, next.string());
            EXPECT_TRUE(c.next_restore_runs);
            EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json"), "{\"B\": {}}");
        } catch (const ValidationError& e) {
            // Refused in words, and the only copy of the old content stays.
            EXPECT_FALSE(c.next_restore_runs) << e.what();
            EXPECT_NE(std::string(e.what()).find("data/party_mobiles.json"), std::string::npos) << e.what();
            EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json.before-restore.tmp"), "{}");
        }
    }
}

// Live files holding "old" (a database, two state files) and a backup of the
// same three holding "new": the ground of the tests that fail a restore late.
fs::path old_and_new(BackupEnv& env, const std::string& folder) {
    {
        util::sql::Db live(env.data() / "quotations.sqlite");
        live.exec(testing::unit_tables("quotations.sqlite"));
        live.exec("CREATE TABLE t(v TEXT); INSERT INTO t(v) VALUES ('old')");
    }
    env.write_data("party_mobiles.json", "{}");
    env.write_data("saved_reports.json", "[\"old\"]");
    return make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                        {{"data/quotations.sqlite", database_image(env.dir / "img", "new", "quotations.sqlite")},
                         {"data/party_mobiles.json", "{\"A\": {}}"},
                         {"data/saved_reports.json", "[\"new\"]"}});
}

// Once every member is in, a write that fails after (the journal's last
// record, the notes of entries sent to Tally) leaves the restore done and
// says so; nothing is left that blocks the next restore.
TEST(BackupRestore, AFailedWriteAfterEveryMemberIsInStillEndsARestoreDone) {
    struct Case {
        std::string step;  // where the write is made to fail
        std::string blocked;  // below the data folder: a folder where the write's temporary file goes
        std::string said;
    } cases[] = {
        {"notes", ".restoring/journal.json.tmp", "the restore's record that it had finished could not be written"},
        {"done", "entries_attempts.json.tmp", "the notes of entries sent to Tally could not be written again afterwards"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        BackupEnv env;
        std::string folder = env.use_folder("bk");
        const fs::path archive = old_and_new(env, folder);
        const fs::path blocked = env.data() / c.blocked;
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step == c.step) fs::create_directories(blocked / "in the way");
        });
        backup::RestoreResult r;
        try {
            r = backup::restore(*env.cfg, archive.string());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        backup::detail::set_step_hook({});
        fs::remove_all(blocked);
        EXPECT_NE(util::join(r.notes, "\n").find(c.said), std::string::npos) << util::join(r.notes, "\n");
        EXPECT_EQ(value_in(env.data() / "quotations.sqlite"), "new");
        EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json"), "{\"A\": {}}");
        EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"new\"]");
        EXPECT_EQ(backup::detail::waiting_asides(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
        EXPECT_EQ(backup::finish_cut_restore({}), std::nullopt);

        fs::path next = make_archive(folder, "Kivo_AI_backup_PC_2024-03-02.zip", {{"data/party_mobiles.json", "{\"B\": {}}"}});
        EXPECT_NO_THROW(backup::restore(*env.cfg, next.string()));
        EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json"), "{\"B\": {}}");
    }
}

// A restore that fails part-way steps back only once its journal says so: when
// that record cannot be written, nothing is put back, the answer says the
// next start finishes the restore, and the next start does (a step back
// taken under the journal that still says "forward" would be finished forward
// then, against what the user was told).
TEST(BackupRestore, ARestoreStepsBackOnlyOnceItsJournalSaysSo) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    const fs::path archive = old_and_new(env, folder);
    const fs::path blocked = env.data() / ".restoring" / "journal.json.tmp";
    backup::detail::set_step_hook([&](const std::string& step) {
        // The last member will not go in, and no journal can be written from
        // then on; a putting back of the first file would fail too.
        if (step == "in data/saved_reports.json") {
            fs::create_directories(blocked / "in the way");
            throw std::runtime_error("the disk is full");
        }
        if (step == "return data/party_mobiles.json") throw std::runtime_error("cannot put it back");
    });
    testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
    std::string said = "(restored)";
    try {
        backup::restore(*env.cfg, archive.string());
    } catch (const std::exception& e) {
        said = e.what();
    }
    backup::detail::set_step_hook({});
    EXPECT_NE(said.find("could not be turned to putting things back"), std::string::npos) << said;
    EXPECT_NE(said.find("nothing was put back now"), std::string::npos) << said;
    EXPECT_NE(said.find("start Kivo AI again and it finishes the restore"), std::string::npos) << said;
    fs::remove_all(blocked);
    EXPECT_EQ(backup::finish_cut_restore({}).value_or("(nothing said)"), "A restore was stopped half-way; it has now been finished");
    EXPECT_EQ(value_in(env.data() / "quotations.sqlite"), "new");
    EXPECT_EQ(*util::read_file(env.data() / "party_mobiles.json"), "{\"A\": {}}");
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), "[\"new\"]");
    EXPECT_EQ(backup::detail::waiting_asides(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
}

// A staging folder without a journal loses only what a restore writes there:
// archives of a backup folder once set there stay, and the start says so.
TEST(BackupRestore, AStagingFolderWithoutAJournalLosesOnlyARestoresOwnFiles) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // in data/.restoring
        std::string said;
        std::vector<std::string> after;  // what is left there
    } cases[] = {
        {"a restore's own files", {"m0", "m12", "aside0", "aside0-journal", "journal.json.tmp"},
         "A restore was stopped before it changed anything; nothing was changed", {}},
        {"archives only", {"Kivo_AI_backup_PC_2024-03-01.zip", "mine.txt"},
         "The restore folder data/.restoring holds what no restore wrote (Kivo_AI_backup_PC_2024-03-01.zip, mine.txt), "
         "so it was left as it is",
         {"Kivo_AI_backup_PC_2024-03-01.zip", "mine.txt"}},
        {"archives beside a restore's files", {"m0", "Kivo_AI_backup_PC_2024-03-01.zip", "m0x", "aside"},
         "nothing was changed, and its own files were removed. The restore folder data/.restoring holds what no restore "
         "wrote (Kivo_AI_backup_PC_2024-03-01.zip, aside, m0x)",
         {"Kivo_AI_backup_PC_2024-03-01.zip", "aside", "m0x"}},
        // All a restore leaves once its journal went last, or as it began:
        // nothing to say of what it did.
        {"an empty folder", {}, "(nothing said)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnv env;
        fs::path staging = env.data() / ".restoring";
        fs::create_directories(staging);
        for (const auto& f : c.files) std::ofstream(staging / f) << f;
        std::string said = backup::finish_cut_restore({}).value_or("(nothing said)");
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        std::set<std::string> left;
        if (fs::exists(staging))
            for (const auto& e : fs::directory_iterator(staging)) left.insert(e.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>(c.after.begin(), c.after.end()));
        EXPECT_EQ(fs::exists(staging), !c.after.empty());
        for (const auto& f : c.after) EXPECT_EQ(util::read_file(staging / f).value_or("(gone)"), f);
    }
}

// A backup folder inside the data folder, set before the settings refused
// it, is not written: the next restore or start would take its archives.
TEST(BackupRestore, NoBackupGoesIntoTheDataFolder) {
    BackupEnv env;
    env.cfg->backup_folder = (env.data() / ".restoring").string() + ", " + env.data().string();
    backup::forget_folder_choice();
    backup::FolderChoice choice = backup::folders(*env.cfg);
    EXPECT_EQ(choice.folders, std::vector<std::string>{(env.dir / "backup").string()});
    EXPECT_FALSE(fs::exists(env.data() / ".restoring"));
}

// The phone settings come back only within the ranges their Settings save
// allows; the restore's check of a backup folder makes no folder.
TEST(BackupRestore, RestoredSettingsAreHeldToTheirSavesAndMakeNoFolder) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    struct Case {
        Json settings;
        bool kept;
    } cases[] = {
        {{{"snap_minutes", 5}, {"post_seconds", 20}}, true},      {{{"snap_minutes", 240}, {"post_seconds", 600}}, true},
        {{{"snap_minutes", 4}, {"post_seconds", 20}}, false},     {{{"snap_minutes", 241}, {"post_seconds", 20}}, false},
        {{{"snap_minutes", 5}, {"post_seconds", 19}}, false},     {{{"snap_minutes", 5}, {"post_seconds", 601}}, false},
        {{{"snap_minutes", 1}, {"post_seconds", 1}}, false},      {{{"snap_minutes", 7.5}}, false},
        {{{"post_seconds", "30"}}, false},                        {{{"enabled", true}}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        env.write_data("mobile_settings.json", "{}");
        fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-06-" + std::to_string(10 + ++n) + ".zip",
                                        {{"data/mobile_settings.json", c.settings.dump()}});
        backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
        EXPECT_EQ(*util::read_file(env.data() / "mobile_settings.json"), c.kept ? c.settings.dump() : "{}") << c.settings;
        EXPECT_EQ(r.notes.empty(), c.kept) << c.settings;
    }
    testing::TempDir elsewhere;
    fs::path wanted = elsewhere / "new" / "deeper";
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-07-01.zip",
                                    {{"config.ini", "[backup]\nfolder = " + wanted.string() + "\n"}});
    backup::restore(*env.cfg, archive.string());
    EXPECT_FALSE(fs::exists(elsewhere / "new"));
}

// ---- a restore cut short by a kill ----------------------------------------------------------

constexpr const char* kKillFolder = "KIVO_TEST_RESTORE_KILL_FOLDER";

// Waits up to a minute for `ready`.
bool wait_for(const std::function<bool()>& ready) {
    for (int i = 0; i < 600; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The child's part of the kill test: a restore of the archive named in
// "archive.txt" that stops at the step named in "kill_at.txt", for good
// unless a file "go" lets it go on.
[[noreturn]] void restore_until_killed(const fs::path& folder) {
    config::set_base_dir(folder);
    config::Config cfg(folder / "config.ini", [](const std::string&) {});
    const std::string kill_at = *util::read_file(folder / "kill_at.txt");
    backup::detail::set_step_hook([folder, kill_at](const std::string& step) {
        if (step != kill_at) return;
        std::ofstream(folder / "paused.tmp") << step;
        fs::rename(folder / "paused.tmp", folder / "paused");
        while (!fs::exists(folder / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    try {
        // A start that settles the cut restore, stopped in its turn.
        if (fs::exists(folder / "recover"))
            backup::finish_cut_restore({});
        else
            backup::restore(cfg, *util::read_file(folder / "archive.txt"));
        std::ofstream(folder / "ended") << "the restore ended";
    } catch (const std::exception& e) {
        std::ofstream(folder / "ended") << e.what();
    }
    std::_Exit(0);
}

// An attempt note still open, as the entries unit writes it.
Json open_note(const std::string& draft) {
    return Json{{"company", "Shop"}, {"identity", "id-" + draft}, {"draft", draft}, {"title", "Receipt " + draft},
                {"at", "2024-03-02T10:00:00"}, {"state", "unknown"},
                {"find", Json{{"date", "2024-03-02"}, {"voucher_type", "Receipt"}, {"party", "A Traders"},
                              {"mark", Json{{"narration", "[Kivo ref " + draft + "]"}}}}}};
}

// The program folder of one kill: live files, an archive that replaces a
// database and two files and adds an inbox item (and holds `extra`).
struct KillFolder {
    testing::TempDir dir;
    int port = testing::free_port();
    fs::path data = dir / "data";
    fs::path books = data / "quotations.sqlite";
    fs::path archive;
    static constexpr const char* kMobiles = R"({"Shop": {"A Traders": "9876543210"}})";

    explicit KillFolder(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        dir.write("config.ini", "[server]\nport = " + std::to_string(port) +
                                    "\n[sync]\ninterval_minutes = 0\n[backup]\nfolder = " + (dir / "bk").string() + "\n");
        fs::create_directories(data);
        {
            util::sql::Db live(books);
            live.exec(testing::unit_tables("quotations.sqlite"));
            live.exec("CREATE TABLE t(v TEXT)");
            live.prepare("INSERT INTO t(v) VALUES (?)").args(std::string("old")).run();
        }
        dir.write("data/party_mobiles.json", "{}");
        // Attempt notes open in the live files (one still among the changes
        // appended since the notes were written whole), none of them in the
        // archive: a voucher of theirs must be looked for in Tally first.
        dir.write("data/entries_attempts.json", Json::array({open_note("live-open")}).dump());
        dir.write("data/entries_attempts.changes.jsonl", Json{{"note", open_note("live-appended")}}.dump() + "\n");
        std::vector<std::pair<std::string, std::string>> members = {
            {"data/quotations.sqlite", database_image(dir / "img", "from the archive", "quotations.sqlite")},
            {"data/party_mobiles.json", kMobiles},
            {"data/json_inbox/new1.json", testing::inbox_item("new1")},
            {"data/entries_attempts.json", Json::array({open_note("archived")}).dump()}};
        members.insert(members.end(), extra.begin(), extra.end());
        archive = make_archive(dir / "bk", "Kivo_AI_backup_PC_2024-03-01.zip", members);
        dir.write("archive.txt", archive.string());
        fs::create_symlink(fs::path(std::getenv("KIVO_BIN_DIR")) / "runner", dir / "runner");
        fs::create_directories(dir / "web");
    }

    // The restore in a child process, stopped for good at `step`.
    std::unique_ptr<platform::ChildProcess> start_restore(const std::string& step) {
        dir.write("kill_at.txt", step);
        ::setenv(kKillFolder, dir.path().c_str(), 1);
        auto child = platform::start_detached(fs::read_symlink("/proc/self/exe"),
                                              {"--gtest_filter=BackupRestore.AKillAtEveryStepIsFinishedOrPutBackAtTheNextStart",
                                               "--gtest_color=no"},
                                              platform::StartOptions{});
        ::unsetenv(kKillFolder);
        return child;
    }

    // The restore in a child process as `child`, once it has stopped at
    // `step` (until a file "go" lets it go on); one that ended first fails
    // the test with what it said.
    void pause_restore_at(const std::string& step, std::unique_ptr<platform::ChildProcess>& child) {
        fs::remove(dir / "paused");
        child = start_restore(step);
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "paused") || child->poll().has_value(); }));
        ASSERT_EQ(util::read_file(dir / "paused").value_or(util::read_file(dir / "ended").value_or("(ended)")), step);
    }

    // Stops the child at `step` for good and ends it there.
    void kill_at(const std::string& step) {
        std::unique_ptr<platform::ChildProcess> child;
        ASSERT_NO_FATAL_FAILURE(pause_restore_at(step, child));
        child->kill();
        ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
    }

    // The program serving the web app, listening once this returns (one
    // that never listens fails the test).
    std::unique_ptr<platform::ChildProcess> serve() {
        auto runner = platform::start_detached(dir / "runner", {"--no-browser"},
                                               platform::StartOptions{.working_dir = dir.path(), .show_window = {}});
        bool listening = false;
        wait_for([&] {
            try {
                return listening = testing::json_request(port, "GET", "/api/status", Json(), 10000).status == 200;
            } catch (const std::exception&) {
                return runner->poll().has_value();  // not listening yet, unless it ended
            }
        });
        EXPECT_TRUE(listening) << "the program never listened on port " << port;
        return runner;
    }

    // A start of the program that runs one command and ends.
    void next_start() {
        auto runner = platform::start_detached(dir / "runner", {"version"},
                                               platform::StartOptions{.working_dir = dir.path(), .show_window = {}});
        ASSERT_TRUE(wait_for([&] { return runner->poll().has_value(); }));
    }

    // Whether every file is the archive's (true) or as before (false); a
    // mix fails the test.
    void expect_all(bool restored) {
        EXPECT_EQ(value_in(books), restored ? "from the archive" : "old");
        EXPECT_EQ(*util::read_file(data / "party_mobiles.json"), restored ? kMobiles : "{}");
        EXPECT_EQ(fs::is_regular_file(data / "json_inbox" / "new1.json"), restored);
        std::set<std::string> open;
        for (const auto& n : Json::parse(*util::read_file(data / "entries_attempts.json"))) open.insert(n["draft"]);
        for (const auto& line : util::split(util::read_file(data / "entries_attempts.changes.jsonl").value_or(""), "\n"))
            if (!line.empty()) open.insert(Json::parse(line)["note"]["draft"].get<std::string>());
        const std::set<std::string> expected = restored ? std::set<std::string>{"archived", "live-open", "live-appended"}
                                                        : std::set<std::string>{"live-open", "live-appended"};
        EXPECT_EQ(open, expected);
        EXPECT_FALSE(fs::exists(data / ".restoring"));
        EXPECT_FALSE(fs::exists(data / "party_mobiles.json.before-restore.tmp"));
        EXPECT_FALSE(fs::exists(data / "entries_attempts.json.before-restore.tmp"));
    }
};

// What a restore of a KillFolder's archive keeps saying of itself until a
// page has shown its answer.
constexpr const char* kUnshownAnswer =
    "A restore had finished, but Kivo AI or its page was closed before the answer was shown (4 files restored). Kept "
    "open from before the restore, to be looked for in Tally before they are sent again: Receipt live-open, Receipt "
    "live-appended";

// A kill at any step of putting the members in: while the child is stopped
// there, a restore from this process is refused and its staging is not
// taken for a cut one; the next start finishes the restore, or puts every
// file back when a member cannot go in then, and says so until the web app
// has shown it.
TEST(BackupRestore, AKillAtEveryStepIsFinishedOrPutBackAtTheNextStart) {
    if (const char* folder = std::getenv(kKillFolder)) restore_until_killed(folder);
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    const std::string finished = "A restore was stopped half-way; it has now been finished";
    const std::string put_back = "A restore was stopped half-way; everything it had changed has been put back";
    const std::string tidied = "A restore was stopped as it tidied up; it had finished";
    const std::string answered_not = kUnshownAnswer;
    struct Case {
        std::string step;
        bool blocked;  // the inbox item cannot go in at the next start
        bool restored;
        std::string said;
    } cases[] = {
        {"journal", false, true, finished},
        {"journal", true, false, put_back},
        {"in data/quotations.sqlite", false, true, finished},
        {"in data/quotations.sqlite", true, false, put_back},
        {"aside data/party_mobiles.json", false, true, finished},
        {"aside data/party_mobiles.json", true, false, put_back},
        {"in data/party_mobiles.json", false, true, finished},
        {"in data/party_mobiles.json", true, false, put_back},
        {"in data/json_inbox/new1.json", false, true, finished},
        {"aside data/entries_attempts.json", false, true, finished},
        {"in data/entries_attempts.json", false, true, finished},
        {"notes", false, true, finished},
        {"done", false, true, tidied},
        {"tidy data/party_mobiles.json", false, true, tidied},
        // Everything is in and answered; only the staging folder is still going.
        {"emptied", false, true, tidied},
        // The journal has gone too: only the restore's own record tells.
        {"journal gone", false, true, answered_not},
        // The restore itself fails at the inbox item and is killed while it
        // puts the others back.
        {"back data/party_mobiles.json", false, false, put_back},
        {"back data/quotations.sqlite", false, false, put_back},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + (c.blocked ? ", then blocked" : ""));
        KillFolder f;
        const bool fails_in_child = c.step.starts_with("back ");
        if (fails_in_child) f.dir.write("data/json_inbox", "in the way");
        std::unique_ptr<platform::ChildProcess> child;
        ASSERT_NO_FATAL_FAILURE(f.pause_restore_at(c.step, child));
        {
            // A second restore, from this process, while the child's runs.
            config::set_base_dir(f.dir.path());
            testing::AtExit back([] { config::set_base_dir({}); });
            config::Config cfg(f.dir / "config.ini", [](const std::string&) {});
            try {
                backup::restore(cfg, f.archive.string());
                ADD_FAILURE() << "a second restore ran";
            } catch (const ValidationError& e) {
                EXPECT_STREQ(e.what(), backup::detail::kBusy);
            }
            EXPECT_EQ(backup::finish_cut_restore({}), std::nullopt);
            EXPECT_EQ(fs::exists(f.data / ".restoring" / "journal.json"), c.step != "journal gone");
        }
        child->kill();
        ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
        if (fails_in_child) fs::remove(f.data / "json_inbox");
        if (c.blocked) fs::create_directories(f.data / "json_inbox" / "new1.json" / "in the way");
        f.next_start();
        if (c.blocked) fs::remove_all(f.data / "json_inbox" / "new1.json");
        f.expect_all(c.restored);
        EXPECT_EQ(util::read_file(f.data / "restore_recovery.txt").value_or("(nothing said)"), c.said);
        if (!first) continue;
        first = false;
        // The next start that serves the web app still says it, until the
        // app has shown it once.
        auto runner = platform::start_detached(f.dir / "runner", {"--no-browser"},
                                               platform::StartOptions{.working_dir = f.dir.path(), .show_window = {}});
        auto status = [&] {
            Json st;
            wait_for([&] {
                try {
                    testing::RawReply r = testing::json_request(f.port, "GET", "/api/status", Json(), 10000);
                    if (r.status == 200) st = Json::parse(r.body);
                } catch (const std::exception&) {
                    // Not listening yet.
                }
                return !st.is_null() || runner->poll().has_value();
            });
            return st;
        };
        EXPECT_EQ(status().value("restore_recovery", ""), c.said);
        testing::RawReply seen = testing::json_request(f.port, "POST", "/api/backup/recovery_seen", Json::object(), 60000);
        EXPECT_EQ(seen.status, 200) << seen.body;
        EXPECT_FALSE(status().contains("restore_recovery"));
        runner->kill();
        ASSERT_TRUE(wait_for([&] { return runner->poll().has_value(); }));
    }
}

// A save of a file a restore replaces (a saved report deleted in the web
// app) made while a restore of another process runs is refused, and so is
// one made while a restore cut short waits for the next start: either would
// be written over, or write the old list over the restored one. The records
// of what went to Tally still go. The next start finishes the restore.
TEST(BackupRestore, ASaveOfARestoredFileIsRefusedWhileARestoreRunsAndUntilTheStartThatFinishesIt) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    const std::string restored_reports = R"([{"id": "n1", "name": "NEW-1"}, {"id": "r1", "name": "NEW-r1"}])";
    KillFolder f({{"data/saved_reports.json", restored_reports}});
    f.dir.write("data/saved_reports.json", R"([{"id": "r1", "name": "OLD-1"}, {"id": "r2", "name": "OLD-2"}])");
    auto runner = f.serve();
    testing::AtExit stop([&] {
        if (runner->poll().has_value()) return;
        runner->kill();
        wait_for([&] { return runner->poll().has_value(); });
    });
    Json answer;
    auto delete_r1 = [&]() -> std::string {
        answer = Json();
        wait_for([&] {
            try {
                testing::RawReply r = testing::json_request(f.port, "POST", "/api/saved/delete", Json{{"id", "r1"}}, 60000);
                if (r.status == 200) answer = Json::parse(r.body);
            } catch (const std::exception&) {
                // Not listening yet.
            }
            return !answer.is_null() || runner->poll().has_value();
        });
        if (!answer.is_object()) return "(no answer)";
        return answer.value("error", std::string("(deleted)"));
    };
    std::unique_ptr<platform::ChildProcess> child;
    ASSERT_NO_FATAL_FAILURE(f.pause_restore_at("journal", child));
    EXPECT_EQ(delete_r1(), "A restore is running - save again when it has finished");
    child->kill();
    ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
    EXPECT_EQ(delete_r1(), backup::kRestoreWaits);
    {
        // What went to Tally is written all the same: the restore merges it.
        config::set_base_dir(f.dir.path());
        testing::AtExit back([] { config::set_base_dir({}); });
        backup::guard_saves();
        testing::AtExit unguard([] { util::set_save_guard({}); });
        EXPECT_NO_THROW(util::write_atomic(f.data / "json_posted.json", "{}"));
        EXPECT_THROW(util::write_atomic(f.data / "party_mobiles.json", "{}"), ValidationError);
    }
    EXPECT_EQ(*util::read_file(f.data / "saved_reports.json"), R"([{"id": "r1", "name": "OLD-1"}, {"id": "r2", "name": "OLD-2"}])");
    runner->kill();
    ASSERT_TRUE(wait_for([&] { return runner->poll().has_value(); }));
    f.next_start();
    f.expect_all(true);
    EXPECT_EQ(*util::read_file(f.data / "saved_reports.json"), restored_reports);
}

// A restore asked for from the web app keeps its record of being done until
// the page says it has shown the answer: a page closed without reading it,
// or a program stopped before the page said so, still leaves the next start
// something true to say, and a page that did show it leaves no second word
// (or the note from before that the user had not seen yet). Each row ends
// the program with a kill once the restore has let its folder go; while it
// runs, the record is kept from its own pages, which have the answer.
TEST(BackupRestore, ARestoreWhoseAnswerNoPageShowedIsToldAtTheNextStart) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    const std::string earlier = "A restore was stopped half-way; it has now been finished";
    struct Case {
        std::string name;
        bool page_reads;        // the page reads the answer
        bool page_says_shown;   // and tells the program it showed it
        bool note_unseen;       // a note of an earlier start waits to be seen
        std::string said_next;  // what the next start has to say
    } cases[] = {
        {"the page closed without reading the answer", false, false, false, kUnshownAnswer},
        {"the program stopped before the page said it showed the answer", true, false, false, kUnshownAnswer},
        {"the page showed the answer", true, true, false, "(nothing said)"},
        {"the page showed the answer over an unseen note", true, true, true, earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KillFolder f;
        if (c.note_unseen) f.dir.write("data/restore_recovery.txt", earlier);
        auto runner = f.serve();
        testing::AtExit stop([&] {
            if (runner->poll().has_value()) return;
            runner->kill();
            wait_for([&] { return runner->poll().has_value(); });
        });
        {
            testing::RawClient page(f.port);
            const std::string body = Json{{"path", f.archive.string()}}.dump();
            page.send("POST /api/backup/restore HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body);
            std::string shown_id;
            if (c.page_reads) {
                testing::RawReply answer = page.read_reply(60000);
                ASSERT_EQ(answer.status, 200);
                EXPECT_EQ(Json::parse(answer.body).value("ok", false), true) << answer.body;
                shown_id = Json::parse(answer.body).value("shown_id", "");
            }
            if (c.page_says_shown) {
                testing::RawReply shown =
                    testing::json_request(f.port, "POST", "/api/backup/restore_shown", Json{{"shown_id", shown_id}});
                EXPECT_EQ(shown.status, 200) << shown.body;
            }
            // The restore has let the folder go, its old content removed.
            ASSERT_TRUE(wait_for([&] {
                return util::read_file(f.data / "party_mobiles.json") == std::optional<std::string>(KillFolder::kMobiles) &&
                       !fs::exists(f.data / ".restoring");
            }));
            Json status = testing::json_call(f.port, "GET", "/api/status");
            EXPECT_EQ(status.value("restore_recovery", "(nothing said)"), c.note_unseen ? earlier : "(nothing said)");
        }
        runner->kill();
        ASSERT_TRUE(wait_for([&] { return runner->poll().has_value(); }));
        f.next_start();
        f.expect_all(true);
        EXPECT_EQ(util::read_file(f.data / "restore_recovery.txt").value_or("(nothing said)"), c.said_next);
    }
}

// The program folder of two restores side by side: the KillFolder's archive
// and a second one of the same files with other content.
// Both are dated today, so that neither restore's safety backup prunes the
// other's archive as one past the kept days.
struct TwoArchives : KillFolder {
    static constexpr const char* kOtherMobiles = R"({"Shop": {"B Stores": "9123456780"}})";
    const std::string today = util::to_iso(util::today_local());
    fs::path other = make_archive(dir / "bk", "Kivo_AI_backup_OTHER_" + today + ".zip",
                                  {{"data/quotations.sqlite", database_image(dir / "img2", "from the other", "quotations.sqlite")},
                                   {"data/party_mobiles.json", kOtherMobiles},
                                   {"data/json_inbox/new2.json", testing::inbox_item("new2")}});

    TwoArchives() {
        const fs::path first = dir / "bk" / ("Kivo_AI_backup_FIRST_" + today + ".zip");
        fs::rename(archive, first);
        archive = first;
        dir.write("archive.txt", archive.string());
    }

    // Which archive every file is from: "first", "other", or what is mixed.
    std::string files_from() {
        // The web app's restore answers before it has removed what the replaced files held.
        if (!wait_for([&] { return !fs::exists(data / ".restoring"); })) return "a staging folder left";
        const std::string books_from = value_in(books);
        const auto mobiles = util::read_file(data / "party_mobiles.json").value_or("");
        // An inbox item the archive does not hold is left as it is.
        const bool first = books_from == "from the archive" && mobiles == kMobiles && fs::exists(data / "json_inbox" / "new1.json");
        const bool second = books_from == "from the other" && mobiles == kOtherMobiles && fs::exists(data / "json_inbox" / "new2.json");
        return first ? "first" : second ? "other" : "mixed: " + books_from + ", " + mobiles;
    }
};

// A call of the web app that must run once nothing else holds the folder:
// the program's own automatic backup (twenty seconds after its start, or a
// few after a change) may hold it for a moment, and the user tries again.
Json call_when_free(int port, const std::string& path, const Json& body, int timeout_ms = 60000) {
    Json out;
    for (int tries = 0; tries < 10; ++tries) {
        out = testing::json_call(port, "POST", path, body, 200, timeout_ms);
        if (!out.contains("error") || out["error"] != backup::detail::kBusy) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return out;
}

// Two restores of one program folder from two processes at once (the web
// app's and another program's): one runs, the other is told the folder is
// busy and changes nothing, and the files are all from one archive.
TEST(BackupRestore, TwoRestoresFromTwoProcessesAtOnceRunOneAtATime) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    struct Case {
        std::string step;  // where the other process's restore stands when the web app's is asked for
    } cases[] = {{"journal"}, {"in data/party_mobiles.json"}, {"done"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        TwoArchives f;
        auto runner = f.serve();
        testing::AtExit stop([&] {
            if (runner->poll().has_value()) return;
            runner->kill();
            wait_for([&] { return runner->poll().has_value(); });
        });
        std::unique_ptr<platform::ChildProcess> child;
        ASSERT_NO_FATAL_FAILURE(f.pause_restore_at(c.step, child));
        Json refused = testing::json_call(f.port, "POST", "/api/backup/restore", Json{{"path", f.other.string()}}, 200, 60000);
        EXPECT_EQ(refused, (Json{{"ok", false}, {"error", backup::detail::kBusy}}));
        f.dir.write("go", "");
        ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
        EXPECT_EQ(util::read_file(f.dir / "ended").value_or("(no end)"), "the restore ended");
        EXPECT_EQ(f.files_from(), "first");
        // Its turn come, the web app's restore runs whole.
        Json restored = call_when_free(f.port, "/api/backup/restore", Json{{"path", f.other.string()}});
        EXPECT_EQ(restored.value("ok", false), true) << restored.dump();
        EXPECT_EQ(f.files_from(), "other");
    }
    // Both asked for at the same moment: whichever order they take, each
    // runs whole or is refused whole.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("at once, round " + std::to_string(round));
        TwoArchives f;
        auto runner = f.serve();
        testing::AtExit stop([&] {
            if (runner->poll().has_value()) return;
            runner->kill();
            wait_for([&] { return runner->poll().has_value(); });
        });
        auto child = f.start_restore("(no step)");
        Json web = testing::json_call(f.port, "POST", "/api/backup/restore", Json{{"path", f.other.string()}}, 200, 60000);
        ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
        const std::string other_said = util::read_file(f.dir / "ended").value_or("(no end)");
        const bool web_ran = web.value("ok", false), other_ran = other_said == "the restore ended";
        EXPECT_TRUE(web_ran || web.value("error", "") == backup::detail::kBusy) << web.dump();
        EXPECT_TRUE(other_ran || other_said == backup::detail::kBusy) << "the other process: " << other_said;
        EXPECT_TRUE(web_ran || other_ran);
        const std::string from = f.files_from();
        EXPECT_TRUE(from == "first" || from == "other") << from;
        if (!(web_ran && other_ran)) {
            EXPECT_EQ(from, web_ran ? "other" : "first");
        }
    }
}

// A backup beside a restore of another process, asked for by hand or by
// the automatic check, is refused while the restore runs and writes
// nothing, so no archive holds half-restored files; once the restore has
// ended the next check backs up what it restored.
TEST(BackupRestore, ABackupBesideARestoreWaitsItsTurnAndArchivesNoHalfRestoredFile) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    for (const std::string step : {"journal", "in data/quotations.sqlite", "in data/party_mobiles.json", "done"}) {
        SCOPED_TRACE(step);
        KillFolder f;
        auto runner = f.serve();
        testing::AtExit stop([&] {
            if (runner->poll().has_value()) return;
            runner->kill();
            wait_for([&] { return runner->poll().has_value(); });
        });
        std::unique_ptr<platform::ChildProcess> child;
        ASSERT_NO_FATAL_FAILURE(f.pause_restore_at(step, child));
        // The safety backup the restore wrote, and nothing else.
        auto archives = [&] {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(f.dir / "bk")) names.insert(e.path().filename().string());
            return names;
        };
        const std::set<std::string> before = archives();
        Json by_hand = testing::json_call(f.port, "POST", "/api/backup/now", Json::object(), 200, 60000);
        EXPECT_EQ(by_hand.value("ok", true), false) << by_hand.dump();
        EXPECT_EQ(by_hand.value("error", ""), backup::detail::kBusy);
        std::vector<std::string> said;
        {
            config::set_base_dir(f.dir.path());
            testing::AtExit back([] { config::set_base_dir({}); });
            config::Config cfg(f.dir / "config.ini", [](const std::string&) {});
            backup::reset_state();
            backup::auto_check(cfg, [&](const std::string& line) { said.push_back(line); });
        }
        EXPECT_EQ(said, std::vector<std::string>{"[backup] FAILED: " + std::string(backup::detail::kBusy)});
        EXPECT_EQ(archives(), before);
        f.dir.write("go", "");
        ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
        EXPECT_EQ(util::read_file(f.dir / "ended").value_or("(no end)"), "the restore ended");
        Json after = call_when_free(f.port, "/api/backup/now", Json::object());
        ASSERT_EQ(after.value("ok", false), true) << after.dump();
        const std::string written = after["saved_to"][0].get<std::string>();
        util::zip::ZipReader z{fs::path(written)};
        std::map<std::string, std::string> members;
        while (z.next()) z.read([&, name = z.name()](std::string_view piece) { members[name].append(piece); });
        EXPECT_EQ(members["data/party_mobiles.json"], KillFolder::kMobiles);
        EXPECT_TRUE(members.count("data/json_inbox/new1.json"));
        f.dir.write("restored.sqlite", members["data/quotations.sqlite"]);
        EXPECT_EQ(value_in(f.dir / "restored.sqlite"), "from the archive");
    }
}

// The most memory the process `pid` has held so far, from the system's own
// account of it; 0 when it cannot be read.
std::uint64_t peak_memory(long pid) {
    for (const auto& line : util::split(util::read_file("/proc/" + std::to_string(pid) + "/status").value_or(""), "\n"))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A restore checks its inbox items side by side, and each is read and
// parsed whole, which takes many times its text: an archive of many large
// items (here sixteen lists of 4 million small numbers, 8 MB each) must not
// have them all in memory at once, or a backup of a few kilobytes packed
// takes all the memory a PC has. What the program takes for the restore
// stays within 1 GB.
TEST(BackupRestore, ManyLargeInboxItemsAreNotAllHeldInMemoryAtOnce) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    constexpr int kLarge = 16;
    std::string numbers = "[0";
    while (numbers.size() < (8u << 20) - 8) numbers += ",0";
    numbers += "]";
    std::vector<std::pair<std::string, std::string>> extra;
    for (int i = 0; i < kLarge; ++i) extra.emplace_back("data/json_inbox/large" + std::to_string(i) + ".json", numbers);
    KillFolder f(extra);
    auto runner = f.serve();
    testing::AtExit stop([&] {
        if (runner->poll().has_value()) return;
        runner->kill();
        wait_for([&] { return runner->poll().has_value(); });
    });
    const std::uint64_t before = peak_memory(runner->pid());
    ASSERT_GT(before, 0u);
    Json restored = call_when_free(f.port, "/api/backup/restore", Json{{"path", f.archive.string()}}, 600000);
    EXPECT_EQ(restored.value("ok", false), true) << restored.dump();
    const std::uint64_t taken = peak_memory(runner->pid()) - before;
    EXPECT_LT(taken, 1ull << 30) << (taken >> 20) << " MB";
    // The large items are left out, not being ones the Inbox keeps (the
    // first ten by name); the rest came back.
    const std::string message = restored.value("message", "");
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(message.find("The Inbox item large" + std::to_string(i) + ".json was left out: it is not a record"),
                  std::string::npos)
            << message;
    EXPECT_NE(message.find(std::to_string(kLarge - 10) + " more Inbox items were left out"), std::string::npos) << message;
    ASSERT_TRUE(wait_for([&] { return !fs::exists(f.data / ".restoring"); }));
    f.expect_all(true);
}

// A save of this process that reads a file a restore of the same process
// then replaces waits its turn: refused while the restore runs, and after it
// the restored list is the one it changes.
TEST(BackupRestore, ASaveBesideARestoreOfTheSameProcessIsRefusedAndTheRestoredListStays) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    env.write_data("saved_reports.json", R"([{"id": "r1", "name": "OLD-1"}, {"id": "r2", "name": "OLD-2"}])");
    const std::string restored_reports = R"([{"id": "n1", "name": "NEW-1"}, {"id": "r1", "name": "NEW-r1"}])";
    fs::path archive = make_archive(folder, "Kivo_AI_backup_PC_2024-03-01.zip",
                                    {{"data/saved_reports.json", restored_reports}, {"data/party_mobiles.json", "{}"}});
    backup::guard_saves();
    testing::AtExit unguard([] { util::set_save_guard({}); });
    std::string said = "(not run)";
    backup::detail::set_step_hook([&](const std::string& step) {
        if (step != "journal") return;
        // The web app's delete, on a request thread of its own.
        std::thread request([&] {
            try {
                saved_reports::remove("r1");
                said = "(deleted)";
            } catch (const ValidationError& e) {
                said = e.what();
            }
        });
        request.join();
    });
    testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
    backup::restore(*env.cfg, archive.string());
    EXPECT_EQ(said, "A restore is running - save again when it has finished");
    EXPECT_EQ(*util::read_file(env.data() / "saved_reports.json"), restored_reports);
    saved_reports::remove("r1");
    EXPECT_EQ(Json::parse(*util::read_file(env.data() / "saved_reports.json")),
              Json::parse(R"([{"id": "n1", "name": "NEW-1"}])"));
}

// Tells when a file is opened, by any process, from the moment the watch is
// made: how a test sees that a save has read its file and now asks for the
// restore lock that a paused restore holds.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // Whether the file was opened within `wait`.
    bool opened(std::chrono::milliseconds wait = std::chrono::minutes(1)) {
        pollfd asked{.fd = fd_, .events = POLLIN, .revents = 0};
        return fd_ >= 0 && ::poll(&asked, 1, static_cast<int>(wait.count())) == 1;
    }

private:
    int fd_;
};

// An inbox item of the archive: the live one's delivery, received a day
// later, so that the two tell apart.
std::string restored_inbox_item(const std::string& id) {
    return util::replace_all(testing::inbox_item(id), "2024-03-01T10:00:00", "2024-03-02T10:00:00");
}

// A save that read its file before a restore of the same process put the
// backup's copy in, and writes once the restore has let go, never lands the
// old content over the restored file: it is refused (the user saves again),
// or, when it reads under its hold, it changes the restored file. One row
// for each kind of state file saved by reading, changing and writing it
// whole.
TEST(BackupRestore, ASaveThatReadItsFileBeforeARestoreNeverWritesTheOldContentOverTheRestoredOne) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    backup::guard_saves();
    testing::AtExit unguard([] { util::set_save_guard({}); });
    testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
    auto write = [&](const std::string& file, const std::string& text) { return [&env, file, text] { env.write_data(file, text); }; };
    struct Case {
        std::string file;                 // in the data folder
        std::function<void()> old;        // writes the live file
        std::function<void()> restored;   // writes what the archive holds
        std::function<void()> change;     // the save that races the restore
    } cases[] = {
        {"saved_reports.json", write("saved_reports.json", R"([{"id": "r1", "name": "OLD-1"}, {"id": "r2", "name": "OLD-2"}])"),
         write("saved_reports.json", R"([{"id": "n1", "name": "NEW-1"}, {"id": "r1", "name": "NEW-r1"}])"),
         [] { saved_reports::remove("r1"); }},
        {"party_mobiles.json", [] { business::save_mobile("Shop", "A Traders", "9876543210"); },
         [] { business::save_mobile("Shop", "B Traders", "9123456780"); },
         [] { business::save_mobile("Shop", "C Traders", "9000000001"); }},
        {"cctv_settings.json", [] { cctv::save_settings(Json{{"backdate_days", 3}}); },
         [] { cctv::save_settings(Json{{"backdate_days", 7}}); }, [] { cctv::save_settings(Json{{"narration", false}}); }},
        {"quote_settings.json", [] { quotes::save_settings("Shop", Json{{"firm_name", "Old Shop"}}); },
         [] { quotes::save_settings("Shop", Json{{"firm_name", "New Shop"}}); },
         [] { quotes::save_settings("Other", Json{{"firm_name", "Other Shop"}}); }},
        {"compliance.json", [] { compliance::save_settings("Shop", Json{{"gst", "qrmp"}}); },
         [] { compliance::save_settings("Shop", Json{{"gst", "composition"}}); },
         [] { compliance::save_settings("Other", Json{{"gst", "qrmp"}}); }},
        {"json_inbox/item1.json", write("json_inbox/item1.json", testing::inbox_item("item1")),
         write("json_inbox/item1.json", restored_inbox_item("item1")), [] { posting::inbox_set("item1", "rejected"); }},
    };
    int day = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path live = env.data() / c.file;
        fs::remove(live);
        c.restored();
        const std::string restored = *util::read_file(live);
        c.change();
        const std::string changed = *util::read_file(live);
        fs::remove(live);
        c.old();
        char name[64];
        std::snprintf(name, sizeof name, "Kivo_AI_backup_PC_2024-03-%02d.zip", ++day);
        const fs::path archive = make_archive(folder, name, {{"data/" + c.file, restored}});
        std::string said = "(not run)";
        std::thread request;
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step != "journal") return;
            OpenWatch lock(env.data() / ".restore.lock");
            // The web app's save, on a request thread of its own.
            request = std::thread([&] {
                try {
                    c.change();
                    said = "(saved)";
                } catch (const ValidationError& e) {
                    said = e.what();
                }
            });
            // It has read the live file and waits for the lock this restore
            // holds; the restore goes on and lets it go within that wait.
            EXPECT_TRUE(lock.opened());
        });
        const backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
        backup::detail::set_step_hook({});
        ASSERT_TRUE(request.joinable());
        request.join();
        EXPECT_EQ(r.files, 1);
        if (said == "(saved)") {
            EXPECT_EQ(util::read_file(live).value_or("(missing)"), changed);
        } else {
            EXPECT_EQ(said, "A restore is running - save again when it has finished");
            EXPECT_EQ(util::read_file(live).value_or("(missing)"), restored);
        }
        // Saved again, the change goes into the restored file.
        EXPECT_NO_THROW(c.change());
        EXPECT_EQ(util::read_file(live).value_or("(missing)"), changed);
    }
}

// The restore's mark must move on for the guard above to hold: a mark that
// cannot be written refuses the restore before anything is replaced, and a
// mark removed while a save waits never comes back as the one it noted.
TEST(BackupRestore, ARestoreWhoseMarkCannotMoveOnIsRefusedAndARemovedMarkStillRefusesAStaleSave) {
    BackupEnv env;
    std::string folder = env.use_folder("bk");
    backup::guard_saves();
    testing::AtExit unguard([] { util::set_save_guard({}); });
    testing::AtExit unhook([] { backup::detail::set_step_hook({}); });
    const std::string old_list = R"([{"id": "r1", "name": "OLD-1"}, {"id": "r2", "name": "OLD-2"}])";
    const std::string new_list = R"([{"id": "n1", "name": "NEW-1"}, {"id": "r1", "name": "NEW-r1"}])";
    const fs::path live = env.data() / "saved_reports.json";
    const fs::path mark = env.data() / ".restore.count";
    struct Case {
        const char* what;
        bool mark_is_a_folder;  // else a mark left by an earlier restore, removed while the save waits
    } cases[] = {{"a mark that cannot be written", true}, {"a mark removed while the save waits", false}};
    int day = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(mark);
        if (c.mark_is_a_folder)
            fs::create_directories(mark / "held");
        else
            env.write_data(".restore.count", "1\n");
        env.write_data("saved_reports.json", old_list);
        char name[64];
        std::snprintf(name, sizeof name, "Kivo_AI_backup_PC_2024-04-%02d.zip", ++day);
        const fs::path archive = make_archive(folder, name, {{"data/saved_reports.json", new_list}});
        std::string said = "(not run)";
        std::thread request;
        backup::detail::set_step_hook([&](const std::string& step) {
            if (step != "journal") return;
            OpenWatch lock(env.data() / ".restore.lock");
            request = std::thread([&] {
                try {
                    saved_reports::remove("r1");
                    said = "(saved)";
                } catch (const ValidationError& e) {
                    said = e.what();
                }
            });
            EXPECT_TRUE(lock.opened());
            if (!c.mark_is_a_folder) fs::remove(mark);
        });
        if (c.mark_is_a_folder) {
            try {
                backup::restore(*env.cfg, archive.string());
                ADD_FAILURE() << "the restore went on without its mark";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("Nothing was restored"), std::string::npos) << e.what();
            }
            EXPECT_FALSE(request.joinable()) << "nothing was put in";
            if (request.joinable()) request.join();
            EXPECT_EQ(util::read_file(live).value_or("(missing)"), old_list);
        } else {
            const backup::RestoreResult r = backup::restore(*env.cfg, archive.string());
            ASSERT_TRUE(request.joinable());
            request.join();
            EXPECT_EQ(r.files, 1);
            EXPECT_EQ(said, "A restore is running - save again when it has finished");
            EXPECT_EQ(util::read_file(live).value_or("(missing)"), new_list);
        }
        backup::detail::set_step_hook({});
        if (request.joinable()) request.join();
    }
}

// A real server's save whose read came before a restore of another process
// put the backup's files in, and whose write comes after, is refused and
// leaves the restored file (or, reading under its hold, changes the restored
// file): never the old content with the change over the restored one.
TEST(BackupRestore, AServersSaveThatReadItsFileBeforeARestoreOfAnotherProcessLeavesTheRestoredFile) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    const Json cctv_restored = {{"enabled", true}, {"backdate_days", 7}, {"lock_date", ""}, {"below_cost", true},
                                {"narration", true}, {"user_fields", {{"entered", "EnteredBy"}, {"altered", ""}}}};
    Json cctv_changed = cctv_restored;
    cctv_changed["narration"] = false;
    Json cctv_old = cctv_restored;
    cctv_old["backdate_days"] = 3;
    Json item_changed = Json::parse(restored_inbox_item("item1"));
    item_changed["status"] = "rejected";
    struct Case {
        std::string file;  // in the data folder
        std::string old;
        std::string restored;
        std::string route;
        Json body;
        Json changed;  // the restored file with the save's change
    } cases[] = {
        {"saved_reports.json", R"([{"id": "r1", "name": "OLD-1"}, {"id": "r2", "name": "OLD-2"}])",
         R"([{"id": "n1", "name": "NEW-1"}, {"id": "r1", "name": "NEW-r1"}])", "/api/saved/delete", Json{{"id", "r1"}},
         Json::parse(R"([{"id": "n1", "name": "NEW-1"}])")},
        {"cctv_settings.json", cctv_old.dump(), cctv_restored.dump(), "/api/cctv/settings", Json{{"narration", false}},
         cctv_changed},
        {"json_inbox/item1.json", testing::inbox_item("item1"), restored_inbox_item("item1"), "/api/post/inbox/status",
         Json{{"id", "item1"}, {"status", "rejected"}}, item_changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        KillFolder f({{"data/" + c.file, c.restored}});
        f.dir.write("data/" + c.file, c.old);
        auto runner = f.serve();
        testing::AtExit stop([&] {
            if (runner->poll().has_value()) return;
            runner->kill();
            wait_for([&] { return runner->poll().has_value(); });
        });
        std::unique_ptr<platform::ChildProcess> child;
        ASSERT_NO_FATAL_FAILURE(f.pause_restore_at("journal", child));
        OpenWatch lock(f.data / ".restore.lock");
        Json answer;
        std::thread request([&] {
            try {
                testing::RawReply r = testing::json_request(f.port, "POST", c.route, c.body, 60000);
                answer = r.status == 200 ? Json::parse(r.body) : Json{{"status", r.status}};
            } catch (const std::exception& e) {
                answer = Json{{"failed", e.what()}};
            }
        });
        // The server has read the live file and waits for the restore lock;
        // the restore goes on and lets it go within that wait.
        const bool asked = lock.opened();
        f.dir.write("go", "");
        request.join();
        ASSERT_TRUE(asked);
        ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
        EXPECT_EQ(util::read_file(f.dir / "ended").value_or("(no end)"), "the restore ended");
        const Json now = Json::parse(util::read_file(f.data / c.file).value_or("null"));
        if (answer.value("ok", false)) {
            EXPECT_EQ(now, c.changed);
        } else {
            EXPECT_EQ(answer.value("error", answer.dump()), "A restore is running - save again when it has finished");
            EXPECT_EQ(now, Json::parse(c.restored));
        }
    }
}

// An inbox item's status changed while a restore of another process has the
// item's old content aside waits for the restore like any save, and is
// refused while it still runs, never told that the item is not there; once
// the restore is over, the change goes into the restored item.
TEST(BackupRestore, AnInboxStatusChangeWaitsForARestoreThatHasTheItemAside) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    KillFolder f({{"data/json_inbox/item1.json", restored_inbox_item("item1")}});
    f.dir.write("data/json_inbox/item1.json", testing::inbox_item("item1"));
    auto runner = f.serve();
    testing::AtExit stop([&] {
        if (runner->poll().has_value()) return;
        runner->kill();
        wait_for([&] { return runner->poll().has_value(); });
    });
    auto reject = [&] {
        Json answer;
        wait_for([&] {
            try {
                testing::RawReply r = testing::json_request(f.port, "POST", "/api/post/inbox/status",
                                                            Json{{"id", "item1"}, {"status", "rejected"}}, 60000);
                if (r.status == 200) answer = Json::parse(r.body);
            } catch (const std::exception&) {
                // Not listening yet.
            }
            return !answer.is_null() || runner->poll().has_value();
        });
        return answer.is_object() ? answer.value("error", std::string("(changed)")) : std::string("(no answer)");
    };
    std::unique_ptr<platform::ChildProcess> child;
    ASSERT_NO_FATAL_FAILURE(f.pause_restore_at("aside data/json_inbox/item1.json", child));
    EXPECT_EQ(reject(), "A restore is running - save again when it has finished");
    f.dir.write("go", "");
    ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
    EXPECT_EQ(util::read_file(f.dir / "ended").value_or("(no end)"), "the restore ended");
    EXPECT_EQ(reject(), "(changed)");
    Json changed = Json::parse(restored_inbox_item("item1"));
    changed["status"] = "rejected";
    EXPECT_EQ(Json::parse(*util::read_file(f.data / "json_inbox" / "item1.json")), changed);
}

// The line of an attempt sent to Tally while a restore of another process
// replaces the attempts' log waits for the restore and lands in the restored
// log, never in the old one that the restore then takes away.
TEST(BackupRestore, AnAttemptLoggedWhileARestoreReplacesTheLogLandsInTheRestoredLog) {
    if (!std::getenv("KIVO_BIN_DIR")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    KillFolder f({{std::string("data/entries_log.jsonl"), std::string("{\"draft\": \"archived\"}\n")}});
    f.dir.write("data/entries_log.jsonl", "{\"draft\": \"live\"}\n");
    config::set_base_dir(f.dir.path());
    testing::AtExit back([] { config::set_base_dir({}); });
    entries::set_log_dir(f.data);
    testing::AtExit log_back([] { entries::set_log_dir({}); });
    backup::guard_saves();
    testing::AtExit unguard([] { util::set_save_guard({}); });
    fakes::DemoOptions books;
    books.vouchers = 5;
    fakes::TallySimulator sim(fakes::make_demo_books(books));
    tally::TallyClient client(sim.url(), 10);
    const std::string company = sim.books().companies[0].name;
    const std::string body =
        "<VOUCHER VCHTYPE=\"Journal\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\"><DATE>20240601</DATE>"
        "<VOUCHERTYPENAME>Journal</VOUCHERTYPENAME><NARRATION>rent</NARRATION>"
        "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>"
        "<AMOUNT>-100.00</AMOUNT></ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>HDFC Bank</LEDGERNAME>"
        "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>100.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
    entries::DraftPtr draft = entries::new_draft("voucher", company, "Journal voucher", Json::object(),
                                                 entries::envelope(company, "Vouchers", body), Json::array(), Json::object());
    std::unique_ptr<platform::ChildProcess> child;
    ASSERT_NO_FATAL_FAILURE(f.pause_restore_at("journal", child));
    OpenWatch lock(f.data / ".restore.lock");
    std::atomic<bool> posted{false};
    std::thread post([&] {
        entries::confirm(client, draft->id);
        posted = true;
    });
    // Until the attempt is logged, or waits for the restore to be logged.
    while (!posted && !lock.opened(std::chrono::milliseconds(100))) {
    }
    f.dir.write("go", "");
    post.join();
    ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
    EXPECT_EQ(util::read_file(f.dir / "ended").value_or("(no end)"), "the restore ended");
    EXPECT_EQ(draft->status(), "done");
    std::vector<std::string> drafts;
    for (const auto& line : util::split(util::read_file(f.data / "entries_log.jsonl").value_or(""), "\n"))
        if (!line.empty()) drafts.push_back(Json::parse(line).value("draft", std::string("(none)")));
    EXPECT_EQ(drafts, (std::vector<std::string>{"archived", draft->id}));
}

// A start of the program beside a restore that another process runs leaves
// config.ini to that restore: the clear key it would protect waits for a
// later start, and the restore, finished after a kill, is whole.
TEST(BackupRestore, AStartBesideARunningRestoreLeavesConfigIniToIt) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    const std::string restored = "[sync]\ninterval_minutes = 0\n";
    KillFolder f({{"config.ini", restored}});
    f.dir.write("config.ini", *util::read_file(f.dir / "config.ini") + "[ai]\napi_key = sk-typed-in-clear\n");
    const std::string before = *util::read_file(f.dir / "config.ini");
    std::unique_ptr<platform::ChildProcess> child;
    ASSERT_NO_FATAL_FAILURE(f.pause_restore_at("journal", child));
    f.next_start();
    EXPECT_EQ(*util::read_file(f.dir / "config.ini"), before);
    child->kill();
    ASSERT_TRUE(wait_for([&] { return child->poll().has_value(); }));
    f.next_start();
    f.expect_all(true);
    // The restored file, with the key this PC had, protected by that start.
    const std::string after = *util::read_file(f.dir / "config.ini");
    EXPECT_TRUE(after.starts_with(restored + "\n[ai]\napi_key = dpapi:")) << after;
}

// A start that mends a lost line break in config.ini while a restore holds
// the file mends what it finds once the restore has let go: the text it read
// before it waited was the old file, and landing it over the restored one
// would mix the old settings with the restored data.
TEST(BackupRestore, AStartsHeaderRepairMendsTheFileARestoreLeft) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    struct Case {
        std::string restored;  // what the restore puts in while the start waits
        std::string after;
    } cases[] = {
        {"[sync]\ninterval_minutes = 7\n", "[sync]\ninterval_minutes = 7\n"},
        // A restored file that lost a line break too is mended, from its own text.
        {"[server]\nport = 9411 [sync]\ninterval_minutes = 7\n", "[server]\r\nport = 9411\r\n\r\n[sync]\r\ninterval_minutes = 7\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restored);
        testing::TempDir dir;
        dir.write("config.ini", "[server]\nport = 9399 [sync]\ninterval_minutes = 0\n");
        fs::create_directories(dir / "data");
        fs::create_symlink(fs::path(bin) / "runner", dir / "runner");
        const fs::path lock = dir / "data" / ".restore.lock";
        auto restore = platform::FileLock::try_take(lock);
        ASSERT_TRUE(restore);
        // The start asks for the lock only after its first look at the file.
        int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        testing::AtExit close_watch([watch] { ::close(watch); });
        ASSERT_GE(::inotify_add_watch(watch, lock.c_str(), IN_OPEN), 0);
        auto start = platform::start_detached(dir / "runner", {"version"},
                                              platform::StartOptions{.working_dir = dir.path(), .show_window = {}});
        pollfd asked{.fd = watch, .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&asked, 1, 60000), 1) << "the start never asked for the restore lock";
        dir.write("config.ini.new", c.restored);
        fs::rename(dir / "config.ini.new", dir / "config.ini");
        restore.reset();
        ASSERT_TRUE(wait_for([&] { return start->poll().has_value(); }));
        EXPECT_EQ(*util::read_file(dir / "config.ini"), c.after);
    }
}

// A start that finishes a restore a kill cut short says what the restore
// said of the backup as it read it (what it left out or reset), which the
// killed restore never answered.
TEST(BackupRestore, AFinishedCutRestoreSaysWhatItLeftOutOfTheBackup) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    const std::string notes =
        ". Left out as no file of Kivo AI's: data/other.bin. The phone settings were left out (mobile_settings.json): "
        "Phone offline copy (minutes) must be a whole number from 5 to 240";
    struct Case {
        std::string step;
        std::string said;
    } cases[] = {
        {"in data/party_mobiles.json", "A restore was stopped half-way; it has now been finished" + notes},
        {"done", "A restore was stopped as it tidied up; it had finished" + notes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        KillFolder f({{"data/other.bin", "x"}, {"data/mobile_settings.json", "{\"snap_minutes\": 1}"}});
        f.kill_at(c.step);
        f.next_start();
        f.expect_all(true);
        EXPECT_FALSE(fs::exists(f.data / "mobile_settings.json"));
        EXPECT_EQ(util::read_file(f.data / "restore_recovery.txt").value_or("(nothing said)"), c.said);
    }
}

// A start that settles a cut restore and is killed itself before or after
// the staging folder goes: what was done is still said by the next start.
TEST(BackupRestore, ARecoveryKilledAsItTidiesUpIsStillSaid) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    struct Case {
        std::string step;  // where the settling start is killed
        std::string said;
    } cases[] = {
        {"recorded", "A restore was stopped as it tidied up; it had finished"},
        {"staging gone", "A restore was stopped half-way; it has now been finished"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        KillFolder f;
        f.kill_at("in data/party_mobiles.json");
        f.dir.write("recover", "");
        f.kill_at(c.step);
        fs::remove(f.dir / "recover");
        f.next_start();
        f.expect_all(true);
        EXPECT_EQ(util::read_file(f.data / "restore_recovery.txt").value_or("(nothing said)"), c.said);
        EXPECT_FALSE(fs::exists(f.data / "restore_recovery.txt.tmp"));
    }
}

// What a kill during a state file's write leaves beside it ("<name>.tmp") is
// removed by the next start; a file of any other name stays.
TEST(BackupRestore, AStartRemovesWhatAKillLeftOfAStateFilesWrite) {
    const char* bin = std::getenv("KIVO_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "runner")) GTEST_SKIP() << "no runner program (KIVO_BIN_DIR)";
    KillFolder f;
    // Written a minute past the age a save can take, or a minute short of
    // it: the younger may be a save of a program running beside this start.
    const auto old = backup::kLeftoverTempAge + std::chrono::minutes(1);
    const auto young = backup::kLeftoverTempAge - std::chrono::minutes(1);
    struct Case {
        std::string file;  // below the data folder
        std::chrono::minutes age;
        bool removed;
    } cases[] = {
        {"entries_attempts.json.tmp", old, true},
        {"saved_reports.json.tmp", old, true},
        {"restore_recovery.txt.tmp", old, true},
        {"json_inbox/20240301-abc.json.tmp", old, true},
        {"json_posted.json.tmp", young, false},
        {"json_inbox/20240301-def.json.tmp", young, false},
        {"mine.json.tmp", old, false},
        {"entries_attempts.json.tmp.tmp", old, false},
        {"json_inbox/notes.txt.tmp", old, false},
        {"saved_reports.json.bak", old, false},
    };
    for (const auto& c : cases) {
        f.dir.write("data/" + c.file, "cut short");
        fs::last_write_time(f.data / c.file, fs::file_time_type::clock::now() - c.age);
    }
    f.next_start();
    for (const auto& c : cases) EXPECT_EQ(fs::exists(f.data / c.file), !c.removed) << c.file;
    EXPECT_EQ(*util::read_file(f.data / "party_mobiles.json"), "{}");
}

// Writes rows into a WAL database until told to stop; each row one commit.
void keep_writing(const fs::path& db, std::atomic<bool>& stop, std::atomic<int>& rows) {
    util::sql::Db con(db);
    con.exec(testing::unit_tables(util::path_text(db.filename())));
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
    backup::RestoreResult n = backup::restore(*env.cfg, r.saved_to[0]);
    EXPECT_EQ(n.files, static_cast<int>(members.size()) - 1);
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
