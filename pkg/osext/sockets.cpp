#include "pkg/osext/sockets.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace sundrel::osext {

namespace {

// One "XXXXXXXX:PPPP" (or 32 hex digits for IPv6) field of the table.
bool ParseTableAddress(std::string_view field, in6_addr& addr, unsigned& port) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string hex(field.substr(0, colon));
  try {
    port = static_cast<unsigned>(std::stoul(std::string(field.substr(colon + 1)), nullptr, 16));
    if (hex.size() == 8) {
      // The kernel prints the address word as it lies in memory.
      const auto word = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
      in_addr v4{};
      v4.s_addr = word;
      return ToV6Address(inet_ntoa(v4), addr);
    }
    if (hex.size() == 32) {
      for (int i = 0; i < 4; ++i) {
        const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
        std::memcpy(&addr.s6_addr[i * 4], &word, 4);
      }
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

bool ToV6Address(std::string_view text, in6_addr& out) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = 0xff;
    out.s6_addr[11] = 0xff;
    std::memcpy(&out.s6_addr[12], &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

std::optional<unsigned> TCPSocketOwner(std::string_view ip, unsigned port, const std::string& proc_net) {
  in6_addr want{};
  if (!ToV6Address(ip, want)) return std::nullopt;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(proc_net + "/" + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (state == "0A") continue;  // a listening socket is no peer
      in6_addr addr{};
      unsigned p = 0;
      if (!ParseTableAddress(local, addr, p) || p != port || std::memcmp(&addr, &want, sizeof addr) != 0) continue;
      try {
        return static_cast<unsigned>(std::stoul(uid));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace sundrel::osext
