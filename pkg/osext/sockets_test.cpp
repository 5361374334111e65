#include "pkg/osext/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vask/files/fd.h"

namespace sundrel::osext {
namespace {

TEST(SocketsTest, AddressesReadAsIPv6WithIPv4Mapped) {
  in6_addr a{};
  ASSERT_TRUE(ToV6Address("127.0.0.1", a));
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&a));
  EXPECT_EQ(a.s6_addr[12], 127);
  ASSERT_TRUE(ToV6Address("::1", a));
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a));
  for (const char* bad : {"", "not an address", "1.2.3", "[::1]", "127.0.0.1:80"}) EXPECT_FALSE(ToV6Address(bad, a)) << bad;
}

// The client end of a loopback connection of this process is found with
// this process's owner; a port nobody uses, a missing table and a text that
// is no address are not.
TEST(SocketsTest, TheOwnerOfAConnectedSocketIsFoundAndNothingElse) {
  vask::files::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);

  vask::files::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const unsigned client_port = ntohs(local.sin_port);

  EXPECT_EQ(TCPSocketOwner("127.0.0.1", client_port), std::optional<unsigned>(::geteuid()));
  EXPECT_FALSE(TCPSocketOwner("127.0.0.1", 1).has_value());
  EXPECT_FALSE(TCPSocketOwner("not an address", client_port).has_value());
  EXPECT_FALSE(TCPSocketOwner("127.0.0.1", client_port, "/nonexistent").has_value());
}

}  // namespace
}  // namespace sundrel::osext
