#include "util/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "util/dates.hpp"

namespace zandrel::util {

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

void write_atomic(const fs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? *mode : 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
    if (mode) ::fchmod(fd, static_cast<mode_t>(*mode));
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::system_error(e, std::generic_category(), "cannot write " + tmp.string());
        }
        off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(e, std::generic_category(), "cannot write " + tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw std::system_error(e, std::generic_category(), "cannot replace " + path.string());
    }
}

void write_json_state(const fs::path& path, const Json& value) { write_atomic(path, dump(value, kIndent1)); }

fs::path keep_aside(const fs::path& path) {
    const std::string stamp = ".bad-" + local_time_text("%Y%m%d-%H%M%S");
    fs::path bad = path;
    bad += stamp;
    std::error_code ec;
    for (int i = 2; fs::exists(bad, ec); ++i) {
        bad = path;
        bad += stamp + "-" + std::to_string(i);
    }
    fs::rename(path, bad);
    return bad;
}

std::optional<Json> read_json_state(const fs::path& path, const std::function<void(const std::string&)>& log) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto text = read_file(path);
    Json v = text ? parse_or_discarded(*text) : Json(Json::value_t::discarded);
    if (!v.is_discarded()) return v;
    fs::path bad = path;
    bad += ".bad";
    if (fs::exists(bad, ec)) {
        bad = path;
        bad += ".bad-" + local_time_text("%Y%m%d-%H%M%S");
    }
    fs::rename(path, bad, ec);
    if (log) log("kept an unreadable " + path.filename().string() + " aside as " + bad.filename().string());
    return std::nullopt;
}

}  // namespace zandrel::util
