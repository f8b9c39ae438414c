#include "util/sqlite.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/files.hpp"
#include "util/numbers.hpp"

namespace zandrel::util::sql {

namespace {
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
    std::string msg(what);
    if (db) {
        msg += ": ";
        msg += sqlite3_errmsg(db);
    } else {
        msg += ": ";
        msg += sqlite3_errstr(rc);
    }
    throw SqlError(rc, msg);
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, &tail);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
    if (!st_) throw SqlError(SQLITE_MISUSE, "prepare: empty statement");
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}
Stmt::Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        if (st_) sqlite3_finalize(st_);
        st_ = o.st_;
        db_ = o.db_;
        o.st_ = nullptr;
    }
    return *this;
}

#define CHECK_BIND(expr)                                  \
    do {                                                  \
        int rc_ = (expr);                                 \
        if (rc_ != SQLITE_OK) fail(db_, rc_, "bind");     \
    } while (0)

Stmt& Stmt::bind(int i, std::nullptr_t) { CHECK_BIND(sqlite3_bind_null(st_, i)); return *this; }
Stmt& Stmt::bind(int i, std::int64_t v) { CHECK_BIND(sqlite3_bind_int64(st_, i, v)); return *this; }
Stmt& Stmt::bind(int i, double v) { CHECK_BIND(sqlite3_bind_double(st_, i, v)); return *this; }
Stmt& Stmt::bind(int i, std::string_view v) {
    CHECK_BIND(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind(int i, const Value& v) {
    std::visit([&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) bind(i, std::string_view(x));
        else bind(i, x);
    }, v);
    return *this;
}
Stmt& Stmt::bind(const char* name, const Value& v) {
    int i = sqlite3_bind_parameter_index(st_, name);
    if (i == 0) throw SqlError(SQLITE_RANGE, std::string("no parameter ") + name);
    return bind(i, v);
}
Stmt& Stmt::bind_all(const std::vector<Value>& values) {
    for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
    return *this;
}
#undef CHECK_BIND

bool Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "step");
}

void Stmt::run() {
    while (step()) {
    }
}

void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }
std::string Stmt::column_name(int i) const {
    const char* n = sqlite3_column_name(st_, i);
    return n ? n : "";
}
int Stmt::column_index(std::string_view name) const {
    int n = column_count();
    for (int i = 0; i < n; ++i)
        if (name == sqlite3_column_name(st_, i)) return i;
    return -1;
}
bool Stmt::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
std::int64_t Stmt::col_int(int i) const { return sqlite3_column_int64(st_, i); }
double Stmt::col_double(int i) const { return sqlite3_column_double(st_, i); }
std::string Stmt::col_text(int i) const {
    const unsigned char* t = sqlite3_column_text(st_, i);
    if (!t) return "";
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}
std::string_view Stmt::col_view(int i) const {
    const unsigned char* t = sqlite3_column_text(st_, i);
    if (!t) return {};
    return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, i))};
}
Value Stmt::col_value(int i) const {
    switch (sqlite3_column_type(st_, i)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return col_int(i);
        case SQLITE_FLOAT: return col_double(i);
        default: return col_text(i);
    }
}
Json Stmt::row_json() const {
    Json o = Json::object();
    int n = column_count();
    for (int i = 0; i < n; ++i) o[column_name(i)] = to_json(col_value(i));
    return o;
}

Db::Db(const std::filesystem::path& path, OpenOptions opts) : path_(path) {
    // A plain file name, never a URI: "#", "%" and "?" in a folder name stay
    // part of the path.
    int flags = SQLITE_OPEN_NOMUTEX;
    if (opts.read_only) flags |= SQLITE_OPEN_READONLY;
    else flags |= SQLITE_OPEN_READWRITE | (opts.create ? SQLITE_OPEN_CREATE : 0);
    // SQLite takes UTF-8 file names on every system.
    int rc = sqlite3_open_v2(path_text(path).c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = "cannot open " + path_text(path) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqlError(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, opts.busy_timeout_ms);
    // Before anything is written, the journal mode included.
    if (!opts.read_only && opts.page_size > 0) exec("PRAGMA page_size=" + std::to_string(opts.page_size));
    if (!opts.read_only && opts.wal) exec("PRAGMA journal_mode=WAL");
}

Db::~Db() { close(); }
Db::Db(Db&& o) noexcept : db_(o.db_), path_(std::move(o.path_)), leave_up_to_(o.leave_up_to_) { o.db_ = nullptr; }
Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        path_ = std::move(o.path_);
        leave_up_to_ = o.leave_up_to_;
        o.db_ = nullptr;
    }
    return *this;
}

