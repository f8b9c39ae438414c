#pragma once
// The workbook's ZIP archive, read from memory member by member, with a cap
// on the bytes all members read unpack to (kMaxUnpacked). Inside the
// spreadsheet import.
//
// Errors: EntryError when the bytes are no archive or unpack to more than the
// cap; ReadError for a missing or damaged member.
//
// Threads: one object per thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

    // Feeds the member to `take` slice by slice; `take` returns false to stop.
    void stream(const std::string& name, const std::function<bool(const char*, std::size_t)>& take);

    // The bytes minizip reads from, and how far it has read.
    struct MemFile {
        std::string_view data;
        std::uint64_t pos = 0;
    };

private:
    static constexpr unsigned kSlice = 64 * 1024;
    MemFile file_;
    void* uf_ = nullptr;  // the unzFile
    std::uint64_t unpacked_ = 0;
};

}  // namespace zandrel::excel_import::detail
