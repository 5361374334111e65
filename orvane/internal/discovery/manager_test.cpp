// The listeners run in the sandbox's network namespace; the device stand-in
// in a second private namespace joined to it by a veth pair.

#include "orvane/internal/discovery/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/device/standin.h"
#include "vask/logger/testing/log_capture.h"

namespace orvane::internal::discovery {
namespace {

namespace d = orvane::discovery;
using sundrel::platform::device::Device;
using sundrel::platform::device::PrivateNetwork;

// Polls every 20 ms. The predicate is tested before the clock, so it runs at least once and a
// condition met during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sends as a device does, again every 200 ms until `pred` holds (a datagram
// may be lost, as on any network), for at most 10 s.
bool SendUntil(const std::function<void()>& send, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline is checked after an attempt, so at least one datagram is sent.
  do {
    send();
    if (WaitUntil(pred, std::chrono::milliseconds(200))) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// device_ is built from net_, so net_ has to be declared first. The Manager is a local of each
// test and is therefore destroyed before the log and the device it works with.
class DiscoveryManagerTest : public ::testing::Test {
 protected:
  PrivateNetwork net_;
  Device device_{net_};
  vask::logger::testing::LogCapture log_;
};

// Every beacon carries the same IPv4 address, so two devices in these tests differ by MAC, the key
// under which the manager keeps them.
d::Message Beacon(const d::HardwareAddr& mac, const std::string& hostname) {
  d::Message m(2, d::kCmdBeacon);
  m.SetMacAndIPv4(mac, d::IPv4Mapped(10, 213, 0, 2));
  m.SetHostName(hostname);
  return m;
}

TEST_F(DiscoveryManagerTest, KeepsTheLastMessageOfEachDevice) {
  // Short periods keep the test from waiting out the defaults of 10 and 5 seconds.
  Manager m(log_.Logger(), {.request_period = std::chrono::milliseconds(200), .restart_delay = std::chrono::milliseconds(100)});
  m.RunDiscoverRoutine();
  // RunDiscoverRoutine returns once the threads are started, so the log line is awaited before
  // anything is sent to the group.
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("[multicast] listen on"); }));

  // This beacon goes to the multicast group; the ones below go to the subnet's broadcast address.
  // Both ways have to end in the same map.
  ASSERT_TRUE(SendUntil([&] { device_.Send(Beacon({2, 0, 0, 0, 0, 1}, "first").Pack(), "233.89.188.1"); },
                        [&] { return m.GetDiscoveryMessage().count("02:00:00:00:00:01") == 1; }))
      << ::testing::PrintToString(log_.Lines());
  ASSERT_TRUE(SendUntil(
      [&] {
        device_.Send(Beacon({2, 0, 0, 0, 0, 1}, "second").Pack(), "10.213.0.255");
        device_.Send(Beacon({2, 0, 0, 0, 0, 2}, "other").Pack(), "10.213.0.255");
      },
      [&] {
        auto seen = m.GetDiscoveryMessage();
        // Calling at() for the first device cannot throw here, because the step before waited
        // until its entry existed. Waiting for "second" proves that the newer message replaced the
        // older one.
        return seen.count("02:00:00:00:00:02") && seen.at("02:00:00:00:00:01").Hostname() == "second";
      }))
      << ::testing::PrintToString(log_.Lines());
  const auto seen = m.GetDiscoveryMessage();
  EXPECT_EQ(seen.size(), 2u);
  const auto& kept = seen.at("02:00:00:00:00:01");
  EXPECT_TRUE(kept.IsBeacon());
  EXPECT_EQ(kept.From().ip, "10.213.0.2");
  EXPECT_LE(kept.receive_time, std::chrono::system_clock::now());

  // A malformed datagram costs a log line and changes nothing.
  ASSERT_TRUE(SendUntil([&] { device_.Send(std::string("\x01\x00\x00", 3), "10.213.0.255"); },
                        [&] { return log_.Contains("onReceived: decode failed, invalid format, less than 4: 3"); }));
  // The three-byte datagram fails to decode, so the two devices are still the whole map.
  EXPECT_EQ(m.GetDiscoveryMessage().size(), 2u);
}

TEST_F(DiscoveryManagerTest, SendsTheRequestEveryPeriod) {
  // The tests override both values, so the defaults are checked here without waiting for them.
  EXPECT_EQ(Options{}.request_period, std::chrono::seconds(10));
  EXPECT_EQ(Options{}.restart_delay, std::chrono::seconds(5));
  const auto period = std::chrono::milliseconds(300);
  Manager m(log_.Logger(), {.request_period = period, .restart_delay = std::chrono::milliseconds(100)});
  m.RunDiscoverRoutine();
  // Four requests give at least three gaps to measure.
  ASSERT_TRUE(WaitUntil([&] { return device_.Requests().size() >= 4; })) << ::testing::PrintToString(log_.Lines());
  // Stopping before the list is read keeps further requests from being sent.
  m.Stop();
  const auto requests = device_.Requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The explicit length keeps the zero bytes, which would otherwise end the string after its
    // first byte.
    EXPECT_EQ(requests[i].bytes, std::string("\x01\x00\x00\x00", 4));
    // Searching backwards from position 0 is a prefix test; the sender's port is left open.
    EXPECT_EQ(requests[i].from.rfind("10.213.0.1:", 0), 0u) << requests[i].from;
    if (i > 0) {
      const auto gap = requests[i].at - requests[i - 1].at;
      // For a period of 300 ms a gap may lie between 250 and 900 ms. The upper bound is wide
      // enough for a delayed thread or one lost request.
      EXPECT_GE(gap, period - std::chrono::milliseconds(50));
      EXPECT_LE(gap, period * 3);
    }
  }
  EXPECT_FALSE(log_.Contains("Sent wrong size"));
}

}  // namespace
}  // namespace orvane::internal::discovery
