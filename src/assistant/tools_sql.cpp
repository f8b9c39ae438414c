// The read-only SQL tool: the model's own query over the company's copy.
//
// The query is text written by the AI, so it runs behind three fences: the
// connection is opened read-only and set query_only, an authorizer lets
// through nothing but reading (no ATTACH, no PRAGMA, no write of any kind),
// and only one statement is prepared, which must itself be read-only.
#include <sqlite3.h>

#include "assistant/toolbox.hpp"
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
    std::size_t total = 0;
    while (true) {
        rc = sqlite3_step(f.st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) throw ToolError(std::string("SQL error: ") + sqlite3_errmsg(db));
        ++total;
        if (rows.size() >= kSqlRowCap) continue;  // counted, not kept
        Row row;
        row.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row.push_back(cell(f.st, i));
        rows.push_back(std::move(row));
    }
    std::string note;
    if (total > rows.size())
        note = "Only the first " + std::to_string(rows.size()) + " of " + std::to_string(total) +
               " rows are kept; the rest were cut. Narrow the query (WHERE, GROUP BY or LIMIT) to see them all.";
    DatasetRecord& ds = dataset(title, std::move(columns), std::move(rows), std::move(note));
    return preview(ds);
}

}  // namespace zandrel::tools
