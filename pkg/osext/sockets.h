#pragma once

// The kernel's view of this machine's TCP sockets.

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

namespace sundrel::osext {

// The address as 16 bytes of IPv6 (IPv4 in its mapped form); false when it
// is no address.
bool ToV6Address(std::string_view text, in6_addr& out);

// The owner (uid) of the TCP socket whose local end is `ip`:`port`, from
// the kernel's socket tables under `proc_net` ("/proc/net"); none when no
// such socket is listed. A listening socket is no peer and never answers.
std::optional<unsigned> TCPSocketOwner(std::string_view ip, unsigned port, const std::string& proc_net = "/proc/net");

}  // namespace sundrel::osext
