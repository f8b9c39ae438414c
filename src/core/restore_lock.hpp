#pragma once
// The lock a restore holds while it may replace config.ini. A writer of the
// live config.ini holds it for its write, so a save made while a restore
// runs is refused instead of being overwritten by the restored file.
#include <chrono>
#include <memory>

#include "platform/file_lock.hpp"

namespace zandrel::config {

inline constexpr const char* kRestoreRunning = "A restore is running - save again when it has finished";
// How long a save waits for the restore lock before it takes it for a
// restore's: the saves of another process hold it only while they write.
inline constexpr std::chrono::milliseconds kSaveWaitsForLock{2000};
// Takes the lock (data/.restore.lock) without waiting: nullptr when another
// holder has it. Throws std::system_error when the lock file cannot be made.
std::unique_ptr<platform::FileLock> try_restore_lock();

// A save's hold of the restore lock, for the time it writes a file a
// restore replaces. The saves of this process share one hold of
// data/.restore.lock, so they never refuse one another; a restore, here or
// in another process, and the saves of other processes exclude them. Waits
// up to `wait` for the lock: nullptr when it is still held then (a restore
// runs). Throws std::system_error when the lock file cannot be made.
std::shared_ptr<void> share_restore_lock(std::chrono::milliseconds wait);

// While it lives, this thread runs a restore (or a start settling a cut
// one), which holds the lock itself: its own writes of the files it
// replaces are part of it and hold nothing more.
class RestoreRun {
public:
    RestoreRun();
    ~RestoreRun();
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;
};
// Whether this thread runs a restore; whether any thread of this process does.
bool restoring_on_this_thread();
bool restoring_in_this_process();

}  // namespace zandrel::config
