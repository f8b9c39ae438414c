#pragma once
// The workbook's ZIP archive, read from memory member by member through the
// shared ZIP reader, with a cap on the bytes all members read unpack to
// (kMaxUnpacked). Inside the spreadsheet import.
//
// Errors: EntryError when the bytes are no archive or unpack to more than the
// cap; ReadError for a missing or damaged member.
//
// Threads: one object per thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/zip.hpp"

namespace zandrel::excel_import::detail {

class Archive {
public:
    explicit Archive(std::string_view data);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool has(const std::string& name);

    // The unpacked size the archive claims for a member (0 when unknown), at
    // most the cap: a hint for reserving room, never trusted for more.
    std::uint64_t declared_size(const std::string& name);

    // Feeds the member to `take` slice by slice (64 KiB at most); `take`
    // returns false to stop.
    void stream(const std::string& name, const std::function<bool(const char*, std::size_t)>& take);

private:
    util::zip::ZipReader zip_;
    std::uint64_t unpacked_ = 0;
};

}  // namespace zandrel::excel_import::detail
