#include "store/db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tempdir.hpp"

using namespace zandrel;
using zandrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> columns(store::Db& db, const std::string& table) {
    std::vector<std::string> out;
    auto st = db.prepare("PRAGMA table_info(" + table + ")");
    while (st.step()) out.push_back(st.col_text(1));
    return out;
}

std::int64_t count(store::Db& db, const std::string& sql) {
    auto v = db.scalar(sql);
    return std::get<std::int64_t>(*v);
}

struct DataDir {
    explicit DataDir(const fs::path& p) { store::set_data_dir(p); }
    ~DataDir() { store::set_data_dir({}); }
};

}  // namespace

TEST(StoreSchema, FreshCopyHasEveryTableViewAndMigratedColumns) {
    TempDir t;
    auto p = t / "a.db";
    store::create_database(p);
    store::Db db = store::connect_path(p, true);
    for (const char* name : {"meta", "party_details", "groups", "group_tree", "ledgers", "voucher_types", "stock_groups",
                             "stock_items", "vouchers", "ledger_entries", "inventory_entries", "bill_entries",
                             "opening_bills", "open_ledgers", "open_bills", "open_stock", "cost_categories",
                             "cost_centres", "cost_centre_tree", "cost_entries", "v_ledger_entries",
                             "v_inventory_entries", "v_cost_entries", "v_bills"})
        EXPECT_TRUE(db.table_exists(name)) << name;
    auto led = columns(db, "ledgers");
    ASSERT_EQ(led.size(), 13u);
    EXPECT_EQ(led[11], "credit_limit");
    EXPECT_EQ(led[12], "is_billwise");
    EXPECT_EQ(columns(db, "v_ledger_entries"),
              (std::vector<std::string>{"date", "vtype", "base_type", "vno", "party", "ledger", "ledger_group",
                                        "primary_group", "nature", "amount", "debit", "credit", "narration", "guid"}));
    EXPECT_EQ(columns(db, "v_inventory_entries"),
              (std::vector<std::string>{"date", "vtype", "base_type", "vno", "party", "item", "item_group", "qty", "unit",
                                        "rate", "amount", "direction", "godown", "guid"}));
    EXPECT_EQ(columns(db, "v_cost_entries"),
              (std::vector<std::string>{"date", "vtype", "base_type", "vno", "party", "ledger", "ledger_group",
                                        "primary_group", "nature", "category", "cost_centre", "cost_centre_parent",
                                        "amount", "debit", "credit", "narration", "guid"}));
    EXPECT_EQ(columns(db, "v_bills"), (std::vector<std::string>{"party", "party_group", "primary_group", "bill_name",
                                                                "bill_date", "credit_days", "pending_amount"}));
    EXPECT_EQ(util::sql::to_text(*db.scalar("PRAGMA journal_mode")), "wal");
    // Made with the large page before the log was set up, which fixes it.
    EXPECT_EQ(count(db, "PRAGMA page_size"), util::sql::kBulkPageSize);
    // The schema script itself stops `ledgers` at credit_days; the migration adds the rest.
    EXPECT_NE(std::string(store::kSchema).find("email TEXT, credit_days INTEGER);"), std::string::npos);
}

