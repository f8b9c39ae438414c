#pragma once
// A program folder of its own for each backup test: config.ini, the data
// folder, a machine whose name, drives and folders the test chooses, and the
// backup state of a fresh start; all put back afterwards.
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "maintenance/backup.hpp"
#include "platform/machine.hpp"
#include "support/restore.hpp"
#include "support/tempdir.hpp"
#include "util/zip.hpp"

namespace zandrel::testing {

struct BackupEnv {
    ClockRestore clock_back;
    TempDir dir;
    std::unique_ptr<config::Config> cfg;
    platform::MachineOverride machine_before = platform::current_machine_override();

    explicit BackupEnv(const std::string& ini = "[daily_report]\nsmtp_password = dpapi:QUJD\n") {
        config::set_base_dir(dir.path());
        dir.write("config.ini", ini);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        platform::MachineOverride m;
        m.network_name = [] { return std::string("OFFICE-PC"); };
        m.drive_root = [](char) { return std::optional<std::filesystem::path>(); };
        m.drive_of = [](const std::filesystem::path&) { return std::string("C:"); };
        m.user_temp_folder = [this] { return dir.path() / "tmp"; };
        m.install_folder = [this] { return dir.path(); };
        platform::override_machine(m);
        backup::reset_state();
    }
    ~BackupEnv() {
        backup::reset_state();
        platform::override_machine(machine_before);
        config::set_base_dir({});
    }

    std::filesystem::path data() const { return config::data_dir(); }
    std::filesystem::path write_data(const std::string& rel, const std::string& bytes) const {
        auto p = data() / rel;
        std::filesystem::create_directories(p.parent_path());
        return dir.write(std::filesystem::relative(p, dir.path()).string(), bytes);
    }
    // Backups go to `folder` (made when missing), chosen afresh.
    std::string use_folder(const std::string& name) {
        std::string f = (dir.path() / name).string();
        cfg->backup_folder = f;
        backup::forget_folder_choice();
        return f;
    }
};

// The tables the program's unit makes in its database file `name`
// ("quotations.sqlite", ...), as SQL; "" for any other name. A restored
// database must hold them.
inline std::string unit_tables(const std::string& name) {
    if (name == "quotations.sqlite")
        return "CREATE TABLE IF NOT EXISTS quotes(id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT, number TEXT, "
               "date TEXT, valid_till TEXT, party TEXT, mobile TEXT, total REAL, data TEXT, created TEXT, by TEXT)";
    if (name == "confirmations.sqlite")
        return "CREATE TABLE IF NOT EXISTS conf (token TEXT PRIMARY KEY, company TEXT, party TEXT, period_from TEXT, "
               "period_to TEXT, closing REAL, url TEXT, email TEXT, mobile TEXT, created TEXT, by TEXT, sent_email TEXT, "
               "sent_wa TEXT, opened TEXT, answer TEXT, answered_at TEXT, their_balance REAL, name TEXT, note TEXT, "
               "cancelled INTEGER DEFAULT 0)";
    if (name == "mobile_entries.db")
        return "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY, device_id TEXT, by_name TEXT, role TEXT, "
               "created TEXT, company TEXT, entry TEXT, status TEXT, message TEXT, vno TEXT, updated TEXT, "
               "approved_by TEXT, pushed INTEGER DEFAULT 0, rev INTEGER DEFAULT 0)";
    if (name == "cctv.sqlite")
        return "CREATE TABLE IF NOT EXISTS snap (company TEXT, guid TEXT, alter_id INTEGER, data TEXT, first_seen TEXT, "
               "PRIMARY KEY (company, guid));"
               "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT, company TEXT, at TEXT, kind TEXT, "
               "risk TEXT, guid TEXT, vdate TEXT, vtype TEXT, vno TEXT, party TEXT, amount REAL, title TEXT, details TEXT, "
               "seen INTEGER DEFAULT 0, seen_by TEXT, seen_note TEXT, seen_at TEXT);"
               "CREATE TABLE IF NOT EXISTS meta (company TEXT, key TEXT, value TEXT, PRIMARY KEY (company, key));";
    return "";
}

// An inbox item `id` as the inbox keeps it: a delivery of one voucher,
// written on one line.
inline std::string inbox_item(const std::string& id, const std::string& status = "pending") {
    return "{\"id\": \"" + id + "\", \"received\": \"2024-03-01T10:00:00\", \"source\": \"API\", \"company\": \"Shop\", "
           "\"counts\": {\"ledgers\": 0, \"vouchers\": 1}, \"status\": \"" + status + "\", \"payload\": {\"company\": "
           "\"Shop\", \"vouchers\": [{\"voucher_type\": \"Receipt\", \"party\": \"A Traders\", \"amount\": 100}]}}";
}

// The member names of an archive, in their order.
inline std::vector<std::string> members_of(const std::filesystem::path& zip_path) {
    std::vector<std::string> out;
    util::zip::ZipReader z(zip_path);
    while (z.next()) out.push_back(z.name());
    return out;
}

// One member's bytes ("" and found false when absent).
inline std::string member_bytes(const std::filesystem::path& zip_path, const std::string& name, bool* found = nullptr) {
    util::zip::ZipReader z(zip_path);
    while (z.next()) {
        if (z.name() != name) continue;
        std::string out;
        z.read([&](std::string_view p) { out.append(p); });
        if (found) *found = true;
        return out;
    }
    if (found) *found = false;
    return {};
}

}  // namespace zandrel::testing
