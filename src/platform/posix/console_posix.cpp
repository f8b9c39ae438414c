#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/console.hpp"

namespace zandrel::platform {

void prepare_output_streams() {}

void no_quick_edit() {}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void exit_on_interrupt() {
    static std::once_flag once;
    std::call_once(once, [] {
        // SIGINT is blocked here, so every thread started afterwards inherits
        // the block, and one thread takes it with sigwait: no code runs in a
        // signal handler and the streams can be flushed safely.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
        std::thread([set] {
            int sig = 0;
            while (sigwait(&set, &sig) != 0) {
            }
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            std::_Exit(0);
        }).detach();
    });
}

}  // namespace zandrel::platform
#endif