TEST(StoreSchema, OlderCopyIsMigratedKeepingEveryRow) {
    TempDir t;
    auto p = t / "old.db";
    {
        store::Db old(p);
        old.exec(
            "CREATE TABLE group_tree (group_name TEXT, ancestor TEXT, depth INTEGER);"
            "CREATE INDEX ix_gt_anc ON group_tree(ancestor);"
            "INSERT INTO group_tree VALUES ('Sundry Debtors','Sundry Debtors',0),('Sundry Debtors','Current Assets',1),"
            "('Mumbai Debtors','Mumbai Debtors',0),('Mumbai Debtors','Sundry Debtors',1);"
            "CREATE TABLE ledgers (name TEXT PRIMARY KEY, parent TEXT, primary_group TEXT, nature TEXT, opening REAL,"
            " closing REAL, gstin TEXT, state TEXT, mobile TEXT, email TEXT, credit_days INTEGER);"
            "INSERT INTO ledgers (name, parent, opening) VALUES ('Ravi','Sundry Debtors',100);");
    }
    {
        store::Db db = store::connect_path(p);
        EXPECT_EQ(columns(db, "ledgers").size(), 13u);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM group_tree"), 4);
        EXPECT_TRUE(db.scalar("SELECT credit_limit FROM ledgers WHERE name='Ravi'").has_value());
        EXPECT_EQ(db.scalar("SELECT is_billwise FROM ledgers")->index(), 0u);  // NULL
        // The ancestor now compares without regard to case, through the index too.
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM group_tree WHERE ancestor='sundry debtors'"), 2);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='ix_gt_anc'"), 1);
        EXPECT_FALSE(db.table_exists("group_tree_old"));
        // A copy made with another page size keeps it.
        EXPECT_EQ(count(db, "PRAGMA page_size"), 4096);
    }
    // A second read-write open changes no table and leaves the views in place.
    store::Db again = store::connect_path(p);
    EXPECT_EQ(count(again, "SELECT COUNT(*) FROM group_tree"), 4);
    EXPECT_EQ(count(again, "SELECT COUNT(*) FROM ledgers"), 1);
    EXPECT_TRUE(again.table_exists("v_bills"));
}

// Opening a copy whose schema is already this program's writes nothing (no
// schema change for its other connections to follow); a view that differs is
// made again.
TEST(StoreSchema, AnOpenThatChangesNothingWritesNothing) {
    TempDir t;
    auto p = t / "a.db";
    store::create_database(p);
    store::Db watcher(p, util::sql::OpenOptions{.read_only = true, .create = false});
    const auto version = [&] { return count(watcher, "PRAGMA schema_version"); };
    const std::int64_t first = version();
    { store::Db again = store::connect_path(p); }
    EXPECT_EQ(version(), first);

    {
        store::Db old(p);
        old.exec("DROP VIEW v_bills; CREATE VIEW v_bills AS SELECT 1 AS x");
    }
    const std::int64_t changed = version();
    store::Db mended = store::connect_path(p);
    EXPECT_GT(version(), changed);
    EXPECT_EQ(columns(mended, "v_bills").size(), 7u);
}

TEST(StoreFiles, SafeNames) {
    struct Case {
        const char *in, *want;
    } cases[] = {{"ABC Traders (2024-25)", "ABC_Traders_2024-25"},
                 {"Shree Ganesh & Co.", "Shree_Ganesh_Co"},
                 {"_A_", "A"},
                 {"...", "company"},
                 {"", "company"},
                 {"Café Ñandú", "Caf_and"},
                 {"श्री Traders", "Traders"}};
    for (const auto& c : cases) EXPECT_EQ(store::safe_name(c.in), c.want) << c.in;
}

TEST(StoreFiles, CompaniesWithTheSameSafeNameNeverShareACopy) {
    TempDir t;
    DataDir dd(t.path());
    {
        store::Db a = store::connect("A.B Traders");
        store::set_meta(a, "company", "A.B Traders");
        store::commit(a);
    }
    EXPECT_EQ(store::db_path("A.B Traders"), t / "A_B_Traders.db");
    fs::path other = store::db_path("A B Traders");
    EXPECT_NE(other, t / "A_B_Traders.db");
    EXPECT_EQ(other.filename().string().substr(0, 12), "A_B_Traders_");
    EXPECT_EQ(other.filename().string().size(), std::string("A_B_Traders_12345678.db").size());
    {
        store::Db b = store::connect("A B Traders");
        store::set_meta(b, "company", "A B Traders");
        store::commit(b);
    }
    // A writer that finds the other company's file under its safe name leaves
    // it as it is: no schema of its own is run there.
    {
        store::Db a = store::connect_path(t / "A_B_Traders.db");
        a.exec("DROP VIEW v_bills");
        store::Db b = store::connect("A B Traders");
        EXPECT_EQ(b.path(), other);
        EXPECT_FALSE(a.scalar("SELECT 1 FROM sqlite_master WHERE name='v_bills'"));
    }
    // Every reader finds each company's own file, read-only included.
    store::Db ra = store::connect("A.B Traders", true);
    store::Db rb = store::connect("A B Traders", true);
    EXPECT_EQ(store::get_meta(ra, "company"), "A.B Traders");
    EXPECT_EQ(store::get_meta(rb, "company"), "A B Traders");
    EXPECT_EQ(store::db_path("A B Traders"), other);
}

