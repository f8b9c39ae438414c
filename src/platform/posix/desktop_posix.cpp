/*
 * Answers the Desktop interface by passing commands to run_captured and start_detached and by
 * reading environment variables. It holds no state, and it reports no drives.
 */
#ifndef _WIN32
// POSIX has no drive letters and none of the Windows tools: the callers take
// their non-Windows branches.
#include <cstdlib>
#include <system_error>

#include "platform/desktop.hpp"

namespace zandrel::platform {

namespace {

class PosixDesktop : public Desktop {
public:
    bool is_windows() override { return false; }
    CapturedRun run(const std::string& program, const std::vector<std::string>& args, double timeout_seconds) override {
        return run_captured(program, args, timeout_seconds);
    }
    // The two unnamed arguments have no effect here. The first element of `cmd` is the program,
    // the rest its arguments.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& cmd, bool, int) override {
        if (cmd.empty()) throw std::system_error(EINVAL, std::generic_category(), "nothing to start");
        StartOptions opts;
        std::filesystem::path exe(cmd.front());
        // "/opt/x/tool" runs in "/opt/x". A bare name has no parent and is then refused by
        // start_detached, which wants an absolute path.
        if (exe.has_parent_path()) opts.working_dir = exe.parent_path();
        return start_detached(exe, std::vector<std::string>(cmd.begin() + 1, cmd.end()), opts);
    }
    std::optional<std::filesystem::path> drive_root(char) override { return std::nullopt; }
    // An unset variable gives nullopt, one set to nothing an empty string.
    std::optional<std::string> env(const std::string& name) override {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<PosixDesktop>(); }

}  // namespace zandrel::platform
#endif
