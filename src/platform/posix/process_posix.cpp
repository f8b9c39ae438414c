#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace zandrel::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_program_in(std::string_view name, std::string_view path_list) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        std::string_view dir = path_list.substr(start, end - start);
        start = end + 1;
        // A relative entry (the empty one means the current folder) could
        // start whatever a writable working folder holds: never used.
        if (dir.empty() || dir[0] != '/') continue;
        fs::path candidate = fs::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name) {
    const char* p = std::getenv("PATH");
    return find_program_in(name, p ? p : "");
}

// The plain start is the detached one in this program's folder and group.
void start_detached(const fs::path& exe, const std::vector<std::string>& args) {
    start_detached(exe, args, DetachedStart{{}, false});
}

void start_detached(const fs::path& exe, const std::vector<std::string>& args, const DetachedStart& how) {
    if (!exe.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "not an absolute path: " + exe.string());
    std::vector<std::string> owned{exe.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Sockets and files of this program are not the started program's business.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!how.work_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, how.work_dir.c_str());
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
#ifdef POSIX_SPAWN_SETSID
    if (how.own_group) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#else
    if (how.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
#endif
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + exe.string());
    // Reaped in the background so the started program never lingers as a
    // zombie while this one runs on.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace zandrel::platform
#endif
