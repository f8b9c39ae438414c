// The read-only SQL tool: the model's own query over the company's copy.
//
// The query is text written by the AI, so it runs behind three fences: the
// connection is opened read-only and set query_only, an authorizer lets
// through nothing but reading (no ATTACH, no PRAGMA, no write of any kind),
// and only one statement is prepared, which must itself be read-only.
#include <sqlite3.h>

#include <chrono>

#include "assistant/tools/toolbox.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::tools {

namespace {

const char* kRefused = "Only one SELECT/WITH query is allowed";

int read_only_authorizer(void*, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

// The authorizer stays on for the statement's whole life (SQLite may prepare
// it again while it steps) and is removed when the tool is done.
class AuthorizerGuard {
public:
    explicit AuthorizerGuard(sqlite3* db) : db_(db) { sqlite3_set_authorizer(db_, read_only_authorizer, nullptr); }
    ~AuthorizerGuard() { sqlite3_set_authorizer(db_, nullptr, nullptr); }
    AuthorizerGuard(const AuthorizerGuard&) = delete;
    AuthorizerGuard& operator=(const AuthorizerGuard&) = delete;

private:
    sqlite3* db_;
};

// Stops a query that runs past its time: SQLite calls the handler every few
// thousand steps of its machine, and a non-zero answer interrupts the
// statement. A value too long for the answer (zeroblob(1e9), a printf of a
// billion characters) fails inside SQLite instead of being built in memory.
class QueryLimits {
public:
    QueryLimits(sqlite3* db, std::chrono::milliseconds limit)
        : db_(db), deadline_(std::chrono::steady_clock::now() + limit) {
        sqlite3_progress_handler(db_, 10000, &QueryLimits::check, this);
        old_length_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(Toolbox::kSqlByteCap));
    }
    ~QueryLimits() {
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, old_length_);
    }
    QueryLimits(const QueryLimits&) = delete;
    QueryLimits& operator=(const QueryLimits&) = delete;
    bool timed_out() const { return timed_out_; }

private:
    static int check(void* self) {
        auto* me = static_cast<QueryLimits*>(self);
        if (std::chrono::steady_clock::now() < me->deadline_) return 0;
        me->timed_out_ = true;
        return 1;
    }
    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_;
    int old_length_ = 0;
    bool timed_out_ = false;
};

// The bytes a cell takes in the dataset.
std::size_t cell_bytes(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: return 8;
        default: return static_cast<std::size_t>(sqlite3_column_bytes(st, i));
    }
}

std::string seconds_text(std::chrono::milliseconds ms) {
    auto s = ms.count() / 1000;
    if (s >= 1) return std::to_string(s) + (s == 1 ? " second" : " seconds");
    return std::to_string(ms.count()) + " ms";
}

struct Finalizer {
    sqlite3_stmt* st = nullptr;
    ~Finalizer() {
        if (st) sqlite3_finalize(st);
    }
};

bool only_blank(const char* p, const char* end) {
    return util::trim(std::string_view(p, static_cast<size_t>(end - p))).empty();
}

Json cell(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
        case SQLITE_FLOAT: return sqlite3_column_double(st, i);
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            int n = sqlite3_column_bytes(st, i);
            // Text written by a query (a cast blob, a cut string) may not be
            // valid UTF-8; the answer's JSON must be.
            return util::sanitize_utf8(std::string_view(p ? p : "", static_cast<size_t>(n)));
        }
    }
}

}  // namespace

DatasetPreview Toolbox::run_sql(const std::string& sql, const std::string& title) {
    std::string stmt = util::trim(sql);
    while (!stmt.empty() && stmt.back() == ';') stmt.pop_back();

    static const util::Regex starts(R"(^\s*(select|with)\b)",
                                    util::Regex::kIgnoreCase | util::Regex::kUnicodeClasses | util::Regex::kDotAll);
    static const util::Regex banned(R"(\b(insert|update|delete|drop|alter|create|attach|pragma|replace|vacuum)\b)",
                                    util::Regex::kIgnoreCase | util::Regex::kUnicodeClasses);
    if (!starts.search(stmt) || stmt.find(';') != std::string::npos || banned.search(stmt)) throw ToolError(kRefused);

    sqlite3* db = con_.handle();
    AuthorizerGuard guard(db);
    QueryLimits limits(db, cfg_.sql_time_limit);
    Finalizer f;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, stmt.c_str(), static_cast<int>(stmt.size()), &f.st, &tail);
    if (rc != SQLITE_OK) throw ToolError(std::string("SQL error: ") + sqlite3_errmsg(db));
    if (!f.st || (tail && !only_blank(tail, stmt.c_str() + stmt.size())) || !sqlite3_stmt_readonly(f.st))
        throw ToolError(kRefused);

    const int n = sqlite3_column_count(f.st);
    std::vector<std::string> columns;
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(f.st, i);
        columns.push_back(name ? name : "");
    }
    std::vector<Row> rows;
    std::size_t bytes = 0;
    bool more = false, too_wide = false;
    while (true) {
        rc = sqlite3_step(f.st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (limits.timed_out())
                throw ToolError("SQL error: the query ran longer than " + seconds_text(cfg_.sql_time_limit) +
                                " and was stopped. Narrow it (WHERE, LIMIT) or use a report tool.");
            throw ToolError(std::string("SQL error: ") + sqlite3_errmsg(db));
        }
        // One row past what is kept tells that there are more; the rest is
        // never stepped through.
        if (rows.size() >= kSqlRowCap) {
            more = true;
            break;
        }
        std::size_t row_bytes = 0;
        for (int i = 0; i < n; ++i) row_bytes += cell_bytes(f.st, i);
        if (bytes + row_bytes > kSqlByteCap) {
            more = too_wide = true;
            break;
        }
        bytes += row_bytes;
        Row row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(cell(f.st, i));
        rows.push_back(std::move(row));
    }
    std::string note;
    if (too_wide)
        note = "Only the first " + std::to_string(rows.size()) + " rows are kept: the result is larger than " +
               std::to_string(kSqlByteCap >> 20) + " MB. Select fewer or shorter columns, or narrow the query " +
               "(WHERE, GROUP BY or LIMIT).";
    else if (more)
        note = "Only the first " + std::to_string(rows.size()) + " rows are kept; the query gives more than " +
               std::to_string(rows.size()) + ". Narrow the query (WHERE, GROUP BY or LIMIT) to see them all.";
    DatasetRecord& ds = dataset(title, std::move(columns), std::move(rows), std::move(note));
    return preview(ds);
}

}  // namespace zandrel::tools
