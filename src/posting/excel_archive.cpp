#include "posting/excel_archive.hpp"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "posting/excel_import.hpp"

namespace zandrel::excel_import::detail {

namespace {

using MemFile = Archive::MemFile;

const char* const kNotZip =
    "This does not look like an .xlsx file. If it is an old .xls, use 'Save As \xe2\x86\x92 .xlsx' in Excel.";

voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) {
    auto* f = static_cast<MemFile*>(opaque);
    f->pos = 0;
    return f;
}
uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<MemFile*>(stream);
    std::uint64_t left = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
    uLong n = static_cast<uLong>(std::min<std::uint64_t>(left, size));
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return n;
}
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }
long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<MemFile*>(stream);
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->pos;
    else if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->data.size();
    std::uint64_t to = base + offset;
    if (to > f->data.size()) return -1;
    f->pos = to;
    return 0;
}
int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

}  // namespace

Archive::Archive(std::string_view data) : file_{data, 0} {
    zlib_filefunc64_def ff{};
    ff.zopen64_file = mem_open;
    ff.zread_file = mem_read;
    ff.zwrite_file = mem_write;
    ff.ztell64_file = mem_tell;
    ff.zseek64_file = mem_seek;
    ff.zclose_file = mem_close;
    ff.zerror_file = mem_error;
    ff.opaque = &file_;
    if (!data.empty()) uf_ = unzOpen2_64("workbook", &ff);
    if (!uf_) throw EntryError(kNotZip);
}

Archive::~Archive() {
    if (uf_) unzClose(uf_);
}

bool Archive::has(const std::string& name) { return unzLocateFile(uf_, name.c_str(), 1) == UNZ_OK; }

std::uint64_t Archive::declared_size(const std::string& name) {
    unz_file_info64 info{};
    if (unzLocateFile(uf_, name.c_str(), 1) != UNZ_OK ||
        unzGetCurrentFileInfo64(uf_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return 0;
    return std::min<std::uint64_t>(info.uncompressed_size, kMaxUnpacked);
}

void Archive::stream(const std::string& name, const std::function<bool(const char*, std::size_t)>& take) {
    if (unzLocateFile(uf_, name.c_str(), 1) != UNZ_OK) throw ReadError("There is no item " + name + " in the archive");
    if (unzOpenCurrentFile(uf_) != UNZ_OK) throw ReadError("Could not open " + name + " in the archive");
    std::unique_ptr<char[]> buf(new char[kSlice]);
    bool stopped = false;
    int n = 0;
    try {
        while ((n = unzReadCurrentFile(uf_, buf.get(), kSlice)) > 0) {
            unpacked_ += static_cast<std::uint64_t>(n);
            if (unpacked_ > kMaxUnpacked)
                throw EntryError("The Excel file unpacks to more than 300 MB - please send it in smaller parts");
            if (!take(buf.get(), static_cast<std::size_t>(n))) {
                stopped = true;
                break;
            }
        }
    } catch (...) {
        unzCloseCurrentFile(uf_);
        throw;
    }
    int closed = unzCloseCurrentFile(uf_);
    if (n < 0) throw ReadError(name + " in the archive is damaged (unzip error " + std::to_string(n) + ")");
    if (!stopped && closed == UNZ_CRCERROR) throw ReadError(name + " in the archive is damaged (CRC error)");
}

}  // namespace zandrel::excel_import::detail
