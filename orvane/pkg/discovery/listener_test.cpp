// Runs inside the sandbox's own network namespace: only its loopback is up.

#include "orvane/pkg/discovery/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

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
