#pragma once
// One serving program per program folder. Two of them would each keep their
// own view of what is being sent to Tally, and a voucher confirmed in both at
// once would go twice; so the serving start holds a lock in the data folder
// for the whole life of the process and a second start on the same folder
// stops before anything runs.
#include <memory>
#include <string>

#include "platform/file_lock.hpp"

namespace zandrel::config {

// Takes the lock (data/.serve.lock, the data folder made when missing)
// without waiting: nullptr when another serving program holds it. Throws
// std::system_error when the lock file cannot be made.
std::unique_ptr<platform::FileLock> try_serve_lock();

// Where the holder of the lock answers, kept beside the lock
// (data/.serve.address) once it listens: "" until then and when unreadable.
std::string serving_address();
// Called by the holder: `address` once it listens, "" right after it took the
// lock (an address an earlier holder left is not this one's). A file that
// cannot be written only leaves the address unknown.
void keep_serving_address(const std::string& address);

// What a second serving start on the folder says, the address when known.
std::string already_serving_text(const std::string& address);

}  // namespace zandrel::config
