#ifndef _WIN32
#include <pthread.h>

#include "platform/thread_name.hpp"

namespace zandrel::platform {

void name_this_thread(const std::string& name) noexcept {
    // Longer names are refused whole (ERANGE), so they are cut to the limit.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace zandrel::platform
#endif
