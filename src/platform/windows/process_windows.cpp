#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <system_error>

#include "platform/process.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform {

namespace fs = std::filesystem;

namespace {

// One argument quoted by the rules the C runtime uses to split a command line.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            cmd.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            cmd.append(slashes * 2 + 1, L'\\');
            cmd += L'"';
        } else {
            cmd.append(slashes, L'\\');
            cmd += arg[i];
        }
    }
    cmd += L'"';
}

}  // namespace

std::optional<fs::path> find_program_in(std::string_view name, std::string_view path_list) {
    if (name.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t end = path_list.find(';', start);
        if (end == std::string_view::npos) end = path_list.size();
        fs::path dir(std::string(path_list.substr(start, end - start)));
        start = end + 1;
        if (!dir.is_absolute()) continue;
        std::error_code ec;
        fs::path c = dir / std::string(name);
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

std::optional<fs::path> find_program(std::string_view name) {
    const char* p = std::getenv("PATH");
    return find_program_in(name, p ? p : "");
}

void start_detached(const fs::path& exe, const std::vector<std::string>& args) {
    if (!exe.is_absolute()) throw std::system_error(ERROR_BAD_PATHNAME, std::system_category(), "not an absolute path");
    std::wstring app = exe.wstring();
    std::wstring cmd;
    append_quoted(cmd, app);
    for (const auto& a : args) {
        cmd += L' ';
        append_quoted(cmd, widen(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        DWORD e = ::GetLastError();
        throw std::system_error(static_cast<int>(e), std::system_category(), "cannot start " + exe.string());
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

void start_detached(const fs::path& exe, const std::vector<std::string>& args, const DetachedStart& how) {
    if (!exe.is_absolute()) throw std::system_error(ERROR_BAD_PATHNAME, std::system_category(), "not an absolute path");
    std::wstring app = exe.wstring();
    std::wstring cmd;
    append_quoted(cmd, app);
    for (const auto& a : args) {
        cmd += L' ';
        append_quoted(cmd, widen(a));
    }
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
