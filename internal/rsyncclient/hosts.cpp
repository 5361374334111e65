#include "internal/rsyncclient/hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/rsyncclient/errors.h"
#include "vask/errors/error.h"

namespace sundrel::rsyncclient {

namespace {

bool BlockedV4(const unsigned char* a, bool allow_loopback) {
  if (a[0] == 0) return true;                               // 0.0.0.0/8, the unspecified address among them
  if (a[0] == 127) return !allow_loopback;                   // loopback
  if (a[0] == 169 && a[1] == 254) return true;               // link-local unicast
  if (a[0] == 224 && a[1] == 0 && a[2] == 0) return true;    // link-local multicast
  return false;
}

bool BlockedV6(const unsigned char* a, bool allow_loopback) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) return BlockedV4(a + 12, allow_loopback);
  static const unsigned char kZero[16] = {};
  if (std::memcmp(a, kZero, 16) == 0) return true;  // unspecified
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return !allow_loopback;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (a[0] == 0xff && (a[1] & 0x0f) == 0x02) return true;  // link-local multicast scope
  return false;
}

// Every address of a name, as text; empty when it does not resolve.
std::vector<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = p->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (::inet_ntop(p->ai_family, addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

bool IsLiteral(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

bool IsBlockedIP(std::string_view ip, bool allow_loopback) {
  const std::string s(ip);
  unsigned char a[16];
  if (::inet_pton(AF_INET, s.c_str(), a) == 1) return BlockedV4(a, allow_loopback);
  if (::inet_pton(AF_INET6, s.c_str(), a) == 1) return BlockedV6(a, allow_loopback);
  return false;
}

std::optional<std::string> ResolveProbeHost(std::string_view host, bool allow_loopback) {
  const std::string h(host);
  if (IsLiteral(h)) {
    if (IsBlockedIP(h, allow_loopback)) return std::nullopt;
    return h;
  }
  const auto addrs = Resolve(h);
  if (addrs.empty()) return std::nullopt;
  for (const auto& a : addrs) {
    if (IsBlockedIP(a, allow_loopback)) return std::nullopt;
  }
  return addrs.front();
}

void CheckHostAllowed(std::string_view host, bool allow_loopback) {
  const std::string h(host);
  bool ok;
  if (IsLiteral(h)) {
    ok = !IsBlockedIP(h, allow_loopback);
  } else {
    // A name that does not resolve fails in rsync as an unreachable server.
    const auto addrs = Resolve(h);
    ok = true;
    for (const auto& a : addrs) ok = ok && !IsBlockedIP(a, allow_loopback);
  }
  if (!ok) throw vask::errors::Invalid(fmt::format("invalid host: {}", Quote(host)));
}

}  // namespace sundrel::rsyncclient
