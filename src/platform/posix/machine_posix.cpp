/*
 * Supplies the host name, the temporary folder and the install folder, with empty answers for
 * drives. The temporary folder is the only one that takes work: it is accepted only if it belongs
 * to this user and others cannot write to it.
 */
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/machine.hpp"

namespace zandrel::platform::detail {

namespace fs = std::filesystem;

std::string real_network_name() {
    // The last byte stays zero, since a name cut short may come without its own end mark.
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::optional<fs::path> real_drive_root(char) { return std::nullopt; }

std::string real_drive_of(const fs::path&) { return {}; }

fs::path real_user_temp_folder() {
    // Used only when group and others have no access at all; otherwise the search falls through to
    // a folder of our own.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
        struct stat st {};
        if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
            return fs::path(run);
    }
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp && *tmp == '/') ? fs::path(tmp) : fs::path("/tmp");
    fs::path own = base / ("kivo-ai-" + std::to_string(::getuid()));
    // An existing folder is accepted for now and checked below.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot make " + own.string());
    // A folder someone else made under the same name, or one others may
    // write to, could hold a program put there for us to start.
    struct stat st {};
    // lstat, so that a link under this name fails the folder test.
    if (::lstat(own.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), own.string());
    // 022 covers writing by group or others: 0755 passes, 0775 is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
        throw std::system_error(EACCES, std::generic_category(), own.string() + " is not this user's own folder");
    return own;
}

fs::path real_install_folder() { return fs::path("/opt/kivo-ai"); }

}  // namespace zandrel::platform::detail
#endif
