// A restore through the program's own route of a backup whose change-watch
// store was re-made with other columns: the program refuses it by name and
// its own store stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sync_e2e/serve_child.hpp"
#include "util/files.hpp"
#include "util/sqlite.hpp"
#include "util/zip.hpp"

namespace zandrel {
namespace {

namespace fs = std::filesystem;

// The columns of the picture table of the store at `db`, in their order.
std::string snap_columns(const fs::path& db) {
    util::sql::Db con(db, util::sql::OpenOptions{.read_only = true});
    // table_info lists columns in their defined order, so the joined string tells two tables apart
    // even when they differ only in column order.
    return std::get<std::string>(*con.scalar("SELECT group_concat(name, ',') FROM pragma_table_info('snap')"));
}

// One server runs through all the cases and its live store is shared by them, so each case relies
// on the refusal before it having changed nothing.
TEST(RestoreStores, AChangeWatchStoreOfOtherColumnsIsRefusedByName) {
    if (e2e::runner_binary().empty()) {
        // A set KIVO_BIN_DIR without a runner is a broken build and must fail; only an unset one
        // skips.
        if (std::getenv("KIVO_BIN_DIR")) FAIL() << "KIVO_BIN_DIR holds no runner: build the runner target";
        GTEST_SKIP() << "KIVO_BIN_DIR is not set (run through ctest)";
    }
    testing::TempDir t;
    fakes::TallySimulator sim{fakes::make_demo_books({.seed = 5, .vouchers = 60, .companies = 1, .first_year = 2024, .years = 1})};
    e2e::ServeChild server{t.path() / "run", sim.port(), 3};
    server.start();
    server.sync();
    const fs::path live = server.data_dir() / "cctv.sqlite";
    // The remakes below copy rows with SELECT * and rely on exactly these five columns in this
    // order.
    ASSERT_EQ(snap_columns(live), "company,guid,alter_id,data,first_seen");
    Json saved = server.call("/api/backup/now", Json::object(), 120000);
    ASSERT_EQ(saved["ok"], true) << saved;
    const fs::path folder = fs::path(saved["saved_to"][0].get<std::string>()).parent_path();
    // Each backup is re-made from the store as it stands now.
    const fs::path pristine = t.path() / "pristine.sqlite";
    {
        util::sql::Db from(live, util::sql::OpenOptions{.read_only = true});
        // VACUUM INTO writes one consistent file, with content still in a write-ahead log
        // included, while the server keeps the store open.
        from.prepare("VACUUM INTO ?").args(pristine.string()).run();
    }

    struct Case {
        std::string name;
        // Each remake keeps the rows and changes one thing in the schema. The snap cases name the
        // target columns in the live order, so values land rightly even where s2 begins with guid;
        // the events case copies by position, so e2 must list its columns as events does.
        std::string remake;  // statements run on a copy of the live store
        std::string said;
    } cases[] = {
        {"a picture table with one column more",
         "CREATE TABLE s2 (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, note TEXT, "
         "PRIMARY KEY (company, guid)); INSERT INTO s2 (company, guid, alter_id, data, first_seen) SELECT * FROM snap; "
         "DROP TABLE snap; ALTER TABLE s2 RENAME TO snap",
         "its table snap has the column note"},
        {"a picture table with its columns in another order",
         "CREATE TABLE s2 (guid TEXT, company TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
         "PRIMARY KEY (company, guid)); INSERT INTO s2 (company, guid, alter_id, data, first_seen) SELECT * FROM snap; "
         "DROP TABLE snap; ALTER TABLE s2 RENAME TO snap",
         "its table snap has its columns in another order"},
        {"alerts born reviewed",
         "CREATE TABLE e2 (id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT, at TEXT, kind TEXT, risk TEXT, guid TEXT, "
         "vdate TEXT, vtype TEXT, vno TEXT, party TEXT, amount REAL, title TEXT, details TEXT, seen INTEGER DEFAULT 1, "
         "seen_by TEXT, seen_note TEXT, seen_at TEXT, by_user TEXT); INSERT INTO e2 SELECT * FROM events; "
         "DROP TABLE events; ALTER TABLE e2 RENAME TO events",
         "its table events gives its column seen the default 1"},
    };
    // Numbers both files of a case: the first uses copy1.sqlite and the archive ending 2024-03-01.
    // The fixed 0 before the digit keeps the day at two digits up to nine cases.
    int day = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = t.path() / ("copy" + std::to_string(day) + ".sqlite");
        fs::copy_file(pristine, copy);
        {
            // With no write-ahead log the remake lands in the main file, the only one zipped
            // below; the scope closes the connection before that file is read.
            util::sql::Db crafted(copy, util::sql::OpenOptions{.wal = false});
            crafted.exec(c.remake);
        }
        const fs::path archive = folder / ("Kivo_AI_backup_PC_2024-03-0" + std::to_string(day++) + ".zip");
        {
            util::zip::ZipWriter zip(archive);
            zip.add("data/cctv.sqlite", *util::read_file(copy));
            zip.finish();
        }
        Json restored = server.call("/api/backup/restore", Json{{"path", archive.string()}}, 120000);
        // The default of true makes an answer without an ok field fail here.
        EXPECT_EQ(restored.value("ok", true), false) << restored;
        EXPECT_NE(restored.value("error", "").find("data/cctv.sqlite in this backup cannot be used: " + c.said), std::string::npos)
            << restored;
        // A snap table taken from the first archive would show note at the end, one from the
        // second guid before company.
        EXPECT_EQ(snap_columns(live), "company,guid,alter_id,data,first_seen");
    }
}

}  // namespace
}  // namespace zandrel
