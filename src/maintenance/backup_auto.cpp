// Backups without the user asking: the "auto-backup" loop and the delayed
// "backup" thread behind the record-changing web actions.
#include <chrono>
#include <thread>

#include "maintenance/backup_detail.hpp"
#include "platform/thread_name.hpp"
#include "util/text.hpp"

namespace zandrel::backup {

void auto_check(const config::Config& cfg, const LogFn& log) {
    try {
        if (!has_records()) return;
        if (newest(list_files()) <= state().last_mtime) return;
        BackupResult r = backup_now(cfg);
        if (r.ok) log("[backup] saved: " + util::join(r.saved_to, ", "));
        else log("[backup] FAILED: " + r.error.value_or(""));
    } catch (const std::exception& e) {
        try {
            log(std::string("[backup] ") + e.what());
        } catch (...) {
            // The log itself failed: nothing is left to tell, the loop goes on.
        }
    }
}

void soon(const config::Config& cfg, double delay) {
    std::thread([&cfg, delay] {
        platform::name_this_thread("backup");
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        try {
            backup_now(cfg);
        } catch (const std::exception& e) {
            detail::set_last_error(std::string(e.what()));
        }
    }).detach();
}

void start_auto(const config::Config& cfg, std::shared_ptr<util::StopEvent> stop, LogFn log) {
    if (!log) log = console_log;
    std::thread([&cfg, stop = std::move(stop), log = std::move(log)] {
        platform::name_this_thread("auto-backup");
        if (stop->wait(20)) return;
        while (!stop->is_set()) {
            auto_check(cfg, log);
            if (stop->wait(600)) return;
        }
    }).detach();
}

}  // namespace zandrel::backup
