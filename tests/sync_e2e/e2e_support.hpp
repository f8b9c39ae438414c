#pragma once
// Shared pieces of the end-to-end sync tests: a syncer over a Tally simulator
// with its own data folder, the row-by-row comparison of a company copy with
// the simulator's books, the classification of the requests the simulator saw,
// and a child `runner` started in a folder of its own.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/books.hpp"
#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "sync/syncer.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::e2e {

// The differences between a company copy and a company of the books, one
// readable line each (at most `limit`); empty when the copy holds exactly the
// books' vouchers with their header fields, their ledger lines (name and
// amount to the paisa), their inventory lines' items and their bill and cost
// lines' ledgers and names, and no row of any voucher table belongs to a
// voucher the books do not have.
std::vector<std::string> copy_differences(store::Db& db, const fakes::Company& c, std::size_t limit = 20);

// Opens the company's copy read-only and compares it.
std::vector<std::string> copy_differences(const std::string& company, const fakes::Company& c);

// The ledgers whose stored opening or closing is not Tally's, one readable
// line each: the closing after every posted voucher, the opening as on
// `open_as_on` (the day before the data kept starts; empty: the books' own
// openings, which a copy of the whole books holds).
std::vector<std::string> balance_differences(store::Db& db, const fakes::Company& c,
                                             const std::string& open_as_on = "");

// Guids stored more than once in any voucher table's header (the primary key
// forbids it in `vouchers`; kept as a plain statement of the property).
std::int64_t doubled_vouchers(store::Db& db);

// What a request body the Tally client sent asks for.
bool is_collection_voucher_read(const std::string& body);  // Export Collection of vouchers with their lines
bool is_fast_voucher_read(const std::string& body);        // the generated voucher report
bool is_index_read(const std::string& body);               // the voucher index, either form
bool is_voucher_read(const std::string& body);             // either of the two voucher reads

// The count of requests of one kind.
std::size_t count_requests(const std::vector<std::string>& bodies, bool (*kind)(const std::string&));

// A meta value of a copy file, read with a plain read-only connection (the
// writer may be another process); none when the file or the key is missing.
std::optional<std::string> file_meta(const std::filesystem::path& db_file, const std::string& key);

// A syncer over a simulator serving demo books, with a data folder of its own
// and the log lines kept.
struct SyncEnv {
    explicit SyncEnv(const fakes::DemoOptions& demo, double client_timeout = 30, fakes::Behaviour behaviour = {});
    ~SyncEnv();
    SyncEnv(const SyncEnv&) = delete;
    SyncEnv& operator=(const SyncEnv&) = delete;

    testing::TempDir dir;
    fakes::TallySimulator sim;
    std::string name;  // the first company
    std::shared_ptr<tally::TallyClient> client;
    sync::SyncSettings settings;
    std::unique_ptr<sync::Syncer> syncer;

    // The books as the simulator holds them now.
    fakes::Company company() const;
    std::vector<std::string> differences() { return copy_differences(name, company()); }
    std::vector<std::string> lines() const;
    void clear_lines();
    // True when a kept log line contains `part`.
    bool logged(const std::string& part) const;
    std::optional<std::string> meta(const std::string& key);

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// The `runner` program of this build, from KIVO_BIN_DIR; empty when unknown.
std::filesystem::path runner_binary();

// A run of `runner` in a folder of its own: the folder holds "web/", a
// config.ini pointing at the simulator, and a link to the real program, which
// is started through that link (so the folder is its base and folder/data its
// data folder), with HOME inside the folder. No shell is involved. Two
// children may share a folder (two programs started in one folder), each
// with its own `label` before the names of its output files.
class RunnerChild {
public:
    RunnerChild(const std::filesystem::path& folder, std::uint16_t tally_port, std::string label = "");
    // A child still running (a test that failed half-way) is killed and reaped.
    ~RunnerChild();
    RunnerChild(const RunnerChild&) = delete;
    RunnerChild& operator=(const RunnerChild&) = delete;
    // Starts `runner <args...>` with standard output and error in files of the
    // folder; returns the child's process id.
    pid_t start(const std::vector<std::string>& args);
    // Waits for the child; the raw wait status.
    int wait();
    std::string out() const;  // what the last run printed on standard output
    std::string err() const;
    std::filesystem::path data_dir() const { return folder_ / "data"; }

private:
    std::filesystem::path folder_;
    std::string label_;
    pid_t pid_ = -1;
    int runs_ = 0;
};

// A run's lines as one text, each ending in a new line, for a failure's message.
inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

}  // namespace zandrel::e2e
