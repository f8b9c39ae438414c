#include "util/zip.hpp"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "util/files.hpp"

namespace zandrel::util::zip {

// Named, not anonymous: the reader and writer, which the header declares,
// hold a Store, and a type of no linkage inside them draws a warning once
// the file is compiled within another (the sanitizers' unity build).
namespace storage {

// ---- the archive's storage: memory or a file ---------------------------------------

struct Store {
    bool in_memory = true;
    std::string data;  // in memory: what a writer builds
    // In memory: the caller's bytes a reader reads where they are, instead of `data`.
    std::optional<std::string_view> borrowed;
    std::uint64_t pos = 0;
    std::filebuf file;  // on disk
    std::filesystem::path path;
    int error = 0;  // errno of the first failed file operation
};

voidpf ZCALLBACK store_open(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK store_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<Store*>(stream);
    if (!s->in_memory) {
        errno = 0;
        std::streamsize n = s->file.sgetn(static_cast<char*>(buf), static_cast<std::streamsize>(size));
        if (n < 0) n = 0;
        if (static_cast<uLong>(n) < size && errno && !s->error) s->error = errno;
        return static_cast<uLong>(n);
    }
    std::string_view bytes = s->borrowed ? *s->borrowed : std::string_view(s->data);
    std::uint64_t left = s->pos < bytes.size() ? bytes.size() - s->pos : 0;
    uLong n = static_cast<uLong>(std::min<std::uint64_t>(left, size));
    if (n) std::memcpy(buf, bytes.data() + s->pos, n);
    s->pos += n;
    return n;
}

uLong ZCALLBACK store_write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<Store*>(stream);
    if (!s->in_memory) {
        errno = 0;
        std::streamsize n = s->file.sputn(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
        if (n != static_cast<std::streamsize>(size)) {
            if (!s->error) s->error = errno ? errno : EIO;
            return n < 0 ? 0 : static_cast<uLong>(n);
        }
        return size;
    }
    if (s->data.size() < s->pos + size) s->data.resize(s->pos + size);
    std::memcpy(s->data.data() + s->pos, buf, size);
    s->pos += size;
    return size;
}

ZPOS64_T ZCALLBACK store_tell(voidpf, voidpf stream) {
    auto* s = static_cast<Store*>(stream);
    if (!s->in_memory) {
        auto p = s->file.pubseekoff(0, std::ios::cur, std::ios::in | std::ios::out);
        return p < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(p);
    }
    return s->pos;
}

long ZCALLBACK store_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Store*>(stream);
    if (!s->in_memory) {
        auto dir = origin == ZLIB_FILEFUNC_SEEK_CUR ? std::ios::cur : origin == ZLIB_FILEFUNC_SEEK_END ? std::ios::end : std::ios::beg;
        auto p = s->file.pubseekoff(static_cast<std::streamoff>(offset), dir, std::ios::in | std::ios::out);
        return p < 0 ? -1 : 0;
    }
    if (s->borrowed) {
        // Bytes that are only read have nothing past their end: an archive
        // that points there is damaged, and a failed seek lets minizip say so.
        std::uint64_t end = s->borrowed->size();
        std::uint64_t to = (origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : origin == ZLIB_FILEFUNC_SEEK_END ? end : 0) + offset;
        if (to > end) return -1;
        s->pos = to;
        return 0;
    }
    std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : origin == ZLIB_FILEFUNC_SEEK_END ? s->data.size() : 0;
    s->pos = base + offset;
    return 0;
}

int ZCALLBACK store_close(voidpf, voidpf stream) {
    auto* s = static_cast<Store*>(stream);
    if (!s->in_memory && s->file.is_open()) {
        errno = 0;
        if (!s->file.close() && !s->error) s->error = errno ? errno : EIO;
    }
    return s->error ? -1 : 0;
}

int ZCALLBACK store_error(voidpf, voidpf stream) { return static_cast<Store*>(stream)->error; }

zlib_filefunc64_def functions_for(Store& s) {
    zlib_filefunc64_def ff{};
    ff.zopen64_file = store_open;
    ff.zread_file = store_read;
    ff.zwrite_file = store_write;
    ff.ztell64_file = store_tell;
    ff.zseek64_file = store_seek;
    ff.zclose_file = store_close;
    ff.zerror_file = store_error;
    ff.opaque = &s;
    return ff;
}

void open_file(Store& s, const std::filesystem::path& path, std::ios::openmode mode) {
    s.in_memory = false;
    s.path = path;
    errno = 0;
    if (!s.file.open(path, mode | std::ios::binary)) {
        int e = errno ? errno : EIO;
        throw std::system_error(e, std::generic_category(), path_text(path));
    }
}

// Whether the store holds an archive of no members: only its end record
// (signature, no entries, an empty directory) and that record's comment.
// minizip takes such an archive for no ZIP file at all.
bool holds_empty_archive(Store& s) {
    constexpr std::size_t kEndRecord = 22, kLongestComment = 65535;
    std::string bytes;
    if (s.in_memory) {
        std::string_view all = s.borrowed ? *s.borrowed : std::string_view(s.data);
        if (all.size() > kEndRecord + kLongestComment) return false;
        bytes.assign(all);
    } else {
        // minizip closed the file when it gave up on it.
        if (!s.file.is_open() && !s.file.open(s.path, std::ios::in | std::ios::binary)) return false;
        bytes.resize(kEndRecord + kLongestComment + 1);
        if (s.file.pubseekpos(0, std::ios::in) != std::streampos(0)) return false;
        std::streamsize n = s.file.sgetn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    if (bytes.size() < kEndRecord || bytes.compare(0, 4, "PK\x05\x06") != 0) return false;
    for (std::size_t at = 4; at < 20; ++at)
        if (bytes[at] != 0) return false;
    return u16(20) == bytes.size() - kEndRecord;
}

// The size of the central directory that the archive's end record gives
// (the last end record in its tail); nullopt when there is none to read.
std::optional<std::uint64_t> directory_size(Store& s) {
    constexpr std::uint64_t kEndRecord = 22, kLongestComment = 65535;
    std::string tail;
    if (s.in_memory) {
        std::string_view all = s.borrowed ? *s.borrowed : std::string_view(s.data);
        tail.assign(all.substr(all.size() - std::min<std::uint64_t>(all.size(), kEndRecord + kLongestComment)));
    } else {
        if (!s.file.is_open() && !s.file.open(s.path, std::ios::in | std::ios::binary)) return std::nullopt;
        const auto end = s.file.pubseekoff(0, std::ios::end, std::ios::in);
        if (end < 0) return std::nullopt;
        const auto size = static_cast<std::uint64_t>(end);
        const std::uint64_t from = size - std::min<std::uint64_t>(size, kEndRecord + kLongestComment);
        if (s.file.pubseekpos(static_cast<std::streamoff>(from), std::ios::in) < 0) return std::nullopt;
        tail.resize(size - from);
        std::streamsize n = s.file.sgetn(tail.data(), static_cast<std::streamsize>(tail.size()));
        tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    for (std::size_t at = tail.rfind("PK\x05\x06"); at != std::string::npos; at = at ? tail.rfind("PK\x05\x06", at - 1) : std::string::npos) {
        if (at + kEndRecord > tail.size()) continue;
        std::uint64_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(tail[at + 12 + static_cast<std::size_t>(i)]);
        return v;
    }
    return std::nullopt;
}

// The end of an archive of more members than the end record's short count
// holds: minizip 1.1 writes the zip64 end records only for a directory past
// 4 GiB and otherwise leaves that count at 65,535, where every reader that
// trusts it stops. The zip64 end record and its locator go in before the end
// record (which says 0xFFFF, "look there"), as the format asks. Nothing is
// changed when the records are there already, or the tail is no end record
// of a writer's (no comment).
void add_zip64_end(Store& s, std::uint64_t members) {
    constexpr std::uint64_t kEndRecord = 22, kLocator = 20;
    std::string tail;
    std::uint64_t size = 0;
    if (s.in_memory) {
        size = s.data.size();
        tail = s.data.substr(s.data.size() - std::min<std::uint64_t>(size, kEndRecord + kLocator));
    } else {
        if (!s.file.is_open() && !s.file.open(s.path, std::ios::in | std::ios::out | std::ios::binary))
            throw std::system_error(errno ? errno : EIO, std::generic_category(), path_text(s.path));
        const auto end = s.file.pubseekoff(0, std::ios::end, std::ios::in);
        if (end < 0) throw std::system_error(EIO, std::generic_category(), path_text(s.path));
        size = static_cast<std::uint64_t>(end);
        const std::uint64_t from = size - std::min<std::uint64_t>(size, kEndRecord + kLocator);
        tail.resize(size - from);
        s.file.pubseekpos(static_cast<std::streamoff>(from), std::ios::in);
        tail.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, s.file.sgetn(tail.data(), static_cast<std::streamsize>(tail.size())))));
    }
    if (tail.size() < kEndRecord + kLocator) return;
    const std::string_view locator = std::string_view(tail).substr(0, kLocator);
    const std::string_view end = std::string_view(tail).substr(kLocator);
    if (locator.starts_with("PK\x06\x07") || !end.starts_with("PK\x05\x06")) return;
    auto read_le = [&](std::size_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(end[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const std::uint64_t directory_bytes = read_le(12, 4), directory_at = read_le(16, 4);
    std::string out;
    auto put_le = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const std::uint64_t record_at = size - kEndRecord;
    // The zip64 end record: its size after this field, made by and needing
    // version 4.5, disk 0 throughout.
    out += "PK\x06\x06";
    put_le(44, 8);
    put_le(45, 2);
    put_le(45, 2);
    put_le(0, 4);
    put_le(0, 4);
    put_le(members, 8);
    put_le(members, 8);
    put_le(directory_bytes, 8);
    put_le(directory_at, 8);
    // Its locator: on disk 0 of one disk.
    out += "PK\x06\x07";
    put_le(0, 4);
    put_le(record_at, 8);
    put_le(1, 4);
    out.append(end);
    if (s.in_memory) {
        s.data.replace(record_at, kEndRecord, out);
        return;
    }
    if (s.file.pubseekpos(static_cast<std::streamoff>(record_at), std::ios::out) < 0 ||
        s.file.sputn(out.data(), static_cast<std::streamsize>(out.size())) != static_cast<std::streamsize>(out.size()) ||
        !s.file.close())
        throw std::system_error(errno ? errno : EIO, std::generic_category(), path_text(s.path));
}

}  // namespace storage

using storage::Store;

// ---- writer -----------------------------------------------------------------------

struct ZipWriter::Impl {
    Store store;
    zipFile zf = nullptr;
    bool open_member = false;
    std::string member;
    std::uint64_t members = 0;  // begun so far
    int level = Z_DEFAULT_COMPRESSION;

    // The failure of the last call, as a file-system error: the file's own
    // when there was one.
    [[noreturn]] void fail(const std::string& what) {
        if (!store.in_memory && store.error)
            throw std::system_error(store.error, std::generic_category(), path_text(store.path));
        // Without a file error minizip's own step failed: still a failure to
        // write this archive, not a fault of the program.
        throw std::system_error(EIO, std::generic_category(), "zip: " + what);
    }
};

ZipWriter::ZipWriter() : impl_(new Impl) {
    zlib_filefunc64_def ff = functions_for(impl_->store);
    impl_->zf = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &ff);
    if (!impl_->zf) {
        delete impl_;
        throw std::runtime_error("zip: cannot start the archive");
    }
}

ZipWriter::ZipWriter(const std::filesystem::path& file) : impl_(new Impl) {
    try {
        open_file(impl_->store, file, std::ios::in | std::ios::out | std::ios::trunc);
    } catch (...) {
        delete impl_;
        throw;
    }
    zlib_filefunc64_def ff = functions_for(impl_->store);
    impl_->zf = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &ff);
    if (!impl_->zf) {
        delete impl_;
        throw std::runtime_error("zip: cannot start the archive");
    }
}

