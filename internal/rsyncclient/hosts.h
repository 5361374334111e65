#pragma once

// Which hosts the console may open an rsync or ssh connection to. The
// loopback, link-local, "this network" and unspecified addresses (also in
// their IPv4-mapped forms) are refused before any process starts: a user
// must not reach the console's own services or the cloud's metadata
// address through a remote backup.

#include <optional>
#include <string>
#include <string_view>

namespace sundrel::rsyncclient {

// allow_loopback (a test-only setting) lets 127.0.0.0/8 and ::1 through.
bool IsBlockedIP(std::string_view ip, bool allow_loopback = false);

// Throws kInvalid "invalid host: <quoted>" for an IP literal in the blocked
// set or a name with any address in it (or none at all).
void CheckHostAllowed(std::string_view host, bool allow_loopback = false);

// The address to probe: the literal itself, or the first address of a
// name; none when the host is blocked or does not resolve.
std::optional<std::string> ResolveProbeHost(std::string_view host, bool allow_loopback = false);

}  // namespace sundrel::rsyncclient
