/*
 * Starts child processes in two ways. start_detached launches an absolute path and returns at once
 * with a ChildProcess that can be polled or killed later. run_captured finds the program, launches
 * it without a window, collects both outputs and waits up to a time limit. Both pass the program's
 * path separately from the command line, so CreateProcessW does not have to guess it from the
 * text. Failed starts are thrown as std::system_error, and a run over its limit throws
 * CommandTimeout.
 */
#ifdef _WIN32
// The kept child and the captured command on Windows: CreateProcessW with a
// start-up record, and for short commands CREATE_NO_WINDOW with both output
// pipes drained on threads of their own (a full pipe would stall the child).
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    DWORD e = ::GetLastError();
    throw std::system_error(static_cast<int>(e), std::system_category(), what);
}

// Owns the process handle; destroying the object closes the handle but leaves the process running.
// While the handle is open Windows does not reuse the id, so pid() keeps naming this child.
class WindowsChild : public ChildProcess {
public:
    WindowsChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
    ~WindowsChild() override { ::CloseHandle(process_); }
    long pid() const override { return static_cast<long>(pid_); }
    std::optional<int> poll() override {
        // A wait of zero only asks. The exit code is fetched after the process has ended, because
        // before that it would read as STILL_ACTIVE (259).
        if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        return static_cast<int>(code);
    }
    // Windows programs are asked to close by taskkill with their id.
    void terminate() override {}
    void kill() override {
        if (poll()) return;
        // The child may end by itself after the first poll, which makes TerminateProcess fail; the
        // second poll keeps that from being reported as an error.
        if (!::TerminateProcess(process_, 1) && !poll()) fail("cannot stop process " + std::to_string(pid_));
    }

private:
    HANDLE process_;
    DWORD pid_;
};

struct Handle {
    HANDLE h = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (h) ::CloseHandle(h);
        h = nullptr;
    }
};

fs::path resolve(const std::string& program) {
    fs::path p = fs::path(widen(program));
    if (p.is_absolute()) return p;
    wchar_t buf[MAX_PATH];
    std::wstring name = widen(program);
    // A bare name is found as Windows finds it for CreateProcess: the
    // system folders and PATH, ".exe" added when the name has no ending.
    DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, buf, nullptr);
    // SearchPathW returns the length without the terminator, or the size it needs when the buffer
    // is too small, so n >= MAX_PATH means buf holds no path.
    if (n == 0 || n >= MAX_PATH) fail("cannot find " + program);
    return fs::path(std::wstring(buf, n));
}

}  // namespace

std::unique_ptr<ChildProcess> start_detached(const fs::path& exe, const std::vector<std::string>& args,
                                             const StartOptions& options) {
    if (!exe.is_absolute()) throw std::system_error(ERROR_BAD_PATHNAME, std::system_category(), "not an absolute path");
    std::wstring app = exe.wstring();
    std::wstring cmd = command_line(app, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (options.show_window) {
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = static_cast<WORD>(*options.show_window);
    }
    std::wstring dir = options.working_dir.wstring();
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, hence the mutable cmd.data(). An empty
    // working_dir passes null, which gives the child this process's current folder.
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          dir.empty() ? nullptr : dir.c_str(), &si, &pi))
        fail("cannot start " + exe.string());
    ::CloseHandle(pi.hThread);
    return std::make_unique<WindowsChild>(pi.hProcess, pi.dwProcessId);
}

CapturedRun run_captured(const std::string& program, const std::vector<std::string>& args, double timeout_seconds) {
    fs::path exe = resolve(program);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle out_r, out_w, err_r, err_w;
    if (!::CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !::CreatePipe(&err_r.h, &err_w.h, &sa, 0)) fail("pipe");
    // Only the write ends go to the child.
    ::SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
    // With NUL as standard input, a command that reads it gets end of file at once instead of
    // waiting.
    Handle nul;
    nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.h;
    si.hStdOutput = out_w.h;
    si.hStdError = err_w.h;
    std::wstring app = exe.wstring();
    std::wstring cmd = command_line(app, args);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi))
        fail("cannot start " + program);
    ::CloseHandle(pi.hThread);
    Handle process;
    process.h = pi.hProcess;
    // A pipe reports its end only when the last write handle is closed, so if this process kept
    // its copies the readers would never finish and the joins would hang.
    out_w.reset();
    err_w.reset();

    CapturedRun result;
    auto drain = [](HANDLE h, std::string* sink) {
        char buf[4096];
        DWORD got = 0;
        while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
    };
    std::thread out_reader(drain, out_r.h, &result.out);
    std::thread err_reader(drain, err_r.h, &result.err);
    // Seconds become milliseconds, 2.5 giving 2500. Zero or less does not wait, so a command still
    // running at that moment counts as timed out.
    DWORD ms = timeout_seconds <= 0 ? 0 : static_cast<DWORD>(timeout_seconds * 1000);
    bool timed_out = ::WaitForSingleObject(process.h, ms) != WAIT_OBJECT_0;
    if (timed_out) {
        ::TerminateProcess(process.h, 1);
        ::WaitForSingleObject(process.h, 5000);
    }
    // The readers end once every writer of the pipes has gone.
    out_reader.join();
    err_reader.join();
    // Thrown only after both joins, since destroying a std::thread that is still joinable ends the
    // program.
    if (timed_out) throw CommandTimeout(program + " did not finish in time");
    DWORD code = 0;
    ::GetExitCodeProcess(process.h, &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace zandrel::platform
#endif
