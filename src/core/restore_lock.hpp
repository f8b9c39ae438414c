#pragma once
// The lock a restore holds while it may replace config.ini. A writer of the
// live config.ini holds it for its write, so a save made while a restore
// runs is refused instead of being overwritten by the restored file.
#include <memory>

#include "platform/file_lock.hpp"

namespace zandrel::config {

inline constexpr const char* kRestoreRunning = "A restore is running - save again when it has finished";
// Takes the lock (data/.restore.lock) without waiting: nullptr when another
// holder has it. Throws std::system_error when the lock file cannot be made.
std::unique_ptr<platform::FileLock> try_restore_lock();

}  // namespace zandrel::config
