/*
 * Answers questions about the computer: its name, its drives, and the folders for temporary files
 * and installation. The functions share no state. An unknown computer name or an unusable drive
 * gives an empty value, while a missing temporary folder throws.
 */
#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#include <system_error>

#include "platform/machine.hpp"
#include "platform/windows/wide.hpp"

namespace zandrel::platform::detail {

namespace fs = std::filesystem;

std::string real_network_name() {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {0};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(buf, &n)) return {};
    // n went in as the buffer size and comes back as the length without the terminator.
    return narrow(std::wstring(buf, n));
}

std::optional<fs::path> real_drive_root(char letter) {
    std::wstring root;
    root += static_cast<wchar_t>(letter);
    root += L":\\";
    // No error box for a drive without a medium (an empty card reader).
    UINT old = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    UINT type = ::GetDriveTypeW(root.c_str());
    // A letter with no drive behind it is settled by its type alone. An empty card reader has a
    // type but no readable root, so the attributes rule it out.
    DWORD attrs = type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN ? INVALID_FILE_ATTRIBUTES
                                                                      : ::GetFileAttributesW(root.c_str());
    ::SetErrorMode(old);
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return fs::path(root);
}

std::string real_drive_of(const fs::path& path) {
    // absolute() gives a relative path the current drive, so a plain file name under "d:\work"
    // yields "D:".
    std::wstring name = fs::absolute(path).root_name().wstring();
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return narrow(name);
}

fs::path real_user_temp_folder() {
    wchar_t buf[MAX_PATH + 2] = {0};
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "no temporary folder");
    return fs::path(std::wstring(buf, n));
}

fs::path real_install_folder() { return fs::path(L"C:\\Kivo_AI"); }

}  // namespace zandrel::platform::detail
#endif
