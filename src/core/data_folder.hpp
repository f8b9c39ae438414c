#pragma once
// A module's data folder: the program's own (config::data_dir()) unless a
// test has set another. The modules that keep files (the company copies, the
// Tally client's captures, the posting stores, the bill photos, the change
// watch, the phone entries, the assistant's usage) each hold one, so that a
// test points one module at a temporary folder without touching the others.
//
// Threads: any thread; get and set take the folder's own lock.
#include <filesystem>
#include <mutex>

namespace zandrel::core {

class DataFolder {
public:
    // The folder set, or the program's own when none is.
    std::filesystem::path get() const;
    // Another folder; an empty path puts the program's own back (it never
    // means the working folder).
    void set(const std::filesystem::path& dir);

private:
    mutable std::mutex mu_;
    std::filesystem::path dir_;  // empty: the program's own
};

}  // namespace zandrel::core
