// Runs inside the sandbox's own network namespace: only its loopback is up,
// until a test adds a private link.

#include "orvane/pkg/discovery/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "platform/device/standin.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace orvane::discovery {
namespace {

using vask::logger::testing::LogCapture;

void SendTo(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Message, std::vector<std::string>>> got;

  OnDiscover Trigger() {
    return [this](Message m, std::vector<std::string> tags) {
      std::lock_guard lock(mu);
      got.emplace_back(std::move(m), std::move(tags));
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

// Runs a listener's Listen on a task of its own and closes the listener when
// it goes, so that a failed assertion never leaves the task in its read.
template <typename L>
class Running {
 public:
  explicit Running(L& listener) : listener_(listener), done_(std::async(std::launch::async, [&] { listener_.Listen(); })) {}
  ~Running() {
    // Listen opens its socket first: a close that came before it is
    // repeated until the task has ended.
    while (done_.valid() && done_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      listener_.GetCloser().ForceClose();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Closes the listener and rethrows what Listen threw.
  void Stop() {
    listener_.GetCloser().Close();
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    done_.get();
  }

 private:
  L& listener_;
  std::future<void> done_;
};

bool WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(BroadcastListener, SkipsEmptyLogsMalformedAndDeliversValid) {
  LogCapture log;
  Received rx;
  BroadcastListener listener(log.Logger(), 10001, rx.Trigger());
  auto done = std::async(std::launch::async, [&] { listener.Listen(); });
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("[broadcast] listen on: 0.0.0.0:10001"); }));

  SendTo(10001, "");
  SendTo(10001, std::string("\x01\x00\x00", 3));
  Message beacon(2, kCmdBeacon);
  beacon.SetHostName("cam-1");
  SendTo(10001, beacon.Pack());
  ASSERT_TRUE(rx.WaitFor(1));

  EXPECT_EQ(rx.got[0].first.Hostname(), "cam-1");
  EXPECT_EQ(rx.got[0].first.From().ip, "127.0.0.1");
  EXPECT_EQ(rx.got[0].second, std::vector<std::string>{"broadcast"});
  // One line for the three bytes, none for the empty datagram.
  EXPECT_EQ(log.Count("onReceived: decode failed"), 1);
  EXPECT_TRUE(log.Contains("[broadcast] onReceived: decode failed, invalid format, less than 4: 3"));

  // Closed from outside, Listen ends without an error.
  listener.GetCloser().Close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  EXPECT_TRUE(listener.GetCloser().IsClosed());
}

TEST(UnicastListener, SendBeforeResetLogsNotReady) {
  LogCapture log;
  UnicastListener u(log.Logger(), nullptr, "127.0.0.1", 10001);
  u.SendRequest();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[unicast] failed to send discovery: not ready"), std::string::npos);
  EXPECT_NE(lines[1].find("[unicast] Send discovery packet failed: not ready"), std::string::npos);
  EXPECT_NE(lines[2].find("[unicast] Sent wrong size 0"), std::string::npos);
}

TEST(UnicastListener, SendsTheRequestAndTagsAnswers) {
  LogCapture log;
  Received at_device, rx;
  BroadcastListener device(log.Logger(), 10001, at_device.Trigger());
  auto device_done = std::async(std::launch::async, [&] { device.Listen(); });
  UnicastListener u(log.Logger(), rx.Trigger(), "127.0.0.1", 10001);
  auto done = std::async(std::launch::async, [&] { u.Listen(); });
  ASSERT_TRUE(WaitUntil([&] { return u.LocalPort() != 0 && device.LocalPort() != 0; }));

  u.SendRequest();
  ASSERT_TRUE(at_device.WaitFor(1));
  EXPECT_EQ(at_device.got[0].first.RawData(), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(at_device.got[0].first.From().port, u.LocalPort());
  EXPECT_FALSE(log.Contains("Sent wrong size"));

  Message answer(1, kCmdDiscovery);
  answer.SetMacAndIPv4({1, 2, 3, 4, 5, 6}, IPv4Mapped(127, 0, 0, 1));
  SendTo(u.LocalPort(), answer.Pack());
  ASSERT_TRUE(rx.WaitFor(1));
  EXPECT_EQ(rx.got[0].second, std::vector<std::string>{"unicast"});
  EXPECT_EQ(MacText(rx.got[0].first.Mac()), "01:02:03:04:05:06");

  u.GetCloser().Close();
  device.GetCloser().Close();
  EXPECT_NO_THROW(done.get());
  EXPECT_NO_THROW(device_done.get());
}

TEST(MulticastListener, FailsResetWithoutAMulticastInterface) {
  LogCapture log;
  MulticastListener m(log.Logger(), "233.89.188.1", 10001, nullptr);
  EXPECT_EQ(m.WildcardAddr(), "233.89.188.0:10001");
  // The sandbox's loopback is not multicast-capable.
  try {
    m.Listen();
    ADD_FAILURE() << "listened";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "reset failed: udp4: failed to join any of these interfaces: []");
  }
}

Message Beacon(const std::string& hostname) {
  Message m(2, kCmdBeacon);
  m.SetMacAndIPv4({2, 0, 0, 0, 0, 9}, IPv4Mapped(10, 213, 0, 2));
  m.SetHostName(hostname);
  return m;
}

// A device in a second private namespace, joined to the sandbox's by a veth
// pair, sends from port 10001.
class MulticastOverALink : public ::testing::Test {
 protected:
  sundrel::platform::device::PrivateNetwork net_;
  sundrel::platform::device::Device device_{net_};
  LogCapture log_;
};

// The broadcast listener, which shares the port, stays off: what arrives
// came through the group.
TEST_F(MulticastOverALink, ABeaconSentToTheGroupReachesTheListener) {
  Received rx;
  MulticastListener m(log_.Logger(), "233.89.188.1", 10001, rx.Trigger());
  Running running(m);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("[multicast] listen on:"); }));

