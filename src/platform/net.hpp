#pragma once
// Two questions about a network address, for the Tally address test: does a
// name resolve, and does a TCP port take a connection. The test keeps them
// behind App's seams so that its own tests never reach past 127.0.0.1.
// Any thread; nothing is kept between calls. posix/ or windows/.
#include <string>

namespace zandrel::platform {

// True when the system resolver finds at least one address for `host`
// (with `port` as the service). Bounded by the resolver's own limits.
bool resolves(const std::string& host, int port) noexcept;

enum class ConnectOutcome {
    Open,      // a connection was made (and closed at once)
    TimedOut,  // nothing answered within the time
    Failed,    // refused, unreachable, or the name did not resolve
};

// The bytes of a numeric address, in network order, by inet_pton's rules:
// four for a dotted IPv4 text, sixteen for an IPv6 text (without brackets).
// False (and `out` untouched or partly written) when `text` is not one.
bool parse_ipv4(const std::string& text, unsigned char out[4]) noexcept;
bool parse_ipv6(const std::string& text, unsigned char out[16]) noexcept;

// Opens a TCP connection to host:port, waiting at most `timeout_s` seconds
// in all, and closes it at once.
ConnectOutcome try_connect(const std::string& host, int port, double timeout_s) noexcept;

}  // namespace zandrel::platform
