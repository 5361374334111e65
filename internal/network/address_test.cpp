/*
 * Checks address parsing and network membership through tables of text cases, where a failing row
 * prints its input. The membership test joins ParseCIDR, ParseAddress and InNetwork, then passes
 * InNetwork a 16-byte mask built by hand, since ParseCIDR gives IPv4 networks four-byte masks.
 */
#include "internal/network/address.h"

#include <gtest/gtest.h>

#include <string>

namespace sundrel::network {
namespace {

TEST(AddressTest, ParsesBothFamiliesAndUnmapsIPv4InIPv6) {
  struct Case {
    std::string text;
    std::size_t len;  // 0: not an address
  };
  for (const Case& c : {Case{"192.168.1.10", 4}, Case{"::ffff:10.0.0.5", 4}, Case{"2001:db8::1", 16}, Case{"::1", 16},
                        Case{"", 0}, Case{"192.168.1", 0}, Case{"192.168.1.256", 0}, Case{"fe80::1%eth0", 0},
                        Case{"10.0.0.0/8", 0}, Case{"[::1]", 0}, Case{"host.local", 0}}) {
    auto a = ParseAddress(c.text);
    EXPECT_EQ(a ? a->len : 0, c.len) << c.text;
  }
  // Compares bytes as well as length, so it also fails if unmapping leaves old bytes behind the
  // first four.
  EXPECT_EQ(ParseAddress("::ffff:10.0.0.5"), ParseAddress("10.0.0.5"));
}

TEST(AddressTest, NetworkMembershipByPrefixAndByMask) {
  struct Case {
    std::string cidr;
    std::string ip;
    bool in;
  };
  for (const Case& c : {Case{"192.168.1.10/24", "192.168.1.200", true}, Case{"192.168.1.10/24", "192.168.2.1", false},
                        Case{"10.20.0.5/12", "10.31.255.255", true}, Case{"10.20.0.5/12", "10.32.0.0", false},
                        Case{"10.0.0.1/0", "8.8.8.8", true}, Case{"10.0.0.1/32", "10.0.0.1", true},
                        Case{"10.0.0.1/32", "10.0.0.2", false}, Case{"192.168.1.10/24", "::ffff:192.168.1.7", true},
                        Case{"192.168.1.10/24", "2001:db8::1", false}, Case{"2001:db8::1/64", "2001:db8::ffff", true},
                        Case{"2001:db8::1/64", "2001:db9::1", false}}) {
    auto net = ParseCIDR(c.cidr);
    auto ip = ParseAddress(c.ip);
    ASSERT_TRUE(net && ip) << c.cidr << " " << c.ip;
    EXPECT_EQ(InNetwork(net->first, net->second, *ip), c.in) << c.cidr << " " << c.ip;
  }
  // Covers a missing slash, an empty prefix, one past the family's width, a sign, trailing text
  // and a bad address.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/", "10.0.0.1/33", "10.0.0.1/-1", "10.0.0.1/2x", "x/24", "::1/129"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
  // The system gives an IPv4 network's mask in 16 bytes at times.
  std::vector<std::uint8_t> mask16(12, 0xff);
  mask16.insert(mask16.end(), {255, 255, 0, 0});
  EXPECT_TRUE(InNetwork(*ParseAddress("172.16.3.4"), mask16, *ParseAddress("172.16.200.1")));
  EXPECT_FALSE(InNetwork(*ParseAddress("172.16.3.4"), mask16, *ParseAddress("172.17.0.1")));
}

}  // namespace
}  // namespace sundrel::network
