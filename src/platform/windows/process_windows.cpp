/*
 * Finds programs in a list of folders and starts them without keeping hold of them. find_program
 * passes the PATH variable to find_program_in. Both start_detached forms end in the one that takes
 * a DetachedStart, which closes both handles of the new process, so the child runs on and its exit
 * code is not collected.
 */
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <system_error>

#include "platform/process.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

std::optional<fs::path> find_program_in(std::string_view name, std::string_view path_list) {
    if (name.empty()) return std::nullopt;
    size_t start = 0;
    // An end at the size of the list puts start one past it and stops the loop: for "C:\a;C:\b", 9
    // characters long, start goes 0, 5, 10.
    while (start <= path_list.size()) {
        size_t end = path_list.find(';', start);
        if (end == std::string_view::npos) end = path_list.size();
        fs::path dir(std::string(path_list.substr(start, end - start)));
        start = end + 1;
        // Empty and relative entries are skipped, so the result does not depend on the current
        // folder.
        if (!dir.is_absolute()) continue;
        std::error_code ec;
        // The name is used as given, with no ".exe" added.
        fs::path c = dir / std::string(name);
        if (fs::is_regular_file(c, ec)) return c;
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
    if (!exe.is_absolute()) throw std::system_error(ERROR_BAD_PATHNAME, std::system_category(), "not an absolute path");
    std::wstring app = exe.wstring();
    std::wstring cmd = command_line(app, args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    DWORD flags = how.own_group ? (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP) : 0;  // 8 | 512 = 520
    std::wstring dir = how.work_dir.wstring();
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        DWORD e = ::GetLastError();
        throw std::system_error(static_cast<int>(e), std::system_category(), "cannot start " + exe.string());
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

}  // namespace zandrel::platform
#endif