TEST(StoreFiles, ReadOnlyOpenWorksUnderAFolderWithUriCharacters) {
    TempDir t;
    fs::path dir = t / "odd #1 %20 ?x";
    fs::create_directories(dir);
    DataDir dd(dir);
    {
        store::Db w = store::connect("Alpha");
        store::set_meta(w, "company", "Alpha");
        store::commit(w);
    }
    store::Db r = store::connect("Alpha", true);
    EXPECT_EQ(store::get_meta(r, "company"), "Alpha");
    EXPECT_THROW(r.exec("INSERT INTO meta VALUES ('x','y')"), util::sql::SqlError);
    EXPECT_THROW(store::connect("Never Synced", true), util::sql::SqlError);
}

TEST(StoreMeta, ValuesComeBackAsStored) {
    TempDir t;
    store::Db db = store::connect_path(t / "m.db");
    store::set_meta(db, "empty", "");
    store::set_meta(db, "zero", 0);
    store::set_meta(db, "rate", 0.00005);
    store::set_meta(db, "ts", 1718000000.25);
    EXPECT_EQ(store::get_meta(db, "empty"), std::optional<std::string>(""));
    EXPECT_EQ(store::get_meta(db, "empty", "dflt"), "");
    EXPECT_EQ(store::get_meta(db, "missing", "dflt"), "dflt");
    EXPECT_EQ(store::get_meta(db, "missing"), std::nullopt);
    EXPECT_EQ(store::get_meta(db, "zero"), "0");
    EXPECT_EQ(store::get_meta(db, "rate"), "5e-05");
    EXPECT_EQ(store::get_meta(db, "ts"), "1718000000.25");
    // Not committed: another connection does not see it until commit.
    store::Db other = store::connect_path(t / "m.db", true);
    EXPECT_EQ(store::get_meta(other, "zero"), std::nullopt);
    store::commit(db);
    EXPECT_EQ(store::get_meta(other, "zero"), "0");
}

// How many "k" rows the database file holds alone, without its log: a copy
// of the file read by itself.
// A file the commit has not reached yet may not open by itself at all: that
// answers "unreadable" at once instead of waiting.
static std::string rows_in_file_alone(const fs::path& file, const fs::path& copy) {
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    try {
        store::Db alone(copy, util::sql::OpenOptions{.read_only = true, .busy_timeout_ms = 0});
        return util::sql::to_text(*alone.scalar("SELECT COUNT(*) FROM meta WHERE key LIKE 'k%'"));
    } catch (const std::exception& e) {
        return std::string("unreadable: ") + e.what();
    }
}

