#pragma once
// The staging database of a full read: a side file (the copy's path + ".full")
// that a full read fills batch by batch while readers keep seeing the previous
// complete copy, with a resume record in the copy's meta, and the swap that
// replaces the five live voucher tables with the staged ones in one
// transaction.
//
// Who may call: the sync engine's full read, on the thread that holds the
// Syncer's lock. No reader ever opens the staging file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "store/writers.hpp"
#include "util/log.hpp"

namespace zandrel::store {

// The copy's file path + ".full".
fs::path stage_path(const fs::path& db_file);

// The resume record kept under meta `full_resume`.
struct ResumeRecord {
    std::string start;
    std::string version;
    std::string done;
};
// {"start": ..., "version": ..., "done": ...}
std::string resume_text(const std::string& start, const std::string& done);
// The stored record; none when absent or not a valid record.
std::optional<ResumeRecord> read_resume(Db& con);

// Deletes an old stage and its journal, makes a fresh staging database with
// the five voucher tables exactly as the copy's catalogue defines them (no
// indexes; a rollback journal, synchronous writes off, so a killed program
// leaves the stage as its last commit left it) and returns its connection.
Db open_stage(Db& con, const fs::path& path);

// Removes a staging file and its journal; errors are ignored.
void remove_stage(const fs::path& path);

// The staging file attached to the main connection as "st" for the life of
// this object. ATTACH cannot run inside a transaction: the connection's open
// transaction is committed first. Detaching waits for the caller's commit or
// rollback (a connection closed in between detaches by itself).
class AttachedStage {
public:
    AttachedStage(Db& con, const fs::path& path);
    ~AttachedStage();
    AttachedStage(const AttachedStage&) = delete;
    AttachedStage& operator=(const AttachedStage&) = delete;
    // Detaches now (no transaction may be open).
    void detach();

private:
    Db* con_;
};

// The page cache (KiB) that the copy's writer gets for work that streams whole
// tables: copying them, building their indexes, sums over every line. Such
// work reads each page once and sorts in pieces of the cache's size, so a
// small cache does it several times faster than the writer's large one, in a
// fraction of the memory.
inline constexpr int kStreamingCacheKib = 8192;
// Gives `con`'s copy that cache for the rest of the connection's life.
void use_streaming_cache(Db& con);

// Replaces the five live voucher tables with those of the attached stage,
// inside the connection's transaction (begun when none is open; never
// commits). The live tables' indexes are dropped before the copy and made
// again after it, in the same transaction: sorting once costs far less than
// keeping each index up to date row by row, and a reader sees the old tables
// with their indexes until the commit. The connection keeps the streaming
// page cache (use_streaming_cache) from then on.
void move_stage_in(Db& con);

// Replaces the five live voucher tables with the staged ones in one
// transaction (commits the main connection first). A failure rolls back and
// passes on; the stage is always detached.
void swap_in(Db& con, const fs::path& path);

// The stage of one full read: its connection, its start, the voucher types
// and the guids already staged.
struct Stage {
    Db db;
    fs::path path;
    std::string start;
    VtMap vt;
    GuidSet seen;
    // The day after which the read goes on (the record's `done`), or none for
    // a fresh stage.
    std::optional<std::string> resumed_after;

    // Stores one batch (first and last date a, b) in the stage, commits the
    // stage, then moves the resume record on the main connection (which the
    // caller commits right after).
    void write(Db& con, const std::string& a, const std::string& b, const std::vector<tally::VoucherRecord>& vs);
    // Closes the staging connection.
    void close();
};

// Opens the stage of a full read of the copy `con` (file `db_file`) from
// `start`: resumes the existing stage when the resume record has this start
// and the current data version and the file exists (lines of a voucher the
// stage does not hold are dropped); a stage that fails the whole integrity
// check is logged, deleted and begun afresh; otherwise a fresh stage.
// `name` (the company) only words the log lines.
Stage begin_stage(Db& con, const fs::path& db_file, const std::string& start, const std::string& name = {},
                  const LogFn& log = {});

}  // namespace zandrel::store
