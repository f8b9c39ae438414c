#pragma once
// SQLite under RAII: a connection per use, prepared statements, one
// transaction per logical change. Never build SQL text from outside input.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace zandrel::util::sql {

struct SqlError : std::runtime_error {
    int code;
    SqlError(int c, const std::string& m) : std::runtime_error(m), code(c) {}
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Stmt {
public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, as SQLite's do.
    Stmt& bind(int i, std::nullptr_t);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const Value& v);
    Stmt& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bind(i, nullptr); }
    Stmt& bind(const char* name, const Value& v);  // ":name"
    Stmt& bind_all(const std::vector<Value>& values);
    template <typename... A>
    Stmt& args(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // True while a row is ready; false when done. Throws SqlError.
    bool step();
    // Runs to the end (for statements without rows).
    void run();
    void reset();  // also clears bindings

    int column_count() const;
    std::string column_name(int i) const;
    int column_index(std::string_view name) const;  // -1 when absent
    bool is_null(int i) const;
    std::int64_t col_int(int i) const;
    double col_double(int i) const;
    std::string col_text(int i) const;
    // The column's text without a copy, valid until the next step or reset.
    std::string_view col_view(int i) const;
    Value col_value(int i) const;
    // The current row as a JSON object keyed by column name.
    Json row_json() const;

    sqlite3_stmt* handle() const { return st_; }

private:
    sqlite3_stmt* st_ = nullptr;
    sqlite3* db_ = nullptr;
};

struct OpenOptions {
    bool read_only = false;
    bool create = true;         // ignored when read_only
    bool wal = true;            // journal mode for writers
    int busy_timeout_ms = 30000;
    // The page size a writer makes a new (still empty) file with; 0 keeps
    // SQLite's default. A file once written keeps the size it was made with.
    int page_size = 0;
};

// The page size for files that hold hundreds of thousands of rows written in
// bulk (a company's copy, its stage). Four times SQLite's default: a
// whole-table copy, an index build, a large commit and the checkpoint after
// it each handle a quarter of the pages, which roughly halves the time a
// first sync spends after Tally's last answer, and the reports that scan the
// copy read it no slower.
inline constexpr int kBulkPageSize = 16384;

class Db {
public:
    Db() = default;
    Db(const std::filesystem::path& path, OpenOptions opts = {});
    ~Db();
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(std::string_view sql);  // one or more statements, no parameters
    Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
    // First column of the first row, or nullopt.
    std::optional<Value> scalar(std::string_view sql, const std::vector<Value>& params = {});
    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool table_exists(std::string_view name);
    sqlite3* handle() const { return db_; }
    const std::filesystem::path& path() const { return path_; }
    explicit operator bool() const { return db_ != nullptr; }
    // Set by `leave_log`: the close leaves a write-ahead log of at most this
    // many bytes as it stands.
    void leave_log_up_to(std::uintmax_t bytes) noexcept { leave_up_to_ = bytes; }
    // Whether the close, were it now, would leave the log beside the file.
    bool leaves_log() const;

private:
    void close() noexcept;
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    std::uintmax_t leave_up_to_ = 0;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless commit()ed.
class Transaction {
public:
    explicit Transaction(Db& db, bool immediate = true);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    Db& db_;
    bool done_ = false;
};

// Takes a write-ahead log's checkpoint off the writer's time. From its
// construction until start(), `con`'s commits leave the log unfolded (a
// commit that grows the log past its limit would otherwise copy it into the
// file, and sync it, before returning), and a second connection, opened at
// construction, keeps `con`'s close from being the file's last one (the last
// close folds in the whole log). start() gives `con` its limit back and does
// the checkpoint on the second connection on another thread at once, beside
// `after` (when given: work that reads the file, such as the change watch);
// the future waits for both. A checkpoint that fails is
// left to the next one: what was committed is whole to every reader either
// way.
class CheckpointBehind {
public:
    explicit CheckpointBehind(Db& con);
    ~CheckpointBehind();  // gives `con` its limit back when start() was not called
    CheckpointBehind(const CheckpointBehind&) = delete;
    CheckpointBehind& operator=(const CheckpointBehind&) = delete;
    std::future<void> start(std::shared_future<void> after = {});

private:
    void restore() noexcept;
    Db* con_;
    std::string restore_;
    std::optional<Db> ck_;
};

// For a process about to end, which would otherwise wait for the disk at its
// end: `con`'s close leaves the write-ahead log as it stands, for a later
// connection to fold in (`fold_left_log`, or any connection whose close is
// the file's last), as long as it holds no more than `fold_above` pages; its
// commits fold it in only once it holds more, and a larger log is removed at
// the close as usual rather than left taking room. Every commit is whole to
// every reader either way; what a power failure may take is the last commits,
// as synchronous=NORMAL allows anyway.
void leave_log(Db& con, int fold_above);
// Folds into `path`, on another thread, the log a connection left beside
// it; no future (invalid) when there is no log. A fold that fails is left to
// the next one. With `leave_above` pages, the fold's own close, should it be
// the file's last, leaves what other connections committed meanwhile as
// `leave_log` does, instead of folding that in too.
std::future<void> fold_left_log(const std::filesystem::path& path, int leave_above = 0);

// The connection's PRAGMA data_version (-1 when it gives none): the same
// number from one connection at two times means no other connection
// committed to the file in between.
std::int64_t data_version(Db& con);

// Text of a value as SQLite's own CAST(... AS TEXT) would give for display.
std::string to_text(const Value& v);
Json to_json(const Value& v);

}  // namespace zandrel::util::sql