TEST(StoreTransactions, CommitWithTheCheckpointBehindIsVisibleAtOnceAndReachesTheFile) {
    TempDir t;
    store::Db db = store::connect_path(t / "c.db");
    store::begin(db);
    auto ins = db.prepare("INSERT INTO meta VALUES (?, ?)");
    for (int i = 0; i < 2000; ++i) ins.args('k' + std::to_string(i), std::string(200, 'x')).run(), ins.reset();
    std::promise<void> first;  // what the checkpoint runs after
    std::future<void> done;
    {
        util::sql::CheckpointBehind behind(db);
        store::commit(db);
        EXPECT_FALSE(store::in_transaction(db));
        // Until it starts, the writer's commits leave the log as it is.
        EXPECT_EQ(util::sql::to_text(*db.scalar("PRAGMA wal_autocheckpoint")), "0");
        store::Db reader = store::connect_path(t / "c.db", true);
        EXPECT_EQ(util::sql::to_text(*reader.scalar("SELECT COUNT(*) FROM meta WHERE key LIKE 'k%'")), "2000");
        done = behind.start(first.get_future().share());
        EXPECT_EQ(util::sql::to_text(*db.scalar("PRAGMA wal_autocheckpoint")), "10000");
    }
    // The checkpoint does not wait for the work beside it (the change watch
    // reading the copy): the file alone holds the commit while that work is
    // still going on, and the future waits for both.
    std::string in_file = "0";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; in_file != "2000" && std::chrono::steady_clock::now() < give_up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        in_file = rows_in_file_alone(t / "c.db", t / ("alone" + std::to_string(i) + ".db"));
    }
    EXPECT_EQ(in_file, "2000");
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first.set_value();
    done.get();
    EXPECT_EQ(rows_in_file_alone(t / "c.db", t / "alone.db"), "2000");

    // One never started gives the writer its setting back, and the log is
    // folded in by a later checkpoint as before.
    {
        util::sql::CheckpointBehind behind(db);
        store::set_meta(db, "later", 1);
    }
    EXPECT_EQ(util::sql::to_text(*db.scalar("PRAGMA wal_autocheckpoint")), "10000");
}

TEST(StoreTransactions, TheLogIsRemovedWhenTheWorkBesideTheCheckpointReadsToTheEnd) {
    // The change watch reads the copy through a read-only connection of its
    // own and may end after the checkpoint. The file's last close must still
    // be one that may remove the log, or the next program to open the copy
    // reads the whole log again.
    TempDir t;
    const fs::path p = t / "w.db";
    std::promise<void> release;
    std::future<void> done;
    {
        store::Db db = store::connect_path(p);
        store::begin(db);
        auto ins = db.prepare("INSERT INTO meta VALUES (?, ?)");
        for (int i = 0; i < 500; ++i) ins.args('k' + std::to_string(i), std::string(200, 'x')).run(), ins.reset();
        util::sql::CheckpointBehind behind(db);
        store::commit(db);
        auto reader = std::make_shared<store::Db>(store::connect_path(p, true));
        ASSERT_EQ(util::sql::to_text(*reader->scalar("SELECT COUNT(*) FROM meta WHERE key LIKE 'k%'")), "500");
        std::shared_future<void> watched =
            std::async(std::launch::async, [reader, gate = release.get_future()]() mutable {
                gate.wait();
                reader.reset();
            }).share();
        reader.reset();
        done = behind.start(watched);
    }
    // The writer is closed and the checkpoint is free to finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fs::exists(fs::path(p.string() + "-wal")));
    release.set_value();
    // Gone once the work is done, while its future is still held: the log's
    // removal is not left to whoever drops the future last.
    done.wait();
    EXPECT_FALSE(fs::exists(fs::path(p.string() + "-wal")));
    EXPECT_FALSE(fs::exists(fs::path(p.string() + "-shm")));
    EXPECT_EQ(rows_in_file_alone(p, t / "alone.db"), "500");
    done.get();
}

TEST(StoreTransactions, ACheckpointHeldBackByAReaderForAMomentStillRemovesTheLog) {
    // A reader still on the copy as it was before the commit (the writer's
    // own statements, another reader) keeps the checkpoint from the newest
    // frames. Once it lets go the checkpoint's own work folds them in and
    // removes the log; nothing is left for whoever drops its future.
    TempDir t;
    const fs::path p = t / "h.db";
    std::future<void> done;
    {
        store::Db db = store::connect_path(p);
        store::Db reader = store::connect_path(p, true);
        reader.exec("BEGIN");
        ASSERT_EQ(util::sql::to_text(*reader.scalar("SELECT COUNT(*) FROM meta")), "0");
        store::begin(db);
        auto ins = db.prepare("INSERT INTO meta VALUES (?, ?)");
        for (int i = 0; i < 300; ++i) ins.args('k' + std::to_string(i), std::string(200, 'x')).run(), ins.reset();
        util::sql::CheckpointBehind behind(db);
        store::commit(db);
        done = behind.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reader.exec("COMMIT");
    }
    done.wait();
    EXPECT_FALSE(fs::exists(fs::path(p.string() + "-wal")));
    EXPECT_EQ(rows_in_file_alone(p, t / "alone.db"), "300");
    done.get();
}