ZipWriter::~ZipWriter() {
    if (impl_->zf) zipClose(impl_->zf, nullptr);
    delete impl_;
}

void ZipWriter::begin(const std::string& name, std::uint64_t size, const std::tm* when) {
    if (!impl_->zf || impl_->open_member) throw std::logic_error("zip: begin out of order");
    zip_fileinfo zi{};
    if (when) {
        zi.tmz_date.tm_year = static_cast<uInt>(when->tm_year + 1900);
        zi.tmz_date.tm_mon = static_cast<uInt>(when->tm_mon);
        zi.tmz_date.tm_mday = static_cast<uInt>(when->tm_mday);
        zi.tmz_date.tm_hour = static_cast<uInt>(when->tm_hour);
        zi.tmz_date.tm_min = static_cast<uInt>(when->tm_min);
        zi.tmz_date.tm_sec = static_cast<uInt>(when->tm_sec);
    } else {
        zi.tmz_date.tm_year = 2025;
        zi.tmz_date.tm_mday = 1;
    }
    // A name beyond ASCII is UTF-8, which general purpose flag bit 11 says
    // (ASCII names leave it clear, so the spreadsheet export keeps its bytes).
    bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (zipOpenNewFileInZip4_64(impl_->zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                impl_->level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                0, ascii ? 0 : (1 << 11), size >= 0xffffffffu ? 1 : 0) != ZIP_OK)
        impl_->fail("cannot write " + name);
    impl_->open_member = true;
    impl_->member = name;
    ++impl_->members;
}

