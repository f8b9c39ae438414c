#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "platform/console.hpp"

namespace zandrel::platform {

void prepare_output_streams() {
    // The program writes UTF-8; a UTF-8 console shows every character and an
    // unshowable one becomes the console's replacement glyph, never an error.
    ::SetConsoleOutputCP(CP_UTF8);
}

void ignore_broken_pipes() {}

void no_quick_edit() {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) return;
    ::SetConsoleMode(h, (mode & ~static_cast<DWORD>(0x0040)) | 0x0080);
}

namespace {
BOOL WINAPI on_ctrl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return FALSE;
}
}  // namespace

void exit_on_interrupt() {
    static std::once_flag once;
    std::call_once(once, [] { ::SetConsoleCtrlHandler(on_ctrl, TRUE); });
}

}  // namespace zandrel::platform
#endif
