// The host networks read from the interfaces of the sandbox's own network
// namespace, which the test lays out with veth pairs.
#include <gtest/gtest.h>

#include "internal/network/manager.h"
#include "platform/testing/sandbox_env.h"

namespace sundrel::network {
namespace {

using sundrel::platform::testing::RunProgram;
using sundrel::platform::testing::SandboxTest;

// Runs `ip` commands to build interfaces for each test and removes them afterwards, so that one
// test's addresses do not show up in the next one's GetHosts result.
class HostsTest : public SandboxTest {
 protected:
  void TearDown() override {
    // Deleting one end of a pair removes both.
    RunProgram({"ip", "link", "del", "nm0"});
    // The first test creates no nm2; the exit code is not checked here, so a delete that finds
    // nothing does not fail the test.
    RunProgram({"ip", "link", "del", "nm2"});
  }
  // A failed assertion returns from this helper only: the test is marked failed, but its next
  // lines still run.
  void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static std::vector<std::string> Texts(const std::vector<HostNetwork>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
      HostNetwork mask{h.mask, {}};
      out.push_back(h.IP() + "/" + mask.IP());
    }
    return out;
  }
};

TEST_F(HostsTest, LoopbackAndIPv6OnlyInterfacesGiveNothing) {
  if (IsSkipped() || HasFatalFailure()) return;
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "nm0", "type", "veth", "peer", "name", "nm1"});
  Ip({"-6", "addr", "add", "fd00::1/64", "dev", "nm0", "nodad"});
  EXPECT_TRUE(GetHosts().empty());
}

TEST_F(HostsTest, EveryIPv4AddressOfEveryInterfaceUpOrDownInSystemOrder) {
  if (IsSkipped() || HasFatalFailure()) return;
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "nm0", "type", "veth", "peer", "name", "nm1"});
  Ip({"addr", "add", "10.0.0.5/24", "dev", "nm0"});
  Ip({"addr", "add", "192.168.1.2/24", "dev", "nm0"});
  Ip({"-6", "addr", "add", "fd00::1/64", "dev", "nm0", "nodad"});
  Ip({"link", "set", "nm0", "up"});
  Ip({"link", "add", "nm2", "type", "veth", "peer", "name", "nm3"});
  Ip({"addr", "add", "172.16.0.1/16", "dev", "nm3"});  // left down

  auto hosts = GetHosts();
  EXPECT_EQ(Texts(hosts),
            (std::vector<std::string>{"10.0.0.5/255.255.255.0", "192.168.1.2/255.255.255.0", "172.16.0.1/255.255.0.0"}));
  EXPECT_EQ(GetHostIPs(2, hosts, "172.16.3.3"), (std::vector<std::string>{"172.16.0.1", "10.0.0.5"}));
}

}  // namespace
}  // namespace sundrel::network
