/*
 * Decides from the peer address and two headers whether a request came straight from this machine.
 * RefusedConsoleCaller asks IsLoopbackPeer first; the first check that fails supplies the log
 * text, and an empty string means accepted.
 */
#include "orvane/auth/console_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "orvane/auth/middleware.h"

namespace orvane::auth {

bool IsLoopbackPeer(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (host.starts_with("[")) {
    auto end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    // Only a lone colon is taken as the port separator, so an unbracketed "::1" stays whole.
    host = host.substr(0, colon);
  }
  // inet_pton takes no zone suffix, so "fe80::1%eth0" is cut to "fe80::1".
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string RefusedConsoleCaller(const vask::http::server::Request& req) {
  if (!IsLoopbackPeer(req.remote_addr)) return fmt::format("a caller from a non-loopback address {}", req.remote_addr);
  if (req.headers.Has("X-Forwarded-For")) {
    return fmt::format("a relayed caller (X-Forwarded-For {})", req.headers.Get("X-Forwarded-For"));
  }
  // Presence alone refuses, even with an empty value.
  if (req.headers.Has(kUserIDHeader)) {
    return fmt::format("a call naming console user \"{}\"", req.headers.Get(kUserIDHeader));
  }
  return {};
}

}  // namespace orvane::auth
