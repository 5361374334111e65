#include "internal/subvol/status.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::subvol {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TimePoint now = TimePoint(std::chrono::hours(24 * 365 * 50));
  NowFn Fn() {
    return [this] { return now; };
  }
};

struct BusyCase {
  std::string name;
  // Finished executions as (seconds before now it started, seconds it ran).
  std::vector<std::pair<int, int>> finished;
  // Seconds before now the running task started; negative: none runs.
  int running_for = -1;
  bool busy = false;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class BusyStateTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyStateTest, WindowOfSixtySecondsAtThresholdOneHalf) {
  const BusyCase& c = GetParam();
  FakeClock clock;
  vask::logger::testing::LogCapture log;
  BusyStateController ctrl(log.Logger(), {.check_interval = 1h, .max_window = 60s, .busy_threshold = 0.5,
                                          .now = clock.Fn()});
  const TimePoint now = clock.now;
  for (const auto& [ago, ran] : c.finished) {
    ctrl.Report({now - std::chrono::seconds(ago), TaskStatus::kStart});
    ctrl.Report({now - std::chrono::seconds(ago) + std::chrono::seconds(ran), TaskStatus::kEnd});
  }
  if (c.running_for >= 0) ctrl.Report({now - std::chrono::seconds(c.running_for), TaskStatus::kStart});
  ctrl.Evaluate();
  EXPECT_EQ(ctrl.IsBusy(), c.busy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyStateTest,
    ::testing::Values(BusyCase{"running_31s", {}, 31, true}, BusyCase{"running_30s", {}, 30, false},
                      BusyCase{"finished_20s_and_running_11s", {{50, 20}}, 11, true},
                      BusyCase{"finished_20s_and_running_10s", {{50, 20}}, 10, false},
                      // Only the part inside the window counts: 10 of 30 seconds.
                      BusyCase{"finished_across_window_start_and_running_21s", {{80, 30}}, 21, true},
                      BusyCase{"finished_across_window_start_and_running_20s", {{80, 30}}, 20, false},
                      // Without a running task the cleaner is idle, however busy the window was.
                      BusyCase{"finished_59s_nothing_running", {{60, 59}}, -1, false},
                      BusyCase{"running_since_before_the_window", {}, 61, true},
                      BusyCase{"finished_before_the_window", {{200, 100}}, 1, false}),
    [](const auto& info) { return info.param.name; });

TEST(BusyStateControllerTest, ReportsOutOfOrderAreWarnedAndTheWindowForgetsOldRuns) {
  FakeClock clock;
  vask::logger::testing::LogCapture log;
  BusyStateController ctrl(log.Logger(), {.check_interval = 1h, .max_window = 60s, .busy_threshold = 0.5,
                                          .now = clock.Fn()});
  ctrl.Report({clock.now, TaskStatus::kEnd});
  EXPECT_TRUE(log.Contains("current task is nil when ending a task"));
  ctrl.Report({clock.now - 100s, TaskStatus::kStart});
  ctrl.Report({clock.now - 90s, TaskStatus::kStart});
  EXPECT_TRUE(log.Contains("received start event while current task is still running"));
  // An end earlier than its start is closed at the start.
  ctrl.Report({clock.now - 95s, TaskStatus::kEnd});
  ctrl.Report({clock.now - 30s, TaskStatus::kStart});
  ctrl.Report({clock.now - 10s, TaskStatus::kEnd});
  ctrl.Evaluate();
  const auto kept = ctrl.FinishedForTesting();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].start, clock.now - 30s);
  EXPECT_EQ(kept[0].end, clock.now - 10s);
}

TEST(BusyStateControllerTest, TickerCallsTheCallbackOncePerChangeInOrder) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> changes;
  vask::logger::testing::LogCapture log;
  {
    BusyStateController ctrl(log.Logger(), {.check_interval = 5ms, .max_window = 60s, .busy_threshold = 0.5,
                                            .now = [&] {
                                              std::lock_guard lock(mu);
                                              return clock.now;
                                            }});
    ctrl.SetCallback([&](bool busy) {
      std::lock_guard lock(mu);
      changes.push_back(busy);
      cv.notify_all();
    });
    ctrl.Start();
    TimePoint start;
    {
      std::lock_guard lock(mu);
      start = clock.now;
    }
    ctrl.Report({start, TaskStatus::kStart});
    {
      std::lock_guard lock(mu);
      clock.now += 40s;
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return changes.size() == 1; }));
    }
    ctrl.Report({start + 40s, TaskStatus::kEnd});
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return changes.size() == 2; }));
    }
    std::this_thread::sleep_for(50ms);
    ctrl.Stop();
  }
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace sundrel::subvol