void ZipWriter::set_level(int level) { impl_->level = std::clamp(level, 1, 9); }

void ZipWriter::write(std::string_view bytes) {
    if (!impl_->open_member) throw std::logic_error("zip: write outside a member");
    while (!bytes.empty()) {
        unsigned n = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
        if (zipWriteInFileInZip(impl_->zf, bytes.data(), n) != ZIP_OK) impl_->fail("cannot write " + impl_->member);
        bytes.remove_prefix(n);
    }
}

void ZipWriter::end() {
    if (!impl_->open_member) throw std::logic_error("zip: end outside a member");
    impl_->open_member = false;
    if (zipCloseFileInZip(impl_->zf) != ZIP_OK) impl_->fail("cannot write " + impl_->member);
}

void ZipWriter::add_repeated(const std::string& name, std::string_view head, std::string_view slice,
                             std::uint64_t times, std::string_view tail) {
    std::uint64_t total = head.size() + slice.size() * times + tail.size();
    begin(name, total);
    write(head);
    for (std::uint64_t i = 0; i < times; ++i) write(slice);
    write(tail);
    end();
}

std::string ZipWriter::finish() {
    int rc = zipClose(impl_->zf, nullptr);
    impl_->zf = nullptr;
    if (rc != ZIP_OK) impl_->fail("cannot finish the archive");
    if (impl_->members > 0xffff) storage::add_zip64_end(impl_->store, impl_->members);
    return std::move(impl_->store.data);
}