  device_.Send(Beacon("grouped").Pack(), "233.89.188.1");
  ASSERT_TRUE(rx.WaitFor(1)) << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains("[multicast] listen on: 233.89.188.1:10001"));
  EXPECT_EQ(rx.got[0].first.Hostname(), "grouped");
  EXPECT_EQ(rx.got[0].first.From().ip, net_.PeerIP());
  EXPECT_EQ(rx.got[0].second, std::vector<std::string>{"multicast"});
  EXPECT_NO_THROW(running.Stop());
}

// With both listeners on the port, the multicast listener takes only what
// was sent to the group, and the broadcast listener still gets each subnet
// broadcast and each datagram to the host once.
TEST_F(MulticastOverALink, TheMulticastListenerTakesOnlyTheGroupsDatagrams) {
  Received rx;
  BroadcastListener b(log_.Logger(), 10001, rx.Trigger());
  MulticastListener m(log_.Logger(), "233.89.188.1", 10001, rx.Trigger());
  Running b_running(b);
  Running m_running(m);
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("[multicast] listen on:") && b.LocalPort() != 0; }));

  struct Case {
    const char* to;
    int multicast;  // arrivals with each tag
    int broadcast;
  };
  // The group's datagrams also reach the broadcast listener, bound to any
  // address on the port: not counted here.
  const Case cases[] = {
      {"233.89.188.1", 8, -1},
      {"10.213.0.255", 0, 8},
      {"10.213.0.1", 0, 8},
  };
  // Several of each, so that a kernel spreading the port's datagrams over
  // both sockets would show.
  for (const auto& c : cases) {
    for (int i = 0; i < 8; ++i) device_.Send(Beacon(c.to).Pack(), c.to);
  }
  ASSERT_TRUE(rx.WaitFor(24)) << ::testing::PrintToString(log_.Lines());
  // Anything extra would be here by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(rx.mu);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.to);
      int multicast = 0, broadcast = 0;
      for (const auto& [message, tags] : rx.got) {
        if (message.Hostname() != c.to) continue;
        ASSERT_EQ(tags.size(), 1u);
        (tags[0] == "multicast" ? multicast : broadcast)++;
      }
      EXPECT_EQ(multicast, c.multicast);
      if (c.broadcast >= 0) EXPECT_EQ(broadcast, c.broadcast);
    }
  }
  EXPECT_NO_THROW(b_running.Stop());
  EXPECT_NO_THROW(m_running.Stop());
}

TEST(Closer, LifeCycle) {
  int closes = 0;
  bool fail_close = false, fail_reset = false;
  std::vector<std::string> reported;
  Closer c(
      [&] {
        ++closes;
        if (fail_close) throw vask::errors::Unavailable("boom");
      },
      [&](const std::exception_ptr& e) {
        try {
          if (e) std::rethrow_exception(e);
          reported.push_back("none");
        } catch (const std::exception& x) {
          reported.push_back(x.what());
        }
      },
      [&] {
        if (fail_reset) throw vask::errors::Unavailable("no socket");
      });

  c.Close();
  c.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(c.IsClosed());

  c.Reset();
  fail_close = true;
  EXPECT_THROW(c.Close(), vask::errors::Error);
  EXPECT_FALSE(c.IsClosed());
  c.ForceClose();
  EXPECT_TRUE(c.IsClosed());
  c.Report();
  EXPECT_EQ(reported.back(), "boom");

  fail_reset = true;
  try {
    c.Reset();
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "reset failed: no socket");
  }
  EXPECT_TRUE(c.IsClosed());  // a failed reset changes nothing
  fail_reset = false;
  c.Reset();
  EXPECT_FALSE(c.IsClosed());
  c.Report();
  EXPECT_EQ(reported.back(), "none");

  Closer empty(nullptr, nullptr, nullptr);
  try {
    empty.Close();
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid close function: empty");
  }
  try {
    empty.Reset();
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid reset function: empty");
  }
}

}  // namespace
}  // namespace orvane::discovery