bool Db::leaves_log() const {
    if (!db_ || leave_up_to_ == 0) return false;
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(path_).concat("-wal"), ec);
    return !ec && size <= leave_up_to_;
}

void Db::close() noexcept {
    if (!db_) return;
    if (leave_up_to_ > 0) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, leaves_log() ? 1 : 0, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Db::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SqlError(rc, msg);
    }
}

std::optional<Value> Db::scalar(std::string_view sql, const std::vector<Value>& params) {
    Stmt s = prepare(sql);
    s.bind_all(params);
    if (!s.step()) return std::nullopt;
    return s.col_value(0);
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

bool Db::table_exists(std::string_view name) {
    Stmt s = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name=?");
    s.bind(1, name);
    return s.step();
}

Transaction::Transaction(Db& db, bool immediate) : db_(db) { db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
            // A destructor must not throw, and may run while another failure
            // is on its way; SQLite discards an open transaction on close.
        }
    }
}
void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

CheckpointBehind::CheckpointBehind(Db& con) : con_(&con) {
    const auto before = con.scalar("PRAGMA wal_autocheckpoint");
    restore_ = "PRAGMA wal_autocheckpoint=" + (before ? to_text(*before) : std::string("1000"));
    con.exec("PRAGMA wal_autocheckpoint=0");
    try {
        ck_.emplace(con.path(), OpenOptions{.read_only = false, .create = false, .wal = false});
        // A read opens the log and takes the shared lock on the file, which a
        // connection in WAL mode keeps while open: only then is `con`'s close
        // not the last one.
        ck_->scalar("SELECT 1 FROM sqlite_master LIMIT 1");
    } catch (...) {
        // Left to a later commit's checkpoint, as a failed one.
        ck_.reset();
    }
}

CheckpointBehind::~CheckpointBehind() {
    if (con_) restore();
}

void CheckpointBehind::restore() noexcept {
    try {
        con_->exec(restore_);
    } catch (...) {
        // The setting lives only as long as the connection.
    }
    con_ = nullptr;
}

std::future<void> CheckpointBehind::start(std::shared_future<void> after) {
    if (con_) restore();
    return std::async(std::launch::async, [ck = std::move(ck_), after = std::move(after)]() mutable {
        // Whether the log is folded in whole (a reader on an older state
        // keeps a passive checkpoint from the frames after it).
        auto fold = [&ck] {
            try {
                auto st = ck->prepare("PRAGMA wal_checkpoint(PASSIVE)");
                return st.step() && st.col_int(0) == 0 && st.col_int(1) == st.col_int(2);
            } catch (...) {
                // Only keeps the log short: the next checkpoint does its work.
                return false;
            }
        };
        if (ck) fold();
        // The log's connection stays open until the work beside it is over:
        // the work may read through a read-only connection, whose close, were
        // it the file's last, could neither fold in nor remove the log, and
        // the next program to open the copy would read the whole log again.
        if (after.valid()) after.wait();
        // With the log folded in, the connection closes here rather than
        // where the last future goes (often a program's end, which would wait
        // for the log's removal); otherwise its close, the file's last, still
        // folds in what a reader held back. The writer that started this
        // work may still be closing its statements: a few short tries.
        for (int tries = 0; ck && tries < 20; ++tries) {
            if (fold()) {
                ck.reset();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

void leave_log(Db& con, int fold_above) {
    con.exec("PRAGMA wal_autocheckpoint=" + std::to_string(fold_above));
    const auto page = con.scalar("PRAGMA page_size");
    const auto page_bytes = static_cast<std::uintmax_t>(page ? std::get<std::int64_t>(*page) : 4096);
    // The log's header, then each page behind its frame's header.
    con.leave_log_up_to(32 + static_cast<std::uintmax_t>(std::max(fold_above, 1)) * (24 + page_bytes));
}

std::future<void> fold_left_log(const std::filesystem::path& path, int leave_above) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path).concat("-wal"), ec)) return {};
    return std::async(std::launch::async, [path, leave_above] {
        try {
            Db con(path, OpenOptions{.read_only = false, .create = false, .wal = false});
            if (leave_above > 0) leave_log(con, leave_above);
            con.exec("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (...) {
            // The log stays whole; a later fold, or the last close, does it.
        }
    });
}

std::int64_t data_version(Db& con) {
    auto v = con.scalar("PRAGMA data_version");
    return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
}

std::string to_text(const Value& v) {
    return std::visit([](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return shortest(x);
        else return x;
    }, v);
}

Json to_json(const Value& v) {
    return std::visit([](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
        else return Json(x);
    }, v);
}

}  // namespace zandrel::util::sql