// ---- reader -----------------------------------------------------------------------

// Named, not anonymous, for the same reason as `storage`.
namespace directory {

// The sizes the directory gives the current member, the 64-bit ones of its
// zip64 extra field included: minizip 1.1 compares the 32-bit fields with an
// all-ones unsigned long, which on a 64-bit system never matches, and so
// reports 4 GiB less one byte for a member of any size past the 32-bit form.
struct DeclaredSizes {
    bool read = false;
    std::uint64_t unpacked = 0, packed = 0;
    unsigned long made_by = 0, external = 0;
};

DeclaredSizes declared_sizes(unzFile uf, std::vector<char>& extra) {
    DeclaredSizes out;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, nullptr, 0, extra.data(), static_cast<uLong>(extra.size()), nullptr, 0) != UNZ_OK)
        return out;
    out.read = true;
    out.unpacked = info.uncompressed_size;
    out.packed = info.compressed_size;
    out.made_by = info.version;
    out.external = info.external_fa;
    constexpr std::uint64_t kAllOnes32 = 0xffffffffu;
    const bool wide_unpacked = out.unpacked == kAllOnes32;
    const bool wide_packed = out.packed == kAllOnes32;
    if (!wide_unpacked && !wide_packed) return out;
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(extra[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(extra[at + 1])) << 8;
    };
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(extra[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const std::size_t size = std::min<std::size_t>(info.size_file_extra, extra.size());
    for (std::size_t at = 0; at + 4 <= size;) {
        const unsigned id = u16(at), length = u16(at + 2);
        const std::size_t body = at + 4, end = std::min<std::size_t>(body + length, size);
        if (id == 0x0001) {
            // The 64-bit values stand in the order of the fields they
            // replace, each only when its 32-bit field is all ones.
            std::size_t field = body;
            if (wide_unpacked && field + 8 <= end) {
                out.unpacked = u64(field);
                field += 8;
            }
            if (wide_packed && field + 8 <= end) out.packed = u64(field);
            break;
        }
        at = body + length;
    }
    return out;
}

}  // namespace directory

