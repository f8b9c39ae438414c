/*
 * Starts programs with posix_spawn in two ways. start_detached hands back a PosixChild that the
 * caller polls, signals or drops, while run_captured stays with its program until it ends or the
 * deadline passes and returns its output and exit code. Both build their argument array with
 * argv_of and give the child /dev/null as standard input. A PosixChild's pid may be used only
 * until waitpid has reaped it, so its mutex covers both the reaping and the signalling.
 */
#ifndef _WIN32
// The kept child and the captured command on POSIX: posix_spawn, waitpid and
// pipes read under one deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace zandrel::platform {

namespace fs = std::filesystem;

namespace {

class PosixChild : public ChildProcess {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    // Must not block, so a child not yet known to have ended is left to a detached thread.
    ~PosixChild() override {
        std::lock_guard g(mu_);
        if (reaped_) return;
        // Still running: reaped in the background so it never lingers as a
        // zombie while this program runs on.
        pid_t pid = pid_;
        // The pid is captured by value because the thread outlives this object.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    long pid() const override { return pid_; }
    // A child can be reaped only once, so the first successful waitpid stores the status and later
    // calls answer from it. With WNOHANG a running child gives 0, hence nullopt.
    std::optional<int> poll() override {
        std::lock_guard g(mu_);
        if (reaped_) return status_;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137, as shells report
            // it.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        return std::nullopt;
    }
    void terminate() override { signal_(SIGTERM); }
    void kill() override { signal_(SIGKILL); }

private:
    // Once reaped, the pid may belong to another process, so nothing is sent. ESRCH counts as
    // success: there is nothing left to stop.
    void signal_(int sig) {
        std::lock_guard g(mu_);
        if (reaped_) return;
        if (::kill(pid_, sig) != 0 && errno != ESRCH)
            throw std::system_error(errno, std::generic_category(), "cannot stop process " + std::to_string(pid_));
    }
    std::mutex mu_;
    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

// The pointers lead into `owned`, which must stay alive and unchanged until the spawn is done;
// exec needs the closing null.
std::vector<char*> argv_of(std::vector<std::string>& owned) {
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Pipe ends closed on every path out.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

// posix_spawn does not search PATH, so a bare name is refused here. The path itself becomes
// argv[0].
std::unique_ptr<ChildProcess> start_detached(const fs::path& exe, const std::vector<std::string>& args,
                                             const StartOptions& options) {
    if (!exe.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "not an absolute path: " + exe.string());
    std::vector<std::string> owned{exe.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    auto argv = argv_of(owned);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors from 3 up are closed in the child; 1 and 2 stay shared with this program.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
#endif
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + exe.string());
    return std::make_unique<PosixChild>(pid);
}

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args, double timeout_seconds) {
    fs::path exe(program);
    if (!exe.is_absolute()) {
        auto found = find_program(program);
        if (!found) throw std::system_error(ENOENT, std::generic_category(), "cannot find " + program);
        exe = *found;
    }
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of other children started meanwhile, which would hold the
    // pipe open and delay its end. The dup2 copies on 1 and 2 do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    std::vector<std::string> owned{exe.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    auto argv = argv_of(owned);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
    // Our own write ends must go, or the reads below would never see the end of the output.
    out_w.reset();
    err_w.reset();

    CapturedRun result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    bool timed_out = false;
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        // Cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // poll skips a negative descriptor, so a pipe already closed can keep its place. Both are
        // watched together because a child blocked on one full pipe would never finish the other.
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        Fd* ends[2] = {&out_r, &err_r};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is read too: bytes may still be waiting, and only a read of 0 marks the end.
            if (ends[i]->fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = ::read(ends[i]->fd, buf, sizeof buf);
            if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) ends[i]->reset();
        }
    }
    int status = 0;
    // Both pipes may close before the program ends: its end is waited for
    // under the same deadline.
    while (!timed_out) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait is for the reaping only.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Output gathered so far is dropped with the exception.
    if (timed_out) throw CommandTimeout(program + " did not finish in time");
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace zandrel::platform
#endif
