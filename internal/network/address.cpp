/*
 * Turns address text or raw bytes into `Address` values and tests whether one lies in a network.
 * Both ways in, ParseAddress and AddressFromBytes, pass 16-byte results through Unmapped, so later
 * comparisons see one form per IPv4 address. ParseCIDR builds on ParseAddress and returns a mask
 * as long as the address, which InNetwork applies to both sides.
 */
#include "internal/network/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace sundrel::network {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Address Unmapped(Address a) {
  if (a.len == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin())) {
    std::move(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.len = 4;
  }
  return a;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.len = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.len = 16;
    return Unmapped(a);
  }
  return std::nullopt;
}

std::optional<Address> AddressFromBytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  Address a;
  std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  a.len = bytes.size();
  return Unmapped(a);
}

std::optional<std::pair<Address, std::vector<std::uint8_t>>> ParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = ParseAddress(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  if (!net || bits.empty() || bits.size() > 3) return std::nullopt;
  std::size_t prefix = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (ec != std::errc() || end != bits.data() + bits.size() || prefix > net->len * 8) return std::nullopt;
  std::vector<std::uint8_t> mask(net->len, 0);
  // Sets bits from the top of each byte: prefix 12 on IPv4 gives 255, 240, 0, 0.
  for (std::size_t i = 0; i < prefix; ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  return std::pair{*net, mask};
}

bool InNetwork(const Address& net, const std::vector<std::uint8_t>& mask, const Address& ip) {
  if (net.len != ip.len) return false;
  std::size_t skip = 0;
  if (mask.size() == 16 && net.len == 4) skip = 12;
  if (mask.size() - skip != net.len) return false;
  for (std::size_t i = 0; i < net.len; ++i) {
    if ((net.bytes[i] & mask[skip + i]) != (ip.bytes[i] & mask[skip + i])) return false;
  }
  return true;
}

}  // namespace sundrel::network