using directory::DeclaredSizes;
using directory::declared_sizes;

struct ZipReader::Impl {
    Store store;
    unzFile uf = nullptr;
    bool started = false;
    // The members walked so far and the bytes of their directory entries.
    std::uint64_t walked = 0, walked_bytes = 0;
    std::string name;
    bool has_nul = false;
    // Read once per member, into buffers made once per reader: an archive
    // of many small members asks for each of these several times.
    std::optional<DeclaredSizes> sizes;
    std::vector<char> name_buffer = std::vector<char>(65536 + 1);
    std::vector<char> extra_buffer = std::vector<char>(65536);
    std::vector<char> read_buffer = std::vector<char>(65536);
    const DeclaredSizes& declared() {
        if (!sizes) sizes = declared_sizes(uf, extra_buffer);
        return *sizes;
    }
};

ZipReader::ZipReader(Impl* impl) : impl_(impl) {
    zlib_filefunc64_def ff = functions_for(impl_->store);
    impl_->uf = unzOpen2_64("archive", &ff);
    // An archive of no members is a ZIP archive all the same: it has
    // nothing to walk (uf stays null).
    if (!impl_->uf && storage::holds_empty_archive(impl_->store)) return;
    if (!impl_->uf) {
        delete impl_;
        throw ZipError("File is not a zip file");
    }
}

ZipReader::ZipReader(const std::filesystem::path& file)
    : ZipReader([&] {
          auto impl = std::make_unique<Impl>();
          open_file(impl->store, file, std::ios::in);
          return impl.release();
      }()) {}

ZipReader ZipReader::in_memory(std::string_view bytes) {
    auto* impl = new Impl;
    impl->store.borrowed = bytes;
    return ZipReader(impl);
}

