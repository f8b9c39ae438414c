/*
 * Decides from the text of a host whether it is local. The text is trimmed and lower-cased, then
 * parsed as IPv4 or IPv6, and the bytes are matched against tables of networks, with exceptions
 * tested before the wider ranges that contain them.
 */
#include "platform/local_address.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "platform/net.hpp"

namespace zandrel::platform {

namespace {

bool in_prefix(const unsigned char* a, const unsigned char* net, int bits) {
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(a, net, static_cast<size_t>(full)) != 0) return false;
    // With 32 or 128 bits this return also keeps a[full] from being read past the end of the
    // address.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[full] & mask) == (net[full] & mask);
}

bool v4_in(const unsigned char* a, const char* net, int bits) {
    unsigned char n[4];
    parse_ipv4(net, n);
    return in_prefix(a, n, bits);
}

bool v6_in(const unsigned char* a, const char* net, int bits) {
    unsigned char n[16];
    parse_ipv6(net, n);
    return in_prefix(a, n, bits);
}

bool private_v4(const unsigned char* a) {
    if (v4_in(a, "192.0.0.9", 32) || v4_in(a, "192.0.0.10", 32)) return false;
    static const std::pair<const char*, int> nets[] = {
        {"0.0.0.0", 8},       {"10.0.0.0", 8},      {"127.0.0.0", 8},     {"169.254.0.0", 16},
        {"172.16.0.0", 12},   {"192.0.0.0", 24},    {"192.0.0.170", 31},  {"192.0.2.0", 24},
        {"192.168.0.0", 16},  {"198.18.0.0", 15},   {"198.51.100.0", 24}, {"203.0.113.0", 24},
        {"240.0.0.0", 4},     {"255.255.255.255", 32}};
    for (const auto& [n, b] : nets)
        if (v4_in(a, n, b)) return true;
    return false;
}

bool private_v6(const unsigned char* a) {
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped_prefix, 12) == 0) return private_v4(a + 12);
    static const std::pair<const char*, int> exceptions[] = {{"2001:1::1", 128},   {"2001:1::2", 128},
                                                             {"2001:3::", 32},     {"2001:4:112::", 48},
                                                             {"2001:20::", 28},    {"2001:30::", 28}};
    // These all lie within 2001::/23, which would otherwise claim them.
    for (const auto& [n, b] : exceptions)
        if (v6_in(a, n, b)) return false;
    static const std::pair<const char*, int> nets[] = {
        {"::1", 128},       {"::", 128},      {"64:ff9b:1::", 48}, {"100::", 64}, {"2001::", 23},
        {"2001:db8::", 32}, {"2002::", 16},   {"3fff::", 20},      {"fc00::", 7}, {"fe80::", 10}};
    for (const auto& [n, b] : nets)
        if (v6_in(a, n, b)) return true;
    return false;
}

}  // namespace

bool is_local_host(const std::string& host) {
    // Host names are ASCII here: the platform layer stands below the text helpers.
    std::size_t from = host.find_first_not_of(" \t\r\n\f\v");
    std::size_t to = host.find_last_not_of(" \t\r\n\f\v");
    std::string h = from == std::string::npos ? std::string() : host.substr(from, to - from + 1);
    for (char& c : h)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (h.empty() || h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
    unsigned char buf[16];
    if (parse_ipv4(h, buf)) return private_v4(buf);
    if (parse_ipv6(h, buf)) return private_v6(buf);
    return false;
}

}  // namespace zandrel::platform
