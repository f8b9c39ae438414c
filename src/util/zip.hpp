#pragma once
// ZIP archives through minizip: a writer that builds an archive in memory
// (the spreadsheet export) or streams it into a file member by member (the
// backups), and a reader that streams members out of a file (a backup) or out
// of bytes in memory (a workbook being imported). Every member written is
// deflated.
//
// Errors: a file that cannot be made, written or read is a std::system_error
// with the system's message; an archive that minizip cannot read (not a ZIP
// file, a damaged member, a failed CRC) is a ZipError.
//
// Threads: one object per thread; nothing is shared between objects.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zandrel::util::zip {

struct ZipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ZipWriter {
public:
    // An archive in memory, its bytes given by finish().
    ZipWriter();
    // An archive written into a new file at `file` (one there is emptied).
    explicit ZipWriter(const std::filesystem::path& file);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add(const std::string& name, std::string_view bytes) { add_repeated(name, bytes, {}, 0, {}); }
    // A part that repeats one slice many times, so a large part never has to
    // exist whole in memory.
    void add_repeated(const std::string& name, std::string_view head, std::string_view slice, std::uint64_t times,
                      std::string_view tail);

    // A member written in pieces: begin, any number of writes, end. `size` is
    // the expected length (it decides the 64-bit form); `when` the member's
    // time (nullptr: a fixed 1 Jan 2025, so equal parts give equal bytes).
    void begin(const std::string& name, std::uint64_t size, const std::tm* when = nullptr);
    // How hard the members begun from now on are packed: 1 fastest ... 9
    // smallest (zlib's levels); zlib's default (6) until set.
    void set_level(int level);
    void write(std::string_view bytes);
    void end();

    // Completes the directory: the archive's bytes in memory, or "" after
    // closing the file. Nothing may be added afterwards.
    std::string finish();

private:
    struct Impl;
    Impl* impl_;
};

class ZipReader {
public:
    // Opens the archive at `file`: system_error when the file cannot be
    // opened, ZipError when it is no ZIP archive.
    explicit ZipReader(const std::filesystem::path& file);
    // Opens the archive held in `bytes`, which must outlive the reader (they
    // are read where they are, never copied): ZipError when they are no ZIP
    // archive.
    static ZipReader in_memory(std::string_view bytes);
    ~ZipReader();
    ZipReader(ZipReader&& other) noexcept;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;
    ZipReader& operator=(ZipReader&&) = delete;

    // Moves to the first member on the first call, to the next one after;
    // false after the last.
    bool next();
    // The current member's name as stored; `has_nul` tells whether the stored
    // name held a zero character (the name is cut there).
    const std::string& name() const;
    bool name_has_nul() const;
    // The current member's bytes, handed over in pieces of at most 64 KiB.
    // ZipError for damaged data or a failed check of its content.
    void read(const std::function<void(std::string_view)>& piece);

    // Makes the member stored under exactly `name` (case and all) the
    // current one; false when there is none.
    bool find(const std::string& name);
    // The unpacked size the archive's directory claims for the current
    // member, its zip64 form read where it has one (0 when it cannot be
    // read): a claim, never checked against the data.
    std::uint64_t declared_size();
    // The packed size the directory claims for the current member (0 when it
    // cannot be read): also a claim.
    std::uint64_t declared_packed_size();
    // Whether the directory marks the current member as a symbolic link (a
    // Unix mode in its external attributes): its content is the link's text.
    bool is_link();

    // How reading a member ended, for a caller that words its own errors.
    struct ReadEnd {
        bool opened = true;    // false: the member could not be opened, nothing was read
        bool stopped = false;  // `piece` asked to stop before the end (no check of the content then)
        int read_error = 0;    // minizip's (negative) code when the data could not be unpacked
        int close_status = 0;  // minizip's code on closing the member, 0 when all was well
        // The member's content did not match its CRC-32 (read to the end).
        bool crc_failed() const;
    };
    // The current member's bytes in pieces of at most 64 KiB until its end,
    // until `piece` returns false, or until the data proves damaged. An
    // exception from `piece` leaves the member closed and passes on.
    ReadEnd read_until(const std::function<bool(std::string_view)>& piece);

private:
    struct Impl;
    // Opens the archive in `impl`'s storage and owns `impl`, which is deleted
    // when that is no ZIP archive.
    explicit ZipReader(Impl* impl);
    Impl* impl_;
};

}  // namespace zandrel::util::zip
