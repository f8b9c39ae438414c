#pragma once
// The numeric host text and port of a socket address, shared by the POSIX
// and the Windows socket implementations (both speak the BSD address types).
// Only those two files include this header.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>

namespace zandrel::platform::detail {

// Sets `host` to the address as numeric text (IPv4 or IPv6) and `port` to
// its port in host byte order.
inline void peer_of(const sockaddr_storage& ss, std::string& host, int& port) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
    } else {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
    }
    host = buf;
}

}  // namespace zandrel::platform::detail
