// The network picture over a real console core client fed by the stand-in,
// and the choice of the addresses offered to a device.
#include "internal/network/manager.h"

#include <arpa/inet.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"
#include "vask/websocket/conn/testing.h"

namespace sundrel::network {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vask::websocket::conn::testing::WaitFor;
namespace standin = sundrel::platform::ncore;

json Interfaces(const std::string& address) {
  return {{"interfaces",
           {{"eth0", json::array({{{"address", address}, {"netmask", "255.255.255.0"}, {"family", "IPv4"},
                                   {"mac", "02:00:00:00:00:01"}, {"internal", false}, {"cidr", address + "/24"},
                                   {"scopeid", 0}}})}}}};
}

class NetworkManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_.Start();
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", stand_in_.Host()}, {"grpcAddress", stand_in_.GrpcAddress()}, {"retryInterval", "50ms"}}}});
    orvane::ncore::Options o;
    o.info_interval = 30ms;
    o.reconnect_delay = 50ms;
    ncore_ = orvane::ncore::New(*core_, std::make_shared<orvane::event::Manager>(), o);
    // The manager keeps references to two subjects of the client, and its callback holds a bare
    // pointer to the client. ncore_ therefore has to outlive manager_, which is why manager_ is
    // also declared last.
    manager_ = std::make_unique<Manager>(core_->Logger("NetworkManager"), ncore_->Network(), ncore_->ClientNetwork(),
                                         [ncore = ncore_.get()] { return ncore->SysInfoSnapshot().sfp_aggregation; });
  }
  // Disconnects first, then drops the manager while the client and its subjects still exist.
  void TearDown() override {
    ncore_->Disconnect();
    manager_.reset();
  }
  void Feed(const json& network, bool sfp = false) {
    json info = standin::DefaultInfo();
    info["network"] = network;
    info["sfpAggregation"] = sfp;
    stand_in_.SetInfo(info);
  }

  standin::StandIn stand_in_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(NetworkManagerTest, FollowsTheConsoleCoreAndTellsTheHook) {
  EXPECT_FALSE(manager_->Network().has_value());
  EXPECT_TRUE(manager_->ClientNetworks().empty());
  EXPECT_FALSE(manager_->SFPAggregation());

  // The hook may run on a thread other than the test's, so the list is guarded.
  std::mutex mu;
  std::vector<std::string> seen;
  manager_->SetHook({.on_changed = [&](const Network& n) {
    std::lock_guard lock(mu);
    auto it = n.interfaces.find("eth0");
    // An empty string stands for a call without an eth0 entry, so an unexpected notification shows
    // up in the final comparison instead of being dropped.
    seen.push_back(it == n.interfaces.end() || it->second.empty() ? "" : it->second[0].address);
  }});
  manager_->Subscribe();
  // Fed before connecting, so that the first network the client receives is already this one and
  // the list begins with 192.168.1.2.
  Feed(Interfaces("192.168.1.2"), true);
  ncore_->Connect();

  ASSERT_TRUE(WaitFor([&] { return manager_->Network().has_value(); }));
  EXPECT_EQ(manager_->Network()->interfaces.at("eth0").at(0).cidr, "192.168.1.2/24");
  // The network, the client networks and the SFP flag reach the manager separately, so each gets
  // its own wait; having one says nothing about the others.
  ASSERT_TRUE(WaitFor([&] { return !manager_->ClientNetworks().empty(); }));
  EXPECT_EQ(manager_->ClientNetworks()[0].link_speed, 1000);
  EXPECT_TRUE(WaitFor([&] { return manager_->SFPAggregation(); }));

  Feed(Interfaces("10.1.1.9"));
  ASSERT_TRUE(WaitFor([&] { return manager_->Network()->interfaces.at("eth0").at(0).address == "10.1.1.9"; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"192.168.1.2", "10.1.1.9"}))
      << "the hook sees each change once, in order";
}

