#pragma once
// Starting other programs: always by absolute path with an argument vector,
// never through a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::platform {

// The program `name` found in an absolute entry of PATH (relative entries,
// the empty entry among them, are skipped), as a regular executable file.
std::optional<std::filesystem::path> find_program(std::string_view name);
// The same over a given PATH text (entries separated by ':' on POSIX).
std::optional<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_list);

// Starts `exe` (an absolute path) with `args` after its own name; standard
// input from the null device, no other handle inherited. The program is not
// waited for. Throws std::system_error when it cannot be started (also for a
// relative path).
void start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);

// How a downloaded set-up is started: in `work_dir` (when given), cut loose
// from this program (Windows: DETACHED_PROCESS and CREATE_NEW_PROCESS_GROUP,
// flags 520; POSIX: a session of its own), so it outlives the program it
// replaces. Otherwise as above.
struct DetachedStart {
    std::filesystem::path work_dir;
    bool own_group = true;
};
void start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args, const DetachedStart& how);

}  // namespace zandrel::platform
