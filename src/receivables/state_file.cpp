/*
 * Reads and replaces small JSON object files. read_state leaves an unusable file where it is,
 * while read_state_for_update tries to move it away before the caller's write_state replaces it.
 * Nothing here takes a lock, so the caller must hold its own from the read to the write.
 */
#include "receivables/state_file.hpp"

#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zandrel::business {

Json read_state(const std::filesystem::path& path) {
    auto bytes = util::read_file(path);
    if (!bytes) return Json::object();
    Json v = util::parse_or_discarded(*bytes);
    if (v.is_discarded() || !v.is_object()) return Json::object();
    return v;
}

Json read_state_for_update(const std::filesystem::path& path) {
    auto log = [](const std::string& m) { console_log("[receivables] " + m); };
    auto v = util::read_json_state(path, log);
    if (!v) return Json::object();
    if (v->is_object()) return *v;
    // Valid JSON of another shape: kept aside the same way.
    std::filesystem::path bad = path;
    bad += ".bad-" + util::local_time_text("%Y%m%d-%H%M%S");
    std::error_code ec;
    std::filesystem::rename(path, bad, ec);
    log("kept " + path.filename().string() + " (not a JSON object) aside as " + bad.filename().string());
    return Json::object();
}

std::string state_bytes(const Json& value) {
    // Line breaks inside JSON strings are escaped, so this replacement touches only the breaks
    // between lines of the layout.
    return util::replace_all(util::dump(value, util::kIndent1), "\n", "\r\n");
}

void write_state(const std::filesystem::path& path, const Json& value) {
    util::write_atomic(path, state_bytes(value));
}

}  // namespace zandrel::business
