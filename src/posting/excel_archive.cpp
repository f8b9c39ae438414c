/*
 * Opens a workbook's bytes as a ZIP in memory and serves its members by name. The lookup comes
 * first in `has`, `declared_size` and `stream`, because the reader then works on the member it
 * found. One running byte count spans the object's whole life.
 */
#include "posting/excel_archive.hpp"

#include <algorithm>

#include "posting/excel_import.hpp"

namespace zandrel::excel_import::detail {

namespace {

const char* const kNotZip =
    "This does not look like an .xlsx file. If it is an old .xls, use 'Save As \xe2\x86\x92 .xlsx' in Excel.";

util::zip::ZipReader open_workbook(std::string_view data) {
    if (data.empty()) throw EntryError(kNotZip);
    try {
        return util::zip::ZipReader::in_memory(data);
    } catch (const util::zip::ZipError&) {
        throw EntryError(kNotZip);
    }
}

}  // namespace

Archive::Archive(std::string_view data) : zip_(open_workbook(data)) {}

Archive::~Archive() = default;

bool Archive::has(const std::string& name) { return zip_.find(name); }

std::uint64_t Archive::declared_size(const std::string& name) {
    if (!zip_.find(name)) return 0;
    return std::min<std::uint64_t>(zip_.declared_size(), kMaxUnpacked);
}

void Archive::stream(const std::string& name, const std::function<bool(const char*, std::size_t)>& take) {
    if (!zip_.find(name)) throw ReadError("There is no item " + name + " in the archive");
    util::zip::ZipReader::ReadEnd end = zip_.read_until([&](std::string_view slice) {
        // The count is raised and checked before the slice goes on, and it carries over between
        // members and repeated reads: 200 MB from one and 150 MB from another exceed the cap.
        unpacked_ += slice.size();
        if (unpacked_ > kMaxUnpacked)
            throw EntryError("The Excel file unpacks to more than 300 MB - please send it in smaller parts");
        return take(slice.data(), slice.size());
    });
    if (!end.opened) throw ReadError("Could not open " + name + " in the archive");
    if (end.read_error)
        throw ReadError(name + " in the archive is damaged (unzip error " + std::to_string(end.read_error) + ")");
    // A read that `take` stopped has not covered the whole member, so its checksum is not judged.
    if (!end.stopped && end.crc_failed()) throw ReadError(name + " in the archive is damaged (CRC error)");
}

}  // namespace zandrel::excel_import::detail
