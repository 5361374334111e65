#include "internal/system/manager.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::system {
namespace {

using Calls = std::vector<std::string>;

// A manager over a scripted status and a hook that records its calls.
struct Scripted {
  vask::logger::testing::LogCapture capture;
  Status next;
  bool fail = false;
  Calls calls;
  Manager manager{[this] {
                    if (fail) throw std::runtime_error("console core down");
                    return next;
                  },
                  capture.Logger()};
  Scripted() {
    manager.SetHook({.on_timezone_changed = [this] { calls.push_back("tz"); },
                     .on_console_name_changed =
                         [this](const std::string& o, const std::string& n) { calls.push_back(o + ">" + n); },
                     .on_remote_access_changed =
                         [this] { calls.push_back(manager.IsRemoteAccessEnabled() ? "ra on" : "ra off"); }});
  }
};

TEST(SystemManagerTest, ReportsEachChangeOnceAgainstTheLastReading) {
  struct Step {
    const char* what;
    Status status;
    Calls want;
  };
  const Step steps[] = {
      {"the first reading is the start", {true, "UTC", "box"}, {}},
      {"the same again", {true, "UTC", "box"}, {}},
      {"remote access off", {false, "UTC", "box"}, {"ra off"}},
      {"off a second time", {false, "UTC", "box"}, {}},
      {"unread fields keep their value", {std::nullopt, std::nullopt, std::nullopt}, {}},
      {"all three at once, in hook order", {true, "Europe/Paris", "shelf"}, {"tz", "box>shelf", "ra on"}},
      {"an unread remote access is no change", {std::nullopt, "Europe/Paris", "shelf"}, {}},
      {"time zone only", {true, "Asia/Tokyo", "shelf"}, {"tz"}},
  };
  Scripted s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    s.calls.clear();
    s.next = step.status;
    s.manager.Poll();
    EXPECT_EQ(s.calls, step.want);
  }
}

TEST(SystemManagerTest, AFieldFirstReadLateIsItsStartNotAChange) {
  Scripted s;
  s.next = {std::nullopt, "UTC", "box"};
  s.manager.Poll();
  EXPECT_FALSE(s.manager.IsRemoteAccessEnabled()) << "off before it was read";
  s.next = {true, "UTC", "box"};
  s.manager.Poll();
  EXPECT_TRUE(s.calls.empty());
  EXPECT_TRUE(s.manager.IsRemoteAccessEnabled());
}

TEST(SystemManagerTest, AFailedReadingIsLoggedAndChangesNothing) {
  Scripted s;
  s.next = {true, "UTC", "box"};
  s.manager.Poll();
  s.fail = true;
  s.manager.Poll();
  EXPECT_EQ(s.capture.Count("read console status failed: console core down"), 1);
  s.fail = false;
  s.next = {false, "UTC", "box"};
  s.manager.Poll();
  EXPECT_EQ(s.calls, (Calls{"ra off"}));
}

TEST(SystemManagerTest, ThePollerReadsUntilStopped) {
  Scripted s;
  s.next = {true, "UTC", "box"};
  s.manager.Start(std::chrono::milliseconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.manager.IsRemoteAccessEnabled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(s.manager.IsRemoteAccessEnabled());
  s.manager.Stop();
}

// Until remote access has been read once, the poller reads again soon
// rather than at its interval: the console core and the cloud account
// answer only a moment after the start.
TEST(SystemManagerTest, UntilRemoteAccessIsReadThePollerReadsSoonerThanItsInterval) {
  vask::logger::testing::LogCapture capture;
  std::atomic<int> reads{0};
  Manager manager(
      [&] {
        ++reads;
        return reads.load() > 3 ? Status{true, "UTC", "box"} : Status{};
      },
      capture.Logger());
  manager.Start(std::chrono::hours(1), std::chrono::milliseconds(10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!manager.IsRemoteAccessEnabled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(manager.IsRemoteAccessEnabled());
  // Once read, the interval holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reads.load(), 4);
  manager.Stop();
}

}  // namespace
}  // namespace sundrel::system
