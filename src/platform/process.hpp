#pragma once
// Starting other programs: always by absolute path with an argument vector,
// never through a shell.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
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

// ---- a started program kept in hand ---------------------------------------------------

// A program started by the form of start_detached below, which the caller
// keeps for as long as it wants to ask about it or stop it. Dropping the
// handle leaves the program running (it is reaped in the background on POSIX).
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual long pid() const = 0;
    // The exit status once the program has ended, without waiting.
    virtual std::optional<int> poll() = 0;
    // POSIX: SIGTERM, the polite request. Windows has no such signal (a
    // program is asked to close with taskkill by its id): nothing happens.
    virtual void terminate() = 0;
    // The forced stop (SIGKILL, TerminateProcess). Throws std::system_error
    // when the system refuses; a program that has already ended is no error.
    virtual void kill() = 0;
};

struct StartOptions {
    // The child's working folder; empty: this program's own.
    std::filesystem::path working_dir;
    // Windows: the start-up record asks for this show-window value
    // (STARTF_USESHOWWINDOW with wShowWindow); nullopt leaves the record
    // without flags. Ignored on POSIX.
    std::optional<int> show_window;
};

// Starts `exe` (absolute) with `args` as the form above does (standard input
// from the null device), with `options`, and hands back the child. Throws
// std::system_error when it cannot be started.
std::unique_ptr<ChildProcess> start_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                             const StartOptions& options);

// ---- a short command with its output ------------------------------------------------

struct CapturedRun {
    int exit_code = -1;
    std::string out;  // standard output as the program wrote it
    std::string err;  // standard error
};

// The command ran past its time limit; it has been stopped.
struct CommandTimeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs `program` (an absolute path, or a name looked for on PATH) with `args`,
// without a shell and, on Windows, without a console window
// (CREATE_NO_WINDOW); standard input is the null device, output and error are
// captured. Waits at most `timeout_seconds`: past it the program is killed
// and CommandTimeout thrown. std::system_error when it cannot be started.
CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args, double timeout_seconds);

}  // namespace zandrel::platform
