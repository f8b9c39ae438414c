#pragma once
// A command line for CreateProcessW, each argument quoted by the rules the C
// runtime uses to split it again. Windows only.
#include <string>
#include <vector>

#include "platform/windows/wide.hpp"

namespace zandrel::platform {

inline void append_quoted(std::wstring& cmd, const std::wstring& arg) {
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

// The program itself first, then its arguments (UTF-8).
inline std::wstring command_line(const std::wstring& app, const std::vector<std::string>& args) {
    std::wstring cmd;
    append_quoted(cmd, app);
    for (const auto& a : args) {
        cmd += L' ';
        append_quoted(cmd, widen(a));
    }
    return cmd;
}

}  // namespace zandrel::platform
