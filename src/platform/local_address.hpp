#pragma once
// Whether a host named in a setting is this PC or an address of a private
// network: secrets (API keys) go in the clear only to such a host, and the
// Tally address test tells the user when Tally is reached over the internet.
// Pure: no look-up is made, a name other than "localhost" is not local.
// Any thread.
#include <string>

namespace zandrel::platform {

// True for "localhost", loop-back, private, link-local and reserved IPv4 and
// IPv6 addresses (IPv4 mapped into IPv6 as their IPv4 form); blank counts as
// local. Case and surrounding blanks do not matter.
bool is_local_host(const std::string& host);

}  // namespace zandrel::platform
