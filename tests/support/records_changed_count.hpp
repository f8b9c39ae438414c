#pragma once
// Counts the "records changed" calls made while it lives (the application's
// hook behind the backup a few seconds later), then takes the hook away.
#include <atomic>

#include "util/records_changed.hpp"

namespace zandrel::testing {

struct RecordsChangedCount {
    std::atomic<int> calls{0};
    RecordsChangedCount() { util::set_records_changed_hook([this] { ++calls; }); }
    ~RecordsChangedCount() { util::set_records_changed_hook(nullptr); }
    RecordsChangedCount(const RecordsChangedCount&) = delete;
    RecordsChangedCount& operator=(const RecordsChangedCount&) = delete;
};

}  // namespace zandrel::testing