// The client is never connected here. Values are pushed straight into its subjects, and the checks
// follow without waiting because Update has run the manager's handlers by the time it returns.
TEST_F(NetworkManagerTest, AValueOfAnotherTypeStoresAnEmptyRecordAndStillCallsTheHook) {
  std::atomic<int> calls{0};
  manager_->SetHook({.on_changed = [&](const Network& n) {
    EXPECT_TRUE(n.interfaces.empty());
    ++calls;
  }});
  manager_->Subscribe();
  ncore_->Network().Update(std::string("not a network"));
  ncore_->ClientNetwork().Update(42);
  ASSERT_TRUE(manager_->Network().has_value());
  EXPECT_TRUE(manager_->Network()->interfaces.empty());
  EXPECT_TRUE(manager_->ClientNetworks().empty());
  // Two subjects were updated but one call is counted: a client-network update does not reach the
  // network hook.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(NetworkManagerTest, AfterUnsubscribeNothingArrivesAndTheHookIsGone) {
  std::atomic<int> calls{0};
  manager_->SetHook({.on_changed = [&](const Network&) { ++calls; }});
  manager_->Subscribe();
  Feed(Interfaces("192.168.1.2"));
  ncore_->Connect();
  ASSERT_TRUE(WaitFor([&] { return manager_->Network().has_value() && !manager_->ClientNetworks().empty(); }));
  manager_->Unsubscribe();
  // Read after Unsubscribe, so that notifications made while still subscribed are part of the
  // baseline.
  const int before = calls.load();
  EXPECT_FALSE(manager_->Network().has_value());
  EXPECT_FALSE(manager_->ClientNetworks().empty()) << "the client networks keep their last value";

  Feed(Interfaces("10.9.9.9"));
  // Waits until the client itself holds 10.9.9.9. Without this the next checks could pass merely
  // because the new network had not arrived yet.
  ASSERT_TRUE(WaitFor([&] {
    auto n = ncore_->SysInfoSnapshot().network.interfaces;
    return n.count("eth0") && n["eth0"].at(0).address == "10.9.9.9";
  }));
  ncore_->Network().Update(Network{});
  EXPECT_FALSE(manager_->Network().has_value());
  EXPECT_EQ(calls.load(), before);

  // A second subscription after the first is undone works again, hook-less.
  manager_->Subscribe();
  // Pushed directly, so the record appears at once. The call count stays put because Unsubscribe
  // dropped the hook and Subscribe does not bring it back.
  ncore_->Network().Update(Network{{{"eth1", {}}}});
  ASSERT_TRUE(manager_->Network().has_value());
  EXPECT_EQ(calls.load(), before);
}

// Makes a 4-byte network in network byte order from dotted text. The checks on inet_pton make a
// mistyped address fail the test instead of leaving zero bytes behind.
HostNetwork Net(const std::string& ip, const std::string& mask) {
  HostNetwork h{std::vector<std::uint8_t>(4), std::vector<std::uint8_t>(4)};
  EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), h.ip.data()), 1);
  EXPECT_EQ(::inet_pton(AF_INET, mask.c_str(), h.mask.data()), 1);
  return h;
}

HostNetwork Mapped(const std::string& ip, const std::string& mask) {
  HostNetwork h = Net(ip, mask);
  std::vector<std::uint8_t> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  h.ip.insert(h.ip.begin(), prefix.begin(), prefix.end());
  std::vector<std::uint8_t> ones(12, 0xff);
  h.mask.insert(h.mask.begin(), ones.begin(), ones.end());
  return h;
}

TEST(GetHostIPsTest, NetworksHoldingTheDeviceComeFirst) {
  const std::vector<HostNetwork> hosts = {Net("10.0.0.5", "255.255.255.0"), Net("192.168.1.2", "255.255.255.0"),
                                          Net("172.16.0.1", "255.255.0.0")};
  struct Case {
    std::size_t n;
    std::string device;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {2, "192.168.1.40", {"192.168.1.2", "10.0.0.5"}},
      {3, "172.16.200.7", {"172.16.0.1", "10.0.0.5", "192.168.1.2"}},
      {3, "8.8.8.8", {"10.0.0.5", "192.168.1.2", "172.16.0.1"}},
      {3, "not an address", {"10.0.0.5", "192.168.1.2", "172.16.0.1"}},
      {3, "", {"10.0.0.5", "192.168.1.2", "172.16.0.1"}},
      {3, "::ffff:192.168.1.40", {"192.168.1.2", "10.0.0.5", "172.16.0.1"}},
      {0, "192.168.1.40", {}},
      // More than there are: all of them, never past the end.
      {9, "10.0.0.77", {"10.0.0.5", "192.168.1.2", "172.16.0.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetHostIPs(c.n, hosts, c.device), c.want) << c.n << " " << c.device;
  }
}

TEST(GetHostIPsTest, IPv4MappedNetworksMatchAndPrintInDottedForm) {
  const std::vector<HostNetwork> hosts = {Net("10.0.0.5", "255.255.255.0"), Mapped("192.168.1.2", "255.255.255.0")};
  EXPECT_EQ(GetHostIPs(2, hosts, "192.168.1.40"), (std::vector<std::string>{"192.168.1.2", "10.0.0.5"}));
}

}  // namespace
}  // namespace sundrel::network
