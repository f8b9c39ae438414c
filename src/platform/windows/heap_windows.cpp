#ifdef _WIN32
#include "platform/heap.hpp"

namespace zandrel::platform {

// The Windows heap commits and reuses its memory on its own terms; there is
// nothing to ask of it here.
void ready_heap(std::size_t) noexcept {}

}  // namespace zandrel::platform
#endif