ZipReader::ZipReader(ZipReader&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

ZipReader::~ZipReader() {
    if (!impl_) return;
    if (impl_->uf) unzClose(impl_->uf);
    delete impl_;
}

bool ZipReader::next() {
    if (!impl_->uf) return false;
    int rc = impl_->started ? unzGoToNextFile(impl_->uf) : unzGoToFirstFile(impl_->uf);
    if (!impl_->started) impl_->walked = impl_->walked_bytes = 0;
    impl_->started = true;
    if (rc == UNZ_END_OF_LIST_OF_FILE) return false;
    // minizip 1.1 writes an archive of more than 65,535 members with no zip64
    // end record, its count held at 65,535, and its reader then walks on past
    // the last member and fails there: the walk has ended when it has covered
    // the directory the end record gives the size of.
    if (rc != UNZ_OK && impl_->walked >= 0xffff && storage::directory_size(impl_->store) == impl_->walked_bytes)
        return false;
    if (rc != UNZ_OK) throw ZipError("Bad zip file: cannot read the archive's directory");
    unz_file_info64 info{};
    impl_->sizes.reset();
    std::vector<char>& buf = impl_->name_buffer;
    if (unzGetCurrentFileInfo64(impl_->uf, &info, buf.data(), 65536, nullptr, 0, nullptr, 0) != UNZ_OK)
        throw ZipError("Bad zip file: cannot read a member's name");
    size_t stored = std::min<size_t>(info.size_filename, 65536);
    buf[stored] = '\0';
    impl_->name.assign(buf.data(), strnlen(buf.data(), stored));
    impl_->has_nul = impl_->name.size() < stored;
    constexpr std::uint64_t kDirectoryEntry = 46;  // the fixed part of a directory entry
    ++impl_->walked;
    impl_->walked_bytes += kDirectoryEntry + info.size_filename + info.size_file_extra + info.size_file_comment;
    return true;
}

const std::string& ZipReader::name() const { return impl_->name; }
bool ZipReader::name_has_nul() const { return impl_->has_nul; }

void ZipReader::read(const std::function<void(std::string_view)>& piece) {
    ReadEnd end = read_until([&](std::string_view bytes) {
        piece(bytes);
        return true;
    });
    if (!end.opened) throw ZipError("Bad zip file: cannot open " + impl_->name);
    if (end.read_error) throw ZipError("Bad zip file: damaged data in " + impl_->name);
    // The CRC is checked when the member is closed after reading it whole.
    if (end.close_status != UNZ_OK) throw ZipError("Bad zip file: CRC-32 check failed for " + impl_->name);
}

bool ZipReader::find(const std::string& name) {
    if (!impl_->uf) return false;
    if (unzLocateFile(impl_->uf, name.c_str(), 1) != UNZ_OK) return false;
    impl_->started = true;
    impl_->sizes.reset();
    impl_->name = name;
    impl_->has_nul = false;
    return true;
}

std::uint64_t ZipReader::declared_size() { return impl_->declared().unpacked; }

std::uint64_t ZipReader::declared_packed_size() { return impl_->declared().packed; }

bool ZipReader::is_link() {
    // Unix made it (the upper byte of "version made by" is 3) and the upper
    // half of its external attributes holds a file mode of type link.
    const DeclaredSizes& d = impl_->declared();
    return d.read && (d.made_by >> 8) == 3 && ((d.external >> 16) & 0170000u) == 0120000u;
}

bool ZipReader::ReadEnd::crc_failed() const { return close_status == UNZ_CRCERROR; }

ZipReader::ReadEnd ZipReader::read_until(const std::function<bool(std::string_view)>& piece) {
    ReadEnd end;
    if (unzOpenCurrentFile(impl_->uf) != UNZ_OK) {
        end.opened = false;
        return end;
    }
    std::vector<char>& buf = impl_->read_buffer;
    for (;;) {
        int n = unzReadCurrentFile(impl_->uf, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0) {
            end.read_error = n;
            break;
        }
        if (n == 0) break;
        bool more;
        try {
            more = piece(std::string_view(buf.data(), static_cast<size_t>(n)));
        } catch (...) {
            unzCloseCurrentFile(impl_->uf);
            throw;
        }
        if (!more) {
            end.stopped = true;
            break;
        }
    }
    end.close_status = unzCloseCurrentFile(impl_->uf);
    return end;
}

}  // namespace zandrel::util::zip
