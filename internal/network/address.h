#pragma once

// IP addresses as bytes, and whether one lies in a network: the one reader of
// address text behind the local-origin detector, the host networks and the
// address syntax test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sundrel::network {

struct Address {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t len = 0;  // 4 or 16
  bool operator==(const Address&) const = default;
};

// IPv4 in dotted-decimal form or IPv6 in any textual form (no zone, prefix
// length or brackets). An IPv4-mapped IPv6 address reads as its IPv4 form.
std::optional<Address> ParseAddress(std::string_view text);

// 4 bytes, or 16 of which an IPv4-mapped address reads as its IPv4 form;
// none for any other length.
std::optional<Address> AddressFromBytes(const std::vector<std::uint8_t>& bytes);

// "address/prefix" as the network address and its mask; none when the text
// is not such a network.
std::optional<std::pair<Address, std::vector<std::uint8_t>>> ParseCIDR(std::string_view text);

// Whether `ip` lies in the network of `net` under `mask`; an address of the
// other family lies in none. A 16-byte mask of an IPv4 network keeps its
// IPv4 part in its last four bytes.
bool InNetwork(const Address& net, const std::vector<std::uint8_t>& mask, const Address& ip);

}  // namespace sundrel::network
