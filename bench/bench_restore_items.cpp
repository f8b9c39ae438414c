// The restore of a data folder of many small files (the posting inbox's
// items) beside unzip of the same archive, in one run, for 2,000 and 16,000
// items: the restore's time must grow in line with its members (within 3
// times unzip at 16,000 items; the restore's safety backup included). Every
// live item differs from its archived copy (its status changed after the
// backup), so each one is read, checked as the inbox checks a delivery and
// put in. The user is answered once every item is in; the restore then
// removes what the replaced items held (a while on a drive that trims freed
// blocks at once), so both times are shown, and the ratio is the answer's.
//
// Usage: bench_restore_items [--items N ...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "maintenance/backup.hpp"

namespace fs = std::filesystem;
using namespace zandrel;

namespace {

using Clock = std::chrono::steady_clock;
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Inbox item `i` as the inbox keeps it: a delivery of one voucher of a few
// hundred bytes.
void write_item(const fs::path& base, int i, const char* status) {
    const std::string id = "20240301100000-" + std::to_string(100000 + i);
    std::ofstream f(base / "data" / "json_inbox" / (id + ".json"));
    f << "{\"id\": \"" << id << "\", \"received\": \"2024-03-01T10:00:00\", \"source\": \"API\", \"company\": \"Shop\", "
      << "\"counts\": {\"ledgers\": 0, \"vouchers\": 1}, \"status\": \"" << status << "\", \"payload\": {\"company\": \"Shop\", "
      << "\"vouchers\": [{\"voucher_type\": \"Receipt\", \"party\": \"Party " << i % 97 << "\", \"amount\": " << (i * 37) % 10000
      << ", \"narration\": \"" << std::string(200, static_cast<char>('a' + i % 26)) << "\"}]}}";
}

// A program folder whose data folder holds `items` inbox items of a few
// hundred bytes each, and one archive of it.
fs::path build(const fs::path& base, int items) {
    fs::remove_all(base);
    fs::create_directories(base / "data" / "json_inbox");
    std::ofstream(base / "config.ini") << "[backup]\nfolder = " << (base / "bk").string() << "\n";
    for (int i = 0; i < items; ++i) write_item(base, i, "pending");
    std::ofstream(base / "data" / "party_mobiles.json") << "{}";
    return base;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--items") sizes.push_back(std::atoi(argv[i + 1]));
    if (sizes.empty()) sizes = {2000, 16000};
    if (std::system("command -v unzip >/dev/null") != 0) {
        std::printf("unzip is needed for the reference figures\n");
        return 1;
    }
    std::printf("%-10s %10s %10s %10s %8s %8s\n", "items", "answered s", "restore s", "unzip s", "ratio", "/ limit");
    for (int items : sizes) {
        fs::path base = build(fs::temp_directory_path() / ("bench_restore_items_" + std::to_string(getpid())), items);
        config::set_base_dir(base);
        config::Config cfg(base / "config.ini", [](const std::string&) {});
        backup::forget_folder_choice();
        backup::BackupResult made = backup::backup_now(cfg);
        if (!made.ok) {
            std::printf("the backup failed\n");
            return 1;
        }
        const std::string archive = made.saved_to.front();
        for (int i = 0; i < items; ++i) write_item(base, i, "rejected");
        auto t0 = Clock::now();
        double answered = 0;
        backup::RestoreResult restored =
            backup::restore(cfg, archive, [&](const backup::RestoreResult&) { answered = secs_since(t0); });
        double whole = secs_since(t0);
        int files = restored.files;
        if (!restored.notes.empty()) std::printf("the restore said: %s\n", restored.notes.front().c_str());
        fs::path out = base / "unzipped";
        t0 = Clock::now();
        if (std::system(("unzip -q -o " + shell_quoted(archive) + " -d " + shell_quoted(out)).c_str()) != 0) std::printf("unzip failed\n");
        double ref = secs_since(t0);
        std::printf("%-10d %10.3f %10.3f %10.3f %8.2f %8.2f  (%d files restored; limit 3x unzip)\n", items, answered, whole,
                    ref, answered / ref, answered / ref / 3, files);
        config::set_base_dir({});
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    return 0;
}
