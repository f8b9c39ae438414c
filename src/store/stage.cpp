#include "store/stage.hpp"

#include <set>

#include "util/files.hpp"
#include "util/json.hpp"

namespace zandrel::store {

fs::path stage_path(const fs::path& db_file) {
    fs::path stage = db_file;
    stage += ".full";
    return stage;
}

std::string resume_text(const std::string& start, const std::string& done) {
    Json j = Json::object();
    j["start"] = start;
    j["version"] = std::string(kDataVersion);
    j["done"] = done;
    return util::dump(j, util::kCompactAscii);
}

std::optional<ResumeRecord> read_resume(Db& con) {
    auto text = get_meta(con, "full_resume");
    if (!text || text->empty()) return std::nullopt;
    Json j = util::parse_or_discarded(*text);
    if (!j.is_object()) return std::nullopt;
    ResumeRecord r;
    auto str = [&](const char* k, std::string& out) {
        auto it = j.find(k);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!str("start", r.start) || !str("version", r.version) || !str("done", r.done)) return std::nullopt;
    return r;
}

void remove_stage(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    fs::path journal = path;
    journal += "-journal";
    fs::remove(journal, ec);
}

Db open_stage(Db& con, const fs::path& path) {
    remove_stage(path);
    Db st(path, util::sql::OpenOptions{.read_only = false,
                                       .create = true,
                                       .wal = false,
                                       .busy_timeout_ms = 30000,
                                       .page_size = util::sql::kBulkPageSize});
    // A rollback journal, without waiting on the disk: a program killed in
    // the middle of a batch leaves the stage as its last commit left it (the
    // next open rolls the rest back), never half a batch. Pages a batch
    // appends need no journal, so it costs little.
    st.exec("PRAGMA journal_mode=TRUNCATE");
    st.exec("PRAGMA synchronous=OFF");
    const auto& tables = kVoucherTables;
    std::string sql = "SELECT sql FROM sqlite_master WHERE type='table' AND name IN (";
    for (size_t i = 0; i < tables.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto q = con.prepare(sql);
    for (size_t i = 0; i < tables.size(); ++i) q.bind(static_cast<int>(i + 1), tables[i]);
    std::vector<std::string> creates;
    while (q.step()) creates.push_back(q.col_text(0));
    for (const auto& c : creates) st.exec(c);
    commit(st);
    return st;
}

AttachedStage::AttachedStage(Db& con, const fs::path& path) : con_(&con) {
    commit(con);
    auto at = con.prepare("ATTACH DATABASE ? AS st");
    at.bind(1, util::path_text(path));
    at.run();
}

AttachedStage::~AttachedStage() {
    if (!con_) return;
    try {
        rollback(*con_);
        detach();
    } catch (...) {
        // A destructor must not throw: closing the connection rolls back and
        // detaches the stage anyway.
    }
}

void AttachedStage::detach() {
    if (!con_) return;
    Db* c = con_;
    con_ = nullptr;
    c->exec("DETACH DATABASE st");
}

void use_streaming_cache(Db& con) { con.exec("PRAGMA main.cache_size=-" + std::to_string(kStreamingCacheKib)); }

void move_stage_in(Db& con) {
    begin(con);
    // What follows a move-in in a full read streams too (the commit, and the
    // closings over every line when the stage's own sums are not at hand), so
    // the small cache stays.
    use_streaming_cache(con);
    const auto& tables = kVoucherTables;
    // The live indexes (not the primary key's own) with their definitions.
    std::vector<std::pair<std::string, std::string>> indexes;
    {
        std::string sql = "SELECT name, sql FROM main.sqlite_master WHERE type='index' AND sql IS NOT NULL AND tbl_name IN (";
        for (size_t i = 0; i < tables.size(); ++i) sql += i ? ",?" : "?";
        sql += ") ORDER BY name";
        auto q = con.prepare(sql);
        for (size_t i = 0; i < tables.size(); ++i) q.bind(static_cast<int>(i + 1), tables[i]);
        while (q.step()) indexes.emplace_back(q.col_text(0), q.col_text(1));
    }
    // Fixed table names and the copy's own catalogue only: nothing from
    // outside reaches this SQL.
    for (const auto& [name, sql] : indexes) con.exec("DROP INDEX main.\"" + name + "\"");
    for (const auto& table : tables) {
        std::vector<std::string> staged, live;
        {
            auto st = con.prepare("PRAGMA st.table_info(" + table + ")");
            while (st.step()) staged.push_back(st.col_text(1));
        }
        {
            auto st = con.prepare("PRAGMA main.table_info(" + table + ")");
            while (st.step()) live.push_back(st.col_text(1));
        }
        con.exec("DELETE FROM main." + table);
        if (staged == live) {
            // Tables of one definition, the live one empty and without
            // secondary indexes: SQLite copies the records as they are.
            con.exec("INSERT INTO main." + table + " SELECT * FROM st." + table);
            continue;
        }
        std::set<std::string> have(staged.begin(), staged.end());
        std::string cols;
        for (const auto& c : live) {
            if (!have.count(c)) continue;
            if (!cols.empty()) cols += ",";
            cols += c;
        }
        con.exec("INSERT INTO main." + table + "(" + cols + ") SELECT " + cols + " FROM st." + table);
    }
    for (const auto& [name, sql] : indexes) con.exec(sql);
}

void swap_in(Db& con, const fs::path& path) {
    AttachedStage at(con, path);
    try {
        move_stage_in(con);
        commit(con);
    } catch (...) {
        try {
            rollback(con);
        } catch (...) {
            // The failure that got us here is thrown on; a failed rollback
            // must not replace it, and SQLite ends the transaction anyway.
        }
        throw;
    }
    at.detach();
}

void Stage::write(Db& con, const std::string& a, const std::string& b, const std::vector<tally::VoucherRecord>& vs) {
    (void)a;
    check_types_known(vt, vs);
    store_vouchers(db, vs, &vt, &seen);
    commit(db);
    set_meta(con, "full_resume", resume_text(start, b));
}

void Stage::close() { db = Db(); }

Stage begin_stage(Db& con, const fs::path& db_file, const std::string& start, const std::string& name,
                  const LogFn& log) {
    Stage s;
    s.path = stage_path(db_file);
    s.start = start;
    s.vt = read_vt(con);
    auto rec = read_resume(con);
    std::error_code ec;
    if (rec && rec->start == start && rec->version == kDataVersion && fs::exists(s.path, ec)) {
        try {
            Db st(s.path, util::sql::OpenOptions{.read_only = false, .create = false, .wal = false,
                                                 .busy_timeout_ms = 30000});
            st.exec("PRAGMA journal_mode=TRUNCATE");
            st.exec("PRAGMA synchronous=OFF");
            // The whole check: a quick one does not see rows that the key
            // index does not list, which would come into the copy twice.
            auto check = st.scalar("PRAGMA integrity_check");
            if (!check || util::sql::to_text(*check) != "ok")
                throw util::sql::SqlError(SQLITE_CORRUPT, check ? util::sql::to_text(*check) : "no answer");
            for (const auto& table : kVoucherTables)
                if (!st.table_exists(table)) throw util::sql::SqlError(SQLITE_CORRUPT, "no table " + table);
            // Lines of a voucher the stage does not hold would stay beside
            // the voucher's own when it is read again.
            delete_lines_without_voucher(st);
            commit(st);
            GuidSet seen;
            {
                std::vector<std::uint64_t> held;
                auto q = st.prepare("SELECT guid FROM vouchers");
                while (q.step()) held.push_back(GuidSet::hash(q.col_view(0)));
                seen.add(std::move(held));
            }
            s.db = std::move(st);
            s.seen = std::move(seen);
            s.resumed_after = rec->done;
            return s;
        } catch (const std::exception& e) {
            if (log)
                log("[sync] " + name + ": the staging file of the last full read is damaged (" + e.what() +
                    ") - it is deleted and all data is read afresh");
        }
    }
    s.db = open_stage(con, s.path);
    return s;
}

}  // namespace zandrel::store