TEST(StoreTransactions, ALeftLogStaysBesideTheFileUntilFoldedInAndALargeOneIsFoldedAtItsCommit) {
    TempDir t;
    const fs::path p = t / "l.db", wal = t / "l.db-wal";
    EXPECT_FALSE(util::sql::fold_left_log(p).valid());  // no file, no log
    store::connect_path(p);
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_FALSE(util::sql::fold_left_log(p).valid());
    auto write_rows = [](store::Db& db, int from, int to) {
        store::begin(db);
        auto ins = db.prepare("INSERT INTO meta VALUES (?, ?)");
        for (int i = from; i < to; ++i) ins.args('k' + std::to_string(i), std::string(200, 'x')).run(), ins.reset();
        store::commit(db);
    };
    {
        store::Db db = store::connect_path(p);
        util::sql::leave_log(db, 100000);
        write_rows(db, 0, 500);
    }
    // The file's last close left the commit in the log, whole to a reader.
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_EQ(rows_in_file_alone(p, t / "alone1.db"), "0");
    EXPECT_EQ(util::sql::to_text(*store::connect_path(p, true).scalar("SELECT COUNT(*) FROM meta WHERE key LIKE 'k%'")),
              "500");
    std::future<void> fold = util::sql::fold_left_log(p);
    ASSERT_TRUE(fold.valid());
    fold.get();
    EXPECT_EQ(rows_in_file_alone(p, t / "alone2.db"), "500");
    EXPECT_FALSE(fs::exists(wal));  // the fold's close was the file's last

    // A commit that grows the log past the limit folds it in at once, and
    // the close removes so long a log rather than leave it taking room.
    {
        store::Db db = store::connect_path(p);
        util::sql::leave_log(db, 4);
        write_rows(db, 500, 1000);
        EXPECT_EQ(rows_in_file_alone(p, t / "alone3.db"), "1000");
        EXPECT_FALSE(db.leaves_log());
    }
    EXPECT_FALSE(fs::exists(wal));
}

TEST(StoreReaders, ALogLeftByAKilledWriterIsRecoveredForAReader) {
    // A writer ends in the middle of a change without closing anything, as a
    // killed sync does: in rollback-journal mode (a copy being created) and in
    // WAL mode. A reader then sees the copy as it was before the change.
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        TempDir t;
        const fs::path p = t / "k.db";
        {
            util::sql::Db w(p, util::sql::OpenOptions{.read_only = false, .create = true, .wal = false});
            w.exec(std::string("PRAGMA journal_mode=") + mode);
            w.exec("CREATE TABLE x(a); INSERT INTO x VALUES ('before')");
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            util::sql::Db w(p, util::sql::OpenOptions{.read_only = false, .create = false, .wal = false});
            // A page cache of one page spills the change into the file.
            w.exec("PRAGMA cache_size=1; BEGIN; UPDATE x SET a='after';"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                   "INSERT INTO x SELECT hex(randomblob(500)) FROM n");
            if (std::string(mode) == "WAL") w.exec("COMMIT; BEGIN; UPDATE x SET a='later'");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        store::Db reader = store::connect_path(p, true);
        const std::string want = std::string(mode) == "WAL" ? "501" : "1";
        EXPECT_EQ(util::sql::to_text(*reader.scalar("SELECT COUNT(*) FROM x")), want);
        EXPECT_EQ(util::sql::to_text(*reader.scalar("SELECT COUNT(*) FROM x WHERE a='later'")), "0");
    }
}
