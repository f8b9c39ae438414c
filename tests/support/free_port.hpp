#pragma once
// A port on 127.0.0.1 that nothing listens on, for tests of what a client
// does when its peer is not there.
namespace zandrel::testing {

// Bound on 127.0.0.1 with port 0 and released at once: a connection to it is
// refused (unless some other program takes the port in the meantime).
int free_port();

}  // namespace zandrel::testing
